// Index build: renews the listed indexes of an open database and fills them
// from one scan of its records; index names resolve to numbers.
//
// Routes
// ------
// Every route writes the same files; they differ in threads, memory and
// how often a node is decoded. Each batch of indexes is sorted into them
// in this order (choose_ranged, then walk_plain, in ixbuild.cpp):
//
//   route                  taken when                    why
//   ---------------------  ----------------------------  --------------------
//   by ranges, in memory   ranges allowed (KAVEL_RANGES  several threads on
//   (ixranges.h: ixr_fill)  =1, or more threads than     one index: its leaf
//                          indexes) and its pairs and    ranges fill apart,
//                          nodes fit what the budget     the splits replayed
//                          has left beside the others    in record order
//   by ranges, streamed    ranges allowed and the pairs  a file larger than
//   (ixr_stream_*)         do not fit; or by default     its share of the
//                          (not with KAVEL_RANGES=0),    cache would be read
//                          its file would be more than   again and again
//                          its share of the budget       record by record
//   record by record,      the rest, more than one       indexes apart, each
//   with workers           thread (KAVEL_WORKERS, else   on one worker, read
//   (walk_with_workers)    a core each), even for one    once for them all
//                          index                         while the walk
//                                                        reads ahead
//   record by record, on   one thread, or no worker      the least memory
//   the calling thread     could start
//   (walk)
//
// By default (neither KAVEL_RANGES=0 nor =1) an index whose keys rise over
// the first records (a look at their keys before the walk) takes neither
// fill by ranges: every pair would fall into the last range, one thread's,
// while record by record each insert goes after the last entry of the
// rightmost leaf, found without a descent (btree.cpp), and the blocks left
// behind leave the cache as the walk goes on.
//
// Record by record, each insert goes one of two ways (btree.cpp):
//   inside its cached      the search read the leaf in   no decode, no encode
//   block (ndblock.h)      its cached block, and the     of the whole node
//                          insert needs no split and no
//                          change above
//   through the pool       otherwise                     splits and parents
//
// Falling back: a fill by ranges that runs out of memory, or whose spilled
// pairs the file cannot take, leaves its index empty for the record-by-record
// walk; a worker that runs out of memory leaves its indexes to a walk with
// fewer workers, down to the calling thread alone.
//
// Threads
// -------
// The build is the only code that runs more than one thread: ix_build
// starts its workers (dos_thread_start) and joins them before it returns;
// nothing else runs in the background. The "main thread" below is the thread
// that called ix_build (it opened the database); while the workers run it
// walks the records and hands them out in batches, and it does nothing else.
//
// Per thread (thread_local): the current selections db_cur / ix_cur
// (slots.h), the node pool with its recency list and encode and read buffers
// (ndpool.h), the search mode ix_build_mode and ix_stepping (btree.h), the
// index cache's recency list, its bytes in use and share of the budget
// and its staging buffer (ndcache.cpp), the last failed open's reason
// (dos_last_error). A worker sets up its own pool and selections and tears
// them down before it ends.
//
// Shared, under a lock:
//   file registry (vf.cpp)            registry_mutex, held to find or
//                                     reopen a handle, not across a
//                                     positioned transfer or a sync: the
//                                     entry is pinned (busy) meanwhile, so
//                                     no park closes its handle
//   DOS handle table, short-write     table_mutex (dos.cpp), held to find a
//   fault (dos.cpp)                   descriptor, not across a positioned
//                                     transfer or a sync
//   started threads (dos.cpp)         threads_mutex
//   case-blind name listings          listings_mutex (dosnames.cpp), their
//   (dosnames.cpp)                    own, taken by every lookup and update
//   page areas of the node records    lock (ndslab.cpp)
//   (ndslab.cpp)
//   the feed of record batches        feed::lock (ixbuild.cpp), with its
//                                     filled / emptied conditions
// Atomic: the fault counts (dos.cpp), the open handle count, the bytes all
// threads' cached blocks take and their peak (ndcache.cpp), a worker's
// "failed" flag on the feed.
//
// Beside a full set of workers, the main thread starts one keeper
// (ixbuild.cpp) and joins it once the workers are joined: it only asks the
// system to drop the old index files' cached pages and, every 40 ms, to
// start writing out what the new files were given (dos_forget_cached,
// vf_sync_start), reading the renewals' names and files, which nothing
// changes while it runs; its stop flag is under its own lock.
//
// A fill by ranges (ixranges.cpp) starts its own helpers on the thread that
// walked the records, for each index (for the placing of the records, the
// fill and the write of the blocks; twice when streamed), and joins them
// before it goes on. The indexes whose pairs are in memory are filled in
// turn each on a thread of its own, the first on the walking thread: each
// starts the next once its ranges are filled, and the walking thread joins
// them all. A crew's threads share the fill's model of the tree (read
// only: the key length, sizes, the pairs in memory) and its ranges, each
// range (or run of blocks to encode and write) taken by one thread at a
// time through an atomic counter (the crew's `next`); a range's leaves,
// notes and spilled pairs are that thread's until the join. The writes of a
// crew's blocks take turns under its `writing` lock, its first failure
// under `failure`. The growth point of a streamed fill's region is
// atomic; its helpers write their chunks and blocks with vf_write at
// offsets of their own, and read with vf_read. The replay, the inner nodes,
// the header and the cutting of ranges again are the thread's that fills
// the index alone; each index's model, ix_slot and file are that thread's
// until the join.
// The fill's memory is counted with every thread's blocks (nd_cache_count,
// atomic). The walk that gathers the pairs kept in memory hands the making
// of their keys to helpers of its own (ixgather.h: the parts of raw
// records and their slices, under the crew's lock and counters) and joins
// them before the fills begin.
//
// Build start/join ("guarded by: build start/join"): written only while no
// worker runs, read by the workers. dos_thread_start and the feed's roster
// order the writes before a worker's first read; dos_thread_join orders a
// worker's last writes before the main thread reads them. This covers the
// database slots (db_slots, each slot's header and field tables, which the
// workers read and do not write), the cache budget and each worker's share
// of it (set by the main thread once the workers that started are known,
// shared out by need: ix_share_out), the handle limit, a pinned file and a
// write observer of the tests.
//
// Each index of a build belongs to one thread at a time: its ix_slot, its
// nodes in a pool, and its blocks in a thread's cache. Before the walk the
// main thread writes out and drops every node and block of the indexes
// (hand_over); a worker takes only its own indexes (first, first + step,
// ...) and writes out and drops them again before it ends (hand_back).
//
// Main thread only: the data-file cache (bc.cpp: only the walk reads
// the data file) and the walk's read-ahead piece (db_reader, dbcheck.h: the
// file read past the cache while the cache holds none of its changes),
// engine start-up and the slot table's allocation (db_init,
// db_open, db_close), the update lock (db_lock, lock_fds in dos.cpp), the
// dictionary reader and text streams (ddread.cpp, txt.cpp), the build's
// settings and progress callback, and the utilities' platform state
// (console, drives, child programs).
//
// What a worker may call: ix_put_key on its database's field table; the
// B-tree search and insert (btree.h) and through them the node pool, codec
// and index cache (ndpool.h, ndcodec.h, ndblock.h, ndcache.h) on its
// own indexes; vf_read, vf_write, vf_alloc and vf_free (the
// registry reopens a parked file under its lock); nd_slab_take / give. It
// never calls bc_*, db_* (but reading its slot), dd_*, txt_* or anything
// that opens, closes or locks a database.
//
// Every namespace-scope or static variable of engine/ and platform/ that is
// not const says where it is declared which of these it is (thread_local,
// "guarded by: LOCK", "main thread only" or "atomic");
// scripts/check-shared-state.py checks that none is left without.
#pragma once

#include <cstdint>

// 1 or a negative code.
int16_t ix_build(int16_t slot, const int16_t* list, int16_t count, int16_t all);
// The number of threads that fill the indexes of a build: count > 0 sets it,
// 0 goes back to the setting KAVEL_WORKERS or, without it, one per core.
// Never more than the indexes being built record by record, all of them on
// an index filled by ranges (three each on indexes filled side by side, when
// there are more of those than a third of the threads); 1 builds them all
// on the calling thread, index by index (a fill by ranges then has no
// helpers). A worker the system cannot start (memory, its limit on threads)
// is done without: the build goes on with those that started, or on the
// calling thread when none did. The files and the code are the same
// whatever the number.
void ix_set_workers(int16_t count);
// Whether an index may be filled by ranges (ixranges.h) instead of record by
// record: -1 never, 1 whenever its pairs and nodes fit the budget, 0 goes
// back to the setting KAVEL_RANGES (0 never, 1 as for 1) or, without it, when
// it pays: whenever the pairs fit the budget, and for the others when there
// are more threads than indexes or their files would be more than their
// share of the budget (keys that rise go record by record). The files are
// the same either way.
void ix_set_ranges(int16_t mode);
// Shares of `spare` bytes of index cache for `count` workers whose indexes
// need needs[w] each (small weights: bytes an entry takes, say), in
// proportion to the need; evenly when none is known. They never add up to
// more than spare.
void ix_share_out(int64_t spare, const int64_t* needs, int16_t count, int64_t* shares);
// The lowest index number 1..dh_topind whose name begins with name, or -226.
int16_t ix_by_name(int16_t slot, const char* name);

// When set, the walk calls it every ix_build_progress_every records with the
// position reached and the size of the data file (for a progress display).
using ix_progress_fn = void (*)(int32_t position, int32_t size);
extern ix_progress_fn ix_build_progress;  // main thread only: the walk calls it
constexpr int32_t ix_build_progress_every = 4096;

// The steps of a build that take the time besides the walk, for a progress
// display: when set, called as each begins (a step may come once per batch
// of indexes).
enum ix_phase : int16_t {
  ix_phase_fill = 1,   // the indexes filled by key ranges, after their walk
  ix_phase_write = 2,  // the new index files written out
  ix_phase_sync = 3,   // the new files and the data file synced, then renamed
};
using ix_phase_fn = void (*)(int16_t phase);
extern ix_phase_fn ix_build_phase;  // main thread only: ix_build calls it
