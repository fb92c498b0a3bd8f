// The tree's rules, in one place for every code that builds a tree: the
// bytes an entry takes in its block, when a node is overfull, how many
// entries a split moves to the new right node, and the bytes of an entry as
// the block holds them. The tree (btree.cpp), the in-block insert
// (ndblock.cpp), the codec (ixfile.cpp) and the fill by ranges
// (ixranges.cpp) all ask here, so that the files they write cannot drift
// apart: other programs read these files, and split points follow one fixed
// algorithm and nothing else.
//
// Pure: nothing here reads the current selection or any state of its own.
#pragma once

#include <cstdint>

#include "engine/index/ixfile.h"
#include "engine/index/ndcodec.h"

// What the rules need of an index.
struct nd_shape {
  int16_t keylen = 0;
  int16_t blksize = 0;
  bool compress = false;
  bool seqsplit = false;
};

inline nd_shape nd_shape_of(const ix_slot* ix) {
  return nd_shape{ix->ix_keylen, ix->ix_blksize, ix->ix_compress != 0, ix->ix_seqsplit != 0};
}

// Beside its stored key bytes, a compressed entry keeps its three counts,
// the child and the record address; a plain one the child and the address.
constexpr int32_t nd_packed_extra = 11;
constexpr int32_t nd_plain_extra = 8;

// Bytes of an entry whose key stores `stored` bytes.
inline int32_t nd_bytes_stored(const nd_shape& s, int32_t stored) {
  return s.compress ? stored + nd_packed_extra : s.keylen + nd_plain_extra;
}

// Bytes of the entry of key when previous (null for a node's first entry)
// is the key before it.
inline int32_t nd_bytes_of(const nd_shape& s, const uint8_t* key, const uint8_t* previous) {
  if (!s.compress) return s.keylen + nd_plain_extra;
  int16_t p, l, t;
  return nd_compress(key, previous, s.keylen, &p, &l, &t) + nd_packed_extra;
}

// A node is overfull when it takes more than its block; exactly the block
// is full but allowed.
inline bool nd_is_overfull(const nd_shape& s, int32_t size) { return size > s.blksize; }

// The entries a split aims to move off the top of a node of `count`
// entries that overfilled at `position`: those from the position on with
// the sequential rule, else half (rounded down); one at the least. More go
// when what stays does not fit.
inline int32_t nd_split_aim(const nd_shape& s, int32_t count, int32_t position) {
  const int32_t n = s.seqsplit ? count - position : count / 2;
  return n < 1 ? 1 : n;
}

// A split's outcome, from the sizes alone.
struct nd_split_plan {
  int16_t moves = 0;       // the last `moves` entries go, in their order
  int16_t status = 1;      // 1, or kv_no_split when what stays cannot fit
  int32_t left_size = 0;   // the node's size after they went
  int32_t right_size = 0;  // the new node's size with them
};

// The split of a node of `count` entries taking `size` bytes, which
// overfilled at `position`, into a new empty node. The entries move one at a
// time from its end to the front of the new node until as many as the rule
// aims for have gone and what stays fits, holding one entry or more; an
// entry that would overfill the new node stays (and the split fails when
// what stays is still overfull). stored(i) is the bytes entry i takes after
// entry i - 1 (alone for i = 0), alone(i) the bytes it takes first in a node.
template <class Stored, class Alone>
nd_split_plan nd_plan_split(const nd_shape& s, int32_t count, int32_t size, int32_t position,
                            Stored stored, Alone alone) {
  nd_split_plan plan;
  int32_t n = nd_split_aim(s, count, position);
  int32_t left = size;
  // The new node is its front entry, first in its node, and behind it the
  // rest as they were counted: behind = the header and the rest.
  int32_t behind = nd_header_size;
  // No entry takes more alone than its whole key: while the front's own
  // size cannot overfill the new node it is not counted, but at the end.
  const int32_t most_alone = nd_bytes_stored(s, s.keylen);
  int32_t front_alone = -1;  // -1: not counted yet
  int32_t k = 0;
  while (nd_is_overfull(s, left) || (n > 0 && count - k > 1)) {
    if (count - k <= 0) {
      plan.status = kv_no_split;
      break;
    }
    const int32_t last = count - 1 - k;
    // The new node with entry `last` at its front; its old front is now
    // counted after it, as it was in the node it came from.
    const int32_t grown_behind = k > 0 ? behind + stored(last + 1) : behind;
    int32_t own = -1;
    if (nd_is_overfull(s, grown_behind + most_alone)) {
      own = alone(last);
      if (nd_is_overfull(s, grown_behind + own)) {
        plan.status = nd_is_overfull(s, left) ? kv_no_split : int16_t{1};
        break;
      }
    }
    behind = grown_behind;
    front_alone = own;
    left -= stored(last);
    ++k;
    --n;
  }
  if (k > 0 && front_alone < 0) front_alone = alone(count - k);
  plan.moves = static_cast<int16_t>(k);
  plan.left_size = left;
  plan.right_size = k > 0 ? behind + front_alone : nd_header_size;
  return plan;
}

// Compression counts of an entry's key against the key before it.
struct nd_counts {
  int16_t prefix = 0;
  int16_t lead = 0;
  int16_t trail = 0;
};

inline nd_counts nd_count(const nd_shape& s, const uint8_t* key, const uint8_t* previous) {
  nd_counts c;
  if (s.compress) nd_compress(key, previous, s.keylen, &c.prefix, &c.lead, &c.trail);
  return c;
}

// One entry as its block holds it, at out with `room` bytes left there: the
// bytes it took, or -1 when it does not fit (nothing past room is written).
// The counts are ignored for a plain index.
inline int32_t nd_put_entry(const nd_shape& s, uint8_t* out, int32_t room, const uint8_t* key,
                            const nd_counts& c, int32_t child, int32_t recaddr) {
  int32_t at = 0;
  int32_t from = 0, stored = s.keylen;
  if (s.compress) {
    if (room < 3) return -1;
    out[0] = static_cast<uint8_t>(c.prefix);
    out[1] = static_cast<uint8_t>(c.lead);
    out[2] = static_cast<uint8_t>(c.trail);
    at = 3;
    from = c.prefix + c.lead;
    stored = s.keylen - c.prefix - c.lead - c.trail;
  }
  if (room - at < stored + 8) return -1;
  nd_codec::copy_few(out + at, key + from, static_cast<size_t>(stored));
  at += stored;
  ix_put32(out + at, child);
  ix_put32(out + at + 4, recaddr);
  return at + 8;
}

// A node's entries after its header, at block + nd_header_size in a block
// of s.blksize bytes: entry i's key, counts, child and record address from
// the callbacks. The offset past the last entry, or -1 when they do not fit.
template <class Key, class Counts, class Child, class Addr>
int32_t nd_put_entries(const nd_shape& s, uint8_t* block, int32_t count, Key key, Counts counts,
                       Child child, Addr addr) {
  int32_t at = nd_header_size;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t w =
        nd_put_entry(s, block + at, s.blksize - at, key(i), counts(i), child(i), addr(i));
    if (w < 0) return -1;
    at += w;
  }
  return at;
}
