// In-block search and insert. The block layout is drawn in ixfile.h.
//
// Every count and length read from a block is checked against the block's
// end before it is used, as the decoder does, so a damaged block gives
// kv_bad_node here and never a read or write outside the block.
#include "engine/index/ndblock.h"

#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/ndcodec.h"
#include "engine/index/ndrules.h"

namespace {

// (key, recaddr) against an entry's key and address, as the tree orders
// them.
int compare_at(const uint8_t* key, int32_t recaddr, const uint8_t* entry_key, int32_t entry_recaddr,
               int16_t length) {
  return ix_order(ix_compare(key, entry_key, length), recaddr, entry_recaddr);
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
int16_t first_difference(const uint8_t* key, int32_t x, const uint8_t* stored, int32_t p, int32_t l,
                         int32_t s, int16_t length) {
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

// Hints beside a compressed block: some of its entries, each with its
// position, offset and whole key, in entry order; the keys follow the head,
// keylen bytes each. A search starts at the last hinted entry below the
// search pair instead of at the first entry, and leaves a hint at an entry
// it compared (whose key it then knows) every hint_gap entries.
constexpr int16_t hint_most = 16;
constexpr int16_t hint_gap = 8;

struct hint_head {
  int16_t count;
  int16_t spare;
  struct {
    int16_t index;
    int16_t offset;
  } at[hint_most];
};

uint8_t* hint_key(hint_head* h, int32_t n, int16_t keylen) {
  return reinterpret_cast<uint8_t*>(h + 1) + n * keylen;
}

// The parts of the compressed entry at c, checked against the block's end:
// counts, stored bytes and the child-and-address pair. False when it does
// not fit or its counts cannot be (a prefix in the first entry included).
struct packed_entry {
  int32_t p, l, t, s;
  const uint8_t* stored;
  const uint8_t* pair;
  const uint8_t* next;
};

inline bool read_entry(const uint8_t* c, const uint8_t* end, int16_t keylen, bool first,
                       packed_entry* e) {
  if (end - c < 3) return false;
  e->p = c[0];
  e->l = c[1];
  e->t = c[2];
  c += 3;
  if (e->p + e->l + e->t > keylen || (e->p > 0 && first) || ((e->l > 0 || e->t > 0) && c >= end))
    return false;
  e->s = keylen - e->p - e->l - e->t;
  if (end - c < e->s + 8) return false;
  e->stored = c;
  e->pair = c + e->s;
  e->next = e->pair + 8;
  return true;
}

// Where the search may start: the last hinted entry below the search pair,
// as its position, and the cursor, shared count and pair past it; false to
// start at the first entry. Hints that do not fit the block are dropped.
bool start_at_hint(hint_head* h, const uint8_t* block, int16_t count, int16_t size, int16_t keylen,
                   const uint8_t* key, int32_t recaddr, int16_t* n_out, int16_t* i,
                   const uint8_t** cursor, int16_t* shared, const uint8_t** pair) {
  const uint8_t* const end = block + size;
  packed_entry e;
  int16_t lo = 0, hi = h->count;
  int16_t lo_shared = 0;
  const uint8_t* lo_pair = nullptr;
  const uint8_t* lo_next = nullptr;
  while (lo < hi) {
    const auto mid = static_cast<int16_t>(lo + (hi - lo) / 2);
    const int16_t index = h->at[mid].index, offset = h->at[mid].offset;
    if (index < 0 || index >= count || offset < nd_header_size || offset >= size ||
        !read_entry(block + offset, end, keylen, index == 0, &e)) {
      h->count = 0;
      return false;
    }
    const uint8_t* k = hint_key(h, mid, keylen);
    int16_t d = 0;
    while (d < keylen && key[d] == k[d]) ++d;
    const int32_t addr = ix_get32(e.pair);
    const int c = d < keylen ? (key[d] < k[d] ? -1 : 1) : ix_order(0, recaddr, addr);
    if (c > 0) {
      lo = static_cast<int16_t>(mid + 1);
      lo_shared = d;
      lo_pair = e.pair;
      lo_next = e.next;
    } else {
      hi = mid;
    }
  }
  *n_out = lo;
  if (lo == 0) return false;
  *i = static_cast<int16_t>(h->at[lo - 1].index + 1);
  *cursor = lo_next;
  *shared = lo_shared;
  *pair = lo_pair;
  return true;
}

// The search pair against the compressed entry e (address addr), whose key
// agrees with the search key before e.p: the sign, and in *shared where the
// two keys first differ (keylen when they agree to the end).
int compare_packed(const uint8_t* key, int32_t recaddr, const packed_entry& e, int32_t addr,
                   int16_t keylen, int16_t* shared) {
  *shared = first_difference(key, e.p, e.stored, e.p, e.l, e.s, keylen);
  if (*shared < keylen) return key[*shared] < byte_at(*shared, e.stored, e.p, e.l, e.s) ? -1 : 1;
  return ix_order(0, recaddr, addr);
}

// A hint at the entry at cursor (position i, whose key begins with the
// search key's bytes it shares with the key before it) as hint n of h, the
// later ones moved up.
void add_hint(hint_head* h, int16_t n, int16_t i, const uint8_t* block, const uint8_t* cursor,
              const uint8_t* end, const uint8_t* key, int16_t keylen) {
  std::memmove(&h->at[n + 1], &h->at[n], sizeof h->at[0] * static_cast<size_t>(h->count - n));
  std::memmove(hint_key(h, n + 1, keylen), hint_key(h, n, keylen),
               static_cast<size_t>(keylen) * static_cast<size_t>(h->count - n));
  int32_t p, l, t;
  nd_codec::decode_key_at(cursor, end, key, hint_key(h, n, keylen), keylen, true, p, l, t);
  h->at[n] = {i, static_cast<int16_t>(cursor - block)};
  ++h->count;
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
                      hint_head* hints, const uint8_t* key, int32_t recaddr, int16_t* position,
                      int32_t* child, int32_t* recaddr_out, nd_block_hit* hit) {
  const uint8_t* const end = block + size;
  const uint8_t* cursor = block + nd_header_size;
  int32_t prev_child = no_addr, prev_addr = no_addr;
  int32_t child_i = no_addr, addr_i = no_addr;
  int cmp = 1;
  int16_t shared = 0;  // with the last key passed
  int16_t before = 0;
  int16_t at_len = 0;
  int16_t i = 0;
  int16_t next_hint = 0;          // where a new hint goes in the hints
  int16_t last_hint = -hint_gap;  // position of the last hinted entry passed
  if (hints != nullptr) {
    const uint8_t* pair = nullptr;
    if (start_at_hint(hints, block, count, size, keylen, key, recaddr, &next_hint, &i, &cursor,
                      &shared, &pair)) {
      prev_child = ix_get32(pair);
      prev_addr = ix_get32(pair + 4);
      last_hint = static_cast<int16_t>(i - 1);
    }
  }
  for (; i < count; ++i) {
    packed_entry e;
    if (!read_entry(cursor, end, keylen, i == 0, &e)) return kv_bad_node;
    child_i = ix_get32(e.pair);
    addr_i = ix_get32(e.pair + 4);
    before = shared;
    // An entry that shares the last key's byte that is below the search
    // key's is below it too; any other is compared.
    const bool compared = e.p <= shared || shared >= keylen;
    cmp = compared ? compare_packed(key, recaddr, e, addr_i, keylen, &shared) : 1;
    // Its key is the search key's first e.p bytes and its own: a hint.
    if (compared && hints != nullptr && cmp > 0 && i - last_hint >= hint_gap &&
        hints->count < hint_most) {
      add_hint(hints, next_hint, i, block, cursor, end, key, keylen);
      next_hint = static_cast<int16_t>(next_hint + 1);
      last_hint = i;
    }
    if (cmp <= 0) {
      at_len = static_cast<int16_t>(e.next - cursor);
      break;
    }
    cursor = e.next;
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
  // The entry reported: the one at the position, or the one before it.
  const bool at_i = k == i;
  *child = count == 0 ? no_addr : at_i ? child_i : prev_child;
  *recaddr_out = count == 0 ? no_addr : at_i ? addr_i : prev_addr;
  hit->at = static_cast<int16_t>(cursor - block);
  hit->at_len = at_len;
  hit->before_shared = before;
  hit->at_shared = shared;
  return status;
}

// One compressed entry of key, which shares `prefix` bytes with the key
// before it, at out (room enough for any entry): its length.
int16_t put_packed(const nd_shape& shape, uint8_t* out, const uint8_t* key, int16_t prefix,
                   int32_t child, int32_t recaddr) {
  nd_counts c;
  c.prefix = prefix;
  nd_compress_runs(key, prefix, shape.keylen, &c.lead, &c.trail);
  return static_cast<int16_t>(
      nd_put_entry(shape, out, nd_max_blksize + nd_packed_extra, key, c, child, recaddr));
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

int32_t nd_hints_size(int16_t keylen) {
  return static_cast<int32_t>(sizeof(hint_head)) + hint_most * static_cast<int32_t>(keylen);
}

int16_t nd_block_search(const ix_slot* ix, const uint8_t* block, void* hints, const uint8_t* key,
                        int32_t recaddr, int16_t* position, int32_t* child, int32_t* recaddr_out,
                        nd_block_hit* hit) {
  hit->ix = nullptr;
  const int16_t keylen = ix->ix_keylen;
  const int16_t blksize = ix->ix_blksize;
  if (keylen < 1 || keylen > nd_max_blksize || blksize < nd_header_size || blksize > nd_max_blksize)
    return kv_bad_node;
  const int16_t count = ix_get16(block + 10);
  const int16_t size = ix_get16(block + 8);
  if (count < 0 || count > nd_max_entries || size < nd_header_size || size > blksize)
    return kv_bad_node;
  const int16_t r = ix->ix_compress
                        ? search_packed(block, count, size, keylen, static_cast<hint_head*>(hints),
                                        key, recaddr, position, child, recaddr_out, hit)
                        : search_plain(block, count, size, keylen, key, recaddr, position, child,
                                       recaddr_out, hit);
  if (r < 0) return r;
  hit->ix = ix;
  hit->position = *position;
  hit->count = count;
  hit->size = size;
  return r;
}

int16_t nd_decoded_search(const void* decoded, const uint8_t* key, int32_t recaddr,
                          int16_t* position, int32_t* child, int32_t* recaddr_out) {
  const auto* h = static_cast<const nd_decoded_head*>(decoded);
  const uint64_t* words = nd_decoded_words(h);
  const nd_entry* entries = nd_decoded_entries(h);
  const uint8_t* keys = nd_decoded_keys(h);
  const int16_t keylen = h->keylen, count = h->count;
  const int32_t stride = keylen + 1;
  auto cmp_at = [&](int32_t i) {
    const int c = ix_compare(key, keys + i * stride, keylen);
    return c != 0 ? c : ix_order(0, recaddr, entries[i].nd_recaddr);
  };
  // The words lie together, a few lines in all: every line is asked for at
  // once, and the halving on them has no branch to mispredict. Only entries
  // whose word equals the search key's are compared in full. A search key
  // that differs from the node's shared prefix is below or above them all.
  for (int32_t at = 0; at < count * 8; at += 64)
    __builtin_prefetch(reinterpret_cast<const uint8_t*>(words) + at);
  const int16_t shared = h->shared;
  const int against_shared = shared > 0 && count > 0 ? ix_compare(key, keys, shared) : 0;
  const uint64_t probe = nd_key_word(key + shared, static_cast<int16_t>(keylen - shared));
  // First word not below the probe, then the first above it.
  auto bound = [&](bool above) {
    int32_t base = 0, n = count;
    while (n > 1) {
      const int32_t half = n / 2;
      const uint64_t w = words[base + half - 1];
      base = (above ? w <= probe : w < probe) ? base + half : base;
      n -= half;
    }
    if (n == 1 && (above ? words[base] <= probe : words[base] < probe)) ++base;
    return base;
  };
  int16_t lo = 0, hi = 0;
  if (against_shared > 0) {
    lo = hi = count;
  } else if (against_shared == 0) {
    lo = static_cast<int16_t>(bound(false));
    hi = lo < count && words[lo] == probe ? static_cast<int16_t>(bound(true)) : lo;
  }
  while (lo < hi) {
    const auto mid = static_cast<int16_t>(lo + (hi - lo) / 2);
    if (cmp_at(mid) > 0)
      lo = static_cast<int16_t>(mid + 1);
    else
      hi = mid;
  }
  const int16_t i = lo;
  int16_t k;
  const int16_t status =
      nd_settle(i, count, i < count ? cmp_at(i) : 1, i < count ? entries[i].nd_child : no_addr, &k);
  *position = i;
  *child = count > 0 ? entries[k].nd_child : no_addr;
  *recaddr_out = count > 0 ? entries[k].nd_recaddr : no_addr;
  return status;
}

int16_t nd_block_insert(const ix_slot* ix, uint8_t* block, void* hints, const nd_block_hit* hit,
                        const uint8_t* key, int32_t recaddr) {
  const int16_t keylen = ix->ix_keylen;
  const int16_t p = hit->position;
  if (hit->ix != ix || p <= 0 || p > hit->count || hit->count >= nd_max_entries ||
      ix_get16(block + 10) != hit->count || ix_get16(block + 8) != hit->size)
    return 0;
  const nd_shape shape = nd_shape_of(ix);
  // The new entry and its right neighbour, as they will stand, in a buffer
  // of their own first: the neighbour's key may lie in the block itself.
  uint8_t fresh[2 * (nd_max_blksize + nd_packed_extra)];
  int32_t len;
  const uint8_t* found = hit->at_len > 0 ? block + hit->at : nullptr;
  int32_t first_len;  // the new entry's bytes
  if (ix->ix_compress) {
    len = first_len = put_packed(shape, fresh, key, hit->before_shared, no_addr, recaddr);
    if (found != nullptr) {
      // The key at the position begins as the search key does.
      uint8_t old_key[nd_max_blksize];
      int32_t cp, cl, ct;
      const uint8_t* c =
          nd_codec::decode_key_at(found, block + hit->size, key, old_key, keylen, true, cp, cl, ct);
      if (c == nullptr) return 0;
      len += put_packed(shape, fresh + len, old_key, hit->at_shared, ix_get32(c), ix_get32(c + 4));
    }
  } else {
    len = first_len = nd_put_entry(shape, fresh, sizeof fresh, key, nd_counts{}, no_addr, recaddr);
    if (found != nullptr) {
      std::memcpy(fresh + len, found, static_cast<size_t>(hit->at_len));
      len += hit->at_len;
    }
  }
  const int32_t tail = hit->at + hit->at_len;
  const int32_t size = hit->size + len - hit->at_len;
  // An overfull node splits, which the pool does.
  if (nd_is_overfull(shape, size)) return 0;
  std::memmove(block + hit->at + len, block + tail, static_cast<size_t>(hit->size - tail));
  std::memcpy(block + hit->at, fresh, static_cast<size_t>(len));
  // The hinted entries from the position on are one further and stand
  // where the tail moved; the one at the position follows the new entry.
  if (auto* h = static_cast<hint_head*>(hints); h != nullptr && ix->ix_compress) {
    for (int16_t n = 0; n < h->count; ++n) {
      if (h->at[n].index < p) continue;
      h->at[n].offset = static_cast<int16_t>(
          h->at[n].index == p ? hit->at + first_len : h->at[n].offset + len - hit->at_len);
      ++h->at[n].index;
    }
  }
  ix_put16(block + 8, static_cast<int16_t>(size));
  ix_put16(block + 10, static_cast<int16_t>(hit->count + 1));
  return 1;
}
