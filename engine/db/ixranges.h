// Range-partitioned fill of one fresh index from its keys gathered in record
// order: the same file, block for block, that inserting the keys one by one
// gives, filled by several threads and written out in block order.
//
// Why it holds: a build's search ends in the last leaf whose first entry is
// not above the pair (record addresses rise with the records, so no two
// pairs are equal), a split moves the upper entries to a new right node and
// keeps the first, and only the leftmost leaf ever gets a new first entry.
// So once a leaf exists its range of pairs never changes, and what it and
// the leaves split off it hold follows from the pairs of that range alone,
// in record order. The first pairs are inserted one by one, which gives the
// ranges (the leaves then); the rest go to their ranges, which threads fill
// apart, each split noted with its record; the splits are then replayed into
// the levels above in record order, which hands out the block numbers in the
// order inserting one by one hands them out. A fresh file has no free chain:
// blocks come from the growth point, the first leaf's, then at every split
// the right half's (the levels above after the level below, a new root
// last). Every level's links follow its order, so a leaf's are known once
// the ranges' leaves stand side by side; the header's root and growth point
// are the rest of what a fill changes.
#pragma once

#include <cstdint>

#include "engine/index/ixfile.h"

// The pairs of one index in record order (ascending record addresses).
struct ixr_keys {
  int16_t keylen = 0;
  int64_t count = 0;
  int64_t room = 0;
  int64_t most = 0;    // pairs allowed before the gathering gives up
  int64_t expect = 0;  // pairs to make room for at first (fewer moves)
  bool over = false;   // more pairs came than allowed: nothing is kept
  uint8_t* keys = nullptr;
  int32_t* addrs = nullptr;
};

// Room for the key of the next pair (keylen bytes), whose address is
// recaddr; null once over the limit or out of memory (then over is set and
// the pairs are given up).
uint8_t* ixr_next(ixr_keys* keys, int32_t recaddr);
// Room for the next n pairs, their keys and addresses left to the caller
// to write; false once over the limit or out of memory, as n calls of
// ixr_next would be.
bool ixr_reserve(ixr_keys* keys, int64_t n);
void ixr_release(ixr_keys* keys);

// Bytes a fill of `records` pairs of this key may take at the most: the
// pairs, their ranges and the nodes.
int64_t ixr_need(int16_t keylen, int16_t compress, int64_t records);

// Fills ix, a fresh empty index open under the update lock that nothing has
// cached, with the pairs, on up to `threads` threads (the calling one too):
// every node block is written (vf_write) in block order, and the header's
// root and end are set for the flush that follows to write. 1 or a code
// (-101 no memory for the nodes, -305 a failed write, the tree's codes).
int16_t ixr_fill(ix_slot* ix, const ixr_keys* keys, int16_t threads);
// ixr_fill of count indexes, each on a thread of its own that starts the
// next once its ranges are filled (the calling thread takes the first, and
// goes on with any whose thread cannot start): the steps of one that run
// on a single thread (the replay) and its write overlap the next one's fill,
// so two trees are held at once. codes[i] is ixr_fill's result for ixs[i];
// each index's pairs are released once its tree is done with them.
void ixr_fill_together(ix_slot* const* ixs, ixr_keys* const* keys, int16_t count, int16_t threads,
                       int16_t* codes);

// A streamed fill: for an index whose pairs and nodes are more than its
// share of the budget. The pairs go to a region of the index's own file
// beyond where its blocks can reach, and the file is cut back to its blocks
// at the end; a fill holds a range's nodes per thread, each range cut so
// that its leaves fit a thread's share of `budget`, and the leaves of the
// others cut down to their first entry (the rest waits in the file). What
// the fill holds counts in nd_cache_peak. ixr_stream_start:
// null when it cannot be had (no memory, offsets past 32 bits), then
// nothing has changed. `records`
// is how many pairs to expect (more may come: they make larger ranges).
struct ixr_stream;
ixr_stream* ixr_stream_start(ix_slot* ix, int16_t threads, int64_t records, int64_t budget);
// The next pair, in record order. 1 or a code (the fill has then failed).
int16_t ixr_stream_add(ixr_stream* s, const uint8_t* key, int32_t recaddr);
// Fills and writes the file as ixr_fill does. 1 or a code; -313 (out of
// memory, or a file that cannot take the spilled pairs) only when the file
// is back to its fresh length, so that another way may fill it.
int16_t ixr_stream_end(ixr_stream* s);
void ixr_stream_drop(ixr_stream* s);

// What a streamed fill did, step by step, for the tests that hold each step
// to its promise: the same file as record by record.
struct ixr_steps {
  int64_t snapshot_pairs = 0;   // inserted one by one before the ranges were cut
  int32_t ranges_parted = 0;    // the snapshot's leaves cut into (0: it took every pair)
  int64_t leaves_shrunk = 0;    // cut down to their first entry while they waited
  int64_t spilled_bytes = 0;    // pairs and snapshot leaves kept in the file
  int32_t cut_again = 0;        // ranges cut again, having outgrown their share
  int32_t ranges_filled = 0;    // each filled twice: to note its splits, then to be written
  int64_t splits_replayed = 0;  // splits and new first entries, replayed above the leaves
  int32_t blocks_written = 0;   // node blocks of the file
  int64_t leaves_staged = 0;    // written side by side past the pairs before their blocks
  int32_t windows_placed = 0;   // writes that put the blocks in place, after the staging
};
ixr_steps ixr_stream_steps(const ixr_stream* s);
