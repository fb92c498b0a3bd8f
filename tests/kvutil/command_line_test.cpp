// kvutil's command line as users of other tools expect it: the forms of an
// option's value, - for standard input, the system's reason when a file
// fails, the password from elsewhere than the command line, a database named
// by its data file, and what is said of equal keys in a unique index.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvutil/kvutil.h"
#include "tests/kvutil/kvutil_support.h"

namespace {

using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_result;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

run_result run_with_input(const std::vector<std::string>& args, const std::string& input) {
  return kvtest::run_program(KVUTIL_PATH, args, "kvutil", input);
}

// Two records with the entries 1 and 2, loaded and indexed.
class small_ledger : public kvtest::ledger_db {
 protected:
  void SetUp() override {
    ledger_db::SetUp();
    kvtest::write_text("two.csv", two_rows());
    run_result load = run_kvutil({"load", "secret", "ledger", "two.csv"});
    ASSERT_EQ(load.status, 0) << load.err;
    ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  }
  static std::string two_rows() {
    return kvtest::ledger_header() +
           "2,BBB,20240101,1,SAL,1.5,0,1,0x0000000000000002,second,0\n"
           "1,AAA,20240102,1,SAL,2.5,0,1,0x0000000000000001,first,0\n";
  }
};

TEST_F(small_ledger, OptionValueFormsAndTheirFaults) {
  const run_result by_name = run_kvutil({"dump", "secret", "ledger", "--index", "byname"});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  struct option_case {
    std::vector<std::string> options;
    int status;
    const char* says;  // on standard error; the dump of index 2 when empty
  };
  const option_case cases[] = {
      {{"-i2"}, 0, ""},
      {{"-i", "2"}, 0, ""},
      {{"--index=2"}, 0, ""},
      {{"--index", "2"}, 0, ""},
      {{"--ind", "2"}, 0, ""},  // an unambiguous abbreviation
      {{"--index=byname"}, 0, ""},
      {{"--index="}, ku_exit_usage, "kvutil dump: option '--index' needs a value"},
      {{"-i"}, ku_exit_usage, "kvutil dump: option '--index' needs a value"},
      {{"--index", "nosuch"}, ku_exit_failed, "code -226"},
      {{"--index", "9"}, ku_exit_failed, "code -214"},
      {{"--indexes", "2"}, ku_exit_usage, "unknown option '--indexes'"},
      {{"-x"}, ku_exit_usage, "unknown option '-x'"},
      {{"--format", "xml"}, ku_exit_usage, "--format 'xml': csv, jsonl or sql"},
      {{"--fields", "entry,nosuch"}, ku_exit_usage, "--fields: no field or column 'nosuch'"},
      {{"--sql", "oracle"}, ku_exit_usage, "--sql 'oracle': sqlite or postgres"},
      {{"--encoding", "NO-SUCH-PAGE"}, ku_exit_usage, "no such code page"},
      {{"--no-header=yes"}, ku_exit_usage, "option '--no-header' takes no value"},
  };
  for (const option_case& c : cases) {
    std::vector<std::string> args = {"dump", "secret", "ledger"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    run_result r = run_kvutil(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, by_name.out);
    } else {
      EXPECT_TRUE(has(r.err, c.says)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Options and words in any order, and -- before a word that looks like one.
  EXPECT_EQ(run_kvutil({"dump", "-i2", "secret", "ledger"}).out, by_name.out);
  EXPECT_EQ(run_kvutil({"dump", "--", "secret", "ledger"}).status, 0);
}

TEST_F(small_ledger, DashLoadsStandardInput) {
  const kvtest::bytes dat = kvtest::read_file("ledger.dat");
  run_result load = run_with_input({"load", "secret", "ledger", "-"}, two_rows());
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_TRUE(has(load.err, "2 records appended to ledger.dat (4 in use)")) << load.err;
  EXPECT_EQ(load.out, "");  // standard output stays for data
  std::vector<kvtest::bytes> bodies = kvtest::stored_bodies("ledger.dat");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2], bodies[0]);
  EXPECT_EQ(bodies[3], bodies[1]);

  // Faults of standard input are named so, at line and column.
  kvtest::write_file("ledger.dat", dat);
  run_result bad = run_with_input({"load", "secret", "ledger", "-"},
                                  kvtest::ledger_header() + "x,A,1,1,S,1,0,1,0x00,t,0\n");
  EXPECT_EQ(bad.status, ku_exit_failed);
  EXPECT_TRUE(has(bad.err, "standard input:2:1: field entry: 'x' is not a number")) << bad.err;
  EXPECT_TRUE(has(bad.err, "kvutil: standard input: 2 faults; nothing was written")) << bad.err;
  EXPECT_EQ(kvtest::read_file("ledger.dat"), dat);

  kvtest::write_text("one.csv", kvtest::ledger_header() +
                                    "3,CCC,20240103,1,SAL,1,0,1,0x0000000000000003,third,0\n");
  EXPECT_TRUE(has(run_kvutil({"load", "secret", "ledger", "one.csv"}).err, "1 record appended"));
}

// Failures that hold for root too, each with the system's own words.
TEST_F(small_ledger, FailuresSayTheSystemsReason) {
  const std::string dump = std::string(KVUTIL_PATH) + " dump secret ledger >/dev/full 2>err.txt";
  const int full = std::system(dump.c_str());
  ASSERT_TRUE(WIFEXITED(full));
  EXPECT_EQ(WEXITSTATUS(full), ku_exit_failed);
  kvtest::bytes err = kvtest::read_file("err.txt");
  EXPECT_EQ(std::string(err.begin(), err.end()),
            "kvutil: standard output: No space left on device\n");

  ASSERT_EQ(::mkdir("dir.csv", 0755), 0);
  run_result dir = run_kvutil({"load", "secret", "ledger", "dir.csv"});
  EXPECT_EQ(dir.status, ku_exit_failed);
  EXPECT_EQ(dir.err, "kvutil: dir.csv: Is a directory\n");

  run_result gone = run_kvutil({"check", "--password-file", "nosuch", "ledger"});
  EXPECT_EQ(gone.status, ku_exit_unreadable);
  EXPECT_EQ(gone.err, "kvutil: nosuch: No such file or directory\n");

  run_result no_db = run_kvutil({"info", "secret", "nosuch"});
  EXPECT_EQ(no_db.status, ku_exit_failed);
  EXPECT_TRUE(has(no_db.err, "kvutil: nosuch.dat: No such file or directory: code -312"))
      << no_db.err;
}

// kvutil under a shell line: "$0" is the program, WORDS follow it; then
// what the line adds (a redirection), and the settings put before it.
run_result run_in_shell(const std::string& before, const std::vector<std::string>& words,
                        const std::string& after) {
  std::vector<std::string> args = {"-c", before + " exec \"$0\" \"$@\" " + after, KVUTIL_PATH};
  args.insert(args.end(), words.begin(), words.end());
  return kvtest::run_program("/bin/sh", args, "sh");
}

// No output lost is told as success: each command, its status when its
// standard output is a full disk, and when it can be written.
TEST_F(small_ledger, OutputThatCannotBeWrittenIsAFailure) {
  struct output_case {
    std::vector<std::string> words;
    int written;
    int lost;
  };
  const output_case cases[] = {
      {{"check", "secret", "ledger"}, ku_exit_sound, ku_exit_unreadable},
      {{"check", "--help"}, ku_exit_ok, ku_exit_unreadable},
      {{"info", "secret", "ledger"}, ku_exit_ok, ku_exit_failed},
      {{"dump", "secret", "ledger"}, ku_exit_ok, ku_exit_failed},
      {{"dump", "--help"}, ku_exit_ok, ku_exit_failed},
      {{"--help"}, ku_exit_ok, ku_exit_failed},
      {{"--version"}, ku_exit_ok, ku_exit_failed},
      // A usage error keeps its own status.
      {{"info", "secret"}, ku_exit_usage, ku_exit_usage},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    const run_result written = run_in_shell("", c.words, ">/dev/null");
    EXPECT_EQ(written.status, c.written) << written.err;
    const run_result lost = run_in_shell("", c.words, ">/dev/full");
    EXPECT_EQ(lost.status, c.lost) << lost.err;
    if (c.lost != ku_exit_usage) {
      EXPECT_EQ(lost.err, "kvutil: standard output: No space left on device\n");
    }
  }
  // Closed: a command that writes nothing there lost nothing; one that
  // writes a report did.
  const run_result quiet = run_in_shell("", {"header", "ledger"}, ">&-");
  EXPECT_EQ(quiet.status, ku_exit_ok) << quiet.err;
  EXPECT_EQ(quiet.err, "wrote ledger.h\n");
  const run_result closed = run_in_shell("", {"check", "secret", "ledger"}, ">&-");
  EXPECT_EQ(closed.status, ku_exit_unreadable);
  EXPECT_EQ(closed.err, "kvutil: standard output: Bad file descriptor\n");

  // A dump far longer than the output's buffer, standard output closed: the
  // data file, opened first, must not take its number and the records.
  std::string rows = kvtest::ledger_header();
  for (int i = 10; i < 3000; ++i)
    rows += std::to_string(i) + ",ACC,20240101,1,SAL,1.5,0,1,0x0000000000000001,text,0\n";
  kvtest::write_text("many.csv", rows);
  ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "many.csv"}).status, ku_exit_ok);
  const kvtest::bytes dat = kvtest::read_file("ledger.dat");
  const run_result dump = run_in_shell("", {"dump", "secret", "ledger"}, ">&-");
  EXPECT_EQ(dump.status, ku_exit_failed);
  EXPECT_EQ(dump.err, "kvutil: standard output: Bad file descriptor\n");
  EXPECT_EQ(kvtest::read_file("ledger.dat"), dat);
}

// The record header is written whole or not at all: a full disk, a refused
// write and a failed rename leave the old header and no temporary file.
TEST_F(small_ledger, HeaderThatCannotBeWrittenLeavesTheOldOne) {
  struct header_case {
    const char* fault;
    const char* says;
  };
  const header_case cases[] = {
      {"full:write:1", "kvutil: ledger.h: No space left on device: code -305\n"},
      {"fail:write:1", "kvutil: ledger.h: the system refused: code -305\n"},
      {"fail:rename:1", "kvutil: ledger.h: cannot be put in place: code -227 ("},
  };
  const kvtest::bytes old = {'o', 'l', 'd', '\n'};
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.fault);
    kvtest::write_file("ledger.h", old);
    const run_result r =
        run_in_shell(std::string("KAVEL_FAULT=") + c.fault, {"header", "ledger"}, "");
    EXPECT_EQ(r.status, ku_exit_failed);
    EXPECT_EQ(r.err.substr(0, std::string(c.says).size()), c.says) << r.err;
    EXPECT_FALSE(has(r.err, "wrote")) << r.err;
    EXPECT_EQ(kvtest::read_file("ledger.h"), old);
    EXPECT_FALSE(kvtest::file_exists("ledger.h.tmp"));
  }
  // A stopped writer's temporary file is no obstacle, and the new header
  // keeps the old one's permissions.
  ASSERT_EQ(::chmod("ledger.h", 0640), 0);
  kvtest::write_text("ledger.h.tmp", "left over");
  const run_result r = run_kvutil({"header", "ledger"});
  ASSERT_EQ(r.status, ku_exit_ok) << r.err;
  EXPECT_EQ(r.err, "wrote ledger.h\n");
  const kvtest::bytes h = kvtest::read_file("ledger.h");
  EXPECT_EQ(std::string(h.begin(), h.begin() + 17), "struct ledger {\n\r");
  EXPECT_FALSE(kvtest::file_exists("ledger.h.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat("ledger.h", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A load that runs out of room says so in the system's words.
TEST_F(small_ledger, LoadOutOfRoomSaysTheSystemsReason) {
  kvtest::write_text("more.csv", two_rows());
  const std::string limit =
      "ulimit -f " + std::to_string(kvtest::file_size("ledger.dat") / 512) + ";";
  const std::pair<std::string, const char*> cases[] = {
      {"KAVEL_FAULT=full:write:3", "No space left on device"},
      {limit, "File too large"},
  };
  for (const auto& [before, reason] : cases) {
    SCOPED_TRACE(before);
    const kvtest::bytes dat = kvtest::read_file("ledger.dat");
    const run_result r = run_in_shell(before, {"load", "secret", "ledger", "more.csv"}, "");
    EXPECT_EQ(r.status, ku_exit_failed);
    EXPECT_TRUE(has(r.err, std::string("kvutil: ledger.dat: writing the records failed: ") +
                               reason + ": code -305\n"))
        << r.err;
    EXPECT_EQ(kvtest::read_file("ledger.dat"), dat);
  }
}

// Root writes any file; as another user a read-only data file is refused
// with the reason that user's other tools give.
TEST_F(small_ledger, LoadIntoAReadOnlyDatabaseSaysPermissionDenied) {
  const char* setpriv = "/usr/bin/setpriv";
  if (::access(setpriv, X_OK) != 0) KV_SKIP_WITHOUT("setpriv, to run as another user");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod("ledger.dat", 0444), 0);
  const kvtest::bytes dat = kvtest::read_file("ledger.dat");
  run_result r = kvtest::run_program(setpriv,
                                     {"--reuid=65534", "--regid=65534", "--clear-groups",
                                      KVUTIL_PATH, "load", "secret", "ledger", "two.csv"},
                                     "setpriv");
  EXPECT_EQ(r.status, ku_exit_failed) << r.err;
  EXPECT_TRUE(has(r.err, "kvutil: ledger.dat: Permission denied")) << r.err;
  EXPECT_EQ(kvtest::read_file("ledger.dat"), dat);
}

// An index file this user may not read: check says so and advises access,
// not the rebuild that would be refused for the same reason.
TEST_F(small_ledger, CheckAdvisesAccessForAnIndexFileItMayNotRead) {
  const char* setpriv = "/usr/bin/setpriv";
  if (::access(setpriv, X_OK) != 0) KV_SKIP_WITHOUT("setpriv, to run as another user");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod("ledger.i2", 0600), 0);
  run_result r = kvtest::run_program(setpriv,
                                     {"--reuid=65534", "--regid=65534", "--clear-groups",
                                      KVUTIL_PATH, "check", "secret", "ledger"},
                                     "setpriv");
  EXPECT_EQ(r.status, ku_exit_unreadable) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "the index file cannot be opened (access denied)")) << r.out;
  EXPECT_TRUE(has(r.out,
                  "verdict: the database cannot be read by this user: no access to "
                  "ledger.i2.\n  Give this user read and write access"))
      << r.out;
  EXPECT_FALSE(has(r.out, "verdict: a rebuild is needed")) << r.out;
}

// KAVEL_PASSWORD for this process and the programs it starts, unset after.
class password_variable {
 public:
  explicit password_variable(const char* value) { ::setenv(ku_password_variable, value, 1); }
  ~password_variable() { ::unsetenv(ku_password_variable); }
};

TEST_F(small_ledger, PasswordFromTheEnvironmentOrAFile) {
  ::unsetenv(ku_password_variable);
  EXPECT_EQ(run_kvutil({"check", "ledger"}).status, ku_exit_usage);
  kvtest::write_text("pw", "secret\r\n");
  kvtest::write_text("wrong", "guess\n");
  struct password_case {
    const char* variable;  // null: unset
    std::vector<std::string> args;
    int status;
  };
  const password_case cases[] = {
      {"secret", {"check", "ledger"}, ku_exit_sound},
      {"guess", {"check", "secret", "ledger"}, ku_exit_sound},  // the word wins
      {"guess", {"check", "ledger"}, ku_exit_unreadable},
      {nullptr, {"check", "--password-file", "pw", "ledger"}, ku_exit_sound},
      {"guess", {"check", "--password-file=pw", "ledger"}, ku_exit_sound},  // the file wins
      {nullptr, {"check", "--password-file", "wrong", "ledger"}, ku_exit_unreadable},
      {nullptr, {"check", "--password-file", "pw", "secret", "ledger"}, ku_exit_usage},
      {nullptr, {"dump", "--password-file", "pw", "ledger", "-i1"}, ku_exit_ok},
      {"secret", {"info", "ledger"}, ku_exit_ok},
      {"secret", {"load", "ledger", "two.csv"}, ku_exit_ok},
  };
  for (const password_case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + (c.variable ? c.variable : "(unset)"));
    run_result r{};
    if (c.variable != nullptr) {
      password_variable set(c.variable);
      r = run_kvutil(c.args);
    } else {
      r = run_kvutil(c.args);
    }
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
  // A password manager pipes it in; then standard input gives no CSV too.
  EXPECT_EQ(run_with_input({"info", "--password-file", "-", "ledger"}, "secret\n").status,
            ku_exit_ok);
  EXPECT_EQ(run_with_input({"info", "--password-file", "-", "ledger"}, "guess\n").status,
            ku_exit_failed);
  run_result both = run_with_input({"load", "--password-file=-", "ledger", "-"}, "secret\n");
  EXPECT_EQ(both.status, ku_exit_usage);
  EXPECT_TRUE(has(both.err, "standard input cannot give both the password and a file")) << both.err;
}

TEST_F(small_ledger, ADatabaseNamedByItsDataFile) {
  for (const char* name : {"ledger.dat", "ledger.DAT"}) {
    run_result check = run_kvutil({"check", "secret", name});
    EXPECT_EQ(check.status, ku_exit_sound) << name << "\n" << check.err;
    EXPECT_TRUE(has(check.out, "data file ledger.dat: sound, 2 records")) << check.out;
  }
  run_result load = run_kvutil({"load", "secret", "ledger.dat", "two.csv"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_TRUE(has(load.err, "appended to ledger.dat (4 in use)")) << load.err;
}

// What a load of four records into the two of small_ledger reports when
// the rows on lines repeat a key of index 1.
std::string four_appended_warned(const std::string& file, std::initializer_list<int> lines) {
  std::string report;
  for (int line : lines)
    report += file + ":" + std::to_string(line) +
              ": warning: index 1 (entry) is unique and a record holds this key already; "
              "appended all the same\n";
  return report +
         "4 records appended to ledger.dat (6 in use).\n"
         "The indexes are out of date until: kvgen build -a PASSWORD ledger\n";
}

// A unique key never refused equal values: load stores them with a warning
// at each line, and check notes them without changing its verdict.
TEST_F(small_ledger, EqualKeysInAUniqueIndexAreWarnedAndNoted) {
  kvtest::write_text("again.csv", two_rows() +
                                      "3,CCC,20240103,1,SAL,1,0,1,0x0000000000000003,third,0\n"
                                      "3,DDD,20240104,1,SAL,1,0,1,0x0000000000000004,fourth,0\n");
  run_result load = run_kvutil({"load", "secret", "ledger", "again.csv"});
  ASSERT_EQ(load.status, 0) << load.err;
  // Lines 2 and 3 repeat records already stored, line 5 the one of line 4.
  EXPECT_EQ(load.err, four_appended_warned("again.csv", {2, 3, 5}));
  EXPECT_EQ(kvtest::stored_bodies("ledger.dat").size(), 6u);

  ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  run_result check = run_kvutil({"check", "secret", "ledger"});
  EXPECT_EQ(check.status, ku_exit_sound) << check.out;
  EXPECT_TRUE(has(check.out,
                  "index 1 (entry, ledger.i1): note: unique, yet 3 keys are held by more than one "
                  "record (3 extra records)\n"))
      << check.out;
  EXPECT_TRUE(has(check.out, "index 1 (entry, ledger.i1): sound, 6 entries")) << check.out;
  EXPECT_FALSE(has(check.out, "index 2 (byname, ledger.i2): note")) << check.out;
  EXPECT_TRUE(has(check.out, "verdict: sound")) << check.out;
}

// A value with line breaks in quotes makes a row span lines: the warnings
// still name the line each row begins on.
TEST_F(small_ledger, EqualKeysAreWarnedAtTheLineTheirRowBegins) {
  kvtest::write_text("spanning.csv",
                     kvtest::ledger_header() +
                         "3,CCC,20240103,1,SAL,1,0,1,0x0000000000000003,\"th\nir\nd\",0\n"
                         "4,DDD,20240104,1,SAL,1,0,1,0x0000000000000004,fourth,0\n"
                         "3,EEE,20240105,1,SAL,1,0,1,0x0000000000000005,\"fi\nfth\",0\n"
                         "4,FFF,20240106,1,SAL,1,0,1,0x0000000000000006,sixth,0\n");
  run_result load = run_kvutil({"load", "secret", "ledger", "spanning.csv"});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.err, four_appended_warned("spanning.csv", {6, 8}));
}

}  // namespace

namespace {

// A load's memory for each of its stores (KAVEL_LOAD_KB), for the runs of
// this scope.
class load_memory {
 public:
  explicit load_memory(const char* kb) { ::setenv("KAVEL_LOAD_KB", kb, 1); }
  ~load_memory() { ::unsetenv("KAVEL_LOAD_KB"); }
};

// A load larger than its memory spills its records and the unique keys to
// temporary files beside the database: the same records, the same warnings
// in the same order (the first twenty of many, equal keys across the
// spilled runs), from a file or standard input, and no file left behind.
TEST_F(small_ledger, ALoadBeyondItsMemoryGivesTheSameRecordsAndWarnings) {
  std::string csv = kvtest::ledger_header();
  for (int i = 0; i < 2000; ++i) {
    char line[200];
    // Entries repeat every 700 rows (1 and 2 those of the records held);
    // every ninth row spans two lines.
    std::snprintf(line, sizeof line, "%d,ACC%03d,202401%02d,1,SAL,%d.25,0,1,0x%016x,%s,0\n",
                  (i * 389) % 700 + 1, i % 7, 1 + i % 28, i, i,
                  i % 9 == 0 ? "\"two\nlines\"" : "t");
    csv += line;
  }
  kvtest::write_text("big.csv", csv);
  const auto before = kvtest::dir_files();
  struct way {
    const char* kb;  // null: the default, which holds all of it
    bool piped;
  };
  std::map<bool, std::pair<run_result, kvtest::bytes>> held;
  for (const way w : {way{nullptr, false}, way{nullptr, true}, way{"4", false}, way{"4", true}}) {
    SCOPED_TRACE(std::string(w.kb ? w.kb : "default") + (w.piped ? " piped" : " file"));
    kvtest::restore_dir(before);
    std::unique_ptr<load_memory> memory(w.kb ? new load_memory(w.kb) : nullptr);
    const run_result load = w.piped ? run_with_input({"load", "secret", "ledger", "-"}, csv)
                                    : run_kvutil({"load", "secret", "ledger", "big.csv"});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_TRUE(has(load.err, "more warnings not shown")) << load.err;
    auto files = kvtest::dir_files();
    const kvtest::bytes data = files["ledger.dat"];
    files.erase("ledger.dat");
    for (const auto& [name, content] : files)
      EXPECT_TRUE(before.count(name) == 1 && before.at(name) == content) << name;
    if (w.kb == nullptr) {
      held[w.piped] = {load, data};
      continue;
    }
    EXPECT_EQ(load.err, held[w.piped].first.err);
    EXPECT_TRUE(data == held[w.piped].second);
  }
  EXPECT_TRUE(held[false].second == held[true].second);
}

// Where the file system makes no unnamed files (here: the first create
// refused), the temporary file takes a new name, never through a link: one
// in its way is passed over and left as it is, and the name is gone after.
TEST_F(small_ledger, ALoadsTemporaryFileGoesPastALinkInItsWay) {
  kvtest::write_text("target", "kept\n");
  ASSERT_EQ(::symlink("target", "ledger.kvload-1"), 0);
  std::string csv = kvtest::ledger_header();
  for (int i = 3; i < 400; ++i)
    csv += std::to_string(i) + ",ACC,20240101,1,SAL,1,0,1,0x0000000000000001,text,0\n";
  kvtest::write_text("more.csv", csv);
  const run_result load = kvtest::kvutil_with(
      "fail:create:1", {"load", "secret", "ledger", "more.csv"}, "export KAVEL_LOAD_KB=4");
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_TRUE(has(load.err, "397 records appended")) << load.err;
  EXPECT_EQ(kvtest::read_file("target"), kvtest::bytes({'k', 'e', 'p', 't', '\n'}));
  char to[16] = {};
  EXPECT_EQ(::readlink("ledger.kvload-1", to, sizeof to - 1), 6);
  EXPECT_FALSE(kvtest::file_exists("ledger.kvload-2"));
}

}  // namespace
