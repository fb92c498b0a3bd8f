// The streamed fill, step by step: for each step a small fixture whose
// pairs make that step happen, the step seen in what the fill reports, and
// the file it writes the file of the record-by-record build.
#include "engine/db/ixranges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/index/ndpool.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

using namespace kvtest;

namespace {

// Keys of 8 bytes, compressed: a shared stem and a number.
bytes key_of(int32_t n) {
  char k[16];
  std::snprintf(k, sizeof k, "k%07d", static_cast<int>(n % 10000000));
  return bytes(k, k + 8);
}

struct pairs_shape {
  const char* step;
  int records;
  int32_t (*id)(int i, int n);
  int16_t threads;
  int64_t budget;
  std::function<bool(const ixr_steps&)> shows;  // the step happened
};

int32_t scattered(int i, int n) { return static_cast<int32_t>((int64_t{i} * 7919) % (n + 1)); }
int32_t rising(int i, int) { return i; }

class StreamedStep : public ::testing::TestWithParam<pairs_shape> {
 protected:
  scratch_dir dir;
  df_desc desc;
  df_layout layout;

  void write_records(const pairs_shape& p) {
    desc.fields = {{"k", 'c', 8}};
    desc.keys = {{1, {1}, 1, 0, "k"}};
    desc.password = "pw";
    for (int i = 0; i < p.records; i++)
      desc.records.push_back(df_record{key_of(p.id(i, p.records))});
    layout = df_write("s", desc);
  }
  static int16_t build_one_by_one() {
    ix_set_ranges(-1);
    ix_set_workers(1);
    const int16_t slot = db_open("s", "w", "pw", "e", "r");
    const int16_t list[] = {1};
    const int16_t r = slot < 0 ? slot : ix_build(slot, list, 1, 0);
    if (slot >= 0) db_close(slot);
    ix_set_ranges(0);
    ix_set_workers(0);
    return r;
  }
  // A fresh index beside the records, open under the lock: what a build's
  // renewal leaves for the fill. The slot, or a code.
  int16_t open_fresh(const bytes& fresh) {
    write_file("s.i1", fresh);
    const int16_t slot = db_open("s", "w", "pw", "e", "r");
    if (slot < 0) return slot;
    int16_t r = db_select(slot);
    if (r >= 0) r = ix_ready(1);
    if (r >= 0 && !ix_cur->ix_hdrloaded) r = ix_read_header();
    return r < 0 ? r : slot;
  }
  // The pairs through a streamed fill: its code and what it did.
  int16_t stream(const pairs_shape& p, ixr_steps* steps) {
    ixr_stream* s = ixr_stream_start(ix_cur, p.threads, p.records, p.budget);
    if (s == nullptr) return kv_no_mem;
    // As the walk does: a fill that failed keeps its code for the end.
    for (int i = 0; i < p.records; i++)
      ixr_stream_add(s, desc.records[static_cast<size_t>(i)].body.data(),
                     layout.records[static_cast<size_t>(i)]);
    const int16_t r = ixr_stream_end(s);
    *steps = ixr_stream_steps(s);
    ixr_stream_drop(s);
    return r;
  }
  void TearDown() override { dos_fault_reset(); }
};

TEST_P(StreamedStep, WritesTheFileOfTheRecordByRecordBuild) {
  const pairs_shape& p = GetParam();
  // The fresh index a build starts from, and the file it ends with.
  write_records(pairs_shape{p.step, 0, p.id, 1, -1, p.shows});
  ASSERT_EQ(build_one_by_one(), 1);
  const bytes fresh = read_file("s.i1");
  desc.records.clear();
  write_records(p);
  const bytes records = read_file("s.dat");
  ASSERT_EQ(build_one_by_one(), 1);
  const bytes built = read_file("s.i1");
  write_file("s.dat", records);

  const int16_t slot = open_fresh(fresh);
  ASSERT_GE(slot, 0);
  ixr_steps steps;
  EXPECT_EQ(stream(p, &steps), 1) << p.step;
  EXPECT_EQ(db_close(slot), 1);
  EXPECT_TRUE(p.shows(steps)) << p.step << ": parted " << steps.ranges_parted << ", shrunk "
                              << steps.leaves_shrunk << ", spilled " << steps.spilled_bytes
                              << ", cut again " << steps.cut_again << ", replayed "
                              << steps.splits_replayed;
  EXPECT_EQ(steps.blocks_written, static_cast<int32_t>(built.size() / 1024 - 1)) << p.step;
  EXPECT_EQ(read_file("s.i1"), built) << p.step;

  // The same fill on a file that cannot take its spilled pairs gives way
  // (-313) with the file back to its fresh length, whatever step it reached.
  if (steps.spilled_bytes == 0) return;
  const int16_t again = open_fresh(fresh);
  ASSERT_GE(again, 0);
  const int32_t length = vf_size(ix_cur->ix_file);
  const file_id file = ix_cur->ix_file;
  dos_fault_short_write(1, 0, true);
  EXPECT_EQ(stream(p, &steps), kv_no_mem) << p.step;
  dos_fault_reset();
  EXPECT_EQ(vf_size(file), length) << p.step;

  // With threads, the leaves are staged past the pairs and then put in
  // place, the last writes: one of those that fails fails the fill (-305);
  // a staged run the file cannot take gives way as the pairs do.
  if (p.threads < 2) {
    db_close(again);
    return;
  }
  dos_fault_reset();
  EXPECT_EQ(stream(p, &steps), 1) << p.step;
  ASSERT_GT(steps.leaves_staged, 0) << p.step;
  ASSERT_GT(steps.windows_placed, 0) << p.step;
  const long writes = dos_calls(dos_op_write);
  const long placed = steps.windows_placed;
  for (long last : {long{1}, placed, placed + 1}) {
    EXPECT_EQ(vf_truncate(file, length), 1);
    dos_fault_reset();
    dos_fault_short_write(writes - last + 1, 0);
    EXPECT_EQ(stream(p, &steps), last <= placed ? kv_write : kv_no_mem)
        << p.step << ", the last " << last << " of " << writes << " writes";
    dos_fault_reset();
  }
  EXPECT_EQ(vf_size(file), length) << p.step;
  db_close(again);
}

const pairs_shape shapes[] = {
    {"snapshot", 300, scattered, 2, 1 << 20,
     [](const ixr_steps& s) { return s.ranges_parted == 0 && s.snapshot_pairs == 300; }},
    {"part", 20000, scattered, 2, 256 << 10,
     [](const ixr_steps& s) { return s.ranges_parted > 1; }},
    {"shrink", 20000, scattered, 3, 128 << 10,
     [](const ixr_steps& s) { return s.leaves_shrunk > s.ranges_parted; }},
    {"spill", 20000, scattered, 2, 256 << 10,
     [](const ixr_steps& s) { return s.spilled_bytes >= (20000 - s.snapshot_pairs) * 12; }},
    {"cut_again", 30000, rising, 2, 64 << 10, [](const ixr_steps& s) { return s.cut_again > 0; }},
    {"fill", 20000, scattered, 4, 256 << 10,
     [](const ixr_steps& s) { return s.ranges_filled >= s.ranges_parted && s.ranges_filled > 1; }},
    {"replay", 20000, scattered, 2, 256 << 10,
     [](const ixr_steps& s) { return s.splits_replayed > 0; }},
    {"write", 5000, rising, 1, 32 << 10, [](const ixr_steps& s) { return s.blocks_written > 1; }},
};

INSTANTIATE_TEST_SUITE_P(Steps, StreamedStep, ::testing::ValuesIn(shapes),
                         [](const ::testing::TestParamInfo<pairs_shape>& shown) {
                           return std::string(shown.param.step);
                         });

}  // namespace
