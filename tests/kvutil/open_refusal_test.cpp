// Files that are not what their names promise, seen by the programs: a pipe
// or a directory in a database file's place is refused at once (never waited
// on, the update lock free right after), too few descriptors are reported as
// such, and a data file past 2 GiB shows its real size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kvutil/kvutil.h"
#include "tests/kvutil/kvutil_support.h"

namespace {

namespace fs = std::filesystem;
using kvtest::run_result;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each run ends within seconds or counts as hung.
run_result run_timed(const char* program, const std::vector<std::string>& args,
                     unsigned open_files = 0) {
  return kvtest::run_program_limited(program, args, fs::path(program).filename().string(),
                                     kvtest::run_limits{20, open_files});
}

// The ledger with its index files built and a few records.
class special_files : public kvtest::ledger_db {
 protected:
  void SetUp() override {
    ledger_db::SetUp();
    kvtest::write_text("in.csv", kvtest::ledger_rows(20));
    ASSERT_EQ(kvtest::run_kvutil({"load", "secret", "ledger", "in.csv"}).status, 0);
    ASSERT_EQ(kvtest::run_kvgen({"-s", "build", "-a", "secret", "ledger"}).status, 0);
  }
  // Puts something else in the place of a file, keeping the file aside.
  void replace_by(const std::string& name, const std::string& kind) {
    ASSERT_EQ(::rename(name.c_str(), (name + ".kept").c_str()), 0);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    } else {
      ASSERT_TRUE(fs::create_directory(name));
    }
  }
  void put_back(const std::string& name) {
    fs::remove(name);
    ASSERT_EQ(::rename((name + ".kept").c_str(), name.c_str()), 0);
  }
  // The lock is free when a build of the database runs at once.
  static void lock_is_free() {
    run_result build = run_timed(KVGEN_PATH, {"-s", "build", "-a", "secret", "ledger"});
    EXPECT_EQ(build.status, 0) << build.err;
  }
};

struct refusal_case {
  const char* file;
  const char* kind;
};

// A pipe or a directory as data file or index file: check, info, dump and
// kvgen build answer at once, naming the cause where they name the file,
// and hold no lock afterwards.
TEST_F(special_files, APipeOrDirectoryInAFilesPlaceIsRefusedAtOnce) {
  for (refusal_case c : {refusal_case{"ledger.i1", "fifo"}, refusal_case{"ledger.i1", "dir"},
                         refusal_case{"ledger.dat", "fifo"}, refusal_case{"ledger.dat", "dir"}}) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
    replace_by(c.file, c.kind);
    const bool data = std::string(c.file) == "ledger.dat";
    run_result check = run_timed(KVUTIL_PATH, {"check", "secret", "ledger"});
    run_result info = run_timed(KVUTIL_PATH, {"info", "secret", "ledger"});
    run_result dump = run_timed(KVUTIL_PATH, {"dump", "secret", "ledger"});
    run_result build = run_timed(KVGEN_PATH, {"-s", "build", "1", "secret", "ledger"});
    if (data) {
      EXPECT_EQ(check.status, ku_exit_unreadable) << check.err;
      // The system's own words where it has them.
      const std::string why =
          std::string(c.kind) == "dir" ? "Is a directory" : "not a regular file";
      EXPECT_TRUE(has(check.err, "kvutil: ledger.dat: " + why + ": code -312")) << check.err;
      EXPECT_EQ(info.status, ku_exit_failed);
      EXPECT_EQ(dump.status, ku_exit_failed);
      EXPECT_EQ(build.status, 255);
      EXPECT_TRUE(has(build.err, "code -312")) << build.err;
    } else {
      EXPECT_EQ(check.status, ku_exit_rebuild) << check.err;
      EXPECT_TRUE(
          has(check.out,
              "index 1 (entry, ledger.i1): the index file cannot be opened (not a regular file)"))
          << check.out;
      EXPECT_EQ(info.status, ku_exit_ok);
      EXPECT_TRUE(has(info.out, "File: ledger.i1, cannot be opened (not a regular file)"))
          << info.out;
      EXPECT_NE(dump.status, kvtest::run_hung);
      // The build replaces the index file whole; a directory stays in its way.
      if (std::string(c.kind) == "dir") {
        EXPECT_NE(build.status, 0);
      }
    }
    for (const run_result* r : {&check, &info, &dump, &build})
      EXPECT_NE(r->status, kvtest::run_hung);
    put_back(c.file);
    lock_is_free();
  }
}

// A load's CSV file that is a pipe is refused with a message, not read
// while the database waits.
TEST_F(special_files, LoadRefusesAPipeAsItsInput) {
  ASSERT_EQ(::mkfifo("pipe.csv", 0600), 0);
  run_result load = run_timed(KVUTIL_PATH, {"load", "secret", "ledger", "pipe.csv"});
  EXPECT_EQ(load.status, ku_exit_failed);
  EXPECT_TRUE(has(load.err, "kvutil: pipe.csv: not a regular file\n")) << load.err;
  lock_is_free();
}

// A dictionary that is a pipe is not read: create fails with -201 and
// makes nothing.
TEST(special_dictionary, CreateRefusesAPipeAsItsDictionary) {
  kvtest::scratch_dir dir;
  ASSERT_EQ(::mkfifo("books.dd", 0600), 0);
  run_result create = run_timed(KVGEN_PATH, {"-s", "create", "-ti", "books", "secret", "books"});
  EXPECT_EQ(create.status, 255);
  EXPECT_TRUE(has(create.err, "code -201")) << create.err;
  EXPECT_FALSE(fs::exists("books.dat"));
}

// Too few descriptors are told as that: no lock held by another (-110), no
// index file missing.
TEST_F(special_files, TooFewDescriptorsAreNamedAsTheCause) {
  const auto before = kvtest::dir_files();
  for (unsigned limit : {4u, 5u, 6u, 8u}) {
    SCOPED_TRACE(limit);
    // Short of the data file, the lock, or the new index files.
    run_result build = run_timed(KVGEN_PATH, {"-s", "build", "-a", "secret", "ledger"}, limit);
    EXPECT_EQ(build.status, 255);
    EXPECT_TRUE(has(build.err, "code -132")) << build.err;
    if (limit > 5) continue;
    run_result check = run_timed(KVUTIL_PATH, {"check", "secret", "ledger"}, limit);
    EXPECT_EQ(check.status, ku_exit_unreadable);
    EXPECT_TRUE(has(check.err, "too many files open")) << check.err;
    EXPECT_FALSE(has(check.out, "missing")) << check.out;
  }
  EXPECT_EQ(kvtest::dir_files(), before);
}

// A data file grown past 2 GiB (sparse: nothing is written but the end)
// shows its size in full.
TEST_F(special_files, InfoShowsTheSizeOfADataFilePastTwoGigabytes) {
  const off_t size = (off_t{1} << 31) + 4096;
  ASSERT_EQ(::truncate("ledger.dat", size), 0);
  run_result info = run_timed(KVUTIL_PATH, {"info", "secret", "ledger"});
  EXPECT_EQ(info.status, ku_exit_ok) << info.err;
  EXPECT_TRUE(has(info.out, std::to_string(size) + " bytes")) << info.out;
}

}  // namespace
