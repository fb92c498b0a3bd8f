// Node pool: 20 node buffers per thread, shared by every index the thread
// works on, on the thread's recency list, and the per-index path (ix_path)
// that records which buffer holds the node of each tree level. A buffer has
// an owner exactly when it stands on its owner's path (but for the moment
// between taking a buffer and placing it), so flushing the paths writes
// every change. Blocks are decoded into these buffers here (with the codec
// of ixfile.h), and an index's header is read here, since reading
// it again invalidates what the pool knows of the free chain.
#pragma once

#include <cstdint>

#include "engine/index/ixfile.h"

constexpr int16_t nd_pool_size = 20;

// Each thread has a pool of its own: db_init sets up the first thread's, a
// build's workers set up theirs with nd_pool_setup.
extern thread_local node_buf* nd_pool;  // 20 buffers
// front: most recently used
extern thread_local lru_list<node_buf, &node_buf::nd_link> nd_recency;

// The calling thread's pool, made when it has none, with every buffer free.
// 1 or -101.
int16_t nd_pool_setup();
// Frees the calling thread's pool; no buffer may have an owner.
void nd_pool_teardown();

// Whether path row level of ix may name buffer b: b is ix's and stands at
// that level. A row naming any other buffer would have a search read the
// keys of another node, or a flush write it into another index's file.
inline bool nd_row_holds(const ix_slot* ix, int16_t level, const node_buf* b) {
  return b->nd_owner == ix && b->nd_level == level;
}
// Key blocks of node entries: key length + 1 bytes, the key and a zero byte.
// A node's keys live in its buffer's key area, so reading a node or inserting
// into it does not go to the heap once the pool is warm; keys outside an area
// are heap blocks of their own.
// nd_key_alloc: a heap key block, null when memory is exhausted (callers make
// -313); the byte after the key is zero.
uint8_t* nd_key_alloc(int16_t keylen);
// Frees a heap key block; null is allowed.
void nd_key_free(uint8_t* key, int16_t keylen);
// A key for node (keylen + 1 bytes, the last one zero) from its area; null
// when memory is exhausted. A key that does not fit the area is a heap block.
uint8_t* nd_key_take(node_buf* node, int16_t keylen);
// Gives a key of node back, to its area or to the heap. Null is allowed.
void nd_key_give(node_buf* node, uint8_t* key, int16_t keylen);
// Gives every key of node back at once and sets the references to none.
void nd_key_clear(node_buf* node, int16_t keylen);

// Recency list moves.
void nd_touch(node_buf* buffer);   // to the most recently used end
void nd_retire(node_buf* buffer);  // to the least recently used end
void nd_unlink(node_buf* buffer);  // off the list until the next touch or retire

// A buffer for a new node of the current index, or null (callers report -101).
node_buf* nd_get();
// Frees the keys, clears the path row naming it, retires it. Returns 1.
int16_t nd_release(node_buf* buffer);
// nd_id of the buffer holding block at path row level, or a negative code.
int16_t nd_read(int32_t block, int16_t level);
// Non-negative when the node of path row level is in the pool (then take it
// from ix_path), else a negative code.
int16_t nd_at_level(int16_t level);
// 1 when clean or written, 0 when the write reported no bytes, or a negative
// code below -1 (a failed write is -305, never -1, which searches would take
// for a status).
int16_t nd_write(node_buf* buffer);
// A block number for a new node, or a negative code.
int32_t nd_alloc_block();
// Sets nd_prev (which = 1) or nd_next (which = 0) of block in the file.
int16_t nd_set_link(int32_t block, int32_t value, int16_t which);

// Forgets that the free chain of ix was checked; called whenever its header
// is read again.
void nd_forget_chain(const ix_slot* ix);

// The shared encode buffer and its size (exposed for tests).
extern thread_local uint8_t* nd_encbuf;
extern thread_local int16_t nd_encsize;

// Gives the key areas of the pool buffers without owner back to the heap, so
// that the next node read meets the heap again (tests of out-of-memory paths
// start from here).
void nd_key_trim();

// Decodes a whole block (ix_blksize bytes) of the current index into a pool
// buffer taken for it; returns its nd_id, or -223 (as nd_decode), -101 (no
// buffer could be taken), -313. On failure no buffer is left in use and no
// key allocated.
int16_t nd_load(const uint8_t* block);

// A node made again from a copy that nd_decoded_out made (ixfile.h), in node,
// a buffer just taken with nd_get for the current index: 1, or -313 with
// node released.
int16_t nd_decoded_in(node_buf* node, const void* copy);

// Current index: ih_root = ix_root, write the 34 bytes at offset 0 (-305).
int16_t ix_write_header();
// Current index: read and check the header into ix_hdr (-302 also when cut
// short, -315, -317), set ix_root and ix_hdrloaded. Also refuses (-301) a key
// length below 1, a block size above 1024 or below ix_min_blksize, and an
// ih_end on the header's blocks. The free chain is checked
// afresh at its next use.
int16_t ix_read_header();
