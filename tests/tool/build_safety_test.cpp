// kvgen build and create as a user meets them when something is already
// wrong: full disks, damaged files, killed runs, mistakes on the command
// line. Whatever happens, the records and the header's counts stay as they
// were, every index file is the old one or the complete new one, and a failed
// create leaves nothing that blocks its retry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "platform/dos.h"
#include "tests/support/datafile.h"
#include "tests/support/dbfolder.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::bytes;
using kvtest::read_file;
using kvtest::run_kvgen;
using kvtest::run_result;
using args = std::vector<std::string>;
namespace dh_at = kvtest::dh_at;

using kvtest::kvgen_limited;

// Status of kvgen_full_disk when no disk of that size could be set up.
constexpr int no_small_disk = 99;

// kvgen run on a disk of kb kilobytes that holds the files of the current
// directory: a memory file system mounted in a mount space of its own, so
// that it goes with the run. The files are moved there for the run and back
// afterwards, so the directory shows what the run left on that disk.
run_result kvgen_full_disk(long kb, const args& words) {
  const std::string script = "mkdir .disk && mount -t tmpfs -o size=" + std::to_string(kb) +
                             "k tmpfs .disk || exit " + std::to_string(no_small_disk) +
                             "\ncp -p ./* .disk/ && rm -f ./* && cd .disk || exit 98\n"
                             "\"$0\" -s \"$@\"; rc=$?\ncd .. && cp -p .disk/* .; exit $rc";
  args line = {geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c", script, KVGEN_PATH};
  line.insert(line.end(), words.begin(), words.end());
  run_result r = access("/usr/bin/unshare", X_OK) == 0
                     ? kvtest::run_program("/usr/bin/unshare", line, "unshare")
                     : run_result{no_small_disk, "", ""};
  rmdir(".disk");
  return r;
}

// Room, in kilobytes, for the files of the current directory and extra bytes
// more, in the pages such a disk gives out.
long room_for(long extra) {
  long pages = 0;
  for (const auto& [name, content] : kvtest::dir_files())
    pages += (static_cast<long>(content.size()) + 4095) / 4096;
  return pages * 4 + (extra + 1023) / 1024;
}

run_result kvgen(const args& words) { return kvtest::kvgen_s(words); }

const std::string ix[] = {"ledger.i1", "ledger.i2", "ledger.i3"};

// The example ledger (indexes entry 1 unique, byname 2, statement 3) filled
// with count records and built once, so that every index file exists.
class ledger_db : public ::testing::Test {
 protected:
  kvtest::scratch_dir dir_;

  void make(int count) { ASSERT_TRUE(kvtest::make_ledger(KVFILL_PATH, count)); }
};

TEST_F(ledger_db, FailedBuildLeavesEveryFileAsItWas) {
  enum how { limit, directory, full_disk };
  struct failure {
    const char* name;
    how kind;
    std::string limit;  // shell limit set before the run
    const char* code;   // in the report
  };
  const failure cases[] = {
      {"file-size limit below the index files", limit, "ulimit -f 40", "code -305\n"},
      // Enough handles to open the database, too few for the new files;
      // handles the test's runner leaves open are closed first.
      {"few file handles", limit, "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 7",
       "code -132\n"},
      {"full disk in the middle of the walk", full_disk, "", "code -305\n"},
      {"index 2 is a directory", directory, ":", "code -307\n"},
  };
  ASSERT_NO_FATAL_FAILURE(make(5000));
  // Counts in the header that differ from what a walk finds: a failed build
  // that wrote its partial count could not leave them unchanged by chance.
  bytes dat = read_file("ledger.dat");
  kvtest::df_patch32(dat, dh_at::numrecs, 4999);
  kvtest::write_file("ledger.dat", dat);
  for (const failure& c : cases) {
    if (c.kind == directory) {
      std::remove("ledger.i2");
      ASSERT_EQ(mkdir("ledger.i2", 0755), 0);
    }
    const auto before = kvtest::dir_files();
    // Room for a third of the new index files.
    run_result r = c.kind == full_disk
                       ? kvgen_full_disk(room_for(60000), {"build", "-a", "secret", "ledger"})
                       : kvgen_limited(c.limit, {"build", "-a", "secret", "ledger"});
    if (r.status == no_small_disk) {
      std::printf("(%s: no small disk can be set up here, not tried)\n", c.name);
      continue;
    }
    EXPECT_EQ(r.status, 255) << c.name << r.err;
    EXPECT_NE(r.err.find("Cannot form index(s): " + std::string(c.code)), std::string::npos)
        << c.name << r.err;
    // Header, records and every index file byte for byte; no file left over.
    EXPECT_TRUE(kvtest::dir_files() == before) << c.name;
    if (c.kind == directory) {
      struct stat st;
      EXPECT_TRUE(stat("ledger.i2", &st) == 0 && S_ISDIR(st.st_mode));
      rmdir("ledger.i2");
    }
  }
}

TEST_F(ledger_db, ReadOnlyFolderIsReportedAndNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(make(300));
  const auto before = kvtest::dir_files();
  // root may write anywhere: the build then runs as an ordinary user who owns
  // the files but may not change the folder.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(".", 65534, 65534), 0);
    for (const auto& [name, content] : before) ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(".", 0555), 0);
  args line = {"build", "-a", "secret", "ledger"};
  run_result r =
      root ? kvtest::run_program(
                 "/usr/bin/setpriv",
                 [&] {
                   args a = {"--reuid=65534", "--regid=65534", "--clear-groups", KVGEN_PATH, "-s"};
                   a.insert(a.end(), line.begin(), line.end());
                   return a;
                 }(),
                 "setpriv")
           : kvgen(line);
  chmod(".", 0755);
  EXPECT_EQ(r.status, 255) << r.err;
  // The new index file cannot be made: never "exists" (-200).
  EXPECT_NE(r.err.find("Cannot form index(s): code -307\n"), std::string::npos) << r.err;
  EXPECT_TRUE(kvtest::dir_files() == before);
}

TEST_F(ledger_db, IndexListedTwiceIsBuiltOnce) {
  ASSERT_NO_FATAL_FAILURE(make(1000));
  const auto built = kvtest::dir_files();
  struct list_case {
    args twice;  // an index named more than once, by number or by name
    args once;
  };
  const list_case cases[] = {{{"1", "1"}, {"1"}},  // unique: once -111 at the first record
                             {{"2", "2"}, {"2"}},
                             {{"3", "statement", "2"}, {"3", "2"}},
                             {{"1", "1", "entry"}, {"1"}}};
  auto build = [](const args& list) {
    args line = {"build"};
    line.insert(line.end(), list.begin(), list.end());
    line.insert(line.end(), {"secret", "ledger"});
    return kvgen(line);
  };
  for (const list_case& c : cases) {
    kvtest::restore_dir(built);
    ASSERT_EQ(build(c.once).status, 0);
    const auto once = kvtest::dir_files();
    kvtest::restore_dir(built);
    run_result r = build(c.twice);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kvtest::dir_files() == once) << c.twice[0] << " " << c.twice[1];
  }
}

TEST_F(ledger_db, KilledBuildLeavesOldOrNewIndexesAndTheNextBuildFinishes) {
  // Old index files that differ from the new ones: those of a smaller ledger.
  ASSERT_NO_FATAL_FAILURE(make(3000));
  std::map<std::string, bytes> old_ix;
  for (const std::string& f : ix) old_ix[f] = read_file(f);
  for (const auto& [name, content] : kvtest::dir_files()) std::remove(name.c_str());
  ASSERT_NO_FATAL_FAILURE(make(12000));
  const auto built = kvtest::dir_files();  // what an uninterrupted build leaves

  // Before the build: the old index files, and a header whose counts are off.
  auto before = built;
  for (const auto& [name, content] : old_ix) before[name] = content;
  bytes& dat = before["ledger.dat"];
  const int32_t new_numrecs = kvtest::df_get32(dat, dh_at::numrecs),
                new_end = kvtest::df_get32(dat, dh_at::end);
  kvtest::df_patch32(dat, dh_at::numrecs, 1);
  kvtest::df_patch32(dat, dh_at::end, kvtest::df_get32(dat, dh_at::begin));
  const bytes records = kvtest::df_records(dat);

  kvtest::restore_dir(before);
  ASSERT_EQ(kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  ASSERT_TRUE(kvtest::dir_files() == built);

  // The writes of the same build, counted in this process: the kill
  // moments are the calls of the run, not times, so a loaded machine
  // moves none of them.
  kvtest::restore_dir(before);
  ASSERT_EQ(db_init(), 0);
  dos_fault_reset();
  const int16_t slot = db_open("ledger", "w", "secret", "e", "r");
  ASSERT_GE(slot, 0);
  const int16_t all[] = {1, 2, 3};
  ASSERT_EQ(ix_build(slot, all, 3, 1), 1);
  ASSERT_EQ(db_close(slot), 1);
  const long writes = dos_calls(dos_op_write);
  ASSERT_TRUE(kvtest::dir_files() == built);
  ASSERT_GT(writes, 10);

  // Kills spread over the whole run, the last ones after it has ended.
  constexpr int moments = 12;
  for (int m = 0; m < moments; m++) {
    kvtest::restore_dir(before);
    const std::string fault = "kill:write:" + std::to_string(1 + writes * m / (moments - 2));
    pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr ||
          std::freopen("/dev/null", "w", stderr) == nullptr)
        _exit(126);
      setenv("KAVEL_FAULT", fault.c_str(), 1);
      execl(KVGEN_PATH, "kvgen", "-s", "build", "-a", "secret", "ledger",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // Killed at its write, or past the last one: ended by itself.
    EXPECT_TRUE(m >= moments - 2 ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                 : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << m << " " << fault;

    bytes now = read_file("ledger.dat");
    EXPECT_EQ(kvtest::df_records(now), records) << m;
    const int32_t numrecs = kvtest::df_get32(now, dh_at::numrecs),
                  end = kvtest::df_get32(now, dh_at::end);
    EXPECT_TRUE((numrecs == 1 && end == kvtest::df_get32(dat, dh_at::begin)) ||
                (numrecs == new_numrecs && end == new_end))
        << m << ": " << numrecs << " " << end;
    for (const std::string& f : ix) {
      bytes b = read_file(f);
      EXPECT_TRUE(b == old_ix[f] || b == built.at(f)) << m << " " << f;
    }
    run_result again = kvgen({"build", "-a", "secret", "ledger"});
    EXPECT_EQ(again.status, 0) << m << again.err;
    EXPECT_TRUE(kvtest::dir_files() == built) << m;  // temporary files removed too
  }
}

TEST_F(ledger_db, NextBuildRemovesOnlyTheTemporaryFilesOfItsOwnIndexes) {
  ASSERT_NO_FATAL_FAILURE(make(300));
  ASSERT_EQ(kvgen({"build", "2", "secret", "ledger"}).status, 0);
  auto expected = kvtest::dir_files();
  // What a killed build left beside index 2, and what is not this build's
  // to remove: the temporary files of indexes it does not renew, and names
  // of other spellings (another database's, or the user's).
  kvtest::write_text("ledger.i2.tmp", "half a file");
  for (const char* f : {"ledger.i1.tmp", "ledger.i3.tmp", "LEDGER.I2.TMP", "ledger.I2.tmp"}) {
    kvtest::write_text(f, "someone else's");
    expected[f] = read_file(f);
  }
  ASSERT_EQ(kvgen({"build", "2", "secret", "ledger"}).status, 0);
  EXPECT_TRUE(kvtest::dir_files() == expected);
}

TEST_F(ledger_db, NoFileUnderTheTemporaryNameIsNeitherFollowedNorRemoved) {
  ASSERT_NO_FATAL_FAILURE(make(300));
  kvtest::write_text("target", "not an index");
  const auto before = kvtest::dir_files();
  struct stat st;
  for (const char* what : {"link", "dangling link", "folder"}) {
    const std::string w = what;
    const bool folder = w == "folder";
    if (folder) {
      ASSERT_EQ(mkdir("ledger.i2.tmp", 0755), 0);
      kvtest::write_text("ledger.i2.tmp/inside", "kept");
    } else {
      ASSERT_EQ(symlink(w == "link" ? "target" : "nowhere", "ledger.i2.tmp"), 0);
    }
    run_result r = kvgen({"build", "2", "secret", "ledger"});
    EXPECT_EQ(r.status, 255) << what;
    EXPECT_NE(r.err.find("code -307"), std::string::npos) << what << ": " << r.err;
    ASSERT_EQ(lstat("ledger.i2.tmp", &st), 0) << what;
    EXPECT_TRUE(folder ? S_ISDIR(st.st_mode) : S_ISLNK(st.st_mode)) << what;
    if (folder) {
      EXPECT_EQ(std::remove("ledger.i2.tmp/inside"), 0);
      EXPECT_EQ(rmdir("ledger.i2.tmp"), 0);
    } else {
      EXPECT_EQ(std::remove("ledger.i2.tmp"), 0);
    }
    EXPECT_TRUE(kvtest::dir_files() == before) << what;  // the target too
  }
}

TEST_F(ledger_db, NameMatchingTwoDataFilesIsRefusedAndNothingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(make(300));
  // Two databases whose names differ only in case.
  kvtest::write_file("LEDGER.dat", read_file("ledger.dat"));
  const auto before = kvtest::dir_files();
  for (const char* name : {"ledger", "LEDGER", "Ledger"}) {
    run_result r = kvgen({"build", "-a", "secret", name});
    EXPECT_EQ(r.status, 255) << name;
    EXPECT_NE(r.err.find("code -312"), std::string::npos) << name << ": " << r.err;
    EXPECT_TRUE(kvtest::dir_files() == before) << name;
  }
  // One data file under two names is one database.
  ASSERT_EQ(std::remove("LEDGER.dat"), 0);
  ASSERT_EQ(symlink("ledger.dat", "LEDGER.dat"), 0);
  EXPECT_EQ(kvgen({"build", "-a", "secret", "LEDGER"}).status, 0);
}

TEST_F(ledger_db, RebuiltIndexFilesKeepModeAndOwnerNewOnesTakeTheDataFiles) {
  ASSERT_NO_FATAL_FAILURE(make(300));
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod("ledger.dat", 0640), 0);
  ASSERT_EQ(chmod("ledger.i1", 0660), 0);
  ASSERT_EQ(chmod("ledger.i2", 0600), 0);
  std::remove("ledger.i3");
  if (root) {
    ASSERT_EQ(chown("ledger.dat", 2345, 2346), 0);
    ASSERT_EQ(chown("ledger.i1", 1234, 1235), 0);
  }
  ASSERT_EQ(kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  struct want {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  for (const want& w : {want{"ledger.i1", 0660, 1234, 1235}, want{"ledger.i2", 0600, 0, 0},
                        want{"ledger.i3", 0640, 2345, 2346}}) {
    struct stat st;
    ASSERT_EQ(stat(w.name, &st), 0) << w.name;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
    if (root) {
      EXPECT_EQ(st.st_uid, w.uid) << w.name;
      EXPECT_EQ(st.st_gid, w.gid) << w.name;
    }
  }
}

// Records cut off by the end of the file, in memory form and in file form:
// inside the fixed part, and inside the tail behind it.
TEST(BuildCutRecord, Is302AndLeavesEveryFileAsItWas) {
  for (int16_t convert : {0, 1}) {
    for (size_t cut : {size_t{8 + 6}, size_t{8 + 14 + 5}}) {
      kvtest::scratch_dir dir;
      kvtest::df_desc d;
      d.fields = {{"id", 'l'}, {"name", 'c', 10}};
      d.keys = {{1, {1}, 0, 1, "ident"}, {2, {2, 1}, 1, 0, "byname"}};
      d.password = "pw";
      d.convert = convert;
      for (int32_t i = 0; i < 40; i++) {
        kvtest::builder b;
        if (convert) {
          b.file32(i);
        } else {
          b.le32(i);
        }
        b.text("name" + std::to_string(i % 7), 10).zeros(i == 39 ? 20 : 0);  // a tail on the last
        d.records.push_back(kvtest::df_record{b.data()});
      }
      kvtest::df_layout lay;
      bytes dat = kvtest::df_bytes(d, &lay);
      kvtest::write_file("b.dat", dat);
      ASSERT_EQ(kvgen({"build", "1", "2", "pw", "b"}).status, 0);
      dat.resize(static_cast<size_t>(lay.records.back()) + cut);
      kvtest::write_file("b.dat", dat);
      const auto before = kvtest::dir_files();
      run_result r = kvgen({"build", "1", "2", "pw", "b"});
      EXPECT_EQ(r.status, 255) << convert << " " << cut;
      EXPECT_NE(r.err.find("code -302\n"), std::string::npos) << r.err;
      EXPECT_TRUE(kvtest::dir_files() == before) << convert << " " << cut;
    }
  }
}

// The longest key the dictionary allows, stored whole, with keys falling
// from record to record: each goes in front of the last, every split leaves
// half-full nodes, and eight levels hold fewer entries than there are
// records, so the build fails with -108 in the middle of the walk; also
// when the last record is cut short, which the walk meets only later.
TEST(BuildTooDeep, Is108AndLeavesEveryFileAsItWas) {
  kvtest::scratch_dir dir;
  kvtest::df_desc d;
  d.fields = {{"name", 'c', 160}};
  d.keys = {{1, {1}, 0, 0, "name"}};
  d.password = "pw";
  for (int32_t i = 0; i < 20000; i++) {
    std::string name(160, 'x');
    const std::string number = std::to_string(1000000 - i);
    name.replace(0, number.size(), number);
    d.records.push_back(kvtest::df_record{kvtest::builder().text(name, 160).data()});
  }
  // An old index that the failed build must leave alone.
  kvtest::df_layout lay;
  const bytes all = kvtest::df_bytes(d, &lay);
  d.records.resize(1000);
  kvtest::write_file("b.dat", kvtest::df_bytes(d));
  ASSERT_EQ(kvgen({"build", "1", "pw", "b"}).status, 0);
  for (bool cut : {false, true}) {
    bytes dat = all;
    if (cut) dat.resize(static_cast<size_t>(lay.records.back()) + 10);
    kvtest::write_file("b.dat", dat);
    const auto before = kvtest::dir_files();
    run_result r = kvgen({"build", "1", "pw", "b"});
    EXPECT_EQ(r.status, 255) << cut;
    EXPECT_NE(r.err.find("Cannot form index(s): code -108\n"), std::string::npos) << r.err;
    EXPECT_TRUE(kvtest::dir_files() == before) << cut;
  }
}

// A failed create takes away what it made, so the retry after fixing the
// cause works.
TEST(CreateFailure, RemovesTheFilesItMadeSoTheRetryWorks) {
  struct failure {
    const char* name;
    std::string limit;  // shell limit; empty: a full disk
    long room;          // bytes free on that disk beside the dictionary
    const char* dictionary;
    const char* code;
  };
  // Enough fields for a description beyond the limit of one block.
  std::string many;
  for (int i = 0; i < 100; i++) many += kvtest::numbered("f", i) + " l\n";
  const std::string good = "id l\nname c 10\n" + many + "keys\n1: id\n2: name\n";
  const failure cases[] = {
      {"file-size limit", "ulimit -f 1", 0, good.c_str(), "code -306\n"},
      {"full disk before the data file", "", 0, good.c_str(), "code -306\n"},
      {"full disk before index 1", "", 4096, good.c_str(), "code -307\n"},
      {"no key 1", ":", 0, "id l\nname c 10\nkeys\n2: id\n", "code -214\n"},
      {"empty key line", ":", 0, "id l\nname c 10\nkeys\n1:\n", "code -214\n"},
  };
  for (const failure& c : cases) {
    kvtest::scratch_dir dir;
    kvtest::write_text("d.dd", c.dictionary);
    const args line = {"create", "-ti", "d", "pw", "db"};
    run_result r =
        c.limit.empty() ? kvgen_full_disk(room_for(c.room), line) : kvgen_limited(c.limit, line);
    if (r.status == no_small_disk) {
      std::printf("(%s: no small disk can be set up here, not tried)\n", c.name);
      continue;
    }
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_NE(r.err.find("Cannot create database: " + std::string(c.code)), std::string::npos)
        << c.name << r.err;
    EXPECT_EQ(kvtest::dir_files().size(), 1u) << c.name;  // the dictionary alone
    kvtest::write_text("d.dd", good);
    EXPECT_EQ(kvgen(line).status, 0) << c.name;
    EXPECT_EQ(kvgen({"build", "-a", "pw", "db"}).status, 0) << c.name;
  }
}

}  // namespace
