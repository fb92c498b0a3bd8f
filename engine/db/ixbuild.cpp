// Index build: every listed index is built afresh under a temporary name
// beside its file, filled from walks over the data file's records, and put
// in place by a rename only when the whole build has succeeded. Until then the
// old index files and the header's record counts stay exactly as they were,
// so a build that fails, or is killed at any moment, takes nothing away: each
// index file is either the old one or the complete new one, and both agree
// with the records, which a build never changes.
//
//   1. renewal: each listed index (once, however often it is listed) gets an
//      empty file under its temporary name, in place of what a build that
//      did not finish left there;
//   2. the walks: every record in use into every renewed index, a batch of
//      indexes at a time: one walk gathers the pairs of the batch's indexes
//      filled by ranges, another takes the records into the rest one by one
//      (a batch of both kinds is walked twice; the routes are drawn in
//      ixbuild.h); the batch's new files are then written out and closed;
//   3. the switch-over: with every new file synced, and the data file too,
//      the header takes the new counts, and each new file is renamed over
//      the old one; the folder is synced after the renames.
//
// The indexes do not depend on one another: each tree is decided by the order
// of the records alone. So a walk may hand the records, read once, to workers
// on threads of their own, each filling some of the indexes with its own node
// pool and its own share of the index cache. Whatever their number, the files
// are the same, and a failure gives the code the build with one worker gives:
// that of the first record, and for it the first index in list order, that
// failed.
#include "engine/db/ixbuild.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/data/dbcheck.h"
#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/db/dbcreate.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixgather.h"
#include "engine/db/ixranges.h"
#include "engine/index/btree.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndpool.h"
#include "engine/storage/assert.h"
#include "engine/storage/bc.h"
#include "engine/storage/cv.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "platform/process.h"

ix_progress_fn ix_build_progress = nullptr;  // main thread only
ix_phase_fn ix_build_phase = nullptr;        // main thread only

namespace {

void phase(int16_t step) {
  if (ix_build_phase) ix_build_phase(step);
}

int16_t workers_setting = 0;  // 0: KAVEL_WORKERS, else one per core; main thread only
int16_t ranges_setting = 0;   // ix_set_ranges: 0 KAVEL_RANGES; main thread only

// One index being rebuilt: the number, its own file name, and the name its
// new file is built under.
struct renewal {
  int16_t number;
  ix_slot* ix;  // the index's slot, for the workers
  char* real;
  char* temp;
  bool made;        // this build made the file under the temporary name
  bool switched;    // the new file is in place
  bool ranged;      // gets (or got) a partitioned fill
  bool streamed;    // of them, one whose pairs go into its file
  bool redo;        // its worker ran out of memory: another walk fills it
  bool rising;      // its keys rose over the first records (key_look)
  int32_t since;    // records since its blocks last left the cache (rising)
  int32_t behind;   // blocks below this one left the cache then (rising)
  int64_t left_at;  // the thread's cache bytes just after (rising)
};

// What a walk found: the records in use and the end of the last of them.
struct walk_count {
  int32_t records = 0;
  int32_t last_end = 0;
};

// Indexes built from one walk of the records: their files stay registered
// together, well within the registry's identifiers.
constexpr int16_t build_batch = 8192;

// Added to an index file's name for the file it is built under. The name is
// taken exactly as written wherever a build makes, renames or removes it: a
// file of another spelling is not this database's (two databases whose
// names differ only in case must never meet in their temporary files), nor
// is anything under that name but a regular file.
constexpr char ix_temp_suffix[] = ".tmp";

char* temp_name(const char* real) {
  size_t len = std::strlen(real);
  auto* name = static_cast<char*>(vf_alloc(len + sizeof ix_temp_suffix));
  if (name == nullptr) return nullptr;
  std::memcpy(name, real, len);
  std::memcpy(name + len, ix_temp_suffix, sizeof ix_temp_suffix);
  return name;
}

// The listed numbers, each once, in list order. A number that names no index
// is skipped with the all flag and otherwise becomes the result (the last
// such code); 1 or a code.
int16_t collect(int16_t slot, const int16_t* list, int16_t count, int16_t all, renewal* out,
                int16_t* used) {
  int16_t result = 1;
  *used = 0;
  for (int16_t i = 0; i < count; i++) {
    int16_t r = db_select_ix(slot, list[i]);
    if (r < 0) {
      if (!all) result = r;
      continue;
    }
    bool seen = false;
    for (int16_t j = 0; j < *used && !seen; j++) seen = out[j].number == list[i];
    if (!seen)
      out[(*used)++] = renewal{list[i], nullptr, nullptr, nullptr, false, false, false,
                               false,   false,   false,   0,       1,     0};
  }
  ix_unselect();
  return result;
}

// Drops an index's nodes and cached blocks and closes its file without
// writing anything: what was built of it is thrown away. A changed block
// left in the cache would be written back later, to a file closed and
// removed by then (or, once identifiers come round again, to another one).
void discard_index(ix_slot* ix) {
  for (auto& row : ix->ix_path) {
    if (row.buffer >= 0 && row.buffer < nd_pool_size) nd_release(&nd_pool[row.buffer]);
    row = {-1, no_addr};
  }
  nd_cache_drop(ix);
  if (ix->ix_open) vf_close(ix->ix_file);
  ix->ix_file = -1;
  ix->ix_open = 0;
  ix->ix_hdrdirty = 0;
  ix->ix_hdrloaded = 0;
  vf_release(ix->ix_keybuf);
  vf_release(ix->ix_keybuf2);
}

// An empty file for the index under its temporary name (already the
// index's name), opened; what stood under that name goes first (it holds
// nothing anyone relies on). It takes the old file's permissions and owner,
// or the data file's when there is no old file. 1 or a code.
int16_t make_empty(int16_t slot, renewal* rn) {
  int16_t r = db_select_ix(slot, rn->number);
  if (r < 0) return r;
  ix_slot* ix = ix_cur;
  // The rename at the end must not fail: whatever stands under the index's
  // name has to be a file that can be opened (not a directory, say).
  char* like = nullptr;
  int16_t present = vf_exists(rn->real);
  if (present == 1) {
    file_id f = vf_open(rn->real);
    if (f < 0) return vf_open_failure(kv_make_ix);
    vf_close(f);
  } else if (present < 0) {
    return kv_make_ix;
  } else {
    like = db_join(ix->ix_db->db_name, ".dat");
    if (like == nullptr) return kv_no_mem;
  }
  vf_remove_exact(rn->temp);  // what stays makes the create fail
  r = ix_create_exact(slot, rn->number, like ? like : rn->real);
  vf_free(like);
  if (r < 0) return r == kv_exists ? kv_make_ix : r;
  rn->made = true;
  rn->since = 0;
  rn->behind = 1;
  rn->left_at = 0;
  r = ix_open_index(slot, rn->number);
  return r < 0 ? r : 1;
}

// The index is built under its temporary name, from an empty file, in place
// of the old one; what a build that did not finish left under that name
// goes. 1 or a code.
int16_t renew_index(int16_t slot, renewal* rn) {
  int16_t r = ix_close(slot, rn->number);
  if (r < 0) return r;
  r = db_select_ix(slot, rn->number);
  if (r < 0) return r;
  rn->real = ix_cur->ix_name;
  rn->temp = temp_name(rn->real);
  if (rn->temp == nullptr) return kv_no_mem;
  ix_cur->ix_name = rn->temp;
  return make_empty(slot, rn);
}

// One record (in memory form) into the current index: key, build-mode
// search, insert.
int16_t index_record(const uint8_t* record, int32_t recaddr) {
  ix_slot* ix = ix_cur;
  if (!ix->ix_open || !ix->ix_keybuf) return kv_open_ix;
  ix_put_key(record, ix->ix_keybuf, 1);
  ix_build_mode = 1;
  int16_t s = ix_search(ix->ix_keybuf, recaddr);
  if (s >= 0)
    s = s == ix_found && ix->ix_unique == 1 ? kv_duplicate : ix_insert(ix->ix_keybuf, recaddr);
  ix_build_mode = 0;
  return s;
}

// An index whose keys rise leaves behind it, record after record, leaves
// that no later insert reads again. Held in the cache they would take fresh
// memory all the build long (a page fault for every few blocks), which costs
// more than writing them: once the thread's cache has grown by this much
// since the index's blocks last left, the blocks the index made since then
// are written out in ascending runs and given up, and their memory serves
// again, warm. Only the speed depends on the keys' really rising: a block
// read again comes from the file, and blocks of the index below the mark
// stay in the cache as any index's do.
constexpr int64_t rising_hold = int64_t{2} << 20;
constexpr int32_t rising_every = 4096;  // records between two looks

// One record of a rising index taken: its new blocks leave the cache when
// the thread holds too much more than after they last left. 1 or a code.
int16_t let_rising_go(renewal* rn) {
  if (!rn->rising || ++rn->since < rising_every) return 1;
  rn->since = 0;
  if (nd_cache_used() - rn->left_at < std::min(rising_hold, nd_cache_budget() / 4)) return 1;
  const int32_t r = nd_cache_let_go(ix_cur, rn->behind);
  if (r < 0) return static_cast<int16_t>(r);
  rn->behind = r;
  rn->left_at = nd_cache_used();
  return 1;
}

// ---- Workers ---------------------------------------------------------------

// Records go to the workers in batches on a ring: the reader fills one batch
// while the workers are on the ones before it. A deep ring lets the workers
// drift apart, so that a costly stretch of one index does not hold up the
// others while they are on cheap stretches of theirs; a small database
// takes the few batches it fills, and the ring keeps within a sixteenth of
// the budget (four batches at the least).
constexpr int32_t batch_bytes = 256 * 1024;
// Bytes of an entry beside its key: the child and the record's address.
constexpr int64_t entry_overhead = 8;
constexpr int32_t batch_most = 4096;
constexpr int batch_ring = 64;
constexpr int batch_ring_least = 4;

// A line of its own: the walk counts records into the next batch while the
// workers read this one's count and addresses at every record.
struct alignas(64) batch {
  int64_t first = 0;  // number of its first record in the walk
  int32_t count = 0;
  int16_t pending = 0;  // workers not yet done with it
  int32_t* addrs = nullptr;
  uint8_t* records = nullptr;
};

struct feed {
  std::mutex lock;
  std::condition_variable filled;   // a batch was handed out, or the walk ended
  std::condition_variable emptied;  // every worker is done with a batch
  batch ring[batch_ring];
  int64_t handed = 0;  // batches handed out so far
  int64_t records = 0;
  bool ended = false;
  // The workers wait for this before they look at their part: which indexes
  // and what share of the budget are known only once every worker that
  // could be started has started.
  bool roster = false;
  int16_t workers = 0;
  int16_t reclen = 0;
  int32_t per_batch = 0;
  int ring_size = batch_ring_least;  // batches of the ring in use
  std::atomic<bool> failed{false};
};

// Where a worker's first failure happened: record number (INT64_MAX for
// the write-out after the last record) and list position of the index.
struct failure {
  int64_t record = -1;
  int16_t position = 0;
  int16_t code = 1;
};

bool earlier(const failure& a, const failure& b) {
  return a.record < b.record || (a.record == b.record && a.position < b.position);
}

struct worker {
  feed* source = nullptr;
  db_slot* db = nullptr;
  renewal* renewals = nullptr;
  int16_t used = 0;
  const int16_t* mine = nullptr;  // this worker's indexes: positions, ascending
  int16_t mine_count = 0;
  int64_t share = 0;  // of the index cache budget
  failure failed;
  long asks = 0, loads = 0;
  int16_t thread = -1;  // dos_thread_start's id
};

// A worker out of memory leaves its indexes to another walk (walk_plain);
// the walk goes on for the other workers. Any other failure ends the walk.
void note_failure(worker* w, int64_t record, int16_t position, int16_t code) {
  w->failed = failure{record, position, code};
  if (code != kv_no_mem) w->source->failed = true;
}

// The worker's records of one batch into its indexes, record by record and
// for each record in list order, as one worker alone would.
void fill_from(worker* w, const batch& b) {
  const int16_t reclen = w->source->reclen;
  for (int32_t i = 0; i < b.count; i++) {
    const uint8_t* record = b.records + static_cast<int64_t>(i) * reclen;
    for (int16_t n = 0; n < w->mine_count; n++) {
      const int16_t k = w->mine[n];
      ix_cur = w->renewals[k].ix;
      // Only this worker touches the index: its nodes and blocks are in this
      // thread's pool and cache alone (the cache checks its records' thread).
      int16_t r = index_record(record, b.addrs[i]);
      if (r >= 0) r = let_rising_go(&w->renewals[k]);
      if (r < 0) {
        note_failure(w, b.first + i, k, r);
        return;
      }
    }
  }
}

// The worker's indexes leave its pool and its part of the cache: written out
// when all went well, dropped otherwise. The thread that closes the files
// then finds nothing of them held.
void hand_back(worker* w) {
  for (int16_t n = 0; n < w->mine_count; n++) {
    const int16_t k = w->mine[n];
    ix_slot* ix = w->renewals[k].ix;
    ix_cur = ix;
    for (int16_t i = 0; i < nd_pool_size; i++) {
      node_buf* b = &nd_pool[i];
      if (b->nd_owner != ix) continue;
      if (w->failed.code >= 0) {
        const int16_t r = nd_write(b);
        if (r <= 0) note_failure(w, INT64_MAX, k, r < 0 ? r : kv_write);
      }
      nd_release(b);
    }
    if (w->failed.code >= 0) {
      const int16_t r = nd_cache_flush(ix);
      if (r < 0) note_failure(w, INT64_MAX, k, r);
    }
    nd_cache_drop(ix);
  }
}

void work(void* arg) {
  auto* w = static_cast<worker*>(arg);
  feed* f = w->source;
  {
    std::unique_lock<std::mutex> hold(f->lock);
    f->filled.wait(hold, [&] { return f->roster; });
    // Every worker has a part of its own (share_indexes): no index is two
    // workers'.
    KV_ASSERT(w->mine_count > 0 && w->mine[0] >= 0 && w->mine[w->mine_count - 1] < w->used);
  }
  db_cur = w->db;
  nd_cache_set_share(w->share);
  const int16_t ready = nd_pool_setup();
  if (ready < 0) note_failure(w, 0, w->mine[0], ready);
  for (int64_t seq = 0;; ++seq) {
    batch* b;
    {
      std::unique_lock<std::mutex> hold(f->lock);
      f->filled.wait(hold, [&] { return f->handed > seq || f->ended; });
      if (f->handed <= seq) break;
      b = &f->ring[seq % f->ring_size];
    }
    if (w->failed.code >= 0) fill_from(w, *b);
    std::lock_guard<std::mutex> hold(f->lock);
    if (--b->pending == 0) f->emptied.notify_all();
  }
  if (ready >= 0) hand_back(w);
  nd_pool_teardown();
  nd_cache_set_share(-1);
  w->asks = nd_cache_asks;
  w->loads = nd_cache_loads;
  ix_cur = nullptr;
  db_cur = nullptr;
}

// The batch to fill next, once every worker is done with it.
batch* next_batch(feed* f) {
  std::unique_lock<std::mutex> hold(f->lock);
  batch* b = &f->ring[f->handed % f->ring_size];
  f->emptied.wait(hold, [&] { return b->pending == 0; });
  b->count = 0;
  b->first = f->records;
  return b;
}

void hand_out(feed* f, batch* b) {
  std::lock_guard<std::mutex> hold(f->lock);
  b->pending = f->workers;
  f->records += b->count;
  ++f->handed;
  f->filled.notify_all();
}

void end_feed(feed* f) {
  std::lock_guard<std::mutex> hold(f->lock);
  f->ended = true;
  f->filled.notify_all();
}

// Indexes whose pairs a walk gathers for a partitioned fill (ixranges.h).
struct gathering {
  const renewal* renewals;
  ixr_keys* keys;        // an index's pairs in memory, or
  ixr_stream** streams;  // (not null) its streamed fill
  int16_t count;
  int16_t threads;  // that may make the keys (ixgather.h) when all are in memory
};

// A look at the keys of the first records, before the route is chosen:
// which indexes get them in rising order (each key not below the one
// before), so that every insert of a record-by-record build lands after
// the last entry of the rightmost leaf. A fill by ranges would put all of
// them into its last range, one thread's.
struct key_look {
  const renewal* renewals;
  int16_t count;
  bool* rising;      // per index, cleared at its first fall
  uint8_t* last;     // the previous key of each index, one after another
  int32_t left;      // records still to look at
  bool any = false;  // a key has been taken
};

// Records a look takes: enough to see an order, a few pieces of the file.
constexpr int32_t look_records = 2048;

// One record's keys against the previous record's. 1 while the look goes
// on, 0 once it has seen enough (the walk stops), or a code.
int16_t look_at(db_slot* db, key_look* look) {
  uint8_t* last = look->last;
  bool some = false;
  for (int16_t i = 0; i < look->count; i++) {
    const int16_t r = ix_select(look->renewals[i].number);
    if (r < 0) return r;
    const int16_t length = ix_cur->ix_keylen;
    if (look->rising[i]) {
      ix_put_key(db->db_buf2, ix_cur->ix_keybuf, 1);
      if (look->any && ix_compare(ix_cur->ix_keybuf, last, length) < 0) look->rising[i] = false;
      std::memcpy(last, ix_cur->ix_keybuf, static_cast<size_t>(length));
      some = some || look->rising[i];
    }
    last += length;
  }
  look->any = true;
  return --look->left > 0 && some ? int16_t{1} : int16_t{0};
}

// One record of the walk: its pairs to the gathered indexes, and into every
// renewed index at once, or into the batch that goes to the workers. 1 or a code; 0 when a worker has failed,
// so reading further is of no use.
int16_t take_record(db_slot* db, renewal* renewals, int16_t used, feed* f, batch** b,
                    int32_t recaddr, const gathering* g) {
  for (int16_t i = 0; g != nullptr && i < g->count; i++) {
    if (g->streams[i] == nullptr && g->keys[i].over) continue;
    const int16_t r = ix_select(g->renewals[i].number);
    if (r < 0) return r;
    ix_put_key(db->db_buf2, ix_cur->ix_keybuf, 1);
    // A streamed fill that failed keeps its code for the end of the walk.
    if (g->streams[i] != nullptr) {
      ixr_stream_add(g->streams[i], ix_cur->ix_keybuf, recaddr);
      continue;
    }
    uint8_t* to = ixr_next(&g->keys[i], recaddr);
    if (to != nullptr) std::memcpy(to, ix_cur->ix_keybuf, static_cast<size_t>(ix_cur->ix_keylen));
  }
  if (f == nullptr) {
    for (int16_t i = 0; i < used; i++) {
      int16_t r = ix_select(renewals[i].number);
      if (r >= 0) r = index_record(db->db_buf2, recaddr);
      if (r >= 0) r = let_rising_go(&renewals[i]);
      if (r < 0) return r;
    }
    return 1;
  }
  if (*b == nullptr) *b = next_batch(f);
  batch* cur = *b;
  cur->addrs[cur->count] = recaddr;
  std::memcpy(cur->records + static_cast<int64_t>(cur->count) * f->reclen, db->db_buf2,
              static_cast<size_t>(f->reclen));
  if (++cur->count < f->per_batch) return 1;
  hand_out(f, cur);
  *b = nullptr;
  return f->failed ? 0 : 1;
}

// The fixed part of the record whose body is at position into db_buf2, in
// memory form, through the read-ahead piece (null: through the data-file
// cache). 1 or a code.
int16_t read_fixed_part(db_slot* db, db_reader* reader, int32_t position) {
  const int16_t reclen = db->db_hdr.dh_reclen;
  int32_t got;
  if (reader != nullptr) {
    const uint8_t* at = db_reader_at(reader, position, reclen, &got);
    if (at != nullptr) {
      got = reclen;
      if (db->db_hdr.dh_convert)
        cv_convert(at, db->db_buf2, db->db_fields, nullptr, cv_to_memory, 1);
      else
        std::memcpy(db->db_buf2, at, static_cast<size_t>(reclen));
    }
  } else if (db->db_hdr.dh_convert) {
    got = db_get_record(db->db_buf2, static_cast<uint16_t>(reclen), position);
  } else {
    got = bc_read(db->db_file, position, db->db_buf2, static_cast<uint16_t>(reclen));
  }
  if (got >= 0 && got != reclen) got = kv_short;
  return got < 0 ? static_cast<int16_t>(got) : int16_t{1};
}

// A crew that makes the gathered keys while the walk reads on, when every
// gathered index keeps its pairs in memory and the file is read in pieces;
// else null (the walk makes them).
ixg_crew* key_crew(db_slot* db, const gathering* g, bool ahead) {
  if (g == nullptr || !ahead || g->threads < 2) return nullptr;
  auto* ixs = static_cast<ix_slot**>(vf_alloc(sizeof(ix_slot*) * static_cast<size_t>(g->count)));
  bool fit = ixs != nullptr;
  for (int16_t i = 0; fit && i < g->count; i++) {
    fit = g->streams[i] == nullptr && ix_select(g->renewals[i].number) >= 0;
    if (fit) ixs[i] = ix_cur;
  }
  ixg_crew* c = fit ? ixg_start(db, ixs, g->keys, g->count, g->threads, ixg_part_bytes) : nullptr;
  vf_free(ixs);
  return c;
}

// Every record in use, from dh_begin to the end of the file, into every
// renewed index (directly, or through the feed to the workers). 1 when the
// walk reached the end of the data, 0 when a worker failed, else a code.
int16_t walk(db_slot* db, renewal* renewals, int16_t used, feed* f, walk_count* count,
             const gathering* g = nullptr, key_look* look = nullptr) {
  const int16_t reclen = db->db_hdr.dh_reclen;
  // No record can be read with a negative fixed-part length.
  if (reclen < 0) return kv_short;
  const int32_t file_end = vf_size(db->db_file);
  if (file_end < 0) return static_cast<int16_t>(file_end);

  // Positions are carried in 64 bits so that a damaged length near the top
  // of the 32-bit range ends the walk instead of wrapping around.
  int64_t position = db->db_hdr.dh_begin;
  batch* pending = nullptr;  // being filled for the workers
  // The file in large pieces when it can be (else through the cache).
  db_reader reader;
  const bool ahead = db_reader_open(&reader, db->db_file, file_end) > 0;
  ixg_crew* crew = key_crew(db, g, ahead);
  int16_t r = 1;
  while (position >= 0 && position <= INT32_MAX - rhd_size) {
    int32_t recaddr = static_cast<int32_t>(position);
    if (ix_build_progress && count->records % ix_build_progress_every == 0)
      ix_build_progress(recaddr, file_end);
    // The records end, or are damaged, by the rule the check judges them by:
    // a build that succeeds leaves a file the check calls sound.
    uint8_t raw[db_judge_bytes];
    int32_t have = 0;
    r = db_header_bytes(ahead ? &reader : nullptr, db->db_file, position, file_end, raw, &have);
    if (r < 0) break;
    rhd header;
    int16_t how = 0;
    const db_step step = db_judge(db->db_hdr, position, file_end, raw, have, &header, &how);
    if (step == db_step::damaged) r = kv_short;
    if (step == db_step::damaged || step == db_step::end) break;
    const int16_t lng = header.rhd_lng;
    position += rhd_size;
    if (lng <= 0) {
      // Free space of -lng bytes; an empty one still moves on by its header.
      position -= lng;
      continue;
    }
    if (crew != nullptr) {
      // The fixed part as the file holds it: the crew brings it into memory form.
      int32_t got = 0;
      const uint8_t* at = db_reader_at(&reader, position, reclen, &got);
      if (at == nullptr) {
        r = got < 0 ? static_cast<int16_t>(got) : kv_short;
        break;
      }
      ixg_add(crew, at, recaddr);
      position += lng;
      count->last_end = static_cast<int32_t>(position);
      count->records++;
      continue;
    }
    r = read_fixed_part(db, ahead ? &reader : nullptr, static_cast<int32_t>(position));
    if (r < 0) break;
    position += lng;
    count->last_end = static_cast<int32_t>(position);
    count->records++;

    r = look != nullptr ? look_at(db, look)
                        : take_record(db, renewals, used, f, &pending, recaddr, g);
    if (r <= 0) break;
  }
  ixg_end(crew);
  if (ahead) db_reader_close(&reader);
  if (pending != nullptr) hand_out(f, pending);
  if (r == 0) return f != nullptr && f->failed ? 0 : 1;
  return r < 0 ? r : 1;
}

// The number of threads a build may run: the setting (ix_set_workers, else
// KAVEL_WORKERS), else one per CPU the process may use.
int16_t thread_count() {
  long n = workers_setting;
  if (n <= 0) {
    const char* text = dos_getenv("KAVEL_WORKERS");
    if (text != nullptr && *text != '\0') {
      char* end = nullptr;
      n = std::strtol(text, &end, 10);
      if (*end != '\0') n = 0;  // not a plain count: the default
    }
  }
  if (n <= 0) n = dos_cpu_count();
  return static_cast<int16_t>(n < 1 ? 1 : n > INT16_MAX ? INT16_MAX : n);
}

// The number of workers for `indexes` indexes: never more than the indexes.
int16_t worker_count(int16_t indexes) {
  const int16_t n = thread_count();
  return n > indexes ? indexes < 1 ? int16_t{1} : indexes : n;
}

// The indexes leave this thread's pool and cache, so that the workers may
// take them up: changed nodes and blocks are written first. 1 or a code.
int16_t hand_over(renewal* renewals, int16_t used) {
  for (int16_t k = 0; k < used; k++) {
    ix_slot* ix = renewals[k].ix;
    for (int16_t i = 0; i < nd_pool_size; i++) {
      node_buf* b = &nd_pool[i];
      if (b->nd_owner != ix) continue;
      const int16_t r = nd_write(b);
      if (r <= 0) return r < 0 ? r : kv_write;
      nd_release(b);
    }
    const int16_t r = nd_cache_flush(ix);
    if (r < 0) return r;
    nd_cache_drop(ix);
  }
  return 1;
}

// A worker's stack: ample for the deepest insert (a path of 8 levels, a few
// blocks of bytes per level), and small beside the system's default, so that
// a limit on memory lets more workers start.
constexpr size_t worker_stack = size_t{256} << 10;
// A lane's: it runs a whole fill by ranges, whose deepest frames are the
// tree's as well.
constexpr size_t lane_stack = worker_stack;

// The ring's batches for records of the feed's length, as many as the data
// fills within a sixteenth of the budget; the fewest for one worker, which
// has no other to drift apart from. False when memory ran out.
bool set_up_ring(feed* f, const db_slot* db, int16_t workers) {
  f->reclen = db->db_hdr.dh_reclen;
  f->per_batch = f->reclen > 0 ? batch_bytes / f->reclen : batch_most;
  if (f->per_batch > batch_most) f->per_batch = batch_most;
  if (f->per_batch < 1) f->per_batch = 1;
  const int64_t fills = db->db_hdr.dh_end / batch_bytes + 1;
  const int64_t affords = workers > 1 ? nd_cache_budget() / 16 / batch_bytes : batch_ring_least;
  f->ring_size =
      static_cast<int>(std::clamp<int64_t>(std::min(fills, affords), batch_ring_least, batch_ring));
  bool ready = true;
  for (int n = 0; n < f->ring_size; n++) {
    batch& b = f->ring[n];
    b.addrs = static_cast<int32_t*>(vf_alloc(sizeof(int32_t) * static_cast<size_t>(f->per_batch)));
    b.records = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(f->per_batch) *
                                               static_cast<size_t>(f->reclen > 0 ? f->reclen : 1)));
    ready = ready && b.addrs != nullptr && b.records != nullptr;
  }
  return ready;
}

void release_ring(feed* f) {
  for (auto& b : f->ring) {
    vf_release(b.addrs);
    vf_release(b.records);
  }
}

// The indexes shared out among `count` workers by what their entries take
// (every index holds an entry of each record; a longer key costs more to
// find and to move, and takes more of the cache): the costliest first, each
// to the worker with the least so far, so that no worker carries much more
// than the others. parts (room for 2 x used) gets the positions worker by
// worker, each worker's in list order; begins (room for count + 1) where
// each worker's part begins; needs (count) the sum of each worker's.
void share_indexes(const renewal* renewals, int16_t used, int16_t count, int16_t* parts,
                   int16_t* begins, int64_t* needs) {
  auto cost = [renewals](int16_t k) { return renewals[k].ix->ix_keylen + entry_overhead; };
  int16_t* owner = parts;  // by position, until the parts are laid out
  int16_t* scratch = parts + used;
  for (int16_t k = 0; k < used; k++) scratch[k] = k;
  std::stable_sort(scratch, scratch + used,
                   [&](int16_t a, int16_t b) { return cost(a) > cost(b); });
  for (int16_t w = 0; w <= count; w++) begins[w] = 0;
  for (int16_t w = 0; w < count; w++) needs[w] = 0;
  for (int16_t n = 0; n < used; n++) {
    const int16_t k = scratch[n];
    int16_t least = 0;
    for (int16_t w = 1; w < count; w++)
      if (needs[w] < needs[least]) least = w;
    needs[least] += cost(k);
    owner[k] = least;
    begins[least + 1]++;
  }
  for (int16_t w = 0; w < count; w++)
    begins[w + 1] = static_cast<int16_t>(begins[w + 1] + begins[w]);
  // Each position, in list order, to the next place of its owner's part:
  // begins[w] then stands at the end of part w, the start of part w + 1.
  std::memcpy(scratch, owner, sizeof(int16_t) * static_cast<size_t>(used));
  for (int16_t k = 0; k < used; k++) parts[begins[scratch[k]]++] = k;
  for (int16_t w = count; w > 0; w--) begins[w] = begins[w - 1];
  begins[0] = 0;
}

// Starts up to `count` workers on the feed and hands them their parts once
// it is known how many started: the indexes by cost (share_indexes), and
// what the budget has left beside this thread's blocks, shared out by need
// (a worker needs what its indexes' entries take). needs has room for
// 2 x count, parts for 2 x used and begins for count + 1. The number
// started.
int16_t start_workers(feed* f, worker* workers, int64_t* needs, int16_t* parts, int16_t* begins,
                      int16_t count, db_slot* db, renewal* renewals, int16_t used) {
  for (int16_t w = 0; w < count; w++) {
    worker* one = new (&workers[w]) worker;
    one->source = f;
    one->db = db;
    one->renewals = renewals;
    one->used = used;
  }
  int16_t started = 0;
  for (; started < count; started++) {
    workers[started].thread = dos_thread_start(work, &workers[started], worker_stack);
    if (workers[started].thread < 0) break;
  }
  int64_t spare = nd_cache_budget() - nd_cache_used();
  if (spare < 0) spare = 0;
  if (started > 0) {
    share_indexes(renewals, used, started, parts, begins, needs);
    ix_share_out(spare, needs, started, needs + count);
  }
  std::lock_guard<std::mutex> hold(f->lock);
  for (int16_t w = 0; w < started; w++) {
    workers[w].mine = parts + begins[w];
    workers[w].mine_count = static_cast<int16_t>(begins[w + 1] - begins[w]);
    workers[w].share = needs[count + w];
  }
  f->workers = started;
  f->roster = true;
  f->filled.notify_all();
  return started;
}

// Joins the workers. The earliest failure of those that did not run out of
// memory (code 1 when none failed); the indexes of those that did get
// `redo`, *again says whether there were any, *ran counts the others.
failure join_workers(worker* workers, int16_t started, renewal* renewals, bool* again,
                     int16_t* ran) {
  failure first;
  *again = false;
  *ran = 0;
  for (int16_t w = 0; w < started; w++) {
    dos_thread_join(workers[w].thread);
    nd_cache_asks += workers[w].asks;
    nd_cache_loads += workers[w].loads;
    const failure& fw = workers[w].failed;
    if (fw.code == kv_no_mem) {
      for (int16_t n = 0; n < workers[w].mine_count; n++) renewals[workers[w].mine[n]].redo = true;
      *again = true;
      continue;
    }
    ++*ran;
    if (fw.code < 0 && (first.code >= 0 || earlier(fw, first))) first = fw;
  }
  return first;
}

// While workers fill the indexes, one more thread does ahead of time the
// system's part of the end: it drops the old files' cached pages, which
// replacing the files would let go on the walking thread, and every little
// while it starts the new files' written bytes on their way to the disk,
// which the syncs would. Neither changes a file, and without the thread the
// end does it all as before.
struct keeper {
  std::mutex lock;
  std::condition_variable woken;
  bool stop = false;  // guarded by: lock
  const renewal* renewals = nullptr;
  int16_t used = 0;
  int16_t thread = -1;  // dos_thread_start's id
};

constexpr auto keeper_every = std::chrono::milliseconds(40);

void keep(void* arg) {
  auto* k = static_cast<keeper*>(arg);
  for (int16_t i = 0; i < k->used; i++) dos_forget_cached(k->renewals[i].real);
  std::unique_lock<std::mutex> hold(k->lock);
  while (!k->woken.wait_for(hold, keeper_every, [&] { return k->stop; })) {
    hold.unlock();
    for (int16_t i = 0; i < k->used; i++) vf_sync_start(k->renewals[i].ix->ix_file);
    hold.lock();
  }
}

void start_keeper(keeper* k, const renewal* renewals, int16_t used) {
  k->renewals = renewals;
  k->used = used;
  k->thread = dos_thread_start(keep, k, worker_stack);
}

void stop_keeper(keeper* k) {
  if (k->thread < 0) return;
  {
    std::lock_guard<std::mutex> hold(k->lock);
    k->stop = true;
    k->woken.notify_all();
  }
  dos_thread_join(k->thread);
  k->thread = -1;
}

// Not a code: some indexes are to be walked again (their `redo` set).
constexpr int16_t walk_again = 2;

// The walk with up to `count` workers taking the records. The
// system may refuse threads (a limit on memory or on threads): the walk then
// goes with those that started, and on this thread when none did or there
// is no memory for the ring, with the same files and codes. Its code is the
// earliest failure of a worker, else the walk's own; walk_again when the
// only failures were workers out of memory, whose indexes then have `redo`
// set, and *ran says how many workers did not run out.
int16_t walk_with_workers(db_slot* db, renewal* renewals, int16_t used, int16_t count,
                          walk_count* found, int16_t* ran) {
  for (int16_t k = 0; k < used; k++) {
    const int16_t r = ix_select(renewals[k].number);
    if (r < 0) return r;
    renewals[k].ix = ix_cur;
  }
  int16_t result = hand_over(renewals, used);
  if (result < 0) return result;

  feed f;
  auto* workers = static_cast<worker*>(vf_alloc(sizeof(worker) * static_cast<size_t>(count)));
  // Each worker's need, then its share; its indexes, and where they begin.
  auto* needs = static_cast<int64_t*>(vf_alloc(sizeof(int64_t) * 2 * static_cast<size_t>(count)));
  auto* parts = static_cast<int16_t*>(
      vf_alloc(sizeof(int16_t) * (2 * static_cast<size_t>(used) + static_cast<size_t>(count) + 1)));
  const bool ready =
      set_up_ring(&f, db, count) && workers != nullptr && needs != nullptr && parts != nullptr;
  const int16_t started =
      ready ? start_workers(&f, workers, needs, parts, parts + 2 * used, count, db, renewals, used)
            : 0;
  // Without the ring, or without a worker, this thread walks alone, with
  // no more memory taken than a build with one worker takes.
  if (started == 0) release_ring(&f);
  // Only when the system gave every worker asked for: a thread more is of
  // no use where threads are short.
  keeper k;
  if (started == count && count > 0) start_keeper(&k, renewals, used);
  if (result >= 0) result = walk(db, renewals, used, started > 0 ? &f : nullptr, found);
  end_feed(&f);

  bool again = false;
  const failure first = join_workers(workers, started, renewals, &again, ran);
  stop_keeper(&k);
  if (ready)
    for (int16_t w = 0; w < count; w++) workers[w].~worker();
  release_ring(&f);
  vf_free(workers);
  vf_free(needs);
  vf_free(parts);
  if (first.code < 0) return first.code;
  return result >= 0 && again ? walk_again : result;
}

// The record-by-record walk of `used` renewals, on as many workers as the
// setting gives. Indexes whose worker ran out of memory start again from
// empty files, walked by fewer workers (no more than ran), down to this
// thread alone, which is what one worker does: the files and codes are
// those of one worker. 1 or a code.
int16_t walk_plain(int16_t slot, renewal* group, int16_t used, walk_count* found) {
  // A second thread pays even for one index: the walk reads and converts
  // the records ahead while a worker inserts them.
  int16_t workers = used > 0 && thread_count() > 1 ? worker_count(used) : int16_t{0};
  for (;;) {
    int16_t r = db_select(slot);
    if (r < 0) return r;
    *found = walk_count{};
    if (workers < 1) return walk(db_cur, group, used, nullptr, found);
    int16_t ran = 0;
    r = walk_with_workers(db_cur, group, used, workers, found, &ran);
    if (r != walk_again) return r;
    // The indexes to fill again first, each group in its order.
    std::stable_partition(group, group + used, [](const renewal& one) { return one.redo; });
    const auto redo = static_cast<int16_t>(
        std::count_if(group, group + used, [](const renewal& one) { return one.redo; }));
    for (int16_t i = 0; i < redo; i++) {
      group[i].redo = false;
      if ((r = db_select_ix(slot, group[i].number)) < 0) return r;
      discard_index(ix_cur);
      if ((r = make_empty(slot, &group[i])) < 0) return r;
    }
    workers = std::min<int16_t>({ran, redo, static_cast<int16_t>(workers - 1)});
    used = redo;
  }
}

// ---- Partitioned fills -----------------------------------------------------

// Whether a partitioned fill may be chosen: ix_set_ranges, else KAVEL_RANGES
// (0 never, 1 wherever the memory allows), else when it pays.
int16_t ranges_mode() {
  if (ranges_setting != 0) return ranges_setting;
  const char* text = dos_getenv("KAVEL_RANGES");
  if (text != nullptr && text[0] == '0' && text[1] == '\0') return -1;
  if (text != nullptr && text[0] == '1' && text[1] == '\0') return 1;
  return 0;
}

// The records a walk may find: the header's count, or what the data file's
// length holds (the walk goes to its end) when the count is low.
int64_t expected_records(const db_slot* db) {
  const int32_t size = vf_size(db->db_file);
  const int64_t end = std::max<int64_t>(db->db_hdr.dh_end, size);
  const int64_t by_size =
      end / (static_cast<int64_t>(db->db_hdr.dh_reclen > 0 ? db->db_hdr.dh_reclen : 1) + rhd_size) +
      1;
  return std::max<int64_t>(db->db_hdr.dh_numrecs, by_size);
}

// Which indexes of the group get their keys in rising order over the first
// records (key_look); rising[i] for group[i]. When the look cannot be taken
// (no memory, a damaged record) none is taken to rise.
void look_for_rising(db_slot* db, const renewal* group, int16_t count, bool* rising) {
  int64_t bytes = 0;
  for (int16_t i = 0; i < count; i++) {
    rising[i] = ix_select(group[i].number) >= 0 && ix_cur->ix_keybuf != nullptr;
    if (rising[i]) bytes += ix_cur->ix_keylen;
  }
  auto* last = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(bytes > 0 ? bytes : 1)));
  key_look look{group, count, rising, last, look_records};
  walk_count seen;
  // The look is no part of the walk a progress display follows.
  const ix_progress_fn progress = ix_build_progress;
  ix_build_progress = nullptr;
  const int16_t r =
      last == nullptr ? kv_no_mem : walk(db, nullptr, 0, nullptr, &seen, nullptr, &look);
  ix_build_progress = progress;
  vf_free(last);
  if (r < 0) std::fill(rising, rising + count, false);
}

// Puts the indexes of the group that get a partitioned fill at its end (the
// others keep their order) and returns their number. Those whose pairs fit
// the budget beside the others chosen are filled in memory, whatever the
// number of threads: a fill by ranges takes half the time of inserting the
// pairs one by one, so even with more indexes than threads the fills (side
// by side, fill_side_by_side) beat a worker per index, and keep the threads
// evenly busy where the workers' indexes differ in cost. The others are
// streamed when their files would be more than their share of the budget,
// which the record-by-record build would read again and again, or when
// there are more threads than indexes, so that one index has several.
// By default an index whose keys rise is neither: each record goes after
// the last entry, where the record-by-record build needs only the
// rightmost path in memory, and a fill by ranges only one of its threads.
int16_t choose_ranged(db_slot* db, renewal* group, int16_t count, int16_t threads) {
  const int16_t mode = ranges_mode();
  if (mode < 0 || count == 0) return 0;
  bool* rising = nullptr;
  if (mode == 0) {
    rising = static_cast<bool*>(vf_alloc(sizeof(bool) * static_cast<size_t>(count)));
    if (rising != nullptr) look_for_rising(db, group, count, rising);
  }
  const int64_t records = expected_records(db);
  const int64_t spare = std::max<int64_t>(0, nd_cache_budget() - nd_cache_used());
  int64_t pairs = 0, nodes = 0;
  int16_t chosen = 0;
  for (int16_t i = 0; i < count; i++) {
    renewal& rn = group[i];
    rn.ranged = rn.streamed = false;
    rn.rising = rising != nullptr && rising[i];
    if (rn.rising || ix_select(rn.number) < 0) continue;
    const ix_slot* ix = ix_cur;
    const int64_t own = records * (ix->ix_keylen + 8);
    const int64_t need = ixr_need(ix->ix_keylen, ix->ix_compress, records) - own;
    if (pairs + own + std::max(nodes, need) <= spare) {
      pairs += own;
      nodes = std::max(nodes, need);
      rn.ranged = true;
      chosen++;
      continue;
    }
    // Its file: entries of a key and two addresses, blocks about 70% full.
    const int64_t file = records * (ix->ix_keylen + 8) * 10 / 7;
    if (mode > 0 || threads > count || file > spare / count) {
      rn.ranged = rn.streamed = true;
      chosen++;
    }
  }
  vf_free(rising);
  // Stable: the plain ones first, then the chosen, each in list order.
  std::stable_partition(group, group + count, [](const renewal& one) { return !one.ranged; });
  return chosen;
}

// Fills by ranges side by side. A fill keeps its threads busy only in part
// (its first records go in one by one, its splits are replayed and its blocks
// written on one thread), so where there are more indexes in memory than
// lanes of lane_threads threads, they are filled a few at a time, one on
// each lane, the largest first, each lane taking the next index when it is
// done: the threads stay busy to the end. Fewer indexes are filled one
// after another on every thread, each by all of them.
struct lanes {
  ix_slot** slots;  // per index of the group, or null: not filled here
  ixr_keys* keys;
  int16_t* codes;        // per index: the fill's result, lane_idle when not run
  const int16_t* order;  // the indexes to fill, largest first
  int16_t count;         // of order
  int16_t threads_each;
  int16_t walked;  // the walk's code: a fill's equal failure goes on
  std::atomic<int16_t> next{0};
  std::atomic<bool> stop{false};  // a failure that ends the build
};

// Threads a lane takes at the least: a fill on one thread inserts every
// record one by one, which costs more than two threads' ranges.
constexpr int16_t lane_threads = 3;

// Not a status nor a code: the index was not filled side by side.
constexpr int16_t lane_idle = INT16_MAX;

void lane_work(void* arg) {
  auto* l = static_cast<lanes*>(arg);
  for (int16_t n = l->next++; n < l->count && !l->stop; n = l->next++) {
    const int16_t i = l->order[n];
    const int16_t r = ixr_fill(l->slots[i], &l->keys[i], l->threads_each);
    ixr_release(&l->keys[i]);
    l->codes[i] = r;
    if (r < 0 && r != kv_no_mem && r != l->walked) l->stop = true;
  }
}

// The lanes the group's in-memory fills run on: lane_threads threads each
// when there are more indexes than such lanes, fewer lanes when the largest
// indexes' nodes side by side would not fit what the pairs leave of the
// budget; 1 for one after another. Sets l's order (room for count).
int16_t lane_count(lanes* l, int16_t* order, int16_t count, int16_t threads) {
  int16_t n = 0;
  int64_t held = 0;
  for (int16_t i = 0; i < count; i++) {
    if (l->slots[i] == nullptr) continue;
    order[n++] = i;
    held += l->keys[i].count * (l->keys[i].keylen + 8);
  }
  const auto most = static_cast<int16_t>(threads / lane_threads);
  if (most < 2 || n <= most) return 1;
  auto need = [l](int16_t i) {
    const ixr_keys& k = l->keys[i];
    return ixr_need(k.keylen, l->slots[i]->ix_compress, k.count) - k.count * (k.keylen + 8);
  };
  std::stable_sort(order, order + n, [&](int16_t a, int16_t b) { return need(a) > need(b); });
  l->order = order;
  l->count = n;
  const int64_t spare = std::max<int64_t>(0, nd_cache_budget() - nd_cache_used() - held);
  int64_t side_by_side = 0;
  int16_t fit = 0;
  while (fit < most && side_by_side + need(order[fit]) <= spare) side_by_side += need(order[fit++]);
  return std::max<int16_t>(fit, 1);
}

// The group's in-memory fills side by side, when it pays (lane_count): each
// index's result in codes, lane_idle for those left to the caller.
void fill_side_by_side(const renewal* group, ixr_keys* keys, ixr_stream* const* streams,
                       int16_t count, int16_t threads, int16_t walked, int16_t* codes) {
  for (int16_t i = 0; i < count; i++) codes[i] = lane_idle;
  auto* slots = static_cast<ix_slot**>(vf_alloc(sizeof(ix_slot*) * static_cast<size_t>(count)));
  auto* order = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * static_cast<size_t>(count)));
  if (slots != nullptr && order != nullptr) {
    lanes l;
    l.slots = slots;
    l.keys = keys;
    l.codes = codes;
    l.walked = walked;
    for (int16_t i = 0; i < count; i++)
      slots[i] = streams[i] == nullptr && !keys[i].over && ix_select(group[i].number) >= 0
                     ? ix_cur
                     : nullptr;
    const int16_t width = lane_count(&l, order, count, threads);
    if (width > 1) {
      l.threads_each = static_cast<int16_t>(threads / width);
      int16_t ids[64];
      int16_t started = 0;
      for (; started < std::min<int16_t>(width - 1, 64); started++) {
        ids[started] = dos_thread_start(lane_work, &l, lane_stack);
        if (ids[started] < 0) break;
      }
      lane_work(&l);
      for (int16_t k = 0; k < started; k++) dos_thread_join(ids[k]);
    }
  }
  vf_free(slots);
  vf_free(order);
}

// The indexes of the group whose pairs the walk gathered in memory, filled
// together when the nodes of them all fit the budget beside the pairs:
// codes[i] is group[i]'s (for those of them). Null when they are to be
// filled one after another (one thread, one index, or memory is short).
int16_t* fill_in_memory(const renewal* group, ixr_keys* keys, ixr_stream* const* streams,
                        int16_t count, int16_t threads) {
  int16_t together = 0;
  int64_t nodes = 0;
  for (int16_t i = 0; i < count; i++) {
    if (streams[i] != nullptr || keys[i].over || ix_select(group[i].number) < 0) continue;
    together++;
    nodes += ixr_need(ix_cur->ix_keylen, ix_cur->ix_compress, keys[i].count) -
             keys[i].count * (ix_cur->ix_keylen + 4);
  }
  if (threads < 2 || together < 2 || nd_cache_used() + nodes > nd_cache_budget()) return nullptr;
  auto* codes = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * static_cast<size_t>(count)));
  auto* ixs = static_cast<ix_slot**>(vf_alloc(sizeof(ix_slot*) * static_cast<size_t>(together)));
  auto* held = static_cast<ixr_keys**>(vf_alloc(sizeof(ixr_keys*) * static_cast<size_t>(together)));
  auto* got = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * static_cast<size_t>(together)));
  if (codes != nullptr && ixs != nullptr && held != nullptr && got != nullptr) {
    int16_t n = 0;
    for (int16_t i = 0; i < count; i++) {
      if (streams[i] != nullptr || keys[i].over || ix_select(group[i].number) < 0) continue;
      ixs[n] = ix_cur;
      held[n++] = &keys[i];
    }
    // The largest first: the write of the last one is not hidden behind
    // another's fill.
    for (int16_t i = 1; i < n; i++)
      for (int16_t j = i;
           j > 0 && held[j]->count * held[j]->keylen > held[j - 1]->count * held[j - 1]->keylen;
           j--) {
        std::swap(held[j], held[j - 1]);
        std::swap(ixs[j], ixs[j - 1]);
      }
    ixr_fill_together(ixs, held, n, threads, got);
    for (int16_t j = 0; j < n; j++) codes[held[j] - keys] = got[j];
  } else {
    vf_free(codes);
    codes = nullptr;
  }
  vf_free(ixs);
  vf_free(held);
  vf_free(got);
  return codes;
}

// The walk for the `count` renewals of the group: their pairs gathered (in
// memory, or streamed into their files), then each index filled on
// `threads` threads. An index whose pairs did not fit (the header's count
// was low) or whose fill ran out of memory is left empty as it was: *done
// tells which were filled. 1 or a code.
int16_t walk_ranged(db_slot* db, renewal* group, int16_t count, int16_t threads, walk_count* found,
                    bool* done) {
  auto* keys = static_cast<ixr_keys*>(vf_alloc(sizeof(ixr_keys) * static_cast<size_t>(count)));
  auto* streams =
      static_cast<ixr_stream**>(vf_alloc(sizeof(ixr_stream*) * static_cast<size_t>(count)));
  if (keys == nullptr || streams == nullptr) {
    vf_free(keys);
    vf_free(streams);
    return kv_no_mem;
  }
  const int64_t records = expected_records(db);
  int16_t streamed = 0;
  for (int16_t i = 0; i < count; i++)
    streamed = static_cast<int16_t>(streamed + (group[i].streamed ? 1 : 0));
  // The streamed fills share what the fills in memory leave of the budget.
  int64_t share = nd_cache_budget() - nd_cache_used();
  for (int16_t i = 0; i < count; i++)
    if (!group[i].streamed && ix_select(group[i].number) >= 0)
      share -= records * (ix_cur->ix_keylen + 8);
  share = std::max<int64_t>(share, 0) / std::max<int16_t>(streamed, 1);
  int16_t result = 1;
  for (int16_t i = 0; i < count; i++) {
    new (&keys[i]) ixr_keys;
    streams[i] = nullptr;
    done[i] = false;
    keys[i].over = true;  // gathers nothing unless set up below
    int16_t r = ix_select(group[i].number);
    ix_slot* ix = ix_cur;
    if (r >= 0 && !ix->ix_hdrloaded) r = ix_read_header();
    if (r < 0) {
      result = r;
      break;
    }
    // Only a fresh file, as renewal made it, is filled this way.
    if (ix->ix_root != no_addr || ix->ix_hdr.ih_free != 0) continue;
    if (group[i].streamed) {
      streams[i] = ixr_stream_start(ix, threads, records, share);
      continue;
    }
    keys[i].over = false;
    keys[i].keylen = ix->ix_keylen;
    keys[i].most = records + records / 4 + 4096;
    keys[i].expect = records;
  }
  gathering g{group, keys, streams, count, threads};
  if (result >= 0) result = walk(db, nullptr, 0, nullptr, found, &g);
  // A walk that ended on a damaged record still has its indexes filled: a
  // failure of theirs came at an earlier record, and its code is the
  // build's, as when the records go in one by one.
  const int16_t walked = result;
  phase(ix_phase_fill);
  // Many indexes go side by side on lanes; a few are filled together, in
  // turn on every thread; what neither took is filled here, one by one.
  auto* codes = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * static_cast<size_t>(count)));
  if (codes != nullptr) fill_side_by_side(group, keys, streams, count, threads, walked, codes);
  const bool laned = codes != nullptr &&
                     std::any_of(codes, codes + count, [](int16_t c) { return c != lane_idle; });
  int16_t* together = !laned && (result >= 0 || result == walked)
                          ? fill_in_memory(group, keys, streams, count, threads)
                          : nullptr;
  // The results in list order, as when the indexes are filled one by one.
  for (int16_t i = 0; i < count && (result >= 0 || result == walked); i++) {
    if (streams[i] == nullptr && keys[i].over) continue;
    int16_t r = codes != nullptr ? codes[i] : lane_idle;
    if (r == lane_idle) {
      r = ix_select(group[i].number);
      ix_slot* ix = ix_cur;
      if (r >= 0 && together != nullptr && streams[i] == nullptr)
        r = together[i];
      else if (r >= 0)
        r = streams[i] != nullptr ? ixr_stream_end(streams[i]) : ixr_fill(ix, &keys[i], threads);
    }
    ixr_release(&keys[i]);
    ixr_stream_drop(streams[i]);
    streams[i] = nullptr;
    if (r == kv_no_mem) continue;
    done[i] = r >= 0;
    if (r < 0) result = r;
  }
  for (int16_t i = 0; i < count; i++) {
    ixr_release(&keys[i]);
    ixr_stream_drop(streams[i]);
  }
  vf_free(codes);
  vf_free(together);
  vf_free(keys);
  vf_free(streams);
  return result;
}

// dh_numrecs and dh_end into the header on the disk, synced. 1 or a code.
int16_t put_counts(int16_t slot, int32_t numrecs, int32_t end) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  db_cur->db_hdr.dh_numrecs = numrecs;
  db_cur->db_hdr.dh_end = end;
  r = db_write_header(0);
  return r < 0 ? r : vf_sync(db_cur->db_file);
}

// A batch's new index files written out in full, each synced through the
// handle that wrote it and closed, the close's result checked. The system
// starts writing every file out before the first sync waits, so the files
// of a batch go out together. 1 or a code.
int16_t close_written(int16_t slot, const renewal* group, int16_t count) {
  for (int16_t i = 0; i < count; i++) {
    int16_t r = db_select_ix(slot, group[i].number);
    if (r < 0) return r;
    ix_cur->ix_flushnow = 1;
    if ((r = ix_maybe_flush()) < 0) return r;
    if (ix_cur->ix_open) vf_sync_start(ix_cur->ix_file);
  }
  for (int16_t i = 0; i < count; i++) {
    int16_t r = db_select_ix(slot, group[i].number);
    if (r >= 0 && ix_cur->ix_open) r = vf_sync(ix_cur->ix_file);
    if (r >= 0) r = ix_close(slot, group[i].number);
    if (r < 0) return r;
  }
  return 1;
}

// The switch-over, once every new file is written out, synced and closed:
// the new counts in the header (none when no record is in use), then each renamed over
// its old one. On failure the header gets its old counts back. 1 or a code.
int16_t switch_over(int16_t slot, renewal* renewals, int16_t used, const walk_count& count) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  const int32_t old_numrecs = db_cur->db_hdr.dh_numrecs, old_end = db_cur->db_hdr.dh_end;
  // The records the counts describe are on the disk before the counts are.
  if (r >= 0 && count.records != 0) r = vf_sync(db_cur->db_file);
  if (r >= 0 && count.records != 0) r = put_counts(slot, count.records, count.last_end);
  for (int16_t i = 0; i < used && r >= 0; i++) {
    r = vf_replace_exact(renewals[i].temp, renewals[i].real);
    if (r >= 0) renewals[i].switched = true;
  }
  if (r < 0) {
    put_counts(slot, old_numrecs, old_end);
    return r;
  }
  // The renames last only once the folder is synced; if it cannot be, the
  // new files are in place all the same, and the failure is reported.
  return used > 0 ? vf_sync_folder(renewals[0].real) : 1;
}

// Every index goes back to its own name; new files this build made and did
// not put in place are thrown away.
void finish(int16_t slot, renewal* renewals, int16_t used) {
  for (int16_t i = 0; i < used; i++) {
    renewal& rn = renewals[i];
    if (rn.real == nullptr) continue;
    if (db_select_ix(slot, rn.number) >= 0) {
      ix_slot* ix = ix_cur;
      discard_index(ix);
      ix->ix_name = rn.real;
      ix->ix_missing = 0;
    }
    if (rn.made && !rn.switched) vf_remove_exact(rn.temp);
    vf_release(rn.temp);
  }
  ix_unselect();
}

}  // namespace

int16_t ix_build(int16_t slot, const int16_t* list, int16_t count, int16_t all) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  r = db_begin_update(1);
  if (r < 0) return r;
  if (count < 0 || !list) count = 0;

  auto* renewals =
      static_cast<renewal*>(vf_alloc(sizeof(renewal) * static_cast<size_t>(count > 0 ? count : 1)));
  if (renewals == nullptr) {
    db_unlock(slot);
    return kv_no_mem;
  }
  int16_t used = 0;
  int16_t result = collect(slot, list, count, all, renewals, &used);

  // The indexes are built a batch at a time, each batch from walks of its
  // own (one for the indexes filled by ranges, one for the others), and each
  // batch's files are written out and closed before the next is opened: the
  // file registry holds fewer files than a database may have indexes.
  walk_count found;
  // One walk also when no index is listed: it recounts the records.
  for (int32_t first = 0; result >= 0 && (first < used || first == 0); first += build_batch) {
    const int16_t in_batch =
        static_cast<int16_t>(used - first < build_batch ? used - first : build_batch);
    renewal* group = renewals + first;
    for (int16_t i = 0; i < in_batch && result >= 0; i++) result = renew_index(slot, &group[i]);
    // Creating an index file gives a lock that is not held until close back;
    // the walk must run under the lock, or the cached path cannot be trusted.
    if (result >= 0) result = db_select(slot);
    if (result >= 0) result = db_lock();
    int16_t plain = in_batch;
    if (result >= 0) {
      const int16_t threads = thread_count();
      const int16_t ranged = choose_ranged(db_cur, group, in_batch, threads);
      plain = static_cast<int16_t>(in_batch - ranged);
      if (ranged > 0) {
        bool* done = static_cast<bool*>(vf_alloc(sizeof(bool) * static_cast<size_t>(ranged)));
        found = walk_count{};
        result = done == nullptr
                     ? kv_no_mem
                     : walk_ranged(db_cur, group + plain, ranged, threads, &found, done);
        // What the partitioned fill did not take goes the usual way.
        for (int16_t i = 0; result >= 0 && i < ranged; i++) group[plain + i].ranged = done[i];
        vf_free(done);
        if (result >= 0) {
          std::stable_partition(group, group + in_batch,
                                [](const renewal& one) { return !one.ranged; });
          plain = static_cast<int16_t>(std::count_if(
              group, group + in_batch, [](const renewal& one) { return !one.ranged; }));
        }
      }
    }
    if (result >= 0 && (plain > 0 || in_batch == 0))
      result = walk_plain(slot, group, plain, &found);
    if (result >= 0 && in_batch > 0) phase(ix_phase_write);
    if (result >= 0) result = close_written(slot, group, in_batch);
  }
  if (result >= 0) phase(ix_phase_sync);
  if (result >= 0) result = switch_over(slot, renewals, used, found);

  finish(slot, renewals, used);
  vf_free(renewals);
  r = db_unlock(slot);
  if (result >= 0 && r < 0) return r;
  return result < 0 ? result : 1;
}

void ix_share_out(int64_t spare, const int64_t* needs, int16_t count, int64_t* shares) {
  int64_t total = 0;
  for (int16_t w = 0; w < count; w++) total += needs[w] > 0 ? needs[w] : 0;
  // spare = q x total + r, so that no product can overflow: each share is
  // the floor of spare x need / total, and the floors add up to no more.
  const int64_t q = total > 0 ? spare / total : 0;
  const int64_t r = total > 0 ? spare % total : 0;
  for (int16_t w = 0; w < count; w++) {
    const int64_t need = needs[w] > 0 ? needs[w] : 0;
    shares[w] = total > 0 ? q * need + r * need / total : spare / count;
  }
}

void ix_set_ranges(int16_t mode) {
  ranges_setting = mode < 0 ? int16_t{-1} : mode > 0 ? int16_t{1} : int16_t{0};
}

void ix_set_workers(int16_t count) { workers_setting = count > 0 ? count : 0; }

int16_t ix_by_name(int16_t slot, const char* name) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  if (!name || !db_cur->db_keynames) return kv_no_name;
  // A 32-bit counter: a 16-bit one never passes an index number of 32767.
  for (int32_t i = 1; i <= db_cur->db_hdr.dh_topind; i++) {
    const char* key_name = db_cur->db_keynames + i * db_key_name_size;
    int j = 0;
    while (name[j] != '\0' && j < db_key_name_size && key_name[j] == name[j]) j++;
    if (name[j] == '\0') return static_cast<int16_t>(i);
  }
  return kv_no_name;
}
