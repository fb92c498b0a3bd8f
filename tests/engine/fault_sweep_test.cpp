// The system failing under create and build: for every k up to the number
// of calls a clean run makes, the k-th allocation, open, create, read, write,
// seek, rename or sync fails, or the k-th write is cut short or transfers
// nothing (a full disk). Every run ends with a code of the catalogue or succeeds
// where the failure did not matter; a failed build leaves the data file and
// every index file byte for byte as they were (a failed rename: each index
// file the old or the new one), a failed create leaves no file behind, and a
// clean run afterwards gives the usual files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/db/dbcreate.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/index/ixfile.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndpool.h"
#include "engine/kavel.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "tests/engine/index/ix_walk.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

using namespace kvtest;

namespace {

// Every status code the engine may report.
const std::set<int> catalogue = {
    kv_sys,         kv_no_node,       kv_password, kv_too_deep,  kv_lock_busy, kv_duplicate,
    kv_read_only,   kv_no_slot,       kv_bad_id,   kv_no_park,   kv_exists,    kv_dd_open,
    kv_dd_syntax,   kv_bad_slot,      kv_bad_mode, kv_bad_share, kv_step,      kv_key_long,
    kv_no_index,    kv_name_long,     kv_no_keys,  kv_bad_node,  kv_no_name,   kv_rename,
    kv_seek,        kv_bad_ixhdr,     kv_short,    kv_write,     kv_make_dat,  kv_make_ix,
    kv_no_leaf,     kv_open_ix,       kv_open_dat, kv_no_mem,    kv_bad_magic, kv_bad_ixmagic,
    kv_bad_version, kv_bad_ixversion, kv_no_split, kv_node_fit,  kv_no_parent, kv_not_excl,
    kv_no_owner,    kv_unlock};

struct fault {
  const char* name;
  dos_op op;         // the kind that fails, or whose calls are cut short
  bool cut;          // a short write instead of a failure
  uint16_t written;  // bytes a cut write transfers
};
const fault faults[] = {
    {"alloc", dos_op_alloc, false, 0},    {"open", dos_op_open, false, 0},
    {"create", dos_op_create, false, 0},  {"read", dos_op_read, false, 0},
    {"write", dos_op_write, false, 0},    {"short write", dos_op_write, true, 3},
    {"full disk", dos_op_write, true, 0}, {"seek", dos_op_seek, false, 0},
    {"rename", dos_op_rename, false, 0},  {"sync", dos_op_sync, false, 0}};

void arm(const fault& f, long k) {
  dos_fault_reset();
  if (f.cut)
    dos_fault_short_write(k, f.written);
  else
    dos_fault_fail(f.op, k);
}

// The names of the files that differ between two snapshots, for reports.
std::string changed(const std::map<std::string, bytes>& a, const std::map<std::string, bytes>& b) {
  std::string names;
  for (const auto& [name, content] : a)
    if (!b.count(name) || b.at(name) != content) names += " " + name;
  for (const auto& [name, content] : b)
    if (!a.count(name)) names += " +" + name;
  return names;
}

df_desc sweep_desc() {
  df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 12}};
  d.keys = {{1, {1}, 0, 1, "ident"}, {2, {2, 1}, 1, 0, "byname"}, {3, {2}, 0, 0, "name"}};
  d.password = "pw";
  const char* names[] = {"adams", "brown", "adams", "zeta", "miller", "brown"};
  for (int32_t i = 0; i < 150; ++i) {
    builder b;
    b.le32((i * 37) % 151).text(names[i % 6], 12);
    d.records.push_back(df_record{b.data()});
  }
  return d;
}

struct build_run {
  int16_t slot;
  int16_t result;  // of the build, or of the open
  int16_t closed;  // of the close (the command does not report it)
};

// kvgen build 1 2 3 2 pw b, as the command runs it.
build_run run_build() {
  nd_key_trim();  // key allocations go to the heap, as in a fresh process
  build_run run{db_open("b", "w", "pw", "e", "r"), 0, 1};
  run.result = run.slot;
  if (run.slot < 0) return run;
  const int16_t list[] = {1, 2, 3, 2};
  run.result = ix_build(run.slot, list, 4, 0);
  run.closed = db_close(run.slot);
  return run;
}

// What a build must leave in the data file: the records from dh_begin on and
// the two counts. The rest of the header is the open's and the close's.
bytes records_and_counts(const bytes& dat) {
  bytes out =
      builder().file32(df_get32(dat, dh_at::numrecs)).file32(df_get32(dat, dh_at::end)).data();
  const bytes records = df_records(dat);
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

std::map<std::string, bytes> significant(const std::map<std::string, bytes>& files) {
  std::map<std::string, bytes> out;
  for (const auto& [name, content] : files)
    out[name] =
        name.find(".i") != std::string::npos ? ix_significant(name) : records_and_counts(content);
  return out;
}

// The files of the directory that are not as before, where index files may
// instead be as a successful build leaves them.
std::string neither_old_nor_new(const std::map<std::string, bytes>& before,
                                const std::map<std::string, bytes>& built) {
  const auto now = dir_files();
  std::string names;
  for (const auto& [name, content] : now) {
    const bool old = before.count(name) && before.at(name) == content;
    const bool made = name.find(".i") != std::string::npos && built.count(name) &&
                      ix_significant(name) == built.at(name);
    if (!old && !made) names += " " + name;
  }
  for (const auto& [name, content] : before)
    if (!now.count(name)) names += " -" + name;
  return names;
}

// A scratch folder as a sweep starts from it: old index files that differ
// from the new ones (built before the last records were there) and counts
// that only a complete walk puts right; beside it, the significant bytes a
// clean build leaves, and the handles open between runs.
struct sweep_start {
  scratch_dir dir;
  std::map<std::string, bytes> before;
  std::map<std::string, bytes> built;
  int handles = 0;

  sweep_start() {
    df_desc d = sweep_desc();
    bytes full = df_bytes(d);
    df_patch32(full, dh_at::numrecs, 7);
    df_patch32(full, dh_at::end, df_get32(full, dh_at::begin));
    d.records.resize(100);
    write_file("b.dat", df_bytes(d));
    EXPECT_EQ(run_build().result, 1);
    before = dir_files();
    before["b.dat"] = full;
    restore_dir(before);
    EXPECT_EQ(run_build().result, 1);
    built = significant(dir_files());
    EXPECT_NE(before.at("b.i1"), read_file("b.i1"));
    handles = dos_open_handles();
  }
};

TEST(FaultSweep, FailedBuildLeavesEveryFileAsItWas) {
  const sweep_start start;
  const auto& before = start.before;
  const auto& built = start.built;

  for (const fault& f : faults) {
    restore_dir(before);
    dos_fault_reset();
    ASSERT_EQ(run_build().result, 1);
    const long calls = dos_calls(f.op);
    // Each new index file, the data file before and after its header takes
    // the counts, and the folder after the renames.
    EXPECT_TRUE(f.op != dos_op_sync || calls == 3 + 2 + 1) << calls;
    int failures = 0;
    for (long k = 1; k <= calls; ++k) {
      restore_dir(before);
      arm(f, k);
      build_run run = run_build();
      dos_fault_reset();
      const int16_t r = run.result;
      ASSERT_TRUE(r == 1 || catalogue.count(r)) << f.name << " " << k << ": " << r;
      if (run.closed < 0) {
        // The fault hit the close: the build had succeeded, the close is done
        // again for the runs that follow.
        EXPECT_EQ(r, 1) << f.name << " " << k;
        EXPECT_EQ(db_close(run.slot), 1) << f.name << " " << k;
      }
      EXPECT_EQ(dos_open_handles(), start.handles) << f.name << " " << k;
      if (r == 1) {
        EXPECT_TRUE(significant(dir_files()) == built) << f.name << " " << k;
      } else if (f.op == dos_op_sync && k == calls) {
        // The folder's sync after the renames: the new files are all in
        // place, and the failure is reported.
        failures++;
        EXPECT_EQ(r, kv_write);
        EXPECT_TRUE(significant(dir_files()) == built);
      } else if (f.op == dos_op_rename) {
        // The new files are put in place one by one: those renamed before
        // the failure stay, each whole and agreeing with the records.
        failures++;
        EXPECT_EQ(neither_old_nor_new(before, built), "") << f.name << " " << k << ": " << r;
      } else {
        failures++;
        EXPECT_TRUE(f.op != dos_op_sync || r == kv_write) << k << ": " << r;
        EXPECT_EQ(changed(before, dir_files()), "") << f.name << " " << k << ": " << r;
      }
    }
    EXPECT_GT(failures, 0) << f.name;
  }
  restore_dir(before);
  ASSERT_EQ(run_build().result, 1);
  EXPECT_TRUE(significant(dir_files()) == built);
}

// A failed build leaves nothing of its own in the open database: a second
// build in the same open succeeds and writes what a build in a fresh open
// writes. The budget is small, so that blocks leave the cache during it.
// One case for each way of building and each kind of fault.
struct build_way {
  const char* name;
  int16_t workers;
  int16_t ranges;  // ix_set_ranges
  int64_t budget;  // bytes, -1 for the default
};
// Record by record with one worker and two; by ranges, the records
// streamed through the files (the small budget) or kept in memory.
const build_way build_ways[] = {{"OneWorker", 1, -1, 8 << 10},
                                {"TwoWorkers", 2, -1, 8 << 10},
                                {"RangesStreamed", 2, 1, 8 << 10},
                                {"RangesInMemory", 2, 1, -1}};

class BuildAgain : public ::testing::TestWithParam<std::tuple<build_way, fault>> {
 protected:
  void TearDown() override {
    dos_fault_reset();
    ix_set_workers(0);
    ix_set_ranges(0);
    nd_cache_set_budget(-1);
  }
};

TEST_P(BuildAgain, BuildAgainInTheSameOpenAfterAFailedBuild) {
  const auto& [w, f] = GetParam();
  const sweep_start start;
  const auto& before = start.before;
  const auto& built = start.built;
  const int16_t failing[] = {2, 3}, again[] = {1, 2};
  const int16_t workers = w.workers;
  ix_set_workers(workers);
  ix_set_ranges(w.ranges);
  nd_cache_set_budget(w.budget);
  restore_dir(before);
  int16_t slot = db_open("b", "w", "pw", "e", "r");
  ASSERT_GE(slot, 0);
  dos_fault_reset();
  ASSERT_EQ(ix_build(slot, failing, 2, 0), 1);
  const long calls = dos_calls(f.op);
  ASSERT_EQ(db_close(slot), 1);
  for (long k = 1; k <= calls; ++k) {
    restore_dir(before);
    nd_key_trim();
    slot = db_open("b", "w", "pw", "e", "r");
    ASSERT_GE(slot, 0);
    arm(f, k);
    const int16_t first = ix_build(slot, failing, 2, 0);
    dos_fault_reset();
    const std::string where = std::string(f.name) + " " + std::to_string(k) + ", " +
                              std::to_string(workers) + " workers, ranges " +
                              std::to_string(w.ranges) + ", budget " + std::to_string(w.budget) +
                              ", first build " + std::to_string(first);
    EXPECT_EQ(ix_build(slot, again, 2, 0), 1) << where;
    EXPECT_EQ(db_close(slot), 1) << where;
    EXPECT_EQ(dos_open_handles(), start.handles) << where;
    const auto now = significant(dir_files());
    for (const char* name : {"b.dat", "b.i1", "b.i2"})
      EXPECT_TRUE(now.count(name) && now.at(name) == built.at(name)) << name << ", " << where;
    // Index 3 was only in the first build: old, or new where it got so far.
    const bytes i3 = read_file("b.i3");
    EXPECT_TRUE(i3 == before.at("b.i3") || ix_significant("b.i3") == built.at("b.i3")) << where;
    EXPECT_EQ(now.size(), built.size()) << where;  // no temporary file left
  }
}

// Case names such as TwoWorkers_FullDisk: letters and digits only.
std::string build_again_name(const ::testing::TestParamInfo<BuildAgain::ParamType>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + "_";
  bool upper = true;
  for (const char* c = std::get<1>(info.param).name; *c != 0; ++c) {
    if (*c == ' ') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, BuildAgain,
                         ::testing::Combine(::testing::ValuesIn(build_ways),
                                            ::testing::ValuesIn(faults)),
                         build_again_name);

TEST(FaultSweep, FailedCreateLeavesNoFile) {
  scratch_dir dir;
  write_text("c.dd", "id l\nname c 12\nkeys\nuy byid 1: id\ncy byname 2: name id\n");
  const auto before = dir_files();
  ASSERT_EQ(db_create("c", "i", "c", "pw"), 1);
  const auto made = dir_files();
  const int handles = dos_open_handles();

  for (const fault& f : faults) {
    restore_dir(before);
    dos_fault_reset();
    ASSERT_EQ(db_create("c", "i", "c", "pw"), 1);
    const long calls = dos_calls(f.op);
    for (long k = 1; k <= calls; ++k) {
      restore_dir(before);
      arm(f, k);
      int16_t r = db_create("c", "i", "c", "pw");
      dos_fault_reset();
      ASSERT_TRUE(r == 1 || catalogue.count(r)) << f.name << " " << k << ": " << r;
      EXPECT_EQ(dos_open_handles(), handles) << f.name << " " << k;
      EXPECT_EQ(changed(r == 1 ? made : before, dir_files()), "")
          << f.name << " " << k << ": " << r;
    }
  }
  restore_dir(before);
  ASSERT_EQ(db_create("c", "i", "c", "pw"), 1);
  EXPECT_TRUE(dir_files() == made);
}

}  // namespace
