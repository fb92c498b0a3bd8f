// Progress lines: shown on standard error when it is a terminal, erased when
// the work ends, and never written anywhere else, so scripts and pipes see
// exactly the output they always saw.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/kvutil/kvutil_support.h"

namespace {

using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_result;

// Runs a program with a terminal as its standard input, output and error;
// out holds everything the terminal received.
run_result run_in_terminal(const std::string& path, const std::vector<std::string>& args,
                           const std::string& argv0) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, "", "forkpty failed"};
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has ended and closed the terminal
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seen, ""};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the terminal shows in the end: each progress line is erased again.
constexpr char erase_line[] = "\r\033[K";

class progress_ledger : public kvtest::ledger_db {
 protected:
  void SetUp() override {
    ledger_db::SetUp();
    kvtest::write_text("in.csv", kvtest::ledger_rows(500));
    ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "in.csv"}).status, 0);
  }
};

TEST_F(progress_ledger, BuildShowsProgressOnlyOnATerminal) {
  run_result tty = run_in_terminal(KVGEN_PATH, {"build", "-a", "secret", "ledger"}, "kvgen");
  ASSERT_EQ(tty.status, 0) << tty.out;
  EXPECT_TRUE(has(tty.out, "\rkvgen build: data file walked ")) << tty.out;
  EXPECT_TRUE(has(tty.out, "%\r\033[K")) << tty.out;

  run_result piped = run_kvgen({"build", "-a", "secret", "ledger"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_FALSE(has(piped.out + piped.err, "walked")) << piped.err;
  EXPECT_FALSE(has(piped.out + piped.err, "\r")) << piped.err;
  // Without the progress line the terminal saw what the pipes saw.
  std::string shown = tty.out;
  for (size_t at; (at = shown.find("\rkvgen build:")) != std::string::npos;) {
    size_t end = shown.find(erase_line, at);
    ASSERT_NE(end, std::string::npos) << tty.out;
    shown.erase(at, end + sizeof erase_line - 1 - at);
  }
  for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
  EXPECT_EQ(shown, piped.out + piped.err);
}

TEST_F(progress_ledger, KvutilShowsProgressOnlyOnATerminal) {
  ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  struct run_case {
    std::vector<std::string> args;
    const char* line;
  };
  const run_case cases[] = {
      {{"check", "secret", "ledger"}, "\rkvutil check: data file walked "},
      {{"dump", "secret", "ledger", "--index", "byname"}, "\rkvutil dump: records "},
      {{"load", "secret", "ledger", "in.csv"}, "\rkvutil load: "},
      {{"export", "secret", "ledger", "--sqlite", "t.db"}, "\rkvutil export: records written "},
  };
  for (const run_case& c : cases) {
    run_result tty = run_in_terminal(KVUTIL_PATH, c.args, "kvutil");
    EXPECT_EQ(tty.status, 0) << c.line << tty.out.substr(0, 300);
    EXPECT_TRUE(has(tty.out, c.line)) << c.line;
    EXPECT_TRUE(has(tty.out, erase_line)) << c.line;
    std::remove("t.db");  // the export's, made anew
    run_result piped = run_kvutil(c.args);
    EXPECT_EQ(piped.status, 0) << c.line;
    // A load's report of what it did is all that reaches a pipe.
    EXPECT_FALSE(has(piped.err, c.line + 1)) << c.line << piped.err;
    EXPECT_FALSE(has(piped.out + piped.err, "\r")) << c.line;
  }
}

}  // namespace
