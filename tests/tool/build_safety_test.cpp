// kvgen build and create as a user meets them when something is already
// wrong: full disks, damaged files, killed runs, mistakes on the command
// line. Whatever happens, the records and the header's counts stay as they
// were, every index file is the old one or the complete new one, and a failed
// create leaves nothing that blocks its retry.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::bytes;
using kvtest::read_file;
using kvtest::run_kvgen;
using kvtest::run_result;
using args = std::vector<std::string>;
namespace dh_at = kvtest::dh_at;

// Every regular file of the current directory, by name.
std::map<std::string, bytes> snapshot() {
  std::map<std::string, bytes> files;
  DIR* d = opendir(".");
  while (dirent* e = d ? readdir(d) : nullptr) {
    struct stat st;
    if (stat(e->d_name, &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = read_file(e->d_name);
  }
  if (d) closedir(d);
  return files;
}

void restore(const std::map<std::string, bytes>& files) {
  for (const auto& [name, content] : snapshot())
    if (!files.count(name)) std::remove(name.c_str());
  for (const auto& [name, content] : files) kvtest::write_file(name, content);
}

// kvgen run by the shell after a limit (ulimit) is set.
run_result kvgen_limited(const std::string& limit, const args& words) {
  args line = {"-c", limit + "; exec \"$0\" \"$@\"", KVGEN_PATH, "-s"};
  line.insert(line.end(), words.begin(), words.end());
  return kvtest::run_program("/bin/sh", line, "sh");
}

run_result kvgen(const args& words) {
  args line = {"-s"};
  line.insert(line.end(), words.begin(), words.end());
  return run_kvgen(line);
}

int32_t header_long(const bytes& dat, size_t at) {
  uint32_t v = (uint32_t{dat.at(at)} << 24 | uint32_t{dat.at(at + 1)} << 16 |
                uint32_t{dat.at(at + 2)} << 8 | dat.at(at + 3)) ^ 0x80000000u;
  return static_cast<int32_t>(v);
}

// The data file from dh_begin on: the records, which no build may change.
bytes records_of(const bytes& dat) {
  size_t begin = static_cast<size_t>(header_long(dat, dh_at::begin));
  return begin < dat.size() ? bytes(dat.begin() + static_cast<long>(begin), dat.end()) : bytes{};
}

const std::string ix[] = {"ledger.i1", "ledger.i2", "ledger.i3"};

// The example ledger (indexes entry 1 unique, byname 2, statement 3) filled
// with count records and built once, so that every index file exists.
class ledger_db : public ::testing::Test {
 protected:
  kvtest::scratch_dir dir_;

  void make(int count) {
    kvtest::write_file("ledger.dd",
                       read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd"));
    ASSERT_EQ(kvgen({"create", "-ti", "ledger", "secret", "ledger"}).status, 0);
    run_result f = kvtest::run_program(
        KVFILL_PATH, {"ledger", "secret", "--count", std::to_string(count), "--order", "random",
                      "--free-every", "7", "--tail-every", "5"},
        "kvfill");
    ASSERT_EQ(f.status, 0) << f.err;
    ASSERT_EQ(kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  }
};

TEST_F(ledger_db, FailedBuildLeavesEveryFileAsItWas) {
  struct failure {
    const char* name;
    std::string limit;        // shell limit set before the run
    bool index2_directory;    // a directory where index 2's file belongs
    const char* code;         // in the report; null: any code
  };
  const failure cases[] = {
      {"file-size limit below the index files", "ulimit -f 40", false, "code -305\n"},
      {"index 2 is a directory", ":", true, "code -307\n"},
  };
  ASSERT_NO_FATAL_FAILURE(make(5000));
  for (const failure& c : cases) {
    if (c.index2_directory) {
      std::remove("ledger.i2");
      ASSERT_EQ(mkdir("ledger.i2", 0755), 0);
    }
    const auto before = snapshot();
    run_result r = kvgen_limited(c.limit, {"build", "-a", "secret", "ledger"});
    EXPECT_EQ(r.status, 255) << c.name << r.err;
    EXPECT_NE(r.err.find("Cannot form index(s): code -"), std::string::npos) << c.name << r.err;
    if (c.code) {
      EXPECT_NE(r.err.find(c.code), std::string::npos) << c.name << r.err;
    }
    // Header, records and every index file byte for byte; no file left over.
    EXPECT_TRUE(snapshot() == before) << c.name;
    if (c.index2_directory) {
      struct stat st;
      EXPECT_TRUE(stat("ledger.i2", &st) == 0 && S_ISDIR(st.st_mode));
      rmdir("ledger.i2");
    }
  }
}

TEST_F(ledger_db, ReadOnlyFolderIsReportedAndNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(make(300));
  const auto before = snapshot();
  // root may write anywhere: the build then runs as an ordinary user who owns
  // the files but may not change the folder.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(".", 65534, 65534), 0);
    for (const auto& [name, content] : before) ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(".", 0555), 0);
  args line = {"build", "-a", "secret", "ledger"};
  run_result r = root ? kvtest::run_program("/usr/bin/setpriv",
                                            [&] {
                                              args a = {"--reuid=65534", "--regid=65534",
                                                        "--clear-groups", KVGEN_PATH, "-s"};
                                              a.insert(a.end(), line.begin(), line.end());
                                              return a;
                                            }(),
                                            "setpriv")
                      : kvgen(line);
  chmod(".", 0755);
  EXPECT_EQ(r.status, 255) << r.err;
  // The new index file cannot be made: never "exists" (-200).
  EXPECT_NE(r.err.find("Cannot form index(s): code -307\n"), std::string::npos) << r.err;
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(ledger_db, IndexListedTwiceIsBuiltOnce) {
  ASSERT_NO_FATAL_FAILURE(make(2000));
  const auto built = snapshot();
  struct list_case {
    args twice;  // an index named more than once, by number or by name
    args once;
  };
  const list_case cases[] = {{{"2", "2"}, {"2"}},
                             {{"3", "statement", "2"}, {"3", "2"}},
                             {{"1", "1", "entry"}, {"1"}}};
  auto build = [](const args& list) {
    args line = {"build"};
    line.insert(line.end(), list.begin(), list.end());
    line.insert(line.end(), {"secret", "ledger"});
    return kvgen(line);
  };
  for (const list_case& c : cases) {
    restore(built);
    ASSERT_EQ(build(c.once).status, 0);
    const auto once = snapshot();
    restore(built);
    run_result r = build(c.twice);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(snapshot() == once) << c.twice[0] << " " << c.twice[1];
  }
}

TEST_F(ledger_db, KilledBuildLeavesOldOrNewIndexesAndTheNextBuildFinishes) {
  // Old index files that differ from the new ones: those of a smaller ledger.
  ASSERT_NO_FATAL_FAILURE(make(3000));
  std::map<std::string, bytes> old_ix;
  for (const std::string& f : ix) old_ix[f] = read_file(f);
  for (const auto& [name, content] : snapshot()) std::remove(name.c_str());
  ASSERT_NO_FATAL_FAILURE(make(12000));
  const auto built = snapshot();  // what an uninterrupted build leaves

  // Before the build: the old index files, and a header whose counts are off.
  auto before = built;
  for (const auto& [name, content] : old_ix) before[name] = content;
  bytes& dat = before["ledger.dat"];
  const int32_t new_numrecs = header_long(dat, dh_at::numrecs), new_end = header_long(dat, dh_at::end);
  kvtest::df_patch32(dat, dh_at::numrecs, 1);
  kvtest::df_patch32(dat, dh_at::end, header_long(dat, dh_at::begin));
  const bytes records = records_of(dat);

  restore(before);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  const auto clean = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(snapshot() == built);

  // Kills spread over the whole run, the last ones after it has ended.
  constexpr int moments = 12;
  for (int m = 0; m < moments; m++) {
    restore(before);
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl(KVGEN_PATH, "kvgen", "-s", "build", "-a", "secret", "ledger", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(clean * m / (moments - 2));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    bytes now = read_file("ledger.dat");
    EXPECT_EQ(records_of(now), records) << m;
    const int32_t numrecs = header_long(now, dh_at::numrecs), end = header_long(now, dh_at::end);
    EXPECT_TRUE((numrecs == 1 && end == header_long(dat, dh_at::begin)) ||
                (numrecs == new_numrecs && end == new_end))
        << m << ": " << numrecs << " " << end;
    for (const std::string& f : ix) {
      bytes b = read_file(f);
      EXPECT_TRUE(b == old_ix[f] || b == built.at(f)) << m << " " << f;
    }
    run_result again = kvgen({"build", "-a", "secret", "ledger"});
    EXPECT_EQ(again.status, 0) << m << again.err;
    EXPECT_TRUE(snapshot() == built) << m;  // temporary files removed too
  }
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
      const auto before = snapshot();
      run_result r = kvgen({"build", "1", "2", "pw", "b"});
      EXPECT_EQ(r.status, 255) << convert << " " << cut;
      EXPECT_NE(r.err.find("code -302\n"), std::string::npos) << r.err;
      EXPECT_TRUE(snapshot() == before) << convert << " " << cut;
    }
  }
}

// A failed create takes away what it made, so the retry after fixing the
// cause works.
TEST(CreateFailure, RemovesTheFilesItMadeSoTheRetryWorks) {
  struct failure {
    const char* name;
    std::string limit;
    const char* dictionary;
    const char* code;
  };
  // Enough fields for a description beyond the limit of one block.
  std::string many;
  for (int i = 0; i < 100; i++) many += "f" + std::to_string(i) + " l\n";
  const std::string good = "id l\nname c 10\n" + many + "keys\n1: id\n2: name\n";
  const failure cases[] = {
      {"file-size limit", "ulimit -f 1", good.c_str(), "code -306\n"},
      {"no key 1", ":", "id l\nname c 10\nkeys\n2: id\n", "code -214\n"},
      {"empty key line", ":", "id l\nname c 10\nkeys\n1:\n", "code -214\n"},
  };
  for (const failure& c : cases) {
    kvtest::scratch_dir dir;
    kvtest::write_text("d.dd", c.dictionary);
    run_result r = kvgen_limited(c.limit, {"create", "-ti", "d", "pw", "db"});
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_NE(r.err.find(c.code), std::string::npos) << c.name << r.err;
    EXPECT_EQ(snapshot().size(), 1u) << c.name;  // the dictionary alone
    kvtest::write_text("d.dd", good);
    EXPECT_EQ(kvgen({"create", "-ti", "d", "pw", "db"}).status, 0) << c.name;
    EXPECT_EQ(kvgen({"build", "-a", "pw", "db"}).status, 0) << c.name;
  }
}

}  // namespace
