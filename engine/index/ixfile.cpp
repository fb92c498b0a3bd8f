// Index file header and node codec. The byte layout is drawn in ixfile.h.
//
// Everything here is little-endian and assembled byte by byte, so the files
// are the same on every host. The decoder trusts nothing in a block: every
// count and length is checked against the block's end before it is used, so
// a corrupt block yields -223 and never a read outside the block.
#include "engine/index/ixfile.h"

#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/ndcodec.h"
#include "engine/storage/vf.h"

using nd_codec::copy_few;
using nd_codec::decode_key_at;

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
         at - base < static_cast<uintptr_t>(node->nd_keyfresh) * static_cast<uintptr_t>(node->nd_keystride);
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
  node->nd_keyslots[node->nd_keyfree++] = static_cast<uint8_t>(off / static_cast<uintptr_t>(node->nd_keystride));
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

int16_t ix_min_blksize(int16_t keylen, int16_t compress) {
  // Two entries of the widest form: a fresh root made by a split holds two,
  // and a block that cannot hold them could never be written.
  const int32_t widest = keylen + (compress ? 11 : 8);
  const int32_t need = nd_header_size + 2 * widest;
  return need > INT16_MAX ? INT16_MAX : static_cast<int16_t>(need);
}

char* ix_filename(const char* database, int16_t number) {
  if (database == nullptr) return nullptr;
  char digits[8];
  size_t n = 0;
  // Digits of |number| in reverse; int32 so that -32768 negates safely.
  int32_t v = number < 0 ? -static_cast<int32_t>(number) : number;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const size_t base = std::strlen(database);
  const size_t total = base + 2 + (number < 0 ? 1 : 0) + n;
  auto* name = static_cast<char*>(vf_alloc(total + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, database, base);
  char* p = name + base;
  *p++ = '.';
  *p++ = 'i';
  if (number < 0) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return name;
}

void ix_header_encode(const ix_header* header, uint8_t bytes[ix_header_size]) {
  ix_put32(bytes + 0, header->ih_version);
  ix_put32(bytes + 4, header->ih_magic);
  ix_put32(bytes + 8, header->ih_root);
  ix_put32(bytes + 12, header->ih_first);
  ix_put32(bytes + 16, header->ih_spare);
  ix_put32(bytes + 20, header->ih_end);
  ix_put16(bytes + 24, header->ih_blksize);
  ix_put16(bytes + 26, header->ih_keylen);
  ix_put16(bytes + 28, header->ih_compress);
  ix_put32(bytes + 30, header->ih_free);
}

void ix_header_decode(const uint8_t bytes[ix_header_size], ix_header* header) {
  header->ih_version = ix_get32(bytes + 0);
  header->ih_magic = ix_get32(bytes + 4);
  header->ih_root = ix_get32(bytes + 8);
  header->ih_first = ix_get32(bytes + 12);
  header->ih_spare = ix_get32(bytes + 16);
  header->ih_end = ix_get32(bytes + 20);
  header->ih_blksize = ix_get16(bytes + 24);
  header->ih_keylen = ix_get16(bytes + 26);
  header->ih_compress = ix_get16(bytes + 28);
  header->ih_free = ix_get32(bytes + 30);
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

int16_t nd_compress(const uint8_t* key, const uint8_t* previous, int16_t length, int16_t* prefix,
                    int16_t* lead, int16_t* trail) {
  int16_t p = 0;
  if (previous != nullptr)
    while (p < length && key[p] == previous[p]) ++p;
  if (prefix) *prefix = p;
  return nd_compress_runs(key, p, length, lead, trail);
}

int16_t nd_compress_runs(const uint8_t* key, int16_t p, int16_t length, int16_t* lead,
                         int16_t* trail) {
  const int16_t last = static_cast<int16_t>(length - 1);
  int16_t l = 0;
  int16_t j = p;
  while (j < last && key[j] == key[j + 1]) {
    ++l;
    ++j;
  }
  int16_t t = 0;
  if (j < length - 2) {
    // key[j] != key[j + 1] here, so e stops at j + 1 at the latest.
    int16_t e = last;
    while (key[e - 1] == key[e]) {
      ++t;
      --e;
    }
  }
  if (lead) *lead = l;
  if (trail) *trail = t;
  return static_cast<int16_t>(length - p - l - t);
}

int16_t nd_decode_key(const uint8_t** cursor, const uint8_t* block, const uint8_t* previous,
                      uint8_t* out, int16_t length, int16_t compressed, int16_t blksize) {
  int32_t p, l, t;
  const uint8_t* c =
      decode_key_at(*cursor, block + blksize, previous, out, length, compressed != 0, p, l, t);
  if (c == nullptr) return kv_bad_node;
  *cursor = c;
  return 1;
}

int32_t nd_decoded_size(const node_buf* node, int16_t keylen) {
  return static_cast<int32_t>(sizeof(nd_decoded_head)) +
         node->nd_count * static_cast<int32_t>(sizeof(nd_entry) + keylen + 1);
}

void nd_decoded_out(const node_buf* node, int16_t keylen, void* out) {
  auto* h = static_cast<nd_decoded_head*>(out);
  *h = {node->nd_next, node->nd_prev, node->nd_size, node->nd_count, keylen, 0};
  auto* entries = reinterpret_cast<nd_entry*>(h + 1);
  std::memcpy(entries, node->nd_entries, sizeof(nd_entry) * static_cast<size_t>(node->nd_count));
  auto* keys = reinterpret_cast<uint8_t*>(entries + node->nd_count);
  const size_t stride = static_cast<size_t>(keylen) + 1;
  for (int16_t i = 0; i < node->nd_count; ++i) {
    entries[i].nd_key = nullptr;
    std::memcpy(keys + i * stride, node->nd_entries[i].nd_key, stride);
  }
}

namespace {

// Entry i of node at buffer + *at; false when it does not fit the block.
bool encode_entry(const node_buf* node, int16_t i, int16_t keylen, bool compressed,
                  int32_t blksize, uint8_t* buffer, int32_t* at) {
  const nd_entry& e = node->nd_entries[i];
  if (e.nd_key == nullptr) return false;
  const uint8_t* previous = i > 0 ? node->nd_entries[i - 1].nd_key : nullptr;
  int32_t a = *at;
  int16_t p = 0, l = 0, t = 0;
  int16_t s = keylen;
  if (compressed) {
    if (e.nd_counted) {
      p = e.nd_prefix;
      l = e.nd_lead;
      t = e.nd_trail;
      s = nd_stored(e, keylen);
    } else {
      s = nd_compress(e.nd_key, previous, keylen, &p, &l, &t);
    }
    if (a + 3 > blksize) return false;
    buffer[a++] = static_cast<uint8_t>(p);
    buffer[a++] = static_cast<uint8_t>(l);
    buffer[a++] = static_cast<uint8_t>(t);
  }
  if (a + s > blksize) return false;
  copy_few(buffer + a, e.nd_key + p + l, static_cast<size_t>(s));
  a += s;
  if (a + 8 > blksize) return false;
  ix_put32(buffer + a, e.nd_child);
  ix_put32(buffer + a + 4, e.nd_recaddr);
  *at = a + 8;
  return true;
}

// The entries of a node that is its kept block plus one inserted entry: the
// entries before it as they were, the new one and the one after it (counted
// against the new one) encoded, the rest as they were. Each unchanged entry
// is what encoding it would give, since its counts were the ones the block
// held. False when the kept block does not describe the node (then the
// caller encodes every entry).
bool splice_entries(const node_buf* node, int16_t keylen, bool compressed, int32_t blksize,
                    uint8_t* buffer) {
  const int32_t size = node->nd_imgsize;
  const int16_t p = node->nd_imgins;
  const int16_t count = node->nd_count;
  if (size < nd_header_size || size > blksize || p < 0 || p >= count) return false;
  const int16_t before = static_cast<int16_t>(count - 1);  // entries in the kept block
  const int32_t from = node->nd_imgoff[p];
  if (from < nd_header_size || from > size) return false;
  std::memcpy(buffer + nd_header_size, node->nd_image + nd_header_size,
              static_cast<size_t>(from - nd_header_size));
  int32_t at = from;
  if (!encode_entry(node, p, keylen, compressed, blksize, buffer, &at)) return false;
  if (p + 1 < count) {
    if (!encode_entry(node, static_cast<int16_t>(p + 1), keylen, compressed, blksize, buffer, &at))
      return false;
    // The rest follows the old entry at p, which is now entry p + 1.
    const int32_t rest = p + 1 <= before ? node->nd_imgoff[p + 1] : size;
    if (rest < from || rest > size || at + (size - rest) > blksize) return false;
    std::memcpy(buffer + at, node->nd_image + rest, static_cast<size_t>(size - rest));
    at += size - rest;
  }
  return at == node->nd_size;
}

}  // namespace

int16_t nd_encode(const node_buf* node, uint8_t* buffer) {
  const ix_slot* ix = node->nd_owner ? node->nd_owner : ix_cur;
  if (ix == nullptr) return kv_node_fit;
  const int16_t keylen = ix->ix_keylen;
  const int32_t blksize = ix->ix_blksize;
  const bool compressed = ix->ix_compress != 0;
  if (keylen < 1 || blksize < nd_header_size || node->nd_count < 0 ||
      node->nd_count > nd_max_entries)
    return kv_node_fit;
  ix_put32(buffer + 0, node->nd_next);
  ix_put32(buffer + 4, node->nd_prev);
  ix_put16(buffer + 8, node->nd_size);
  ix_put16(buffer + 10, node->nd_count);
  if (node->nd_imgsize >= 0 && splice_entries(node, keylen, compressed, blksize, buffer)) return 1;
  int32_t at = nd_header_size;
  for (int16_t i = 0; i < node->nd_count; ++i)
    if (!encode_entry(node, i, keylen, compressed, blksize, buffer, &at)) return kv_node_fit;
  if (at != node->nd_size) return kv_node_fit;
  return 1;
}

int16_t ix_put_key(const void* record, void* key, int16_t convert) {
  if (db_cur == nullptr || db_cur->db_fields == nullptr) return kv_bad_slot;
  if (ix_cur == nullptr || ix_cur->ix_fields == nullptr) return kv_no_index;
  cv_convert(record, key, db_cur->db_fields, ix_cur->ix_fields, cv_to_file, convert);
  return 1;
}

int16_t ix_get_key(const void* key, void* record, int16_t convert) {
  if (db_cur == nullptr || db_cur->db_fields == nullptr) return kv_bad_slot;
  if (ix_cur == nullptr || ix_cur->ix_fields == nullptr) return kv_no_index;
  cv_convert(key, record, db_cur->db_fields, ix_cur->ix_fields, cv_to_memory, convert);
  return 1;
}
