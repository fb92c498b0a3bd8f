// The two utilities in a real terminal (tmux, 80 x 25): the screen read as a
// person sees it, text at its row and column, the bells, the keys typed at
// the questions, and the terminal put back afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/utils/drive_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string tmux_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/tmux";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One tmux server of its own (-L) running one program in an 80 x 25 pane,
// started from a script so the test controls its environment. Everything
// the program writes is also copied raw to a file, to count the bells.
class terminal {
 public:
  terminal(const fs::path& dir, const fs::path& cwd, const std::string& command, int cols = 80,
           int rows = 25, const std::string& settings = "")
      : dir_(dir) {
    fs::create_directories(dir_);
    static int count = 0;
    socket_ = "kavel-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    std::string env = settings.empty() ? "" : settings + " ";
    for (char l = 'A'; l <= 'Z'; ++l) {
      const char* v = std::getenv((std::string("DOS_DRIVE_") + l).c_str());
      if (v != nullptr) env += std::string("DOS_DRIVE_") + l + "='" + v + "' ";
    }
    // The program waits for a line first, so the raw copy is in place
    // before its first byte. Afterwards its status and the terminal's
    // settings are kept in files, and the pane stays for reading.
    // The shell outlives a Ctrl-C typed for the program (a trapped signal
    // is the default one again in the program).
    kvutiltest::text(dir_ / "run.sh", "trap true INT\nread go\ncd '" + cwd.string() + "'\nenv " +
                                          env + command + "\necho $? > '" +
                                          (dir_ / "status").string() + "'\nstty -a > '" +
                                          (dir_ / "stty").string() + "'\nexec sleep 600\n");
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y",
          std::to_string(rows), "sh '" + (dir_ / "run.sh").string() + "'"});
    tmux({"pipe-pane", "-t", "t", "-o", "cat >> '" + (dir_ / "raw").string() + "'"});
    tmux({"send-keys", "-t", "t", "Enter"});
  }
  ~terminal() { tmux({"kill-server"}); }

  void keys(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "t", name}); }

  // The screen: 25 rows of 80 columns.
  std::vector<std::string> screen() {
    std::vector<std::string> rows;
    std::stringstream s(tmux({"capture-pane", "-p", "-t", "t"}).out);
    std::string line;
    while (std::getline(s, line))
      rows.push_back(line + std::string(line.size() < 80 ? 80 - line.size() : 0, ' '));
    rows.resize(25, std::string(80, ' '));
    return rows;
  }
  // The screen with its attributes, as tmux writes them between cells.
  std::string attributed() { return tmux({"capture-pane", "-e", "-p", "-t", "t"}).out; }
  // Where the cursor stands: column, row.
  std::pair<int, int> cursor() {
    std::stringstream s(tmux({"display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y}"}).out);
    std::pair<int, int> at{-1, -1};
    s >> at.first >> at.second;
    return at;
  }
  // The text at row, column, as long as expected.
  std::string at(int row, int col, size_t length) { return screen()[row].substr(col, length); }
  size_t bells() {
    std::string raw = slurp(dir_ / "raw");
    return static_cast<size_t>(std::count(raw.begin(), raw.end(), '\a'));
  }
  // Exit status once the program has ended; -1 when it did not in time.
  int status() {
    return wait([&] { return fs::exists(dir_ / "stty"); })
               ? std::atoi(slurp(dir_ / "status").c_str())
               : -1;
  }
  // Whether the terminal's settings after the run have this mode on.
  bool mode_on(const std::string& mode) {
    std::stringstream s(slurp(dir_ / "stty"));
    std::string word;
    while (s >> word)
      if (word == mode) return true;
    return false;
  }

  // Polls until ready() holds; false after a generous time.
  template <class F>
  static bool wait(F ready) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool wait_text(int row, int col, const std::string& text) {
    return wait([&] { return at(row, col, text.size()) == text; });
  }

 private:
  kvtest::run_result tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_});
    return kvtest::run_program(tmux_path(), args, "tmux");
  }
  fs::path dir_;
  std::string socket_;
};

class terminal_drive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tmux_path().empty()) KV_SKIP_WITHOUT("tmux");
    root_ = dir_.path();
    kvutiltest::make_diskette(root_ / "a");
    kvutiltest::make_installation(root_ / "c");
    kvutiltest::map_drives({{'A', root_ / "a"}, {'C', root_ / "c"}});
  }
  std::string blank(size_t n) { return std::string(n, ' '); }
  void expect_text(terminal& t, int row, int col, const std::string& text) {
    EXPECT_EQ(t.at(row, col, text.size()), text) << "row " << row << ", column " << col;
  }
  // Rows that must hold nothing but blanks.
  void expect_blank_rows(terminal& t, std::initializer_list<int> rows) {
    auto s = t.screen();
    for (int r : rows) EXPECT_EQ(s[r], blank(80)) << "row " << r;
  }

  kvtest::scratch_dir dir_;
  fs::path root_;
};

// The final screen after a run with one failed rebuild: the title, the
// completion line, the failure beneath it with kvgen's code and its whole
// meaning, the advice for a damaged data file, all else cleared; text and cleared cells alike in the screen's attribute,
// and the terminal's own attributes back for what follows the program.
TEST_F(terminal_drive, RecoverFinalScreen) {
  kvutiltest::text(root_ / "c/zul2/data/BETA/CLIENTS.dat", "broken");
  terminal t(root_ / "tty", root_ / "a",
             std::string("'") + RECOVER_PATH + "' c:; s=$?; printf END; (exit $s)");
  ASSERT_EQ(t.status(), 1);
  expect_text(t, 0, 28, "ZUL Fiscora ");
  expect_text(t, 0, 0, blank(28));
  expect_text(t, 1, 30, "Data Recovery System ");
  expect_text(t, 2, 25, std::string(30, '-') + " ");
  expect_text(t, 13, 29, "Data Recovery Complete ");
  expect_text(t, 15, 5, "Index rebuild failed for:");
  expect_text(t, 16, 7,
              "\\zul2\\data\\BETA\\CLIENTS  (-302 header, record header, record or index ");
  expect_text(t, 17, 7, "    header not read in full (file cut short or damaged)) ");
  expect_text(t, 18, 5, "-302: the data file is damaged: run kvutil check, then kvutil salvage.");
  expect_blank_rows(t, {3, 4, 9, 10, 11, 12, 14, 19, 24});
  expect_text(t, 20, 0, "END ");  // the cursor was left on a fresh line
  EXPECT_EQ(t.bells(), 0u);
  std::string cells = t.attributed();
  size_t end = cells.find("END");
  ASSERT_NE(end, std::string::npos);
  std::string program = cells.substr(0, end);
  EXPECT_EQ(program.rfind("\x1b[37m\x1b[40m", 0), 0u) << program;
  EXPECT_EQ(program.find('\x1b', 10), program.rfind("\x1b[39m\x1b[49m")) << program;
  EXPECT_EQ(program.size() - program.rfind("\x1b[39m\x1b[49m"), 10u) << program;
}

// Forty failed rebuilds: the list stays in rows 15 to 23, cut with the
// count of the rest and the file that holds all of them, by its drive's
// path and the host's; the title stays.
TEST_F(terminal_drive, RecoverLongFailureList) {
  fs::path c = root_ / "c";
  fs::remove_all(c);
  kvutiltest::make_installation(c, "qwerty");
  fs::create_directories(c / "zul2/data/MANY");
  std::vector<std::string> many;
  for (int i = 1; i <= 31; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "M%d", 100 + i);
    many.push_back(name);
  }
  for (const auto& m : many) kvutiltest::make_data_set(c / "zul2/data/MANY", m, "qwerty");
  terminal t(root_ / "tty", root_ / "a", std::string("'") + RECOVER_PATH + "' C:");
  ASSERT_EQ(t.status(), 1);
  auto row = [](int col, const std::string& text) {
    std::string r(80, ' ');
    r.replace(static_cast<size_t>(col), text.size(), text);
    return r;
  };
  std::vector<std::string> expected(25, std::string(80, ' '));
  expected[0] = row(28, "ZUL Fiscora");
  expected[1] = row(30, "Data Recovery System");
  expected[2] = row(25, std::string(30, '-'));
  expected[13] = row(29, "Data Recovery Complete");
  expected[15] = row(5, "Index rebuild failed for:");
  std::vector<std::string> sets = {"_sys",          "_cols",       "_coac",
                                   "_chka",         "_adr",        "ACME\\LEDGER",
                                   "ACME\\PAYROLL", "ACME\\STOCK", "BETA\\CLIENTS"};
  for (const auto& m : many) sets.push_back("MANY\\" + m);
  for (int i = 0; i < 5; ++i)
    expected[16 + i] = row(7, "\\zul2\\data\\" + sets[i] + "  (-103 wrong password)");
  expected[21] = row(7, "... and 35 more (the whole list is in C:\\RECOVER.TXT,");
  expected[22] = row(11, (c / "RECOVER.TXT").string() + ")");
  expected[23] = row(5, "-103: set RECOVER_PASSWORD to the password the data sets were made with.");
  EXPECT_EQ(t.screen(), expected);
  std::string list = "Index rebuild failed for:\r\n";
  for (const auto& s : sets) list += "\\zul2\\data\\" + s + "  (-103 wrong password)\r\n";
  EXPECT_EQ(slurp(c / "RECOVER.TXT"), list);
}

// A terminal smaller than the screen is refused before anything is drawn
// or changed; the setting lets a user go on anyway.
TEST_F(terminal_drive, SmallTerminal) {
  for (const char* program : {RECOVER_PATH, UNINSTALL_PATH}) {
    auto before = kvutiltest::snapshot(root_ / "c");
    std::string name = fs::path(program).filename().string();
    terminal t(root_ / ("tty-" + name), root_ / "a", std::string("'") + program + "' C:", 70, 20);
    ASSERT_EQ(t.status(), 1) << name;
    expect_text(t, 1, 0, name + ": this terminal is 70 x 20; the screen needs 80 x 25.");
    expect_text(t, 2, 0, "Enlarge the window, or set KAVEL_ANY_SCREEN=1 to go on anyway.");
    EXPECT_EQ(kvutiltest::snapshot(root_ / "c"), before) << name;
  }
  terminal t(root_ / "tty-any", root_ / "a", std::string("'") + RECOVER_PATH + "' C:", 70, 20,
             "KAVEL_ANY_SCREEN=1");
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(kvutiltest::index_files(root_ / "c").size(), 18u);
  terminal tiny(root_ / "tty-tiny", root_ / "a", std::string("'") + RECOVER_PATH + "' C:", 50, 15,
                "KAVEL_ANY_SCREEN=1");
  EXPECT_EQ(tiny.status(), 1);
  expect_text(tiny, 1, 0, "recover: this terminal is 50 x 15; even with KAVEL");
}

// Let through on a smaller terminal, the failure list is fitted to its
// rows: the title stays, nothing runs past the right edge, and the prompt
// comes back below the list.
TEST_F(terminal_drive, RecoverListFitsASmallTerminal) {
  fs::remove_all(root_ / "c");
  kvutiltest::make_installation(root_ / "c", "qwerty");
  terminal t(root_ / "tty", root_ / "a",
             std::string("'") + RECOVER_PATH + "' C:; s=$?; printf END; (exit $s)", 70, 20,
             "KAVEL_ANY_SCREEN=1");
  ASSERT_EQ(t.status(), 1);
  auto s = t.screen();
  expect_text(t, 0, 28, "ZUL Fiscora ");
  expect_text(t, 13, 29, "Data Recovery Complete ");
  expect_text(t, 15, 5, "Index rebuild failed for:");
  expect_text(t, 16, 7, "... and 9 more (the whole list is in C:\\RECOVER.TXT,");
  expect_text(t, 17, 7, "    " + (root_ / "c/RECOVER.TXT").string() + ")");
  expect_text(t, 18, 5, "-103: set RECOVER_PASSWORD");
  expect_text(t, 19, 0, "END ");
  for (int r = 0; r < 20; ++r) EXPECT_EQ(s[r].substr(70), blank(10)) << "row " << r;
}

// Ctrl-C while kvgen rebuilds: kvgen ignores it and finishes, recover then
// ends with 130, so the data set being rebuilt is sound and the next one is
// not started. The stand-in for kvgen ignores Ctrl-C as kvgen does and
// starts the rebuild only once the key has been seen.
TEST_F(terminal_drive, RecoverCtrlCWaitsForTheRebuild) {
  fs::path started = root_ / "started", go = root_ / "go";
  fs::remove(root_ / "a/kvgen.exe");
  kvutiltest::text(root_ / "a/kvgen.exe", "#!/bin/sh\ntrap '' INT\ntouch '" + started.string() +
                                              "'\nwhile [ ! -e '" + go.string() +
                                              "' ]; do sleep 0.05; done\nexec '" + KVGEN_PATH +
                                              "' \"$@\"\n");
  ::chmod((root_ / "a/kvgen.exe").c_str(), 0755);
  terminal t(root_ / "tty", root_ / "a", std::string("'") + RECOVER_PATH + "' C:");
  ASSERT_TRUE(terminal::wait([&] { return fs::exists(started); }));
  t.key("C-c");
  ASSERT_TRUE(terminal::wait([&] {
    auto rows = t.screen();
    return std::any_of(rows.begin(), rows.end(),
                       [](const std::string& r) { return r.find("^C") != std::string::npos; });
  }));
  kvutiltest::text(go, "");
  ASSERT_EQ(t.status(), 130);
  auto built = kvutiltest::index_files(root_ / "c");
  std::sort(built.begin(), built.end());
  EXPECT_EQ(built, (std::vector<std::string>{"zul2/data/_sys.i1", "zul2/data/_sys.i2"}));
  EXPECT_EQ(
      kvtest::run_program(KVINFO_PATH, {"tuvkeb", (root_ / "c/zul2/data/_sys").string()}, "kvinfo")
          .status,
      0);
}

// A refusal: the bell, then the message from row 0 with its tabs and
// blank lines as the terminal shows them.
TEST_F(terminal_drive, RecoverMessage) {
  terminal t(root_ / "tty", root_ / "a", std::string("'") + RECOVER_PATH + "'");
  ASSERT_EQ(t.status(), 1);
  EXPECT_EQ(t.bells(), 1u);
  expect_blank_rows(t, {0, 1, 2, 4});
  expect_text(t, 3, 0, "ERROR:  Destination drive specification missing. ");
  expect_text(t, 5, 0, "You did not specify the drive on which ZUL Fiscora is installed.");
  expect_text(t, 8, 0, blank(12) + "recover DRV ");
}

// Ctrl-C while kvgen runs reaches kvgen; recover then ends as Ctrl-C ends
// a DOS program, with its output back on the console.
// The key is sent once the stand-in runs: a Ctrl-C that comes before it is
// started is held until the rebuild has ended, as the test above shows.
TEST_F(terminal_drive, RecoverCtrlC) {
  fs::path started = root_ / "started";
  fs::remove(root_ / "a/kvgen.exe");
  kvutiltest::text(root_ / "a/kvgen.exe",
                   "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 60\n");
  ::chmod((root_ / "a/kvgen.exe").c_str(), 0755);
  terminal t(root_ / "tty", root_ / "a", std::string("'") + RECOVER_PATH + "' C:");
  ASSERT_TRUE(t.wait_text(12, 5, "Current File:  _sys"));
  ASSERT_TRUE(terminal::wait([&] { return fs::exists(started); }));
  t.key("C-c");
  ASSERT_EQ(t.status(), 130);
  auto s = t.screen();
  EXPECT_TRUE(std::any_of(s.begin(), s.end(), [](const std::string& row) {
    return row.find("^C") != std::string::npos;
  }));
  EXPECT_EQ(s[13].find("Data Recovery Complete"), std::string::npos);
}

// The dialogue: the question, keys without echo, a bell for every key that
// is not an answer, the answers where the cursor stands, then the removal.
TEST_F(terminal_drive, UninstallDialogueAndRemoval) {
  terminal t(root_ / "tty", root_ / "a", std::string("'") + UNINSTALL_PATH + "' C:");
  ASSERT_TRUE(t.wait_text(9, 5, "Do you want to de-install ZUL Level 2 DOS (Y/N)?"));
  expect_text(t, 0, 9, "ZUL Fiscora Level 2 DOS:  De-installation Program ");
  expect_text(t, 1, 9, std::string(62, '-') + " ");
  expect_text(t, 4, 0, "This program will remove the ZUL Fiscora Level 2 DOS system from");
  expect_text(t, 6, 0, "backed up your data, this information cannot be recovered.");
  ASSERT_TRUE(terminal::wait([&] { return t.bells() == 1; }));
  t.keys("x");
  ASSERT_TRUE(terminal::wait([&] { return t.bells() == 2; }));
  expect_text(t, 9, 53, blank(27));  // no echo
  t.keys("y");
  ASSERT_TRUE(t.wait_text(11, 0, "Are you SURE you want to do this ?  "));
  expect_text(t, 9, 53, "  Yes, I do ");
  ASSERT_TRUE(terminal::wait([&] { return t.bells() == 3; }));
  t.keys("Y");
  ASSERT_EQ(t.status(), 0);
  expect_text(t, 0, 9, "ZUL Fiscora Level 2 DOS:  De-installation Program ");
  expect_text(t, 10, 5, "Removing ZUL Fiscora program modules... ");
  expect_text(t, 20, 0, "ZUL Fiscora Level 2 DOS has been successfully");
  expect_text(t, 21, 0, "removed from your hard disk. ");
  expect_blank_rows(t, {3, 4, 6, 9, 11, 19});
  EXPECT_TRUE(kvutiltest::snapshot(root_ / "c").empty());
  EXPECT_TRUE(t.mode_on("icanon") && t.mode_on("echo"));
}

// The not-installed line ends without a newline: the program still leaves
// the cursor on a fresh line, and the terminal its own attributes, for the
// line that says which drive mapping holds no installation.
TEST_F(terminal_drive, UninstallEndsOnAFreshLine) {
  fs::remove_all(root_ / "c/zul2");
  terminal t(root_ / "tty", root_ / "a",
             std::string("'") + UNINSTALL_PATH + "' C:; s=$?; printf END; (exit $s)");
  ASSERT_TRUE(t.wait_text(9, 5, "Do you want to de-install"));
  t.keys("y");
  ASSERT_TRUE(t.wait_text(11, 0, "Are you SURE"));
  t.keys("y");
  ASSERT_EQ(t.status(), 1);
  expect_text(t, 10, 0, "ZUL Level 2 is not installed on the current disk (C:). ");
  expect_text(t, 11, 0, "install-: DOS_DRIVE_C (");
  std::string cells = t.attributed();
  const size_t note = cells.find("\x1b[39m\x1b[49minstall-: DOS_DRIVE_C (");
  EXPECT_NE(note, std::string::npos) << cells;
  EXPECT_EQ(cells.find("\x1b[39m"), note) << cells;
  EXPECT_NE(cells.find(") holds no zul2; see install-(1)", note), std::string::npos) << cells;
  expect_text(t, 12, 0, "END ");
}

TEST_F(terminal_drive, UninstallNo) {
  auto before = kvutiltest::snapshot(root_ / "c");
  terminal t(root_ / "tty", root_ / "a", std::string("'") + UNINSTALL_PATH + "' C:");
  ASSERT_TRUE(t.wait_text(9, 5, "Do you want to de-install"));
  t.keys("n");
  ASSERT_EQ(t.status(), 1);
  expect_text(t, 9, 53, "  No, I don't ");
  EXPECT_EQ(kvutiltest::snapshot(root_ / "c"), before);
}

// Ctrl-C at a question ends the program as DOS does, with the terminal put
// back and nothing removed.
TEST_F(terminal_drive, UninstallCtrlC) {
  auto before = kvutiltest::snapshot(root_ / "c");
  terminal t(root_ / "tty", root_ / "a", std::string("'") + UNINSTALL_PATH + "' C:");
  ASSERT_TRUE(t.wait_text(9, 5, "Do you want to de-install"));
  t.keys("y");
  ASSERT_TRUE(t.wait_text(11, 0, "Are you SURE"));
  t.key("C-c");
  ASSERT_EQ(t.status(), 130);
  expect_text(t, 11, 36, "^C ");
  for (const char* mode : {"icanon", "echo", "isig"}) EXPECT_TRUE(t.mode_on(mode)) << mode;
  EXPECT_EQ(kvutiltest::snapshot(root_ / "c"), before);
}

}  // namespace
