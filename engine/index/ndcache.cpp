// Block cache of index files. Each index has a table of its cached blocks by
// block number; the cached blocks of all indexes a thread holds are on that
// thread's recency list, so that they share its budget (a build worker's, its
// share) and the least recently used block leaves first. Block records come
// from the page areas of ndslab, or from the heap when those are used up.
#include "engine/index/ndcache.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/index/ixfile.h"
#include "engine/index/ndslab.h"
#include "engine/storage/assert.h"
#include "engine/storage/lru.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "platform/process.h"

thread_local long nd_cache_asks = 0;
thread_local long nd_cache_loads = 0;

// Memory kept beside a cached block, made from its bytes and dropped when
// they change (a decoded form takes a changed header's links instead).
struct nd_side {
  void* area;  // or null
  int32_t size;
};

// One cached block; its bytes follow the record.
struct nd_cblk {
  nd_cix* owner;
  int32_t block;
  uint16_t valid;  // bytes of the block that are known (the file may end inside it)
  uint8_t dirty;
  uint8_t used;   // looked at since the eviction hand last passed
  uint8_t slab;   // the record is the slab's (else a heap block)
  uint8_t inner;  // an inner node's block (its decoded form was kept once)
  uint8_t going;  // gathered to leave once written
  lru_link<nd_cblk> recency;
  nd_side decoded;  // the node in decoded form
  nd_side hints;    // search hints of the block (ndblock.h)
};

// A block's place in its index's table: the record, and the decoded form
// and hints kept beside it (the record's own, repeated here), so that a
// search of an inner node goes from the table straight to the form, past the
// record, and a leaf's record and hints are asked for together.
struct nd_cslot {
  nd_cblk* b;
  void* decoded;
  void* hints;
};

struct nd_cix {
  ix_slot* ix;
  file_id file;  // the file the blocks belong to
  int16_t blksize;
  nd_cslot* slots;  // by block number, cap entries
  int32_t cap;
  int32_t dirty;  // changed blocks
  // The thread that made the record: its blocks are on that thread's list
  // and in its count, so no other thread may touch them.
  KV_DEBUG(const void* thread;)
};

namespace {

// Block numbers from here on are not cached (a damaged chain may name any
// block below ih_end); 2^21 blocks of 1024 bytes reach the 2 GiB offset limit.
constexpr int32_t max_cached_block = int32_t{1} << 21;
constexpr int64_t mebibyte = int64_t{1} << 20;

// Read first by the thread that starts a build's workers, before it starts
// them; the workers only read it.
int64_t budget = -1;        // -1: setting not read yet; guarded by: build start/join
bool from_setting = false;  // guarded by: build start/join
thread_local int64_t used = 0;
thread_local lru_list<nd_cblk, &nd_cblk::recency> recency;
thread_local int64_t share = -1;       // a build worker's part of the budget, or -1
thread_local int64_t held = 0;         // blocks on the calling thread's list
thread_local int64_t inner_bytes = 0;  // of them, inner nodes' blocks
// Blocks the calling thread gave up so far: a block pointer handed out is
// good while this count stays (nd_cache_epoch).
KV_DEBUG(thread_local uint64_t epoch = 0;)

// Whether cache record c is the calling thread's (the address of a
// thread_local tells threads apart).
[[maybe_unused]] bool mine([[maybe_unused]] const nd_cix* c) {
  KV_DEBUG(return c->thread == &used;)
  return true;
}

int64_t limit() { return share >= 0 ? share : nd_cache_budget(); }

// Bytes of every thread's blocks together, and the most they ever took.
std::atomic<int64_t> all_used{0};
std::atomic<int64_t> all_peak{0};

void account(int64_t delta) {
  used += delta;
  nd_cache_count(delta);
}

uint8_t* bytes_of(nd_cblk* b) { return reinterpret_cast<uint8_t*>(b + 1); }

int64_t block_bytes(const nd_cix* c) { return static_cast<int64_t>(sizeof(nd_cblk)) + c->blksize; }

void forget(nd_side& side) {
  if (side.area == nullptr) return;
  account(-(side.size));
  vf_free(side.area);
  side = nd_side{nullptr, 0};
}

void forget_decoded(nd_cblk* b) {
  forget(b->decoded);
  b->owner->slots[b->block].decoded = nullptr;
}

void forget_hints(nd_cblk* b) {
  forget(b->hints);
  b->owner->slots[b->block].hints = nullptr;
}

// Whether the block's decoded form was searched since the hand last passed
// (a search there marks the form's head, not the record); clears the mark.
bool decoded_seen(nd_cblk* b) {
  auto* h = static_cast<nd_decoded_head*>(b->decoded.area);
  if (h == nullptr || h->seen == 0) return false;
  h->seen = 0;
  return true;
}

// Room of `size` bytes for side, zeros, while everything held stays within
// `ceiling`; null when there is no such free room: what is kept beside
// blocks never pushes a block out.
void* take(nd_side& side, int32_t size, int64_t ceiling) {
  forget(side);
  if (size <= 0 || used + size > ceiling) return nullptr;
  side.area = vf_alloc(static_cast<size_t>(size));
  if (side.area == nullptr) return nullptr;
  side.size = size;
  account(size);
  return side.area;
}

// A write of a node block's header alone (a link to a neighbour changed)
// leaves its entries as they are: a kept decoded form takes the new header,
// the hints stay. Any other write makes both stale.
void keep_or_forget_forms(nd_cblk* b, const void* buffer, uint16_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (length == nd_header_size && b->valid >= nd_header_size &&
      ix_get16(bytes + 8) == ix_get16(bytes_of(b) + 8) &&
      ix_get16(bytes + 10) == ix_get16(bytes_of(b) + 10)) {
    if (auto* h = static_cast<nd_decoded_head*>(b->decoded.area)) {
      h->next = ix_get32(bytes);
      h->prev = ix_get32(bytes + 4);
    }
    return;
  }
  forget_decoded(b);
  forget_hints(b);
}

nd_cblk* take_record(const nd_cix* c) {
  const auto size = static_cast<size_t>(block_bytes(c));
  if (auto* b = static_cast<nd_cblk*>(nd_slab_take(size))) {
    b->slab = 1;
    return b;
  }
  return static_cast<nd_cblk*>(vf_alloc(size));
}

void give_record(const nd_cix* c, nd_cblk* b) {
  if (b->slab)
    nd_slab_give(b, static_cast<size_t>(block_bytes(c)));
  else
    vf_free(b);
}

void free_block(nd_cix* c, nd_cblk* b) {
  KV_ASSERT(mine(c) && b->owner == c);
  KV_DEBUG(++epoch;)
  forget_decoded(b);
  forget_hints(b);
  recency.remove(b);
  c->slots[b->block] = nd_cslot{nullptr, nullptr, nullptr};
  if (b->dirty) --c->dirty;
  if (b->inner) inner_bytes -= block_bytes(c);
  --held;
  account(-(block_bytes(c)));
  give_record(c, b);
}

bool trusted(const ix_slot* ix, int32_t block) {
  return ix->ix_db != nullptr && (ix->ix_db->db_flags & ds_locked) && nd_cache_budget() > 0 &&
         block >= 1 && block < max_cached_block && ix->ix_blksize >= nd_header_size &&
         ix->ix_blksize <= nd_max_blksize;
}

// The cache record of ix for its current file, made when first needed; null
// when memory is short (the transfer then goes straight to the file).
nd_cix* record_of(ix_slot* ix) {
  nd_cix* c = ix->ix_cache;
  if (c != nullptr && (c->file != ix->ix_file || c->blksize != ix->ix_blksize)) {
    nd_cache_drop(ix);  // blocks of a file closed since are not this file's
    c = nullptr;
  }
  KV_ASSERT(c == nullptr || mine(c));
  if (c == nullptr) {
    if (used + static_cast<int64_t>(sizeof(nd_cix)) > limit()) return nullptr;
    c = static_cast<nd_cix*>(vf_alloc(sizeof(nd_cix)));
    if (c == nullptr) return nullptr;
    c->ix = ix;
    c->file = ix->ix_file;
    c->blksize = ix->ix_blksize;
    KV_DEBUG(c->thread = &used;)
    account(static_cast<int64_t>(sizeof(nd_cix)));
    ix->ix_cache = c;
  }
  return c;
}

// Room in the table for block: grows it by doubling.
bool table_holds(nd_cix* c, int32_t block) {
  if (block < c->cap) return true;
  int32_t cap = c->cap < 64 ? 64 : c->cap;
  while (cap <= block) cap *= 2;
  const int64_t grow = static_cast<int64_t>(cap - c->cap) * static_cast<int64_t>(sizeof(nd_cslot));
  if (used + grow > limit()) return false;
  auto* slots = static_cast<nd_cslot*>(vf_alloc(sizeof(nd_cslot) * static_cast<size_t>(cap)));
  if (slots == nullptr) return false;
  if (c->slots) std::memcpy(slots, c->slots, sizeof(nd_cslot) * static_cast<size_t>(c->cap));
  vf_free(c->slots);
  c->slots = slots;
  c->cap = cap;
  account(grow);
  return true;
}

// Writes the changed block `block` of c with the changed whole blocks that
// follow it, in one write of at most stage_bytes: the number of blocks
// written, or a code (they then stay changed).
int32_t write_run(nd_cix* c, int32_t block);

// Changed blocks leaving at once, gathered so that they reach their files
// in ascending runs rather than one by one as the hand meets them.
constexpr int32_t leaving_most = 4096;
thread_local nd_cblk* leaving[leaving_most];

// Writes the gathered blocks that are still changed, index by index in
// ascending block order, then gives all of them up. 1 or a code (nothing
// is then given up).
int16_t let_go(int32_t count) {
  std::sort(leaving, leaving + count, [](const nd_cblk* a, const nd_cblk* b) {
    return a->owner != b->owner ? a->owner < b->owner : a->block < b->block;
  });
  // On a failure the blocks stay, changed, for the hand to meet again.
  auto keep_all = [count](int16_t code) {
    for (int32_t j = 0; j < count; ++j) leaving[j]->going = 0;
    return code;
  };
  const nd_cix* first_of = nullptr;
  for (int32_t k = 0; k < count; ++k) {
    nd_cblk* b = leaving[k];
    if (b->owner != first_of) {
      first_of = b->owner;
      const int16_t r = nd_data_first(b->owner->ix->ix_db);
      if (r < 0) return keep_all(r);
    }
    if (!b->dirty) continue;  // written with a run before it
    const int32_t w = write_run(b->owner, b->block);
    if (w < 0) return keep_all(static_cast<int16_t>(w));
  }
  for (int32_t k = 0; k < count; ++k) free_block(leaving[k]->owner, leaving[k]);
  return 1;
}

// Makes room for `need` more bytes: blocks leave from the oldest end, down to
// seven eighths of the budget so that the next blocks find room at once; a
// block looked at since it was last passed gets a second chance instead (so
// a hit costs no list move). Inner nodes' blocks, the few that every
// insertion passes through, stay while they take at most a quarter of the
// room. A clean block leaves at once; the changed ones go out together in
// ascending runs. 1, 0 when there is no room to be had, or a code.
int16_t make_room(int64_t need) {
  const int64_t room = limit();
  if (used + need <= room) return 1;
  const int64_t target = room - room / 8 - need;
  int32_t gathered = 0;
  int64_t gathered_bytes = 0;
  // Each block is passed at most twice: once for its second chance, once to
  // leave (or stay as an inner node's).
  for (int64_t steps = 2 * held + 2; recency.back != nullptr && steps > 0; --steps) {
    nd_cblk* victim = recency.back;
    const int64_t bytes = block_bytes(victim->owner);
    // The hand has come round to the blocks it gathered: nothing else can go.
    if (used - gathered_bytes <= target || victim->going) break;
    recency.remove(victim);
    const bool seen = decoded_seen(victim);
    if (victim->used || seen || (victim->inner && inner_bytes <= room / 4)) {
      victim->used = 0;
      recency.push_front(victim);
      continue;
    }
    if (!victim->dirty) {
      recency.push_front(victim);  // free_block takes it off the list again
      free_block(victim->owner, victim);
      continue;
    }
    // Out of the hand's way until it is written; the list keeps it.
    recency.push_front(victim);
    victim->used = 0;
    victim->going = 1;
    leaving[gathered++] = victim;
    gathered_bytes += bytes;
    if (gathered == leaving_most) {
      const int16_t r = let_go(gathered);
      if (r < 0) return r;
      gathered = 0;
      gathered_bytes = 0;
    }
  }
  if (gathered > 0) {
    const int16_t r = let_go(gathered);
    if (r < 0) return r;
  }
  return used + need <= room ? 1 : 0;
}

// The cached block, loaded from the file unless `whole` says the caller is
// about to write all of it. Null with *code set: 0 means go to the file
// directly, negative is a failure to report.
nd_cblk* cached(ix_slot* ix, int32_t block, bool whole, int32_t* code) {
  *code = 0;
  nd_cix* c = record_of(ix);
  if (c == nullptr) return nullptr;
  if (block < c->cap && c->slots[block].b != nullptr) {
    nd_cblk* b = c->slots[block].b;
    b->used = 1;
    return b;
  }
  int16_t room = make_room(block_bytes(c));
  // make_room may have dropped this very record's last block, never the record.
  if (room > 0 && !table_holds(c, block)) return nullptr;
  // A grown table may have taken the room again.
  if (room > 0) room = make_room(block_bytes(c));
  if (room < 0) *code = room;
  if (room <= 0) return nullptr;
  nd_cblk* b = take_record(c);
  if (b == nullptr) return nullptr;
  b->owner = c;
  b->block = block;
  if (!whole) {
    ++nd_cache_loads;
    const int32_t r =
        vf_read(c->file, block * c->blksize, bytes_of(b), static_cast<uint16_t>(c->blksize));
    if (r < 0) {
      give_record(c, b);
      *code = r;
      return nullptr;
    }
    b->valid = static_cast<uint16_t>(r);
  }
  c->slots[block] = nd_cslot{b, nullptr, nullptr};
  ++held;
  account(block_bytes(c));
  b->recency = {};
  recency.push_front(b);
  return b;
}

}  // namespace

int64_t nd_cache_default() {
  const int64_t least = nd_cache_least_default_mb * mebibyte;
  const int64_t quarter = dos_physical_memory() / 4;
  return quarter > least ? quarter : least;
}

int64_t nd_cache_budget() {
  if (budget < 0) {
    budget = nd_cache_default();
    from_setting = false;
    const char* text = dos_getenv("KAVEL_CACHE_MB");
    if (text != nullptr && *text != '\0') {
      char* end = nullptr;
      const long long mb = std::strtoll(text, &end, 10);
      // Anything but a plain count of mebibytes keeps the default.
      if (*end == '\0' && mb >= 0 && mb <= (int64_t{1} << 30)) {
        budget = mb * mebibyte;
        from_setting = true;
      }
    }
  }
  return budget;
}

bool nd_cache_budget_from_setting() {
  nd_cache_budget();
  return from_setting;
}

void nd_cache_set_budget(int64_t bytes) {
  budget = bytes;
  from_setting = false;
}

int64_t nd_cache_used() { return used; }

int64_t nd_cache_peak() { return all_peak; }

void nd_cache_count(int64_t delta) {
  const int64_t now = all_used += delta;
  int64_t peak = all_peak;
  while (now > peak && !all_peak.compare_exchange_weak(peak, now)) {
  }
}

void nd_cache_reset_peak() { all_peak = all_used.load(); }

void nd_cache_set_share(int64_t bytes) { share = bytes < 0 ? -1 : bytes; }

uint64_t nd_cache_epoch() {
  KV_DEBUG(return epoch;)
  return 0;
}

int16_t nd_data_first(db_slot* db) {
  if (share >= 0 || db == nullptr || !(db->db_flags & ds_locked)) return 1;
  db->db_flushnow = 1;
  return db_maybe_flush(db);
}

int32_t nd_cache_read(ix_slot* ix, int32_t block, void* buffer, uint16_t length) {
  ++nd_cache_asks;
  if (trusted(ix, block) && length <= ix->ix_blksize) {
    int32_t code;
    nd_cblk* b = cached(ix, block, false, &code);
    if (code < 0) return code;
    if (b != nullptr) {
      const uint16_t n = length < b->valid ? length : b->valid;
      std::memcpy(buffer, bytes_of(b), n);
      return n;
    }
  }
  ++nd_cache_loads;
  return vf_read(ix->ix_file, block * ix->ix_blksize, buffer, length);
}

int32_t nd_cache_write(ix_slot* ix, int32_t block, const void* buffer, uint16_t length) {
  if (trusted(ix, block) && length <= ix->ix_blksize) {
    int32_t code;
    nd_cblk* b = cached(ix, block, length == ix->ix_blksize, &code);
    if (code < 0) return code;
    if (b != nullptr) {
      keep_or_forget_forms(b, buffer, length);
      std::memcpy(bytes_of(b), buffer, length);
      if (length > b->valid) b->valid = length;
      if (!b->dirty) {
        b->dirty = 1;
        ++b->owner->dirty;
      }
      return length;
    }
  }
  return vf_write(ix->ix_file, block * ix->ix_blksize, buffer, length);
}

namespace {

// The table entry of held block `block` of ix, or null.
const nd_cslot* held_slot(ix_slot* ix, int32_t block) {
  if (!trusted(ix, block)) return nullptr;
  const nd_cix* c = ix->ix_cache;
  if (c == nullptr || c->file != ix->ix_file || c->blksize != ix->ix_blksize || block >= c->cap)
    return nullptr;
  KV_ASSERT(mine(c));
  KV_ASSERT(c->slots[block].b == nullptr ||
            (c->slots[block].decoded == c->slots[block].b->decoded.area &&
             c->slots[block].hints == c->slots[block].b->hints.area));
  return &c->slots[block];
}

nd_cblk* held_block(ix_slot* ix, int32_t block) {
  const nd_cslot* slot = held_slot(ix, block);
  return slot == nullptr ? nullptr : slot->b;
}

}  // namespace

uint8_t* nd_cache_block(ix_slot* ix, int32_t block) {
  ++nd_cache_asks;
  if (!trusted(ix, block)) return nullptr;
  int32_t code;
  nd_cblk* b = cached(ix, block, false, &code);
  // A held block's lines were asked for by nd_cache_decoded, which comes
  // first; a block just read is at hand.
  if (b == nullptr || b->valid != ix->ix_blksize) return nullptr;
  return bytes_of(b);
}

uint8_t* nd_cache_held(ix_slot* ix, int32_t block) {
  nd_cblk* b = held_block(ix, block);
  return b == nullptr || b->valid != ix->ix_blksize ? nullptr : bytes_of(b);
}

void nd_cache_changed(ix_slot* ix, int32_t block) {
  nd_cblk* b = held_block(ix, block);
  if (b == nullptr) return;
  forget_decoded(b);
  b->used = 1;
  if (!b->dirty) {
    b->dirty = 1;
    ++b->owner->dirty;
  }
}

// These only find held blocks and use free room (take), never make room or
// read: the block pointer the tree holds across them (its search and its
// insert in place) stays good.
void* nd_cache_hints(ix_slot* ix, int32_t block, int32_t size) {
  KV_DEBUG(const uint64_t at = epoch;)
  nd_cblk* b = held_block(ix, block);
  if (b == nullptr) return nullptr;
  KV_ASSERT(epoch == at);
  if (b->hints.area != nullptr && b->hints.size == size) return b->hints.area;
  // Hints only pay while blocks stay: not once the blocks fill half the
  // budget, where they would take the room of blocks that are then read
  // again.
  void* area = take(b->hints, size, limit() / 2);
  b->owner->slots[block].hints = area;
  return area;
}

const void* nd_cache_decoded(ix_slot* ix, int32_t block) {
  const nd_cslot* slot = held_slot(ix, block);
  if (slot == nullptr || slot->b == nullptr) return nullptr;
  if (slot->decoded == nullptr) {
    // The block itself is read next: ask for all its lines at once rather
    // than one after the other as the copy reaches them.
    const auto* at = reinterpret_cast<const uint8_t*>(slot->b);
    const int64_t bytes = block_bytes(ix->ix_cache);
    for (int64_t k = 0; k < bytes; k += 64) __builtin_prefetch(at + k);
    // The hints' first lines (a prefetch past their end does no harm).
    if (const auto* hints = static_cast<const uint8_t*>(slot->hints))
      for (int k = 0; k < 256; k += 64) __builtin_prefetch(hints + k);
    return nullptr;
  }
  static_cast<nd_decoded_head*>(slot->decoded)->seen = 1;
  return slot->decoded;
}

void* nd_cache_keep_decoded(ix_slot* ix, int32_t block, int32_t size) {
  nd_cblk* b = held_block(ix, block);
  if (b == nullptr) return nullptr;
  if (!b->inner) {
    b->inner = 1;
    inner_bytes += block_bytes(b->owner);
  }
  void* area = take(b->decoded, size, limit());
  b->owner->slots[block].decoded = area;
  return area;
}

namespace {

// Changed blocks that follow one another in the file go out in one write of
// up to this many bytes.
constexpr int32_t stage_bytes = 63 * 1024;
thread_local uint8_t stage[stage_bytes];

int32_t write_run(nd_cix* c, int32_t block) {
  const int32_t most = stage_bytes / c->blksize;
  nd_cblk* b = c->slots[block].b;
  // A run of whole changed blocks, or this one alone.
  int32_t run = 1;
  if (b->valid == c->blksize)
    while (run < most && block + run < c->cap) {
      const nd_cblk* next = c->slots[block + run].b;
      if (next == nullptr || !next->dirty || next->valid != c->blksize) break;
      ++run;
    }
  const uint8_t* bytes = bytes_of(b);
  int32_t length = b->valid;
  if (run > 1) {
    for (int32_t k = 0; k < run; ++k)
      std::memcpy(stage + k * c->blksize, bytes_of(c->slots[block + k].b),
                  static_cast<size_t>(c->blksize));
    bytes = stage;
    length = run * c->blksize;
  }
  const int32_t w = vf_write(c->file, block * c->blksize, bytes, static_cast<uint16_t>(length));
  // -1 would read as a search status to a search that makes room.
  if (w < 0) return w == kv_sys ? kv_write : w;
  if (w != length) return kv_write;
  for (int32_t k = 0; k < run; ++k) c->slots[block + k].b->dirty = 0;
  c->dirty -= run;
  return run;
}

}  // namespace

int16_t nd_cache_flush(ix_slot* ix) {
  nd_cix* c = ix->ix_cache;
  KV_ASSERT(c == nullptr || mine(c));
  if (c == nullptr || c->dirty == 0) return 1;
  const int16_t r = nd_data_first(ix->ix_db);
  if (r < 0) return r;
  for (int32_t block = 1; block < c->cap && c->dirty > 0; ++block) {
    const nd_cblk* b = c->slots[block].b;
    if (b == nullptr || !b->dirty) continue;
    const int32_t run = write_run(c, block);
    if (run < 0) return static_cast<int16_t>(run);
    block += run - 1;
  }
  return 1;
}

int32_t nd_cache_let_go(ix_slot* ix, int32_t from) {
  nd_cix* c = ix->ix_cache;
  KV_ASSERT(c == nullptr || mine(c));
  if (c == nullptr) return from;
  const int16_t r = nd_data_first(ix->ix_db);
  if (r < 0) return r;
  int32_t after = from;
  for (int32_t block = std::max(from, 1); block < c->cap; ++block) {
    nd_cblk* b = c->slots[block].b;
    if (b == nullptr) continue;
    // A run written here leaves the blocks after it clean for their turn.
    if (b->dirty) {
      const int32_t run = write_run(c, block);
      if (run < 0) return run;
    }
    free_block(c, b);
    after = block + 1;
  }
  return after;
}

void nd_cache_drop(ix_slot* ix) {
  nd_cix* c = ix->ix_cache;
  if (c == nullptr) return;
  KV_ASSERT(mine(c));
  for (int32_t block = 0; block < c->cap; ++block)
    if (c->slots[block].b != nullptr) free_block(c, c->slots[block].b);
  account(
      -(static_cast<int64_t>(sizeof(nd_cslot)) * c->cap + static_cast<int64_t>(sizeof(nd_cix))));
  vf_free(c->slots);
  vf_free(c);
  ix->ix_cache = nullptr;
}
