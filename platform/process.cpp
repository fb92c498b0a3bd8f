// Programs started with fork and fexecve, so the program run is the very
// file that was checked (no second look-up by name, no link followed).
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/drive.h"

extern char** environ;  // main thread only: read when a program is started

namespace {

volatile sig_atomic_t interrupted = 0;  // main thread only (and its signal handler)

void on_interrupt(int) { interrupted = 1; }

// Waits until the child has ended; false when it cannot be waited for.
bool wait_ended(pid_t pid, int* status) {
  pid_t w;
  do w = ::waitpid(pid, status, 0);
  while (w < 0 && errno == EINTR);
  return w == pid;
}

// Reads the child's error stream until it is closed, or until the child has
// ended and nothing more is waiting: a process the child left running with
// the stream open must not keep the caller waiting. Returns the exit status
// as waitpid gives it, or -1.
int collect_errors(pid_t pid, int fd, std::string* errors) {
  int status = 0;
  bool ended = false;
  int after_end = 0;  // reads once the child has ended: what a writer left behind adds no more
  for (;;) {
    if (ended && ++after_end > 64) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, ended ? 0 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t room = dos_spawn_error_limit - std::min(errors->size(), dos_spawn_error_limit);
      errors->append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (ended) break;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid)
      ended = true;
    else if (w < 0 && errno != EINTR)
      return -1;
  }
  if (!ended && !wait_ended(pid, &status)) return -1;
  return status;
}

}  // namespace

int dos_open_program(const char* program) {
  dos_path p;
  if (dos_parse_path(program, &p) < 0 || p.names.empty()) return -1;
  std::string given = p.names.back();
  std::string leaf;
  int dir = dos_open_parent(&p, &leaf);
  if (dir < 0) return -1;
  int fd = dos_open_file_at(dir, leaf, O_RDONLY);
  if (fd < 0 && given.size() > 4 && strcasecmp(given.c_str() + given.size() - 4, ".exe") == 0)
    fd = dos_open_file_at(dir, dos_match_entry(dir, given.substr(0, given.size() - 4)), O_RDONLY);
  ::close(dir);
  return fd;
}

bool dos_program_exists(const char* program) {
  int fd = dos_open_program(program);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// What a start holds open: the program, the folder the child starts in, the
// pipe on which the child reports a failed exec (closed by the exec, so
// nothing read means the program runs), and the pipe of the child's error
// stream when the caller collects it.
struct spawn_files {
  int prog = -1;
  bool script = false;
  int cwd = -1;
  int report[2] = {-1, -1};
  int stream[2] = {-1, -1};
};

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

void close_spawn_files(spawn_files* f) {
  close_fd(&f->prog);
  close_fd(&f->cwd);
  for (int* fd : {&f->report[0], &f->report[1], &f->stream[0], &f->stream[1]}) close_fd(fd);
}

// Opens all of them, or none (false).
bool open_spawn_files(const char* program, bool collect, spawn_files* f) {
  f->prog = dos_open_program(program);
  if (f->prog < 0) return false;
  // A script runs through its interpreter, which opens it again by its
  // descriptor: that one must then survive the exec.
  char magic[2];
  f->script = ::pread(f->prog, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  dos_path here = dos_here();
  f->cwd = dos_open_dir(&here);
  if (f->cwd < 0 || ::pipe2(f->report, O_CLOEXEC) != 0 ||
      (collect && ::pipe2(f->stream, O_CLOEXEC) != 0)) {
    close_spawn_files(f);
    return false;
  }
  return true;
}

// A Ctrl-C is the child's to handle; this process notes it and ends once
// the child has ended, as DOS checks the break after the child returns.
// Returns whether it is caught (not when it was ignored); before is the
// handling to restore.
bool catch_interrupt(struct sigaction* before) {
  struct sigaction note {};
  note.sa_handler = on_interrupt;
  sigemptyset(&note.sa_mask);
  interrupted = 0;
  ::sigaction(SIGINT, nullptr, before);
  const bool catching = before->sa_handler != SIG_IGN;
  if (catching) ::sigaction(SIGINT, &note, nullptr);
  return catching;
}

// In the child: the error stream, the folder and the program; on a failure
// the reason goes to the parent on the report pipe.
[[noreturn]] void exec_child(const spawn_files& f, bool catching, const char* const* argv) {
  if (catching) ::signal(SIGINT, SIG_DFL);
  bool streams = f.stream[1] < 0 || ::dup2(f.stream[1], 2) == 2;
  int err = streams && ::fchdir(f.cwd) == 0 && (!f.script || ::fcntl(f.prog, F_SETFD, 0) == 0)
                ? 0
                : errno;
  if (err == 0) {
    ::fexecve(f.prog, const_cast<char* const*>(argv), environ);
    err = errno;
  }
  if (::write(f.report[1], &err, sizeof err) < 0) _exit(127);
  _exit(127);
}

// In the parent, the child's ends of the pipes closed: the exit status, -1
// when the program did not start or the child cannot be waited for, -2 when
// a signal ended it.
int16_t await_child(pid_t pid, const spawn_files& f, std::string* errors) {
  int err = 0;
  ssize_t n;
  do n = ::read(f.report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  int status = 0;
  bool waited;
  if (f.stream[0] >= 0) {
    status = collect_errors(pid, f.stream[0], errors);
    waited = status >= 0;
  } else {
    waited = wait_ended(pid, &status);
  }
  if (n == static_cast<ssize_t>(sizeof err) || !waited) return -1;
  if (WIFEXITED(status)) return static_cast<int16_t>(WEXITSTATUS(status));
  return -2;
}

}  // namespace

int16_t dos_spawn(const char* program, const char* const* argv, std::string* errors) {
  if (errors != nullptr) errors->clear();
  spawn_files f;
  if (!open_spawn_files(program, errors != nullptr, &f)) return -1;
  struct sigaction before {};
  const bool catching = catch_interrupt(&before);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(f, catching, argv);
  close_fd(&f.report[1]);
  close_fd(&f.stream[1]);
  close_fd(&f.prog);
  close_fd(&f.cwd);
  const int16_t result = pid > 0 ? await_child(pid, f, errors) : -1;
  close_spawn_files(&f);
  if (catching) ::sigaction(SIGINT, &before, nullptr);
  if (interrupted) dos_break();
  return result;
}

int16_t dos_hand_on_file(uint64_t device, uint64_t inode) {
  char value[48];
  std::snprintf(value, sizeof value, "%llu:%llu", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return ::setenv(dos_handed_file_variable, value, 1) == 0 ? 1 : -1;
}

int16_t dos_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > INT16_MAX) n = INT16_MAX;
  return static_cast<int16_t>(n < 1 ? 1 : n);
}

int64_t dos_physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<int64_t>(pages) * page;
}

void dos_assert_fail(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
