// In-block search and insert. The block layout is drawn in ixfile.h.
//
// Every count and length read from a block is checked against the block's
// end before it is used, as the decoder does, so a damaged block gives
// kv_bad_node here and never a read or write outside the block.
#include "engine/index/ndblock.h"

#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/btree.h"
#include "engine/index/ndcodec.h"

namespace {

// (key, recaddr) against an entry's key and address, as the tree orders
// them; a search address of no_addr compares keys only.
int compare_at(const uint8_t* key, int32_t recaddr, const uint8_t* entry_key,
               int32_t entry_recaddr, int16_t length) {
  int d = ix_compare(key, entry_key, length);
  if (d == 0 && recaddr != no_addr) {
    if (recaddr < entry_recaddr) return -1;
    if (recaddr > entry_recaddr) return 1;
  }
  return d;
}

// Fixed-size entries: halving, with the keys read where they lie.
int16_t search_plain(const uint8_t* block, int16_t count, int16_t size, int16_t keylen,
                     const uint8_t* key, int32_t recaddr, int16_t* position, int32_t* child,
                     int32_t* recaddr_out, nd_block_hit* hit) {
  const int32_t width = keylen + 8;
  if (nd_header_size + count * width != size) return kv_bad_node;
  auto entry = [&](int32_t i) { return block + nd_header_size + i * width; };
  int16_t lo = 0, hi = count;
  while (lo < hi) {
    const auto mid = static_cast<int16_t>(lo + (hi - lo) / 2);
    const uint8_t* e = entry(mid);
    if (compare_at(key, recaddr, e, ix_get32(e + keylen + 4), keylen) > 0)
      lo = static_cast<int16_t>(mid + 1);
    else
      hi = mid;
  }
  const int16_t i = lo;
  int cmp = 1;
  int32_t child_i = no_addr;
  if (i < count) {
    const uint8_t* e = entry(i);
    cmp = compare_at(key, recaddr, e, ix_get32(e + keylen + 4), keylen);
    child_i = ix_get32(e + keylen);
  }
  int16_t k;
  const int16_t status = nd_settle(i, count, cmp, child_i, &k);
  *position = i;
  *child = count > 0 ? ix_get32(entry(k) + keylen) : no_addr;
  *recaddr_out = count > 0 ? ix_get32(entry(k) + keylen + 4) : no_addr;
  hit->at = static_cast<int16_t>(nd_header_size + i * width);
  hit->at_len = static_cast<int16_t>(i < count ? width : 0);
  return status;
}

// Where a key at position x of a compressed entry (counts p, l, t, stored
// bytes at `stored`, s of them) and the search key first differ, from x on
// (the two agree before x): that position, or length when they agree to the
// end. The lead and trail bytes are the ones the decoder fills them with.
int16_t first_difference(const uint8_t* key, int32_t x, const uint8_t* stored, int32_t p,
                         int32_t l, int32_t s, int16_t length) {
  const int32_t lead_end = p + l, stored_end = lead_end + s;
  for (; x < lead_end; ++x)
    if (key[x] != stored[0]) return static_cast<int16_t>(x);
  for (; x < stored_end; ++x)
    if (key[x] != stored[x - lead_end]) return static_cast<int16_t>(x);
  for (const uint8_t last = stored[s - 1]; x < length; ++x)
    if (key[x] != last) return static_cast<int16_t>(x);
  return length;
}

// The byte at position x of that entry's key.
uint8_t byte_at(int32_t x, const uint8_t* stored, int32_t p, int32_t l, int32_t s) {
  if (x < p + l) return stored[0];
  if (x < p + l + s) return stored[x - p - l];
  return stored[s - 1];
}

// Compressed entries: a key is its prefix of the key before it and its own
// bytes, so the entries are read in turn up to the first not below the
// search pair. Nothing is decoded: the search key agrees with the last key
// passed on its first `shared` bytes and is above it there, so an entry that
// shares more than that with the last key is below the search key too, and
// any other is compared from its prefix on, all its earlier bytes being the
// search key's own. The entry a search reports is that first one or the one
// before it, whose child and address were read on the way.
int16_t search_packed(const uint8_t* block, int16_t count, int16_t size, int16_t keylen,
                      const uint8_t* key, int32_t recaddr, int16_t* position, int32_t* child,
                      int32_t* recaddr_out, nd_block_hit* hit) {
  const uint8_t* const end = block + size;
  const uint8_t* cursor = block + nd_header_size;
  int32_t prev_child = no_addr, prev_addr = no_addr;
  int32_t child_i = no_addr, addr_i = no_addr;
  int cmp = 1;
  int16_t shared = 0;  // with the last key passed
  int16_t before = 0;
  int16_t at_len = 0;
  int16_t i = 0;
  for (; i < count; ++i) {
    const uint8_t* c = cursor;
    if (end - c < 3) return kv_bad_node;
    const int32_t p = c[0], l = c[1], t = c[2];
    c += 3;
    if (p + l + t > keylen || (p > 0 && i == 0) || ((l > 0 || t > 0) && c >= end))
      return kv_bad_node;
    const int32_t s = keylen - p - l - t;
    if (end - c < s + 8) return kv_bad_node;
    const uint8_t* stored = c;
    c += s;
    child_i = ix_get32(c);
    addr_i = ix_get32(c + 4);
    c += 8;
    before = shared;
    if (p > shared && shared < keylen) {
      cmp = 1;  // shares the last key's byte that is below the search key's
    } else {
      shared = first_difference(key, p, stored, p, l, s, keylen);
      if (shared < keylen)
        cmp = key[shared] < byte_at(shared, stored, p, l, s) ? -1 : 1;
      else
        cmp = recaddr == no_addr || recaddr == addr_i ? 0 : (recaddr < addr_i ? -1 : 1);
    }
    if (cmp <= 0) {
      at_len = static_cast<int16_t>(c - cursor);
      break;
    }
    cursor = c;
    prev_child = child_i;
    prev_addr = addr_i;
  }
  if (i == count) {
    // Every entry was read: the sizes must agree, as the decoder demands.
    if (cursor != end) return kv_bad_node;
    child_i = no_addr;
    before = shared;
  }
  int16_t k;
  const int16_t status = nd_settle(i, count, cmp, child_i, &k);
  *position = i;
  if (count == 0) {
    *child = *recaddr_out = no_addr;
  } else if (k == i) {
    *child = child_i;
    *recaddr_out = addr_i;
  } else {
    *child = prev_child;
    *recaddr_out = prev_addr;
  }
  hit->at = static_cast<int16_t>(cursor - block);
  hit->at_len = at_len;
  hit->before_shared = before;
  hit->at_shared = shared;
  return status;
}

// One compressed entry of key, which shares `prefix` bytes with the key
// before it, at out: its length.
int16_t put_packed(uint8_t* out, const uint8_t* key, int16_t prefix, int16_t keylen,
                   const uint8_t* pair) {
  int16_t l, t;
  const int16_t s = nd_compress_runs(key, prefix, keylen, &l, &t);
  out[0] = static_cast<uint8_t>(prefix);
  out[1] = static_cast<uint8_t>(l);
  out[2] = static_cast<uint8_t>(t);
  std::memcpy(out + 3, key + prefix + l, static_cast<size_t>(s));
  std::memcpy(out + 3 + s, pair, 8);
  return static_cast<int16_t>(3 + s + 8);
}

}  // namespace

int16_t nd_settle(int16_t i, int16_t count, int cmp, int32_t child_i, int16_t* k) {
  if (i == count) {
    *k = count > 0 ? static_cast<int16_t>(count - 1) : 0;
    return ix_after_leaf;
  }
  if (cmp == 0) {
    *k = i;
    return ix_found;
  }
  *k = child_i == no_addr ? i : (i > 0 ? static_cast<int16_t>(i - 1) : 0);
  return i > 0 ? ix_next : ix_before_all;
}

int16_t nd_block_search(const ix_slot* ix, const uint8_t* block, const uint8_t* key,
                        int32_t recaddr, int16_t* position, int32_t* child,
                        int32_t* recaddr_out, nd_block_hit* hit) {
  hit->ix = nullptr;
  const int16_t keylen = ix->ix_keylen;
  const int16_t blksize = ix->ix_blksize;
  if (keylen < 1 || keylen > nd_max_blksize || blksize < nd_header_size ||
      blksize > nd_max_blksize)
    return kv_bad_node;
  const int16_t count = ix_get16(block + 10);
  const int16_t size = ix_get16(block + 8);
  if (count < 0 || count > nd_max_entries || size < nd_header_size || size > blksize)
    return kv_bad_node;
  const int16_t r = ix->ix_compress
                        ? search_packed(block, count, size, keylen, key, recaddr, position,
                                        child, recaddr_out, hit)
                        : search_plain(block, count, size, keylen, key, recaddr, position,
                                       child, recaddr_out, hit);
  if (r < -1) return r;
  hit->ix = ix;
  hit->position = *position;
  hit->count = count;
  hit->size = size;
  return r;
}

int16_t nd_copy_search(const void* copy, const uint8_t* key, int32_t recaddr, int16_t* position,
                       int32_t* child, int32_t* recaddr_out) {
  const auto* h = static_cast<const nd_copy_head*>(copy);
  const auto* entries = reinterpret_cast<const nd_entry*>(h + 1);
  const auto* keys = reinterpret_cast<const uint8_t*>(entries + h->count);
  const int16_t keylen = h->keylen, count = h->count;
  const int32_t stride = keylen + 1;
  auto cmp_at = [&](int32_t i) {
    return compare_at(key, recaddr, keys + i * stride, entries[i].nd_recaddr, keylen);
  };
  int16_t lo = 0, hi = count;
  while (lo < hi) {
    const auto mid = static_cast<int16_t>(lo + (hi - lo) / 2);
    if (cmp_at(mid) > 0)
      lo = static_cast<int16_t>(mid + 1);
    else
      hi = mid;
  }
  const int16_t i = lo;
  int16_t k;
  const int16_t status = nd_settle(i, count, i < count ? cmp_at(i) : 1,
                                   i < count ? entries[i].nd_child : no_addr, &k);
  *position = i;
  *child = count > 0 ? entries[k].nd_child : no_addr;
  *recaddr_out = count > 0 ? entries[k].nd_recaddr : no_addr;
  return status;
}

int16_t nd_block_insert(const ix_slot* ix, uint8_t* block, const nd_block_hit* hit,
                        const uint8_t* key, int32_t recaddr) {
  const int16_t keylen = ix->ix_keylen;
  const int16_t p = hit->position;
  if (hit->ix != ix || p <= 0 || p > hit->count || hit->count >= nd_max_entries ||
      ix_get16(block + 10) != hit->count || ix_get16(block + 8) != hit->size)
    return 0;
  uint8_t pair[8];
  ix_put32(pair, no_addr);
  ix_put32(pair + 4, recaddr);
  // The new entry and its right neighbour, as they will stand, in a buffer
  // of their own first: the neighbour's key may lie in the block itself.
  uint8_t fresh[2 * (nd_max_blksize + 11)];
  int32_t len;
  const uint8_t* found = hit->at_len > 0 ? block + hit->at : nullptr;
  if (ix->ix_compress) {
    len = put_packed(fresh, key, hit->before_shared, keylen, pair);
    if (found != nullptr) {
      // The key at the position begins as the search key does.
      uint8_t old_key[nd_max_blksize];
      int32_t cp, cl, ct;
      const uint8_t* c = nd_codec::decode_key_at(found, block + hit->size, key, old_key, keylen,
                                                 true, cp, cl, ct);
      if (c == nullptr) return 0;
      len += put_packed(fresh + len, old_key, hit->at_shared, keylen, c);
    }
  } else {
    std::memcpy(fresh, key, static_cast<size_t>(keylen));
    std::memcpy(fresh + keylen, pair, 8);
    len = keylen + 8;
    if (found != nullptr) {
      std::memcpy(fresh + len, found, static_cast<size_t>(hit->at_len));
      len += hit->at_len;
    }
  }
  const int32_t tail = hit->at + hit->at_len;
  const int32_t size = hit->size + len - hit->at_len;
  // An overfull node splits, which the pool does.
  if (size > ix->ix_blksize) return 0;
  std::memmove(block + hit->at + len, block + tail, static_cast<size_t>(hit->size - tail));
  std::memcpy(block + hit->at, fresh, static_cast<size_t>(len));
  ix_put16(block + 8, static_cast<int16_t>(size));
  ix_put16(block + 10, static_cast<int16_t>(hit->count + 1));
  return 1;
}
