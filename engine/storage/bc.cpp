// Block cache: seven byte-range buffers in one recency list.
//
// A buffer holds the valid bytes start..start+length of one file and may grow
// by writes up to limit, which never passes the start of the next buffer of
// the same file; so no byte of a file is ever held twice. A miss always takes
// the least recently used buffer, writing it out first when dirty. Reads load
// at most a block and never past the next buffer; writes never read the file.
#include "engine/storage/bc.h"

#include <climits>
#include <cstring>

#include "engine/storage/vf.h"

namespace {

struct cached_file {
  file_id id;
  cached_file* next;
};

// The cache holds data files only, and only the thread that walks the
// records reads them while workers run: no lock.
cache_blk* blocks = nullptr;  // bc_buffers of them once set up; main thread only
lru_list<cache_blk, &cache_blk::recency> recency;  // main thread only
bool set_up = false;                               // main thread only
cached_file* cached = nullptr;                     // newest first; main thread only

// Gives back whatever a setup made, so a failed one can be tried again later.
void teardown() {
  if (blocks)
    for (int i = 0; i < bc_buffers; ++i) vf_free(blocks[i].data);
  vf_release(blocks);
  recency.clear();
  set_up = false;
}

void make_free(cache_blk* b) {
  b->file = -1;
  b->length = 0;
  b->dirty = 0;
}

// Runs before every transfer, flush and drop. A setup that runs out of memory
// undoes itself, so the cache never hands out a buffer without a data area.
int16_t bc_setup() {
  if (set_up) return 1;
  blocks = static_cast<cache_blk*>(vf_alloc(sizeof(cache_blk) * bc_buffers));
  if (!blocks) return kv_no_mem;
  for (int i = 0; i < bc_buffers; ++i) {
    cache_blk* b = &blocks[i];
    b->recency = {};
    b->data = static_cast<uint8_t*>(vf_alloc(bc_block_size));
    if (!b->data) {
      teardown();
      return kv_no_mem;
    }
    make_free(b);
    recency.push_front(b);  // the last buffer of the array ends up most recently used
  }
  set_up = true;
  return 1;
}

// Finds the buffer of id covering offset. On a miss, *following and
// *preceding are the nearest buffers of id after and before offset. With
// writing set, a buffer also covers the byte just past its valid bytes when
// its limit lets it grow there.
cache_blk* bc_find(file_id id, int32_t offset, bool writing, cache_blk** following,
                   cache_blk** preceding) {
  *following = *preceding = nullptr;
  for (cache_blk* b = recency.front; b; b = b->recency.older) {
    if (b->file != id) continue;
    int64_t end = int64_t{b->start} + b->length;
    if (writing && end < b->limit) ++end;
    if (b->start <= offset && offset < end) {
      *following = *preceding = nullptr;
      return b;
    }
    if (b->start > offset) {
      if (!*following || b->start < (*following)->start) *following = b;
    } else if (b->start < offset) {
      if (!*preceding || b->start > (*preceding)->start) *preceding = b;
    }
  }
  return nullptr;
}

// Writes a dirty buffer out; a failed write keeps it dirty (vf_write already
// reports a partial write as -305).
int32_t bc_flush_blk(cache_blk* b) {
  if (b->file == -1 || !b->dirty) return 1;
  int32_t n = vf_write(b->file, b->start, b->data, static_cast<uint16_t>(b->length));
  if (n < 0) return n;
  b->dirty = 0;
  return 1;
}

// A new range starting at offset ends the growth of the buffer before it.
void cut_preceding(cache_blk* preceding, int32_t offset) {
  if (preceding && preceding->limit > offset) preceding->limit = offset;
}

// Offsets must be real (never -1) and the transfer must stay in 32 bits.
bool bad_range(int32_t offset, uint16_t length) {
  return offset < 0 || int64_t{offset} + length > INT32_MAX;
}

}  // namespace

int32_t bc_read(file_id id, int32_t offset, void* buffer, uint16_t length) {
  int16_t s = bc_setup();
  if (s < 0) return s;
  if (!bc_is_cached(id)) return vf_read(id, offset, buffer, length);
  if (bad_range(offset, length)) return kv_seek;

  auto* out = static_cast<uint8_t*>(buffer);
  int32_t remaining = length;
  while (remaining > 0) {
    cache_blk* following;
    cache_blk* preceding;
    bool at_end = false;
    cache_blk* b = bc_find(id, offset, false, &following, &preceding);
    if (!b) {
      // Load no further than the next buffer of the file, so no byte is read
      // while another buffer holds it.
      int32_t size = bc_block_size;
      if (following && following->start - offset < size) size = following->start - offset;
      cache_blk* victim = recency.back;
      int32_t f = bc_flush_blk(victim);
      if (f < 0) return f;
      if (victim == following) {
        // Its bytes are on the file now, so the load may run through them.
        size += following->length;
        if (size > bc_block_size) size = bc_block_size;
        following = nullptr;
      }
      if (victim == preceding) preceding = nullptr;
      make_free(victim);
      int32_t n = vf_read(id, offset, victim->data, static_cast<uint16_t>(size));
      if (n < 0) return n;
      if (n == 0) at_end = true;
      victim->file = id;
      victim->start = offset;
      victim->length = static_cast<int16_t>(n);
      victim->limit = offset + n;
      victim->dirty = 0;
      cut_preceding(preceding, offset);
      b = victim;
    }
    recency.move_to_front(b);
    int32_t pos = offset - b->start;
    int32_t chunk = b->length - pos;
    if (chunk > remaining) chunk = remaining;
    std::memcpy(out, b->data + pos, static_cast<size_t>(chunk));
    out += chunk;
    offset += chunk;
    remaining -= chunk;
    if (at_end) return length - remaining;
  }
  return length;
}

int32_t bc_write(file_id id, int32_t offset, const void* buffer, uint16_t length) {
  int16_t s = bc_setup();
  if (s < 0) return s;
  if (!bc_is_cached(id)) return vf_write(id, offset, buffer, length);
  if (bad_range(offset, length)) return kv_seek;

  auto* in = static_cast<const uint8_t*>(buffer);
  int32_t remaining = length;
  while (remaining > 0) {
    cache_blk* following;
    cache_blk* preceding;
    cache_blk* b = bc_find(id, offset, true, &following, &preceding);
    if (!b) {
      cache_blk* victim = recency.back;
      int32_t f = bc_flush_blk(victim);
      if (f < 0) return f;
      make_free(victim);
      if (victim == following) {
        // The victim was the next buffer; the one after it now bounds the
        // growth, or the new buffer could overlap it.
        cache_blk* ignored;
        bc_find(id, offset, true, &following, &ignored);
      }
      if (victim == preceding) preceding = nullptr;
      int64_t limit = int64_t{offset} + bc_block_size;
      if (following && following->start < limit) limit = following->start;
      if (limit > INT32_MAX) limit = INT32_MAX;
      victim->file = id;
      victim->start = offset;
      victim->length = 0;
      victim->dirty = 0;
      victim->limit = static_cast<int32_t>(limit);
      cut_preceding(preceding, offset);
      b = victim;
    }
    recency.move_to_front(b);
    int32_t pos = offset - b->start;
    int32_t chunk = b->limit - offset;
    if (chunk > remaining) chunk = remaining;
    std::memcpy(b->data + pos, in, static_cast<size_t>(chunk));
    if (pos + chunk > b->length) b->length = static_cast<int16_t>(pos + chunk);
    b->dirty = 1;
    in += chunk;
    offset += chunk;
    remaining -= chunk;
  }
  return length;
}

int16_t bc_flush_file(file_id id) {
  int16_t s = bc_setup();
  if (s < 0) return s;
  if (!bc_is_cached(id)) return 1;
  for (cache_blk* b = recency.front; b; b = b->recency.older) {
    if (b->file != id) continue;
    int32_t f = bc_flush_blk(b);
    if (f < 0) return static_cast<int16_t>(f);
  }
  return 1;
}

namespace {

// Frees every buffer of id, writing each dirty one first when write is set;
// a failed write stops there and leaves the rest of id cached.
int16_t bc_release_file(file_id id, bool write) {
  for (cache_blk* b = recency.front; b;) {
    cache_blk* older = b->recency.older;
    if (b->file == id) {
      if (write) {
        int32_t f = bc_flush_blk(b);
        if (f < 0) return static_cast<int16_t>(f);
      }
      make_free(b);
      recency.move_to_back(b);  // freed buffers are the first taken by later misses
    }
    b = older;
  }
  bc_disable(id);
  return 1;
}

}  // namespace

int16_t bc_drop_file(file_id id) {
  int16_t s = bc_setup();
  if (s < 0) return s;
  if (!bc_is_cached(id)) return 1;
  return bc_release_file(id, true);
}

int16_t bc_forget_file(file_id id) {
  int16_t s = bc_setup();
  if (s < 0) return s;
  if (!bc_is_cached(id)) return 1;
  bc_release_file(id, false);
  bc_enable(id);  // without memory it is only not cached
  return 1;
}

int16_t bc_abandon(file_id id) {
  bc_release_file(id, false);
  return vf_close(id);
}

int16_t bc_close(file_id id) {
  int16_t d = bc_drop_file(id);
  if (d < 0) return d;
  return vf_close(id);
}

int16_t bc_enable(file_id id) {
  if (bc_is_cached(id)) return 1;
  auto* c = static_cast<cached_file*>(vf_alloc(sizeof(cached_file)));
  if (!c) return 0;
  c->id = id;
  c->next = cached;
  cached = c;
  return 1;
}

int16_t bc_disable(file_id id) {
  for (cached_file** p = &cached; *p; p = &(*p)->next) {
    if ((*p)->id == id) {
      cached_file* gone = *p;
      *p = gone->next;
      vf_free(gone);
      break;
    }
  }
  return 1;
}

int16_t bc_is_cached(file_id id) {
  for (cached_file* c = cached; c; c = c->next)
    if (c->id == id) return 1;
  return 0;
}

bool bc_holds_changes(file_id id) {
  for (const cache_blk* b = recency.front; b; b = b->recency.older)
    if (b->file == id && b->dirty) return true;
  return false;
}

const cache_blk* bc_mru() { return recency.front; }

void bc_reset() {
  teardown();
  while (cached) bc_disable(cached->id);
}
