// Block cache records carved from page areas.
#include "engine/index/ndslab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/dos.h"

namespace {

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

TEST(NdSlab, RecordsAreZeroAlignedApartAndTakenAgainOnceGivenBack) {
  const size_t size = 48 + 1024;
  // More than the first areas hold, so that the slab grows.
  std::vector<void*> records;
  std::set<uintptr_t> starts;
  for (int i = 0; i < 3000; i++) {
    void* r = nd_slab_take(size);
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 64, 0u) << i;
    EXPECT_TRUE(all_zero(r, size)) << i;
    std::memset(r, 0xA5, size);
    starts.insert(reinterpret_cast<uintptr_t>(r));
    records.push_back(r);
  }
  // No two records overlap.
  uintptr_t last = 0;
  for (uintptr_t s : starts) {
    EXPECT_GE(s, last);
    last = s + size;
  }
  // A record given back is the next one taken, cleared.
  nd_slab_give(records[17], size);
  void* again = nd_slab_take(size);
  EXPECT_EQ(again, records[17]);
  EXPECT_TRUE(all_zero(again, size));
  for (void* r : records) nd_slab_give(r, size);
  // Everything is back: the areas went, and the slab starts afresh.
  void* fresh = nd_slab_take(size);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(all_zero(fresh, size));
  nd_slab_give(fresh, size);
}

TEST(NdSlab, NoAreaOrTooManySizesLeaveTheCallerToTheHeap) {
  dos_fault_fail(dos_op_alloc, 1);
  EXPECT_EQ(nd_slab_take(1088), nullptr);
  dos_fault_reset();
  // Four sizes at once are served, a fifth is not.
  std::vector<void*> held;
  for (size_t size : {128u, 256u, 512u, 1088u}) {
    held.push_back(nd_slab_take(size));
    EXPECT_NE(held.back(), nullptr) << size;
  }
  EXPECT_EQ(nd_slab_take(2048), nullptr);
  size_t sizes[] = {128, 256, 512, 1088};
  for (size_t i = 0; i < held.size(); i++) nd_slab_give(held[i], sizes[i]);
  // Once those are back, the fifth size has room.
  void* r = nd_slab_take(2048);
  EXPECT_NE(r, nullptr);
  nd_slab_give(r, 2048);
}

#if defined(__SANITIZE_ADDRESS__)
// The address checker guards slab records as it guards heap blocks.
TEST(NdSlabDeathTest, TouchingPastARecordOrAGivenBackOneIsCaught) {
  const size_t size = 1088;
  auto* r = static_cast<volatile uint8_t*>(nd_slab_take(size));
  ASSERT_NE(r, nullptr);
  EXPECT_DEATH(r[size] = 1, "");
  nd_slab_give(const_cast<uint8_t*>(r), size);
  EXPECT_DEATH(r[100] = 1, "");
}
#endif

}  // namespace
