// A data file whose description contradicts itself is refused alike by
// every program, before anything is written; a data file that ends in an
// append cut short (a torn tail after dh_end) is built, checked and loaded
// into, while one cut short before dh_end stays refused.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/kvutil/kvutil_support.h"
#include "tests/support/datafile.h"

namespace {

using kvtest::bytes;
using kvtest::df_get16;
using kvtest::df_get32;
using kvtest::df_patch16;
using kvtest::df_patch32;
using kvtest::read_file;
using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_result;
namespace at = kvtest::dh_at;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The ledger with 300 records loaded and its indexes built.
class built_ledger : public kvtest::ledger_db {
 protected:
  void SetUp() override {
    ledger_db::SetUp();
    kvtest::write_text("in.csv", kvtest::ledger_rows(300));
    ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "in.csv"}).status, 0);
    build_ok();
    dat_ = read_file("ledger.dat");
    begin_ = df_get32(dat_, at::begin);
    end_ = df_get32(dat_, at::end);
    ASSERT_EQ(static_cast<size_t>(end_), dat_.size());
  }
  void build_ok() {
    run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
    ASSERT_EQ(b.status, 0) << b.err;
  }
  // Position of key descriptor k.
  size_t descriptor(int k) const {
    return static_cast<size_t>(
        df_get32(dat_, static_cast<size_t>(df_get32(dat_, at::keylist)) + 4 * k));
  }
  // The end of the description: behind the last key descriptor.
  int32_t description_end() const {
    const int top = df_get16(dat_, at::topind);
    size_t end = 0;
    for (int k = 1; k <= top; ++k) {
      const size_t d = descriptor(k);
      end = std::max(end, d + 8 + 2 * static_cast<size_t>(df_get16(dat_, d + 6)) + 20);
    }
    return static_cast<int32_t>(end);
  }
  // The first record, whole (every ledger record is 8 + 94 bytes).
  bytes first_record() const {
    return bytes(dat_.begin() + begin_, dat_.begin() + begin_ + 8 + 94);
  }
  bytes dat_;
  int32_t begin_ = 0, end_ = 0;
};

TEST_F(built_ledger, ContradictoryDescriptionIsRefusedByEveryProgramWritingNothing) {
  struct damage {
    const char* what;
    bytes dat;
  };
  auto patched32 = [&](std::vector<std::pair<size_t, int32_t>> words) {
    bytes b = dat_;
    for (auto [offset, v] : words) df_patch32(b, offset, v);
    return b;
  };
  auto patched16 = [&](size_t offset, int16_t v) {
    bytes b = dat_;
    df_patch16(b, offset, v);
    return b;
  };
  const int32_t size = static_cast<int32_t>(dat_.size());
  const damage cases[] = {
      {"dh_begin negative", patched32({{at::begin, -8}})},
      {"dh_begin 0", patched32({{at::begin, 0}})},
      {"dh_begin inside the field table", patched32({{at::begin, 200}})},
      {"dh_begin just inside the description", patched32({{at::begin, description_end() - 1}})},
      {"dh_begin past the end of the file",
       patched32({{at::begin, size + 2048}, {at::end, size + 4096}})},
      {"dh_begin at the end of the records", patched32({{at::begin, end_}})},
      {"dh_end before dh_begin", patched32({{at::end, begin_ - 1}})},
      {"record count negative", patched32({{at::numrecs, -3}})},
      {"compress word 2", patched16(descriptor(2) + 2, 2)},
      {"compress word -1", patched16(descriptor(1) + 2, -1)},
      {"unique word 2", patched16(descriptor(3) + 4, 2)},
      {"key length 0", patched16(descriptor(1), 0)},
      {"key field row past the fields", patched16(descriptor(2) + 8, 12)},
      {"database type 0", patched16(at::type, 0)},
      {"field table inside the header", patched32({{at::fld, 40}})},
      {"descriptor inside the key list",
       patched32(
           {{static_cast<size_t>(df_get32(dat_, at::keylist)) + 4, df_get32(dat_, at::keylist)}})},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::write_file("ledger.dat", c.dat);
    const auto files = kvtest::dir_files();
    run_result build = run_kvgen({"build", "-a", "secret", "ledger"});
    EXPECT_EQ(build.status, 255) << build.err;
    EXPECT_TRUE(has(build.err, "code -302")) << build.err;
    run_result check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(check.status, 2) << check.out;
    EXPECT_TRUE(has(check.out, "verdict: the database cannot be read")) << check.out;
    EXPECT_TRUE(has(check.err, "code -302")) << check.err;
    run_result dump = run_kvutil({"dump", "secret", "ledger"});
    EXPECT_EQ(dump.status, 1);
    EXPECT_TRUE(has(dump.err, "code -302")) << dump.err;
    EXPECT_EQ(run_kvutil({"load", "secret", "ledger", "in.csv"}).status, 1);
    EXPECT_TRUE(kvtest::dir_files() == files);
  }
}

// The same file with its records further out than create puts them, or
// right behind the description: both are files of this format.
TEST_F(built_ledger, RecordsMayBeginAnywhereBehindTheDescription) {
  for (int32_t shift : {2048, description_end() - begin_}) {
    SCOPED_TRACE(shift);
    bytes moved(dat_.begin(), dat_.begin() + description_end());
    moved.resize(static_cast<size_t>(begin_ + shift), 0);
    moved.insert(moved.end(), dat_.begin() + begin_, dat_.end());
    df_patch32(moved, at::begin, begin_ + shift);
    df_patch32(moved, at::end, end_ + shift);
    kvtest::write_file("ledger.dat", moved);
    build_ok();
    run_result check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(has(check.out, "sound, 300 records")) << check.out;
  }
}

TEST_F(built_ledger, TornTailAfterTheRecordsIsBuiltCheckedAndLoadedOver) {
  const bytes record = first_record();
  struct tail_case {
    const char* what;
    int whole;       // whole records appended after dh_end, not yet counted
    size_t torn;     // bytes of one more record cut short by the end of the file
    bool uncounted;  // the header never counted any record (dh_end = dh_begin)
  };
  const tail_case cases[] = {
      {"record cut after dh_end", 0, 60, false},
      {"record header cut after dh_end", 0, 3, false},
      {"whole records then a cut one, after dh_end", 2, 101, false},
      {"a header that never counted its records", 0, 40, true},
  };
  for (const tail_case& c : cases) {
    SCOPED_TRACE(c.what);
    bytes dat = dat_;
    for (int i = 0; i < c.whole; ++i) dat.insert(dat.end(), record.begin(), record.end());
    const int32_t last_end = static_cast<int32_t>(dat.size());
    dat.insert(dat.end(), record.begin(), record.begin() + static_cast<long>(c.torn));
    if (c.uncounted) {
      df_patch32(dat, at::end, begin_);
      df_patch32(dat, at::numrecs, 0);
    }
    kvtest::write_file("ledger.dat", dat);

    const std::string note = kvtest::numbered("data file: note: ", static_cast<long>(c.torn)) +
                             kvtest::numbered(" bytes at offset ", last_end) +
                             ", after the end of the records";
    run_result check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_TRUE(has(check.out, note)) << check.out;
    const bool counted = c.whole == 0 && !c.uncounted;
    EXPECT_EQ(check.status, counted ? 0 : 1) << check.out;

    build_ok();
    bytes after = read_file("ledger.dat");
    // Only the header changes: the end behind the last whole record.
    EXPECT_TRUE(std::equal(after.begin() + 102, after.end(), dat.begin() + 102));
    EXPECT_EQ(df_get32(after, at::end), last_end);
    EXPECT_EQ(df_get32(after, at::numrecs), 300 + c.whole);
    check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(has(check.out, note)) << check.out;
    EXPECT_TRUE(has(check.out, "verdict: sound")) << check.out;

    // The next load writes over the torn bytes.
    kvtest::write_text("one.csv", kvtest::ledger_rows(1));
    run_result load = run_kvutil({"load", "secret", "ledger", "one.csv"});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_TRUE(has(load.err, kvtest::numbered("(", 301 + c.whole) + " in use)")) << load.err;
    build_ok();
    check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(has(check.out, kvtest::numbered("sound, ", 301 + c.whole) + " records"))
        << check.out;
    EXPECT_TRUE(has(check.out, "verdict: sound")) << check.out;
    kvtest::write_file("ledger.dat", dat_);
    build_ok();
  }
}

// A load shorter than the torn bytes leaves no stale bytes that could pass
// for a record: what it does not cover becomes free space.
// The torn bytes become one free block and the load goes behind them.
TEST_F(built_ledger, LoadOverATornTailLeavesItFreeSpace) {
  bytes dat = dat_;
  const bytes record = first_record();
  bytes torn = record;
  torn[0] = 0xE8;  // rhd_lng in memory form: 1000 bytes of body
  torn[1] = 0x03;
  torn.resize(8 + 400, 0x01);
  dat.insert(dat.end(), torn.begin(), torn.end());
  kvtest::write_file("ledger.dat", dat);
  kvtest::write_text("one.csv", kvtest::ledger_rows(1));
  ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "one.csv"}).status, 0);
  EXPECT_GT(read_file("ledger.dat").size(), dat.size());
  build_ok();
  run_result check = run_kvutil({"check", "secret", "ledger"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_TRUE(has(check.out, "sound, 301 records")) << check.out;
  EXPECT_FALSE(has(check.out, "data file: note")) << check.out;
}

TEST_F(built_ledger, RecordCutBeforeTheHeadersEndStaysRefusedByTheBuild) {
  for (size_t cut : {size_t{40}, size_t{98}}) {  // inside a body, inside a record header
    SCOPED_TRACE(cut);
    bytes dat(dat_.begin(), dat_.end() - static_cast<long>(cut));
    kvtest::write_file("ledger.dat", dat);
    const auto files = kvtest::dir_files();
    run_result build = run_kvgen({"build", "-a", "secret", "ledger"});
    EXPECT_EQ(build.status, 255);
    EXPECT_TRUE(has(build.err, "code -302")) << build.err;
    EXPECT_TRUE(kvtest::dir_files() == files);
    run_result check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_TRUE(has(check.out, "verdict: records are missing")) << check.out;
  }
}

// Every record freed while the header still counts 300: the build keeps the
// counts of a file without records in use, so only a copy helps, and check
// says so before and after a build instead of asking for one.
TEST_F(built_ledger, HeaderCountingRecordsNoneOfWhichIsInUseCallsForACopy) {
  bytes dat = dat_;
  for (int32_t at_rec = begin_; at_rec < end_; at_rec += 8 + 94) {
    dat[static_cast<size_t>(at_rec)] = static_cast<uint8_t>(-94);  // rhd_lng -94, memory form
    dat[static_cast<size_t>(at_rec) + 1] = 0xFF;
  }
  kvtest::write_file("ledger.dat", dat);
  for (int pass = 0; pass < 2; ++pass) {
    run_result check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_TRUE(has(check.out, "the header counts 300 records, the file holds none")) << check.out;
    EXPECT_TRUE(has(check.out, "verdict: records are missing")) << check.out;
    build_ok();
    EXPECT_EQ(df_get32(read_file("ledger.dat"), at::numrecs), 300);
  }
}

}  // namespace
