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
#include "engine/index/ndpool.h"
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

namespace {

// Whether counts read from a block are the ones nd_compress gives for the
// decoded key k against previous: the prefix cannot grow, the lead run ends
// where a different byte follows, and the trail run likewise. Any encoder
// may write other counts that decode to the same key; those are recounted.
bool canonical(const uint8_t* k, const uint8_t* previous, int32_t length, int32_t p, int32_t l,
               int32_t t) {
  if (previous != nullptr && p < length && k[p] == previous[p]) return false;
  const int32_t j = p + l;
  if (l > 0 && j > length - 1) return false;
  if (j < length - 1 && k[j] == k[j + 1]) return false;
  if (j < length - 2) {
    const int32_t e = length - 1 - t;
    // At least two bytes are stored here, so k[e] is the last stored one.
    if (e < j + 1 || k[e - 1] == k[e]) return false;
  } else if (t != 0) {
    return false;
  }
  return true;
}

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

int16_t nd_decode_key(const uint8_t** cursor, const uint8_t* block, const uint8_t* previous,
                      uint8_t* out, int16_t length, int16_t compressed, int16_t blksize) {
  int32_t p, l, t;
  const uint8_t* c =
      decode_key_at(*cursor, block + blksize, previous, out, length, compressed != 0, p, l, t);
  if (c == nullptr) return kv_bad_node;
  *cursor = c;
  return 1;
}

int16_t nd_decode(const uint8_t* block) {
  ix_slot* ix = ix_cur;
  if (ix == nullptr) return kv_bad_slot;
  const int16_t keylen = ix->ix_keylen;
  const int16_t blksize = ix->ix_blksize;
  const bool compressed = ix->ix_compress != 0;
  if (keylen < 1 || blksize < nd_header_size || blksize > nd_max_blksize) return kv_bad_node;
  const int16_t count = ix_get16(block + 10);
  // A negative count is as malformed as one above the slots.
  if (count < 0 || count > nd_max_entries) return kv_bad_node;
  node_buf* node = nd_get();
  if (node == nullptr) return kv_no_node;
  node->nd_next = ix_get32(block + 0);
  node->nd_prev = ix_get32(block + 4);
  node->nd_size = ix_get16(block + 8);
  node->nd_count = 0;
  const uint8_t* cursor = block + nd_header_size;
  const uint8_t* end = block + blksize;
  const uint8_t* previous = nullptr;
  // Keys side by side in the area when it can take them all at once.
  uint8_t* run = nullptr;
  if (take_run(node, keylen, count, &run) < 0) {
    nd_release(node);
    return kv_no_mem;
  }
  const int32_t stride = keylen + 1;
  int32_t recounted = 0;  // size change of the entries whose counts were recounted
  bool as_read = true;    // every entry encodes again to the bytes it came from
  for (int16_t i = 0; i < count; ++i) {
    node->nd_imgoff[i] = static_cast<int16_t>(cursor - block);
    uint8_t* key;
    if (run != nullptr) {
      key = run + i * stride;
      key[keylen] = 0;  // the area may have held keys of another length
    } else {
      key = nd_key_take(node, keylen);
      if (key == nullptr) {
        nd_release(node);
        return kv_no_mem;
      }
    }
    int32_t p, l, t;
    const uint8_t* c = decode_key_at(cursor, end, previous, key, keylen, compressed, p, l, t);
    if (c == nullptr || end - c < 8) {
      if (run == nullptr) nd_key_give(node, key, keylen);
      nd_release(node);
      return kv_bad_node;
    }
    cursor = c;
    nd_entry& e = node->nd_entries[i];
    e.nd_key = key;
    e.nd_child = ix_get32(cursor);
    e.nd_recaddr = ix_get32(cursor + 4);
    e.nd_counted = 0;
    if (compressed) {
      if (canonical(key, previous, keylen, p, l, t)) {
        e.nd_prefix = static_cast<uint8_t>(p);
        e.nd_lead = static_cast<uint8_t>(l);
        e.nd_trail = static_cast<uint8_t>(t);
        e.nd_counted = 1;
      } else {
        // Written back, the entry takes its recounted size, not the block's.
        recounted += nd_count_entry(e, previous, keylen) - (keylen - p - l - t);
        as_read = false;
      }
    }
    cursor += 8;
    node->nd_count = static_cast<int16_t>(i + 1);
    previous = key;
  }
  // The tree's fill rule works on nd_size; one that disagrees with the
  // entries would make it split or pack on false figures.
  if (node->nd_size != cursor - block) {
    nd_release(node);
    return kv_bad_node;
  }
  node->nd_imgoff[count] = node->nd_size;
  node->nd_imgins = -1;
  node->nd_imgsize = -1;
  if (as_read) {
    std::memcpy(node->nd_image, block, static_cast<size_t>(node->nd_size));
    node->nd_imgsize = node->nd_size;
  }
  node->nd_size = static_cast<int16_t>(node->nd_size + recounted);
  return node->nd_id;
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

int16_t nd_decoded_in(node_buf* node, const void* decoded) {
  const auto* h = static_cast<const nd_decoded_head*>(decoded);
  const int16_t keylen = h->keylen;
  const int16_t count = h->count;
  node->nd_next = h->next;
  node->nd_prev = h->prev;
  node->nd_size = h->size;
  node->nd_count = 0;
  const auto* entries = reinterpret_cast<const nd_entry*>(h + 1);
  const auto* keys = reinterpret_cast<const uint8_t*>(entries + count);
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
