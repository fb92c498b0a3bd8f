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
  ix_put_key(rec->body, p + 4, 1);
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
    va_list args;
    va_start(args, format);
    say(ck_rebuild, "", format, args);
    va_end(args);
    calls_for = ck_rebuild;
  }
  // What is worth knowing but calls for nothing (calls_for 0).
  void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    say(0, "note: ", format, args);
    va_end(args);
  }

 private:
  void say(int16_t calls, const char* kind, const char* format, va_list args) {
    char text[text_room];
    int used = std::snprintf(text, sizeof text, "index %d (%s): %s", k_, label_, kind);
    std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, args);
    if (report_ != nullptr) report_(context_, calls, k_, text);
  }
  int16_t k_;
  const char* label_;
  ck_report_fn report_;
  void* context_;
};

// What the records call for, sorted as the tree keeps them, and where their
// merge with the leaf entries stands.
struct expected_pairs {
  pile pairs;
  uint32_t* order = nullptr;  // indexes into pairs, in tree order
  size_t next = 0;            // merge position in order
  int32_t missing = 0, extra = 0, first_missing = no_addr, first_extra = no_addr;

  const uint8_t* next_pair() const { return pairs.at(order[next]); }
  void clear() {
    pairs.clear();
    vf_release(order);
  }
};

// The pairs of every record of slot in use for index k. 1, or the walk's
// code or -313, with nothing kept.
int16_t gather_expected(int16_t slot, int16_t k, int16_t keylen, db_progress_fn progress,
                        void* progress_context, expected_pairs* e) {
  gather g{&e->pairs, k, keylen};
  db_walk_state ws;
  halves half{progress, progress_context};
  int16_t r = db_walk(slot, gather_pair, &g, progress ? first_half : nullptr, &half, &ws);
  if (r < 0) {
    e->clear();
    return r;
  }
  e->order = static_cast<uint32_t*>(vf_alloc(sizeof(uint32_t) * (e->pairs.count + 1)));
  if (e->order == nullptr) {
    e->clear();
    return kv_no_mem;
  }
  for (size_t i = 0; i < e->pairs.count; ++i) e->order[i] = static_cast<uint32_t>(i);
  std::sort(e->order, e->order + e->pairs.count, [&](uint32_t a, uint32_t b) {
    return compare_pairs(e->pairs.at(a), e->pairs.at(b), keylen) < 0;
  });
  return 1;
}

// The keys of a unique index that more than one record holds, as a note.
void note_shared_keys(const expected_pairs& e, int16_t keylen, checker& ck) {
  auto same_key = [&](size_t i, size_t j) {
    return std::memcmp(e.pairs.at(e.order[i]) + 4, e.pairs.at(e.order[j]) + 4,
                       static_cast<size_t>(keylen)) == 0;
  };
  int32_t shared = 0, keys = 0;
  for (size_t i = 1; i < e.pairs.count; ++i) {
    if (!same_key(i, i - 1)) continue;
    ++shared;
    if (i == 1 || !same_key(i - 1, i - 2)) ++keys;
  }
  if (shared > 0)
    ck.note("unique, yet %" PRId32 " key%s held by more than one record (%" PRId32
            " extra record%s)",
            keys, keys == 1 ? " is" : "s are", shared, shared == 1 ? "" : "s");
}

// The next leaf entry in tree order: the records' pairs below it have no
// entry, and it is one too many unless it is the next of them.
void merge_leaf(expected_pairs* e, const uint8_t* pair, int32_t addr, int16_t keylen) {
  int c = -1;
  while (e->next < e->pairs.count && (c = compare_pairs(e->next_pair(), pair, keylen)) < 0) {
    if (e->missing++ == 0) e->first_missing = pair_addr(e->next_pair());
    ++e->next;
  }
  if (e->next < e->pairs.count && c == 0) {
    ++e->next;
  } else {
    if (e->extra++ == 0) e->first_extra = addr;
  }
}

// After the last leaf entry: the records left over have no entry either.
void report_merge(expected_pairs* e, checker& ck) {
  while (e->next < e->pairs.count) {
    if (e->missing++ == 0) e->first_missing = pair_addr(e->next_pair());
    ++e->next;
  }
  if (e->missing > 0)
    ck.finding("%" PRId32 " records have no entry with their key (the first at offset %" PRId32 ")",
               e->missing, e->first_missing);
  if (e->extra > 0)
    ck.finding("%" PRId32 " entries match no record in use (the first names offset %" PRId32 ")",
               e->extra, e->first_extra);
}

// The steps below return go_on, stopped (a finding ends the check) or a
// negative code (the check cannot run).
constexpr int16_t go_on = 1;
constexpr int16_t stopped = 0;

struct tree_walk {
  checker* ck = nullptr;
  file_id file = -1;
  int32_t size = 0;
  ix_header h{};
  int16_t keylen = 0;
  size_t stride = 0;         // of a pair
  int32_t blocks = 0;        // node blocks that can exist: below ih_end and inside the file
  uint8_t* seen = nullptr;   // one bit per block
  uint8_t* block = nullptr;  // one block
  // What each entry is checked against.
  uint8_t* prev_pair = nullptr;  // the entry before on this level
  uint8_t* pair = nullptr;       // the entry at hand
  uint8_t* prev_key = nullptr;   // the key before in this block, which compression builds on
  pile parents;                  // child block + pair, from the level above
  pile children;                 // the same, gathered on this level
  bool have_prev = false;        // prev_pair is set
  bool leaf_level = false;       // the level's first entry has no child
  // Where the leaf entries and the progress go.
  int16_t compare = 0;
  expected_pairs* expected = nullptr;
  ix_leaf_fn leaf = nullptr;
  void* context = nullptr;
  db_progress_fn progress = nullptr;
  void* progress_context = nullptr;
  int32_t blocks_read = 0;
  ix_check_info* info = nullptr;

  bool mark(int32_t b) {
    uint8_t bit = static_cast<uint8_t>(1u << (b & 7));
    if (seen[b >> 3] & bit) return false;
    seen[b >> 3] |= bit;
    return true;
  }
};

int16_t open_index(tree_walk& t, const char* name) {
  t.file = vf_open_read(name);
  if (t.file < 0) {
    t.file = -1;
    t.info->why = dos_last_error();
    // Without a handle nothing can be told about the file: the check stops.
    if (vf_open_failure(0) < 0) return kv_no_park;
    t.ck->finding("the index file cannot be opened (%s)",
                  t.info->why == dos_err_not_found ? "missing" : dos_error_text(t.info->why));
    return stopped;
  }
  t.info->exists = 1;
  t.size = vf_size(t.file);
  t.info->bytes = t.size;
  return go_on;
}

int16_t check_header(tree_walk& t) {
  checker& ck = *t.ck;
  uint8_t head[ix_header_size];
  if (t.size < ix_header_size || vf_read(t.file, 0, head, ix_header_size) != ix_header_size) {
    ck.finding("the header cannot be read (%" PRId32 " bytes)", t.size);
    return stopped;
  }
  ix_header_decode(head, &t.h);
  const ix_header& h = t.h;
  if (h.ih_magic != ih_magic_tag) {
    ck.finding("not an index file (wrong tag)");
    return stopped;
  }
  if (h.ih_version != ih_current_version) {
    ck.finding("unknown version %" PRId32, h.ih_version);
    return stopped;
  }
  if (h.ih_keylen != t.keylen) {
    ck.finding("key length %d, the key descriptor says %d", h.ih_keylen, t.keylen);
    return stopped;
  }
  if ((h.ih_compress != 0 && h.ih_compress != 1) || h.ih_blksize > nd_max_blksize ||
      h.ih_blksize < ix_min_blksize(t.keylen, h.ih_compress) || h.ih_first < 1 ||
      h.ih_end < h.ih_first) {
    ck.finding("header fields out of range (block size %d, compress %d, blocks %" PRId32
               "..%" PRId32 ")",
               h.ih_blksize, h.ih_compress, h.ih_first, h.ih_end);
    return stopped;
  }
  return go_on;
}

// Reads block b, named on level, into t.block; false after a finding.
bool load_block(tree_walk& t, int32_t b, int16_t level) {
  const ix_header& h = t.h;
  const int16_t bs = h.ih_blksize;
  if (b < h.ih_first || b >= t.blocks) {
    t.ck->finding("level %d names block %" PRId32 ", outside the nodes (%" PRId32 "..%" PRId32 ")",
                  level, b, h.ih_first, t.blocks - 1);
    return false;
  }
  if (!t.mark(b)) {
    t.ck->finding("block %" PRId32 " is reached twice", b);
    return false;
  }
  if (vf_read(t.file, b * static_cast<int32_t>(bs), t.block, static_cast<uint16_t>(bs)) != bs) {
    t.ck->finding("block %" PRId32 " cannot be read", b);
    return false;
  }
  if (t.progress != nullptr && ++t.blocks_read % 256 == 0)
    t.progress(t.progress_context, (t.compare ? t.size : 0) + int64_t{b} * bs,
               (t.compare ? 2 : 1) * int64_t{t.size});
  return true;
}

// An entry that has passed its checks: an inner one names a node of the
// next level, a leaf one is counted, told and merged with the records.
int16_t take_entry(tree_walk& t, int32_t child, int32_t addr) {
  if (!t.leaf_level) {
    uint8_t* c = t.children.push();
    if (c == nullptr) return kv_no_mem;
    std::memcpy(c, &child, 4);
    std::memcpy(c + 4, t.pair, t.stride);
    return go_on;
  }
  t.info->entries++;
  if (t.leaf != nullptr) t.leaf(t.context, addr);
  if (t.compare) merge_leaf(t.expected, t.pair, addr, t.keylen);
  return go_on;
}

// Entry e of block b (node j of level), decoded from *cursor on.
int16_t check_entry(tree_walk& t, int32_t b, int16_t level, size_t j, int16_t e,
                    const uint8_t** cursor) {
  checker& ck = *t.ck;
  const uint8_t* blk = t.block;
  const int16_t bs = t.h.ih_blksize;
  const int16_t keylen = t.keylen;
  if (nd_decode_key(cursor, blk, e == 0 ? nullptr : t.prev_key, t.pair + 4, keylen, t.h.ih_compress,
                    bs) < 0 ||
      blk + bs - *cursor < 8) {
    ck.finding("block %" PRId32 " cannot be decoded (entry %d)", b, e);
    return stopped;
  }
  std::memcpy(t.prev_key, t.pair + 4, static_cast<size_t>(keylen));
  const int32_t child = ix_get32(*cursor), addr = ix_get32(*cursor + 4);
  *cursor += 8;
  std::memcpy(t.pair, &addr, 4);
  if (j == 0 && e == 0) t.leaf_level = child == no_addr;
  if ((child == no_addr) != t.leaf_level) {
    ck.finding("block %" PRId32 " mixes leaf and inner entries on level %d", b, level);
    return stopped;
  }
  if (level > 0 && e == 0 && compare_pairs(t.pair, t.parents.at(j) + 4, keylen) != 0) {
    ck.finding("the level above holds a wrong copy of the first entry of block %" PRId32, b);
    return stopped;
  }
  if (t.have_prev && compare_pairs(t.prev_pair, t.pair, keylen) > 0) {
    ck.finding("entries out of order in block %" PRId32 " (entry %d)", b, e);
    return stopped;
  }
  std::memcpy(t.prev_pair, t.pair, t.stride);
  t.have_prev = true;
  return take_entry(t, child, addr);
}

// Block b, node j of level, whose left neighbour is prev_block; *next is its
// right neighbour.
int16_t check_node(tree_walk& t, int32_t b, int16_t level, size_t j, int32_t prev_block,
                   int32_t* next) {
  checker& ck = *t.ck;
  if (!load_block(t, b, level)) return stopped;
  const uint8_t* blk = t.block;
  const int32_t prev = ix_get32(blk + 4);
  const int16_t nsize = ix_get16(blk + 8), count = ix_get16(blk + 10);
  *next = ix_get32(blk);
  if (prev != prev_block) {
    ck.finding("block %" PRId32 " points back to %" PRId32 ", not to its left neighbour %" PRId32,
               b, prev, prev_block);
    return stopped;
  }
  if (count < 1 || count > nd_max_entries) {
    ck.finding("block %" PRId32 " holds %d entries", b, count);
    return stopped;
  }
  if (level > 0 && (j >= t.parents.count || pair_addr(t.parents.at(j)) != b)) {
    ck.finding("block %" PRId32 " on level %d has no entry in the level above", b, level);
    return stopped;
  }
  const uint8_t* cursor = blk + nd_header_size;
  for (int16_t e = 0; e < count; ++e) {
    const int16_t r = check_entry(t, b, level, j, e, &cursor);
    if (r != go_on) return r;
  }
  if (cursor - blk != nsize) {
    ck.finding("block %" PRId32 " says %d bytes in use, its entries take %d", b, nsize,
               static_cast<int>(cursor - blk));
    return stopped;
  }
  t.info->nodes++;
  if (t.leaf_level) t.info->leaves++;
  return go_on;
}

// The nodes of one level from leftmost along their links, against the
// entries of the level above.
int16_t check_level(tree_walk& t, int16_t level, int32_t leftmost) {
  t.children.count = 0;
  t.have_prev = false;
  int32_t prev_block = no_addr;
  size_t j = 0;  // node number on this level
  for (int32_t b = leftmost; b != no_addr; ++j) {
    int32_t next = no_addr;
    const int16_t r = check_node(t, b, level, j, prev_block, &next);
    if (r != go_on) return r;
    prev_block = b;
    b = next;
  }
  if (level == 0 && j != 1) {
    t.ck->finding("the root has neighbours");
    return stopped;
  }
  if (level > 0 && j != t.parents.count) {
    t.ck->finding("the level above names %zu nodes of level %d, the level holds %zu",
                  t.parents.count, level, j);
    return stopped;
  }
  return go_on;
}

// Level by level from the root down to the leaves.
int16_t check_tree(tree_walk& t) {
  if (t.h.ih_root == no_addr) return go_on;
  int32_t leftmost = t.h.ih_root;
  int16_t level = 0;
  for (;; ++level) {
    if (level >= ix_max_levels) {
      t.ck->finding("more than %d levels", ix_max_levels);
      return stopped;
    }
    const int16_t r = check_level(t, level, leftmost);
    if (r != go_on) return r;
    if (t.leaf_level) break;
    std::swap(t.parents, t.children);
    leftmost = pair_addr(t.parents.at(0));
  }
  t.info->depth = static_cast<int16_t>(level + 1);
  return go_on;
}

// Free chain: inside the nodes, no loop, no block of the tree.
void check_free_chain(tree_walk& t) {
  const int16_t bs = t.h.ih_blksize;
  for (int32_t b = t.h.ih_free; b != 0;) {
    if (b < t.h.ih_first || b >= t.blocks || !t.mark(b)) {
      t.ck->finding("the free chain reaches block %" PRId32 " (outside, in the tree, or a loop)",
                    b);
      return;
    }
    uint8_t link[4];
    if (vf_read(t.file, b * static_cast<int32_t>(bs), link, 4) != 4) {
      t.ck->finding("free block %" PRId32 " cannot be read", b);
      return;
    }
    b = ix_get32(link);
  }
}

// Releases everything, selects slot again, and gives the check's result.
int16_t finish(tree_walk& t, expected_pairs& expected, int16_t slot, int16_t code) {
  if (t.file >= 0) vf_close(t.file);
  vf_free(t.seen);
  vf_free(t.block);
  vf_free(t.prev_pair);
  vf_free(t.pair);
  vf_free(t.prev_key);
  t.parents.clear();
  t.children.clear();
  expected.clear();
  db_select(slot);
  return code < 0 ? code : t.ck->calls_for;
}

}  // namespace

int16_t ix_check(int16_t slot, int16_t k, int16_t compare, ck_report_fn report, void* context,
                 db_progress_fn progress, void* progress_context, ix_leaf_fn leaf,
                 ix_check_info* info) {
  *info = {};
  int16_t r = db_select_ix(slot, k);
  if (r < 0) return r;
  const int16_t keylen = ix_cur->ix_keylen;
  const bool unique = ix_cur->ix_unique != 0;
  const char* key_name = db_cur->db_keynames ? db_cur->db_keynames + k * db_key_name_size : "";
  char label[db_key_name_size + 40];
  std::snprintf(label, sizeof label, "%s%s%s", key_name[0] ? key_name : "", key_name[0] ? ", " : "",
                ix_cur->ix_name);
  checker ck(k, label, report, context);
  const size_t stride = 4 + static_cast<size_t>(keylen);

  expected_pairs expected;
  expected.pairs.stride = stride;
  if (compare) {
    r = gather_expected(slot, k, keylen, progress, progress_context, &expected);
    if (r < 0) return r;
    // A unique key never refused equal values (stored files hold them), so
    // they are told, not called a fault.
    if (unique) note_shared_keys(expected, keylen, ck);
  }

  tree_walk t;
  t.ck = &ck;
  t.keylen = keylen;
  t.stride = stride;
  t.parents.stride = t.children.stride = 4 + stride;
  t.compare = compare;
  t.expected = &expected;
  t.leaf = leaf;
  t.context = context;
  t.progress = progress;
  t.progress_context = progress_context;
  t.info = info;
  t.prev_pair = static_cast<uint8_t*>(vf_alloc(stride));
  t.pair = static_cast<uint8_t*>(vf_alloc(stride));
  t.prev_key = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(keylen) + 1));
  t.block = static_cast<uint8_t*>(vf_alloc(nd_max_blksize));
  if (t.prev_pair == nullptr || t.pair == nullptr || t.prev_key == nullptr || t.block == nullptr)
    return finish(t, expected, slot, kv_no_mem);

  // Selected again: the walk over the data file moves the selection.
  db_select_ix(slot, k);
  r = open_index(t, ix_cur->ix_name);
  if (r == go_on) r = check_header(t);
  if (r != go_on) return finish(t, expected, slot, r);
  t.blocks = static_cast<int32_t>(std::min<int64_t>(t.h.ih_end, t.size / t.h.ih_blksize));
  t.seen = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(t.blocks) / 8 + 1));
  if (t.seen == nullptr) return finish(t, expected, slot, kv_no_mem);

  r = check_tree(t);
  if (r != go_on) return finish(t, expected, slot, r);
  if (compare) report_merge(&expected, ck);
  check_free_chain(t);
  return finish(t, expected, slot, 0);
}
