/*
 * Checks a doubly linked list whose links sit inside the records, so that it allocates nothing and
 * the records can live on the stack. The tests push, move and remove records, then walk the list
 * to compare the order and verify the links both ways.
 */
#include "engine/storage/lru.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct rec {
  int id;
  lru_link<rec> link;
};
using list = lru_list<rec, &rec::link>;

// Follows the older links and checks at each record that newer leads back to the one before, and
// at the end that back is the last record reached. An empty list must have a null back.
std::vector<int> front_to_back(const list& l) {
  std::vector<int> ids;
  const rec* last = nullptr;
  for (const rec* r = l.front; r; r = list::older(r)) {
    EXPECT_EQ(list::newer(r), last) << "back link of " << r->id;
    ids.push_back(r->id);
    last = r;
  }
  EXPECT_EQ(l.back, last);
  return ids;
}

TEST(LruList, MovesKeepBothDirectionsAndEnds) {
  rec r[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  list l;
  for (rec& x : r) l.push_front(&x);
  EXPECT_EQ(front_to_back(l), (std::vector<int>{3, 2, 1, 0}));
  l.move_to_front(&r[0]);
  EXPECT_EQ(front_to_back(l), (std::vector<int>{0, 3, 2, 1}));
  l.move_to_back(&r[3]);
  EXPECT_EQ(front_to_back(l), (std::vector<int>{0, 2, 1, 3}));
  // Moving a record to the end it already occupies must not unlink it from itself.
  l.move_to_back(&r[3]);  // already there
  l.move_to_front(&r[0]);
  EXPECT_EQ(front_to_back(l), (std::vector<int>{0, 2, 1, 3}));
  l.remove(&r[0]);
  l.remove(&r[3]);
  EXPECT_EQ(front_to_back(l), (std::vector<int>{2, 1}));
  l.push_back(&r[0]);
  EXPECT_EQ(front_to_back(l), (std::vector<int>{2, 1, 0}));
}

TEST(LruList, AnUnlinkedRecordIsKnownAndRemovingItAgainChangesNothing) {
  rec a{0, {}}, b{1, {}};
  list l;
  EXPECT_FALSE(l.on_list(&a));
  l.push_front(&a);
  EXPECT_TRUE(l.on_list(&a));  // alone: no links, but the front
  l.push_front(&b);
  l.remove(&a);
  EXPECT_FALSE(l.on_list(&a));
  l.remove(&a);
  EXPECT_EQ(front_to_back(l), (std::vector<int>{1}));
  l.remove(&b);
  // The second removal finds the list empty and must leave both ends null.
  l.remove(&b);
  EXPECT_EQ(l.front, nullptr);
  EXPECT_EQ(l.back, nullptr);
  l.move_to_back(&a);  // an unlinked record goes straight on
  EXPECT_EQ(front_to_back(l), (std::vector<int>{0}));
}

#ifndef NDEBUG
// A debug build stops at a record pushed while it is on the list, which
// would otherwise cut the list in two.
TEST(LruListDeathTest, PushingALinkedRecordStops) {
  rec a{0, {}}, b{1, {}};
  list l;
  l.push_front(&a);
  l.push_front(&b);
  // The death check runs in a child process, so the list here is intact for the next one.
  EXPECT_DEATH(l.push_front(&a), "assertion failed: !on_list");
  EXPECT_DEATH(l.push_back(&b), "assertion failed: !on_list");
}
#endif

}  // namespace
