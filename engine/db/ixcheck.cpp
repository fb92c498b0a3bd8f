#include "engine/db/ixcheck.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/ixfile.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"

namespace {

constexpr size_t text_room = 240;

// A growing array of fixed-size items, from vf_alloc.
struct pile {
  uint8_t* data = nullptr;
  size_t stride = 0;
  size_t count = 0;
  size_t room = 0;

  uint8_t* at(size_t i) const { return data + i * stride; }
  // Room for one more item, or null when memory is short.
  uint8_t* push() {
    if (count == room) {
      size_t grown = room == 0 ? 256 : room * 2;
      auto* bigger = static_cast<uint8_t*>(vf_alloc(grown * stride));
      if (bigger == nullptr) return nullptr;
      if (data != nullptr) std::memcpy(bigger, data, count * stride);
      vf_free(data);
      data = bigger;
      room = grown;
    }
    return at(count++);
  }
  void clear() {
    vf_release(data);
    count = room = 0;
  }
};

// A pair as the tree orders it, stored as record address (4 bytes, native)
// then key (keylen bytes).
int compare_pairs(const uint8_t* a, const uint8_t* b, int16_t keylen) {
  int c = std::memcmp(a + 4, b + 4, static_cast<size_t>(keylen));
  if (c != 0) return c < 0 ? -1 : 1;
  int32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t pair_addr(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct gather {
  pile* pairs;
  int16_t number;
  int16_t keylen;
};

// Visitor of the data walk: the pair each record should have in the index.
int16_t gather_pair(void* context, const db_rec* rec) {
  auto* g = static_cast<gather*>(context);
  if (ix_select(g->number) < 0) return kv_no_index;
  uint8_t* p = g->pairs->push();
  if (p == nullptr) return kv_no_mem;
  std::memcpy(p, &rec->addr, 4);
  cv_put_key(rec->body, p + 4, 1);
  return 1;
}

// With compare, one progress line covers both passes: the walk over the
// data file fills its first half, the reading of the tree the second.
struct halves {
  db_progress_fn progress;
  void* context;
};
void first_half(void* context, int64_t done, int64_t total) {
  auto* h = static_cast<halves*>(context);
  h->progress(h->context, done, 2 * total);
}

class checker {
 public:
  checker(int16_t k, const char* label, ck_report_fn report, void* context)
      : k_(k), label_(label), report_(report), context_(context) {}
  int16_t calls_for = 0;

  void finding(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[text_room];
    int used = std::snprintf(text, sizeof text, "index %d (%s): ", k_, label_);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, args);
    va_end(args);
    calls_for = ck_rebuild;
    if (report_ != nullptr) report_(context_, ck_rebuild, k_, text);
  }

 private:
  int16_t k_;
  const char* label_;
  ck_report_fn report_;
  void* context_;
};

struct tree_walk {
  file_id file = -1;
  int32_t size = 0;
  ix_header h{};
  int16_t keylen = 0;
  int32_t blocks = 0;        // node blocks that can exist: below ih_end and inside the file
  uint8_t* seen = nullptr;   // one bit per block
  uint8_t* block = nullptr;  // one block
  bool mark(int32_t b) {
    uint8_t bit = static_cast<uint8_t>(1u << (b & 7));
    if (seen[b >> 3] & bit) return false;
    seen[b >> 3] |= bit;
    return true;
  }
};

}  // namespace

int16_t ix_check(int16_t slot, int16_t k, int16_t compare, ck_report_fn report, void* context,
                 db_progress_fn progress, void* progress_context, ix_leaf_fn leaf,
                 ix_check_info* info) {
  *info = {};
  int16_t r = db_select_ix(slot, k);
  if (r < 0) return r;
  const int16_t keylen = ix_cur->ix_keylen;
  const char* key_name = db_cur->db_keynames ? db_cur->db_keynames + k * db_key_name_size : "";
  char label[db_key_name_size + 40];
  std::snprintf(label, sizeof label, "%s%s%s", key_name[0] ? key_name : "", key_name[0] ? ", " : "",
                ix_cur->ix_name);
  checker ck(k, label, report, context);
  const size_t stride = 4 + static_cast<size_t>(keylen);

  // The pairs the records call for, sorted as the tree keeps them.
  pile expected{nullptr, stride, 0, 0};
  uint32_t* order = nullptr;
  if (compare) {
    gather g{&expected, k, keylen};
    db_walk_state ws;
    halves half{progress, progress_context};
    r = db_walk(slot, gather_pair, &g, progress ? first_half : nullptr, &half, &ws);
    if (r < 0) {
      expected.clear();
      return r;
    }
    order = static_cast<uint32_t*>(vf_alloc(sizeof(uint32_t) * (expected.count + 1)));
    if (order == nullptr) {
      expected.clear();
      return kv_no_mem;
    }
    for (size_t i = 0; i < expected.count; ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order, order + expected.count, [&](uint32_t a, uint32_t b) {
      return compare_pairs(expected.at(a), expected.at(b), keylen) < 0;
    });
  }
  size_t next_expected = 0;  // merge position in order
  int32_t missing = 0, extra = 0, first_missing = no_addr, first_extra = no_addr;
  int32_t extra_entries = 0;

  tree_walk t;
  t.keylen = keylen;
  pile parents{nullptr, 4 + stride, 0, 0};   // child block + pair, from the level above
  pile children{nullptr, 4 + stride, 0, 0};  // the same, gathered on this level
  uint8_t* prev_pair = static_cast<uint8_t*>(vf_alloc(stride));
  uint8_t* pair = static_cast<uint8_t*>(vf_alloc(stride));
  uint8_t* prev_key = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(keylen) + 1));
  t.block = static_cast<uint8_t*>(vf_alloc(nd_max_blksize));
  int16_t result = 0;
  auto finish = [&](int16_t code) {
    if (t.file >= 0) vf_close(t.file);
    vf_free(t.seen);
    vf_free(t.block);
    vf_free(prev_pair);
    vf_free(pair);
    vf_free(prev_key);
    parents.clear();
    children.clear();
    expected.clear();
    vf_free(order);
    db_select(slot);
    return code < 0 ? code : ck.calls_for;
  };
  if (prev_pair == nullptr || pair == nullptr || prev_key == nullptr || t.block == nullptr)
    return finish(kv_no_mem);

  db_select_ix(slot, k);
  t.file = vf_open_read(ix_cur->ix_name);
  if (t.file < 0) {
    t.file = -1;
    info->why = dos_last_error();
    // Without a handle nothing can be told about the file: the check stops.
    if (vf_open_failure(0) < 0) return finish(kv_no_park);
    ck.finding("the index file cannot be opened (%s)",
               info->why == dos_err_not_found ? "missing" : dos_error_text(info->why));
    return finish(0);
  }
  info->exists = 1;
  t.size = vf_size(t.file);
  info->bytes = t.size;
  uint8_t head[ix_header_size];
  if (t.size < ix_header_size || vf_read(t.file, 0, head, ix_header_size) != ix_header_size) {
    ck.finding("the header cannot be read (%" PRId32 " bytes)", t.size);
    return finish(0);
  }
  ix_header_decode(head, &t.h);
  const ix_header& h = t.h;
  if (h.ih_magic != ih_magic_tag) {
    ck.finding("not an index file (wrong tag)");
    return finish(0);
  }
  if (h.ih_version != ih_current_version) {
    ck.finding("unknown version %" PRId32, h.ih_version);
    return finish(0);
  }
  if (h.ih_keylen != keylen) {
    ck.finding("key length %d, the key descriptor says %d", h.ih_keylen, keylen);
    return finish(0);
  }
  if ((h.ih_compress != 0 && h.ih_compress != 1) || h.ih_blksize > nd_max_blksize ||
      h.ih_blksize < ix_min_blksize(keylen, h.ih_compress) || h.ih_first < 1 ||
      h.ih_end < h.ih_first) {
    ck.finding("header fields out of range (block size %d, compress %d, blocks %" PRId32
               "..%" PRId32 ")",
               h.ih_blksize, h.ih_compress, h.ih_first, h.ih_end);
    return finish(0);
  }
  const int16_t bs = h.ih_blksize;
  t.blocks = static_cast<int32_t>(std::min<int64_t>(h.ih_end, t.size / bs));
  t.seen = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(t.blocks) / 8 + 1));
  if (t.seen == nullptr) return finish(kv_no_mem);

  // Reads and decodes block b into the node's fields; entries are walked by
  // the caller. false after a finding.
  int32_t blocks_read = 0;
  auto load = [&](int32_t b, int16_t level) {
    if (b < h.ih_first || b >= t.blocks) {
      ck.finding("level %d names block %" PRId32 ", outside the nodes (%" PRId32 "..%" PRId32 ")",
                 level, b, h.ih_first, t.blocks - 1);
      return false;
    }
    if (!t.mark(b)) {
      ck.finding("block %" PRId32 " is reached twice", b);
      return false;
    }
    if (vf_read(t.file, b * static_cast<int32_t>(bs), t.block, static_cast<uint16_t>(bs)) != bs) {
      ck.finding("block %" PRId32 " cannot be read", b);
      return false;
    }
    if (progress != nullptr && ++blocks_read % 256 == 0)
      progress(progress_context, (compare ? t.size : 0) + int64_t{b} * bs,
               (compare ? 2 : 1) * int64_t{t.size});
    return true;
  };

  bool have_prev = false;
  bool leaf_level = false;
  int32_t leftmost = h.ih_root;
  int16_t level = 0;
  if (h.ih_root != no_addr) {
    for (;; ++level) {
      if (level >= ix_max_levels) {
        ck.finding("more than %d levels", ix_max_levels);
        return finish(0);
      }
      children.count = 0;
      have_prev = false;
      int32_t prev_block = no_addr;
      size_t j = 0;  // node number on this level
      for (int32_t b = leftmost; b != no_addr; ++j) {
        if (!load(b, level)) return finish(0);
        const uint8_t* blk = t.block;
        const int32_t next = ix_get32(blk), prev = ix_get32(blk + 4);
        const int16_t nsize = ix_get16(blk + 8), count = ix_get16(blk + 10);
        if (prev != prev_block) {
          ck.finding("block %" PRId32 " points back to %" PRId32
                     ", not to its left neighbour %" PRId32,
                     b, prev, prev_block);
          return finish(0);
        }
        if (count < 1 || count > nd_max_entries) {
          ck.finding("block %" PRId32 " holds %d entries", b, count);
          return finish(0);
        }
        if (level > 0 && (j >= parents.count || pair_addr(parents.at(j)) != b)) {
          ck.finding("block %" PRId32 " on level %d has no entry in the level above", b, level);
          return finish(0);
        }
        const uint8_t* cursor = blk + nd_header_size;
        for (int16_t e = 0; e < count; ++e) {
          if (nd_decode_key(&cursor, blk, e == 0 ? nullptr : prev_key, pair + 4, keylen,
                            h.ih_compress, bs) < 0 ||
              blk + bs - cursor < 8) {
            ck.finding("block %" PRId32 " cannot be decoded (entry %d)", b, e);
            return finish(0);
          }
          std::memcpy(prev_key, pair + 4, static_cast<size_t>(keylen));
          const int32_t child = ix_get32(cursor), addr = ix_get32(cursor + 4);
          cursor += 8;
          std::memcpy(pair, &addr, 4);
          if (j == 0 && e == 0) leaf_level = child == no_addr;
          if ((child == no_addr) != leaf_level) {
            ck.finding("block %" PRId32 " mixes leaf and inner entries on level %d", b, level);
            return finish(0);
          }
          if (level > 0 && e == 0 && compare_pairs(pair, parents.at(j) + 4, keylen) != 0) {
            ck.finding("the level above holds a wrong copy of the first entry of block %" PRId32,
                       b);
            return finish(0);
          }
          if (have_prev && compare_pairs(prev_pair, pair, keylen) > 0) {
            ck.finding("entries out of order in block %" PRId32 " (entry %d)", b, e);
            return finish(0);
          }
          std::memcpy(prev_pair, pair, stride);
          have_prev = true;
          if (!leaf_level) {
            uint8_t* c = children.push();
            if (c == nullptr) return finish(kv_no_mem);
            std::memcpy(c, &child, 4);
            std::memcpy(c + 4, pair, stride);
            continue;
          }
          info->entries++;
          if (leaf != nullptr) leaf(context, addr);
          if (!compare) continue;
          // Merge with the pairs the records call for.
          int c = -1;
          while (next_expected < expected.count &&
                 (c = compare_pairs(expected.at(order[next_expected]), pair, keylen)) < 0) {
            if (missing++ == 0) first_missing = pair_addr(expected.at(order[next_expected]));
            ++next_expected;
          }
          if (next_expected < expected.count && c == 0) {
            ++next_expected;
          } else {
            if (extra++ == 0) first_extra = addr;
          }
        }
        if (cursor - blk != nsize) {
          ck.finding("block %" PRId32 " says %d bytes in use, its entries take %d", b, nsize,
                     static_cast<int>(cursor - blk));
          return finish(0);
        }
        info->nodes++;
        if (leaf_level) info->leaves++;
        prev_block = b;
        b = next;
      }
      if (level == 0 && j != 1) {
        ck.finding("the root has neighbours");
        return finish(0);
      }
      if (level > 0 && j != parents.count) {
        ck.finding("the level above names %zu nodes of level %d, the level holds %zu",
                   parents.count, level, j);
        return finish(0);
      }
      if (leaf_level) break;
      std::swap(parents, children);
      leftmost = pair_addr(parents.at(0));
    }
    info->depth = static_cast<int16_t>(level + 1);
  }
  extra_entries = extra;
  if (compare) {
    while (next_expected < expected.count) {
      if (missing++ == 0) first_missing = pair_addr(expected.at(order[next_expected]));
      ++next_expected;
    }
    if (missing > 0)
      ck.finding("%" PRId32 " records have no entry with their key (the first at offset %" PRId32
                 ")",
                 missing, first_missing);
    if (extra_entries > 0)
      ck.finding("%" PRId32 " entries match no record in use (the first names offset %" PRId32 ")",
                 extra_entries, first_extra);
  }

  // Free chain: inside the nodes, no loop, no block of the tree.
  for (int32_t b = h.ih_free; b != 0;) {
    if (b < h.ih_first || b >= t.blocks || !t.mark(b)) {
      ck.finding("the free chain reaches block %" PRId32 " (outside, in the tree, or a loop)", b);
      break;
    }
    uint8_t link[4];
    if (vf_read(t.file, b * static_cast<int32_t>(bs), link, 4) != 4) {
      ck.finding("free block %" PRId32 " cannot be read", b);
      break;
    }
    b = ix_get32(link);
  }
  result = 0;
  return finish(result);
}
