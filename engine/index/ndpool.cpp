// Node pool: the calling thread's node buffers, their recency list and key
// areas, reading and writing node blocks and the index header, and block
// allocation for new nodes.
//
// A node buffer always works with the index that owns it: its key length,
// compression, block size and file. The buffer taken for a new node may hold
// a node of any other index, so its write-back must not borrow the current
// index's figures.
#include "engine/index/ndpool.h"

#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndcodec.h"
#include "engine/storage/assert.h"
#include "engine/storage/vf.h"

thread_local node_buf* nd_pool = nullptr;
thread_local lru_list<node_buf, &node_buf::nd_link> nd_recency;
thread_local uint8_t* nd_encbuf = nullptr;
thread_local int16_t nd_encsize = 0;

// Keys outside a node's area (copies a split or a step keeps in hand, keys
// of an area that is full) are heap blocks of their own.
uint8_t* nd_key_alloc(int16_t keylen) {
  if (keylen < 0) return nullptr;
  return static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(keylen) + 1));
}

void nd_key_free(uint8_t* key, int16_t keylen) {
  (void)keylen;
  vf_free(key);
}

namespace {

// Whether key lies in the used part of the node's area; a key from anywhere
// else is a heap block of its own and cannot lie there.
bool in_area(const node_buf* node, const uint8_t* key) {
  const auto base = reinterpret_cast<uintptr_t>(node->nd_keyarea);
  const auto at = reinterpret_cast<uintptr_t>(key);
  return node->nd_keyarea != nullptr && at >= base &&
         at - base <
             static_cast<uintptr_t>(node->nd_keyfresh) * static_cast<uintptr_t>(node->nd_keystride);
}

}  // namespace

uint8_t* nd_key_take(node_buf* node, int16_t keylen) {
  if (keylen < 0) return nullptr;
  const int32_t stride = keylen + 1;
  if (node->nd_keyfresh == 0) {
    // The area is empty: size it for this key length.
    const int32_t need = stride * nd_max_entries;
    if (node->nd_keyroom < need) {
      vf_release(node->nd_keyarea);
      node->nd_keyroom = 0;
      node->nd_keyarea = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(need)));
      if (node->nd_keyarea == nullptr) return nullptr;
      node->nd_keyroom = need;
    }
    node->nd_keystride = static_cast<int16_t>(stride);
    node->nd_keyfree = 0;
  }
  int32_t slot = -1;
  if (node->nd_keystride == stride) {
    if (node->nd_keyfree > 0)
      slot = node->nd_keyslots[--node->nd_keyfree];
    else if (node->nd_keyfresh < nd_max_entries)
      slot = node->nd_keyfresh++;
  }
  if (slot < 0) {
    uint8_t* heap = nd_key_alloc(keylen);
    if (heap != nullptr) ++node->nd_keyheap;
    return heap;
  }
  uint8_t* key = node->nd_keyarea + slot * stride;
  key[keylen] = 0;
  return key;
}

void nd_key_give(node_buf* node, uint8_t* key, int16_t keylen) {
  if (key == nullptr) return;
  if (!in_area(node, key)) {
    nd_key_free(key, keylen);
    if (node->nd_keyheap > 0) --node->nd_keyheap;
    return;
  }
  const auto off = static_cast<uintptr_t>(key - node->nd_keyarea);
  node->nd_keyslots[node->nd_keyfree++] =
      static_cast<uint8_t>(off / static_cast<uintptr_t>(node->nd_keystride));
}

void nd_key_clear(node_buf* node, int16_t keylen) {
  // Most nodes hold nothing but area keys, which emptying the area gives
  // back at once; the references of entries beyond the count are never read.
  if (node->nd_keyheap > 0) {
    // The area's bounds once, not per key.
    const auto base = reinterpret_cast<uintptr_t>(node->nd_keyarea);
    const uintptr_t used = node->nd_keyarea == nullptr
                               ? 0
                               : static_cast<uintptr_t>(node->nd_keyfresh) *
                                     static_cast<uintptr_t>(node->nd_keystride);
    nd_entry* e = node->nd_entries;
    for (int32_t i = node->nd_count - 1; i >= 0; --i) {
      uint8_t* key = e[i].nd_key;
      if (reinterpret_cast<uintptr_t>(key) - base >= used) nd_key_free(key, keylen);
      e[i].nd_key = nullptr;
    }
    node->nd_keyheap = 0;
  }
  node->nd_keyfresh = 0;
  node->nd_keyfree = 0;
}

namespace {

// One block is read at a time, so one buffer serves every read.
thread_local uint8_t nd_readbuf[nd_max_blksize];

// The free chain last found sound: its index, head and growth point. A chain
// is checked once when it is first used, not at every allocation.
thread_local const ix_slot* chain_ix = nullptr;
thread_local int32_t chain_head = 0;
thread_local int32_t chain_end = 0;

// Offset of a node block, or -1 when the number cannot be a node block: the
// header's blocks (block 0, and block 1 too below 34 bytes) hold no node, and
// the offset must fit in 32 bits with the block after it.
int32_t block_offset(int32_t block, int16_t blksize) {
  if (blksize < nd_header_size || blksize > nd_max_blksize || block < ix_header_blocks(blksize))
    return -1;
  const int64_t off = static_cast<int64_t>(block) * blksize;
  if (off > INT32_MAX - blksize) return -1;
  return static_cast<int32_t>(off);
}

// The link stored in free block `block`, checked to be another block of the
// file or the end of the chain (0).
int32_t chain_next(ix_slot* ix, int32_t block, int32_t* next) {
  const int32_t off = block < ix->ix_hdr.ih_end ? block_offset(block, ix->ix_blksize) : -1;
  if (off < 0) return kv_bad_ixhdr;
  uint8_t bytes[4];
  const int32_t r = nd_cache_read(ix, block, bytes, 4);
  if (r < 0) return r;
  if (r != 4) return kv_bad_ixhdr;
  *next = ix_get32(bytes);
  if (*next < 0 || *next >= ix->ix_hdr.ih_end) return kv_bad_ixhdr;
  return 1;
}

// Walks the whole chain once (Brent's cycle detection, one read per block),
// so that a chain that loops is refused instead of handing a block out twice.
int32_t chain_check(ix_slot* ix) {
  int32_t tortoise = ix->ix_hdr.ih_free;
  int32_t hare = 0;
  int32_t r = chain_next(ix, tortoise, &hare);
  if (r < 0) return r;
  int64_t power = 1, lam = 1;
  while (hare != 0) {
    if (hare == tortoise) return kv_bad_ixhdr;
    if (power == lam) {
      tortoise = hare;
      power *= 2;
      lam = 0;
    }
    r = chain_next(ix, hare, &hare);
    if (r < 0) return r;
    ++lam;
  }
  chain_ix = ix;
  chain_head = ix->ix_hdr.ih_free;
  chain_end = ix->ix_hdr.ih_end;
  return 1;
}

// Inner nodes are few and are visited again and again; their decoded form is
// kept beside their cached block, so that reading one again decodes nothing.
bool is_inner(const node_buf* b) { return b->nd_count > 0 && b->nd_entries[0].nd_child != no_addr; }

void keep_decoded(ix_slot* ix, int32_t block, const node_buf* b) {
  if (!is_inner(b)) return;
  const int32_t size = nd_decoded_size(b, ix->ix_keylen);
  if (void* out = nd_cache_keep_decoded(ix, block, size)) nd_decoded_out(b, ix->ix_keylen, out);
}

// The node of block made from its kept decoded form into a buffer taken for
// it (*out): 1; 0 when no such form is kept; -101 or -313 as nd_load.
int16_t node_from_decoded(ix_slot* ix, int32_t block, node_buf** out) {
  if (nd_cache_decoded(ix, block) == nullptr) return 0;
  // Taking a buffer may write another node into the cache, which may make
  // room by dropping this very block: look again once the buffer is held.
  node_buf* b = nd_get();
  if (b == nullptr) return kv_no_node;
  const void* decoded = nd_cache_decoded(ix, block);
  if (decoded == nullptr) {
    nd_release(b);
    return 0;
  }
  ++nd_cache_asks;
  const int16_t r = nd_decoded_in(b, decoded);
  if (r < 0) return r;
  *out = b;
  return 1;
}

}  // namespace

int16_t nd_pool_setup() {
  if (nd_pool == nullptr) {
    nd_pool = static_cast<node_buf*>(vf_alloc(sizeof(node_buf) * nd_pool_size));
    if (nd_pool == nullptr) return kv_no_mem;
  }
  nd_recency.clear();
  for (int16_t i = 0; i < nd_pool_size; ++i) {
    nd_pool[i].nd_id = i;
    nd_pool[i].nd_owner = nullptr;
    nd_pool[i].nd_count = 0;
    nd_image_drop(&nd_pool[i]);
    nd_pool[i].nd_link = {};
    nd_touch(&nd_pool[i]);
  }
  return 1;
}

void nd_pool_teardown() {
  if (nd_pool == nullptr) return;
  for (int16_t i = 0; i < nd_pool_size; ++i) nd_release(&nd_pool[i]);
  nd_key_trim();
  vf_free(nd_pool);
  nd_pool = nullptr;
  nd_recency.clear();
  vf_release(nd_encbuf);
  nd_encsize = 0;
  chain_ix = nullptr;
}

void nd_forget_chain(const ix_slot* ix) {
  if (chain_ix == ix) chain_ix = nullptr;
}

void nd_touch(node_buf* buffer) { nd_recency.move_to_front(buffer); }

void nd_retire(node_buf* buffer) { nd_recency.move_to_back(buffer); }

void nd_unlink(node_buf* buffer) { nd_recency.remove(buffer); }

node_buf* nd_get() {
  node_buf* b = nd_recency.back;
  if (b == nullptr) return nullptr;
  if (b->nd_owner) {
    if (nd_write(b) <= 0) return nullptr;
    nd_release(b);
  }
  nd_touch(b);
  b->nd_level = -1;
  b->nd_dirty = 0;
  b->nd_block = no_addr;
  b->nd_next = no_addr;
  b->nd_prev = no_addr;
  b->nd_count = 0;
  b->nd_size = nd_header_size;
  nd_image_drop(b);
  b->nd_owner = ix_cur;
  return b;
}

int16_t nd_release(node_buf* buffer) {
  ix_slot* owner = buffer->nd_owner;
  // The keys were made for the owner's key length; without an owner they go
  // straight back to the heap.
  const int16_t keylen = owner ? owner->ix_keylen : -1;
  nd_key_clear(buffer, keylen);
  buffer->nd_count = 0;
  if (owner && buffer->nd_level >= 0 && buffer->nd_level < ix_max_levels &&
      owner->ix_path[buffer->nd_level].buffer == buffer->nd_id)
    owner->ix_path[buffer->nd_level].buffer = -1;
  buffer->nd_owner = nullptr;
  nd_retire(buffer);
  return 1;
}

int16_t nd_read(int32_t block, int16_t level) {
  ix_slot* ix = ix_cur;
  if (ix == nullptr || ix->ix_db == nullptr) return kv_bad_slot;
  if (level < 0 || level >= ix_max_levels) return kv_bad_ixhdr;
  ix_path_row& row = ix->ix_path[level];
  if (row.buffer >= 0 && row.buffer < nd_pool_size) {
    node_buf* held = &nd_pool[row.buffer];
    KV_ASSERT(nd_row_holds(ix, level, held));
    if (held->nd_block == block && (ix->ix_db->db_flags & ds_locked)) return held->nd_id;
    // A change that did not reach the file must not be dropped.
    const int16_t w = nd_write(held);
    if (w <= 0) return w < 0 ? w : kv_write;
    nd_release(held);
  }
  const int16_t blksize = ix->ix_blksize;
  const int32_t off = block_offset(block, blksize);
  if (off < 0) return kv_bad_ixhdr;
  node_buf* b = nullptr;
  const int16_t from_decoded = node_from_decoded(ix, block, &b);
  if (from_decoded < 0) return from_decoded;
  if (from_decoded == 0) {
    // Node blocks are always written whole; anything less is not a node.
    if (nd_cache_read(ix, block, nd_readbuf, static_cast<uint16_t>(blksize)) != blksize)
      return kv_bad_ixhdr;
    const int16_t id = nd_load(nd_readbuf);
    if (id < 0) return id;
    b = &nd_pool[id];
    keep_decoded(ix, block, b);
  }
  row.buffer = b->nd_id;
  row.block = block;
  b->nd_block = block;
  b->nd_level = level;
  nd_touch(b);
  return b->nd_id;
}

int16_t nd_at_level(int16_t level) {
  ix_slot* ix = ix_cur;
  if (ix == nullptr || ix->ix_db == nullptr) return kv_bad_slot;
  if (level < 0 || level >= ix_max_levels) return kv_bad_ixhdr;
  const ix_path_row& row = ix->ix_path[level];
  if (row.buffer >= 0 && row.buffer < nd_pool_size &&
      (ix->ix_db->db_flags & (ds_locked | ds_read))) {
    KV_ASSERT(nd_row_holds(ix, level, &nd_pool[row.buffer]));
    nd_touch(&nd_pool[row.buffer]);
    return 1;
  }
  if (row.block == no_addr) return kv_bad_ixhdr;
  return nd_read(row.block, level);
}

int16_t nd_write(node_buf* buffer) {
  if (!buffer->nd_dirty) return 1;
  ix_slot* owner = buffer->nd_owner;
  if (owner == nullptr) return kv_no_owner;
  const int16_t r = nd_data_first(owner->ix_db);
  // A data-file write the system refused fails the node's write, as a
  // node write the system refuses does.
  if (r < 0) return r == kv_sys ? kv_write : r;
  const int16_t blksize = owner->ix_blksize;
  const int32_t off = block_offset(buffer->nd_block, blksize);
  if (off < 0) return kv_bad_ixhdr;
  const int32_t need = blksize + 10;
  if (nd_encsize < need) {
    vf_release(nd_encbuf);
    nd_encsize = 0;
    nd_encbuf = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(need)));
    if (nd_encbuf == nullptr) return kv_no_mem;
    nd_encsize = static_cast<int16_t>(need);
  }
  const int16_t e = nd_encode(buffer, nd_encbuf);
  if (e < 0) return e;
  // Nothing reads a block behind nd_size: zeros there, rather than what the
  // shared buffer last held for some other node or index.
  std::memset(nd_encbuf + buffer->nd_size, 0, static_cast<size_t>(blksize - buffer->nd_size));
  const int32_t w =
      nd_cache_write(owner, buffer->nd_block, nd_encbuf, static_cast<uint16_t>(blksize));
  if (w == kv_sys) return kv_write;
  if (w <= 0) return static_cast<int16_t>(w);
  if (w != blksize) return kv_write;
  buffer->nd_dirty = 0;
  nd_image_drop(buffer);
  keep_decoded(owner, buffer->nd_block, buffer);
  return 1;
}

int32_t nd_alloc_block() {
  ix_slot* ix = ix_cur;
  if (ix == nullptr) return kv_bad_slot;
  ix_header& h = ix->ix_hdr;
  int32_t result;
  if (h.ih_free != 0) {
    if (chain_ix != ix || chain_head != h.ih_free || chain_end != h.ih_end) {
      const int32_t c = chain_check(ix);
      if (c < 0) return c;
    }
    int32_t next = 0;
    const int32_t r = chain_next(ix, h.ih_free, &next);
    if (r < 0) return r;
    result = h.ih_free;
    h.ih_free = next;
    chain_head = next;
  } else {
    // The header block is never handed out, and the next block must still
    // have an offset.
    if (block_offset(h.ih_end, ix->ix_blksize) < 0 || h.ih_end == INT32_MAX) return kv_bad_ixhdr;
    result = h.ih_end++;
    if (chain_ix == ix) chain_end = h.ih_end;
  }
  ix->ix_hdrdirty = 1;
  return result;
}

int16_t nd_set_link(int32_t block, int32_t value, int16_t which) {
  if (block == no_addr) return 1;
  ix_slot* ix = ix_cur;
  if (ix == nullptr) return kv_bad_slot;
  // Never the header's blocks: these 12 bytes would land on the header.
  const int32_t off = block_offset(block, ix->ix_blksize);
  if (off < 0) return kv_bad_ixhdr;
  uint8_t bytes[nd_header_size];
  const int32_t r = nd_cache_read(ix, block, bytes, nd_header_size);
  if (r < 0) return static_cast<int16_t>(r);
  // A neighbour that is not in the file is not patched into existence.
  if (r != nd_header_size) return kv_bad_ixhdr;
  ix_put32(bytes + (which == 1 ? 4 : 0), value);
  const int32_t w = nd_cache_write(ix, block, bytes, nd_header_size);
  if (w < 0) return static_cast<int16_t>(w);
  if (w != nd_header_size) return kv_write;
  return 1;
}

void nd_key_trim() {
  if (nd_pool == nullptr) return;
  for (int16_t i = 0; i < nd_pool_size; ++i) {
    node_buf& b = nd_pool[i];
    if (b.nd_owner != nullptr || b.nd_count > 0) continue;
    vf_release(b.nd_keyarea);
    b.nd_keyroom = 0;
    b.nd_keyfresh = 0;
    b.nd_keyfree = 0;
  }
}

namespace {

// count consecutive fresh slots of node's area for a node being read, in
// *run; null there when the area is not empty (then keys are taken one by
// one). The area is empty here in practice, since a buffer's keys are
// cleared when it is released. -313 when no area can be had.
int16_t take_run(node_buf* node, int16_t keylen, int16_t count, uint8_t** run) {
  *run = nullptr;
  if (node->nd_keyfresh != 0 || count <= 0) return 1;
  uint8_t* first = nd_key_take(node, keylen);
  if (first == nullptr) return kv_no_mem;
  if (first != node->nd_keyarea || node->nd_keyfresh != 1) {
    nd_key_give(node, first, keylen);
    return 1;
  }
  node->nd_keyfresh = count;
  *run = first;
  return 1;
}

}  // namespace

int16_t nd_load(const uint8_t* block) {
  ix_slot* ix = ix_cur;
  if (ix == nullptr) return kv_bad_slot;
  const int16_t keylen = ix->ix_keylen;
  const int16_t count = nd_block_count(block, keylen, ix->ix_blksize);
  if (count < 0) return count;
  node_buf* node = nd_get();
  if (node == nullptr) return kv_no_node;
  // Keys side by side in the area when it can take them all at once.
  uint8_t* run = nullptr;
  if (take_run(node, keylen, count, &run) < 0) {
    nd_release(node);
    return kv_no_mem;
  }
  const int32_t stride = keylen + 1;
  for (int16_t i = 0; i < count; ++i) {
    uint8_t* key;
    if (run != nullptr) {
      key = run + i * stride;
      key[keylen] = 0;  // the area may have held keys of another length
    } else {
      key = nd_key_take(node, keylen);
      if (key == nullptr) {
        node->nd_count = i;  // so that the release gives back the keys taken
        nd_release(node);
        return kv_no_mem;
      }
    }
    node->nd_entries[i].nd_key = key;
  }
  const int16_t r = nd_decode(node, block, keylen, ix->ix_blksize, ix->ix_compress != 0);
  if (r < 0) {
    node->nd_count = count;  // every entry holds a key taken above
    nd_release(node);
    return r;
  }
  return node->nd_id;
}

int16_t nd_decoded_in(node_buf* node, const void* copy) {
  const auto* h = static_cast<const nd_decoded_head*>(copy);
  const int16_t keylen = h->keylen;
  const int16_t count = h->count;
  node->nd_next = h->next;
  node->nd_prev = h->prev;
  node->nd_size = h->size;
  node->nd_count = 0;
  const nd_entry* entries = nd_decoded_entries(h);
  const uint8_t* keys = nd_decoded_keys(h);
  const size_t stride = static_cast<size_t>(keylen) + 1;
  uint8_t* run = nullptr;
  if (take_run(node, keylen, count, &run) < 0) {
    nd_release(node);
    return kv_no_mem;
  }
  if (run != nullptr) std::memcpy(run, keys, stride * static_cast<size_t>(count));
  for (int16_t i = 0; i < count; ++i) {
    uint8_t* key = run != nullptr ? run + i * stride : nd_key_take(node, keylen);
    if (key == nullptr) {
      nd_release(node);
      return kv_no_mem;
    }
    if (run == nullptr) std::memcpy(key, keys + i * stride, stride);
    node->nd_entries[i] = entries[i];
    node->nd_entries[i].nd_key = key;
    node->nd_count = static_cast<int16_t>(i + 1);
  }
  return 1;
}

int16_t ix_write_header() {
  ix_slot* ix = ix_cur;
  if (ix == nullptr) return kv_bad_slot;
  ix->ix_hdr.ih_root = ix->ix_root;
  uint8_t bytes[ix_header_size];
  ix_header_encode(&ix->ix_hdr, bytes);
  if (vf_write(ix->ix_file, 0, bytes, ix_header_size) != ix_header_size) return kv_write;
  return 1;
}

int16_t ix_read_header() {
  ix_slot* ix = ix_cur;
  if (ix == nullptr) return kv_bad_slot;
  uint8_t bytes[ix_header_size];
  // A header cut short is as unreadable as a failed read.
  if (vf_read(ix->ix_file, 0, bytes, ix_header_size) != ix_header_size) return kv_short;
  ix_header h;
  ix_header_decode(bytes, &h);
  ix->ix_hdr = h;
  nd_forget_chain(ix);
  if (h.ih_magic != ih_magic_tag) return kv_bad_ixmagic;
  if (h.ih_version != ih_current_version) return kv_bad_ixversion;
  // Values the pool would otherwise act on blindly: a block it cannot read
  // into its one-block buffer, a key it cannot hold, a growth point on the
  // header's blocks (a block below 34 bytes leaves block 1 on the header too).
  if (h.ih_keylen < 1 || h.ih_blksize > nd_max_blksize ||
      h.ih_blksize < ix_min_blksize(h.ih_keylen, h.ih_compress) ||
      h.ih_end < ix_header_blocks(h.ih_blksize))
    return kv_bad_ixhdr;
  ix->ix_root = h.ih_root;
  ix->ix_hdrloaded = 1;
  return 1;
}
