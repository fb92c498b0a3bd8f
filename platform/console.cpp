// Keys one at a time from the console, echo off; the terminal always put back.
#include "platform/console.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// The console each standard stream started on, kept at its first reopen.
int console[3] = {-1, -1, -1};  // main thread only

// The utilities' screens: one thread, and its signal handlers.
termios saved;                  // main thread only
volatile sig_atomic_t raw = 0;  // main thread only

// Signals that end a program while its terminal is raw.
constexpr int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction before[sizeof ending / sizeof ending[0]];  // main thread only

const char* epilogue = "";              // main thread only
volatile sig_atomic_t break_noted = 0;  // atomic: set by the signal handler

void note_break(int) { break_noted = 1; }

void put_back() {
  if (raw) {
    ::tcsetattr(0, TCSANOW, &saved);
    raw = 0;
  }
}

void on_ending(int sig) {
  put_back();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int dos_getch() {
  std::fflush(stdout);
  bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    struct sigaction act {};
    act.sa_handler = on_ending;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < sizeof ending / sizeof ending[0]; ++i)
      ::sigaction(ending[i], &act, &before[i]);
    termios t = saved;
    // Ctrl-C comes as a key, so it is seen at once and handled below.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    raw = 1;
    ::tcsetattr(0, TCSANOW, &t);
  }
  unsigned char c = 0;
  ssize_t n;
  do n = ::read(0, &c, 1);
  while (n < 0 && errno == EINTR);
  if (terminal) {
    put_back();
    for (size_t i = 0; i < sizeof ending / sizeof ending[0]; ++i)
      ::sigaction(ending[i], &before[i], nullptr);
  }
  if (n != 1) return -1;
  if (c == 3) dos_break();
  return c;
}

void dos_break() {
  put_back();
  dos_reopen(2, "CON");
  dos_reopen(1, "CON");
  std::fputs("^C\n", stdout);
  std::fputs(epilogue, stdout);
  std::fflush(stdout);
  ::signal(SIGINT, SIG_DFL);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
  ::raise(SIGINT);
  _exit(130);
}

void dos_break_epilogue(const char* text) { epilogue = text != nullptr ? text : ""; }

void dos_defer_break() {
  struct sigaction act {};
  act.sa_handler = note_break;
  sigemptyset(&act.sa_mask);
  break_noted = 0;
  ::sigaction(SIGINT, &act, nullptr);
}

void dos_check_break() {
  if (break_noted) dos_break();
}

int16_t dos_is_console(int stream) { return ::isatty(stream) == 1 ? 1 : 0; }

int16_t dos_console_size(int* rows, int* cols) {
  if (!::isatty(1)) return 0;
  winsize w{};
  if (::ioctl(1, TIOCGWINSZ, &w) != 0 || w.ws_row == 0 || w.ws_col == 0) return -1;
  *rows = w.ws_row;
  *cols = w.ws_col;
  return 1;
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
