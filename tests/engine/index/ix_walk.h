// Test-side reader of index files: decodes the header and every node straight
// from the file bytes (not through the engine) and checks the tree's shape:
// sizes, ordering, neighbour links, levels and the first-entry copies held by
// inner nodes.
#pragma once

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixture.h"

namespace kvtest {

// A child of -1 marks a leaf entry. In an inner entry, child is the block number of the node
// below, and key with recaddr repeats that node's first pair.
struct walk_entry {
  bytes key;
  int32_t child = -1;
  int32_t recaddr = -1;
};

// A next or prev of -1 means no neighbour on that side. size counts from the start of the block,
// so it includes the 12 bytes of links, size and count.
struct walk_node {
  int32_t block = -1, next = -1, prev = -1;
  int16_t size = 0, count = 0;
  std::vector<walk_entry> entries;
};

// Fields stand in file order and fill 34 bytes there. They are decoded one at a time, so padding
// before free in this struct does no harm.
struct walk_header {
  int32_t version = 0, magic = 0, root = 0, first = 0, spare = 0, end = 0;
  int16_t blksize = 0, keylen = 0, compress = 0;
  int32_t free = 0;
};

// An index without a root gives no levels and no error. After an error the levels finished before
// it stay in place, so look at error first.
struct walk_result {
  walk_header hdr;
  std::vector<std::vector<walk_node>> levels;  // level 0 is the root
  std::string error;                           // empty when the tree is sound

  // The walk stops at the first level of leaves, so in a sound result the last level holds them,
  // in order from left to right.
  std::vector<walk_entry> leaf_entries() const {
    std::vector<walk_entry> out;
    if (levels.empty()) return out;
    for (const auto& n : levels.back()) out.insert(out.end(), n.entries.begin(), n.entries.end());
    return out;
  }
};

// Bytes are widened to unsigned before shifting, so a top byte of 0x80 or more never shifts into a
// sign bit. The caller must have checked that four bytes exist at this offset.
inline int32_t walk_le32(const bytes& b, size_t at) {
  return static_cast<int32_t>(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                              uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}
inline int16_t walk_le16(const bytes& b, size_t at) {
  return static_cast<int16_t>(uint16_t(b[at]) | uint16_t(b[at + 1]) << 8);
}

inline walk_header walk_read_header(const bytes& f) {
  walk_header h;
  if (f.size() < 34) return h;
  h.version = walk_le32(f, 0);
  h.magic = walk_le32(f, 4);
  h.root = walk_le32(f, 8);
  h.first = walk_le32(f, 12);
  h.spare = walk_le32(f, 16);
  h.end = walk_le32(f, 20);
  h.blksize = walk_le16(f, 24);
  h.keylen = walk_le16(f, 26);
  h.compress = walk_le16(f, 28);
  h.free = walk_le32(f, 30);
  return h;
}

// Pair order of the tree: key as unsigned bytes, then address as signed.
inline int walk_compare(const walk_entry& a, const walk_entry& b) {
  if (a.key < b.key) return -1;  // std::vector<uint8_t> compares unsigned
  if (b.key < a.key) return 1;
  // Equal keys fall back on the record address, which gives duplicates of a key a definite order.
  if (a.recaddr != b.recaddr) return a.recaddr < b.recaddr ? -1 : 1;
  return 0;
}

// The same order for (key, record address) pairs, to sort expected entries.
inline bool pair_less(const std::pair<bytes, int32_t>& a, const std::pair<bytes, int32_t>& b) {
  if (a.first != b.first) return key_less(a.first, b.first);
  return a.second < b.second;
}

// Decodes one node block; "" or an error.
inline std::string walk_decode(const bytes& f, const walk_header& h, int32_t block,
                               walk_node* node) {
  // Block n starts at byte n * blksize: with 1024-byte blocks, block 2 covers bytes 2048 to 3071.
  // h.end is one past the last usable block.
  size_t base = static_cast<size_t>(block) * static_cast<size_t>(h.blksize);
  if (block < h.first || block >= h.end || base + h.blksize > f.size())
    return "block " + std::to_string(block) + " outside the file";
  node->block = block;
  node->next = walk_le32(f, base);
  node->prev = walk_le32(f, base + 4);
  node->size = walk_le16(f, base + 8);
  node->count = walk_le16(f, base + 10);
  if (node->count < 0 || node->count > 128) return "bad count in block " + std::to_string(block);
  size_t at = base + 12, end = base + h.blksize;
  bytes previous;
  for (int i = 0; i < node->count; i++) {
    walk_entry e;
    size_t p = 0, l = 0, t = 0;
    // A compressed entry starts with three counts: bytes shared with the previous key, repeats of
    // the first stored byte, repeats of the last one. After ABCDEFGH, counts 4, 2, 0 with XY
    // stored give ABCD + XX + XY.
    if (h.compress) {
      if (at + 3 > end) return "entry past block end";
      p = f[at], l = f[at + 1], t = f[at + 2];
      at += 3;
      // A sum above the key length would make the unsigned s below wrap to a huge value, and a
      // first entry has no previous key to share with.
      if (p + l + t > size_t(h.keylen) || (p > 0 && i == 0)) return "bad counts";
    }
    size_t s = h.keylen - p - l - t;
    // The 8 bytes of child and address are checked along with the key, so f[at] below lies inside
    // the block even when nothing is stored.
    if (at + s + 8 > end) return "entry past block end";
    e.key.assign(previous.begin(), previous.begin() + static_cast<long>(p));
    e.key.insert(e.key.end(), l, f[at]);
    e.key.insert(e.key.end(), f.begin() + static_cast<long>(at),
                 f.begin() + static_cast<long>(at + s));
    // Counts 0, 2, 3 with "AB " stored give AA + "AB " + three blanks.
    if (t > 0) e.key.insert(e.key.end(), t, f[at + s - 1]);
    at += s;
    e.child = walk_le32(f, at);
    e.recaddr = walk_le32(f, at + 4);
    at += 8;
    previous = e.key;
    node->entries.push_back(e);
  }
  if (at - base != size_t(node->size))
    return "nd_size " + std::to_string(node->size) + " but entries end at " +
           std::to_string(at - base) + " in block " + std::to_string(block);
  return "";
}

// Goes down level by level, following next links from the leftmost node, and then matches inner
// entries with the nodes below. The first fault found ends the walk.
inline walk_result ix_walk(const std::string& name) {
  walk_result w;
  bytes f = read_file(name);
  if (f.size() < 34) {
    w.error = "file shorter than a header";
    return w;
  }
  w.hdr = walk_read_header(f);
  const walk_header& h = w.hdr;
  if (h.magic != static_cast<int32_t>(0xCCCCCCCC) || h.version != 1 || h.blksize <= 12) {
    w.error = "bad header";
    return w;
  }
  if (h.root == -1) return w;
  // Shared by all levels, so a loop in the links, or a child pointing back up, ends the walk.
  std::set<int32_t> seen;
  int32_t leftmost = h.root;
  for (int level = 0;; level++) {
    if (level >= 8) {
      w.error = "more than 8 levels";
      return w;
    }
    std::vector<walk_node> nodes;
    int32_t prev = -1;
    for (int32_t b = leftmost; b != -1;) {
      if (!seen.insert(b).second) {
        w.error = "block " + std::to_string(b) + " reached twice";
        return w;
      }
      walk_node n;
      std::string e = walk_decode(f, h, b, &n);
      // The leftmost node must have prev -1 and any other must name the block just left.
      if (e.empty() && n.prev != prev) e = "prev link of block " + std::to_string(b);
      // Later steps read entries[0] without asking, which relies on this check.
      if (e.empty() && n.count == 0) e = "empty node " + std::to_string(b);
      if (!e.empty()) {
        w.error = e;
        return w;
      }
      prev = b;
      b = n.next;
      nodes.push_back(n);
    }
    if (level == 0 && nodes.size() != 1) {
      w.error = "root has neighbours";
      return w;
    }
    // Order across the whole level.
    const walk_entry* last = nullptr;
    bool leaf = nodes[0].entries[0].child == -1;
    for (const auto& n : nodes)
      for (const auto& e : n.entries) {
        // Equal pairs pass; just a step downwards is an error.
        if (last && walk_compare(*last, e) > 0) {
          w.error = "order broken at level " + std::to_string(level);
          return w;
        }
        if ((e.child == -1) != leaf) {
          w.error = "leaf and inner entries mixed at level " + std::to_string(level);
          return w;
        }
        // The pointer stays valid because nodes no longer grows at this point.
        last = &e;
      }
    w.levels.push_back(nodes);
    if (leaf) break;
    leftmost = nodes[0].entries[0].child;
  }
  // Inner entries name the next level's nodes in order and copy their first pair.
  for (size_t level = 0; level + 1 < w.levels.size(); level++) {
    const auto& below = w.levels[level + 1];
    // Runs on across the nodes of the upper level, so its entries, read left to right, must name
    // the lower level's nodes one for one.
    size_t k = 0;
    for (const auto& n : w.levels[level])
      for (const auto& e : n.entries) {
        if (k >= below.size() || below[k].block != e.child) {
          w.error = "children out of step at level " + std::to_string(level);
          return w;
        }
        if (walk_compare(e, below[k].entries[0]) != 0) {
          w.error = "first-entry copy wrong for block " + std::to_string(e.child);
          return w;
        }
        k++;
      }
    // Nodes left over are linked to their neighbours but have no entry above them.
    if (k != below.size()) {
      w.error = "nodes without parent entry at level " + std::to_string(level + 1);
      return w;
    }
  }
  return w;
}

// The bytes another reader depends on: the header and, of every node block,
// the bytes up to its nd_size.
inline bytes ix_significant(const std::string& name) {
  bytes f = read_file(name);
  walk_header h = walk_read_header(f);
  // A file shorter than a header leaves first and end at 0, so the loop adds nothing and the
  // file's bytes come back as they are.
  bytes out(f.begin(), f.begin() + static_cast<long>(f.size() < 34 ? f.size() : 34));
  for (int32_t b = h.first; b < h.end; b++) {
    size_t base = static_cast<size_t>(b) * static_cast<size_t>(h.blksize);
    if (base + 12 > f.size()) break;
    // Going through uint16_t turns a negative size such as -1 into 65535, which the next line cuts
    // to the end of the file.
    size_t size = static_cast<size_t>(static_cast<uint16_t>(walk_le16(f, base + 8)));
    if (base + size > f.size()) size = f.size() - base;
    out.insert(out.end(), f.begin() + static_cast<long>(base),
               f.begin() + static_cast<long>(base + size));
  }
  return out;
}

}  // namespace kvtest
