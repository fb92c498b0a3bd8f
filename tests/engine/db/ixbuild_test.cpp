// Index build: renewal of the listed indexes, the walk over the records, the
// recount, and the lookup of indexes by name, on data files laid out byte by
// byte.
#include "engine/db/ixbuild.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/data/dbcheck.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndpool.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "tests/engine/index/ix_walk.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

using namespace kvtest;

namespace {

bytes le32(int32_t v) { return builder().le32(v).data(); }
bytes fl32(int32_t v) { return builder().file32(v).data(); }

bytes name_of(int i) {
  static const char* names[] = {"miller", "adams", "zeta", "adams", "brown", "Ørsted"};
  std::string s = names[i % 6];
  s.resize(10, ' ');
  return bytes(s.begin(), s.end());
}

// A record body: id (l) then name (c x 10), in memory form or file form.
bytes body(int32_t id, int i, bool file_form) {
  bytes b = file_form ? fl32(id) : le32(id);
  bytes n = name_of(i);
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

// Keys 0..5 with 4 undeclared: 0 zero {id}, 1 ident {id} unique, 2 byname
// {name, id} compressed, 3 name {name}, 5 number {id} compressed.
df_desc base_desc() {
  df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 10}};
  d.keys = {{0, {1}, 0, 0, "zero"},
            {1, {1}, 0, 1, "ident"},
            {2, {2, 1}, 1, 0, "byname"},
            {3, {2}, 0, 0, "name"},
            {5, {1}, 1, 0, "number"}};
  d.password = "pw";
  return d;
}

class Build : public ::testing::Test {
 protected:
  scratch_dir dir;
  int16_t slot = -1;
  df_layout layout;

  void write(const df_desc& d) { layout = df_write("b", d); }
  void open(const char* mode = "w", const char* share = "e") {
    slot = db_open("b", mode, "pw", share, "r");
    ASSERT_GE(slot, 0);
  }
  void close() {
    if (slot < 0) return;
    EXPECT_EQ(db_flush(slot), 1);
    db_close(slot);
    slot = -1;
  }
  int16_t build(std::vector<int16_t> list, int16_t all = 0) {
    return ix_build(slot, list.data(), static_cast<int16_t>(list.size()), all);
  }
  static walk_result walk(int index) {
    walk_result w = ix_walk("b.i" + std::to_string(index));
    EXPECT_EQ(w.error, "") << index;
    return w;
  }
  // The index files of the record-by-record build on one thread.
  std::map<std::string, bytes> built_one_by_one(const std::vector<int16_t>& list) {
    ix_set_ranges(-1);
    ix_set_workers(1);
    open();
    EXPECT_EQ(build(list), 1);
    close();
    std::map<std::string, bytes> files;
    for (int16_t k : list) files["b.i" + std::to_string(k)] = read_file("b.i" + std::to_string(k));
    return files;
  }
  void TearDown() override {
    close();
    dos_fault_reset();
    ix_set_workers(0);
    ix_set_ranges(0);
    nd_cache_set_budget(-1);
  }
};

// The entries an index must hold for the records of d: its key in file form
// with each record's address, in tree order.
std::vector<std::pair<bytes, int32_t>> expected(const df_desc& d, const df_layout& lay,
                                                int16_t index) {
  std::vector<std::pair<bytes, int32_t>> out;
  for (size_t r = 0; r < d.records.size(); r++) {
    if (d.records[r].free_block) continue;
    const bytes& b = d.records[r].body;
    bytes id =
        d.convert ? bytes(b.begin(), b.begin() + 4) : fl32(static_cast<int32_t>(walk_le32(b, 0)));
    bytes name(b.begin() + 4, b.begin() + 14);
    bytes key;
    for (int16_t row : std::find_if(d.keys.begin(), d.keys.end(), [&](const df_key& k) {
                         return k.number == index;
                       })->rows) {
      const bytes& part = row == 1 ? id : name;
      key.insert(key.end(), part.begin(), part.end());
    }
    out.emplace_back(key, lay.records[r]);
  }
  std::sort(out.begin(), out.end(), pair_less);
  return out;
}

void expect_entries(const walk_result& w, const std::vector<std::pair<bytes, int32_t>>& want,
                    int index) {
  auto got = w.leaf_entries();
  ASSERT_EQ(got.size(), want.size()) << index;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].key, want[i].first) << index << " entry " << i;
    EXPECT_EQ(got[i].recaddr, want[i].second) << index << " entry " << i;
  }
}

class BuildForms : public Build, public ::testing::WithParamInterface<int16_t> {};

TEST_P(BuildForms, EveryRecordInUseIsIndexedAndRecounted) {
  df_desc d = base_desc();
  d.convert = GetParam();
  // Alternately in use and free, ids repeating (equal keys in the unique
  // index too), and free space at the end of the data.
  for (int i = 0; i < 600; i++) {
    df_record r;
    r.body = body(i / 2 - 100, i, d.convert != 0);
    r.free_block = i % 2 == 1;
    if (r.free_block) r.body.resize(static_cast<size_t>(1 + i % 30));
    if (!r.free_block && i % 3 == 0) r.body.resize(r.body.size() + 5, 0xEE);  // a tail
    d.records.push_back(r);
  }
  bytes dat = df_bytes(d, &layout);
  df_patch32(dat, dh_at::numrecs, 0);
  df_patch32(dat, dh_at::end, layout.begin);
  write_file("b.dat", dat);
  open();
  ASSERT_EQ(build({1, 2, 3}), 1);
  close();

  bytes after = read_file("b.dat");
  EXPECT_EQ(df_get32(after, dh_at::numrecs), 300);
  const df_record& last_used = d.records[598];
  EXPECT_EQ(df_get32(after, dh_at::end),
            layout.records[598] + 8 + static_cast<int32_t>(last_used.body.size()));
  for (int16_t index : {1, 2, 3}) expect_entries(walk(index), expected(d, layout, index), index);
  EXPECT_FALSE(file_exists("b.i5"));  // not listed, not touched
}

INSTANTIATE_TEST_SUITE_P(RecordForms, BuildForms, ::testing::Values(0, 1));

TEST_F(Build, NoRecordsInUseLeavesIndexesEmptyAndCountsAsTheyWere) {
  for (bool only_free : {false, true}) {
    df_desc d = base_desc();
    if (only_free)
      for (int i = 0; i < 5; i++) d.records.push_back(df_record{bytes(10), 0, 0, true});
    bytes dat = df_bytes(d, &layout);
    // Without free space the file ends before dh_begin, which only a
    // database that never counted a record may do.
    const int32_t numrecs = only_free ? 9 : 0, end = only_free ? layout.begin + 77 : layout.begin;
    df_patch32(dat, dh_at::numrecs, numrecs);
    df_patch32(dat, dh_at::end, end);
    write_file("b.dat", dat);
    write_file("b.i3", bytes(50, 0xAB));  // an old file with a wrong tag is replaced unread
    open();
    ASSERT_EQ(build({1, 3}), 1) << only_free;
    close();
    bytes after = read_file("b.dat");
    EXPECT_EQ(df_get32(after, dh_at::numrecs), numrecs) << only_free;
    EXPECT_EQ(df_get32(after, dh_at::end), end) << only_free;
    for (int index : {1, 3}) {
      walk_result w = walk(index);
      EXPECT_EQ(w.hdr.root, -1) << index;
      EXPECT_EQ(file_size("b.i" + std::to_string(index)), 34) << index;
    }
  }
}

TEST_F(Build, EmptyListRenewsNothingButStillRecounts) {
  df_desc d = base_desc();
  for (int i = 0; i < 4; i++) d.records.push_back(df_record{body(i, i, false)});
  bytes dat = df_bytes(d, &layout);
  df_patch32(dat, dh_at::numrecs, 0);
  write_file("b.dat", dat);
  open();
  EXPECT_EQ(ix_build(slot, nullptr, 0, 1), 1);
  close();
  EXPECT_EQ(df_get32(read_file("b.dat"), dh_at::numrecs), 4);
  EXPECT_FALSE(file_exists("b.i1"));
}

TEST_F(Build, IndexListedTwiceIsBuiltOnce) {
  df_desc d = base_desc();
  for (int i = 0; i < 50; i++) d.records.push_back(df_record{body(i, i, false)});
  write(d);
  for (int16_t index : {1, 3}) {  // unique and not unique
    open();
    EXPECT_EQ(build({index, 2, index, index}), 1) << index;
    close();
    expect_entries(walk(index), expected(d, layout, index), index);
    expect_entries(walk(2), expected(d, layout, 2), 2);
  }
}

TEST_F(Build, ListedNumbersWithoutAnIndex) {
  struct list_case {
    std::vector<int16_t> list;
    int16_t all;
    int16_t result;
  };
  df_desc d = base_desc();
  for (int i = 0; i < 10; i++) d.records.push_back(df_record{body(i, i, false)});
  write(d);
  for (const list_case& c : {list_case{{1, 4, 3}, 0, kv_no_index},
                             list_case{{1, 9}, 0, kv_no_index}, list_case{{1, 4, 3}, 1, 1}}) {
    std::remove("b.i1");
    std::remove("b.i3");
    open();
    EXPECT_EQ(build(c.list, c.all), c.result);
    close();
    // A failed build makes no index file; a good one makes every listed one.
    for (const char* f : {"b.i1", "b.i3", "b.i1.tmp", "b.i3.tmp"})
      EXPECT_EQ(file_exists(f), c.result == 1 && f[4] == '\0') << f;
  }
}

TEST_F(Build, SharedOpenKeepsTheRecountAndEveryEntry) {
  // Renewing an index file gives the update lock back in between; the walk
  // itself must still run under the lock and its recount reach the file.
  df_desc d = base_desc();
  for (int i = 0; i < 500; i++) d.records.push_back(df_record{body((i * 31) % 503, i, false)});
  bytes dat = df_bytes(d, &layout);
  df_patch32(dat, dh_at::numrecs, 0);
  write_file("b.dat", dat);
  open("w", "s");
  ASSERT_EQ(build({1, 2}), 1);
  close();
  EXPECT_EQ(df_get32(read_file("b.dat"), dh_at::numrecs), 500);
  for (int16_t index : {1, 2}) expect_entries(walk(index), expected(d, layout, index), index);
}

TEST_F(Build, DatabaseOpenForReadingIsRefused) {
  write(base_desc());
  open("r");
  EXPECT_EQ(build({1}), kv_read_only);
  EXPECT_FALSE(file_exists("b.i1"));
}

TEST_F(Build, MoreThan32767RecordsAreCounted) {
  df_desc d;
  d.fields = {{"id", 'l'}};
  d.keys = {{1, {1}, 0, 1, "id"}};
  d.password = "pw";
  const int n = 40000;
  for (int i = 0; i < n; i++) d.records.push_back(df_record{le32((i * 7919) % n)});
  write(d);
  open();
  ASSERT_EQ(build({1}), 1);
  close();
  EXPECT_EQ(df_get32(read_file("b.dat"), dh_at::numrecs), n);
  expect_entries(
      walk(1),
      [&] {
        std::vector<std::pair<bytes, int32_t>> want;
        for (int i = 0; i < n; i++) want.emplace_back(fl32((i * 7919) % n), layout.records[i]);
        std::sort(want.begin(), want.end(), pair_less);
        return want;
      }(),
      1);
}

// Indexes 1..count on the id, the name, or both, compressed or not; the
// first unique.
df_desc many_keys_desc(int16_t count) {
  df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 10}};
  for (int16_t k = 1; k <= count; k++) {
    std::vector<int16_t> rows = k % 3 == 0 ? std::vector<int16_t>{2, 1}
                                           : std::vector<int16_t>{static_cast<int16_t>(1 + k % 2)};
    d.keys.push_back(df_key{k, rows, static_cast<int16_t>(k % 2), k == 1 ? int16_t(1) : int16_t(0),
                            "key" + std::to_string(k)});
  }
  d.password = "pw";
  return d;
}

TEST_F(Build, TwentyIndexesBuildWithMoreFilesThanHandles) {
  ASSERT_EQ(dos_handle_limit(), 15);
  df_desc d = many_keys_desc(20);
  for (int i = 0; i < 400; i++) d.records.push_back(df_record{body((i * 37) % 401, i, false)});
  write(d);
  open();
  std::vector<int16_t> all;
  for (int16_t k = 1; k <= 20; k++) all.push_back(k);
  ASSERT_EQ(build(all, 1), 1);
  EXPECT_LE(dos_open_handles(), 15);
  close();
  for (int16_t k = 1; k <= 20; k++) expect_entries(walk(k), expected(d, layout, k), k);
}

// With more indexes than a third of the threads, fills by ranges run side by
// side, a few threads each: the files are the record-by-record build's
// whatever the number of threads, and whether or not the threads start; a
// fill that fails takes nothing away.
TEST_F(Build, IndexesFilledSideBySideGiveTheFilesOfOneByOne) {
  df_desc d = many_keys_desc(12);
  for (int i = 0; i < 6000; i++) d.records.push_back(df_record{body((i * 1237) % 6007, i, false)});
  write(d);
  std::vector<int16_t> all;
  for (int16_t k = 1; k <= 12; k++) all.push_back(k);
  const std::map<std::string, bytes> one = built_one_by_one(all);
  ix_set_ranges(0);
  struct run {
    int16_t workers;
    long refuse;  // the first thread start refused, and every one after (0: none)
  };
  long writes = 0;  // of a build
  for (const run& c : {run{6, 0}, run{9, 0}, run{12, 0}, run{12, 1}, run{9, 3}}) {
    ix_set_workers(c.workers);
    open();
    dos_fault_reset();
    if (c.refuse > 0) dos_fault_fail(dos_op_thread, c.refuse, true);
    EXPECT_EQ(build(all), 1) << c.workers << " " << c.refuse;
    if (c.refuse == 0) {
      EXPECT_GT(dos_calls(dos_op_thread), 0) << c.workers;
      writes = dos_calls(dos_op_write);
    }
    dos_fault_reset();
    close();
    for (const auto& [f, content] : one)
      EXPECT_EQ(read_file(f), content) << f << ", " << c.workers << " " << c.refuse;
  }
  // A write that fails, before the fills or while they run: the old files
  // stay.
  ASSERT_GT(writes, 8);
  for (long nth : {2L, writes / 2, writes * 3 / 4}) {
    ix_set_workers(12);
    open();
    dos_fault_reset();
    dos_fault_fail(dos_op_write, nth);
    EXPECT_LT(build(all), 0) << nth;
    dos_fault_reset();
    close();
    for (const auto& [f, content] : one) EXPECT_EQ(read_file(f), content) << f << ", " << nth;
    for (int16_t k : all)
      EXPECT_FALSE(file_exists("b.i" + std::to_string(k) + ".tmp")) << k << ", " << nth;
  }
  expect_entries(walk(3), expected(d, layout, 3), 3);
}

TEST_F(Build, RebuildingGivesTheSameSignificantBytes) {
  df_desc d = base_desc();
  for (int i = 0; i < 3000; i++) d.records.push_back(df_record{body((i * 1237) % 3001, i, false)});
  write(d);
  std::map<int, bytes> first;
  for (int round = 0; round < 2; round++) {
    open();
    ASSERT_EQ(build({1, 2, 3, 5}), 1);
    close();
    for (int k : {1, 2, 3, 5}) {
      bytes sig = ix_significant("b.i" + std::to_string(k));
      if (round == 0) {
        first[k] = sig;
        EXPECT_GT(walk(k).levels.size(), 1u) << k;
      } else {
        EXPECT_EQ(sig, first[k]) << k;
      }
    }
  }
}

// n records whose ids are scattered over 0..n.
df_desc scattered_records(int n) {
  df_desc d = base_desc();
  for (int i = 0; i < n; i++) d.records.push_back(df_record{body((i * 7919) % (n + 1), i, false)});
  return d;
}

// More records than the batches the walk hands to workers hold together, so
// that the batches are used again.
df_desc many_records(bool file_form) {
  df_desc d = base_desc();
  d.convert = file_form;
  for (int i = 0; i < 18000; i++)
    d.records.push_back(df_record{body((i * 7919) % 18001, i, file_form)});
  return d;
}

// 40 KiB hold a few dozen blocks: the workers evict and write as they go;
// at 120 KiB the inner nodes stay while leaves come and go. Every budget
// writes the files of the default one. One case for each setting.
struct cache_setting {
  const char* name;
  bool file_form;
  int64_t budget;  // bytes of block cache, -1 for the default
};
const cache_setting cache_settings[] = {{"MemoryForm", false, -1},
                                        {"FileForm", true, -1},
                                        {"MemoryForm40KiB", false, 40 << 10},
                                        {"MemoryForm120KiB", false, 120 << 10}};

class BuildWorkers : public Build, public ::testing::WithParamInterface<cache_setting> {};

TEST_P(BuildWorkers, EveryWorkerCountWritesTheSameFilesWithinTheBudget) {
  const cache_setting& s = GetParam();
  const char* files[] = {"b.dat", "b.i1", "b.i2", "b.i3", "b.i5"};
  write(many_records(s.file_form));
  // The files of the default budget, where this case's budget is another.
  std::map<std::string, bytes> first;
  if (s.budget != -1) {
    ix_set_workers(1);
    open();
    ASSERT_EQ(build({5, 1, 3, 2}), 1);
    close();
    for (const char* f : files) first[f] = read_file(f);
  }
  nd_cache_set_budget(s.budget);
  // Two indexes each, then one each.
  for (int16_t workers : {1, 2, 4}) {
    ix_set_workers(workers);
    open();
    nd_cache_reset_peak();
    ASSERT_EQ(build({5, 1, 3, 2}), 1) << workers;
    const int64_t peak = nd_cache_peak();
    close();
    // The fill's own memory counts too; at budgets this small a streamed
    // fill's ranges and leaves, a few words each, take more than the
    // blocks.
    int64_t sizes = 0;
    for (const char* f : {"b.i1", "b.i2", "b.i3", "b.i5"})
      sizes += static_cast<int64_t>(read_file(f).size());
    EXPECT_LE(peak, nd_cache_budget() + sizes / 2) << workers << " workers";
    for (const char* f : files) {
      if (first.count(f) == 0)
        first[f] = read_file(f);
      else
        EXPECT_EQ(read_file(f), first[f]) << f << " with " << workers << " workers, form "
                                          << s.file_form << ", budget " << s.budget;
    }
  }
  nd_cache_set_budget(-1);
  expect_entries(walk(2), expected(many_records(s.file_form), layout, 2), 2);
}

std::string cache_setting_name(const ::testing::TestParamInfo<cache_setting>& setting) {
  return setting.param.name;
}

INSTANTIATE_TEST_SUITE_P(Build, BuildWorkers, ::testing::ValuesIn(cache_settings),
                         cache_setting_name);

// The fill by ranges against the record-by-record build: the same files for
// keys in any order (falling ones give the leftmost leaf new first entries),
// equal keys by the thousand (index 3, and index 1 with few ids), compressed
// keys (2, 5), index 1 split for keys in sequence (which is never streamed:
// its leaves may stay thin, past the region the pairs are streamed to), file
// form, any number of threads, and threads the system refuses (the ranges
// are filled on the calling thread). One case per shape of the records.
struct key_order {
  const char* name;
  int32_t (*id)(int i);
};
const key_order key_orders[] = {{"random", [](int i) { return (i * 7919) % 18001; }},
                                {"rising", [](int i) { return i; }},
                                {"falling", [](int i) { return 18000 - i; }},
                                {"few_ids", [](int i) { return (i * 37) % 5; }}};

struct records_shape {
  const key_order* order;
  bool file_form;
  const char* split;  // db_open's split rule
};

class RangesShape : public Build, public ::testing::WithParamInterface<records_shape> {};

TEST_P(RangesShape, RangesWriteTheFilesOfTheRecordByRecordBuild) {
  struct way {
    int16_t threads;
    bool refused;    // every thread start fails
    int64_t budget;  // -1 the default, where the pairs stay in memory
    long starts;     // threads started, or tried and refused
  };
  // Four indexes, each done in steps by the calling thread and threads - 1
  // more: in memory, the walk's keys are made by threads - 1 helpers, the
  // records are placed in their ranges, the ranges filled and the blocks
  // written (three steps), and each fill starts the next (three starts
  // more). Streamed through its file (the small budget), the ranges are
  // filled twice, up to `threads` indexes at once have a thread of their own
  // that takes their pairs from the walk (refused: the walk takes them), and
  // rounds of cuts come as the ranges need them, so there are at least that
  // many starts. The first refusal stops a step's starts. One thread starts
  // none.
  const way ways[] = {{1, false, -1, 0},      {2, false, -1, 16},       {5, false, -1, 55},
                      {5, true, -1, 16},      {2, false, 64 << 10, 10}, {5, false, 64 << 10, 36},
                      {3, true, 64 << 10, 12}};
  const char* files[] = {"b.dat", "b.i1", "b.i2", "b.i3", "b.i5"};
  const records_shape& shape = GetParam();
  const key_order& o = *shape.order;
  const bool file_form = shape.file_form;
  const char* split = shape.split;
  const std::string where =
      std::string(o.name) + (file_form ? ", file form" : "") + ", split " + split;
  df_desc d = base_desc();
  d.convert = file_form;
  for (int i = 0; i < 18000; i++) d.records.push_back(df_record{body(o.id(i), i, file_form)});
  write(d);
  ix_set_ranges(-1);
  ix_set_workers(1);
  slot = db_open("b", "w", "pw", "e", split);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(build({5, 1, 3, 2}), 1) << where;
  close();
  std::map<std::string, bytes> one;
  for (const char* f : files) one[f] = read_file(f);
  for (const way& w : ways) {
    ix_set_ranges(1);
    ix_set_workers(w.threads);
    nd_cache_set_budget(w.budget);
    slot = db_open("b", "w", "pw", "e", split);
    ASSERT_GE(slot, 0);
    dos_fault_reset();
    if (w.refused) dos_fault_fail(dos_op_thread, 1, true);
    ASSERT_EQ(build({5, 1, 3, 2}), 1) << where;
    if (w.budget < 0)
      EXPECT_EQ(dos_calls(dos_op_thread), w.starts) << where << ", " << w.threads << " threads";
    else
      EXPECT_GE(dos_calls(dos_op_thread), w.starts) << where << ", " << w.threads << " threads";
    dos_fault_reset();
    close();
    nd_cache_set_budget(-1);
    for (const char* f : files)
      EXPECT_EQ(read_file(f), one[f]) << f << ", " << where << ", " << w.threads << " threads";
  }
  expect_entries(walk(2), expected(d, layout, 2), 2);
}

std::vector<records_shape> every_records_shape() {
  std::vector<records_shape> shapes;
  for (const key_order& o : key_orders)
    for (bool file_form : {false, true})
      for (const char* split : {"r", "s"}) shapes.push_back(records_shape{&o, file_form, split});
  return shapes;
}

std::string shape_name(const ::testing::TestParamInfo<records_shape>& shown) {
  const records_shape& s = shown.param;
  return std::string(s.order->name) + (s.file_form ? "_file" : "_memory") +
         (s.split[0] == 's' ? "_sequential" : "_halves");
}

INSTANTIATE_TEST_SUITE_P(Shapes, RangesShape, ::testing::ValuesIn(every_records_shape()),
                         shape_name);

int fills_by_ranges = 0;
void count_fills(int16_t step) { fills_by_ranges += step == ix_phase_fill ? 1 : 0; }

// By default the keys of the first records choose the route: an index whose
// keys rise there (equal keys too) is built record by record, where each
// insert goes after the last entry; any other by ranges, with more threads
// than indexes. Keys that rise only for the first records, or that fall
// once among them, take the route their start says. The files are the
// same either way.
TEST_F(Build, RisingKeysAtTheStartChooseTheRecordByRecordBuild) {
  struct start {
    const char* name;
    int32_t (*id)(int i);
    bool by_ranges;
  };
  const start starts[] = {
      {"rising", [](int i) { return i; }, false},
      {"equal", [](int) { return 7; }, false},
      {"random", [](int i) { return (i * 7919) % 18001; }, true},
      {"falling", [](int i) { return 18000 - i; }, true},
      {"rising, then random", [](int i) { return i < 9000 ? i : (i * 7919) % 18001; }, false},
      {"one fall early", [](int i) { return i == 3 ? 0 : i; }, true},
  };
  for (const start& s : starts) {
    df_desc d = base_desc();
    for (int i = 0; i < 18000; i++) d.records.push_back(df_record{body(s.id(i), i, false)});
    write(d);
    const std::map<std::string, bytes> one = built_one_by_one({5});
    // At a small budget the blocks a rising index left behind leave the
    // cache as the build goes on, and are read again when keys turn back.
    for (int64_t budget : {int64_t{-1}, int64_t{48} << 10}) {
      ix_set_ranges(0);
      ix_set_workers(4);
      nd_cache_set_budget(budget);
      open();
      fills_by_ranges = 0;
      ix_build_phase = count_fills;
      EXPECT_EQ(build({5}), 1) << s.name;
      ix_build_phase = nullptr;
      close();
      nd_cache_set_budget(-1);
      EXPECT_EQ(fills_by_ranges, s.by_ranges ? 1 : 0) << s.name << ", budget " << budget;
      EXPECT_EQ(read_file("b.i5"), one.at("b.i5")) << s.name << ", budget " << budget;
    }
  }
}

// A streamed fill at budgets far below what its indexes take: its snapshot,
// the ranges filled at once and the ranges cut again stay within the budget
// but for a few words a leaf and a range, what it holds counted in the
// peak; the files are those of the record-by-record build. (Long runs of
// equal keys, as index 3 has, fill a range at once however large.)
TEST_F(Build, StreamedFillStaysNearItsBudget) {
  write(scattered_records(60000));
  const std::map<std::string, bytes> one = built_one_by_one({5, 2});
  int64_t files = 0;
  for (const auto& [f, content] : one) files += static_cast<int64_t>(content.size());
  for (int64_t budget : {int64_t{128} << 10, int64_t{512} << 10}) {
    ix_set_ranges(1);
    ix_set_workers(4);
    nd_cache_set_budget(budget);
    open();
    nd_cache_reset_peak();
    ASSERT_EQ(build({5, 2}), 1) << budget;
    const int64_t peak = nd_cache_peak();
    close();
    nd_cache_set_budget(-1);
    EXPECT_LE(peak, budget + files / 4) << budget << " bytes of budget, files of " << files;
    for (const auto& [f, content] : one)
      EXPECT_EQ(read_file(f), content) << f << ", budget " << budget;
  }
}

// Memory that runs out in the workers while the walk hands them records:
// from the walk's second progress call, once the first batch is out, every
// allocation fails, on whichever thread asks (the walking thread asks for
// none), until a worker has met the refusal. The indexes of a worker that
// ran out are built again by the workers that ran, or by the calling
// thread, with the files of one worker.
struct memory_refusal {
  int calls = 0;
  long armed_at = 0;
  long refused = 0;
} refused_memory;
void refuse_memory_while_walking(int32_t, int32_t) {
  memory_refusal& m = refused_memory;
  if (++m.calls == 2) {
    m.armed_at = dos_calls(dos_op_alloc);
    dos_fault_fail(dos_op_alloc, 1, true);
  } else if (m.calls == 3) {
    // However slow the workers are: the walk waits here for the refusal.
    for (int i = 0; i < 20000 && dos_calls(dos_op_alloc) == m.armed_at; i++) usleep(1000);
    m.refused = dos_calls(dos_op_alloc) - m.armed_at;
    dos_fault_fail(dos_op_alloc, 0);
  }
}

TEST_F(Build, WorkersOutOfMemoryLeaveTheirIndexesToOthers) {
  write(many_records(false));
  std::map<std::string, bytes> one = built_one_by_one({5, 1, 3, 2});
  one["b.dat"] = read_file("b.dat");
  // The workers of the record-by-record build (built_one_by_one keeps to it).
  for (int16_t workers : {2, 3, 4}) {
    ix_set_workers(workers);
    open();
    dos_fault_reset();
    refused_memory = memory_refusal{};
    ix_build_progress = refuse_memory_while_walking;
    EXPECT_EQ(build({5, 1, 3, 2}), 1) << workers << " workers";
    ix_build_progress = nullptr;
    dos_fault_reset();
    EXPECT_GT(refused_memory.refused, 0) << workers << " workers";
    close();
    for (const auto& [f, content] : one)
      EXPECT_EQ(read_file(f), content) << f << ", " << workers << " workers";
  }
}

// A limit on the size of a file twice the largest index: the record-by-record
// build keeps within it, and a streamed fill, whose pairs wait in the index
// file past where its blocks can reach, gives way to that build when the
// file cannot take them. Run in a child, which the limit binds alone.
TEST_F(Build, StreamedFillGivesWayWhenTheFileCannotGrow) {
  write(scattered_records(30000));
  const std::map<std::string, bytes> one = built_one_by_one({5, 2});
  size_t largest = 0;
  for (const auto& [f, content] : one) largest = std::max(largest, content.size());
  for (int16_t threads : {1, 3}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlim_t limit = 2 * largest;
      const rlimit rl{limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      dos_ignore_file_limit();
      ix_set_ranges(1);
      ix_set_workers(threads);
      nd_cache_set_budget(64 << 10);
      int16_t s = db_open("b", "w", "pw", "e", "r");
      int16_t r = s < 0 ? s : ix_build(s, std::vector<int16_t>{5, 2}.data(), 2, 0);
      if (s >= 0 && db_close(s) < 0 && r == 1) r = kv_write;
      _exit(r == 1 ? 0 : static_cast<uint8_t>(-r));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "code -" << WEXITSTATUS(status) << ", " << threads;
    for (const auto& [f, content] : one)
      EXPECT_EQ(read_file(f), content) << f << ", " << threads << " threads";
  }
}

TEST_F(Build, WorkersThatCannotStartLeaveTheFilesOfOneWorker) {
  struct refusal {
    int16_t workers;
    long nth;         // the first thread start the system refuses
    bool persistent;  // and every one after it
  };
  // No worker at all (the build goes on the calling thread), one, and two
  // of four when only the third start fails.
  const refusal cases[] = {{4, 1, true}, {2, 1, false}, {4, 2, true}, {4, 3, false}};
  df_desc d = base_desc();
  for (int i = 0; i < 3000; i++) d.records.push_back(df_record{body((i * 1237) % 3001, i, false)});
  write(d);
  const char* files[] = {"b.dat", "b.i1", "b.i2", "b.i3", "b.i5"};
  // The record-by-record build's workers; a fill by ranges starts threads
  // of its own.
  ix_set_ranges(-1);
  ix_set_workers(1);
  open();
  ASSERT_EQ(build({5, 1, 3, 2}), 1);
  close();
  std::map<std::string, bytes> one;
  for (const char* f : files) one[f] = read_file(f);
  for (const refusal& c : cases) {
    ix_set_workers(c.workers);
    open();
    dos_fault_reset();
    dos_fault_fail(dos_op_thread, c.nth, c.persistent);
    EXPECT_EQ(build({5, 1, 3, 2}), 1) << c.workers << " " << c.nth;
    // Starts stop at the first refusal.
    EXPECT_EQ(dos_calls(dos_op_thread), c.nth) << c.workers << " " << c.nth;
    dos_fault_reset();
    close();
    for (const char* f : files)
      EXPECT_EQ(read_file(f), one[f]) << f << ", " << c.workers << " " << c.nth;
    expect_entries(walk(3), expected(d, layout, 3), 3);
  }
}

// Without a block cache every node goes through the pool, decoded and
// encoded whole; with one, a build searches and fills most nodes in their
// cached blocks. Both must give the same files, whatever the key order, the
// compression (names with runs at either end, long shared prefixes, equal
// keys) and evictions in between.
TEST_F(Build, NodesChangedInTheirCachedBlocksGiveThePoolsFiles) {
  struct order {
    const char* name;
    int32_t (*id)(int i, int n);
    std::string (*name_of)(int i);
  };
  const order orders[] = {
      {"ascending", [](int i, int) { return i; },
       [](int i) { return "n" + std::to_string(100000 + i); }},
      {"descending", [](int i, int n) { return n - i; },
       [](int i) { return std::string(1 + i % 5, 'a') + std::to_string(i % 7); }},
      {"scattered", [](int i, int n) { return (i * 7919) % (n + 1); },
       [](int i) { return std::to_string((i * 2654435761u) % 100000) + std::string(i % 4, 'x'); }},
      {"few names", [](int i, int n) { return (i * 104729) % (n + 1); },
       [](int i) { return std::string("acct") + static_cast<char>('a' + (i * 31) % 5); }},
  };
  const int n = 6000;
  for (const order& o : orders) {
    df_desc d = base_desc();
    // Names alone, compressed: equal keys side by side.
    d.keys.insert(d.keys.end() - 1, df_key{4, {2}, 1, 0, "cname"});
    for (int i = 0; i < n; i++) {
      bytes b = le32(o.id(i, n));
      std::string name = o.name_of(i);
      name.resize(10, ' ');
      b.insert(b.end(), name.begin(), name.end());
      d.records.push_back(df_record{b});
    }
    write(d);
    std::map<std::string, bytes> pool;
    // 0: no cache, so the pool's way; then the default, and 40 KiB, which
    // evict blocks between the changes made in them.
    for (int64_t budget : {int64_t{0}, int64_t{-1}, int64_t{40} << 10}) {
      nd_cache_set_budget(budget);
      open();
      ASSERT_EQ(build({1, 2, 3, 4, 5}), 1) << o.name;
      close();
      for (const char* f : {"b.i1", "b.i2", "b.i3", "b.i4", "b.i5"}) {
        if (budget == 0)
          pool[f] = read_file(f);
        else
          EXPECT_EQ(read_file(f), pool[f]) << f << ", " << o.name << ", budget " << budget;
      }
    }
    nd_cache_set_budget(-1);
    EXPECT_GT(walk(2).levels.size(), 2u) << o.name;
  }
}

TEST_F(Build, EveryWorkerCountGivesTheSameCodeForDamagedRecords) {
  struct damage {
    const char* name;
    int32_t overlong_at;  // record whose length runs past the end of the file, or -1
    bool cut_at_end;      // the file ends inside the last record
    int16_t result;
  };
  const damage cases[] = {
      {"sound records", -1, false, 1},
      {"last record cut off", -1, true, kv_short},
      // In the fifth batch, which takes the first one's place on the ring.
      {"record running past the end", 17990, false, kv_short},
  };
  for (const damage& c : cases) {
    df_desc d = many_records(false);
    bytes dat = df_bytes(d, &layout);
    if (c.cut_at_end) dat.resize(dat.size() - 3);
    if (c.overlong_at >= 0) {
      size_t at = static_cast<size_t>(layout.records[static_cast<size_t>(c.overlong_at)]);
      dat[at] = 0xFF;  // rhd_lng 0x7FFF in memory form
      dat[at + 1] = 0x7F;
    }
    // Filled by ranges (the default here) and by the record-by-record workers.
    for (int16_t ranges : {0, -1})
      for (int16_t workers : {1, 2, 3}) {
        for (const char* f : {"b.i1", "b.i2", "b.i3"}) std::remove(f);
        write_file("b.dat", dat);
        ix_set_ranges(ranges);
        ix_set_workers(workers);
        open();
        EXPECT_EQ(build({3, 1, 2}), c.result)
            << c.name << ", " << workers << " workers, ranges " << ranges;
        close();
        for (const char* f : {"b.i1", "b.i2", "b.i3"})
          EXPECT_EQ(file_exists(f), c.result == 1) << c.name << ", " << workers << " workers";
      }
  }
}

TEST_F(Build, DamagedRecordWalkEndsWithACodeOrNormally) {
  struct damage {
    const char* name;
    int16_t result;
    int32_t indexed;  // entries in index 1 afterwards
  };
  const damage cases[] = {
      {"empty free block between records", 1, 4},
      {"fixed part cut off by the end of the file", kv_short, 0},
      {"body longer than the rest of the file", kv_short, 0},
      {"free block reaching past the end", kv_short, 0},
      {"record header cut before dh_end", kv_short, 0},
      {"torn record after dh_end", 1, 4},
      {"torn record header after dh_end", 1, 4},
      {"record shorter than the fixed part before dh_end", kv_short, 0},
      {"zeros in place of a record before dh_end", kv_short, 0},
      {"zeros after dh_end, whole records behind them", 1, 2},
      {"record shorter than the fixed part after dh_end", 1, 2},
  };
  for (const damage& c : cases) {
    df_desc d = base_desc();
    for (int i = 0; i < 4; i++) d.records.push_back(df_record{body(i, i, false)});
    if (c.name == cases[0].name) d.records.insert(d.records.begin() + 2, df_record{{}, 0, 0, true});
    bytes dat = df_bytes(d, &layout);
    size_t last = static_cast<size_t>(layout.records.back());
    if (c.name == cases[1].name) dat.resize(last + 8 + 6);
    if (c.name == cases[2].name) {
      dat[last] = 0x70;  // rhd_lng 0x0170 in memory form
      dat[last + 1] = 0x01;
    }
    if (c.name == cases[3].name) {
      size_t third = static_cast<size_t>(layout.records[2]);
      dat[third] = 0x00;  // rhd_lng -32768
      dat[third + 1] = 0x80;
    }
    if (c.name == cases[4].name) dat.resize(last + 5);
    // An append cut short: 8 header bytes saying 40, 10 bytes of body.
    const bytes torn = {40, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    if (c.name == cases[5].name) dat.insert(dat.end(), torn.begin(), torn.end());
    if (c.name == cases[6].name) dat.insert(dat.end(), torn.begin(), torn.begin() + 3);
    const auto third = static_cast<size_t>(layout.records[2]);
    const auto fourth = static_cast<size_t>(layout.records[3]);
    if (c.name == cases[7].name) dat[third] = 3;  // rhd_lng 3 in memory form
    // A lost write: the third record's header and half its body zeros.
    const size_t hole = (third + fourth) / 2;
    if (c.name == cases[8].name) std::fill(dat.begin() + long(third), dat.begin() + long(hole), 0);
    // The last two records never counted by the header; the first of them
    // lost to zeros, or its length damaged.
    if (c.name == cases[9].name || c.name == cases[10].name) {
      kvtest::df_patch32(dat, dh_at::end, static_cast<int32_t>(third));
      kvtest::df_patch32(dat, dh_at::numrecs, 2);
    }
    if (c.name == cases[9].name) std::fill(dat.begin() + long(third), dat.begin() + long(hole), 0);
    if (c.name == cases[10].name) dat[third] = 3;
    write_file("b.dat", dat);
    open();
    EXPECT_EQ(build({1}), c.result) << c.name;
    close();
    // The check of the data file agrees: sound after a build that
    // succeeded, damaged where the build refused.
    const int16_t peek = db_open_peek("b", "pw");
    ASSERT_GE(peek, 0);
    db_walk_state state;
    EXPECT_EQ(db_check(peek, nullptr, nullptr, nullptr, nullptr, &state),
              c.result == 1 ? 0 : ck_missing)
        << c.name;
    db_close_peek(peek);
    // A failed build makes no index file.
    if (c.result == 1)
      EXPECT_EQ(walk(1).leaf_entries().size(), static_cast<size_t>(c.indexed)) << c.name;
    else
      EXPECT_FALSE(file_exists("b.i1")) << c.name;
    std::remove("b.i1");
  }
}

TEST_F(Build, RecordsChangedOnlyInTheCacheAreIndexedAsChanged) {
  // Enough records for the walk to read the file in several pieces; one
  // near the front and one near the end are rewritten in this open and wait
  // in the block cache, unwritten, when the build reads them.
  df_desc d = many_records(false);
  write(d);
  open();
  for (size_t k : {size_t{3}, d.records.size() - 2}) {
    d.records[k].body = body(50000 + static_cast<int32_t>(k), static_cast<int>(k), false);
    ASSERT_GE(bc_write(db_slots[slot].db_file, layout.records[k] + 8, d.records[k].body.data(),
                       static_cast<uint16_t>(d.records[k].body.size())),
              0);
  }
  ASSERT_TRUE(bc_holds_changes(db_slots[slot].db_file));
  ASSERT_EQ(build({1}), 1);
  close();
  expect_entries(walk(1), expected(d, layout, 1), 1);
}

TEST_F(Build, SystemFailuresEndTheBuildWithACodeAndLeaveTheRecordsAlone) {
  df_desc d = base_desc();
  for (int i = 0; i < 400; i++) d.records.push_back(df_record{body((i * 13) % 401, i, false)});
  bytes dat = df_bytes(d, &layout);
  bytes records(dat.begin() + layout.begin, dat.end());
  for (int16_t workers : {1, 2})
    for (dos_op op : {dos_op_alloc, dos_op_read, dos_op_write, dos_op_delete, dos_op_create}) {
      for (long nth : {1L, 2L, 3L, 7L, 20L, 60L, 150L}) {
        ix_set_workers(workers);
        write_file("b.dat", dat);
        for (const char* f : {"b.i1", "b.i2"}) std::remove(f);
        open();
        nd_key_trim();  // key allocations go to the heap, as in a fresh process
        dos_fault_fail(op, nth);
        int16_t r = build({1, 2});
        EXPECT_LE(r, 1) << op << " " << nth;
        EXPECT_NE(r, 0) << op << " " << nth;
        dos_fault_reset();
        db_flush(slot);
        db_close(slot);
        slot = -1;
        bytes after = read_file("b.dat");
        ASSERT_GE(after.size(), dat.size());
        EXPECT_TRUE(std::equal(records.begin(), records.end(), after.begin() + layout.begin))
            << op << " " << nth;
      }
    }
}

TEST_F(Build, IndexByNameTakesTheLowestNumberWhoseNameBeginsSo) {
  write(base_desc());
  open();
  struct name_case {
    const char* name;
    int16_t number;
  };
  for (const name_case& c :
       {name_case{"by", 2}, name_case{"byname", 2}, name_case{"n", 3}, name_case{"num", 5},
        name_case{"", 1}, name_case{"identity", kv_no_name}, name_case{"Ident", kv_no_name},
        name_case{"zero", kv_no_name}, name_case{"a-name-longer-than-twenty", kv_no_name}})
    EXPECT_EQ(ix_by_name(slot, c.name), c.number) << c.name;
  EXPECT_EQ(ix_by_name(-1, "by"), kv_bad_slot);
}

}  // namespace

TEST(ShareOut, SharesFollowTheNeedAndNeverExceedTheSpare) {
  struct split {
    int64_t spare;
    std::vector<int64_t> needs;
    std::vector<int64_t> shares;
  };
  const split splits[] = {
      {900, {1, 2}, {300, 600}},
      {1000, {20, 20, 20}, {333, 333, 333}},
      {10, {0, 0}, {5, 5}},       // no need known: evenly
      {100, {0, 3}, {0, 100}},    // a worker whose need is nothing gets nothing
      {7, {3, 3, 3}, {2, 2, 2}},  // rounding never adds up above the spare
      {int64_t{1} << 60, {1000, 3000}, {int64_t{1} << 58, 3 * (int64_t{1} << 58)}},  // no overflow
  };
  for (const split& s : splits) {
    std::vector<int64_t> shares(s.needs.size());
    ix_share_out(s.spare, s.needs.data(), static_cast<int16_t>(s.needs.size()), shares.data());
    EXPECT_EQ(shares, s.shares) << s.spare;
  }
}
