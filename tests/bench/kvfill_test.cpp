// The record filler and the inspector, run as programs on the example ledger:
// what they write must be what the engine reads back, and bad arguments must
// leave the database as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::bytes;
using kvtest::read_file;
using kvtest::run_kvgen;
using kvtest::run_program;
using kvtest::run_result;

// Takes the database name first and the password second; options follow. The tests judge a run by
// the exit status and the captured output in the result.
run_result kvfill(const std::vector<std::string>& args) {
  return run_program(KVFILL_PATH, args, "kvfill");
}
// The argument order is the reverse of kvfill's: password first, then database.
run_result kvinfo(const std::vector<std::string>& args) {
  return run_program(KVINFO_PATH, args, "kvinfo");
}

using kvtest::df_get32;
namespace dh_at = kvtest::dh_at;

// googletest builds a new fixture object for each test and each parameter, so every test starts
// from a newly created, empty ledger. dir_ is a member, so it exists before SetUp writes its first
// file and outlives the test body.
class ledger : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::write_file("ledger.dd",
                       read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd"));
    run_result r = run_kvgen({"create", "-ti", "ledger", "secret", "ledger"});
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on without its
    // database.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  kvtest::scratch_dir dir_;
};

// One way of filling: order is passed on as the value of --order, and convert decides whether
// --convert is added.
struct fill_case {
  const char* order;
  bool convert;
};

class filled_ledger : public ledger, public ::testing::WithParamInterface<fill_case> {};

// Free blocks every 7 slots and tails every 5 records, so the build has to
// skip free space and honour record lengths to find every record.
TEST_P(filled_ledger, BuildFindsEveryRecordTheFillerWrote) {
  std::vector<std::string> args = {
      "ledger",         "secret",       "--count", "700",          "--order",
      GetParam().order, "--free-every", "7",       "--tail-every", "5"};
  if (GetParam().convert) args.push_back("--convert");
  run_result f = kvfill(args);
  ASSERT_EQ(f.status, 0) << f.err;
  bytes filled = read_file("ledger.dat");
  // Read before any build has run, so this count is the filler's own and not a recount.
  EXPECT_EQ(df_get32(filled, dh_at::numrecs), 700);

  run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
  ASSERT_EQ(b.status, 0) << b.err;
  bytes built = read_file("ledger.dat");
  // The build's recount agrees with what the filler recorded.
  EXPECT_EQ(df_get32(built, dh_at::numrecs), 700);
  EXPECT_EQ(df_get32(built, dh_at::end), df_get32(filled, dh_at::end));
  // The records themselves are untouched by the build.
  size_t begin = static_cast<size_t>(df_get32(filled, dh_at::begin));
  // This has to be a fatal check and come first: the three-iterator std::equal below reads as many
  // bytes from built as filled supplies, and would run past the end of a shorter file. The
  // comparison starts at begin because the build may rewrite the header in front of it.
  ASSERT_EQ(built.size(), filled.size());
  EXPECT_TRUE(std::equal(filled.begin() + static_cast<long>(begin), filled.end(),
                         built.begin() + static_cast<long>(begin)));

  run_result info = kvinfo({"secret", "ledger"});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_NE(info.out.find("Number of records = 700"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("verdict: sound"), std::string::npos) << info.out;
  for (const char* name : {"entry", "byname", "statement"})
    EXPECT_NE(info.out.find(name), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(orders, filled_ledger,
                         ::testing::Values(fill_case{"asc", false}, fill_case{"random", false},
                                           fill_case{"dups", false}, fill_case{"asc", true},
                                           fill_case{"random", true}, fill_case{"dups", true}),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique within the suite; {"dups", true} becomes dups_file_form.
                           return std::string(p.param.order) +
                                  (p.param.convert ? "_file_form" : "_memory_form");
                         });

TEST_F(ledger, SameArgumentsGiveTheSameBytes) {
  // The filler refuses a database that already holds records, so the empty data file is kept and
  // put back before each further run.
  bytes empty = read_file("ledger.dat");
  ASSERT_EQ(kvfill({"ledger", "secret", "--count", "300", "--order", "random", "--seed", "9",
                    "--csv", "a.csv"})
                .status,
            0);
  bytes first = read_file("ledger.dat");
  kvtest::write_file("ledger.dat", empty);
  ASSERT_EQ(kvfill({"ledger", "secret", "--count", "300", "--order", "random", "--seed", "9",
                    "--csv", "b.csv"})
                .status,
            0);
  // The whole file is compared, header included, so a clock time or any other value that differs
  // between runs would fail here.
  EXPECT_EQ(read_file("ledger.dat"), first);
  EXPECT_EQ(read_file("a.csv"), read_file("b.csv"));

  kvtest::write_file("ledger.dat", empty);
  ASSERT_EQ(
      kvfill({"ledger", "secret", "--count", "300", "--order", "random", "--seed", "10"}).status,
      0);
  // Seed 10 in place of 9 must change the file; otherwise a filler that ignored --seed would pass
  // the checks above.
  EXPECT_NE(read_file("ledger.dat"), first);
}

TEST_F(ledger, ConvertFlagStoresRecordsInFileForm) {
  // Fixed part of the ledger record: 94 bytes, no tails, no free blocks.
  std::vector<std::string> plain = {"ledger",       "secret", "--count",      "2",
                                    "--free-every", "0",      "--tail-every", "0"};
  bytes empty = read_file("ledger.dat");
  ASSERT_EQ(kvfill(plain).status, 0);
  bytes memory_form = read_file("ledger.dat");
  // This offset is used again for the second file, so the test also relies on --convert leaving
  // the start of the records where it was.
  size_t begin = static_cast<size_t>(df_get32(memory_form, dh_at::begin));
  EXPECT_EQ(memory_form.at(dh_at::convert), 0x80);
  EXPECT_EQ(memory_form.at(dh_at::convert + 1), 0x00);
  // In memory form the low byte of the length comes first, so 94 is stored as 94, 0. In file form,
  // checked below, the first byte is 0x80 and 94 comes second.
  EXPECT_EQ(memory_form.at(begin), 94);
  EXPECT_EQ(memory_form.at(begin + 1), 0);

  kvtest::write_file("ledger.dat", empty);
  plain.push_back("--convert");
  ASSERT_EQ(kvfill(plain).status, 0);
  bytes file_form = read_file("ledger.dat");
  EXPECT_EQ(file_form.at(dh_at::convert + 1), 0x01);
  EXPECT_EQ(file_form.at(begin), 0x80);
  EXPECT_EQ(file_form.at(begin + 1), 94);
}

TEST_F(ledger, SideFilesDescribeTheIndexedFields) {
  ASSERT_EQ(kvfill({"ledger", "secret", "--count", "5", "--csv", "r.csv", "--sql", "s.sql"}).status,
            0);
  bytes csv = read_file("r.csv");
  std::string text(csv.begin(), csv.end());
  EXPECT_EQ(text.substr(0, text.find('\n')), "entry,account,date");
  // Five records and the heading make six lines, the last one ended by a newline too.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  bytes sql = read_file("s.sql");
  EXPECT_EQ(std::string(sql.begin(), sql.end()),
            "CREATE TABLE records(\"entry\" INTEGER, \"account\" TEXT, \"date\" INTEGER);\n"
            "CREATE INDEX ix1 ON records(\"entry\");\n"
            "CREATE INDEX ix2 ON records(\"account\");\n"
            "CREATE INDEX ix3 ON records(\"account\", \"date\");\n");
}

TEST_F(ledger, BadArgumentsLeaveTheDatabaseAlone) {
  struct bad {
    std::vector<std::string> args;
    // 2 is expected where the command line itself is unacceptable, 1 where it is well formed but
    // the password is wrong or the database does not exist.
    int status;
  };
  // For the count of 25000000, the 94-byte fixed part and an 8-byte header alone take 102 *
  // 25,000,000 = 2,550,000,000 bytes, above the limit of 2,147,483,647.
  const std::vector<bad> cases = {
      {{"ledger", "secret", "--count", "0"}, 2},
      {{"ledger", "secret", "--count", "1e3"}, 2},
      {{"ledger", "secret", "--count", "-5"}, 2},
      {{"ledger", "secret", "--count", "99999999999"}, 2},
      // More records than 2 GB of data file hold, found before a byte is written.
      {{"ledger", "secret", "--count", "25000000"}, 2},
      {{"ledger", "secret", "--count"}, 2},
      {{"ledger", "secret", "--order", "sideways"}, 2},
      {{"ledger", "secret", "--seed", "x"}, 2},
      {{"ledger", "secret", "--csv", ""}, 2},
      {{"ledger", "secret", "--frobnicate"}, 2},
      {{"ledger"}, 2},
      {{"ledger", "secret", "extra"}, 2},
      {{"ledger", "wrong"}, 1},
      {{"nosuchdb", "secret"}, 1},
  };
  // Read once and never restored between cases, so a case that altered the file would fail its own
  // comparison and those after it.
  bytes before = read_file("ledger.dat");
  for (const bad& c : cases) {
    run_result r = kvfill(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_EQ(read_file("ledger.dat"), before) << shown;
  }
}

// The largest count that fits is exact: without free blocks and tails every
// record takes its header and fixed part, and one record more than the count
// given for the default spacing is refused. Asking writes nothing.
TEST(kvfill_room, MaxCountIsTheLargestThatFits) {
  kvtest::scratch_dir dir;
  // A 4-byte id and 20000 characters make a fixed part of 20004 bytes. Such large records keep the
  // greatest count near 107,000.
  const std::string dd = "id l\nbig c 20000\nkeys\n1: id\n";
  kvtest::write_file("big.dd", bytes(dd.begin(), dd.end()));
  ASSERT_EQ(run_kvgen({"create", "-ti", "big", "pw", "big"}).status, 0);
  const bytes empty = read_file("big.dat");
  const int64_t begin = df_get32(empty, dh_at::begin);
  auto max_count = [](std::vector<std::string> extra) {
    std::vector<std::string> args = {"big", "pw", "--max-count"};
    args.insert(args.end(), extra.begin(), extra.end());
    run_result r = kvfill(args);
    // Not an ASSERT, because googletest's fatal checks return void and this lambda returns a
    // number.
    EXPECT_EQ(r.status, 0) << r.err;
    return std::stoll(r.out);
  };
  EXPECT_EQ(max_count({"--free-every", "0", "--tail-every", "0"}),
            (int64_t{INT32_MAX} - begin) / (8 + 20004));
  for (const char* order : {"asc", "random", "dups"}) {
    const int64_t n = max_count({"--order", order});
    // A lower bound that charges each record 20,320 bytes, more than its header and fixed part
    // need, so that an answer far too small fails as well.
    EXPECT_GT(n, (int64_t{INT32_MAX} - begin) / (8 + 20004 + 8 + 200 + 100)) << order;
    // n + 1 is the smallest count that must be refused, which ties the printed maximum to the
    // limit a real fill applies.
    run_result over = kvfill({"big", "pw", "--order", order, "--count", std::to_string(n + 1)});
    EXPECT_EQ(over.status, 2) << order;
    EXPECT_NE(over.err.find("do not fit"), std::string::npos) << over.err;
  }
  EXPECT_EQ(read_file("big.dat"), empty);
}

TEST_F(ledger, FillingTwiceIsRefused) {
  ASSERT_EQ(kvfill({"ledger", "secret", "--count", "50"}).status, 0);
  bytes once = read_file("ledger.dat");
  run_result again = kvfill({"ledger", "secret", "--count", "50"});
  // The arguments are valid and the state of the database is the obstacle, hence 1 and not 2.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  EXPECT_EQ(read_file("ledger.dat"), once);
}

// The largest key number there is: the filler walks every index number up to
// it and stops there.
TEST(kvfill_keys, DictionaryWithTheHighestKeyNumber) {
  kvtest::scratch_dir dir;
  std::string dd = "id l\nkeys\n";
  // 32767 is the largest int16_t value, so a 16-bit counter stepped past it could never end a loop
  // by exceeding the bound. All keys share the one field, which keeps the records tiny.
  for (int k = 1; k <= 32767; ++k) dd += std::to_string(k) + ": id\n";
  kvtest::write_file("many.dd", bytes(dd.begin(), dd.end()));
  run_result c = run_kvgen({"-s", "create", "-ti", "many", "pw", "many"});
  ASSERT_EQ(c.status, 0) << c.err;
  run_result f = kvfill({"many", "pw", "--count", "5"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(df_get32(read_file("many.dat"), dh_at::numrecs), 5);
}

TEST_F(ledger, InspectorReportsDamagedIndexes) {
  ASSERT_EQ(kvfill({"ledger", "secret", "--count", "2000", "--order", "random"}).status, 0);
  // Before the build index 1 is empty and the others do not exist yet.
  EXPECT_NE(kvinfo({"secret", "ledger"}).status, 0);
  ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  // The undamaged database must pass first, so that each failure below comes from the damage done
  // to this one file.
  ASSERT_EQ(kvinfo({"secret", "ledger"}).status, 0);
  bytes good = read_file("ledger.i2");
  // Makes sure that cutting the file to 1024 bytes really removes something and that the other
  // offsets lie inside it.
  ASSERT_GT(good.size(), 3 * 1024u);

  struct damage {
    const char* what;
    size_t offset;  // byte to change, or the size to cut the file to
    bool cut;
    int status;
  };
  // Offset 8 + 3 is the top byte of the little-endian root position. For a root below 16 MB that
  // byte is 0, and 0 ^ 0x7F gives at least 0x7F000000, far past the end of the file yet still
  // positive.
  const damage cases[] = {
      {"tag", 4, false, 1},
      {"version", 0, false, 1},
      {"cut after the header", 1024, true, 1},
      {"root beyond the file", 8 + 3, false, 1},
  };
  for (const damage& d : cases) {
    // Each case starts from the good bytes, so damage does not add up.
    bytes b = good;
    if (d.cut) {
      b.resize(d.offset);
    } else {
      b[d.offset] ^= 0x7F;
    }
    kvtest::write_file("ledger.i2", b);
    run_result r = kvinfo({"secret", "ledger"});
    EXPECT_EQ(r.status, d.status) << d.what << "\n" << r.out;
  }
  std::remove("ledger.i2");
  EXPECT_EQ(kvinfo({"secret", "ledger"}).status, 1);
  EXPECT_EQ(kvinfo({}).status, 2);
  // A database that cannot be found gives 2 here, the same as a usage error, whereas the filler
  // answers 1; a missing index file of an existing database gives 1.
  EXPECT_EQ(kvinfo({"secret", "nosuchdb"}).status, 2);
  EXPECT_EQ(kvinfo({"--help"}).status, 2);
}

}  // namespace
