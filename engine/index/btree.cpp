// B-tree search and insert on the current index.
//
// Every node keeps nd_size equal to the size of its encoded block at every
// step: each change adds or removes the bytes it makes, from the compression
// counts each entry caches against its left neighbour (recounted whenever
// the key or that neighbour changes), so no node is ever encoded just to
// learn its size. Files made here are read by other programs, so split points and
// block numbers follow one fixed algorithm and nothing else.
#include "engine/index/btree.h"

#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/ndblock.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndpool.h"
#include "engine/index/ndrules.h"
#include "engine/storage/assert.h"
#include "engine/storage/vf.h"

thread_local int16_t ix_build_mode = 0;
thread_local int16_t ix_stepping = 0;

namespace {

// Buffer named by path row level of the current index, or null.
node_buf* row_buffer(int16_t level) {
  if (level < 0 || level >= ix_max_levels) return nullptr;
  int16_t id = ix_cur->ix_path[level].buffer;
  if (id < 0 || id >= nd_pool_size) return nullptr;
  KV_ASSERT(nd_row_holds(ix_cur, level, &nd_pool[id]));
  return &nd_pool[id];
}

bool overfull(const node_buf* node) { return nd_is_overfull(nd_shape_of(ix_cur), node->nd_size); }

// (key, recaddr) against an entry: the sign of the comparison; a search
// address of no_addr compares keys only.
int compare_entry(const uint8_t* key, int32_t recaddr, const nd_entry& entry, int16_t length) {
  return ix_order(ix_compare(key, entry.nd_key, length), recaddr, entry.nd_recaddr);
}

uint8_t* copy_key(const uint8_t* key) {
  int16_t length = ix_cur->ix_keylen;
  uint8_t* copy = nd_key_alloc(length);
  if (copy) std::memcpy(copy, key, static_cast<size_t>(length));
  return copy;
}

void free_key(uint8_t* key) { nd_key_free(key, ix_cur->ix_keylen); }

// A node write that reports no bytes is a failed write.
int16_t write_now(node_buf* node) {
  int16_t r = nd_write(node);
  if (r < 0) return r;
  return r == 0 ? kv_write : 1;
}

bool cache_trusted() { return (ix_cur->ix_db->db_flags & (ds_locked | ds_read)) != 0; }

}  // namespace

int16_t nd_entry_size(const uint8_t* key, const uint8_t* previous) {
  return static_cast<int16_t>(nd_bytes_of(nd_shape_of(ix_cur), key, previous));
}

namespace {

// Size of an entry of a compressed node whose left neighbour is previous:
// from its cached counts (always made against its present left neighbour),
// or counted now when it has none (a node built by hand).
int entry_bytes(const nd_entry& e, const uint8_t* previous, int16_t length) {
  if (e.nd_counted) return nd_stored(e, length) + nd_packed_extra;
  return nd_entry_size(e.nd_key, previous);
}

}  // namespace

// The size entry i adds to its node: its own entry against entry i - 1, and
// the change of entry i + 1, which is compressed against entry i instead of
// against entry i - 1. Applied after an entry is put in place (sign 1) and
// before one is taken out (sign -1). Each entry caches its counts against its
// present left neighbour, so only the two entries the change touches are
// counted again, and the cache follows the node's state after the change.
void nd_size_delta(node_buf* node, int16_t position, int16_t sign) {
  const int16_t length = ix_cur->ix_keylen;
  int delta = length + nd_plain_extra;
  if (ix_cur->ix_compress) {
    nd_entry* e = node->nd_entries;
    const uint8_t* previous = position > 0 ? e[position - 1].nd_key : nullptr;
    const bool has_next = position + 1 < node->nd_count;
    if (sign > 0) {
      // Entry i is new; entry i + 1 still caches its counts against entry i - 1.
      delta = nd_count_entry(e[position], previous, length) + nd_packed_extra;
      if (has_next) {
        nd_entry& next = e[position + 1];
        delta -= entry_bytes(next, previous, length);
        delta += nd_count_entry(next, e[position].nd_key, length) + nd_packed_extra;
      }
    } else {
      // Entry i is about to go; entry i + 1 is counted against entry i - 1,
      // its neighbour from now on.
      delta = entry_bytes(e[position], previous, length);
      if (has_next) {
        nd_entry& next = e[position + 1];
        delta += entry_bytes(next, e[position].nd_key, length);
        delta -= nd_count_entry(next, previous, length) + nd_packed_extra;
      }
    }
  }
  node->nd_size = static_cast<int16_t>(node->nd_size + sign * delta);
  node->nd_dirty = 1;
}

int16_t nd_insert(node_buf* node, int16_t position, const uint8_t* key, int32_t child,
                  int32_t recaddr) {
  if (position < 0 || position > node->nd_count) return kv_bad_node;
  // A node read from a damaged block may carry an nd_size that is not its
  // real size; never let it grow past the entry slots.
  if (node->nd_count >= nd_max_entries) return kv_node_fit;
  const int16_t length = ix_cur->ix_keylen;
  uint8_t* copy = nd_key_take(node, length);
  if (!copy) return kv_no_mem;
  std::memcpy(copy, key, static_cast<size_t>(length));
  node->nd_dirty = 1;
  std::memmove(&node->nd_entries[position + 1], &node->nd_entries[position],
               sizeof(nd_entry) * static_cast<size_t>(node->nd_count - position));
  node->nd_entries[position] = nd_entry{copy, child, recaddr, 0, 0, 0, 0};
  node->nd_count++;
  nd_size_delta(node, position, 1);
  nd_image_insert(node, position);
  return 1;
}

int16_t nd_delete(node_buf* node, int16_t position) {
  if (position < 0 || position >= node->nd_count) return kv_bad_node;
  uint8_t* key = node->nd_entries[position].nd_key;
  nd_image_drop(node);
  nd_size_delta(node, position, -1);
  node->nd_count--;
  std::memmove(&node->nd_entries[position], &node->nd_entries[position + 1],
               sizeof(nd_entry) * static_cast<size_t>(node->nd_count - position));
  node->nd_entries[node->nd_count].nd_key = nullptr;
  nd_key_give(node, key, ix_cur->ix_keylen);
  return 1;
}

void nd_set_entry(node_buf* node, int16_t position, const uint8_t* key, int32_t recaddr) {
  if (position < 0 || position >= node->nd_count) return;
  const int16_t length = ix_cur->ix_keylen;
  nd_entry& e = node->nd_entries[position];
  if (e.nd_recaddr == recaddr && ix_compare(e.nd_key, key, length) == 0) return;
  nd_image_drop(node);
  nd_size_delta(node, position, -1);
  std::memcpy(e.nd_key, key, static_cast<size_t>(length));
  e.nd_recaddr = recaddr;
  nd_size_delta(node, position, 1);
}

int16_t nd_find_child(const node_buf* node, int32_t block) {
  for (int16_t i = 0; i < node->nd_count; i++)
    if (node->nd_entries[i].nd_child == block) return i;
  return -1;
}

int16_t nd_search(const uint8_t* key, int32_t recaddr, const node_buf* node, int16_t* position,
                  int32_t* child, uint8_t** key_ref, int32_t* recaddr_out) {
  const int16_t length = ix_cur->ix_keylen;
  const int16_t count = node->nd_count < 0 ? 0 : node->nd_count;
  // Entries are sorted on (key, record address), so the first entry not
  // below the search pair is found by halving; it is the entry a scan from
  // the left would stop at.
  // A build in key order adds after the last entry: that is looked at first.
  int16_t lo = 0, hi = count;
  if (count > 0) {
    if (compare_entry(key, recaddr, node->nd_entries[count - 1], length) > 0)
      lo = count;
    else
      hi = static_cast<int16_t>(count - 1);
  }
  while (lo < hi) {
    int16_t mid = static_cast<int16_t>(lo + (hi - lo) / 2);
    if (compare_entry(key, recaddr, node->nd_entries[mid], length) > 0)
      lo = static_cast<int16_t>(mid + 1);
    else
      hi = mid;
  }
  const int16_t i = lo;
  const int cmp = i < count ? compare_entry(key, recaddr, node->nd_entries[i], length) : 1;
  int16_t k;
  const int16_t status =
      nd_settle(i, count, cmp, i < count ? node->nd_entries[i].nd_child : no_addr, &k);
  if (position) *position = i;
  if (count == 0) {
    // Only a damaged file has an empty node on a path: treat it as a leaf.
    if (child) *child = no_addr;
    if (key_ref) *key_ref = nullptr;
    if (recaddr_out) *recaddr_out = no_addr;
    return status;
  }
  const nd_entry& e = node->nd_entries[k];
  if (child) *child = e.nd_child;
  if (key_ref) *key_ref = e.nd_key;
  if (recaddr_out) *recaddr_out = e.nd_recaddr;
  return status;
}

namespace {

// The last search of a build that ended in a block it read in place.
thread_local nd_block_hit block_hit;

// Not a status nor a code: the node is for the pool to read.
constexpr int16_t pool_reads = INT16_MAX;

// A build's search of a node that no pool buffer holds, in its cached block:
// the status, or a code, or pool_reads when the pool must read it
// (no block in memory, or one this search cannot read). Like nd_read, it
// first writes back and lets go of the node the path row held.
int16_t search_in_block(int32_t block, const uint8_t* key, int32_t recaddr, int16_t level,
                        int16_t* position, int32_t* child, int32_t* recaddr_out) {
  ix_slot* ix = ix_cur;
  if (!(ix->ix_db->db_flags & ds_locked) || block < ix_header_blocks(ix->ix_blksize))
    return pool_reads;
  ix_path_row& row = ix->ix_path[level];
  if (node_buf* held = row_buffer(level)) {
    const int16_t w = nd_write(held);
    if (w <= 0) return w < 0 ? w : kv_write;
    nd_release(held);
  }
  // A node whose decoded form is kept (inner nodes, which the pool writes)
  // is searched there, by halving; nothing is inserted into it here.
  if (const void* decoded = nd_cache_decoded(ix, block)) {
    ++nd_cache_asks;
    const int16_t s = nd_decoded_search(decoded, key, recaddr, position, child, recaddr_out);
    row = ix_path_row{-1, block};
    ix->ix_level = level;
    return s;
  }
  // A block that cannot be had here (its read failed too) is the pool's to
  // read, which reports the failure as it always has.
  const uint8_t* bytes = nd_cache_block(ix, block);
  if (bytes == nullptr) return pool_reads;
  // Asking for the hints pushes no block out, so bytes stays good.
  KV_DEBUG(const uint64_t epoch = nd_cache_epoch();)
  void* hints = ix->ix_compress ? nd_cache_hints(ix, block, nd_hints_size(ix->ix_keylen)) : nullptr;
  KV_ASSERT(nd_cache_epoch() == epoch);
  const int16_t s =
      nd_block_search(ix, bytes, hints, key, recaddr, position, child, recaddr_out, &block_hit);
  if (s < 0) return pool_reads;
  block_hit.block = block;
  block_hit.level = level;
  row = ix_path_row{-1, block};
  ix->ix_level = level;
  return s;
}

}  // namespace

int16_t ix_search_level(int32_t block, const uint8_t* key, int32_t recaddr, int16_t level,
                        ix_node_search how, int16_t* position, int32_t* child, uint8_t** key_ref,
                        int32_t* recaddr_out) {
  if (level < 0 || level >= ix_max_levels) return kv_no_leaf;
  node_buf* node = row_buffer(level);
  if (!node || node->nd_block != block || !cache_trusted()) {
    if (how == ix_node_search::in_block) {
      const int16_t s = search_in_block(block, key, recaddr, level, position, child, recaddr_out);
      if (s != pool_reads) return s;
    }
    int16_t id = nd_read(block, level);
    if (id < 0) return id;
    node = row_buffer(level);
    if (!node) return kv_bad_ixhdr;
  }
  ix_cur->ix_level = level;
  return nd_search(key, recaddr, node, position, child, key_ref, recaddr_out);
}

namespace {

// Steps from a leaf whose entries are all below the search pair to the first
// entry of its right neighbour, rebuilding the path; s is the new status.
int16_t step_to_next_leaf(int16_t* s) {
  node_buf* leaf = row_buffer(ix_cur->ix_level);
  if (!leaf) return kv_bad_ixhdr;
  int32_t right = leaf->nd_next;
  if (right == no_addr) {
    *s = ix_after_all;
    return 1;
  }
  ix_stepping = 1;
  int16_t r = nd_read(right, ix_cur->ix_level);
  if (r < 0) {
    ix_stepping = 0;
    return r;
  }
  node_buf* next = row_buffer(ix_cur->ix_level);
  if (!next || next->nd_count <= 0) {
    ix_stepping = 0;
    return kv_step;
  }
  uint8_t* first = copy_key(next->nd_entries[0].nd_key);
  if (!first) {
    ix_stepping = 0;
    return kv_no_mem;
  }
  int32_t first_addr = next->nd_entries[0].nd_recaddr;
  r = ix_search(first, first_addr);
  free_key(first);
  ix_stepping = 0;
  if (r < 0) return r;
  if (r != ix_found) return kv_step;
  *s = ix_next;
  return 1;
}

// A build with rising keys puts each pair after the last entry of the whole
// tree. The descent would then take every node's last entry, down the
// rightmost node of each level, and end after the last entry of the
// rightmost leaf. When the path held is that one (every row's node in the
// pool, the last of its level, its last entry leading to the row below)
// and the pair sorts after the leaf's last entry, the search ends there
// without a descent: the same position, path and status. False when it
// must descend.
bool after_the_last(const uint8_t* key, int32_t recaddr, int16_t* status) {
  ix_slot* ix = ix_cur;
  if (!cache_trusted() || ix->ix_path[0].block != ix->ix_root) return false;
  for (int16_t level = 0; level < ix_max_levels; level++) {
    const node_buf* node = row_buffer(level);
    if (node == nullptr || node->nd_block != ix->ix_path[level].block || node->nd_next != no_addr ||
        node->nd_count <= 0)
      return false;
    const nd_entry& last = node->nd_entries[node->nd_count - 1];
    if (last.nd_child != no_addr) {
      if (level + 1 >= ix_max_levels || ix->ix_path[level + 1].block != last.nd_child) return false;
      continue;
    }
    if (compare_entry(key, recaddr, last, ix->ix_keylen) <= 0) return false;
    int16_t k;
    *status = nd_settle(node->nd_count, node->nd_count, 1, no_addr, &k);
    ix->ix_recaddr = node->nd_entries[k].nd_recaddr;
    ix->ix_level = level;
    ix->ix_pos = node->nd_count;
    ix->ix_status = *status;
    return true;
  }
  return false;
}

}  // namespace

int16_t ix_search(const uint8_t* key, int32_t recaddr) {
  ix_slot* ix = ix_cur;
  if (!ix) return kv_no_index;
  if (!ix->ix_hdrloaded) {
    int16_t r = ix_read_header();
    if (r < 0) return r;
    ix->ix_hdrloaded = 1;
  }
  block_hit.ix = nullptr;
  int32_t block = ix->ix_root;
  ix->ix_recaddr = no_addr;
  ix->ix_level = -1;
  ix->ix_pos = 0;
  if (block == no_addr) {
    ix->ix_status = ix_empty;
    return ix_empty;
  }

  // A build looks for whole pairs in the file it fills, whose blocks its own
  // encoder wrote: those it searches where they lie.
  const ix_node_search how =
      ix_build_mode && recaddr != no_addr ? ix_node_search::in_block : ix_node_search::pool;
  int16_t s = 0;
  if (how == ix_node_search::in_block && after_the_last(key, recaddr, &s)) return s;
  bool leaf = false;
  for (int16_t level = 0; level < ix_max_levels; level++) {
    int16_t position = 0;
    int32_t child = no_addr, addr = no_addr;
    s = ix_search_level(block, key, recaddr, level, how, &position, &child, nullptr, &addr);
    if (s < 0) {
      leaf = true;
      break;
    }
    // Equal keys may also end the left neighbour; a key-only search must
    // find the leftmost of them. Index 1 holds no equal keys.
    if (recaddr == no_addr && ix->ix_number != 1 && s == ix_found && position == 0 &&
        !ix_stepping) {
      node_buf* node = row_buffer(level);
      if (node && node->nd_prev != no_addr) {
        int32_t left = node->nd_prev;
        int16_t r = nd_read(left, level);
        if (r < 0) return r;
        s = ix_search_level(left, key, no_addr, level, ix_node_search::pool, &position, &child,
                            nullptr, &addr);
        if (s < 0) return s;
        if (s == ix_after_leaf) {
          node_buf* back = row_buffer(level);
          if (!back) return kv_bad_ixhdr;
          int32_t right = back->nd_next;
          r = nd_read(right, level);
          if (r < 0) return r;
          s = ix_search_level(right, key, no_addr, level, ix_node_search::pool, &position, &child,
                              nullptr, &addr);
          if (s < 0) return s;
        }
      }
    }
    if (child == no_addr) {
      ix->ix_recaddr = addr;
      ix->ix_level = level;
      ix->ix_pos = position;
      leaf = true;
      break;
    }
    block = child;
  }
  if (!leaf) return kv_no_leaf;

  if (s == ix_after_leaf) {
    if (ix_stepping) return kv_step;
    if (!ix_build_mode) {
      int16_t r = step_to_next_leaf(&s);
      if (r < 0) return r;
    }
  }
  ix->ix_status = s;
  return s;
}

int16_t ix_insert(const uint8_t* key, int32_t recaddr) {
  ix_slot* ix = ix_cur;
  if (!ix) return kv_no_index;
  // Only the lock's holder may trust the cached nodes a split works on.
  KV_ASSERT(ix->ix_db != nullptr && (ix->ix_db->db_flags & ds_locked) != 0);
  node_buf* node;
  if (ix->ix_root == no_addr) {
    node = nd_get();
    if (!node) return kv_no_node;
    node->nd_dirty = 1;
    node->nd_level = 0;
    ix->ix_level = 0;
    ix->ix_flushnow = 1;
    int32_t block = nd_alloc_block();
    if (block < 0) {
      nd_release(node);
      return static_cast<int16_t>(block);
    }
    node->nd_block = block;
    ix->ix_root = block;
    ix->ix_path[0] = ix_path_row{node->nd_id, block};
  } else {
    // An insert needs the position left by a search for the same pair.
    if (ix->ix_level < 0 || ix->ix_level >= ix_max_levels) return kv_bad_ixhdr;
    // Where the search read the leaf in place, the insert goes there too
    // when it needs no split and no change above.
    const nd_block_hit& hit = block_hit;
    const ix_path_row& row = ix->ix_path[ix->ix_level];
    if (hit.ix == ix && hit.level == ix->ix_level && hit.block == row.block && row.buffer < 0 &&
        hit.position == ix->ix_pos) {
      // Neither the hints nor the change mark pushes a block out: bytes
      // stays good through the insert and its marking.
      uint8_t* bytes = nd_cache_held(ix, hit.block);
      KV_DEBUG(const uint64_t epoch = nd_cache_epoch();)
      void* hints = ix->ix_compress && bytes != nullptr
                        ? nd_cache_hints(ix, hit.block, nd_hints_size(ix->ix_keylen))
                        : nullptr;
      KV_ASSERT(nd_cache_epoch() == epoch);
      const bool done =
          bytes != nullptr && nd_block_insert(ix, bytes, hints, &hit, key, recaddr) == 1;
      block_hit.ix = nullptr;
      if (done) {
        nd_cache_changed(ix, hit.block);
        return 1;
      }
    }
    int16_t r = nd_at_level(ix->ix_level);
    if (r < 0) return r;
    node = row_buffer(ix->ix_level);
    if (!node) return kv_bad_ixhdr;
  }
  if (ix->ix_pos < 0 || ix->ix_pos > node->nd_count) return kv_bad_ixhdr;

  int16_t r = nd_insert(node, ix->ix_pos, key, no_addr, recaddr);
  if (r < 0) return r;
  int16_t p = ix->ix_pos;
  bool split = overfull(node);
  // An overfull node must never reach its block.
  if (split) nd_unlink(node);
  if (p == 0) {
    r = ix_fix_parent(static_cast<int16_t>(ix->ix_level - 1));
    if (r < 0) {
      if (split) nd_touch(node);
      return r;
    }
  }
  if (split) {
    nd_touch(node);
    r = ix_split(ix->ix_level, p);
    if (r < 0) return r;
  }
  return 1;
}

int16_t ix_fix_parent(int16_t level) {
  if (level < 0) return 1;
  int16_t r = nd_at_level(static_cast<int16_t>(level + 1));
  if (r < 0) return r;
  r = nd_at_level(level);
  if (r < 0) return r;
  node_buf* child = row_buffer(static_cast<int16_t>(level + 1));
  node_buf* parent = row_buffer(level);
  if (!child || !parent) return kv_bad_ixhdr;
  if (child->nd_count <= 0) return 1;
  int16_t b = nd_find_child(parent, child->nd_block);
  if (b < 0) return 1;
  nd_set_entry(parent, b, child->nd_entries[0].nd_key, child->nd_entries[0].nd_recaddr);
  if (overfull(parent)) {
    r = ix_split(level, b);
    if (r < 0) return r;
  }
  if (b != 0) return 1;
  return ix_fix_parent(static_cast<int16_t>(level - 1));
}

namespace {

// The bytes entry i of node takes after entry i - 1 (alone for i = 0).
int entry_bytes_at(const node_buf* node, int32_t i) {
  const int16_t length = ix_cur->ix_keylen;
  if (!ix_cur->ix_compress) return length + nd_plain_extra;
  const nd_entry* e = node->nd_entries;
  return entry_bytes(e[i], i > 0 ? e[i - 1].nd_key : nullptr, length);
}

// The counts of a node's entries that moved to its front from another node,
// in their order, and the bytes they take there: each entry but the first
// keeps its left neighbour and so its counts. The sizes the split plan sums.
int32_t settle_moved(node_buf* node) {
  const int16_t length = ix_cur->ix_keylen;
  const bool packed = ix_cur->ix_compress != 0;
  const nd_shape shape = nd_shape_of(ix_cur);
  nd_entry* e = node->nd_entries;
  int32_t bytes = 0;
  for (int16_t j = 0; j < node->nd_count; ++j) {
    nd_entry& to = e[j];
    if (!packed)
      to.nd_prefix = to.nd_lead = to.nd_trail = to.nd_counted = 0;
    else if (j == 0 || !to.nd_counted)
      nd_count_entry(to, j > 0 ? e[j - 1].nd_key : nullptr, length);
    bytes += nd_bytes_stored(shape, nd_stored(to, length));
  }
  return bytes;
}

// The last k entries of source to the front of the empty target, in their
// order, with their sizes. 1, or kv_no_mem when keys ran out: what was moved
// until then stays moved.
int16_t move_last(node_buf* source, node_buf* target, int16_t k) {
  const int16_t length = ix_cur->ix_keylen;
  nd_entry* e = source->nd_entries;
  const int16_t count = source->nd_count;
  // Keys for target, the last entry's first as the moves take them.
  int16_t taken = 0;
  uint8_t* keys[nd_max_entries];
  for (; taken < k; ++taken) {
    keys[taken] = nd_key_take(target, length);
    if (keys[taken] == nullptr) break;
  }
  const auto from = static_cast<int16_t>(count - taken);
  for (int16_t j = 0; j < taken; ++j) {
    nd_entry& to = target->nd_entries[j];
    const nd_entry& src = e[from + j];
    uint8_t* key = keys[taken - 1 - j];
    std::memcpy(key, src.nd_key, static_cast<size_t>(length));
    to = src;
    to.nd_key = key;
  }
  target->nd_count = taken;
  if (taken > 0) {
    target->nd_size = static_cast<int16_t>(target->nd_size + settle_moved(target));
    int32_t ss = source->nd_size;
    for (int16_t i = static_cast<int16_t>(count - 1); i >= from; --i)
      ss -= entry_bytes_at(source, i);
    for (int16_t i = from; i < count; ++i) {
      nd_key_give(source, e[i].nd_key, length);
      e[i].nd_key = nullptr;
    }
    source->nd_size = static_cast<int16_t>(ss);
    source->nd_count = from;
    target->nd_dirty = 1;
    source->nd_dirty = 1;
    nd_image_drop(target);
    nd_image_drop(source);
  }
  return taken < k ? kv_no_mem : int16_t{1};
}

}  // namespace

namespace {

// How the split of source that overfilled at position goes (ndrules.h).
nd_split_plan plan_of(const node_buf* source, int16_t position) {
  const nd_shape shape = nd_shape_of(ix_cur);
  const nd_entry* e = source->nd_entries;
  return nd_plan_split(
      shape, source->nd_count, source->nd_size, position,
      [&](int32_t i) { return entry_bytes_at(source, i); },
      [&](int32_t i) { return nd_bytes_of(shape, e[i].nd_key, nullptr); });
}

// A build's split of the last node of its level, where the entry that
// overfilled it goes right, as rising keys split every node: the same
// blocks as the split by a second node, made in the one node. The entries
// that stay are written from it as they are (linked to the new block), then
// it becomes the new node: the entries that moved slide to its front, and
// it stays changed in the pool, written once it splits in turn or leaves.
// No key is copied but the two for the parent, and the new node is not
// written half full. Nothing reads the file a build fills before it is
// complete, so the order of the writes is free. 1 or a code.
int16_t split_last(int16_t level, node_buf* node, const nd_split_plan& plan) {
  ix_slot* ix = ix_cur;
  const int16_t count = node->nd_count;
  const auto from = static_cast<int16_t>(count - plan.moves);
  const int32_t e = nd_alloc_block();
  if (e < 0) return static_cast<int16_t>(e);
  const int32_t f = node->nd_block;
  nd_entry* en = node->nd_entries;
  uint8_t* left_key = copy_key(en[0].nd_key);
  uint8_t* right_key = left_key ? copy_key(en[from].nd_key) : nullptr;
  if (!right_key) {
    free_key(left_key);
    return kv_no_mem;
  }
  const int32_t left_addr = en[0].nd_recaddr;
  const int32_t right_addr = en[from].nd_recaddr;

  // The node as the entries that stay, for its block's bytes.
  const int16_t size = node->nd_size;
  node->nd_count = from;
  node->nd_size = static_cast<int16_t>(plan.left_size);
  node->nd_next = e;
  node->nd_dirty = 1;
  nd_image_drop(node);
  int16_t r = write_now(node);
  if (r < 0) {
    node->nd_count = count;
    node->nd_size = size;
    node->nd_next = no_addr;
    node->nd_dirty = 1;
    free_key(left_key);
    free_key(right_key);
    return r;
  }

  const int16_t length = ix->ix_keylen;
  for (int16_t i = 0; i < from; ++i) nd_key_give(node, en[i].nd_key, length);
  std::memmove(en, en + from, sizeof(nd_entry) * static_cast<size_t>(plan.moves));
  for (int16_t i = plan.moves; i < count; ++i) en[i].nd_key = nullptr;
  node->nd_count = plan.moves;
  node->nd_size = static_cast<int16_t>(nd_header_size + settle_moved(node));
  node->nd_block = e;
  node->nd_prev = f;
  node->nd_next = no_addr;
  node->nd_dirty = 1;
  ix->ix_path[level] = ix_path_row{node->nd_id, e};
  if (ix->ix_level == level) ix->ix_pos = static_cast<int16_t>(ix->ix_pos - from);

  r = ix_insert_parent(static_cast<int16_t>(level - 1), right_key, right_addr, e, left_key,
                       left_addr, f);
  free_key(left_key);
  free_key(right_key);
  return r < 0 ? r : 1;
}

}  // namespace

int16_t nd_move_upper(node_buf* source, node_buf* target, int16_t position) {
  // A split always moves into a fresh node.
  KV_ASSERT(target->nd_count == 0);
  if (target->nd_count != 0) return kv_no_split;
  const nd_split_plan plan = plan_of(source, position);
  if (plan.moves == 0) return plan.status;
  const int16_t moved = move_last(source, target, plan.moves);
  return moved < 0 ? moved : plan.status;
}

int16_t ix_split(int16_t level, int16_t position) {
  ix_slot* ix = ix_cur;
  int16_t r = nd_at_level(level);
  if (r < 0) return r;
  node_buf* left = row_buffer(level);
  if (!left) return kv_bad_ixhdr;
  ix->ix_flushnow = 1;
  if (ix_build_mode && left->nd_next == no_addr) {
    const nd_split_plan plan = plan_of(left, position);
    if (plan.status >= 0 && plan.moves > 0 && plan.moves < left->nd_count &&
        position >= left->nd_count - plan.moves)
      return split_last(level, left, plan);
  }
  node_buf* right = nd_get();
  if (!right) return kv_no_node;
  r = nd_move_upper(left, right, position);
  if (r >= 0 && (left->nd_count <= 0 || right->nd_count <= 0)) r = kv_no_split;
  if (r < 0) {
    nd_release(right);
    return r;
  }
  int32_t e = nd_alloc_block();
  if (e < 0) {
    nd_release(right);
    return static_cast<int16_t>(e);
  }
  int32_t f = left->nd_block;
  int32_t g = left->nd_next;

  // Right half first, then the left, then the old neighbour's back link.
  right->nd_block = e;
  right->nd_next = g;
  right->nd_prev = f;
  right->nd_dirty = 1;
  r = write_now(right);
  if (r >= 0) {
    left->nd_next = e;
    left->nd_dirty = 1;
    r = write_now(left);
  }
  if (r >= 0) r = nd_set_link(g, e, 1);
  if (r < 0) {
    nd_release(right);
    return r;
  }

  uint8_t* left_key = copy_key(left->nd_entries[0].nd_key);
  uint8_t* right_key = left_key ? copy_key(right->nd_entries[0].nd_key) : nullptr;
  if (!right_key) {
    free_key(left_key);
    nd_release(right);
    return kv_no_mem;
  }
  int32_t left_addr = left->nd_entries[0].nd_recaddr;
  int32_t right_addr = right->nd_entries[0].nd_recaddr;

  if (position >= left->nd_count) {
    // The entry that overfilled the node went right: the path follows it.
    if (ix->ix_level == level) ix->ix_pos = static_cast<int16_t>(ix->ix_pos - left->nd_count);
    right->nd_level = level;
    ix->ix_path[level] = ix_path_row{right->nd_id, e};
    nd_release(left);
  } else {
    nd_release(right);
  }
  r = ix_insert_parent(static_cast<int16_t>(level - 1), right_key, right_addr, e, left_key,
                       left_addr, f);
  free_key(left_key);
  free_key(right_key);
  return r < 0 ? r : 1;
}

int16_t ix_insert_parent(int16_t level, const uint8_t* right_key, int32_t right_recaddr,
                         int32_t right_block, const uint8_t* left_key, int32_t left_recaddr,
                         int32_t left_block) {
  ix_slot* ix = ix_cur;
  if (level < 0) {
    if (ix->ix_path[ix_max_levels - 1].block != no_addr) return kv_too_deep;
    node_buf* root = nd_get();
    if (!root) return kv_no_node;
    int16_t r = nd_insert(root, 0, left_key, left_block, left_recaddr);
    if (r >= 0) r = nd_insert(root, 1, right_key, right_block, right_recaddr);
    if (r < 0) {
      nd_release(root);
      return r;
    }
    int32_t block = nd_alloc_block();
    if (block < 0) {
      nd_release(root);
      return static_cast<int16_t>(block);
    }
    root->nd_block = block;
    ix->ix_root = block;
    for (int16_t i = ix_max_levels - 1; i >= 1; i--) {
      // The buffer is looked up while its row and its level still agree.
      node_buf* moved = row_buffer(static_cast<int16_t>(i - 1));
      ix->ix_path[i] = ix->ix_path[i - 1];
      if (moved) moved->nd_level++;
    }
    ix->ix_path[0] = ix_path_row{root->nd_id, block};
    root->nd_level = 0;
    if (ix->ix_level >= 0) ix->ix_level++;
    return 1;
  }

  int16_t r = nd_at_level(level);
  if (r < 0) return r;
  node_buf* parent = row_buffer(level);
  if (!parent) return kv_bad_ixhdr;
  int16_t f = nd_find_child(parent, left_block);
  if (f < 0) return kv_no_parent;
  nd_set_entry(parent, f, left_key, left_recaddr);
  r = nd_insert(parent, static_cast<int16_t>(f + 1), right_key, right_block, right_recaddr);
  if (r < 0) return r;
  if (overfull(parent)) {
    r = ix_split(level, static_cast<int16_t>(f + 1));
    if (r < 0) return r;
  }
  return 1;
}
