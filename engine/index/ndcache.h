// Index cache: the encoded node blocks of the index files, beneath the node
// pool (the data files have the data-file cache, bc.h).
//
// The pool's reads and write-backs, and the free-chain and link patches, go
// through here. While the index's database holds its update lock (as the
// pool itself trusts its nodes only then), blocks are served from memory and
// changed blocks stay in memory; they reach the file in ascending block
// order when the index is flushed (every flush, lock release and close goes
// through ix_maybe_flush) or when the memory budget makes room. Without the
// lock every transfer goes straight to the file, as if there were no cache.
// Every transfer that reaches a file goes through vf_read / vf_write.
//
// The budget is the setting KAVEL_CACHE_MB (mebibytes); 0 turns the cache
// off. Without it the budget is a quarter of the machine's physical memory,
// at least 256 MiB. Memory is taken as blocks are used, from page areas that
// each hold many blocks (ndslab), so a small index takes little.
//
// Each thread has its own recency list and count of bytes: a build's workers
// each keep the blocks of their own indexes, within a share of the budget the
// build hands them, and give every block up before they end.
#pragma once

#include <cstdint>

#include "engine/data/slots.h"

constexpr int64_t nd_cache_least_default_mb = 256;

// The budget in bytes (read from the setting at the first use).
int64_t nd_cache_budget();
// The budget without the setting: a quarter of physical memory, at least
// nd_cache_least_default_mb mebibytes (that when the memory is not known).
int64_t nd_cache_default();
// Whether KAVEL_CACHE_MB set the budget in force.
bool nd_cache_budget_from_setting();
// Sets the budget in bytes; -1 reads the setting again (tests).
void nd_cache_set_budget(int64_t bytes);
// Bytes the calling thread's blocks take now.
int64_t nd_cache_used();
// The most that the blocks of all threads together took at any time since
// nd_cache_reset_peak (tests, which hold a build to its budget).
int64_t nd_cache_peak();
void nd_cache_reset_peak();
// Bytes a build takes beside the blocks (delta > 0) or gives back (< 0):
// counted in the peak, not in any thread's share.
void nd_cache_count(int64_t delta);
// Makes the calling thread a build worker whose blocks may take `bytes`
// (-1: an ordinary thread again, under the whole budget).
void nd_cache_set_share(int64_t bytes);

// Before a node reaches its file, the data file's changed blocks reach
// theirs, so that no node points at a record the disk does not hold. A build
// worker skips this: a build's walk changes nothing in the data file, and the
// data file's blocks belong to the thread that reads the records. 1 or a code.
int16_t nd_data_first(db_slot* db);

// The first `length` bytes of block `block` of ix's file: same results as
// vf_read / vf_write at offset block x ix_blksize. The caller has checked
// that the block number is a node block's.
int32_t nd_cache_read(ix_slot* ix, int32_t block, void* buffer, uint16_t length);
int32_t nd_cache_write(ix_slot* ix, int32_t block, const void* buffer, uint16_t length);

// The bytes of block `block` of ix in the cache, loaded into it when not
// held, for reading and changing in place; null when the block cannot be
// served from memory (no update lock, no room, a block cut short, a failed
// read: the pool's read then reports what it finds). Counted as a read
// asked of the cache. The pointer is good until the next call of this module
// that may load or write a block; nd_cache_held, nd_cache_hints,
// nd_cache_changed and the decoded forms' calls never push a block out, so it
// stays good across them (debug builds check this with nd_cache_epoch).
uint8_t* nd_cache_block(ix_slot* ix, int32_t block);
// The bytes of block `block` of ix when the cache holds all of them, else
// null; nd_cache_changed then marks them changed in place (their decoded
// form goes). Good as nd_cache_block's pointer is.
uint8_t* nd_cache_held(ix_slot* ix, int32_t block);
void nd_cache_changed(ix_slot* ix, int32_t block);

// The search hints kept beside cached block `block` of ix (ndblock.h): an
// area of `size` bytes, zeros when new, or null when the block is not held
// or there is no free room in the first half of the budget. Dropped with the
// block and at every write to it but one of its header alone; a change in
// place (nd_cache_changed) keeps them, for the one who changes the block
// keeps them up to date.
void* nd_cache_hints(ix_slot* ix, int32_t block, int32_t size);

// The decoded form kept beside cached block `block` of ix, or null. It always
// matches the block's bytes: a write of the block's header alone (a link to
// a neighbour) puts the new links into it, any other write or change in
// place drops it. The pointer is good until the next call of this module.
const void* nd_cache_decoded(ix_slot* ix, int32_t block);
// Room for `size` bytes of decoded form beside cached block `block`, for the
// caller to fill now; null when the block is not cached or there is no free
// room (decoded forms never push blocks out).
void* nd_cache_keep_decoded(ix_slot* ix, int32_t block, int32_t size);

// Blocks the calling thread's cache gave up so far (0 in builds without
// assertions): a pointer from nd_cache_block or nd_cache_held is still good
// while this count is the same as when it was handed out.
uint64_t nd_cache_epoch();

// Writes every changed block of ix in ascending block order, the data file's
// cached blocks first. 1 or a negative code (the failed block stays changed).
int16_t nd_cache_flush(ix_slot* ix);
// Forgets ix's blocks without writing them.
void nd_cache_drop(ix_slot* ix);
// Writes out the changed blocks of ix numbered `from` and above (in
// ascending runs, the data file's cached blocks first) and gives up all of
// those blocks; its table stays. The number after the last block given up
// (from when there was none: where the next call may start), or a negative
// code (the failed block stays, changed).
int32_t nd_cache_let_go(ix_slot* ix, int32_t from);

// Block reads asked of the cache, and those of them that reached the file
// (counted for tests, which pin how often the pool reads), by the calling
// thread; a build adds its workers' counts to its own when they end.
extern thread_local long nd_cache_asks;
extern thread_local long nd_cache_loads;
