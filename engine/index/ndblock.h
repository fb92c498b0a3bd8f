// A node searched and changed where it lies: in its encoded block in the
// index cache, without decoding it into a pool buffer.
//
// A build visits one node per level for every record, and with keys in no
// order nearly every visit is to a node it has not held since. Decoding all
// of a node's entries to find one position, and encoding them all again to
// add one entry, is most of what such a build would do; here a search reads
// the entries only up to the position it is after, and an insert that needs
// no split and no change above moves the tail of the block and writes the
// new entry and its right neighbour, the one entry recompressed against it.
// The bytes that result are the ones the pool's insert and write-back give.
//
// Only a build uses this, on the fresh file it fills: every block there was
// written by this encoder, so its compression counts are the ones
// nd_compress gives, which an insert relies on (a block with other counts
// would be recounted by the pool's decoder, changing its bytes).
#pragma once

#include <cstdint>

#include "engine/index/ixfile.h"

struct ix_slot;

// What a search of a block found, for the insert that may follow: the block,
// its entry count and size then, and the entry at the position found.
struct nd_block_hit {
  const ix_slot* ix = nullptr;  // none: nothing to insert at
  int32_t block = 0;
  int16_t level = 0;
  int16_t position = 0;
  int16_t count = 0;
  int16_t size = 0;
  int16_t at = 0;      // offset of the entry at position (size when there is none)
  int16_t at_len = 0;  // its bytes in the block, 0 when there is none
  // Compressed block: the bytes the search key shares with the keys of the
  // entries before and at the position (its prefix against each).
  int16_t before_shared = 0;
  int16_t at_shared = 0;
};

// The rule every node search ends with: from the first entry not below the
// search pair (i of count, compared as cmp, whose child is child_i), the
// status, and in *k the entry whose child and address the search reports.
int16_t nd_settle(int16_t i, int16_t count, int cmp, int32_t child_i, int16_t* k);

// Searches block bytes (of ix's block size, key length and compression) as
// nd_search searches the node decoded from them: the same status, position,
// child and record address. Fills hit for ix_insert. kv_bad_node when the
// block is not one this search can read (the caller then reads it the
// pool's way, which reports what is wrong with it).
// `hints` (null for none) is the block's hint area of nd_hints_size bytes,
// zeros when new, which searches and inserts of the block keep up to date;
// whatever changes the block otherwise must drop it.
int16_t nd_block_search(const ix_slot* ix, const uint8_t* block, void* hints, const uint8_t* key,
                        int32_t recaddr, int16_t* position, int32_t* child, int32_t* recaddr_out,
                        nd_block_hit* hit);
int32_t nd_hints_size(int16_t keylen);

// Searches a node's decoded form kept beside its block (nd_decoded_out) where
// it lies, as nd_search searches the node made from it.
int16_t nd_decoded_search(const void* decoded, const uint8_t* key, int32_t recaddr,
                          int16_t* position, int32_t* child, int32_t* recaddr_out);

// Inserts the leaf entry (key, recaddr) at hit's position into block bytes
// that are still as hit found them: 1 when done, 0 when the pool must do it
// (the node would split, the first entry changes, which its parent sees, or
// the entries are at their most).
int16_t nd_block_insert(const ix_slot* ix, uint8_t* block, void* hints, const nd_block_hit* hit,
                        const uint8_t* key, int32_t recaddr);
