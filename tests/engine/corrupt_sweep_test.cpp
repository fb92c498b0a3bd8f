// Damaged files from outside: a sweep of seeded byte mutations over a data
// file's description and records and over an index file. Whatever the damage,
// the engine answers with a code or works, never crashes or hangs (the
// sanitizer build watches memory), and never changes a record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/index/btree.h"
#include "tests/engine/data/check_verdict.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

using namespace kvtest;

namespace {

constexpr size_t header_end = 4 + 98;  // the only bytes a build may rewrite

bytes record_body(int32_t id, const std::string& name) {
  builder b;
  b.le32(id);
  std::string n = name;
  n.resize(12, ' ');
  b.raw(bytes(n.begin(), n.end()));
  return b.data();
}

df_desc ledger() {
  df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 12}};
  d.keys = {{1, {1}, 0, 1, "ident"}, {2, {2, 1}, 1, 0, "byname"}, {3, {2}, 0, 0, "name"}};
  d.password = "pw";
  const char* names[] = {"adams", "brown", "adams", "zeta", "miller", "brown"};
  for (int i = 0; i < 60; ++i) {
    d.records.push_back({record_body(1000 - i, names[i % 6])});
    if (i % 7 == 3) d.records.push_back({bytes(5, 0), 0, 0, true});
  }
  return d;
}

bytes tail_from(const bytes& b, size_t at) {
  return at < b.size() ? bytes(b.begin() + static_cast<long>(at), b.end()) : bytes();
}

// Flips 1 to 4 bytes of b inside [lo, hi).
void mutate(bytes& b, size_t lo, size_t hi, std::mt19937& rng) {
  if (hi > b.size()) hi = b.size();
  if (lo >= hi) return;
  std::uniform_int_distribution<size_t> where(lo, hi - 1);
  std::uniform_int_distribution<int> value(0, 255);
  std::uniform_int_distribution<int> times(1, 4);
  for (int n = times(rng); n > 0; --n) b[where(rng)] = static_cast<uint8_t>(value(rng));
}

// KAVEL_SWEEP_ROUNDS raises the number of rounds for a longer hunt by hand.
int rounds(int usual) {
  const char* v = std::getenv("KAVEL_SWEEP_ROUNDS");
  return v ? std::atoi(v) : usual;
}

int16_t build_all(int16_t slot) {
  static const int16_t all[] = {1, 2, 3};
  return ix_build(slot, all, 3, 1);
}

TEST(CorruptSweep, DamagedDataFileIsRefusedOrRebuiltWithoutTouchingRecords) {
  scratch_dir dir;
  const df_layout layout = df_write("db", ledger());
  const bytes pristine = read_file("db.dat");
  std::mt19937 rng(20261223);
  int opened = 0, refused = 0;
  for (int round = 0, last = rounds(400); round < last; ++round) {
    bytes damaged = pristine;
    // Half the rounds damage the description, half the records.
    if (round % 2 == 0)
      mutate(damaged, 0, static_cast<size_t>(layout.begin), rng);
    else
      mutate(damaged, static_cast<size_t>(layout.begin), damaged.size(), rng);
    write_file("db.dat", damaged);
    int16_t slot = db_open("db", "w", "pw", "e", "r");
    if (slot >= 0) {
      ++opened;
      const int16_t built = build_all(slot);
      db_close(slot);
      EXPECT_EQ(tail_from(read_file("db.dat"), header_end), tail_from(damaged, header_end))
          << "round " << round;
      // The check and the build agree: what the build accepted, the check
      // does not send back to the build.
      if (built == 1) {
        EXPECT_NE(check_calls_for("db", "pw"), ck_rebuild) << "round " << round;
      }
    } else {
      ++refused;
      EXPECT_EQ(read_file("db.dat"), damaged) << "round " << round << " code " << slot;
    }
    for (int16_t n = 0; n < db_slot_count; ++n) ASSERT_EQ(db_slots[n].db_inuse, 0) << round;
  }
  // Both outcomes must have been reached, or the sweep proves little.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

TEST(CorruptSweep, DamagedIndexFileAnswersSearchesWithCodes) {
  scratch_dir dir;
  df_write("db", ledger());
  int16_t slot = db_open("db", "w", "pw", "e", "r");
  ASSERT_GE(slot, 0);
  ASSERT_EQ(build_all(slot), 1);
  db_close(slot);
  const bytes dat = read_file("db.dat");
  const bytes pristine = read_file("db.i2");
  ASSERT_GT(pristine.size(), 1024u);

  std::mt19937 rng(7);
  int answered = 0, failed = 0;
  const char* names[] = {"adams", "brown", "nobody", "zeta", "", "miller"};
  for (int round = 0, last = rounds(300); round < last; ++round) {
    bytes damaged = pristine;
    mutate(damaged, 0, damaged.size(), rng);
    write_file("db.i2", damaged);
    slot = db_open("db", "r", "pw", "s", "r");
    ASSERT_GE(slot, 0);
    for (int k = 0; k < 6; ++k) {
      bytes rec = record_body(0, names[k]);
      int16_t r = ix_find(slot, 2, rec.data());
      EXPECT_TRUE((r >= 0 && r <= 4) || r < -1) << "round " << round << " result " << r;
      ++(r >= 0 ? answered : failed);
    }
    db_close(slot);
    EXPECT_EQ(tail_from(read_file("db.dat"), header_end), tail_from(dat, header_end));
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
