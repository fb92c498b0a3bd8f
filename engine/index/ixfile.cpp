// Index file header and node codec. The byte layout is drawn in ixfile.h.
//
// Everything here is little-endian and assembled byte by byte, so the files
// are the same on every host. The decoder trusts nothing in a block: every
// count and length is checked against the block's end before it is used, so
// a corrupt block yields -223 and never a read outside the block. Nothing
// here reads or writes a file or takes a pool buffer: the node pool does that
// and hands the codec the bytes and the buffer to fill.
#include "engine/index/ixfile.h"

#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/ndcodec.h"
#include "engine/index/ndrules.h"
#include "engine/storage/vf.h"

using nd_codec::copy_few;
using nd_codec::decode_key_at;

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
         node->nd_count * static_cast<int32_t>(sizeof(uint64_t) + sizeof(nd_entry) + keylen + 1);
}

void nd_decoded_out(const node_buf* node, int16_t keylen, void* out) {
  auto* h = static_cast<nd_decoded_head*>(out);
  // Sorted keys all share what the first and the last share.
  int16_t shared = 0;
  if (node->nd_count > 0) {
    const uint8_t* first = node->nd_entries[0].nd_key;
    const uint8_t* last = node->nd_entries[node->nd_count - 1].nd_key;
    while (shared < keylen && shared < 255 && first[shared] == last[shared]) ++shared;
  }
  *h = {node->nd_next,
        node->nd_prev,
        node->nd_size,
        node->nd_count,
        keylen,
        static_cast<uint8_t>(shared),
        0};
  auto* words = const_cast<uint64_t*>(nd_decoded_words(h));
  auto* entries = const_cast<nd_entry*>(nd_decoded_entries(h));
  auto* keys = const_cast<uint8_t*>(nd_decoded_keys(h));
  std::memcpy(entries, node->nd_entries, sizeof(nd_entry) * static_cast<size_t>(node->nd_count));
  const size_t stride = static_cast<size_t>(keylen) + 1;
  for (int16_t i = 0; i < node->nd_count; ++i) {
    entries[i].nd_key = nullptr;
    std::memcpy(keys + i * stride, node->nd_entries[i].nd_key, stride);
    words[i] =
        nd_key_word(node->nd_entries[i].nd_key + shared, static_cast<int16_t>(keylen - shared));
  }
}

namespace {

// Entry i of node at buffer + *at; false when it does not fit the block.
bool encode_entry(const node_buf* node, int16_t i, const nd_shape& shape, uint8_t* buffer,
                  int32_t* at) {
  const nd_entry& e = node->nd_entries[i];
  if (e.nd_key == nullptr) return false;
  nd_counts c;
  if (shape.compress) {
    if (e.nd_counted)
      c = nd_counts{e.nd_prefix, e.nd_lead, e.nd_trail};
    else
      c = nd_count(shape, e.nd_key, i > 0 ? node->nd_entries[i - 1].nd_key : nullptr);
  }
  const int32_t w =
      nd_put_entry(shape, buffer + *at, shape.blksize - *at, e.nd_key, c, e.nd_child, e.nd_recaddr);
  if (w < 0) return false;
  *at += w;
  return true;
}

// The entries of a node that is its kept block plus one inserted entry: the
// entries before it as they were, the new one and the one after it (counted
// against the new one) encoded, the rest as they were. Each unchanged entry
// is what encoding it would give, since its counts were the ones the block
// held. False when the kept block does not describe the node (then the
// caller encodes every entry).
bool splice_entries(const node_buf* node, const nd_shape& shape, uint8_t* buffer) {
  const int32_t blksize = shape.blksize;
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
  if (!encode_entry(node, p, shape, buffer, &at)) return false;
  if (p + 1 < count) {
    if (!encode_entry(node, static_cast<int16_t>(p + 1), shape, buffer, &at)) return false;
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
  if (keylen < 1 || blksize < nd_header_size || node->nd_count < 0 ||
      node->nd_count > nd_max_entries)
    return kv_node_fit;
  ix_put32(buffer + 0, node->nd_next);
  ix_put32(buffer + 4, node->nd_prev);
  ix_put16(buffer + 8, node->nd_size);
  ix_put16(buffer + 10, node->nd_count);
  const nd_shape shape = nd_shape_of(ix);
  if (node->nd_imgsize >= 0 && splice_entries(node, shape, buffer)) return 1;
  int32_t at = nd_header_size;
  for (int16_t i = 0; i < node->nd_count; ++i)
    if (!encode_entry(node, i, shape, buffer, &at)) return kv_node_fit;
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

}  // namespace

int16_t nd_block_count(const uint8_t* block, int16_t keylen, int16_t blksize) {
  if (keylen < 1 || blksize < nd_header_size || blksize > nd_max_blksize) return kv_bad_node;
  const int16_t count = ix_get16(block + 10);
  // A negative count is as malformed as one above the slots.
  if (count < 0 || count > nd_max_entries) return kv_bad_node;
  return count;
}

int16_t nd_decode(node_buf* node, const uint8_t* block, int16_t keylen, int16_t blksize,
                  bool compressed) {
  const int16_t count = nd_block_count(block, keylen, blksize);
  if (count < 0) return count;
  node->nd_next = ix_get32(block + 0);
  node->nd_prev = ix_get32(block + 4);
  node->nd_size = ix_get16(block + 8);
  node->nd_count = 0;
  const uint8_t* cursor = block + nd_header_size;
  const uint8_t* end = block + blksize;
  const uint8_t* previous = nullptr;
  int32_t recounted = 0;  // size change of the entries whose counts were recounted
  bool as_read = true;    // every entry encodes again to the bytes it came from
  for (int16_t i = 0; i < count; ++i) {
    node->nd_imgoff[i] = static_cast<int16_t>(cursor - block);
    nd_entry& e = node->nd_entries[i];
    uint8_t* key = e.nd_key;
    int32_t p, l, t;
    const uint8_t* c = decode_key_at(cursor, end, previous, key, keylen, compressed, p, l, t);
    if (c == nullptr || end - c < 8) return kv_bad_node;
    cursor = c;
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
  if (node->nd_size != cursor - block) return kv_bad_node;
  node->nd_imgoff[count] = node->nd_size;
  node->nd_imgins = -1;
  node->nd_imgsize = -1;
  if (as_read) {
    std::memcpy(node->nd_image, block, static_cast<size_t>(node->nd_size));
    node->nd_imgsize = node->nd_size;
  }
  node->nd_size = static_cast<int16_t>(node->nd_size + recounted);
  return 1;
}
