// kvgen build, run as a user runs it, on databases made by kvgen create or
// laid out byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace {

using args = std::vector<std::string>;

const std::string usage = "Usage: kvgen build {[indexnumber ...] | -a} password database\n";
const std::string unknown_index = "Fatal problem:\n PANIC: no message for error number.\n\n";

const char* const cust_dd =
    "id    l\n"
    "name  c 30\n"
    "code  s\n"
    "keys\n"
    "uy byid 1: id\n"
    "byname 2: name id\n"
    "bycode 3: code\n";

args with_build(const args& words) {
  args line = {"-s", "build"};
  line.insert(line.end(), words.begin(), words.end());
  return line;
}

// Index numbers 1..top whose files exist now.
std::set<int> index_files(const std::string& db, int top) {
  std::set<int> present;
  for (int k = 1; k <= top; k++) {
    if (kvtest::file_exists(db + ".i" + std::to_string(k))) present.insert(k);
  }
  return present;
}

void remove_index_files(const std::string& db, int top) {
  for (int k = 0; k <= top; k++) std::remove((db + ".i" + std::to_string(k)).c_str());
}

// The database cust (password pw, indexes byid 1, byname 2, bycode 3) with
// its index files removed, so that every file present after a build was made
// by that build.
class BuildCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::write_text("cust.dd", cust_dd);
    auto r = kvtest::run_kvgen({"-s", "create", "-ti", "cust", "pw", "db"});
    ASSERT_EQ(r.status, 0) << r.err;
    remove_index_files("db", 3);
  }

  // After any run the database must be closed again: no user counted, no
  // status bits left in the header.
  void expect_closed() {
    kvtest::bytes dat = kvtest::read_file("db.dat");
    ASSERT_GT(dat.size(), kvtest::dh_at::stat + 1);
    EXPECT_EQ(kvtest::df_get16(dat, kvtest::dh_at::numuser), 0);
    EXPECT_EQ(kvtest::df_get16(dat, kvtest::dh_at::stat), 0);
  }

  kvtest::scratch_dir dir;
};

TEST(BuildCommandShape, TooFewWordsPrintTheUsageLine) {
  kvtest::scratch_dir dir;
  for (const args& line : {args{"build"}, args{"build", "1"}, args{"build", "pw", "db"},
                           args{"build", "-a", "pw"}, args{"-s", "build", "-a", "db"}}) {
    SCOPED_TRACE(line.back());
    auto r = kvtest::run_kvgen(line);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, usage);
  }
}

TEST_F(BuildCommand, IndexArgumentsSelectTheIndexesRebuilt) {
  struct row {
    args words;
    std::set<int> rebuilt;
  };
  const row rows[] = {
      {{"-a", "pw", "db"}, {1, 2, 3}},
      {{"-a", "pw", "db", "extra", "words"}, {1, 2, 3}},
      {{"-all", "pw", "db"}, {1, 2, 3}},  // only the first two characters count
      {{"2", "pw", "db"}, {2}},
      {{"3", "1", "pw", "db"}, {1, 3}},
      {{"3x", "pw", "db"}, {3}},     // digits first: the rest is ignored
      {{" \t+2", "pw", "db"}, {2}},  // blanks and a sign before the digits
      {{"65538", "pw", "db"}, {2}},  // taken as a 16-bit value
      {{"-65534", "pw", "db"}, {2}},
      {{"byn", "pw", "db"}, {2}},  // a name prefix
      {{"by", "pw", "db"}, {1}},   // several names begin so: the lowest number
      {{"bycode", "byid", "pw", "db"}, {1, 3}},
      {{"", "pw", "db"}, {1}},  // the empty name begins every name
  };
  for (const row& c : rows) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    remove_index_files("db", 3);
    auto r = kvtest::run_kvgen(with_build(c.words));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(index_files("db", 3), c.rebuilt);
    expect_closed();
  }
}

TEST_F(BuildCommand, MoreThanThirtyThreeIndexArgumentsAreAccepted) {
  args words(40, "2");
  words.push_back("3");
  words.push_back("pw");
  words.push_back("db");
  auto r = kvtest::run_kvgen(with_build(words));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(index_files("db", 3), (std::set<int>{2, 3}));
  expect_closed();
}

TEST_F(BuildCommand, ArgumentThatNamesNoIndexIsFatalBeforeAnythingIsRebuilt) {
  // x3 does not start with a digit, -s and -a are arguments here, not options.
  for (const args& words :
       {args{"x3", "pw", "db"}, args{"nosuch", "pw", "db"}, args{"-s", "pw", "db"},
        args{"1", "-a", "pw", "db"}, args{"byidx", "pw", "db"}, args{"+", "pw", "db"}}) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    auto r = kvtest::run_kvgen(with_build(words));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, unknown_index);
    EXPECT_TRUE(index_files("db", 3).empty());
    expect_closed();
  }
}

TEST_F(BuildCommand, FailuresAreFatalReportsWithTheirCode) {
  struct row {
    args words;
    std::string err;
  };
  const row rows[] = {
      {{"7", "pw", "db"}, "Fatal problem:\n Cannot form index(s): code -214\n\n"},
      {{"2", "0", "pw", "db"}, "Fatal problem:\n Cannot form index(s): code -214\n\n"},
      {{"-a", "wrong", "db"}, "Fatal problem:\n Cannot open database 'db': code -103\n\n"},
      {{"1", "PW", "db"}, "Fatal problem:\n Cannot open database 'db': code -103\n\n"},
      {{"-a", "pw", "nodb"}, "Fatal problem:\n Cannot open database 'nodb': code -312\n\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1] + " " + c.words[2]);
    auto r = kvtest::run_kvgen(with_build(c.words));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    expect_closed();
  }
  // Closed properly each time: the database still opens and builds.
  EXPECT_EQ(kvtest::run_kvgen(with_build({"-a", "pw", "db"})).status, 0);
}

TEST(BuildCommandAll, RebuildsIndexesAboveThirty) {
  kvtest::scratch_dir dir;
  kvtest::write_text("wide.dd", "id l\nname c 8\nkeys\nfirst 1: id\nlast 31: name\n");
  ASSERT_EQ(kvtest::run_kvgen({"-s", "create", "-ti", "wide", "pw", "db"}).status, 0);
  remove_index_files("db", 31);
  auto r = kvtest::run_kvgen({"-s", "build", "-a", "pw", "db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(index_files("db", 31), (std::set<int>{1, 31}));
}

// The highest index number there can be: every walk over index numbers must
// end, by name as well as with -a.
TEST(BuildCommandAll, HighestIndexNumberIsReachedByNameAndByAll) {
  kvtest::scratch_dir dir;
  kvtest::write_text("top.dd", "id l\nkeys\nuy first 1: id\nlast 32767: id\n");
  ASSERT_EQ(kvtest::run_kvgen({"-s", "create", "-ti", "top", "pw", "db"}).status, 0);
  auto r = kvtest::run_kvgen({"-s", "build", "zz", "pw", "db"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, unknown_index);
  r = kvtest::run_kvgen({"-s", "build", "las", "pw", "db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kvtest::file_exists("db.i32767"));
  std::remove("db.i1");
  std::remove("db.i32767");
  r = kvtest::run_kvgen({"-s", "build", "-a", "pw", "db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kvtest::file_exists("db.i1"));
  EXPECT_TRUE(kvtest::file_exists("db.i32767"));
}

// More indexes than one walk of the records builds (8192): every one is
// filled all the same, those of a later walk exactly like those of the first.
TEST(BuildCommandAll, MoreIndexesThanOneWalkTakesAreAllFilled) {
  kvtest::scratch_dir dir;
  kvtest::df_desc d;
  d.fields = {{"id", 'l'}};
  constexpr int16_t top = 8200;
  for (int16_t k = 1; k <= top; k++) d.keys.push_back({k, {1}, 0, 0, "", -1, -1});
  d.password = "pw";
  for (int32_t id : {5, 9, 2, 7}) {
    kvtest::bytes body(4, 0);
    std::memcpy(body.data(), &id, 4);
    d.records.push_back({body});
  }
  kvtest::df_write("db", d);
  auto r = kvtest::run_kvgen({"-s", "build", "-a", "pw", "db"});
  ASSERT_EQ(r.status, 0) << r.err;
  const kvtest::bytes first = kvtest::read_file("db.i1");
  EXPECT_GT(first.size(), 34u);
  for (int k : {8192, 8193, 8200})
    EXPECT_EQ(kvtest::read_file("db.i" + std::to_string(k)), first) << k;
  EXPECT_EQ(index_files("db", top).size(), static_cast<size_t>(top));
  EXPECT_EQ(kvtest::df_get32(kvtest::read_file("db.dat"), kvtest::dh_at::numrecs), 4);
}

TEST(BuildCommandAll, DatabaseWithoutIndexesStillBuilds) {
  kvtest::scratch_dir dir;
  kvtest::write_text("plain.dd", "id l\nname c 8\n");
  ASSERT_EQ(kvtest::run_kvgen({"-s", "create", "-tr", "plain", "pw", "db"}).status, 0);
  auto r = kvtest::run_kvgen({"-s", "build", "-a", "pw", "db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(kvtest::file_exists("db.i1"));
}

// The records laid out by hand: -a reaches the engine with the open
// database, whose recount lands in the header and whose indexes fill.
TEST(BuildCommandAll, IndexesEveryRecordAndRecounts) {
  kvtest::scratch_dir dir;
  kvtest::df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 8}};
  d.keys = {{1, {1}, 0, 1, "byid"}, {2, {2, 1}, 0, 0, "byname"}};
  d.password = "pw";
  for (int32_t id : {3, 1, 2}) {
    kvtest::bytes body(12, 0);
    std::memcpy(body.data(), &id, 4);
    body[4] = static_cast<uint8_t>('a' + id);
    d.records.push_back({body});
  }
  kvtest::bytes dat = kvtest::df_bytes(d);
  kvtest::df_patch32(dat, kvtest::dh_at::numrecs, 0);  // a count gone wrong
  kvtest::write_file("db.dat", dat);

  auto r = kvtest::run_kvgen({"-s", "build", "-a", "pw", "db"});
  ASSERT_EQ(r.status, 0) << r.err;
  kvtest::bytes after = kvtest::read_file("db.dat");
  EXPECT_EQ(kvtest::df_get32(after, kvtest::dh_at::numrecs), 3);
  EXPECT_EQ(kvtest::df_get16(after, kvtest::dh_at::numuser), 0);
  // A fresh index file is its 34-byte header; one with entries has a node.
  EXPECT_GT(kvtest::file_size("db.i1"), 34);
  EXPECT_GT(kvtest::file_size("db.i2"), 34);
}

}  // namespace
