// Range-partitioned fill. The tree here is a model of the one btree.cpp
// builds: nodes as entries in memory, sized as their blocks, split at the
// same moments, and numbered as the blocks are handed out, so that encoding
// each node once gives the file that inserting the pairs one by one writes.
// The entry sizes, the split rule and the block encoding are the tree's own
// (ndrules.h); every tree-level step below names the step of btree.cpp it
// stands for (the tests build both ways and compare the files).
#include "engine/db/ixranges.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/data/slots.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndrules.h"
#include "engine/storage/assert.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"

namespace {

// The fill's memory, counted with the cached blocks in the build's peak: a
// word of size before each block.
constexpr size_t counted_head = 16;

void* r_alloc(size_t size) {
  auto* head = static_cast<uint8_t*>(vf_alloc(size + counted_head));
  if (head == nullptr) return nullptr;
  const auto bytes = static_cast<int64_t>(size + counted_head);
  std::memcpy(head, &bytes, sizeof bytes);
  nd_cache_count(bytes);
  return head + counted_head;
}

int16_t r_free(void* block) {
  if (block == nullptr) return 1;
  uint8_t* head = static_cast<uint8_t*>(block) - counted_head;
  int64_t bytes = 0;
  std::memcpy(&bytes, head, sizeof bytes);
  nd_cache_count(-bytes);
  return vf_free(head);
}

template <class T>
void r_release(T*& block) {
  r_free(static_cast<void*>(block));
  block = nullptr;
}

// One node: entries of key, child, record address (stride keylen + 8), as
// many as a block can hold and one more, at most nd_max_entries.
struct rnode {
  int32_t block = no_addr;  // none yet: a leaf filled ahead of the replay
  int32_t next = no_addr;   // inner nodes; leaves take theirs from their order
  int32_t prev = no_addr;
  int16_t count = 0;
  int16_t size = nd_header_size;
  bool leaf = true;
  int32_t staged = -1;  // a streamed fill's leaf: where it was staged (stage_leaves), -1 not
  bool pooled = false;  // carved from its range's pool, freed with it
  uint8_t* ent = nullptr;
};

// Leaves carved from chunks a range holds: the threads of a fill asking the
// system for one small block at a time wait on each other as their heaps
// grow. A chunk's first word links it to the one before.
struct node_pool {
  uint8_t* chunks = nullptr;
  uint8_t* at = nullptr;
  size_t left = 0;
  int32_t next_nodes = 8;  // nodes the next chunk holds, doubling
};
// The most nodes a chunk holds: the part of its last chunk a range leaves
// unused stays small beside its leaves.
constexpr int32_t pool_most = 32;

// A split or a new first entry of the leftmost leaf, made by the insert of
// record `rec` (its number in the walk); a new first entry comes before the
// split of the same insert.
struct event {
  int32_t rec;
  int16_t kind;  // fix_first or split
  rnode* left;
  rnode* right;
};
constexpr int16_t fix_first = 0;
constexpr int16_t split_leaf = 1;

// A chunk's bytes at the most; fewer when many ranges share a small budget.
constexpr int32_t chunk_most = 4096;

// Pairs (key, record address) kept in a file region in chunks, in order.
struct spill {
  struct chunk {
    int32_t at;
    int32_t bytes;
  };
  ix_slot* ix = nullptr;
  std::atomic<int64_t>* end = nullptr;  // the region's growth point, shared
  int32_t limit = 0;                    // the region may not pass it
  int32_t stride = 0;
  int32_t bytes = chunk_most;  // of a chunk, at least a pair's
  chunk* list = nullptr;
  int32_t n = 0;
  int32_t room = 0;
  uint8_t* buf = nullptr;  // the chunk being filled, or being read
  int32_t used = 0;
  int32_t next = 0;  // reading: the chunk after the one in buf
  int32_t pos = 0;   // reading: bytes of buf taken

  int16_t flush();
  int16_t put(const uint8_t* key, int32_t recaddr);
  // The next pair, or null at the end (*code then says why, 1 for the end).
  const uint8_t* get(int32_t* recaddr, int16_t* code);
  void release() {
    r_release(list);
    r_release(buf);
    n = room = used = 0;
  }
};

// A range of leaves: those of the snapshot it started with and those split
// off them, in key order; the records that fall in it; what its fill noted.
struct range {
  rnode** seq = nullptr;
  int32_t n = 0;
  int32_t room = 0;
  int32_t* recs = nullptr;
  int64_t nrecs = 0;
  event* log = nullptr;
  int64_t nlog = 0;
  int64_t logroom = 0;
  bool second_fill = false;     // notes no splits: a streamed range filled again to be written
  spill* new_firsts = nullptr;  // where a streamed fill keeps the leftmost leaf's new first pairs
  spill* pairs = nullptr;       // a streamed range's records
  // A streamed range's snapshot leaves as they stood when it was made, kept
  // in the file for its second fill, and their entries, leaf by leaf.
  spill* snapshot = nullptr;
  int16_t* snapshot_counts = nullptr;
  int32_t snapshot_leaves = 0;
  bool leaves_whole = false;  // streamed: its leaves whole in memory, not cut down
  int16_t heavy_cuts = 0;     // streamed: times it was cut again holding most of its pairs
  node_pool* pool = nullptr;  // its leaves' chunks, or null: each leaf on its own
  int16_t code = 1;           // the first failure of its fill
  int32_t failed_at = 0;      // at that record
};

struct model {
  file_id file = -1;     // the index's
  const ixr_keys* keys;  // the pairs by record, or null when streamed
  // A streamed fill's new first pairs for the replay: the record's own
  // while the snapshot is made, then read back in order.
  const uint8_t* cur_key = nullptr;
  int32_t cur_addr = 0;
  spill* new_firsts = nullptr;
  std::atomic<int64_t>* shrunk = nullptr;  // a streamed fill's count of leaves cut down
  // A streamed fill's leaves staged in its file past the pairs, in runs of
  // a range's leaves, at the pairs' growth point (null: they go straight to
  // their blocks); stage_batch blocks a run, and a window of the blocks put
  // in place.
  std::atomic<int64_t>* stage_end = nullptr;
  int32_t stage_batch = 1;
  nd_shape shape;
  int16_t keylen;
  int16_t blksize;
  bool compress;
  int32_t stride;
  int16_t room;  // entries a node has room for
  // The replay's state (calling thread only).
  int32_t end = 0;           // next block to hand out
  rnode** nodes = nullptr;   // by block; room for nodes_room
  rnode** parent = nullptr;  // by block: the inner node holding its entry
  int32_t nodes_room = 0;
  rnode* root = nullptr;
  int16_t height = 0;  // levels above the leaves
};

const uint8_t* key_at(const model& m, const rnode* n, int32_t i) {
  return n->ent + static_cast<int64_t>(i) * m.stride;
}
int32_t child_at(const model& m, const rnode* n, int32_t i) {
  int32_t v;
  std::memcpy(&v, key_at(m, n, i) + m.keylen, 4);
  return v;
}
int32_t addr_at(const model& m, const rnode* n, int32_t i) {
  int32_t v;
  std::memcpy(&v, key_at(m, n, i) + m.keylen + 4, 4);
  return v;
}

int entry_bytes(const model& m, const uint8_t* key, const uint8_t* previous) {
  return nd_bytes_of(m.shape, key, previous);
}

// As nd_size_delta: the bytes entry `position` adds (after an insert, sign
// 1) or takes (before a delete, sign -1), its right neighbour recounted.
void size_delta(const model& m, rnode* n, int32_t position, int sign) {
  int delta = m.keylen + nd_plain_extra;
  if (m.compress) {
    const uint8_t* previous = position > 0 ? key_at(m, n, position - 1) : nullptr;
    const uint8_t* own = key_at(m, n, position);
    delta = entry_bytes(m, own, previous);
    if (position + 1 < n->count) {
      const uint8_t* next = key_at(m, n, position + 1);
      delta += entry_bytes(m, next, own) - entry_bytes(m, next, previous);
    }
  }
  n->size = static_cast<int16_t>(n->size + sign * delta);
}

rnode* new_node(const model& m, bool leaf) {
  auto* n = static_cast<rnode*>(r_alloc(sizeof(rnode)));
  if (n == nullptr) return nullptr;
  new (n) rnode;
  n->leaf = leaf;
  n->ent =
      static_cast<uint8_t*>(r_alloc(static_cast<size_t>(m.room) * static_cast<size_t>(m.stride)));
  if (n->ent == nullptr) {
    r_free(n);
    return nullptr;
  }
  return n;
}

void free_node(rnode* n) {
  if (n == nullptr || n->pooled) return;
  r_free(n->ent);
  r_free(n);
}

constexpr size_t round16(size_t n) { return (n + 15) & ~size_t{15}; }

// A leaf from the pool; a fresh chunk when the last is spent.
rnode* new_leaf(const model& m, node_pool* pool) {
  if (pool == nullptr) return new_node(m, true);
  const size_t ent = static_cast<size_t>(m.room) * static_cast<size_t>(m.stride);
  const size_t bytes = round16(sizeof(rnode)) + round16(ent);
  if (pool->left < bytes) {
    const size_t size = round16(sizeof(uint8_t*)) + bytes * static_cast<size_t>(pool->next_nodes);
    auto* chunk = static_cast<uint8_t*>(r_alloc(size));
    if (chunk == nullptr) return nullptr;
    std::memcpy(chunk, &pool->chunks, sizeof(uint8_t*));
    pool->chunks = chunk;
    pool->at = chunk + round16(sizeof(uint8_t*));
    pool->left = size - round16(sizeof(uint8_t*));
    pool->next_nodes = std::min(pool->next_nodes * 2, pool_most);
  }
  auto* n = new (pool->at) rnode;
  n->pooled = true;
  n->ent = pool->at + round16(sizeof(rnode));
  pool->at += bytes;
  pool->left -= bytes;
  return n;
}

// Every chunk of the pool, with the leaves carved from them.
void free_pool(node_pool*& pool) {
  if (pool == nullptr) return;
  for (uint8_t* chunk = pool->chunks; chunk != nullptr;) {
    uint8_t* before = nullptr;
    std::memcpy(&before, chunk, sizeof(uint8_t*));
    r_free(chunk);
    chunk = before;
  }
  r_release(pool);
}

// nd_insert, nd_set_entry.
int16_t insert_at(const model& m, rnode* n, int32_t position, const uint8_t* key, int32_t child,
                  int32_t recaddr) {
  if (n->count >= nd_max_entries || n->count >= m.room) return kv_node_fit;
  uint8_t* at = n->ent + static_cast<int64_t>(position) * m.stride;
  std::memmove(at + m.stride, at,
               static_cast<size_t>(n->count - position) * static_cast<size_t>(m.stride));
  std::memcpy(at, key, static_cast<size_t>(m.keylen));
  std::memcpy(at + m.keylen, &child, 4);
  std::memcpy(at + m.keylen + 4, &recaddr, 4);
  n->count++;
  size_delta(m, n, position, 1);
  return 1;
}

void set_entry(const model& m, rnode* n, int32_t position, const uint8_t* key, int32_t recaddr) {
  uint8_t* at = n->ent + static_cast<int64_t>(position) * m.stride;
  if (addr_at(m, n, position) == recaddr && ix_compare(at, key, m.keylen) == 0) return;
  size_delta(m, n, position, -1);
  std::memcpy(at, key, static_cast<size_t>(m.keylen));
  std::memcpy(at + m.keylen + 4, &recaddr, 4);
  size_delta(m, n, position, 1);
}

bool overfull(const model& m, const rnode* n) { return nd_is_overfull(m.shape, n->size); }

// nd_move_upper, into a fresh node: the entries the split rule moves go
// together, with the sizes the rule gives.
int16_t move_upper(const model& m, rnode* source, rnode* target, int32_t position) {
  KV_ASSERT(target->count == 0);
  const auto stored = [&](int32_t i) {
    return entry_bytes(m, key_at(m, source, i), i > 0 ? key_at(m, source, i - 1) : nullptr);
  };
  const auto alone = [&](int32_t i) { return entry_bytes(m, key_at(m, source, i), nullptr); };
  const nd_split_plan plan =
      nd_plan_split(m.shape, source->count, source->size, position, stored, alone);
  if (plan.moves > 0) {
    const int32_t from = source->count - plan.moves;
    std::memcpy(target->ent, key_at(m, source, from),
                static_cast<size_t>(plan.moves) * static_cast<size_t>(m.stride));
    target->count = plan.moves;
    target->size = static_cast<int16_t>(plan.right_size);
    source->count = from;
    source->size = static_cast<int16_t>(plan.left_size);
  }
  return plan.status;
}

int compare_pair(const model& m, const uint8_t* key, int32_t recaddr, const rnode* n, int32_t i) {
  return ix_order(ix_compare(key, key_at(m, n, i), m.keylen), recaddr, addr_at(m, n, i));
}

// ---- Pairs kept in the file ------------------------------------------------

int16_t spill::flush() {
  if (used == 0) return 1;
  if (n == room) {
    const int32_t grown_room = room < 4 ? 4 : room * 2;
    auto* grown = static_cast<chunk*>(r_alloc(sizeof(chunk) * static_cast<size_t>(grown_room)));
    if (grown == nullptr) return kv_no_mem;
    if (n > 0) std::memcpy(grown, list, sizeof(chunk) * static_cast<size_t>(n));
    r_free(list);
    list = grown;
    room = grown_room;
  }
  const int64_t at = end->fetch_add(used);
  if (at + used > limit) return kv_no_mem;  // past what the region may take
  const int32_t w =
      vf_write(ix->ix_file, static_cast<int32_t>(at), buf, static_cast<uint16_t>(used));
  // A region the file cannot take (a full disk, a limit on the file's size)
  // is met as memory running out is: the index is filled another way, which
  // needs no more of the file than the index itself. A fault that is not of
  // the region's making fails that way too.
  if (w != used) return kv_no_mem;
  list[n++] = chunk{static_cast<int32_t>(at), used};
  used = 0;
  return 1;
}

int16_t spill::put(const uint8_t* key, int32_t recaddr) {
  if (buf == nullptr &&
      (buf = static_cast<uint8_t*>(r_alloc(static_cast<size_t>(bytes)))) == nullptr)
    return kv_no_mem;
  if (used + stride > bytes) {
    const int16_t r = flush();
    if (r < 0) return r;
  }
  std::memcpy(buf + used, key, static_cast<size_t>(stride - 4));
  std::memcpy(buf + used + stride - 4, &recaddr, 4);
  used += stride;
  return 1;
}

const uint8_t* spill::get(int32_t* recaddr, int16_t* code) {
  *code = 1;
  if (pos >= used) {
    if (next >= n) return nullptr;
    if (buf == nullptr &&
        (buf = static_cast<uint8_t*>(r_alloc(static_cast<size_t>(bytes)))) == nullptr) {
      *code = kv_no_mem;
      return nullptr;
    }
    const chunk& c = list[next++];
    const int32_t got = vf_read(ix->ix_file, c.at, buf, static_cast<uint16_t>(c.bytes));
    if (got != c.bytes) {
      *code = got < -1 && got != kv_sys ? static_cast<int16_t>(got) : kv_short;
      return nullptr;
    }
    used = c.bytes;
    pos = 0;
  }
  const uint8_t* key = buf + pos;
  std::memcpy(recaddr, key + stride - 4, 4);
  pos += stride;
  return key;
}

// Reading from the first chunk again.
void rewind(spill* sp) { sp->next = sp->pos = sp->used = 0; }

// ---- A range's fill (one thread) -------------------------------------------

// Of n nodes in key order (at(i) the i-th), the last whose first entry is not
// above the pair, or the first when the pair is below them all.
template <class At>
int32_t last_not_above(const model& m, int32_t n, const uint8_t* key, int32_t recaddr, At at) {
  int32_t lo = 1, hi = n;  // at(lo - 1) is not above the pair
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (compare_pair(m, key, recaddr, at(mid), 0) >= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo - 1;
}

bool note(range* rg, int32_t rec, int16_t kind, rnode* left, rnode* right) {
  if (rg->nlog == rg->logroom) {
    const int64_t room = rg->logroom < 8 ? 8 : rg->logroom * 2;
    auto* grown = static_cast<event*>(r_alloc(sizeof(event) * static_cast<size_t>(room)));
    if (grown == nullptr) return false;
    if (rg->nlog > 0) std::memcpy(grown, rg->log, sizeof(event) * static_cast<size_t>(rg->nlog));
    r_free(rg->log);
    rg->log = grown;
    rg->logroom = room;
  }
  rg->log[rg->nlog++] = event{rec, kind, left, right};
  return true;
}

bool seq_insert(range* rg, int32_t at, rnode* leaf) {
  if (rg->n == rg->room) {
    const int32_t room = rg->room < 16 ? 16 : rg->room * 2;
    auto* grown = static_cast<rnode**>(r_alloc(sizeof(rnode*) * static_cast<size_t>(room)));
    if (grown == nullptr) return false;
    if (rg->n > 0) std::memcpy(grown, rg->seq, sizeof(rnode*) * static_cast<size_t>(rg->n));
    r_free(rg->seq);
    rg->seq = grown;
    rg->room = room;
  }
  std::memmove(rg->seq + at + 1, rg->seq + at, sizeof(rnode*) * static_cast<size_t>(rg->n - at));
  rg->seq[at] = leaf;
  rg->n++;
  return true;
}

// ix_search in build mode and ix_insert, down to the leaf: the last leaf
// whose first entry is not above the pair (the first leaf for a pair below
// every one), the first entry there not below it, the insert, and a split
// when the leaf is overfull. 1 or a code.
int16_t fill_one(const model& m, range* rg, const uint8_t* key, int32_t recaddr, int32_t rec) {
  const int32_t li = last_not_above(m, rg->n, key, recaddr, [rg](int32_t i) { return rg->seq[i]; });
  rnode* leaf = rg->seq[li];
  int32_t a = 0, b = leaf->count;
  while (a < b) {
    const int32_t mid = a + (b - a) / 2;
    if (compare_pair(m, key, recaddr, leaf, mid) > 0)
      a = mid + 1;
    else
      b = mid;
  }
  int16_t r = insert_at(m, leaf, a, key, no_addr, recaddr);
  if (r < 0) return r;
  if (a == 0 && !rg->second_fill) {
    if (!note(rg, rec, fix_first, leaf, nullptr)) return kv_no_mem;
    if (rg->new_firsts != nullptr && (r = rg->new_firsts->put(key, recaddr)) < 0) return r;
  }
  if (!overfull(m, leaf)) return 1;
  rnode* right = new_leaf(m, rg->pool);
  if (right == nullptr) return kv_no_mem;
  r = move_upper(m, leaf, right, a);
  if (r >= 0 && (leaf->count <= 0 || right->count <= 0)) r = kv_no_split;
  if (r >= 0 && !seq_insert(rg, li + 1, right)) r = kv_no_mem;
  if (r < 0) {
    free_node(right);
    return r;
  }
  return rg->second_fill || note(rg, rec, split_leaf, leaf, right) ? 1 : kv_no_mem;
}

// Records a range's fill asks the memory for ahead of their turn: its
// records lie far apart among all the pairs, each a miss of the caches.
constexpr int64_t fetch_ahead = 16;

void fill_range(const model& m, range* rg) {
  for (int64_t i = 0; i < rg->nrecs; i++) {
    if (i + fetch_ahead < rg->nrecs) {
      const int32_t later = rg->recs[i + fetch_ahead];
      __builtin_prefetch(m.keys->keys + static_cast<int64_t>(later) * m.keylen);
      __builtin_prefetch(m.keys->addrs + later);
    }
    const int32_t rec = rg->recs[i];
    const int16_t r = fill_one(m, rg, m.keys->keys + static_cast<int64_t>(rec) * m.keylen,
                               m.keys->addrs[rec], rec);
    if (r < 0) {
      rg->code = r;
      rg->failed_at = rg->recs[i];
      return;
    }
  }
}

// ---- The replay into the levels above the leaves (calling thread) ----------

int16_t grow_blocks(model& m, int32_t need) {
  if (need <= m.nodes_room) return 1;
  int32_t room = m.nodes_room < 256 ? 256 : m.nodes_room;
  while (room < need) room = room > INT32_MAX / 2 ? INT32_MAX : room * 2;
  auto* nodes = static_cast<rnode**>(r_alloc(sizeof(rnode*) * static_cast<size_t>(room)));
  auto* parent = static_cast<rnode**>(r_alloc(sizeof(rnode*) * static_cast<size_t>(room)));
  if (nodes == nullptr || parent == nullptr) {
    r_free(nodes);
    r_free(parent);
    return kv_no_mem;
  }
  std::fill(nodes, nodes + room, nullptr);
  std::fill(parent, parent + room, nullptr);
  if (m.nodes_room > 0) {
    std::memcpy(nodes, m.nodes, sizeof(rnode*) * static_cast<size_t>(m.nodes_room));
    std::memcpy(parent, m.parent, sizeof(rnode*) * static_cast<size_t>(m.nodes_room));
  }
  r_free(m.nodes);
  r_free(m.parent);
  m.nodes = nodes;
  m.parent = parent;
  m.nodes_room = room;
  return 1;
}

// nd_alloc_block on a fresh file (no free chain): the growth point.
int32_t alloc_block(model& m, rnode* n) {
  if (m.end == INT32_MAX || static_cast<int64_t>(m.end) * m.blksize > INT32_MAX)
    return kv_bad_ixhdr;
  const int16_t r = grow_blocks(m, m.end + 1);
  if (r < 0) return r;
  const int32_t block = m.end++;
  n->block = block;
  m.nodes[block] = n;
  return block;
}

int16_t split_inner(model& m, rnode* node, int32_t position);

// ix_insert_parent, for the split of the node in left_block.
int16_t insert_parent(model& m, int32_t left_block, const uint8_t* right_key, int32_t right_addr,
                      int32_t right_block, const uint8_t* left_key, int32_t left_addr) {
  rnode* parent = m.parent[left_block];
  if (parent == nullptr) {
    if (m.height + 1 >= ix_max_levels) return kv_too_deep;
    rnode* root = new_node(m, false);
    if (root == nullptr) return kv_no_node;
    int16_t r = insert_at(m, root, 0, left_key, left_block, left_addr);
    if (r >= 0) r = insert_at(m, root, 1, right_key, right_block, right_addr);
    int32_t block = r < 0 ? r : alloc_block(m, root);
    if (block < 0) {
      free_node(root);
      return static_cast<int16_t>(block);
    }
    m.parent[left_block] = m.parent[right_block] = root;
    m.root = root;
    m.height++;
    return 1;
  }
  int32_t f = -1;
  for (int32_t i = 0; i < parent->count && f < 0; i++)
    if (child_at(m, parent, i) == left_block) f = i;
  if (f < 0) return kv_no_parent;
  set_entry(m, parent, f, left_key, left_addr);
  const int16_t r = insert_at(m, parent, f + 1, right_key, right_block, right_addr);
  if (r < 0) return r;
  m.parent[right_block] = parent;
  return overfull(m, parent) ? split_inner(m, parent, f + 1) : 1;
}

// ix_split of an inner node: the right half gets the next block and takes
// its place on the level's links, then the level above learns of it.
int16_t split_inner(model& m, rnode* left, int32_t position) {
  rnode* right = new_node(m, false);
  if (right == nullptr) return kv_no_node;
  int16_t r = move_upper(m, left, right, position);
  if (r >= 0 && (left->count <= 0 || right->count <= 0)) r = kv_no_split;
  const int32_t e = r < 0 ? r : alloc_block(m, right);
  if (e < 0) {
    free_node(right);
    return static_cast<int16_t>(e);
  }
  const int32_t g = left->next;
  right->next = g;
  right->prev = left->block;
  left->next = e;
  if (g != no_addr) m.nodes[g]->prev = e;
  for (int32_t i = 0; i < right->count; i++) m.parent[child_at(m, right, i)] = right;
  return insert_parent(m, left->block, key_at(m, right, 0), addr_at(m, right, 0), e,
                       key_at(m, left, 0), addr_at(m, left, 0));
}

// ix_fix_parent: the parent's entry for the node in child_block becomes its
// new first entry, and so on up while it is the parent's first.
int16_t fix_parent(model& m, int32_t child_block, const uint8_t* key, int32_t recaddr) {
  while (true) {
    rnode* parent = m.parent[child_block];
    if (parent == nullptr) return 1;
    int32_t b = -1;
    for (int32_t i = 0; i < parent->count && b < 0; i++)
      if (child_at(m, parent, i) == child_block) b = i;
    if (b < 0) return 1;
    set_entry(m, parent, b, key, recaddr);
    if (overfull(m, parent)) {
      const int16_t r = split_inner(m, parent, b);
      if (r < 0) return r;
    }
    if (b != 0) return 1;
    child_block = parent->block;
  }
}

int16_t replay(model& m, const event& ev) {
  if (ev.kind == fix_first) {
    if (m.keys != nullptr)
      return fix_parent(m, ev.left->block, m.keys->keys + static_cast<int64_t>(ev.rec) * m.keylen,
                        m.keys->addrs[ev.rec]);
    if (m.new_firsts == nullptr) return fix_parent(m, ev.left->block, m.cur_key, m.cur_addr);
    int32_t addr = 0;
    int16_t code = 1;
    const uint8_t* key = m.new_firsts->get(&addr, &code);
    if (key == nullptr) return code < 0 ? code : kv_bad_ixhdr;
    return fix_parent(m, ev.left->block, key, addr);
  }
  const int32_t e = alloc_block(m, ev.right);
  if (e < 0) return static_cast<int16_t>(e);
  // The leaf's entry above already holds its first pair (a new one came
  // through fix_first), so the insert's refresh of it changes nothing: the
  // parent's own copy stands for it, as the leaf may hold later pairs now.
  rnode* parent = m.parent[ev.left->block];
  const uint8_t* left_key = key_at(m, ev.left, 0);
  int32_t left_addr = addr_at(m, ev.left, 0);
  if (parent != nullptr) {
    for (int32_t i = 0; i < parent->count; i++)
      if (child_at(m, parent, i) == ev.left->block) {
        left_key = key_at(m, parent, i);
        left_addr = addr_at(m, parent, i);
        break;
      }
  }
  return insert_parent(m, ev.left->block, key_at(m, ev.right, 0), addr_at(m, ev.right, 0), e,
                       left_key, left_addr);
}

int16_t replay_log(model& m, range* rg) {
  for (int64_t i = 0; i < rg->nlog; i++) {
    const int16_t r = replay(m, rg->log[i]);
    if (r < 0) return r;
  }
  rg->nlog = 0;
  return 1;
}

// ---- Threads ----------------------------------------------------------------

// Small beside the system's default: a fill keeps its state on the heap.
constexpr size_t crew_stack = size_t{128} << 10;

// Every range's splits replayed in record order, up to the first record
// whose fill failed (whose code it then is). 1 or a code.
int16_t replay_all(model& m, range* ranges, int32_t nranges) {
  int32_t stop = INT32_MAX;
  int16_t stop_code = 1;
  int64_t events = 0;
  for (int32_t k = 0; k < nranges; k++) {
    if (ranges[k].code < 0 && (stop_code >= 0 || ranges[k].failed_at < stop)) {
      stop = ranges[k].failed_at;
      stop_code = ranges[k].code;
    }
    events += ranges[k].nlog;
  }
  int16_t result = 1;
  if (events > 0) {
    auto* all = static_cast<event*>(r_alloc(sizeof(event) * static_cast<size_t>(events)));
    if (all == nullptr) return kv_no_mem;
    int64_t at = 0;
    for (int32_t k = 0; k < nranges; k++) {
      if (ranges[k].nlog > 0)
        std::memcpy(all + at, ranges[k].log, sizeof(event) * static_cast<size_t>(ranges[k].nlog));
      at += ranges[k].nlog;
    }
    // One record's events come from one range, in the order it made them.
    std::stable_sort(all, all + events,
                     [](const event& x, const event& y) { return x.rec < y.rec; });
    for (int64_t i = 0; i < events && result >= 0 && (stop_code >= 0 || all[i].rec < stop); i++)
      result = replay(m, all[i]);
    r_free(all);
  }
  return result >= 0 && stop_code < 0 ? stop_code : result;
}

void fill_streamed(const model& m, range* rg);
void write_streamed(const model& m, range* rg);

// What a crew does with each range: fill it from its records (in memory),
// fill it from its spilled records noting the splits, fill it again and
// write its leaves.
// Or: find the range of each record of a slice; or the caller's own work on
// each of count items; or encode and write a run of node blocks.
enum class task : int16_t { fill, stream_fill, stream_write, place, each, write };

// Records whose ranges one thread finds at a time.
constexpr int32_t place_slice = 16384;
// Node blocks written per transfer.
constexpr int32_t write_blocks = 32;

struct crew {
  const model* m = nullptr;
  range* ranges = nullptr;
  int32_t* order = nullptr;  // ranges, largest first
  int32_t count = 0;         // ranges, or slices to place
  task job = task::fill;
  // Placing: records place_from..place_to - 1 into where[], by the first
  // entries of place_ranges ranges.
  int32_t place_from = 0;
  int32_t place_to = 0;
  int32_t place_ranges = 0;
  int32_t* where = nullptr;
  void (*each)(void* arg, int32_t item) = nullptr;
  void* each_arg = nullptr;
  // Writing: blocks write_first..m->end - 1 of the file, write_blocks a
  // transfer; the code of the earliest transfer that failed.
  file_id file = -1;
  int32_t write_first = 0;
  std::mutex failure;
  int32_t failed_run = INT32_MAX;  // guarded by: failure
  int16_t failed_code = 1;         // guarded by: failure
  std::atomic<bool> failed{false};
  // One transfer into the file at a time: the system lets only one in
  // anyway, and the others meanwhile encode their runs instead of spinning.
  std::mutex writing;
  // A buffer for the first thread to come: the runs are written even when
  // no other thread can have one.
  std::atomic<uint8_t*> spare{nullptr};
  std::atomic<int32_t> next{0};  // the next of order (or slice) to take
};

void encode(const model& m, const rnode* n, uint8_t* out);

// One run of blocks encoded into buffer and written. 1 or a code.
int16_t write_run(crew& c, int32_t run, uint8_t* buffer) {
  const model& m = *c.m;
  const int32_t b = c.write_first + run * write_blocks;
  const int32_t k = std::min(write_blocks, m.end - b);
  for (int32_t i = 0; i < k; i++)
    encode(m, m.nodes[b + i], buffer + static_cast<size_t>(i) * static_cast<size_t>(m.blksize));
  const auto length = static_cast<uint16_t>(k * m.blksize);
  int32_t w;
  {
    std::lock_guard<std::mutex> hold(c.writing);
    w = vf_write(c.file, b * m.blksize, buffer, length);
  }
  if (w == length) return 1;
  return w < -1 && w != kv_sys ? static_cast<int16_t>(w) : kv_write;
}

// This thread's runs of the crew's blocks, if it has a buffer for them; the
// earliest failure is the crew's, and the others stop taking runs once one
// has failed.
void write_runs(crew* c) {
  const size_t bytes = static_cast<size_t>(write_blocks) * static_cast<size_t>(c->m->blksize);
  uint8_t* buffer = c->spare.exchange(nullptr);
  if (buffer == nullptr) buffer = static_cast<uint8_t*>(r_alloc(bytes));
  if (buffer == nullptr) return;
  for (int32_t i = c->next.fetch_add(1); i < c->count && !c->failed; i = c->next.fetch_add(1)) {
    const int16_t r = write_run(*c, i, buffer);
    if (r >= 0) continue;
    std::lock_guard<std::mutex> hold(c->failure);
    if (i < c->failed_run) {
      c->failed_run = i;
      c->failed_code = r;
    }
    c->failed = true;
  }
  r_free(buffer);
}

void place(const crew& c, int32_t slice) {
  const model& m = *c.m;
  const int32_t from = c.place_from + slice * place_slice;
  const int32_t to = std::min(c.place_to, from + place_slice);
  for (int32_t r = from; r < to; r++)
    c.where[r - c.place_from] =
        last_not_above(m, c.place_ranges, m.keys->keys + static_cast<int64_t>(r) * m.keylen,
                       m.keys->addrs[r], [&c](int32_t i) { return c.ranges[i].seq[0]; });
}

void crew_work(void* arg) {
  auto* c = static_cast<crew*>(arg);
  if (c->job == task::write) {
    write_runs(c);
    return;
  }
  for (int32_t i = c->next.fetch_add(1); i < c->count; i = c->next.fetch_add(1)) {
    if (c->job == task::place) {
      place(*c, i);
      continue;
    }
    if (c->job == task::each) {
      c->each(c->each_arg, i);
      continue;
    }
    range* rg = &c->ranges[c->order[i]];
    if (c->job == task::fill)
      fill_range(*c->m, rg);
    else if (c->job == task::stream_fill)
      fill_streamed(*c->m, rg);
    else
      write_streamed(*c->m, rg);
  }
}

// The calling thread and up to threads - 1 more on the crew's work.
void run_crew(crew& c, int16_t threads) {
  int16_t ids[64];
  int16_t started = 0;
  const int16_t helpers = static_cast<int16_t>(std::min<int32_t>(threads - 1, 64));
  for (; started < helpers; started++) {
    ids[started] = dos_thread_start(crew_work, &c, crew_stack);
    if (ids[started] < 0) break;
  }
  crew_work(&c);
  for (int16_t i = 0; i < started; i++) dos_thread_join(ids[i]);
}

// ... on every range of order.
void run_crew(const model& m, range* ranges, int32_t* order, int32_t count, int16_t threads,
              task job) {
  crew c;
  c.m = &m;
  c.ranges = ranges;
  c.order = order;
  c.count = count;
  c.job = job;
  run_crew(c, threads);
}

// nd_encode of a model node into blksize bytes, zeros behind its size.
void encode(const model& m, const rnode* n, uint8_t* out) {
  std::memset(out, 0, static_cast<size_t>(m.blksize));
  ix_put32(out + 0, n->next);
  ix_put32(out + 4, n->prev);
  ix_put16(out + 8, n->size);
  ix_put16(out + 10, n->count);
  [[maybe_unused]] const int32_t at = nd_put_entries(
      m.shape, out, n->count, [&](int32_t i) { return key_at(m, n, i); },
      [&](int32_t i) {
        return nd_count(m.shape, key_at(m, n, i), i > 0 ? key_at(m, n, i - 1) : nullptr);
      },
      [&](int32_t i) { return child_at(m, n, i); }, [&](int32_t i) { return addr_at(m, n, i); });
  KV_ASSERT(at == n->size);
}

// Every node block from first on, encoded and written on up to `threads`
// threads. 1 or a code.
int16_t write_out(const model& m, ix_slot* ix, int32_t first, int16_t threads) {
  crew c;
  c.m = &m;
  c.job = task::write;
  c.file = ix->ix_file;
  c.write_first = first;
  c.count = (m.end - first + write_blocks - 1) / write_blocks;
  c.spare = static_cast<uint8_t*>(
      r_alloc(static_cast<size_t>(write_blocks) * static_cast<size_t>(m.blksize)));
  if (c.spare == nullptr) return kv_no_mem;
  run_crew(c, static_cast<int16_t>(std::clamp<int32_t>(c.count, 1, threads)));
  r_free(c.spare.load());  // when no thread came for it
  return c.failed_code;
}

int16_t node_room(int16_t keylen, int16_t compress, int16_t blksize) {
  const int32_t least = compress ? nd_packed_extra : keylen + nd_plain_extra;
  const int32_t most = (blksize - nd_header_size) / least + 2;
  return static_cast<int16_t>(std::min<int32_t>(most, nd_max_entries));
}

void set_up(model& m, const ix_slot* ix) {
  m.file = ix->ix_file;
  m.shape = nd_shape_of(ix);
  m.keylen = ix->ix_keylen;
  m.blksize = ix->ix_blksize;
  m.compress = ix->ix_compress != 0;
  m.stride = m.keylen + 8;
  m.room = node_room(m.keylen, ix->ix_compress, m.blksize);
  m.end = ix->ix_hdr.ih_end;
}

// The leaves' links follow their order across the ranges.
void link_leaves(range* ranges, int32_t count) {
  rnode* before = nullptr;
  for (int32_t k = 0; k < count; k++)
    for (int32_t i = 0; i < ranges[k].n; i++) {
      rnode* leaf = ranges[k].seq[i];
      KV_ASSERT(leaf->block != no_addr);
      leaf->prev = before ? before->block : no_addr;
      if (before) before->next = leaf->block;
      before = leaf;
    }
  if (before) before->next = no_addr;
}

// The header's root and growth point, for the flush that follows to write.
void set_header(const model& m, ix_slot* ix, int32_t first) {
  ix->ix_root = m.root ? m.root->block : m.nodes[first]->block;
  ix->ix_hdr.ih_end = m.end;
  ix->ix_hdr.ih_root = ix->ix_root;
  ix->ix_hdrdirty = 1;
  ix->ix_flushnow = 1;
}

// ---- Streamed fills: the records kept in the file ---------------------------
//
// An index past its share of the budget: its ranges' records are spilled in
// chunks to a region of its own file beyond where its blocks can reach, each
// range is filled once to learn its splits (its leaves then cut down to
// their first entry, which is all the replay needs), the splits are
// replayed, and each range is filled again to write its leaves where the
// replay numbered them. A fill holds one range's leaves per thread. The
// snapshot stops at a quarter of the share; its leaves go to the file as
// they stand (the start of each range's second fill) and wait cut down to
// their first entry, which is all that finding a pair's range needs. A
// range whose pairs would grow it past a thread's share is cut again before
// the fills: its first pairs go in (noting their splits) until it has
// leaves enough, and the rest go to ranges of those leaves.

// A leaf cut down to its first entry: all that finding a range, or the
// replay, needs of it.
int16_t shrink(const model& m, rnode* leaf) {
  auto* first = static_cast<uint8_t*>(r_alloc(static_cast<size_t>(m.stride)));
  if (first == nullptr) return kv_no_mem;
  if (m.shrunk != nullptr) m.shrunk->fetch_add(1, std::memory_order_relaxed);
  std::memcpy(first, leaf->ent, static_cast<size_t>(m.stride));
  r_free(leaf->ent);
  leaf->ent = first;
  leaf->count = 1;
  return 1;
}

// An empty leaf filled with the next `count` pairs of a range's snapshot as
// the file keeps it. 1 or a code.
int16_t load_leaf(const model& m, spill* snapshot, int32_t count, rnode* leaf) {
  int16_t code = 1;
  for (int32_t j = 0; j < count && code >= 0; j++) {
    int32_t addr = 0;
    const uint8_t* key = snapshot->get(&addr, &code);
    if (key == nullptr) code = code < 0 ? code : kv_bad_ixhdr;
    if (code >= 0) code = insert_at(m, leaf, leaf->count, key, no_addr, addr);
  }
  return code;
}

// The range's snapshot leaves, cut down while they waited, whole again from
// the file. 1 or a code.
int16_t restore(const model& m, range* rg) {
  int16_t code = 1;
  for (int32_t i = 0; i < rg->snapshot_leaves && code >= 0; i++) {
    rnode* leaf = rg->seq[i];
    auto* ent =
        static_cast<uint8_t*>(r_alloc(static_cast<size_t>(m.room) * static_cast<size_t>(m.stride)));
    if (ent == nullptr) return kv_no_mem;
    r_free(leaf->ent);
    leaf->ent = ent;
    leaf->count = 0;
    leaf->size = nd_header_size;
    code = load_leaf(m, rg->snapshot, rg->snapshot_counts[i], leaf);
  }
  rewind(rg->snapshot);
  r_release(rg->snapshot->buf);
  return code;
}

void fill_streamed(const model& m, range* rg) {
  int32_t addr = 0;
  int16_t code = rg->leaves_whole ? 1 : restore(m, rg);
  if (code < 0) {
    rg->code = code;
    rg->failed_at = 0;  // before any record: no replay is of use
    return;
  }
  for (const uint8_t* key = rg->pairs->get(&addr, &code); key != nullptr;
       key = rg->pairs->get(&addr, &code)) {
    const int16_t r = fill_one(m, rg, key, addr, addr);
    if (r < 0) {
      rg->code = r;
      rg->failed_at = addr;
      return;
    }
  }
  r_release(rg->pairs->buf);  // read again only by the second fill
  if (code >= 0 && rg->new_firsts != nullptr) code = rg->new_firsts->flush();
  // Each leaf keeps its first entry, for the replay.
  for (int32_t i = 0; i < rg->n && code >= 0; i++) code = shrink(m, rg->seq[i]);
  if (code < 0) {
    rg->code = code;
    rg->failed_at = 0;  // before any record: no replay is of use
  }
}

// Each leaf to its block. 1 or a code.
int16_t write_leaves(const model& m, rnode* const* leaves, int32_t count) {
  auto* out = static_cast<uint8_t*>(r_alloc(static_cast<size_t>(m.blksize)));
  if (out == nullptr) return kv_no_mem;
  int16_t code = 1;
  for (int32_t i = 0; i < count && code >= 0; i++) {
    encode(m, leaves[i], out);
    const int32_t w =
        vf_write(m.file, leaves[i]->block * m.blksize, out, static_cast<uint16_t>(m.blksize));
    if (w != m.blksize) code = w < -1 && w != kv_sys ? static_cast<int16_t>(w) : kv_write;
  }
  r_free(out);
  return code;
}

// The leaves staged: encoded side by side, a run at a time, at the growth
// point of the file's region past the blocks, and where each went noted in
// the range's own leaf of its block (placed). Blocks
// written one by one from many threads into one file wait on the system's
// lock of the file at every write; runs wait once a run. 1 or a code: a
// region the file cannot take (a full disk, a limit on its size) is -313,
// as for the pairs, so the index is filled another way.
int16_t stage_leaves(const model& m, rnode* const* leaves, rnode* const* placed, int32_t count) {
  const int32_t most = std::max(std::min(m.stage_batch, count), 1);
  const size_t block = static_cast<size_t>(m.blksize);
  auto* out = static_cast<uint8_t*>(r_alloc(block * static_cast<size_t>(most)));
  if (out == nullptr) return kv_no_mem;
  int16_t code = 1;
  for (int32_t from = 0; from < count && code >= 0; from += most) {
    const int32_t k = std::min(most, count - from);
    for (int32_t i = 0; i < k; i++)
      encode(m, leaves[from + i], out + static_cast<size_t>(i) * block);
    const int32_t length = k * m.blksize;
    const int64_t at = m.stage_end->fetch_add(length);
    const int32_t w = at + length > INT32_MAX ? kv_seek
                                              : vf_write(m.file, static_cast<int32_t>(at), out,
                                                         static_cast<uint16_t>(length));
    if (w != length) code = kv_no_mem;
    for (int32_t i = 0; i < k && code >= 0; i++)
      placed[from + i]->staged = static_cast<int32_t>(at) + i * m.blksize;
  }
  r_free(out);
  return code;
}

// The second fill: from the snapshot's leaves again, to the same leaves in
// the same order, which take the blocks the replay gave the first fill's.
void write_streamed(const model& m, range* rg) {
  range again;
  again.second_fill = true;
  int16_t code = 1;
  again.seq = static_cast<rnode**>(
      r_alloc(sizeof(rnode*) * static_cast<size_t>(std::max(rg->snapshot_leaves, 1))));
  if (again.seq == nullptr) code = kv_no_mem;
  again.room = again.seq != nullptr ? rg->snapshot_leaves : 0;
  for (int32_t i = 0; i < rg->snapshot_leaves && code >= 0; i++) {
    rnode* leaf = new_node(m, true);
    if (leaf == nullptr) {
      code = kv_no_mem;
      break;
    }
    again.seq[again.n++] = leaf;
    code = load_leaf(m, rg->snapshot, rg->snapshot_counts[i], leaf);
  }
  rg->snapshot->release();
  int32_t addr = 0;
  for (const uint8_t* key = code >= 0 ? rg->pairs->get(&addr, &code) : nullptr; key != nullptr;
       key = rg->pairs->get(&addr, &code)) {
    code = fill_one(m, &again, key, addr, addr);
    if (code < 0) break;
  }
  r_release(rg->pairs->buf);
  if (code >= 0 && again.n != rg->n) code = kv_bad_ixhdr;
  for (int32_t i = 0; i < again.n && code >= 0; i++) {
    rnode* leaf = again.seq[i];
    leaf->block = rg->seq[i]->block;
    leaf->prev = rg->seq[i]->prev;
    leaf->next = rg->seq[i]->next;
  }
  if (code >= 0)
    code = m.stage_end != nullptr ? stage_leaves(m, again.seq, rg->seq, again.n)
                                  : write_leaves(m, again.seq, again.n);
  for (int32_t i = 0; i < again.n; i++) free_node(again.seq[i]);
  r_free(again.seq);
  if (code < 0) rg->code = code;
}

}  // namespace

bool ixr_reserve(ixr_keys* k, int64_t n) {
  if (k->over) return false;
  if (k->count + n > k->room) {
    int64_t room = k->room < 1024 ? std::max<int64_t>(1024, k->expect) : k->room * 2;
    room = std::max(room, k->count + n);
    if (room > k->most) room = k->most;
    uint8_t* keys = room >= k->count + n
                        ? static_cast<uint8_t*>(
                              r_alloc(static_cast<size_t>(room) * static_cast<size_t>(k->keylen)))
                        : nullptr;
    auto* addrs = keys ? static_cast<int32_t*>(r_alloc(sizeof(int32_t) * static_cast<size_t>(room)))
                       : nullptr;
    if (addrs == nullptr) {
      r_free(keys);
      ixr_release(k);
      k->over = true;
      return false;
    }
    if (k->count > 0) {
      std::memcpy(keys, k->keys, static_cast<size_t>(k->count) * static_cast<size_t>(k->keylen));
      std::memcpy(addrs, k->addrs, sizeof(int32_t) * static_cast<size_t>(k->count));
    }
    r_free(k->keys);
    r_free(k->addrs);
    k->keys = keys;
    k->addrs = addrs;
    k->room = room;
  }
  k->count += n;
  return true;
}

uint8_t* ixr_next(ixr_keys* k, int32_t recaddr) {
  if (!ixr_reserve(k, 1)) return nullptr;
  k->addrs[k->count - 1] = recaddr;
  return k->keys + (k->count - 1) * k->keylen;
}

void ixr_release(ixr_keys* k) {
  r_release(k->keys);
  r_release(k->addrs);
  k->count = k->room = 0;
}

int64_t ixr_need(int16_t keylen, int16_t compress, int64_t records) {
  const int16_t blksize = 1024;
  const int64_t widest = compress ? keylen + 11 : keylen + 8;
  // A split leaves each half at least half full of the widest entries.
  const int64_t per_leaf = std::max<int64_t>(1, (blksize - nd_header_size) / widest / 2);
  const int64_t node = static_cast<int64_t>(node_room(keylen, compress, blksize)) * (keylen + 8) +
                       static_cast<int64_t>(sizeof(rnode)) + 32;
  return records * (keylen + 4 + 4) + (records / per_leaf + 2) * node * 5 / 4;
}

namespace {

// The snapshot's leaves (all in ranges[0]) into ranges of a few leaves each,
// in key order, for `threads` threads; *ranges then holds them, *order room
// for their numbers. 1, or kv_no_mem (the whole range still holds every
// leaf).
int16_t part_in_memory(range** ranges, int32_t* nranges, int32_t** order, int16_t threads) {
  const range whole = (*ranges)[0];
  const int32_t parts = std::min<int32_t>(whole.n, 4 * threads);
  auto* split = static_cast<range*>(r_alloc(sizeof(range) * static_cast<size_t>(parts)));
  auto* numbers = static_cast<int32_t*>(r_alloc(sizeof(int32_t) * static_cast<size_t>(parts)));
  for (int32_t k = 0; split != nullptr && k < parts; k++) {
    new (&split[k]) range;
    const int32_t a = static_cast<int32_t>(int64_t{whole.n} * k / parts);
    const int32_t b = static_cast<int32_t>(int64_t{whole.n} * (k + 1) / parts);
    split[k].seq = static_cast<rnode**>(r_alloc(sizeof(rnode*) * static_cast<size_t>(b - a)));
    if (split[k].seq == nullptr) {
      for (int32_t j = 0; j < k; j++) r_free(split[j].seq);
      r_release(split);
      break;
    }
    std::memcpy(split[k].seq, whole.seq + a, sizeof(rnode*) * static_cast<size_t>(b - a));
    split[k].n = split[k].room = b - a;
  }
  if (split == nullptr || numbers == nullptr) {
    r_free(split);
    r_free(numbers);
    return kv_no_mem;
  }
  r_free(whole.seq);
  r_free(whole.log);
  r_free(*ranges);
  *ranges = split;
  *nranges = parts;
  *order = numbers;
  for (int32_t k = 0; k < parts; k++) {
    numbers[k] = k;
    // Without a pool the range's leaves are had one by one.
    split[k].pool = static_cast<node_pool*>(r_alloc(sizeof(node_pool)));
    if (split[k].pool != nullptr) new (split[k].pool) node_pool;
  }
  return 1;
}

// Records rec..total - 1 to their ranges (their recs lists), in record
// order, the ranges found a slice of the records a thread. 1 or kv_no_mem.
int16_t place_records(const model& m, range* ranges, int32_t nranges, int32_t rec, int32_t total,
                      int16_t threads) {
  auto* where = static_cast<int32_t*>(r_alloc(sizeof(int32_t) * static_cast<size_t>(total - rec)));
  if (where == nullptr) return kv_no_mem;
  crew c;
  c.m = &m;
  c.ranges = ranges;
  c.count = (total - rec + place_slice - 1) / place_slice;
  c.job = task::place;
  c.place_from = rec;
  c.place_to = total;
  c.place_ranges = nranges;
  c.where = where;
  run_crew(c, threads);
  int16_t result = 1;
  for (int32_t r = rec; r < total; r++) ranges[where[r - rec]].nrecs++;
  for (int32_t k = 0; k < nranges && result >= 0; k++) {
    if (ranges[k].nrecs == 0) continue;
    ranges[k].recs =
        static_cast<int32_t*>(r_alloc(sizeof(int32_t) * static_cast<size_t>(ranges[k].nrecs)));
    if (ranges[k].recs == nullptr) result = kv_no_mem;
    ranges[k].nrecs = 0;
  }
  for (int32_t r = rec; r < total && result >= 0; r++) {
    range& rg = ranges[where[r - rec]];
    rg.recs[rg.nrecs++] = r;
  }
  r_free(where);
  return result;
}

}  // namespace

namespace {

// Called once when a fill's threads are done with its ranges (or it ended
// before), so that the next fill may take them while this one replays and
// writes on one thread.
struct when_filled {
  void (*fn)(void* arg) = nullptr;
  void* arg = nullptr;
  void operator()() {
    if (fn != nullptr) fn(arg);
    fn = nullptr;
  }
  ~when_filled() { (*this)(); }
};

// ixr_fill; the pairs of `spent` (keys, or null) are released once the
// tree no longer needs them, before its blocks are written.
int16_t fill_index(ix_slot* ix, const ixr_keys* keys, int16_t threads, when_filled& filled,
                   ixr_keys* spent) {
  model m{};
  set_up(m, ix);
  m.keys = keys;
  const int32_t first = m.end;
  if (keys->count == 0) return 1;
  if (keys->count > INT32_MAX || threads < 1) return kv_bad_ixhdr;
  const auto total = static_cast<int32_t>(keys->count);

  int32_t nranges = 1;
  range* ranges = nullptr;
  int32_t* order = nullptr;
  int16_t result = 1;
  auto cleanup = [&] {
    for (int32_t i = 0; i < m.nodes_room; i++)
      if (m.nodes[i] != nullptr && !m.nodes[i]->leaf) free_node(m.nodes[i]);
    for (int32_t k = 0; ranges != nullptr && k < nranges; k++) {
      for (int32_t i = 0; i < ranges[k].n; i++) free_node(ranges[k].seq[i]);
      r_free(ranges[k].seq);
      r_free(ranges[k].recs);
      r_free(ranges[k].log);
      free_pool(ranges[k].pool);
    }
    r_free(ranges);
    r_free(order);
    r_free(m.nodes);
    r_free(m.parent);
  };

  // The snapshot: the first records inserted one by one, each insert's
  // splits replayed at once, until there are leaves enough for every thread
  // to have several ranges.
  ranges = static_cast<range*>(r_alloc(sizeof(range)));
  if (ranges == nullptr) return kv_no_mem;
  new (ranges) range;
  rnode* leaf = new_node(m, true);
  if (leaf == nullptr || !seq_insert(&ranges[0], 0, leaf)) {
    free_node(leaf);
    cleanup();
    return kv_no_mem;
  }
  // ix_insert into an empty tree: the root leaf takes the first block.
  result = alloc_block(m, leaf);
  const int32_t wanted = threads > 1 ? 16 * threads : 0;
  int32_t rec = 0;
  for (; result >= 0 && rec < total && (threads == 1 || ranges[0].n < wanted); rec++) {
    result = fill_one(m, &ranges[0], keys->keys + static_cast<int64_t>(rec) * m.keylen,
                      keys->addrs[rec], rec);
    if (result >= 0) result = replay_log(m, &ranges[0]);
  }
  if (result >= 0 && rec < total) {
    if (part_in_memory(&ranges, &nranges, &order, threads) < 0) {
      cleanup();
      return kv_no_mem;
    }
    result = place_records(m, ranges, nranges, rec, total, threads);
    // The fill: the largest ranges first, each on whichever thread is free.
    if (result >= 0) {
      std::sort(order, order + nranges,
                [&](int32_t a, int32_t b) { return ranges[a].nrecs > ranges[b].nrecs; });
      run_crew(m, ranges, order, nranges, threads, task::fill);
    }
    filled();
    if (result >= 0) result = replay_all(m, ranges, nranges);
  }

  if (spent != nullptr) ixr_release(spent);
  if (result >= 0) {
    link_leaves(ranges, nranges);
    result = write_out(m, ix, first, threads);
  }
  if (result >= 0) set_header(m, ix, first);
  cleanup();
  return result < 0 ? result : 1;
}

}  // namespace

int16_t ixr_fill(ix_slot* ix, const ixr_keys* keys, int16_t threads) {
  when_filled none;
  return fill_index(ix, keys, threads, none, nullptr);
}

namespace {

// One of the fills of ixr_fill_together: the fills take the threads in
// turn, each starting the next once its ranges are filled.
struct one_fill {
  ix_slot* ix;
  ixr_keys* keys;
  int16_t threads;
  int16_t code;
  int16_t thread;  // dos_thread_start's id, or -1
  one_fill* next;  // null for the last
  bool chained;    // next was started by this one
};

void fill_chained(void* arg);

void start_next(void* arg) {
  auto* f = static_cast<one_fill*>(arg);
  if (f->next == nullptr) return;
  f->next->thread = dos_thread_start(fill_chained, f->next, crew_stack);
  f->chained = f->next->thread >= 0;
}

void fill_chained(void* arg) {
  auto* f = static_cast<one_fill*>(arg);
  when_filled filled{start_next, f};
  f->code = fill_index(f->ix, f->keys, f->threads, filled, f->keys);
}

}  // namespace

void ixr_fill_together(ix_slot* const* ixs, ixr_keys* const* keys, int16_t count, int16_t threads,
                       int16_t* codes) {
  auto* fills = static_cast<one_fill*>(vf_alloc(sizeof(one_fill) * static_cast<size_t>(count)));
  if (fills == nullptr) {
    for (int16_t i = 0; i < count; i++) {
      codes[i] = ixr_fill(ixs[i], keys[i], threads);
      ixr_release(keys[i]);
    }
    return;
  }
  for (int16_t i = 0; i < count; i++)
    fills[i] =
        one_fill{ixs[i], keys[i], threads, 1, -1, i + 1 < count ? &fills[i + 1] : nullptr, false};
  // A fill whose successor could not start goes on with it after the join.
  for (int16_t i = 0; i < count;) {
    fill_chained(&fills[i]);
    int16_t k = i;
    for (; fills[k].chained; k++) dos_thread_join(fills[k + 1].thread);
    i = static_cast<int16_t>(k + 1);
  }
  for (int16_t i = 0; i < count; i++) codes[i] = fills[i].code;
  vf_free(fills);
}

struct ixr_stream {
  model m{};
  ix_slot* ix = nullptr;
  int16_t threads = 1;
  int64_t expected = 0;
  int64_t budget = 0;
  int32_t cap_leaves = 0;      // leaves a range may grow to within its share
  int64_t node = 0;            // bytes a node takes in memory
  int64_t snapshot_pairs = 0;  // pairs and leaves of the snapshot
  int32_t snapshot_size = 0;
  int32_t first = 0;
  int32_t start_size = 0;  // the fresh file's length
  int32_t region = 0;      // where the spilled pairs begin
  range* ranges = nullptr;
  int32_t nranges = 0;
  int32_t* order = nullptr;
  bool parted = false;  // the snapshot is cut into ranges: pairs go to them
  // The ranges' first pairs side by side (key, then address), which finding
  // a pair's range reads instead of each range's first leaf; null when the
  // ranges have changed since. In the same block, before them, each first
  // key's word (nd_key_word): most pairs find their range on those alone.
  uint64_t* range_words = nullptr;
  uint8_t* range_starts = nullptr;
  int32_t records = 0;
  int16_t code = 1;
  std::atomic<int64_t> end{0};
  spill new_firsts;
  ixr_steps steps;
  std::atomic<int64_t> shrunk{0};
  // The pairs' way from the walk to the stream's own thread, which takes
  // them into the snapshot or spills them to their ranges while the walk
  // reads on: feed_batches batches of per_batch pairs, handed over whole,
  // taken in turn. Without a thread (one, or it cannot start) the walk
  // takes each pair itself.
  int16_t thread = -1;
  uint8_t* batches = nullptr;  // feed_batches * per_batch pairs (key, then address)
  int32_t per_batch = 0;
  int32_t filling = 0;                  // pairs in the batch the walk fills; walk only
  int64_t handed_by_walk = 0;           // the walk's count of batches handed over; walk only
  std::atomic<int16_t> thread_code{1};  // the first failure the thread met
  std::mutex feed_lock;
  std::condition_variable fed;    // a batch handed over, or the walk ended
  std::condition_variable taken;  // a batch taken in
  int64_t handed = 0;             // batches handed over; guarded by: feed_lock
  int64_t done = 0;               // batches taken in; guarded by: feed_lock
  int32_t last_count = 0;         // pairs in the last batch handed; guarded by: feed_lock
  bool ended = false;             // no batch comes after `handed`; guarded by: feed_lock
  bool dropped = false;           // the batches not taken yet go nowhere; guarded by: feed_lock
};

namespace {

spill* new_spill(ixr_stream* s) {
  auto* sp = static_cast<spill*>(r_alloc(sizeof(spill)));
  if (sp == nullptr) return nullptr;
  new (sp) spill;
  sp->ix = s->ix;
  sp->end = &s->end;
  sp->limit = INT32_MAX;
  sp->stride = s->m.keylen + 4;
  return sp;
}

void free_range(range* rg) {
  for (int32_t i = 0; i < rg->n; i++) free_node(rg->seq[i]);
  r_free(rg->seq);
  r_free(rg->snapshot_counts);
  if (rg->snapshot != nullptr) {
    rg->snapshot->release();
    r_free(rg->snapshot);
  }
  r_free(rg->log);
  r_free(rg->recs);
  if (rg->pairs != nullptr) {
    rg->pairs->release();
    r_free(rg->pairs);
  }
}

// The leaves of `whole` (in key order) into `parts` ranges of about as many
// leaves each, every range's leaves as they stand put in the file for its
// second fill. 1 or a code; on failure the leaves are still whole's.
int16_t split_into(ixr_stream* s, const range& whole, int32_t parts, int16_t sharing, range** out) {
  auto* split = static_cast<range*>(r_alloc(sizeof(range) * static_cast<size_t>(parts)));
  if (split == nullptr) return kv_no_mem;
  int32_t made = 0;
  int16_t r = 1;
  for (; made < parts && r >= 0; made++) {
    range& rg = *new (&split[made]) range;
    const int32_t a = static_cast<int32_t>(int64_t{whole.n} * made / parts);
    const int32_t b = static_cast<int32_t>(int64_t{whole.n} * (made + 1) / parts);
    rg.seq = static_cast<rnode**>(r_alloc(sizeof(rnode*) * static_cast<size_t>(b - a)));
    rg.snapshot_counts =
        static_cast<int16_t*>(r_alloc(sizeof(int16_t) * static_cast<size_t>(b - a)));
    rg.snapshot = new_spill(s);
    rg.pairs = new_spill(s);
    if (rg.seq == nullptr || rg.snapshot_counts == nullptr || rg.snapshot == nullptr ||
        rg.pairs == nullptr)
      r = kv_no_mem;
    // The ranges' open chunks within a quarter of the budget, shared by
    // the `sharing` splits that may run at once.
    if (r >= 0) {
      const int64_t fits =
          std::clamp<int64_t>(s->budget / 4 / sharing / parts, 512, chunk_most) / rg.pairs->stride;
      rg.pairs->bytes = static_cast<int32_t>(std::max<int64_t>(fits, 1) * rg.pairs->stride);
    }
    for (int32_t i = a; i < b && r >= 0; i++) {
      const rnode* leaf = whole.seq[i];
      rg.snapshot_counts[i - a] = leaf->count;
      for (int32_t j = 0; j < leaf->count && r >= 0; j++)
        r = rg.snapshot->put(key_at(s->m, leaf, j), addr_at(s->m, leaf, j));
      rg.snapshot_leaves = i - a + 1;
    }
    if (r >= 0) r = rg.snapshot->flush();
    if (rg.snapshot != nullptr) r_release(rg.snapshot->buf);
    if (r >= 0) {
      std::memcpy(rg.seq, whole.seq + a, sizeof(rnode*) * static_cast<size_t>(b - a));
      rg.room = b - a;
    }
  }
  if (r < 0) {
    for (int32_t k = 0; k < made; k++) free_range(&split[k]);
    r_free(split);
    return r;
  }
  for (int32_t k = 0; k < parts; k++) split[k].n = split[k].room;
  *out = split;
  return 1;
}

// The snapshot's leaves into ranges of `per` leaves each. 1 or -313.
int16_t part(ixr_stream* s, int32_t per) {
  range whole = s->ranges[0];
  const int32_t parts = std::max<int32_t>(1, whole.n / per);
  range* split = nullptr;
  auto* order = static_cast<int32_t*>(r_alloc(sizeof(int32_t) * static_cast<size_t>(parts)));
  const int16_t made = order == nullptr ? kv_no_mem : split_into(s, whole, parts, 1, &split);
  if (made < 0) {
    r_free(order);
    return made;
  }
  split[0].new_firsts = &s->new_firsts;
  r_free(whole.seq);
  r_free(whole.log);
  r_free(s->ranges);
  s->ranges = split;
  s->nranges = parts;
  s->order = order;
  s->parted = true;
  s->steps.ranges_parted = parts;
  s->snapshot_pairs = s->records;
  s->snapshot_size = whole.n;
  // The leaves wait in the file for their ranges' fills (one that cannot
  // be cut down stays whole).
  int16_t r = 1;
  for (int32_t k = 0; k < parts; k++) {
    order[k] = k;
    for (int32_t i = 0; i < split[k].n && r >= 0; i++) r = shrink(s->m, split[k].seq[i]);
  }
  // Without room for them the ranges' leaves serve.
  const int32_t stride = s->m.keylen + 4;
  s->range_words = r >= 0 ? static_cast<uint64_t*>(
                                r_alloc(static_cast<size_t>(parts) * (sizeof(uint64_t) + stride)))
                          : nullptr;
  s->range_starts =
      s->range_words != nullptr ? reinterpret_cast<uint8_t*>(s->range_words + parts) : nullptr;
  for (int32_t k = 0; k < parts && s->range_starts != nullptr; k++) {
    const rnode* leaf = split[k].seq[0];
    const int32_t addr = addr_at(s->m, leaf, 0);
    uint8_t* at = s->range_starts + static_cast<int64_t>(k) * stride;
    std::memcpy(at, key_at(s->m, leaf, 0), static_cast<size_t>(s->m.keylen));
    std::memcpy(at + s->m.keylen, &addr, 4);
    s->range_words[k] = nd_key_word(at, s->m.keylen);
  }
  return r;
}

// Leaves range k is expected to grow to: its pairs at the snapshot's
// entries a leaf.
int64_t leaves_of(const ixr_stream* s, const range& rg) {
  const int64_t per_leaf = std::max<int64_t>(1, s->snapshot_pairs / std::max(s->snapshot_size, 1));
  return rg.n + rg.nrecs / per_leaf + 1;
}

// A range that would outgrow its share is cut again: its first pairs are
// filled into its leaves (noting the splits, as its fill would) until it
// has leaves enough, and the rest of its pairs go to ranges of those
// leaves, each filled as any other. 1 or a code.
// The range's leaves whole again, then its first pairs filled into them
// (noting the splits, as its fill would) until it has `want` leaves: 1 with
// *key the pair that stopped it (address *addr), 0 when every pair went in,
// or a code. *taken counts the pairs that went in.
int16_t fill_to(const model& m, range* rg, int64_t want, int64_t* taken, const uint8_t** key,
                int32_t* addr) {
  int16_t code = restore(m, rg);
  if (code < 0) return code;
  rg->leaves_whole = true;
  *taken = 0;
  while (rg->n < want) {
    *key = rg->pairs->get(addr, &code);
    // Every pair went in: a range as it is, filled.
    if (*key == nullptr) return code < 0 ? code : 0;
    ++*taken;
    code = fill_one(m, rg, *key, *addr, *addr);
    if (code < 0) return code;
  }
  *key = rg->pairs->get(addr, &code);
  return code < 0 ? code : int16_t{1};
}

// The pair at key (address addr) and the rest of rg's pairs to the ranges
// of split whose leaves they fall in, spilled. 1 or a code.
int16_t deal_pairs(const model& m, range* rg, range* split, int32_t parts, const uint8_t* key,
                   int32_t addr) {
  int16_t code = 1;
  for (const uint8_t* at = key; at != nullptr && code >= 0;) {
    range& to =
        split[last_not_above(m, parts, at, addr, [split](int32_t i) { return split[i].seq[0]; })];
    to.nrecs++;
    code = to.pairs->put(at, addr);
    if (code >= 0) at = rg->pairs->get(&addr, &code);
  }
  for (int32_t j = 0; j < parts && code >= 0; j++) {
    code = split[j].pairs->flush();
    r_release(split[j].pairs->buf);
    rewind(split[j].pairs);
  }
  return code;
}

// A range cut again: the ranges that take its place.
struct cut {
  ixr_stream* s;
  int32_t k;      // the range's number
  range* split;   // the ranges of its leaves, or null
  int32_t parts;  // how many
  int64_t room;   // the most it may make: its leaves, or as many as it wants
  int16_t code;   // 1 cut, 0 filled whole as it is, or a code
};

// The ranges of each cut with split in the place of the range cut, in
// order, into ranges and order (room enough); the cuts in order of k.
void splice(ixr_stream* s, cut* cuts, int32_t count, range* ranges, int32_t* order) {
  int32_t at = 0;
  for (int32_t k = 0, j = 0; k < s->nranges; k++) {
    while (j < count && cuts[j].k < k) j++;
    if (j < count && cuts[j].k == k && cuts[j].split != nullptr) {
      std::memcpy(ranges + at, cuts[j].split, sizeof(range) * static_cast<size_t>(cuts[j].parts));
      at += cuts[j].parts;
      r_release(cuts[j].split);
    } else {
      std::memcpy(ranges + at, s->ranges + k, sizeof(range));
      at++;
    }
  }
  r_free(s->ranges);
  r_free(s->order);
  s->ranges = ranges;
  s->order = order;
  s->nranges = at;
  for (int32_t i = 0; i < s->nranges; i++) order[i] = i;
}

// Leaves enough that each grows to half a share; a range that took most
// of its parent's pairs (keys in sequence) as many as a share holds.
int64_t cut_want(const ixr_stream* s, const range& rg) {
  if (rg.heavy_cuts > 0) return s->cap_leaves;
  return std::min<int64_t>(leaves_of(s, rg) / std::max(s->cap_leaves / 2, 1) + 2, s->cap_leaves);
}

// A range's first pairs go in until it has the leaves it wants, so its cut
// makes no more ranges than that or the leaves it has.
int64_t cut_room(const ixr_stream* s, const range& rg) {
  return std::max<int64_t>(cut_want(s, rg), rg.n);
}

bool needs_cut(const ixr_stream* s, const range& rg) {
  return !rg.leaves_whole && rg.heavy_cuts < 3 && leaves_of(s, rg) > s->cap_leaves;
}

// The leaves of the range to cut whole again and its first pairs in (as
// fill_to), then its leaves into ranges, among which the rest of its pairs
// are dealt. The range then holds nothing: c->split takes its place. Runs
// beside the cuts of other ranges, which share nothing with it but the
// file's growth point.
void cut_one(cut* c) {
  ixr_stream* s = c->s;
  const model& m = s->m;
  range* rg = &s->ranges[c->k];
  const int64_t want = cut_want(s, *rg);
  int64_t taken = 0;  // of the range's pairs, by its own fill
  const uint8_t* key = nullptr;
  int32_t addr = 0;
  c->code = fill_to(m, rg, want, &taken, &key, &addr);
  if (c->code <= 0) return;
  // (Never: each pair splits a leaf at most once.)
  if (rg->n > c->room) {
    c->code = kv_bad_ixhdr;
    return;
  }
  const int32_t parts = rg->n;
  range* split = nullptr;
  c->code = split_into(s, *rg, parts, s->threads, &split);
  if (c->code < 0) return;
  c->code = deal_pairs(m, rg, split, parts, key, addr);
  if (c->code < 0) {
    // The leaves go back to the range, which holds them for the drop.
    for (int32_t j = 0; j < parts; j++) {
      split[j].n = 0;
      free_range(&split[j]);
    }
    r_free(split);
    return;
  }
  // Ranges that took most of the pairs (keys in sequence) are cut no more
  // than a few times: each cut reads and writes their pairs again.
  const int64_t rest = rg->nrecs - taken;
  for (int32_t j = 0; j < parts; j++)
    split[j].heavy_cuts =
        static_cast<int16_t>(rg->heavy_cuts + (split[j].nrecs * 4 > rest * 3 ? 1 : 0));
  // The splits noted so far, and the new first pairs, go on in the first.
  split[0].log = rg->log;
  split[0].nlog = rg->nlog;
  split[0].logroom = rg->logroom;
  split[0].new_firsts = rg->new_firsts;
  rg->log = nullptr;
  int16_t shrunk = 1;
  for (int32_t i = 0; i < rg->n && shrunk >= 0; i++) shrunk = shrink(m, rg->seq[i]);
  rg->n = 0;
  free_range(rg);
  *rg = range{};
  c->split = split;
  c->parts = parts;
}

void cut_item(void* arg, int32_t item) { cut_one(static_cast<cut*>(arg) + item); }

// Ranges past their share cut again, until each fits (a range whose leaves
// do not grow as it fills stays as it is), the cuts of a round on the
// stream's threads at once: each holds no more than a thread's share. The
// round's new tables are taken first, room for as many leaves as each cut
// can make ranges of, so that putting the cuts in place cannot fail. 1 or
// the first range's code.
int16_t cut_all(ixr_stream* s) {
  r_release(s->range_words);
  s->range_starts = nullptr;
  for (;;) {
    int32_t count = 0;
    int64_t room = s->nranges;
    for (int32_t k = 0; k < s->nranges; k++)
      if (needs_cut(s, s->ranges[k])) {
        count++;
        room += cut_room(s, s->ranges[k]) - 1;
      }
    if (count == 0) return 1;
    if (room > INT32_MAX) return kv_no_mem;
    auto* cuts = static_cast<cut*>(r_alloc(sizeof(cut) * static_cast<size_t>(count)));
    auto* ranges = static_cast<range*>(r_alloc(sizeof(range) * static_cast<size_t>(room)));
    auto* order = static_cast<int32_t*>(r_alloc(sizeof(int32_t) * static_cast<size_t>(room)));
    if (cuts == nullptr || ranges == nullptr || order == nullptr) {
      r_free(cuts);
      r_free(ranges);
      r_free(order);
      return kv_no_mem;
    }
    for (int32_t k = 0, j = 0; k < s->nranges; k++)
      if (needs_cut(s, s->ranges[k]))
        cuts[j++] = cut{s, k, nullptr, 0, cut_room(s, s->ranges[k]), 1};
    crew c;
    c.m = &s->m;
    c.count = count;
    c.job = task::each;
    c.each = cut_item;
    c.each_arg = cuts;
    run_crew(c, static_cast<int16_t>(std::min<int32_t>(s->threads, count)));
    int16_t r = 1;
    for (int32_t j = 0; j < count; j++) {
      if (cuts[j].code > 0) s->steps.cut_again++;
      if (r >= 0 && cuts[j].code < 0) r = cuts[j].code;
    }
    splice(s, cuts, count, ranges, order);
    r_free(cuts);
    if (r < 0) return r;
  }
}

// Of n (at least 1) ascending words, how many are below w, or with
// or_equal not above it. Without branches on the words: the pairs come in
// no order a predictor could learn.
template <bool or_equal>
int32_t words_before(const uint64_t* words, int32_t n, uint64_t w) {
  const uint64_t* base = words;
  while (n > 1) {
    const int32_t half = n / 2;
    const bool right = or_equal ? base[half] <= w : base[half] < w;
    base += right ? half : 0;
    n -= half;
  }
  return static_cast<int32_t>(base - words) + ((or_equal ? *base <= w : *base < w) ? 1 : 0);
}

int32_t range_of(const ixr_stream* s, const uint8_t* key, int32_t recaddr) {
  const model& m = s->m;
  if (s->range_starts == nullptr)
    return last_not_above(m, s->nranges, key, recaddr,
                          [s](int32_t i) { return s->ranges[i].seq[0]; });
  // The ranges before `below` begin below the pair, those from `upto` above
  // it; only those between, whose first keys share the pair's word, need
  // their keys and addresses compared.
  const uint64_t w = nd_key_word(key, m.keylen);
  const int32_t below = words_before<false>(s->range_words, s->nranges, w);
  const bool tie = below < s->nranges && s->range_words[below] == w;
  const int32_t upto = tie ? words_before<true>(s->range_words, s->nranges, w) : below;
  const int32_t stride = m.keylen + 4;
  int32_t lo = std::max(below, 1), hi = upto;  // range lo - 1 begins not above the pair
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const uint8_t* first = s->range_starts + static_cast<int64_t>(mid) * stride;
    int32_t addr;
    std::memcpy(&addr, first + m.keylen, 4);
    if (ix_order(ix_compare(key, first, m.keylen), recaddr, addr) >= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo - 1;
}

// Writes every inner node where the replay put it. 1 or a code.
int16_t write_inner(const model& m) {
  auto* out = static_cast<uint8_t*>(r_alloc(static_cast<size_t>(m.blksize)));
  if (out == nullptr) return kv_no_mem;
  int16_t r = 1;
  for (int32_t b = 0; b < m.end && r >= 0; b++) {
    const rnode* n = b < m.nodes_room ? m.nodes[b] : nullptr;
    if (n == nullptr || n->leaf) continue;
    encode(m, n, out);
    const int32_t w = vf_write(m.file, b * m.blksize, out, static_cast<uint16_t>(m.blksize));
    if (w != m.blksize) r = w < -1 && w != kv_sys ? static_cast<int16_t>(w) : kv_write;
  }
  r_free(out);
  return r;
}

// The blocks of window `item` (stage_batch of them from the first node
// block): each inner node encoded, each leaf read from where it was
// staged, then written in one transfer.
struct placing {
  const model* m;
  int32_t first;
  std::atomic<int16_t> code{1};
};

// Where the leaf of block b was staged; -1 for an inner node, -2 for a
// block of no node or a leaf not staged (neither is of a fresh tree).
int32_t staged_at(const model& m, int32_t b) {
  const rnode* n = b < m.nodes_room ? m.nodes[b] : nullptr;
  if (n == nullptr) return -2;
  if (!n->leaf) return -1;
  return n->staged >= 0 ? n->staged : -2;
}

void place_window(void* arg, int32_t item) {
  auto* p = static_cast<placing*>(arg);
  const model& m = *p->m;
  if (p->code.load(std::memory_order_relaxed) < 0) return;
  const int32_t from = p->first + item * m.stage_batch;
  const int32_t k = std::min(m.stage_batch, m.end - from);
  const size_t block = static_cast<size_t>(m.blksize);
  auto* out = static_cast<uint8_t*>(r_alloc(block * static_cast<size_t>(k)));
  int16_t code = out != nullptr ? int16_t{1} : kv_no_mem;
  for (int32_t i = 0; i < k && code >= 0;) {
    const int32_t b = from + i;
    uint8_t* to = out + static_cast<size_t>(i) * block;
    const int32_t at = staged_at(m, b);
    if (at == -2) {
      code = kv_bad_ixhdr;
      break;
    }
    if (at == -1) {
      encode(m, m.nodes[b], to);
      i++;
      continue;
    }
    // Leaves staged side by side are read together.
    int32_t run = 1;
    while (i + run < k && staged_at(m, b + run) == at + run * m.blksize) run++;
    const int32_t length = run * m.blksize;
    const int32_t got = vf_read(m.file, at, to, static_cast<uint16_t>(length));
    if (got != length) code = got < -1 && got != kv_sys ? static_cast<int16_t>(got) : kv_short;
    i += run;
  }
  if (code >= 0) {
    const int32_t length = k * m.blksize;
    const int32_t w = vf_write(m.file, from * m.blksize, out, static_cast<uint16_t>(length));
    if (w != length) code = w < -1 && w != kv_sys ? static_cast<int16_t>(w) : kv_write;
  }
  r_free(out);
  if (code < 0) p->code.store(code, std::memory_order_relaxed);
}

// Every node block to its place, from the staged leaves, on `threads`
// threads, in *windows writes. 1 or a code.
int16_t place_blocks(const model& m, int32_t first, int16_t threads, int32_t* windows) {
  placing p{&m, first};
  crew c;
  c.m = &m;
  c.count = (m.end - first + m.stage_batch - 1) / m.stage_batch;
  *windows = c.count;
  c.job = task::each;
  c.each = place_window;
  c.each_arg = &p;
  run_crew(c, threads);
  return p.code.load();
}

}  // namespace

int16_t stream_end(ixr_stream* s);
namespace {
void start_thread(ixr_stream* s);
}

ixr_stream* ixr_stream_start(ix_slot* ix, int16_t threads, int64_t records, int64_t budget) {
  if (threads < 1) return nullptr;
  const int32_t size = vf_size(ix->ix_file);
  if (size < 0) return nullptr;
  auto* s = static_cast<ixr_stream*>(r_alloc(sizeof(ixr_stream)));
  if (s == nullptr) return nullptr;
  new (s) ixr_stream;
  s->ix = ix;
  s->threads = threads;
  s->expected = std::max<int64_t>(records, 1);
  s->budget = budget;
  set_up(s->m, ix);
  s->m.shrunk = &s->shrunk;
  s->first = s->m.end;
  s->start_size = size;
  // The blocks can reach no further than leaves half full of the widest
  // entries make them (a split that keeps the left node full may leave a
  // single entry on the right: a leaf a record, at the most); the pairs go
  // beyond, within the 32-bit offsets.
  const int64_t widest = s->m.compress ? s->m.keylen + 11 : s->m.keylen + 8;
  const int64_t per_leaf =
      s->m.shape.seqsplit ? 1 : std::max<int64_t>(1, (s->m.blksize - nd_header_size) / widest / 2);
  // The levels above take a few more; should the blocks reach the pairs all
  // the same, the end finds it and the index is built another way.
  const int64_t leaves = s->expected / per_leaf + 64;
  const int64_t blocks = s->first + (s->m.shape.seqsplit ? 2 * leaves : leaves * 5 / 4);
  const int64_t region = blocks * s->m.blksize;
  const int64_t spilled = (s->expected + s->expected / 4 + 4096) * (s->m.keylen + 4) * 2;
  if (region + spilled > INT32_MAX) {
    r_free(s);
    return nullptr;
  }
  s->region = static_cast<int32_t>(std::max<int64_t>(region, size));
  s->end = s->region;
  s->new_firsts.ix = ix;
  s->new_firsts.end = &s->end;
  s->new_firsts.limit = INT32_MAX;
  s->new_firsts.stride = s->m.keylen + 4;
  const int64_t node =
      static_cast<int64_t>(s->m.room) * s->m.stride + static_cast<int64_t>(sizeof(rnode)) + 32;
  s->node = node + 2 * static_cast<int64_t>(counted_head);
  s->cap_leaves =
      static_cast<int32_t>(std::clamp<int64_t>(budget / 2 / threads / s->node, 4, INT32_MAX));
  s->ranges = static_cast<range*>(r_alloc(sizeof(range)));
  if (s->ranges == nullptr) {
    ixr_stream_drop(s);
    return nullptr;
  }
  new (s->ranges) range;
  s->nranges = 1;
  start_thread(s);
  return s;
}

namespace {

// The next pair into the snapshot, or spilled to its range.
int16_t stream_add(ixr_stream* s, const uint8_t* key, int32_t recaddr) {
  if (s->code < 0) return s->code;
  model& m = s->m;
  int16_t r = 1;
  if (s->parted) {
    range& rg = s->ranges[range_of(s, key, recaddr)];
    rg.nrecs++;
    r = rg.pairs->put(key, recaddr);
  } else {
    range* whole = &s->ranges[0];
    if (s->records == 0) {
      // ix_insert into an empty tree: the root leaf takes the first block.
      rnode* leaf = new_node(m, true);
      if (leaf == nullptr || !seq_insert(whole, 0, leaf)) {
        free_node(leaf);
        return s->code = kv_no_mem;
      }
      const int32_t b = alloc_block(m, leaf);
      if (b < 0) return s->code = static_cast<int16_t>(b);
    }
    m.cur_key = key;
    m.cur_addr = recaddr;
    r = fill_one(m, whole, key, recaddr, recaddr);
    if (r >= 0) r = replay_log(m, whole);
    s->records++;
    // Enough leaves for several ranges a thread, and ranges that will stay
    // within a thread's share as the rest of the records come.
    const int64_t grows = s->expected / s->records;
    // A snapshot held within a quarter of the budget: ranges that outgrow
    // their share then are filled on fewer threads at once.
    const bool full = static_cast<int64_t>(whole->n) * s->node >= s->budget / 4 && whole->n >= 2;
    if (r >= 0 && ((whole->n >= 4 * s->threads && grows <= s->cap_leaves) || full)) {
      const auto per = static_cast<int32_t>(
          std::clamp<int64_t>(s->cap_leaves / std::max<int64_t>(grows, 1), 1,
                              std::max<int32_t>(1, whole->n / (4 * s->threads))));
      r = part(s, per);
    }
  }
  if (r < 0) s->code = r;
  return r < 0 ? r : 1;
}

constexpr int32_t feed_batches = 4;

// Streams with a thread of their own, in every build of the process (any
// thread: atomic).
std::atomic<int32_t> stream_threads{0};

uint8_t* batch_at(const ixr_stream* s, int64_t n) {
  const int64_t stride = s->m.keylen + 4;
  return s->batches + (n % feed_batches) * s->per_batch * stride;
}

// The stream's own thread: each batch in turn into the stream.
void take_batches(void* arg) {
  auto* s = static_cast<ixr_stream*>(arg);
  const int32_t stride = s->m.keylen + 4;
  std::unique_lock<std::mutex> hold(s->feed_lock);
  for (;;) {
    s->fed.wait(hold, [s] { return s->done < s->handed || s->ended; });
    if (s->done == s->handed || s->dropped) return;
    const int32_t count = s->done + 1 < s->handed ? s->per_batch : s->last_count;
    const uint8_t* pairs = batch_at(s, s->done);
    hold.unlock();
    for (int32_t i = 0; i < count && s->code >= 0; i++) {
      const uint8_t* pair = pairs + static_cast<int64_t>(i) * stride;
      int32_t recaddr;
      std::memcpy(&recaddr, pair + s->m.keylen, 4);
      stream_add(s, pair, recaddr);
    }
    if (s->code < 0) s->thread_code.store(s->code, std::memory_order_relaxed);
    hold.lock();
    s->done++;
    s->taken.notify_one();
  }
}

// The batch the walk filled to the thread, waiting while every batch is
// still to be taken. Walk only.
void hand_over(ixr_stream* s) {
  std::unique_lock<std::mutex> hold(s->feed_lock);
  s->last_count = s->filling;
  s->handed++;
  s->fed.notify_one();
  s->taken.wait(hold, [s] { return s->handed - s->done < feed_batches; });
  s->filling = 0;
}

// The last pairs to the thread, and the thread ended; the stream is the
// calling thread's again.
void stop_thread(ixr_stream* s) {
  if (s->thread < 0) return;
  if (s->filling > 0) hand_over(s);
  {
    std::lock_guard<std::mutex> hold(s->feed_lock);
    s->ended = true;
    s->fed.notify_one();
  }
  dos_thread_join(s->thread);
  s->thread = -1;
  stream_threads.fetch_sub(1);
}

// A thread of the stream's own, where the build has threads to spare: no
// more streams at once have one than the build has threads (a build of
// thousands of indexes would start thousands). The batches take a
// sixty-fourth of its budget, and at least 64 pairs each, so that handing
// them over costs little beside what the thread does.
void start_thread(ixr_stream* s) {
  if (s->threads < 2) return;
  if (stream_threads.fetch_add(1) >= s->threads) {
    stream_threads.fetch_sub(1);
    return;
  }
  const int32_t stride = s->m.keylen + 4;
  s->per_batch =
      static_cast<int32_t>(std::clamp<int64_t>(s->budget / 64 / feed_batches / stride, 64, 4096));
  s->batches = static_cast<uint8_t*>(
      r_alloc(static_cast<size_t>(feed_batches) * s->per_batch * static_cast<size_t>(stride)));
  if (s->batches != nullptr) s->thread = dos_thread_start(take_batches, s, crew_stack);
  if (s->thread >= 0) return;
  r_release(s->batches);
  stream_threads.fetch_sub(1);
}

}  // namespace

int16_t ixr_stream_add(ixr_stream* s, const uint8_t* key, int32_t recaddr) {
  if (s->thread < 0) return stream_add(s, key, recaddr);
  const int16_t failed = s->thread_code.load(std::memory_order_relaxed);
  if (failed < 0) return failed;
  uint8_t* to =
      batch_at(s, s->handed_by_walk) + static_cast<int64_t>(s->filling) * (s->m.keylen + 4);
  std::memcpy(to, key, static_cast<size_t>(s->m.keylen));
  std::memcpy(to + s->m.keylen, &recaddr, 4);
  if (++s->filling == s->per_batch) {
    hand_over(s);
    s->handed_by_walk++;
  }
  return 1;
}

int16_t ixr_stream_end(ixr_stream* s) {
  stop_thread(s);
  const int16_t r = stream_end(s);
  // Out of memory: the file back to its fresh length, for another way.
  if (r == kv_no_mem) {
    const int16_t t = vf_truncate(s->m.file, s->start_size);
    return t < 0 ? t : r;
  }
  return r;
}

int16_t stream_end(ixr_stream* s) {
  if (s->code < 0) return s->code;
  model& m = s->m;
  if (s->records == 0) return 1;
  int16_t r = 1;
  if (!s->parted) {
    // Every record went into the snapshot: the tree is whole in memory.
    link_leaves(s->ranges, s->nranges);
    r = write_out(m, s->ix, s->first, s->threads);
  } else {
    for (int32_t k = 0; k < s->nranges && r >= 0; k++) {
      r = s->ranges[k].pairs->flush();
      rewind(s->ranges[k].pairs);
    }
    if (r >= 0) r = cut_all(s);
    if (r >= 0) {
      std::sort(s->order, s->order + s->nranges,
                [s](int32_t a, int32_t b) { return s->ranges[a].nrecs > s->ranges[b].nrecs; });
      run_crew(m, s->ranges, s->order, s->nranges, s->threads, task::stream_fill);
      s->steps.ranges_filled = s->nranges;
      for (int32_t k = 0; k < s->nranges; k++) s->steps.splits_replayed += s->ranges[k].nlog;
      m.new_firsts = &s->new_firsts;
      rewind(&s->new_firsts);
      r = replay_all(m, s->ranges, s->nranges);
    }
    // The blocks must end before the pairs begin; else the file goes back
    // to its fresh length for another way of filling it.
    if (r >= 0 && static_cast<int64_t>(m.end) * m.blksize > s->region) r = kv_no_mem;
    // With threads to write them, the leaves are staged past the pairs
    // when the offsets reach (else they go straight to their blocks).
    const bool staging = s->threads > 1 && s->end.load() + int64_t{m.end} * m.blksize <= INT32_MAX;
    if (r >= 0 && staging) {
      m.stage_end = &s->end;
      m.stage_batch = static_cast<int32_t>(
          std::clamp<int64_t>(s->budget / 16 / s->threads / m.blksize, 1, write_blocks));
    }
    if (r >= 0) {
      link_leaves(s->ranges, s->nranges);
      for (int32_t k = 0; k < s->nranges; k++) rewind(s->ranges[k].pairs);
      run_crew(m, s->ranges, s->order, s->nranges, s->threads, task::stream_write);
      for (int32_t k = 0; k < s->nranges && r >= 0; k++)
        if (s->ranges[k].code < 0) r = s->ranges[k].code;
    }
    if (r >= 0 && m.stage_end != nullptr) {
      for (int32_t k = 0; k < s->nranges; k++) s->steps.leaves_staged += s->ranges[k].n;
      r = place_blocks(m, s->first, s->threads, &s->steps.windows_placed);
    } else if (r >= 0) {
      r = write_inner(m);
    }
    if (r >= 0) r = vf_truncate(m.file, m.end * m.blksize);
  }
  if (r >= 0) set_header(m, s->ix, s->first);
  if (r >= 0) s->steps.blocks_written = m.end - s->first;
  if (r < 0) s->code = r;
  return r < 0 ? r : 1;
}

ixr_steps ixr_stream_steps(const ixr_stream* s) {
  ixr_steps steps = s->steps;
  steps.snapshot_pairs = s->parted ? s->snapshot_pairs : s->records;
  steps.leaves_shrunk = s->shrunk.load();
  steps.spilled_bytes = s->end.load() - s->region;
  return steps;
}

void ixr_stream_drop(ixr_stream* s) {
  if (s == nullptr) return;
  if (s->thread >= 0) {
    std::lock_guard<std::mutex> hold(s->feed_lock);
    s->dropped = true;
  }
  stop_thread(s);
  r_free(s->batches);
  model& m = s->m;
  for (int32_t i = 0; i < m.nodes_room; i++)
    if (m.nodes[i] != nullptr && !m.nodes[i]->leaf) free_node(m.nodes[i]);
  for (int32_t k = 0; k < s->nranges; k++) free_range(&s->ranges[k]);
  r_free(s->ranges);
  r_free(s->order);
  r_free(s->range_words);
  r_free(m.nodes);
  r_free(m.parent);
  s->new_firsts.release();
  s->~ixr_stream();
  r_free(s);
}
