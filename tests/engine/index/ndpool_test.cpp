#include "engine/index/ndpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/data/dbfile.h"
#include "engine/db/dbopen.h"
#include "engine/index/ndcache.h"
#include "engine/storage/bc.h"
#include "platform/dos.h"
#include "tests/engine/index/ixpool_support.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace {

using kvix::hand_index;
using kvix::hdr_desc;
using kvix::key_of;
using kvix::raw_entry;
using kvtest::bytes;

// An index file whose tree is a chain: `levels` nodes, one per level in
// blocks 1..levels, each inner node with one entry naming the next block,
// and a leaf with two entries. Keys are 8 bytes, uncompressed.
bytes chain_index(int levels, const std::string& tag = "K") {
  std::vector<bytes> blocks;
  const bytes key = key_of((tag + "0000000").substr(0, 8));
  for (int level = 0; level < levels; ++level) {
    if (level + 1 < levels) {
      blocks.push_back(kvix::node_bytes({{key, level + 2, 4096}}));
    } else {
      bytes second = key;
      second[7] = '9';
      blocks.push_back(kvix::node_bytes({{key, no_addr, 4096}, {second, no_addr, 4200}}));
    }
  }
  return kvix::index_file({.root = 1, .end = levels + 1}, blocks);
}

// The recency list read from the least recently used end, checking that the
// links agree in both directions.
std::vector<int16_t> list_order() {
  std::vector<int16_t> ids;
  const node_buf* newer_seen = nullptr;
  for (const node_buf* b = nd_recency.back; b != nullptr; b = b->nd_link.newer) {
    EXPECT_EQ(b->nd_link.older, newer_seen) << "back link of " << b->nd_id;
    ids.push_back(b->nd_id);
    newer_seen = b;
    if (ids.size() > nd_pool_size) break;
  }
  EXPECT_EQ(newer_seen, nd_recency.front);
  return ids;
}

class NdPoolTest : public ::testing::Test {
 protected:
  // The engine's own pool, put back into its start-up order for each test.
  void SetUp() override {
    ASSERT_EQ(db_init(), 0);
    kvix::pool_reset();
  }
  void TearDown() override {
    dos_fault_reset();
    dos_set_write_observer(nullptr, nullptr);
    kvix::pool_reset();
  }
  kvtest::scratch_dir dir_;
};

TEST_F(NdPoolTest, BuffersComeInStartOrderAndAReleasedOneComesBackFirst) {
  hand_index t("none");
  std::vector<node_buf*> got;
  for (int i = 0; i < 3; ++i) got.push_back(nd_get());
  ASSERT_NE(got[2], nullptr);
  EXPECT_EQ(got[0]->nd_id, 0);
  EXPECT_EQ(got[1]->nd_id, 1);
  EXPECT_EQ(got[2]->nd_id, 2);
  EXPECT_EQ(nd_recency.front, got[2]);
  EXPECT_EQ(got[1]->nd_owner, &t.ix);
  EXPECT_EQ(got[1]->nd_size, 12);
  EXPECT_EQ(got[1]->nd_block, no_addr);
  EXPECT_EQ(got[1]->nd_level, -1);

  nd_release(got[1]);
  EXPECT_EQ(got[1]->nd_owner, nullptr);
  EXPECT_EQ(nd_recency.back, got[1]);
  EXPECT_EQ(nd_get(), got[1]);
  EXPECT_EQ(nd_get()->nd_id, 3);
}

TEST_F(NdPoolTest, RecencyListMovesKeepBothDirectionsLinked) {
  std::vector<int16_t> order = list_order();
  ASSERT_EQ(order.size(), 20u);
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.back(), 19);

  nd_touch(&nd_pool[19]);  // already newest: no change
  nd_touch(&nd_pool[0]);   // oldest to newest
  nd_retire(&nd_pool[7]);  // middle to oldest
  nd_retire(&nd_pool[7]);
  nd_unlink(&nd_pool[19]);
  nd_unlink(&nd_pool[7]);  // the oldest end
  order = list_order();
  std::vector<int16_t> expect = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0};
  EXPECT_EQ(order, expect);
  EXPECT_EQ(nd_pool[19].nd_link.newer, nullptr);
  EXPECT_EQ(nd_pool[19].nd_link.older, nullptr);

  nd_retire(&nd_pool[19]);
  nd_touch(&nd_pool[7]);
  order = list_order();
  expect.insert(expect.begin(), 19);
  expect.push_back(7);
  EXPECT_EQ(order, expect);
}

TEST_F(NdPoolTest, ReleaseFreesKeysAndClearsOnlyItsOwnPathRow) {
  kvtest::write_file("t.i1", chain_index(2));
  hand_index t("t.i1");
  const int16_t id = nd_read(2, 1);
  ASSERT_GE(id, 0);
  EXPECT_EQ(nd_pool[id].nd_count, 2);
  // A row that names another buffer is left alone.
  t.ix.ix_path[1].buffer = static_cast<int16_t>((id + 1) % nd_pool_size);
  nd_release(&nd_pool[id]);
  EXPECT_EQ(t.ix.ix_path[1].buffer, (id + 1) % nd_pool_size);
  EXPECT_TRUE(kvix::pool_idle());

  t.ix.ix_path[1] = {-1, no_addr};
  const int16_t again = nd_read(2, 1);
  ASSERT_GE(again, 0);
  nd_release(&nd_pool[again]);
  EXPECT_EQ(t.ix.ix_path[1].buffer, -1);
  EXPECT_EQ(t.ix.ix_path[1].block, 2);  // the block number stays
}

TEST_F(NdPoolTest, PathNodeIsTrustedOnlyUnderTheLockOrReadOnly) {
  kvtest::write_file("t.i1", chain_index(2));
  const struct {
    const char* what;
    int16_t flags;
    long reads_read, reads_at_level;
  } cases[] = {
      {"locked", ds_open | ds_locked, 0, 0},
      {"unlocked", ds_open, 1, 1},
      {"read only", ds_open | ds_read, 1, 0},
  };
  for (const auto& c : cases) {
    hand_index t("t.i1", 8, 0, c.flags);
    const int16_t id = nd_read(1, 0);
    ASSERT_GE(id, 0) << c.what;
    EXPECT_EQ(t.ix.ix_path[0].buffer, id);
    EXPECT_EQ(t.ix.ix_path[0].block, 1);
    EXPECT_EQ(nd_pool[id].nd_level, 0);
    EXPECT_EQ(nd_pool[id].nd_block, 1);
    dos_fault_reset();
    const int16_t second = nd_read(1, 0);
    EXPECT_GE(second, 0) << c.what;
    EXPECT_EQ(dos_calls(dos_op_read), c.reads_read) << c.what;
    if (c.reads_read == 0) {
      EXPECT_EQ(second, id);
    }
    dos_fault_reset();
    EXPECT_GE(nd_at_level(0), 0) << c.what;
    EXPECT_EQ(dos_calls(dos_op_read), c.reads_at_level) << c.what;
  }
}

#ifndef NDEBUG
// A debug build stops at a path row naming a buffer that does not stand
// there, before a search reads another node's keys through it.
using NdPoolDeathTest = NdPoolTest;
TEST_F(NdPoolDeathTest, PathRowNamingABufferNotOnThePathStops) {
  kvtest::write_file("t.i1", chain_index(2));
  hand_index t("t.i1");
  const int16_t id = nd_read(2, 1);
  ASSERT_GE(id, 0);
  const auto free_one = static_cast<int16_t>((id + 1) % nd_pool_size);
  t.ix.ix_path[1].buffer = free_one;
  EXPECT_DEATH(nd_at_level(1), "assertion failed: nd_row_holds");
  EXPECT_DEATH(nd_read(2, 1), "assertion failed: nd_row_holds");
  t.ix.ix_path[1].buffer = id;
}
#endif

TEST_F(NdPoolTest, RereadWritesAChangedNodeFirst) {
  kvtest::write_file("t.i1", chain_index(2));
  hand_index t("t.i1", 8, 0, ds_open);
  const int16_t id = nd_read(2, 1);
  ASSERT_GE(id, 0);
  nd_pool[id].nd_entries[1].nd_recaddr = 0x0BADF00D;
  nd_pool[id].nd_dirty = 1;
  const int16_t again = nd_read(2, 1);
  ASSERT_GE(again, 0);
  EXPECT_EQ(nd_pool[again].nd_entries[1].nd_recaddr, 0x0BADF00D);
  EXPECT_EQ(nd_pool[again].nd_dirty, 0);

  // When that write fails the node stays, dirty, on its row.
  nd_pool[again].nd_dirty = 1;
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(nd_read(2, 1), kv_write);
  EXPECT_EQ(t.ix.ix_path[1].buffer, again);
  EXPECT_EQ(nd_pool[again].nd_dirty, 1);
  EXPECT_EQ(nd_pool[again].nd_count, 2);
}

TEST_F(NdPoolTest, UnreadableBlocksAreRefused) {
  bytes file = chain_index(2);
  // Block 3 is malformed: a count of 200.
  bytes bad = kvix::node_bytes({}, no_addr, no_addr, 12, 200);
  file.insert(file.end(), bad.begin(), bad.end());
  // Block 4 is cut short.
  file.resize(file.size() + 500, 0);
  kvtest::write_file("t.i1", file);
  const struct {
    const char* what;
    int32_t block;
    int16_t level;
    bool fail_read;
    int16_t expect;
  } cases[] = {
      {"the header block", 0, 0, false, kv_bad_ixhdr},
      {"negative block", -5, 0, false, kv_bad_ixhdr},
      {"offset beyond 32 bits", 0x7FFFFF, 0, false, kv_bad_ixhdr},
      {"past the end", 9, 0, false, kv_bad_ixhdr},
      {"cut short", 4, 0, false, kv_bad_ixhdr},
      {"read refused", 1, 0, true, kv_bad_ixhdr},
      {"malformed", 3, 0, false, kv_bad_node},
      {"level 8", 1, 8, false, kv_bad_ixhdr},
      {"level -1", 1, -1, false, kv_bad_ixhdr},
  };
  for (const auto& c : cases) {
    hand_index t("t.i1");
    if (c.fail_read) dos_fault_fail(dos_op_read, 1);
    EXPECT_EQ(nd_read(c.block, c.level), c.expect) << c.what;
    dos_fault_reset();
    EXPECT_EQ(t.ix.ix_path[0].buffer, -1) << c.what;
    EXPECT_EQ(t.ix.ix_path[0].block, no_addr) << c.what;
    EXPECT_TRUE(kvix::pool_idle()) << c.what;
  }
  hand_index t("t.i1");
  EXPECT_EQ(nd_at_level(3), kv_bad_ixhdr);  // a row without a block
}

class NdWriteTest : public NdPoolTest {
 protected:
  void SetUp() override {
    NdPoolTest::SetUp();
    kvtest::write_file("t.i1", chain_index(2));
    before_ = kvtest::read_file("t.i1");
  }
  // A changed leaf of the index selected.
  static node_buf* dirty_leaf(hand_index&) {
    const int16_t id = nd_read(2, 1);
    EXPECT_GE(id, 0);
    node_buf* b = &nd_pool[id];
    b->nd_entries[0].nd_recaddr = 0x01020304;
    b->nd_dirty = 1;
    return b;
  }
  bytes before_;
};

TEST_F(NdWriteTest, WritesTheWholeBlockInPlace) {
  hand_index t("t.i1", 8, 0, ds_open);
  node_buf* b = dirty_leaf(t);
  dos_fault_reset();
  EXPECT_EQ(nd_write(b), 1);
  EXPECT_EQ(b->nd_dirty, 0);
  EXPECT_EQ(dos_calls(dos_op_write), 1);
  bytes after = kvtest::read_file("t.i1");
  ASSERT_EQ(after.size(), before_.size());
  bytes expect = before_;
  const size_t recaddr_at = 2048 + 12 + 8 + 4;
  const bytes le = {0x04, 0x03, 0x02, 0x01};
  std::copy(le.begin(), le.end(), expect.begin() + recaddr_at);
  EXPECT_EQ(after, expect);

  dos_fault_reset();
  EXPECT_EQ(nd_write(b), 1);  // clean: nothing to do
  EXPECT_EQ(dos_calls(dos_op_write), 0);
}

TEST_F(NdWriteTest, BytesBehindTheNodeAreWrittenAsZeros) {
  hand_index t("t.i1", 8, 0, ds_open);
  node_buf* b = dirty_leaf(t);
  ASSERT_EQ(nd_write(b), 1);
  // Whatever the shared encode buffer held before stays out of the block.
  std::memset(nd_encbuf, 0xAB, static_cast<size_t>(nd_encsize));
  b->nd_dirty = 1;
  ASSERT_EQ(nd_write(b), 1);
  const bytes after = kvtest::read_file("t.i1");
  ASSERT_GE(after.size(), 3072u);
  for (size_t i = 2048 + static_cast<size_t>(b->nd_size); i < 3072; ++i)
    ASSERT_EQ(after[i], 0) << i;
  EXPECT_EQ(after[2048 + b->nd_size - 1], before_[2048 + b->nd_size - 1]);
}

TEST_F(NdWriteTest, FailuresLeaveTheNodeDirtyAndTheFileUnchanged) {
  const struct {
    const char* what;
    void (*arrange)(node_buf*);
    int16_t expect;
  } cases[] = {
      {"size disagrees", [](node_buf* b) { b->nd_size = static_cast<int16_t>(b->nd_size + 1); },
       kv_node_fit},
      // Never -1: a search would take that for a status.
      {"write refused", [](node_buf*) { dos_fault_fail(dos_op_write, 1); }, kv_write},
      {"write cut short", [](node_buf*) { dos_fault_short_write(1, 100); }, kv_write},
      {"no encode buffer",
       [](node_buf*) {
         vf_release(nd_encbuf);
         nd_encsize = 0;
         dos_fault_fail(dos_op_alloc, 1);
       },
       kv_no_mem},
      {"header block", [](node_buf* b) { b->nd_block = 0; }, kv_bad_ixhdr},
  };
  for (const auto& c : cases) {
    kvtest::write_file("t.i1", before_);
    hand_index t("t.i1", 8, 0, ds_open);
    node_buf* b = dirty_leaf(t);
    const int32_t block = b->nd_block;
    c.arrange(b);
    EXPECT_EQ(nd_write(b), c.expect) << c.what;
    EXPECT_EQ(b->nd_dirty, 1) << c.what;
    dos_fault_reset();
    b->nd_block = block;
    if (c.expect != kv_write) {
      EXPECT_EQ(kvtest::read_file("t.i1"), before_) << c.what;
    }
    b->nd_dirty = 0;
  }
  EXPECT_EQ(nd_encsize, 0);
  hand_index t("t.i1", 8, 0, ds_open);
  node_buf* b = dirty_leaf(t);
  EXPECT_EQ(nd_write(b), 1);
  EXPECT_EQ(nd_encsize, 1034);
}

TEST_F(NdWriteTest, DirtyBufferWithoutOwnerIsRefused) {
  node_buf b{};
  b.nd_dirty = 1;
  EXPECT_EQ(nd_write(&b), kv_no_owner);
}

TEST_F(NdWriteTest, BufferTakenFromAnotherIndexIsWrittenWithThatIndexsForm) {
  // Index a has 8-byte uncompressed keys; index b 4-byte compressed ones.
  hand_index a("t.i1", 8, 0, ds_open);
  node_buf* leaf = dirty_leaf(a);
  for (int16_t i = 0; i < nd_pool_size; ++i)
    if (&nd_pool[i] != leaf) nd_touch(&nd_pool[i]);
  ASSERT_EQ(nd_recency.back, leaf);
  kvtest::write_file("u.i1", kvix::index_file({.keylen = 4, .compress = 1}, {}));
  hand_index b("u.i1", 4, 1, ds_open);
  node_buf* fresh = nd_get();
  ASSERT_EQ(fresh, leaf);
  EXPECT_EQ(fresh->nd_owner, &b.ix);
  bytes after = kvtest::read_file("t.i1");
  EXPECT_EQ(after[2048 + 12 + 8 + 4], 0x04);
  EXPECT_EQ(after[2048 + 12 + 16 + 7], '9');  // second key intact, 8 bytes wide
  EXPECT_EQ(kvtest::file_size("u.i1"), 34);
}

TEST_F(NdWriteTest, EvictionFailureGivesNoBuffer) {
  hand_index t("t.i1", 8, 0, ds_open);
  node_buf* leaf = dirty_leaf(t);
  for (int16_t i = 0; i < nd_pool_size; ++i)
    if (&nd_pool[i] != leaf) nd_touch(&nd_pool[i]);
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(nd_get(), nullptr);
  EXPECT_EQ(leaf->nd_owner, &t.ix);
  EXPECT_EQ(leaf->nd_dirty, 1);
  EXPECT_EQ(t.ix.ix_path[1].buffer, leaf->nd_id);
}

// ---- Block allocation and links --------------------------------------------

TEST_F(NdPoolTest, FreshIndexHandsOutBlocksFromFirstOn) {
  kvtest::write_file("t.i1", kvix::header_bytes({}));
  hand_index t("t.i1");
  ASSERT_EQ(ix_read_header(), 1);
  for (int32_t expect : {1, 2, 3}) {
    t.ix.ix_hdrdirty = 0;
    EXPECT_EQ(nd_alloc_block(), expect);
    EXPECT_EQ(t.ix.ix_hdrdirty, 1);
  }
  EXPECT_EQ(+t.ix.ix_hdr.ih_end, 4);
  EXPECT_EQ(kvtest::file_size("t.i1"), 34);  // nothing written yet
}

// An index file with blocks 1..n whose first 4 bytes are the given links.
bytes free_chain_file(int32_t head, const std::vector<int32_t>& links) {
  std::vector<bytes> blocks;
  for (int32_t link : links) {
    kvtest::builder b;
    b.le32(link).pad_to(1024);
    blocks.push_back(b.data());
  }
  return kvix::index_file({.end = static_cast<int32_t>(links.size()) + 1, .free = head}, blocks);
}

TEST_F(NdPoolTest, FreeChainIsUsedBeforeTheFileGrows) {
  // Chain 2 -> 4 -> 1 -> end, in a file of four blocks.
  kvtest::write_file("t.i1", free_chain_file(2, {0, 4, 9, 1}));
  hand_index t("t.i1");
  ASSERT_EQ(ix_read_header(), 1);
  std::vector<int32_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(nd_alloc_block());
  EXPECT_EQ(got, (std::vector<int32_t>{2, 4, 1, 5, 6}));
  EXPECT_EQ(+t.ix.ix_hdr.ih_free, 0);
}

TEST_F(NdPoolTest, CorruptFreeChainIsRefusedAndLeftAlone) {
  const struct {
    const char* what;
    int32_t head;
    std::vector<int32_t> links;
  } cases[] = {
      {"loops back", 1, {2, 3, 1}},
      {"loops on itself", 2, {0, 2}},
      {"loops after a tail", 1, {2, 3, 4, 2}},
      {"points past the end", 1, {2, 7}},
      {"points before block 0", 1, {-3}},
      {"head past the end", 5, {0}},
      {"head negative", -1, {0}},
  };
  for (const auto& c : cases) {
    kvtest::write_file("t.i1", free_chain_file(c.head, c.links));
    hand_index t("t.i1");
    ASSERT_EQ(ix_read_header(), 1) << c.what;
    EXPECT_EQ(nd_alloc_block(), kv_bad_ixhdr) << c.what;
    EXPECT_EQ(nd_alloc_block(), kv_bad_ixhdr) << c.what;
    EXPECT_EQ(+t.ix.ix_hdr.ih_free, c.head) << c.what;
    EXPECT_EQ(t.ix.ix_hdrdirty, 0) << c.what;
  }
  // A failed read of the chain is passed on.
  kvtest::write_file("t.i1", free_chain_file(1, {0}));
  hand_index t("t.i1");
  ASSERT_EQ(ix_read_header(), 1);
  dos_fault_fail(dos_op_read, 1);
  EXPECT_EQ(nd_alloc_block(), kv_sys);
  EXPECT_EQ(+t.ix.ix_hdr.ih_free, 1);
}

TEST_F(NdPoolTest, SetLinkPatchesTwelveBytesOfAnExistingBlock) {
  kvtest::write_file("t.i1", chain_index(3));
  const bytes before = kvtest::read_file("t.i1");
  hand_index t("t.i1");
  dos_fault_reset();
  EXPECT_EQ(nd_set_link(no_addr, 5, 1), 1);
  EXPECT_EQ(dos_calls(dos_op_read) + dos_calls(dos_op_write), 0);

  EXPECT_EQ(nd_set_link(2, 0x11223344, 1), 1);
  EXPECT_EQ(nd_set_link(3, 7, 0), 1);
  bytes expect = before;
  const bytes prev = {0x44, 0x33, 0x22, 0x11}, next = {7, 0, 0, 0};
  std::copy(prev.begin(), prev.end(), expect.begin() + 2048 + 4);
  std::copy(next.begin(), next.end(), expect.begin() + 3072);
  // Under the lock the patched blocks wait in the block cache for the flush.
  EXPECT_EQ(kvtest::read_file("t.i1"), before);
  EXPECT_EQ(nd_cache_flush(&t.ix), 1);
  EXPECT_EQ(kvtest::read_file("t.i1"), expect);

  // Never the header, never a block that is not in the file.
  EXPECT_EQ(nd_set_link(0, 7, 0), kv_bad_ixhdr);
  EXPECT_EQ(nd_set_link(4, 7, 0), kv_bad_ixhdr);
  // A write that fails at the flush keeps the block changed in the cache.
  EXPECT_EQ(nd_set_link(1, 7, 0), 1);
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(nd_cache_flush(&t.ix), kv_write);  // -305, never -1, as every failed node write
  EXPECT_EQ(kvtest::read_file("t.i1"), expect);
  EXPECT_EQ(nd_cache_flush(&t.ix), 1);
  EXPECT_EQ(kvtest::read_file("t.i1")[1024], 7);
}

TEST_F(NdPoolTest, SetLinkWithoutTheLockWritesAtOnce) {
  kvtest::write_file("t.i1", chain_index(3));
  hand_index t("t.i1", 8, 0, ds_open);
  dos_fault_reset();
  EXPECT_EQ(nd_set_link(3, 7, 0), 1);
  EXPECT_EQ(dos_calls(dos_op_read), 1);
  EXPECT_EQ(dos_calls(dos_op_write), 1);
  EXPECT_EQ(kvtest::read_file("t.i1")[3072], 7);
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(nd_set_link(2, 7, 0), kv_sys);
  EXPECT_EQ(nd_cache_used(), 0);
}

// ---- Pool shared by the indexes of an open database -------------------------

class OpenDbTest : public NdPoolTest {
 protected:
  void SetUp() override {
    NdPoolTest::SetUp();
    kvtest::df_desc d;
    d.fields = {{"name", 'c', 8}, {"amount", 'l'}};
    for (int16_t k = 1; k <= 3; ++k) {
      kvtest::df_key key;
      key.number = k;
      key.rows = {1};
      d.keys.push_back(key);
    }
    d.password = "pw";
    kvtest::df_write("db", d);
    for (int k = 1; k <= 3; ++k)
      kvtest::write_file("db.i" + std::to_string(k), chain_index(8, std::string(1, char('A' + k))));
  }
  void TearDown() override {
    if (slot_ >= 0) db_close(slot_);
    NdPoolTest::TearDown();
  }
  void open(const char* share) {
    slot_ = db_open("db", "w", "pw", share, "r");
    ASSERT_GE(slot_, 0);
    for (int16_t k = 1; k <= 3; ++k) ASSERT_EQ(db_ready_ix(slot_, k), 1) << k;
  }
  ix_slot* index(int16_t k) {
    EXPECT_EQ(db_ready_ix(slot_, k), 1);
    return ix_cur;
  }
  // Reads the whole path of index k, root to leaf.
  void walk(int16_t k) {
    ix_slot* ix = index(k);
    for (int16_t level = 0; level < 8; ++level) ASSERT_GE(nd_read(level + 1, level), 0);
    EXPECT_EQ(ix->ix_path[7].block, 8);
  }
  int16_t slot_ = -1;
};

TEST_F(OpenDbTest, MoreNodesThanBuffersEvictTheLeastRecentlyUsed) {
  open("e");
  walk(1);
  ix_slot* first = db_cur->db_ix[1];
  // Change the root of index 1: it is the oldest node from here on.
  node_buf* root = &nd_pool[first->ix_path[0].buffer];
  root->nd_entries[0].nd_recaddr = 0x00C0FFEE;
  root->nd_dirty = 1;
  walk(2);
  walk(3);  // 24 nodes: the four oldest, levels 0..3 of index 1, give way

  for (int16_t level = 0; level < 8; ++level) {
    EXPECT_EQ(first->ix_path[level].block, level + 1) << level;
    EXPECT_EQ(first->ix_path[level].buffer >= 0, level >= 4) << level;
  }
  // The next visit of that level reads it back, from the block cache: the
  // lock is held, so the change waits there and the file is not read.
  index(1);
  dos_fault_reset();
  nd_cache_asks = nd_cache_loads = 0;
  ASSERT_GE(nd_at_level(0), 0);
  EXPECT_EQ(nd_cache_asks, 1);
  EXPECT_EQ(nd_cache_loads, 0);
  EXPECT_EQ(dos_calls(dos_op_read), 0);
  const node_buf* back = &nd_pool[first->ix_path[0].buffer];
  EXPECT_EQ(back->nd_entries[0].nd_recaddr, 0x00C0FFEE);
  EXPECT_EQ(back->nd_dirty, 0);
  // A level still in the pool is not read again under the lock.
  ASSERT_GE(nd_at_level(6), 0);
  EXPECT_EQ(nd_cache_asks, 1);
  // The flush takes the change to its block.
  ASSERT_EQ(db_flush(slot_), 1);
  const bytes file = kvtest::read_file("db.i1");
  EXPECT_EQ(file[1024 + 12 + 8 + 4], 0xEE);
  EXPECT_EQ(file[1024 + 12 + 8 + 5], 0xFF);
}

TEST_F(OpenDbTest, WithoutTheLockEveryNodeReadReachesTheFile) {
  open("s");
  walk(1);
  nd_cache_asks = nd_cache_loads = 0;
  dos_fault_reset();
  walk(1);
  EXPECT_EQ(nd_cache_asks, 8);
  EXPECT_EQ(nd_cache_loads, 8);
  EXPECT_EQ(dos_calls(dos_op_read), 8);
  EXPECT_EQ(nd_cache_used(), 0);
}

struct write_log {
  std::vector<std::string> names;
};

void log_write(const char* name, int32_t, uint16_t, void* context) {
  static_cast<write_log*>(context)->names.push_back(name);
}

TEST_F(OpenDbTest, DataFileBlocksReachTheDiskBeforeANode) {
  open("e");
  ix_slot* ix = index(1);
  ASSERT_GE(nd_read(8, 7), 0);
  node_buf* leaf = &nd_pool[ix->ix_path[7].buffer];
  leaf->nd_entries[1].nd_recaddr = 8192;
  leaf->nd_dirty = 1;
  // A change to the data file waiting in the block cache.
  const uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_GT(db_put_bytes(record, 8192, 8, db_cur->db_file), 0);
  write_log log;
  dos_set_write_observer(log_write, &log);
  ASSERT_EQ(nd_write(leaf), 1);
  // The node waits in the block cache; so does the next data-file change,
  // and the flush writes that before the node.
  ASSERT_FALSE(log.names.empty());
  EXPECT_EQ(std::count(log.names.begin(), log.names.end(), "db.i1"), 0);
  const size_t before_flush = log.names.size();
  ASSERT_GT(db_put_bytes(record, 8200, 8, db_cur->db_file), 0);
  ASSERT_EQ(nd_cache_flush(ix), 1);
  dos_set_write_observer(nullptr, nullptr);
  ASSERT_EQ(log.names.size(), before_flush + 2);
  EXPECT_EQ(log.names.front(), "db.dat");
  EXPECT_EQ(log.names[before_flush], "db.dat");
  EXPECT_EQ(log.names.back(), "db.i1");
}

TEST_F(OpenDbTest, SharedOpenReadsPathNodesAgain) {
  open("s");
  ix_slot* ix = index(2);
  ASSERT_EQ(db_cur->db_flags & ds_locked, 0);
  ASSERT_GE(nd_read(1, 0), 0);
  dos_fault_reset();
  ASSERT_GE(nd_at_level(0), 0);
  EXPECT_EQ(dos_calls(dos_op_read), 1);
  EXPECT_EQ(ix->ix_path[0].block, 1);
}

}  // namespace
