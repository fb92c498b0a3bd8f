// Index file format and node codec; the key order, the search statuses and
// the index slot that every part of the index layer works on.
//
// An index file is a sequence of blocks of ih_blksize bytes (1024 in every file
// this system makes). All numbers are little-endian on every machine.
//
// Header, 34 bytes at offset 0 of block 0:
//   off  width  field        fresh value
//    0    4     ih_version   1 (the only version read)
//    4    4     ih_magic     0xCCCCCCCC
//    8    4     ih_root      no_addr (empty index)
//   12    4     ih_first     (blksize + 33) / blksize, first block for a node
//   16    4     ih_spare     no_addr, never read or changed
//   20    4     ih_end       = ih_first, next never-used block
//   24    2     ih_blksize   1024
//   26    2     ih_keylen
//   28    2     ih_compress  0 or 1
//   30    4     ih_free      head of the free chain, 0 = none
//
// Node block:
//   off  width  field
//    0    4     nd_next      right neighbour on the level, no_addr at the end
//    4    4     nd_prev      left neighbour, no_addr at the start
//    8    2     nd_size      bytes in use: 12 + the sizes of the entries
//   10    2     nd_count     entries, 0..128
//   12    ...   entries, ascending by (key, record address)
// Entry, compressed index: prefix(1) lead(1) trail(1) stored bytes(s)
//   child(4) recaddr(4), where s = keylen - prefix - lead - trail.
// Entry, uncompressed index: key(keylen) child(4) recaddr(4).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/kavel.h"
#include "engine/storage/lru.h"

struct db_slot;
struct ix_slot;
struct nd_cix;

// Little-endian fields of index headers and node blocks.
inline void ix_put16(uint8_t* p, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

inline void ix_put32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

inline int16_t ix_get16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline int32_t ix_get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

#pragma pack(push, 1)
struct ix_header {
  int32_t ih_version;
  int32_t ih_magic;
  int32_t ih_root;
  int32_t ih_first;
  int32_t ih_spare;
  int32_t ih_end;
  int16_t ih_blksize;
  int16_t ih_keylen;
  int16_t ih_compress;
  int32_t ih_free;
};
#pragma pack(pop)
static_assert(sizeof(ix_header) == 34);
static_assert(offsetof(ix_header, ih_root) == 8 && offsetof(ix_header, ih_end) == 20 &&
              offsetof(ix_header, ih_blksize) == 24 && offsetof(ix_header, ih_compress) == 28 &&
              offsetof(ix_header, ih_free) == 30);

constexpr int32_t ih_magic_tag = static_cast<int32_t>(0xCCCCCCCC);
constexpr int32_t ih_current_version = 1;
constexpr int16_t ix_header_size = 34;
constexpr int16_t nd_header_size = 12;  // nd_next, nd_prev, nd_size, nd_count
constexpr int16_t nd_max_entries = 128;
constexpr int16_t nd_max_blksize = 1024;  // one block is read into a 1024-byte buffer

// Levels of a tree: level 0 is the root, all leaves are at one level.
constexpr int16_t ix_max_levels = 8;

// Search statuses (ix_status): never negative, so that no status is ever
// taken for a code, nor a code for a status.
constexpr int16_t ix_found = 0;
constexpr int16_t ix_next = 1;
constexpr int16_t ix_before_all = 2;
constexpr int16_t ix_after_all = 4;
constexpr int16_t ix_after_leaf = 9;  // only in build mode
constexpr int16_t ix_empty = 20;

namespace ix_key_order {

// A word read from memory as a number whose order is that of its bytes.
inline uint64_t word_order(uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
  return w;
}
inline uint32_t half_order(uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(w);
  return w;
}

}  // namespace ix_key_order

inline int16_t ix_compare(const uint8_t* a, const uint8_t* b, int16_t length) {
  // Unsigned bytes, first byte most significant. Keys are a few words long:
  // whole words read most significant byte first cost less than a library
  // call per comparison, which is what a search does at every step.
  // A tail shorter than a word is compared as the key's last word (or last
  // half word), which overlaps bytes already found equal: the first
  // difference in it is past them, so its order is the keys' order.
  using ix_key_order::word_order;
  auto words = [&](int32_t at) -> int16_t {
    uint64_t x, y;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x == y) return 0;
    return word_order(x) < word_order(y) ? -1 : 1;
  };
  if (length >= 8) {
    int32_t i = 0;
    for (; i + 8 <= length; i += 8)
      if (const int16_t c = words(i)) return c;
    return i < length ? words(length - 8) : 0;
  }
  if (length >= 4) {
    auto half = [&](int32_t at) -> int16_t {
      uint32_t x, y;
      std::memcpy(&x, a + at, 4);
      std::memcpy(&y, b + at, 4);
      if (x == y) return 0;
      return ix_key_order::half_order(x) < ix_key_order::half_order(y) ? -1 : 1;
    };
    if (const int16_t c = half(0)) return c;
    return half(length - 4);
  }
  for (int32_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The tree's order of a search pair against an entry whose keys compared as
// key_order: record addresses decide between equal keys, unless the search
// has none (no_addr).
inline int ix_order(int key_order, int32_t recaddr, int32_t entry_recaddr) {
  if (key_order != 0 || recaddr == no_addr) return key_order;
  return recaddr < entry_recaddr ? -1 : (recaddr > entry_recaddr ? 1 : 0);
}

struct ix_path_row {
  int16_t buffer;  // nd_id of the buffer holding the node, -1 none
  int32_t block;   // block number, no_addr when the level is not in use
};

// An index of an open database: its file, its current position and path.
struct ix_slot {
  int16_t ix_number;
  db_slot* ix_db;
  file_id ix_file;  // -1 while not open
  char* ix_name;    // ix_filename(db_name, ix_number)
  int16_t ix_keylen;
  int16_t ix_unique;
  int16_t ix_blksize;  // 1024 at open, then the header's value
  int32_t ix_root;
  int16_t ix_level;    // level of the current leaf, -1 none
  int32_t ix_recaddr;  // record address of the current entry
  int16_t ix_status;   // result of the last search
  uint8_t* ix_keybuf;  // ix_keylen + 1 bytes while the file is open
  uint8_t* ix_keybuf2;
  int16_t* ix_fields;  // {m, r1..rm}
  int16_t ix_pos;
  ix_path_row ix_path[ix_max_levels];
  int16_t ix_flushcnt;
  ix_header ix_hdr;
  int16_t ix_open;
  int16_t ix_missing;
  int16_t ix_flushnow;
  int16_t ix_hdrdirty;
  int16_t ix_compress;
  int16_t ix_seqsplit;
  int16_t ix_hdrloaded;
  nd_cix* ix_cache;  // this index's blocks in the index cache, or null
};

struct nd_entry {
  uint8_t* nd_key;     // key length + 1 bytes: the decoded key and a zero byte
  int32_t nd_child;    // no_addr in a leaf
  int32_t nd_recaddr;  // record address
  // Compression counts of the key against the entry before it (compressed
  // index), valid while nd_counted is 1. They depend on this key and that
  // neighbour only, so every change to either recounts them; size changes
  // and writes then need no recount.
  uint8_t nd_prefix;
  uint8_t nd_lead;
  uint8_t nd_trail;
  uint8_t nd_counted;
};

// In-memory node, held in the node pool.
struct node_buf {
  int16_t nd_id;      // number in the pool, fixed
  ix_slot* nd_owner;  // none while free
  int16_t nd_level;   // row of the owner's path it stands on, -1 none
  int32_t nd_block;   // block read from and written back to
  int32_t nd_next;
  int32_t nd_prev;
  int16_t nd_size;  // size of the block form, kept current by every change
  int16_t nd_count;
  int16_t nd_dirty;
  lru_link<node_buf> nd_link;  // the pool's recency list
  nd_entry nd_entries[nd_max_entries];
  // The node's keys live in an area of its own, nd_max_entries slots of key
  // length + 1 bytes, taken with its first key and kept by the buffer, so
  // reading a node allocates nothing and its keys lie side by side.
  uint8_t* nd_keyarea;
  int32_t nd_keyroom;    // bytes in the area
  int16_t nd_keystride;  // slot size now: key length + 1
  int16_t nd_keyfresh;   // slots handed out from the start since the area was emptied
  int16_t nd_keyfree;    // given-back slots waiting in nd_keyslots
  int16_t nd_keyheap;    // keys taken for the node that are heap blocks
  uint8_t nd_keyslots[nd_max_entries];
  // The block the node was decoded from, kept while the node differs from it
  // by at most one inserted entry, so that writing it back copies the
  // unchanged entries instead of encoding them: nd_imgsize bytes (-1: none),
  // entry i of the block at offset nd_imgoff[i] (nd_imgoff[count] = the
  // size), and the position of the inserted entry (-1: none yet).
  int16_t nd_imgsize;
  int16_t nd_imgins;
  int16_t nd_imgoff[nd_max_entries + 1];
  uint8_t nd_image[nd_max_blksize];
};

// Changes of a node's entries as its kept block sees them: one insert at
// position can still be spliced in, anything more or else cannot.
inline void nd_image_insert(node_buf* node, int16_t position) {
  if (node->nd_imgsize >= 0 && node->nd_imgins < 0)
    node->nd_imgins = position;
  else
    node->nd_imgsize = -1;
}
inline void nd_image_drop(node_buf* node) { node->nd_imgsize = -1; }

// database name + ".i" + number, as a new heap string of any length; null
// when memory is short.
char* ix_filename(const char* database, int16_t number);

// Smallest block that holds two entries of the widest form for this key.
int16_t ix_min_blksize(int16_t keylen, int16_t compress);
// Blocks the 34-byte header occupies, so the first that can hold a node: 1
// for 1024, 2 for a block below 34 bytes (blksize above 0).
inline int32_t ix_header_blocks(int16_t blksize) {
  return (static_cast<int32_t>(blksize) + ix_header_size - 1) / blksize;
}

// Header bytes <-> struct (little-endian), for the writers of fresh headers.
void ix_header_encode(const ix_header* header, uint8_t bytes[ix_header_size]);
void ix_header_decode(const uint8_t bytes[ix_header_size], ix_header* header);

// Compression counts of key against previous (null for a node's first entry);
// returns the number of stored bytes.
int16_t nd_compress(const uint8_t* key, const uint8_t* previous, int16_t length, int16_t* prefix,
                    int16_t* lead, int16_t* trail);
// The same for a key whose prefix against its previous key is known to be
// `prefix` bytes: the lead and trail counts, and the stored bytes.
int16_t nd_compress_runs(const uint8_t* key, int16_t prefix, int16_t length, int16_t* lead,
                         int16_t* trail);
// Counts e's key against previous (null for a node's first entry) into its
// cache; returns the number of stored bytes.
inline int16_t nd_count_entry(nd_entry& e, const uint8_t* previous, int16_t length) {
  int16_t p, l, t;
  const int16_t s = nd_compress(e.nd_key, previous, length, &p, &l, &t);
  e.nd_prefix = static_cast<uint8_t>(p);
  e.nd_lead = static_cast<uint8_t>(l);
  e.nd_trail = static_cast<uint8_t>(t);
  e.nd_counted = 1;
  return s;
}
// Stored bytes of an entry whose counts are cached.
inline int16_t nd_stored(const nd_entry& e, int16_t length) {
  return static_cast<int16_t>(length - e.nd_prefix - e.nd_lead - e.nd_trail);
}
// Decodes one key at *cursor (advanced past its stored bytes) into out.
// 1 or -223.
int16_t nd_decode_key(const uint8_t** cursor, const uint8_t* block, const uint8_t* previous,
                      uint8_t* out, int16_t length, int16_t compressed, int16_t blksize);
// A node's decoded form, kept beside its cached block so that a node read
// again need not be decoded again: its size for keys of keylen bytes, the
// copy of node into `out` (that many bytes); the pool makes the node again
// from such a copy (nd_decoded_in, ndpool.h).
// The form is this head, one word per key (nd_key_word of its 8 bytes past
// the prefix all the node's keys share), the entries (keys not set), then
// the keys with their zero bytes side by side, key length + 1 bytes each. A
// search compares the shared prefix once, halves on the words, which compare
// as the keys do there, and reads whole keys only where words tie.
struct nd_decoded_head {
  int32_t next;
  int32_t prev;
  int16_t size;
  int16_t count;
  int16_t keylen;
  uint8_t shared;  // bytes every key of the node begins with alike
  uint8_t seen;    // the cache's mark: searched since its hand last passed
};
static_assert(sizeof(nd_decoded_head) % alignof(nd_entry) == 0);
static_assert(sizeof(nd_decoded_head) % alignof(uint64_t) == 0);
inline const uint64_t* nd_decoded_words(const nd_decoded_head* h) {
  return reinterpret_cast<const uint64_t*>(h + 1);
}
inline const nd_entry* nd_decoded_entries(const nd_decoded_head* h) {
  return reinterpret_cast<const nd_entry*>(nd_decoded_words(h) + h->count);
}
inline const uint8_t* nd_decoded_keys(const nd_decoded_head* h) {
  return reinterpret_cast<const uint8_t*>(nd_decoded_entries(h) + h->count);
}
// A key's first 8 bytes (zeros past its end) as a number whose order is the
// keys' order on those bytes: equal words and keys of at most 8 bytes mean
// equal keys.
inline uint64_t nd_key_word(const uint8_t* key, int16_t length) {
  uint64_t word = 0;
  const int16_t n = length < 8 ? length : 8;
  for (int16_t i = 0; i < n; ++i) word |= static_cast<uint64_t>(key[i]) << (56 - 8 * i);
  return word;
}
int32_t nd_decoded_size(const node_buf* node, int16_t keylen);
void nd_decoded_out(const node_buf* node, int16_t keylen, void* out);
// The entry count a node block gives, or -223 when it is negative or above
// nd_max_entries, or when the key length or block size cannot be an index's.
int16_t nd_block_count(const uint8_t* block, int16_t keylen, int16_t blksize);
// Decodes a whole block (blksize bytes) into node, a buffer its caller took,
// whose first nd_block_count entries already carry a key block each (nd_key;
// the keys are written there). Reads nothing but block and allocates
// nothing: 1, or -223 (also for an nd_size that differs from the entries'
// size); on failure the keys stay where they were for the caller to give back.
int16_t nd_decode(node_buf* node, const uint8_t* block, int16_t keylen, int16_t blksize,
                  bool compressed);
// Encodes a node into buffer (block size + 10 bytes), with the key length,
// compression and block size of its owner (the current index for a node
// without owner). Never writes past block size. 1 or -320.
int16_t nd_encode(const node_buf* node, uint8_t* buffer);

// The key of a record (memory form) in the current index, and back; convert
// as cv_convert takes it. 1, -203 (no current database), -214 (no current index).
int16_t ix_put_key(const void* record, void* key, int16_t convert);
int16_t ix_get_key(const void* key, void* record, int16_t convert);
