// kvgen create, run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace {

// Compared with the whole of stderr, so a change of wording or a missing final newline in the tool
// fails these tests.
const std::string usage = "Usage: kvgen create -t{irf} ddfile password database\n";

// Two indexes on purpose: a create can then be seen to make the file of index 1 and not that of
// index 2.
const char* const cust_dd =
    "id    l\n"
    "name  c 30\n"
    "keys\n"
    "uy byid 1: id\n"
    "byname 2: name id\n";

// Counts regular files directly in the current directory; folders are skipped and not entered.
// Callers write the dictionary first, so 1 means that the run added no file.
size_t entries_here() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(".")) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(CreateCommand, ShapeErrorsPrintTheUsageLineAndTouchNothing) {
  // The option is case-sensitive, needs its dash and must come first. A bare "-" is refused, while
  // "-t" without a letter is accepted in the next test.
  const std::vector<std::vector<std::string>> lines = {
      {"create"},
      {"create", "-ti", "cust", "pw"},  // password or name missing
      {"create", "-ti", "cust", "pw", "db", "extra"},
      {"create", "-Ti", "cust", "pw", "db"},
      {"create", "-T", "cust", "pw", "db"},
      {"create", "ti", "cust", "pw", "db"},
      {"create", "-", "cust", "pw", "db"},
      {"create", "cust", "-ti", "pw", "db"},
  };
  kvtest::scratch_dir dir;
  kvtest::write_text("cust.dd", cust_dd);
  for (const auto& line : lines) {
    // The first row has no second word, so line[1] would read past its end.
    SCOPED_TRACE(line.size() > 1 ? line[1] : "(alone)");
    auto r = kvtest::run_kvgen(line);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(entries_here(), 1u);  // only the dictionary
  }
}

TEST(CreateCommand, TypeComesFromTheFirstLetterAfterDashT) {
  struct row {
    const char* option;
    int16_t type;
    bool index_file;
  };
  // Only the letter right after -t decides: "-tfr" gives 3 by its f and "-tri" gives 2 by its r.
  // No letter, or an unknown one such as x, gives 1.
  const row rows[] = {
      {"-ti", 1, true}, {"-tr", 2, false}, {"-tf", 3, true},   {"-t", 1, true},
      {"-tx", 1, true}, {"-tfr", 3, true}, {"-tri", 2, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.option);
    // Each row needs an empty directory: a database left by the row before would make create fail
    // with -200, and its db.i1 would spoil the check for "-tr".
    kvtest::scratch_dir dir;
    kvtest::write_text("cust.dd", cust_dd);
    auto r = kvtest::run_kvgen({"-s", "create", c.option, "cust", "pw", "db"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    kvtest::bytes dat = kvtest::read_file("db.dat");
    // The type takes two bytes, so both must lie inside the file before they are read.
    ASSERT_GT(dat.size(), kvtest::dh_at::type + 1);
    EXPECT_EQ(kvtest::df_get16(dat, kvtest::dh_at::type), c.type);
    EXPECT_EQ(kvtest::file_exists("db.i1"), c.index_file);
    EXPECT_FALSE(kvtest::file_exists("db.i2"));
  }
}

TEST(CreateCommand, WordsAreTakenByPosition) {
  kvtest::scratch_dir dir;
  kvtest::write_text("dict.dd", cust_dd);
  auto r = kvtest::run_kvgen({"-s", "create", "-ti", "dict", "secret", "base"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kvtest::file_exists("base.dat"));
  EXPECT_FALSE(kvtest::file_exists("dict.dat"));
  // The password given is the one stored.
  kvtest::bytes dat = kvtest::read_file("base.dat");
  kvtest::bytes stored(dat.begin() + kvtest::dh_at::pswd, dat.begin() + kvtest::dh_at::pswd + 8);
  EXPECT_EQ(stored, kvtest::df_scramble("secret"));
}

TEST(CreateCommand, ExistingDatabaseIsReportedAndLeftAlone) {
  kvtest::scratch_dir dir;
  kvtest::write_text("cust.dd", cust_dd);
  ASSERT_EQ(kvtest::run_kvgen({"create", "-ti", "cust", "pw", "db"}).status, 0);
  kvtest::bytes before = kvtest::read_file("db.dat");
  kvtest::bytes index_before = kvtest::read_file("db.i1");

  // Type and password differ from the first create, so a header written over the old one would
  // change db.dat.
  auto r = kvtest::run_kvgen({"create", "-tr", "cust", "other", "db"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Fatal problem:\n Cannot create database: code -200\n\n");
  EXPECT_EQ(kvtest::read_file("db.dat"), before);
  EXPECT_EQ(kvtest::read_file("db.i1"), index_before);
}

TEST(CreateCommand, EngineFailuresAreFatalReportsWithTheirCode) {
  struct row {
    const char* what;
    std::string dd;
    std::string db;
    int code;
  };
  // No dictionary file of this name exists either, so getting -216 and not -201 shows that the
  // length is checked before the file is looked for.
  const std::string long_name(51, 'n');
  const row rows[] = {
      {"database name of 51 characters", "cust", long_name, -216},
      {"dictionary name of 51 characters", long_name, "db", -216},
      {"missing dictionary", "absent", "db", -201},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    kvtest::scratch_dir dir;
    kvtest::write_text("cust.dd", cust_dd);
    auto r = kvtest::run_kvgen({"create", "-ti", c.dd, "pw", c.db});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "Fatal problem:\n Cannot create database: code " + std::to_string(c.code) + "\n\n");
    EXPECT_EQ(entries_here(), 1u);
  }
}

// 0xA3 scrambles to 0, which would end the stored password there: every
// password sharing the bytes before it would open the database.
TEST(CreateCommand, PasswordHoldingTheByteA3IsAUsageErrorAndMakesNothing) {
  const std::string refused =
      "kvgen create: a password must not hold the byte 0xA3 (it would end the stored password)\n";
  // The byte stands first, in the middle and eighth, the last place that is stored. A hex escape
  // runs on through hex digits, so the letter after \xa3 must not be one of a to f.
  for (const char* password : {"\xa3Secret!", "Se\xa3", "1234567\xa3"}) {
    kvtest::scratch_dir dir;
    kvtest::write_text("cust.dd", cust_dd);
    auto r = kvtest::run_kvgen({"-s", "create", "-ti", "cust", password, "db"});
    EXPECT_EQ(r.status, 255) << password;
    EXPECT_EQ(r.err, refused + usage) << password;
    EXPECT_EQ(entries_here(), 1u) << password;
  }
  // Past the 8 bytes that are stored the byte does no harm.
  kvtest::scratch_dir dir;
  kvtest::write_text("cust.dd", cust_dd);
  // Here the byte is the ninth, one place beyond the last refused case.
  EXPECT_EQ(kvtest::run_kvgen({"-s", "create", "-ti", "cust", "12345678\xa3", "db"}).status, 0);
}

}  // namespace
