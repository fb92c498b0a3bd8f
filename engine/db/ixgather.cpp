// Keys made on several threads while the walk reads on (ixgather.h).
#include "engine/db/ixgather.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/index/ixfile.h"
#include "engine/storage/assert.h"
#include "engine/storage/cv.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"

namespace {

// Slices a part is cut into: enough for every thread to take a few.
constexpr int32_t slices_most = 64;
constexpr int parts_in_turn = 2;
constexpr int helpers_most = 64;
// A helper keeps only a record and a key on its stack.
constexpr size_t helper_stack = size_t{128} << 10;

struct part {
  int64_t first = 0;  // the walk's number of its first record
  int32_t count = 0;
  uint8_t* raw = nullptr;
  // Where each index's keys go (null: it gathers none), as they stood when
  // the part was handed out: the walking thread writes beside them as it
  // reads on.
  uint8_t** to = nullptr;
  int32_t** addrs_to = nullptr;
  int32_t* addrs = nullptr;  // of its records
  int32_t slices = 0;
  // The next slice to take: the part's number in the walk above, the
  // slice below, so that a helper late for an earlier use of the part
  // takes nothing of this one.
  std::atomic<int64_t> next{0};
  std::atomic<int32_t> left{0};  // slices not yet done
  // The part's number in the walk; its slices all done; helpers taking
  // slices of it. It is filled again only when done with none inside.
  int64_t seq = -1;    // guarded by: lock
  bool done = true;    // guarded by: lock
  int16_t inside = 0;  // guarded by: lock
};

}  // namespace

struct ixg_crew {
  db_slot* db = nullptr;
  ix_slot** ixs = nullptr;
  ixr_keys* keys = nullptr;
  int16_t count = 0;
  int16_t reclen = 0;
  int16_t widest = 0;  // of the keys
  bool convert = false;
  int32_t per_part = 1;
  part parts[parts_in_turn];
  std::mutex lock;
  std::condition_variable handed_out;  // a part was handed out, or the walk ended
  std::condition_variable finished;    // a part is done
  int64_t handed = 0;                  // guarded by: lock
  bool ended = false;                  // guarded by: lock
  int64_t filling = 0;                 // walking thread only: the part being read
  int64_t added = 0;                   // walking thread only: records so far
  uint8_t* record = nullptr;           // the walking thread's, for its own slices
  uint8_t* key = nullptr;
  int16_t threads[helpers_most];
  int16_t started = 0;
};

namespace {

// The keys of slice s of a part into their pairs, with a record and a key
// buffer of the calling thread.
void make_slice(ixg_crew* c, part* p, int32_t s, uint8_t* record, uint8_t* key) {
  const int32_t from = static_cast<int32_t>(int64_t{p->count} * s / p->slices);
  const int32_t to = static_cast<int32_t>(int64_t{p->count} * (s + 1) / p->slices);
  db_slot* const db_was = db_cur;
  ix_slot* const ix_was = ix_cur;
  db_cur = c->db;
  for (int32_t j = from; j < to; j++) {
    const uint8_t* raw = p->raw + static_cast<int64_t>(j) * c->reclen;
    const uint8_t* body = raw;
    if (c->convert) {
      cv_convert(raw, record, c->db->db_fields, nullptr, cv_to_memory, 1);
      body = record;
    }
    for (int16_t i = 0; i < c->count; i++) {
      if (p->to[i] == nullptr) continue;
      ix_cur = c->ixs[i];
      ix_put_key(body, key, 1);
      const int16_t length = c->ixs[i]->ix_keylen;
      std::memcpy(p->to[i] + (p->first + j) * length, key, static_cast<size_t>(length));
      p->addrs_to[i][p->first + j] = p->addrs[j];
    }
  }
  ix_cur = ix_was;
  db_cur = db_was;
}

// Slices of the part until none is left; the last one done tells.
void take_slices(ixg_crew* c, part* p, int64_t seq, uint8_t* record, uint8_t* key) {
  for (int64_t v = p->next.fetch_add(1); v >> 32 == seq && (v & 0xffffffff) < p->slices;
       v = p->next.fetch_add(1)) {
    const auto s = static_cast<int32_t>(v & 0xffffffff);
    make_slice(c, p, s, record, key);
    if (p->left.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> hold(c->lock);
      p->done = true;
      c->finished.notify_all();
    }
  }
}

void help(void* arg) {
  auto* c = static_cast<ixg_crew*>(arg);
  auto* record = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(c->reclen) + 1));
  auto* key = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(c->widest) + 1));
  part* p = nullptr;
  for (int64_t seq = 0; record != nullptr && key != nullptr; ++seq) {
    {
      std::unique_lock<std::mutex> hold(c->lock);
      c->handed_out.wait(hold, [&] { return c->handed > seq || c->ended; });
      if (c->handed <= seq) break;
      // A part done (or filled again) is no more this helper's business.
      p = &c->parts[seq % parts_in_turn];
      if (p->seq != seq || p->done) continue;
      p->inside++;
    }
    take_slices(c, p, seq, record, key);
    std::lock_guard<std::mutex> hold(c->lock);
    if (--p->inside == 0) c->finished.notify_all();
  }
  vf_free(record);
  vf_free(key);
}

// Part seq done: the walking thread takes what slices are left, then waits.
void wait_done(ixg_crew* c, int64_t seq) {
  part* p = &c->parts[seq % parts_in_turn];
  take_slices(c, p, seq, c->record, c->key);
  std::unique_lock<std::mutex> hold(c->lock);
  c->finished.wait(hold, [&] { return p->done && p->inside == 0; });
}

// Every part handed out done: the pair arrays may move.
void drain(ixg_crew* c) {
  for (int64_t seq = std::max<int64_t>(0, c->filling - parts_in_turn + 1); seq < c->filling; seq++)
    wait_done(c, seq);
}

void hand_out(ixg_crew* c) {
  part* p = &c->parts[c->filling % parts_in_turn];
  if (p->count == 0) return;
  // Growing the arrays (or giving them up) moves what the helpers write to.
  bool moves = false;
  for (int16_t i = 0; i < c->count; i++) {
    const ixr_keys& k = c->keys[i];
    moves = moves || (!k.over && k.count + p->count > k.room);
  }
  if (moves) drain(c);
  for (int16_t i = 0; i < c->count; i++) {
    ixr_keys& k = c->keys[i];
    const bool kept = ixr_reserve(&k, p->count);
    KV_ASSERT(!kept || k.count == p->first + p->count);
    p->to[i] = kept ? k.keys : nullptr;
    p->addrs_to[i] = kept ? k.addrs : nullptr;
  }
  p->slices = std::min<int32_t>(p->count, slices_most);
  p->left = p->slices;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    p->seq = c->handed;
    p->done = false;
    p->next = c->handed << 32;
    c->handed++;
    c->handed_out.notify_all();
  }
  c->filling++;
  // The part read next is done with its last records' keys first.
  part* after = &c->parts[c->filling % parts_in_turn];
  if (c->filling >= parts_in_turn) wait_done(c, c->filling - parts_in_turn);
  after->count = 0;
}

}  // namespace

ixg_crew* ixg_start(db_slot* db, ix_slot* const* ixs, ixr_keys* keys, int16_t count,
                    int16_t threads, int32_t part_bytes) {
  if (threads < 2 || count < 1 || db->db_hdr.dh_reclen <= 0) return nullptr;
  auto* c = static_cast<ixg_crew*>(vf_alloc(sizeof(ixg_crew)));
  if (c == nullptr) return nullptr;
  new (c) ixg_crew;
  c->db = db;
  c->keys = keys;
  c->count = count;
  c->reclen = db->db_hdr.dh_reclen;
  c->convert = db->db_hdr.dh_convert != 0;
  c->per_part = std::max<int32_t>(1, part_bytes / c->reclen);
  c->ixs = static_cast<ix_slot**>(vf_alloc(sizeof(ix_slot*) * static_cast<size_t>(count)));
  bool ready = c->ixs != nullptr;
  for (int16_t i = 0; ready && i < count; i++) {
    c->ixs[i] = ixs[i];
    c->widest = std::max(c->widest, ixs[i]->ix_keylen);
  }
  for (part& p : c->parts) {
    p.raw = ready ? static_cast<uint8_t*>(
                        vf_alloc(static_cast<size_t>(c->per_part) * static_cast<size_t>(c->reclen)))
                  : nullptr;
    p.to = ready ? static_cast<uint8_t**>(vf_alloc(sizeof(uint8_t*) * static_cast<size_t>(count)))
                 : nullptr;
    p.addrs_to =
        ready ? static_cast<int32_t**>(vf_alloc(sizeof(int32_t*) * static_cast<size_t>(count)))
              : nullptr;
    p.addrs =
        ready ? static_cast<int32_t*>(vf_alloc(sizeof(int32_t) * static_cast<size_t>(c->per_part)))
              : nullptr;
    ready =
        ready && p.raw != nullptr && p.to != nullptr && p.addrs_to != nullptr && p.addrs != nullptr;
  }
  c->record = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(c->reclen) + 1));
  c->key = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(c->widest) + 1));
  if (!ready || c->record == nullptr || c->key == nullptr) {
    ixg_end(c);
    return nullptr;
  }
  const int16_t helpers = static_cast<int16_t>(std::min(threads - 1, helpers_most));
  for (; c->started < helpers; c->started++) {
    c->threads[c->started] = dos_thread_start(help, c, helper_stack);
    if (c->threads[c->started] < 0) break;
  }
  return c;
}

void ixg_add(ixg_crew* c, const uint8_t* fixed, int32_t recaddr) {
  part* p = &c->parts[c->filling % parts_in_turn];
  if (p->count == 0) p->first = c->added;
  c->added++;
  p->addrs[p->count] = recaddr;
  std::memcpy(p->raw + static_cast<int64_t>(p->count) * c->reclen, fixed,
              static_cast<size_t>(c->reclen));
  if (++p->count == c->per_part) hand_out(c);
}

void ixg_end(ixg_crew* c) {
  if (c == nullptr) return;
  if (c->parts[0].addrs != nullptr && c->parts[1].addrs != nullptr) {
    hand_out(c);
    drain(c);
  }
  {
    std::lock_guard<std::mutex> hold(c->lock);
    c->ended = true;
    c->handed_out.notify_all();
  }
  for (int16_t t = 0; t < c->started; t++) dos_thread_join(c->threads[t]);
  for (part& p : c->parts) {
    vf_free(p.raw);
    vf_free(p.to);
    vf_free(p.addrs_to);
    vf_free(p.addrs);
  }
  vf_free(c->record);
  vf_free(c->key);
  vf_free(c->ixs);
  c->~ixg_crew();
  vf_free(c);
}
