// B-tree search and insert, checked through real database files: the tree is
// read back from the index file bytes by a walker of its own.
#include "engine/index/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbcreate.h"
#include "engine/db/dbopen.h"
#include "engine/index/ixfile.h"
#include "engine/index/ndblock.h"
#include "engine/index/ndpool.h"
#include "platform/dos.h"
#include "tests/engine/index/ix_walk.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

using namespace kvtest;

namespace {

// Zero-padded decimal: ascending numbers give ascending keys.
bytes num_key(long n, int width) {
  std::string s = std::to_string(n);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return bytes(s.begin(), s.end());
}

bytes text_key(const std::string& s, int width) {
  bytes b(s.begin(), s.end());
  b.resize(static_cast<size_t>(width), ' ');
  return b;
}

// Fresh 34-byte header, for index files with a block size of our choosing.
bytes fresh_header(int16_t blksize, int16_t keylen, int16_t compress) {
  int32_t first = (blksize + 33) / blksize;
  builder b;
  b.le32(1).le32(static_cast<int32_t>(0xCCCCCCCC)).le32(-1).le32(first).le32(-1).le32(first);
  b.le16(blksize).le16(keylen).le16(compress).le32(0);
  return b.data();
}

class Tree : public ::testing::Test {
 protected:
  scratch_dir dir;
  int16_t slot = -1;
  int16_t keylen = 0;

  // Database "t": indexes 1 (unique) and 2 over one character field of the
  // key's length. blksize 1024 makes the index files with ix_create_file.
  void open(int16_t length, int16_t compress, const char* split = "r", int16_t blksize = 1024) {
    keylen = length;
    df_desc d;
    d.fields = {{"k", 'c', length}};
    d.keys = {{1, {1}, compress, 1, "first"}, {2, {1}, compress, 0, "second"}};
    d.password = "pw";
    df_write("t", d);
    if (blksize != 1024)
      for (const char* name : {"t.i1", "t.i2"})
        write_file(name, fresh_header(blksize, length, compress));
    slot = db_open("t", "w", "pw", "e", split);
    ASSERT_GE(slot, 0);
    if (blksize == 1024) {
      for (int16_t k = 1; k <= 2; k++) ASSERT_EQ(ix_create_file(slot, k), 1);
    }
  }

  void use(int16_t index) { ASSERT_EQ(db_ready_ix(slot, index), 1); }

  static int16_t put(const bytes& key, int32_t addr) {
    int16_t s = ix_search(key.data(), addr);
    if (s < -1) return s;
    return ix_insert(key.data(), addr);
  }

  // Writes every change out, then reads the index file back.
  walk_result walk(int16_t index) {
    EXPECT_EQ(db_flush(slot), 1);
    walk_result w = ix_walk("t.i" + std::to_string(index));
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(db_ready_ix(slot, index), 1);
    return w;
  }

  // Reopens the database after the files were changed behind its back.
  void reopen(int16_t index) {
    close();
    slot = db_open("t", "w", "pw", "e", "r");
    ASSERT_GE(slot, 0);
    use(index);
  }

  static int path_depth() {
    int n = 0;
    while (n < ix_max_levels && ix_cur->ix_path[n].block != no_addr) n++;
    return n;
  }

  // The entry at the current position of the current leaf.
  static const nd_entry* current_entry() {
    int16_t id = ix_cur->ix_path[ix_cur->ix_level].buffer;
    if (id < 0) return nullptr;
    const node_buf& leaf = nd_pool[id];
    if (ix_cur->ix_pos < 0 || ix_cur->ix_pos >= leaf.nd_count) return nullptr;
    return &leaf.nd_entries[ix_cur->ix_pos];
  }

  void TearDown() override {
    ix_build_mode = 0;
    dos_fault_reset();
    if (slot >= 0) close();
  }

  // Every change must reach the file; the close itself then has nothing
  // left to write.
  void close() {
    EXPECT_EQ(db_flush(slot), 1);
    db_close(slot);
    slot = -1;
  }
};

TEST_F(Tree, EmptyIndexSearchesAs20AndFirstInsertMakesARootLeaf) {
  open(15, 0);
  use(2);
  bytes k = num_key(7, 15);
  EXPECT_EQ(ix_search(k.data(), no_addr), ix_empty);
  EXPECT_EQ(ix_cur->ix_pos, 0);
  EXPECT_EQ(ix_find(slot, 2, k.data()), 4);
  ASSERT_EQ(put(k, 4096), 1);

  walk_result w = walk(2);
  EXPECT_EQ(w.hdr.root, 1);
  EXPECT_EQ(w.hdr.end, 2);
  ASSERT_EQ(w.levels.size(), 1u);
  ASSERT_EQ(w.levels[0][0].entries.size(), 1u);
  EXPECT_EQ(w.levels[0][0].entries[0].key, k);
  EXPECT_EQ(w.levels[0][0].entries[0].recaddr, 4096);
  EXPECT_EQ(ix_find(slot, 2, k.data()), 1);
}

TEST_F(Tree, EntryFillingTheNodeExactlyCausesNoSplit) {
  // 12 + 44 * (15 + 8) = 1024.
  open(15, 0);
  use(2);
  for (int i = 0; i < 44; i++) ASSERT_EQ(put(num_key(i, 15), 5000 + i), 1);
  walk_result w = walk(2);
  ASSERT_EQ(w.levels.size(), 1u);
  EXPECT_EQ(w.levels[0][0].size, 1024);
  EXPECT_EQ(w.levels[0][0].count, 44);

  ASSERT_EQ(put(num_key(44, 15), 5044), 1);
  EXPECT_EQ(walk(2).levels.size(), 2u);
}

struct split_case {
  int16_t index;
  const char* split;
  size_t left_count;  // entries left behind in every full leaf
};

class SplitPoints : public Tree, public ::testing::WithParamInterface<split_case> {};

TEST_P(SplitPoints, AscendingInsertsSplitFullLeavesAtTheirPoint) {
  const split_case c = GetParam();
  open(15, 0, c.split);
  use(c.index);
  for (int i = 0; i < 300; i++) ASSERT_EQ(put(num_key(i, 15), 8192 + 16 * i), 1);
  walk_result w = walk(c.index);
  ASSERT_EQ(w.levels.size(), 2u);
  const auto& leaves = w.levels[1];
  for (size_t i = 0; i + 1 < leaves.size(); i++) EXPECT_EQ(leaves[i].entries.size(), c.left_count);
  // The first split: the old leaf stays in block 1, its right half takes
  // block 2, and the new root block 3.
  EXPECT_EQ(leaves[0].block, 1);
  EXPECT_EQ(leaves[1].block, 2);
  EXPECT_EQ(w.levels[0][0].entries[1].child, 2);
  EXPECT_EQ(w.leaf_entries().size(), 300u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SplitPoints,
                         ::testing::Values(split_case{2, "r", 23}, split_case{1, "r", 23},
                                           split_case{2, "s", 23}, split_case{1, "s", 44}),
                         [](const auto& p) {
                           return "index" + std::to_string(p.param.index) + "_" + p.param.split;
                         });

TEST_F(Tree, RandomInsertsKeepACompressedTreeSoundAndThePositionOnTheNewEntry) {
  open(12, 1);
  use(2);
  std::vector<std::pair<bytes, int32_t>> all;
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; i++) {
    seed = seed * 1103515245u + 12345u;
    uint32_t n = (seed >> 8) % 1500;  // repeats give equal keys
    std::string s = "CU" + std::to_string(n % 7) + std::string(n % 4, '0') + std::to_string(n);
    s.resize(12, static_cast<char>('A' + n % 3));
    bytes key(s.begin(), s.end());
    int32_t addr = 2048 + 20 * i;
    ASSERT_EQ(put(key, addr), 1) << i;
    const nd_entry* e = current_entry();
    ASSERT_NE(e, nullptr) << i;
    ASSERT_EQ(bytes(e->nd_key, e->nd_key + 12), key) << i;
    ASSERT_EQ(e->nd_recaddr, addr) << i;
    ASSERT_EQ(ix_cur->ix_level, path_depth() - 1) << i;
    all.emplace_back(key, addr);
  }
  std::sort(all.begin(), all.end(), pair_less);
  walk_result w = walk(2);
  EXPECT_GE(w.levels.size(), 2u);
  auto leaves = w.leaf_entries();
  ASSERT_EQ(leaves.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(leaves[i].key, all[i].first);
    EXPECT_EQ(leaves[i].recaddr, all[i].second);
  }
  // Key-only searches land on the first of the equal keys.
  for (size_t i = 0; i < all.size(); i += 97) {
    size_t first = i;
    while (first > 0 && all[first - 1].first == all[i].first) first--;
    ASSERT_EQ(ix_search(all[i].first.data(), no_addr), ix_found);
    EXPECT_EQ(ix_cur->ix_recaddr, all[first].second);
  }
}

TEST_F(Tree, PairSmallerThanAllUpdatesTheWholeLeftmostPath) {
  open(4, 0, "r", ix_min_blksize(4, 0));
  use(2);
  for (int i = 100; i < 140; i++) ASSERT_EQ(put(num_key(i, 4), 1000 + i), 1);
  ASSERT_GE(walk(2).levels.size(), 3u);

  bytes smallest = num_key(5, 4);
  ASSERT_EQ(put(smallest, 77), 1);
  walk_result w = walk(2);
  for (const auto& level : w.levels) {
    EXPECT_EQ(level[0].entries[0].key, smallest);
    EXPECT_EQ(level[0].entries[0].recaddr, 77);
  }
}

TEST_F(Tree, RootSplitsDeepenTheTreeUntilANinthLevelIsRefused) {
  open(4, 0, "r", ix_min_blksize(4, 0));
  use(2);
  int depth = 0;
  int16_t r = 1;
  for (int i = 0; i < 100000 && r == 1; i++) {
    r = put(num_key(i, 4), 4096 + i);
    if (r != 1) break;
    if (path_depth() != depth) {
      // Every root split moves the path one row down.
      ASSERT_EQ(path_depth(), depth + 1) << i;
      depth = path_depth();
      EXPECT_EQ(ix_cur->ix_level, depth - 1);
      EXPECT_EQ(ix_cur->ix_path[0].block, ix_cur->ix_root);
      if (depth == 8) {
        walk_result w = walk(2);
        EXPECT_EQ(w.levels.size(), 8u);
      }
    }
  }
  EXPECT_EQ(depth, 8);
  EXPECT_EQ(r, kv_too_deep);
}

TEST_F(Tree, KeyOnlySearchFindsEqualKeysFromTheLeftExceptOnIndexOne) {
  open(15, 0);
  bytes a = text_key("A", 15), b = text_key("B", 15);
  for (int16_t index : {1, 2}) {
    use(index);
    for (int i = 0; i < 10; i++) ASSERT_EQ(put(a, 100 + i), 1);
    for (int i = 0; i < 60; i++) ASSERT_EQ(put(b, 200 + i), 1);
    walk_result w = walk(index);
    ASSERT_EQ(w.levels.size(), 2u);
    const auto& second = w.levels[1][1].entries[0];
    ASSERT_EQ(second.key, b);  // the equal keys straddle the boundary
    ASSERT_GT(second.recaddr, 200);

    ASSERT_EQ(ix_search(b.data(), no_addr), ix_found);
    EXPECT_EQ(ix_cur->ix_recaddr, index == 1 ? second.recaddr : 200) << index;
    EXPECT_EQ(ix_find(slot, index, b.data()), 1);
  }
}

struct past_case {
  const char* name;
  long key;  // searched number; -1 searches a key below every key
  int16_t build_mode;
  int16_t status;
  int leaf;      // leaf the search ends on (index into the walk's leaves)
  int position;  // -1: the leaf's count
  int16_t find;  // ix_find's result
};

TEST_F(Tree, SearchBeyondALeafStepsToTheNextOrStaysInBuildMode) {
  open(15, 0);
  use(2);
  for (int i = 0; i < 100; i++) ASSERT_EQ(put(num_key(2 * i, 15), 3000 + 2 * i), 1);
  walk_result w = walk(2);
  const auto& leaves = w.levels[1];
  ASSERT_GE(leaves.size(), 3u);
  // An odd number between the last key of leaf 0 and the first of leaf 1.
  long gap = std::stol(std::string(leaves[0].entries.back().key.begin(),
                                   leaves[0].entries.back().key.end())) +
             1;
  const int last = static_cast<int>(leaves.size()) - 1;

  const past_case cases[] = {
      {"between leaves", gap, 0, ix_next, 1, 0, 0},
      {"between leaves, build", gap, 1, ix_after_leaf, 0, -1, 1},
      {"above all", 999, 0, ix_after_all, last, -1, 2},
      {"above all, build", 999, 1, ix_after_leaf, last, -1, 1},
      {"below all", -1, 0, ix_before_all, 0, 0, 3},
      {"equal", 10, 0, ix_found, 0, 5, 1},
  };
  for (const auto& c : cases) {
    bytes key = c.key < 0 ? text_key("", 15) : num_key(c.key, 15);
    ix_build_mode = c.build_mode;
    EXPECT_EQ(ix_search(key.data(), no_addr), c.status) << c.name;
    EXPECT_EQ(ix_cur->ix_status, c.status) << c.name;
    const walk_node& leaf = leaves[static_cast<size_t>(c.leaf)];
    EXPECT_EQ(ix_cur->ix_path[ix_cur->ix_level].block, leaf.block) << c.name;
    int position = c.position < 0 ? leaf.count : c.position;
    EXPECT_EQ(ix_cur->ix_pos, position) << c.name;
    if (position < leaf.count) {
      EXPECT_EQ(ix_cur->ix_recaddr, leaf.entries[static_cast<size_t>(position)].recaddr) << c.name;
    }
    EXPECT_EQ(ix_find(slot, 2, key.data()), c.find) << c.name;
    ix_build_mode = 0;
  }
  EXPECT_EQ(ix_stepping, 0);
}

TEST_F(Tree, BuildModeAppendsToTheLeafReached) {
  open(15, 0);
  use(2);
  for (int i = 0; i < 100; i++) ASSERT_EQ(put(num_key(2 * i, 15), 3000 + 2 * i), 1);
  walk_result before = walk(2);
  const auto& l0 = before.levels[1][0];
  long gap = std::stol(std::string(l0.entries.back().key.begin(), l0.entries.back().key.end())) + 1;

  ix_build_mode = 1;
  bytes key = num_key(gap, 15);
  ASSERT_EQ(ix_search(key.data(), 9999), ix_after_leaf);
  ix_build_mode = 0;
  ASSERT_EQ(ix_insert(key.data(), 9999), 1);
  walk_result after = walk(2);
  EXPECT_EQ(after.levels[1][0].entries.size(), l0.entries.size() + 1);
  EXPECT_EQ(after.levels[1][0].entries.back().key, key);
  EXPECT_EQ(after.levels[1][1].entries.size(), before.levels[1][1].entries.size());
}

// A build splits the last node of a level in place (rising keys split no
// other): the file must be the one the inserts outside a build write, at
// every level, with either split rule, compressed or not, equal keys too.
TEST_F(Tree, BuildModeWritesTheFileOfPlainInsertsForRisingKeys) {
  struct rising_case {
    int16_t keylen, compress, index, blksize;
    const char* split;
  };
  const rising_case cases[] = {{15, 0, 2, 1024, "r"}, {15, 1, 2, 1024, "r"}, {12, 1, 1, 1024, "s"},
                               {6, 1, 2, 128, "r"},   {6, 0, 1, 128, "s"},   {4, 1, 2, 96, "s"}};
  for (const rising_case& c : cases) {
    const std::string name = std::to_string(c.keylen) + "/" + std::to_string(c.compress) + "/" +
                             std::to_string(c.index) + "/" + std::to_string(c.blksize) + c.split;
    bytes files[2];
    for (int16_t mode : {0, 1}) {
      for (const char* f : {"t.i1", "t.i2"}) std::remove(f);
      open(c.keylen, c.compress, c.split, c.blksize);
      use(c.index);
      for (int i = 0; i < 4000; i++) {
        // Index 2 takes runs of equal keys, index 1 only distinct ones.
        const long n = c.index == 2 ? i / 3 : i;
        ix_build_mode = mode;
        const int16_t r = put(num_key(n, c.keylen), 7000 + 4 * i);
        ix_build_mode = 0;
        ASSERT_EQ(r, 1) << name << " mode " << mode << " at " << i;
      }
      EXPECT_EQ(walk(c.index).leaf_entries().size(), 4000u) << name;
      close();
      files[mode] = read_file("t.i" + std::to_string(c.index));
    }
    EXPECT_EQ(files[1], files[0]) << name;
  }
}

TEST_F(Tree, KeysCompareAsUnsignedBytes) {
  const uint8_t lo[] = {0x7F, 0x00}, hi[] = {0x80, 0x00}, top[] = {0xFF, 0x00};
  EXPECT_EQ(ix_compare(hi, lo, 2), 1);
  EXPECT_EQ(ix_compare(lo, hi, 2), -1);
  EXPECT_EQ(ix_compare(top, top, 2), 0);
  EXPECT_EQ(ix_compare(lo, hi, 0), 0);

  open(2, 0);
  use(2);
  for (uint8_t first : {0x80, 0xFF, 0x00, 0x7F}) ASSERT_EQ(put(bytes{first, 0x41}, 600), 1);
  auto leaves = walk(2).leaf_entries();
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_EQ(leaves[0].key[0], 0x00);
  EXPECT_EQ(leaves[1].key[0], 0x7F);
  EXPECT_EQ(leaves[2].key[0], 0x80);
  EXPECT_EQ(leaves[3].key[0], 0xFF);
}

// Every length, with the first difference at every position and of either
// sign: the order is that of the first differing byte, taken unsigned, as
// the words and half words of the comparison must keep it.
TEST(KeyOrder, EveryLengthOrdersOnTheFirstDifferingByte) {
  for (int16_t length = 1; length <= 20; ++length)
    for (int16_t at = 0; at < length; ++at)
      for (const auto& [x, y] : {std::pair<uint8_t, uint8_t>{0x10, 0x90}, {0xFF, 0x00}}) {
        bytes a(static_cast<size_t>(length), 0x55), b = a;
        a[static_cast<size_t>(at)] = x;
        b[static_cast<size_t>(at)] = y;
        // Bytes after the difference order the other way round.
        for (int16_t k = static_cast<int16_t>(at + 1); k < length; ++k) {
          a[static_cast<size_t>(k)] = y;
          b[static_cast<size_t>(k)] = x;
        }
        const int16_t want = x < y ? -1 : 1;
        EXPECT_EQ(ix_compare(a.data(), b.data(), length), want) << length << " at " << at;
        EXPECT_EQ(ix_compare(b.data(), a.data(), length), -want) << length << " at " << at;
        EXPECT_EQ(ix_compare(a.data(), a.data(), length), 0) << length;
      }
}

// A node's kept decoded form is searched on each key's first word, and in
// full only where words tie: it must report what the search of the node
// itself reports, for keys up to a word long and longer, keys whose first
// words tie, equal keys told apart by their record addresses, and pairs
// between, before and after all of them.
// Keys of `length` bytes, whose first `alike` bytes are the same in all.
struct form_case {
  int16_t length, alike;
};

class DecodedForm : public Tree, public ::testing::WithParamInterface<form_case> {};

TEST_P(DecodedForm, SearchesAsItsNode) {
  {
    const int16_t length = GetParam().length, alike = GetParam().alike;
    open(length, 0);
    use(2);
    node_buf* node = nd_get();
    ASSERT_NE(node, nullptr);
    node->nd_level = 0;
    // Sorted pairs: runs of equal keys, and keys equal on their first word.
    std::vector<std::pair<bytes, int32_t>> pairs;
    for (int k = 0; k < 12; ++k) {
      bytes key(static_cast<size_t>(length), static_cast<uint8_t>(0x20 + 16 * (k / 4)));
      std::fill(key.begin(), key.begin() + alike, static_cast<uint8_t>(0x50));
      key.back() = static_cast<uint8_t>(0x80 + 8 * (k % 4));
      for (int32_t addr : {100, 200}) pairs.emplace_back(key, addr + k);
    }
    for (size_t i = 0; i < pairs.size(); ++i)
      ASSERT_EQ(nd_insert(node, static_cast<int16_t>(i), pairs[i].first.data(),
                          static_cast<int32_t>(1000 + i), pairs[i].second),
                1);
    std::vector<uint64_t> form((static_cast<size_t>(nd_decoded_size(node, length)) + 7) / 8);
    nd_decoded_out(node, length, form.data());
    std::vector<std::pair<bytes, int32_t>> probes;
    for (const auto& [key, addr] : pairs)
      for (int d : {-1, 0, 1}) {
        probes.emplace_back(key, addr + d);
        bytes near = key;
        near.back() = static_cast<uint8_t>(near.back() + d);
        probes.emplace_back(near, addr);
      }
    // Outside the shared bytes, and equal to them with the rest below or
    // above every key.
    for (uint8_t fill : {0x00, 0xFF}) {
      probes.emplace_back(bytes(static_cast<size_t>(length), fill), 0);
      bytes within(static_cast<size_t>(length), fill);
      std::fill(within.begin(), within.begin() + alike, static_cast<uint8_t>(0x50));
      probes.emplace_back(within, 0);
    }
    for (const auto& [key, addr] : probes) {
      int16_t want_pos = -9, got_pos = -9;
      int32_t want_child = -9, got_child = -9, want_addr = -9, got_addr = -9;
      const int16_t want =
          nd_search(key.data(), addr, node, &want_pos, &want_child, nullptr, &want_addr);
      const int16_t got =
          nd_decoded_search(form.data(), key.data(), addr, &got_pos, &got_child, &got_addr);
      EXPECT_EQ(got, want);
      EXPECT_EQ(got_pos, want_pos);
      EXPECT_EQ(got_child, want_child);
      EXPECT_EQ(got_addr, want_addr);
    }
    nd_release(node);
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, DecodedForm,
                         ::testing::Values(form_case{3, 0}, form_case{4, 0}, form_case{8, 0},
                                           form_case{12, 0}, form_case{12, 9}, form_case{20, 11},
                                           form_case{6, 5}));

// A split moves the upper entries of a node into an empty one at once: the
// entries, counts and sizes must be those of moving them one at a time, for
// either split rule, with and without compression, wherever the new entry
// went, and each node's size must be the size its encoding gives.
struct move_case {
  int16_t keylen, compress, seq, position;
};

class SplitMoves : public Tree, public ::testing::WithParamInterface<move_case> {};

TEST_P(SplitMoves, WhatMovesOneAtATimeWould) {
  {
    const move_case c = GetParam();
    open(c.keylen, c.compress);
    use(2);
    ix_cur->ix_seqsplit = c.seq;
    // Overfull by the last entry: keys with shared prefixes and runs.
    auto fill = [&](node_buf* node) {
      for (int16_t i = 0; node->nd_size <= ix_cur->ix_blksize; ++i) {
        bytes key = num_key(1000 + 7 * i, c.keylen);
        key[static_cast<size_t>(c.keylen) - 1] = static_cast<uint8_t>('A' + i % 3);
        ASSERT_EQ(nd_insert(node, i, key.data(), 50 + i, 900 + i), 1);
      }
    };
    node_buf* left = nd_get();
    node_buf* right = nd_get();
    node_buf* one_left = nd_get();
    node_buf* one_right = nd_get();
    ASSERT_TRUE(left && right && one_left && one_right);
    fill(left);
    fill(one_left);
    const int16_t position =
        std::min<int16_t>(c.position, static_cast<int16_t>(left->nd_count - 1));
    ASSERT_EQ(nd_move_upper(left, right, position), 1);
    // One at a time, as a split always did.
    int n = c.seq ? one_left->nd_count - position : one_left->nd_count / 2;
    if (n < 1) n = 1;
    while (one_left->nd_size > ix_cur->ix_blksize || (n > 0 && one_left->nd_count > 1)) {
      const int16_t last = static_cast<int16_t>(one_left->nd_count - 1);
      const nd_entry& m = one_left->nd_entries[last];
      ASSERT_EQ(nd_insert(one_right, 0, m.nd_key, m.nd_child, m.nd_recaddr), 1);
      if (one_right->nd_size > ix_cur->ix_blksize) {
        nd_delete(one_right, 0);
        break;
      }
      nd_delete(one_left, last);
      n--;
    }
    for (const auto& [got, want] : {std::pair{left, one_left}, {right, one_right}}) {
      ASSERT_EQ(got->nd_count, want->nd_count);
      EXPECT_EQ(got->nd_size, want->nd_size);
      int32_t size = nd_header_size;
      for (int16_t i = 0; i < got->nd_count; ++i)
        size += nd_entry_size(got->nd_entries[i].nd_key,
                              i > 0 ? got->nd_entries[i - 1].nd_key : nullptr);
      EXPECT_EQ(got->nd_size, size);
      for (int16_t i = 0; i < got->nd_count; ++i) {
        const nd_entry& g = got->nd_entries[i];
        const nd_entry& w = want->nd_entries[i];
        EXPECT_EQ(ix_compare(g.nd_key, w.nd_key, c.keylen), 0) << i;
        EXPECT_EQ(g.nd_child, w.nd_child) << i;
        EXPECT_EQ(g.nd_recaddr, w.nd_recaddr) << i;
        EXPECT_EQ(g.nd_counted, w.nd_counted) << i;
        if (w.nd_counted) {
          EXPECT_EQ(nd_stored(g, c.keylen), nd_stored(w, c.keylen)) << i;
        }
      }
    }
    for (node_buf* b : {left, right, one_left, one_right}) nd_release(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, SplitMoves,
                         ::testing::Values(move_case{12, 1, 0, 10}, move_case{12, 1, 1, 70},
                                           move_case{12, 0, 0, 5}, move_case{12, 0, 1, 40},
                                           move_case{40, 1, 1, 0}, move_case{40, 1, 0, 19}));

TEST_F(Tree, DamagedTreeEndsTheSearchWithACode) {
  struct damage {
    const char* name;
    int16_t expected;
  };
  for (const damage& c : {damage{"first entry of leaf 1 moved below its copy", kv_step},
                          damage{"root names itself as a child", kv_no_leaf}}) {
    open(15, 0);
    use(2);
    for (int i = 0; i < 100; i++) ASSERT_EQ(put(num_key(2 * i, 15), 3000 + 2 * i), 1);
    walk_result w = walk(2);
    const auto& l0 = w.levels[1][0];
    long gap =
        std::stol(std::string(l0.entries.back().key.begin(), l0.entries.back().key.end())) + 1;
    close();

    bytes f = read_file("t.i2");
    builder v;
    size_t at;
    if (c.expected == kv_step) {
      at = static_cast<size_t>(w.levels[1][1].block) * 1024 + 12 + 15 + 4;  // its recaddr
      v.le32(1);
    } else {
      at = static_cast<size_t>(w.hdr.root) * 1024 + 12 + 15;  // child of entry 0
      v.le32(w.hdr.root);
    }
    std::copy(v.data().begin(), v.data().end(), f.begin() + static_cast<long>(at));
    write_file("t.i2", f);

    slot = db_open("t", "w", "pw", "e", "r");
    ASSERT_GE(slot, 0);
    use(2);
    bytes key = num_key(c.expected == kv_step ? gap : 0, 15);
    EXPECT_EQ(ix_search(key.data(), no_addr), c.expected) << c.name;
    EXPECT_EQ(ix_stepping, 0) << c.name;
    close();
    std::remove("t.dat");
    std::remove("t.i1");
    std::remove("t.i2");
  }
}

// Blocks below the header's 34 bytes: the header takes blocks 0 and 1, and
// no node may land on it, whether the tree grows or a link points there.
TEST_F(Tree, SmallBlocksKeepNodesOffTheHeader) {
  open(1, 0, "r", 30);
  use(2);
  for (int i = 0; i < 12; i++)
    ASSERT_EQ(put(text_key(std::string(1, char('a' + i)), 1), 100 + i), 1);
  walk_result w = walk(2);
  EXPECT_EQ(w.leaf_entries().size(), 12u);
  EXPECT_EQ(w.hdr.free, 0);
  EXPECT_EQ(w.hdr.first, 2);
  close();

  // The root moved onto block 1, whose first bytes are the header's free chain.
  bytes f = read_file("t.i2");
  builder one;
  one.le32(1);
  std::copy(one.data().begin(), one.data().end(), f.begin() + 8);
  write_file("t.i2", f);
  slot = db_open("t", "w", "pw", "e", "r");
  ASSERT_GE(slot, 0);
  use(2);
  EXPECT_EQ(ix_search(text_key("c", 1).data(), no_addr), kv_bad_ixhdr);
  EXPECT_EQ(put(text_key("z", 1), 999), kv_bad_ixhdr);
  close();
  EXPECT_EQ(read_file("t.i2"), f);
}

}  // namespace
