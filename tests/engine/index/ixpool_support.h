// Helpers for tests of the index codec and node pool: a hand-made index slot
// over a real file, index files laid out byte by byte, and a pool put back
// into its start-up order between tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/index/ixfile.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndpool.h"
#include "engine/storage/vf.h"
#include "tests/support/fixture.h"

namespace kvix {

// A header as a fresh index file holds it, with overrides.
struct hdr_desc {
  int32_t version = 1;
  int32_t magic = static_cast<int32_t>(0xCCCCCCCC);
  int32_t root = no_addr;
  int32_t first = 1;
  int32_t spare = no_addr;
  int32_t end = 1;
  int16_t blksize = 1024;
  int16_t keylen = 8;
  int16_t compress = 0;
  int32_t free = 0;
};

inline kvtest::bytes header_bytes(const hdr_desc& h) {
  kvtest::builder b;
  b.le32(h.version).le32(h.magic).le32(h.root).le32(h.first).le32(h.spare).le32(h.end);
  b.le16(h.blksize).le16(h.keylen).le16(h.compress).le32(h.free);
  return b.data();
}

// One entry of a node block, laid out by hand.
struct raw_entry {
  kvtest::bytes key_part;  // counts and stored bytes (compressed) or the key
  int32_t child = no_addr;
  int32_t recaddr = 0;
};

// Node block of blksize bytes; size -1 means the true size.
inline kvtest::bytes node_bytes(const std::vector<raw_entry>& entries, int32_t next = no_addr,
                                int32_t prev = no_addr, int16_t size = -1, int16_t count = -1,
                                size_t blksize = 1024) {
  kvtest::builder body;
  for (const raw_entry& e : entries) body.raw(e.key_part).le32(e.child).le32(e.recaddr);
  kvtest::builder b;
  b.le32(next).le32(prev);
  b.le16(size >= 0 ? size : static_cast<int16_t>(12 + body.size()));
  b.le16(count >= 0 ? count : static_cast<int16_t>(entries.size()));
  b.raw(body.data());
  if (b.size() < blksize) b.pad_to(blksize);
  return b.data();
}

// Index file: header in block 0, then the given blocks from block 1 on.
inline kvtest::bytes index_file(const hdr_desc& h, const std::vector<kvtest::bytes>& blocks) {
  kvtest::builder b;
  b.raw(header_bytes(h));
  if (!blocks.empty()) b.pad_to(static_cast<size_t>(h.blksize));
  for (const auto& blk : blocks) b.raw(blk);
  return b.data();
}

// Sets the pool up as start-up does when nothing else has, and otherwise puts
// it back into that state: no owner, buffer 0 least recently used, no key
// blocks kept for reuse. A test
// that opens databases calls db_init first, so that start-up links the pool
// it made itself.
inline void pool_reset() {
  if (nd_pool == nullptr) {
    nd_pool = static_cast<node_buf*>(vf_alloc(sizeof(node_buf) * nd_pool_size));
    for (int16_t i = 0; i < nd_pool_size; ++i) nd_pool[i].nd_id = i;
  }
  for (int16_t i = 0; i < nd_pool_size; ++i) {
    if (nd_pool[i].nd_owner) nd_release(&nd_pool[i]);
    nd_pool[i].nd_dirty = 0;
  }
  for (int16_t i = 0; i < nd_pool_size; ++i) nd_touch(&nd_pool[i]);
  // No kept key blocks either, so that key allocations meet the heap (and
  // its injected faults) as in a fresh process.
  nd_key_trim();
}

inline bool pool_idle() {
  for (int16_t i = 0; i < nd_pool_size; ++i) {
    const node_buf& b = nd_pool[i];
    // No entries, no key slot of the area in use, no heap key held.
    if (b.nd_owner || b.nd_count != 0 || b.nd_keyfresh != 0 || b.nd_keyheap != 0) return false;
  }
  return true;
}

// A database and one index made by hand and selected, over a file of the
// given name (opened when it exists).
struct hand_index {
  db_slot db{};
  ix_slot ix{};

  explicit hand_index(const std::string& file, int16_t keylen = 8, int16_t compress = 0,
                      int16_t flags = ds_open | ds_locked) {
    db.db_inuse = 1;
    db.db_flags = flags;
    db.db_file = -1;
    ix.ix_number = 1;
    ix.ix_db = &db;
    ix.ix_file = kvtest::file_exists(file) ? vf_open(file.c_str()) : -1;
    ix.ix_keylen = keylen;
    ix.ix_compress = compress;
    ix.ix_blksize = 1024;
    ix.ix_root = no_addr;
    for (auto& row : ix.ix_path) row = {-1, no_addr};
    ix.ix_open = 1;
    ix.ix_hdr = {
        1, static_cast<int32_t>(0xCCCCCCCC), no_addr, 1, no_addr, 1, 1024, keylen, compress, 0};
    select();
  }
  ~hand_index() {
    for (int16_t i = 0; i < nd_pool_size; ++i)
      if (nd_pool[i].nd_owner == &ix) nd_release(&nd_pool[i]);
    nd_cache_drop(&ix);
    if (ix.ix_file >= 0) vf_close(ix.ix_file);
    nd_forget_chain(&ix);
    if (ix_cur == &ix) ix_cur = nullptr;
    if (db_cur == &db) db_cur = nullptr;
  }
  hand_index(const hand_index&) = delete;
  hand_index& operator=(const hand_index&) = delete;

  void select() {
    db_cur = &db;
    ix_cur = &ix;
  }
};

inline kvtest::bytes key_of(const std::string& s) { return kvtest::bytes(s.begin(), s.end()); }

}  // namespace kvix
