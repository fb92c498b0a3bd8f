// Programs started with fork and fexecve, so the program run is the very
// file that was checked (no second look-up by name, no link followed).
#include "platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/drive.h"

extern char** environ;

namespace {

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

int open_regular(int dir, const std::string& name) {
  if (name.empty()) return -1;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The console each standard stream started on, kept at its first reopen.
int console[3] = {-1, -1, -1};

}  // namespace

int dos_open_program(const char* program) {
  dos_path p;
  if (dos_parse_path(program, &p) < 0 || p.names.empty()) return -1;
  std::string given = p.names.back();
  std::string leaf;
  int dir = dos_open_parent(&p, &leaf);
  if (dir < 0) return -1;
  int fd = open_regular(dir, leaf);
  if (fd < 0 && given.size() > 4 && strcasecmp(given.c_str() + given.size() - 4, ".exe") == 0)
    fd = open_regular(dir, dos_match_entry(dir, given.substr(0, given.size() - 4)));
  ::close(dir);
  return fd;
}

bool dos_program_exists(const char* program) {
  int fd = dos_open_program(program);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int16_t dos_spawn(const char* program, const char* const* argv) {
  int prog = dos_open_program(program);
  if (prog < 0) return -1;
  // A script runs through its interpreter, which opens it again by its
  // descriptor: that one must then survive the exec.
  char magic[2];
  bool script = ::pread(prog, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  dos_path here = dos_here();
  int cwd = dos_open_dir(&here);
  int report[2];
  if (cwd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    ::close(prog);
    if (cwd >= 0) ::close(cwd);
    return -1;
  }
  // A Ctrl-C is the child's to handle; this process notes it and ends once
  // the child has ended, as DOS checks the break after the child returns.
  struct sigaction note{}, before{};
  note.sa_handler = on_interrupt;
  sigemptyset(&note.sa_mask);
  interrupted = 0;
  ::sigaction(SIGINT, nullptr, &before);
  bool catching = before.sa_handler != SIG_IGN;
  if (catching) ::sigaction(SIGINT, &note, nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (catching) ::signal(SIGINT, SIG_DFL);
    int err = ::fchdir(cwd) == 0 && (!script || ::fcntl(prog, F_SETFD, 0) == 0) ? 0 : errno;
    if (err == 0) {
      ::fexecve(prog, const_cast<char* const*>(argv), environ);
      err = errno;
    }
    if (::write(report[1], &err, sizeof err) < 0) _exit(127);
    _exit(127);
  }
  ::close(report[1]);
  ::close(prog);
  ::close(cwd);
  int16_t result = -1;
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    do n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    int status = 0;
    pid_t w;
    do w = ::waitpid(pid, &status, 0);
    while (w < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err) || w != pid) {
      result = -1;
    } else if (WIFEXITED(status)) {
      result = static_cast<int16_t>(WEXITSTATUS(status));
    } else {
      result = -2;
    }
  }
  ::close(report[0]);
  if (catching) ::sigaction(SIGINT, &before, nullptr);
  if (interrupted) dos_break();
  return result;
}

int16_t dos_reopen(int stream, const char* device) {
  if ((stream != 1 && stream != 2) || device == nullptr) return -1;
  std::fflush(stream == 1 ? stdout : stderr);
  if (console[stream] < 0) console[stream] = ::fcntl(stream, F_DUPFD_CLOEXEC, 10);
  std::string d(device);
  if (!d.empty() && d.back() == ':') d.pop_back();
  if (strcasecmp(d.c_str(), "CON") == 0) {
    if (console[stream] < 0) return -1;
    return ::dup2(console[stream], stream) == stream ? 1 : -1;
  }
  if (strcasecmp(d.c_str(), "NUL") != 0) return -1;
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int16_t r = ::dup2(fd, stream) == stream ? 1 : -1;
  ::close(fd);
  return r;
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
