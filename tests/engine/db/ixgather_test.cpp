// The pairs made on several threads: the keys and addresses the walk would
// make itself, across many small parts, arrays that grow (and move) while
// parts are in flight, an index that goes over its limit, file form, and
// helpers the system refuses.
#include "engine/db/ixgather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "platform/dos.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

using namespace kvtest;

namespace {

bytes name_of(int i) {
  std::string s = "n" + std::to_string((i * 7919) % 1009);
  s.resize(10, ' ');
  return bytes(s.begin(), s.end());
}

// id (l) then name (c x 10), in memory form or file form.
bytes body(int i, bool file_form) {
  bytes b =
      file_form ? builder().file32(i * 31 - 5000).data() : builder().le32(i * 31 - 5000).data();
  bytes n = name_of(i);
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

struct gather_case {
  const char* name;
  int32_t part_bytes;
  int16_t threads;
  int64_t expect;  // of index 1's pairs; index 2 always expects them all
  int64_t most;    // of index 1's pairs
  bool refused;    // no helper starts
};

class Gather : public ::testing::TestWithParam<std::tuple<gather_case, bool>> {};

TEST_P(Gather, MakesThePairsOfTheWalk) {
  const gather_case& g = std::get<0>(GetParam());
  const bool file_form = std::get<1>(GetParam());
  constexpr int records = 3000;
  scratch_dir dir;
  df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 10}};
  d.keys = {{1, {1}, 0, 1, "ident"}, {2, {2, 1}, 1, 0, "byname"}};
  d.password = "pw";
  d.convert = file_form;
  for (int i = 0; i < records; i++) d.records.push_back(df_record{body(i, file_form)});
  const df_layout layout = df_write("g", d);
  const int16_t slot = db_open("g", "w", "pw", "e", "r");
  ASSERT_GE(slot, 0);
  ASSERT_EQ(db_select(slot), 1);
  db_slot* db = db_cur;
  ix_slot* ixs[2];
  ixr_keys keys[2];
  for (int16_t i = 0; i < 2; i++) {
    ASSERT_GE(ix_select(static_cast<int16_t>(i + 1)), 0);
    ixs[i] = ix_cur;
    keys[i].keylen = ix_cur->ix_keylen;
    keys[i].most = i == 0 ? g.most : records;
    keys[i].expect = i == 0 ? g.expect : records;
  }
  dos_fault_reset();
  if (g.refused) dos_fault_fail(dos_op_thread, 1, true);
  ixg_crew* c = ixg_start(db, ixs, keys, 2, g.threads, g.part_bytes);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < records; i++) ixg_add(c, d.records[i].body.data(), layout.records[i]);
  ixg_end(c);
  dos_fault_reset();

  for (int16_t k = 0; k < 2; k++) {
    const bool over = k == 0 && g.most < records;
    EXPECT_EQ(keys[k].over, over) << g.name << ", index " << k + 1;
    if (over) {
      EXPECT_EQ(keys[k].keys, nullptr);
      continue;
    }
    ASSERT_EQ(keys[k].count, records) << g.name;
    ASSERT_EQ(ix_select(static_cast<int16_t>(k + 1)), 1);
    std::vector<uint8_t> want(static_cast<size_t>(keys[k].keylen) + 1);
    for (int i = 0; i < records; i++) {
      const bytes memory = body(i, false);
      ix_put_key(memory.data(), want.data(), 1);
      const uint8_t* got = keys[k].keys + static_cast<int64_t>(i) * keys[k].keylen;
      ASSERT_EQ(bytes(got, got + keys[k].keylen), bytes(want.begin(), want.end() - 1))
          << g.name << ", index " << k + 1 << ", record " << i;
      ASSERT_EQ(keys[k].addrs[i], layout.records[i]) << g.name << ", record " << i;
    }
  }
  for (ixr_keys& k : keys) ixr_release(&k);
  db_close(slot);
}

const gather_case gather_cases[] = {
    // Parts of a few records; the first room too small, so the arrays grow
    // (and move) with parts in flight.
    {"small_parts_growing", 64, 4, 0, 1 << 20, false},
    {"one_part", ixg_part_bytes, 4, 0, 1 << 20, false},
    {"over_its_limit", 64, 4, 0, 1500, false},
    {"helpers_refused", 64, 4, 3000, 1 << 20, true},
};

std::string gather_name(const ::testing::TestParamInfo<std::tuple<gather_case, bool>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "_file" : "_memory");
}

INSTANTIATE_TEST_SUITE_P(Cases, Gather,
                         ::testing::Combine(::testing::ValuesIn(gather_cases), ::testing::Bool()),
                         gather_name);

}  // namespace
