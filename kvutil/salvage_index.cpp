// The old index files as evidence: an address a leaf names is a record's
// only when the key built from the record found there is the key the leaf
// holds beside it. Keys are kept as hashes, so the evidence of a large file
// takes 16 bytes an entry whatever the key length.
#include <algorithm>
#include <cstring>

#include "engine/data/slots.h"
#include "engine/index/ixfile.h"
#include "kvutil/salvage.h"
#include "platform/dos.h"

uint64_t sv_hash(const uint8_t* bytes, size_t n, uint64_t seed) {
  // Eight bytes a step: a long body costs an eighth of a byte-wise hash.
  constexpr uint64_t mul = 0x9e3779b97f4a7c15ull;
  uint64_t h = (0x243f6a8885a308d3ull ^ seed) + n * mul;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ w) * mul;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes + i, n - i);
  h = (h ^ tail) * mul;
  h ^= h >> 32;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

namespace {

// The entries of one block when it decodes whole as a leaf: false when it
// is an inner node or malformed.
bool leaf_entries(const uint8_t* block, int16_t number, int16_t keylen, int16_t compress,
                  int16_t blksize, sv_array<sv_entry>* out) {
  const int16_t used = ix_get16(block + 8), count = ix_get16(block + 10);
  if (used < nd_header_size || used > blksize || count < 1 || count > nd_max_entries) return false;
  std::vector<uint8_t> key(static_cast<size_t>(keylen)), previous(static_cast<size_t>(keylen));
  const uint8_t* cursor = block + nd_header_size;
  const uint8_t* end = block + used;
  for (int16_t e = 0; e < count; ++e) {
    if (nd_decode_key(&cursor, block, e == 0 ? nullptr : previous.data(), key.data(), keylen,
                      compress, blksize) < 0 ||
        cursor + 8 > end)
      return false;
    if (ix_get32(cursor) != no_addr) return false;
    out->push_back({ix_get32(cursor + 4), number, sv_hash(key.data(), key.size())});
    cursor += 8;
    previous.swap(key);
  }
  return cursor == end;
}

}  // namespace

std::string sv_read_leaves(const std::string& name, int16_t number, int16_t keylen,
                           int16_t compress, sv_array<sv_entry>* entries) {
  sv_file f;
  if (f.open(name) < 0) return "missing or unreadable";
  int16_t blksize = 1024;
  if (const uint8_t* b = f.at(0, ix_header_size)) {
    ix_header h;
    ix_header_decode(b, &h);
    if (h.ih_magic == ih_magic_tag && h.ih_blksize >= nd_header_size &&
        h.ih_blksize <= nd_max_blksize)
      blksize = h.ih_blksize;
  }
  int32_t leaves = 0, bad = 0;
  const size_t before = entries->size();
  uint8_t block[nd_max_blksize];
  for (int64_t at = int64_t{blksize} * ix_header_blocks(blksize); at + nd_header_size <= f.size();
       at += blksize) {
    const int32_t room = static_cast<int32_t>(std::min<int64_t>(blksize, f.size() - at));
    const uint8_t* b = f.at(at, room);
    if (b == nullptr) break;
    std::memset(block, 0, sizeof block);
    std::memcpy(block, b, static_cast<size_t>(room));
    const size_t mark = entries->size();
    if (leaf_entries(block, number, keylen, compress, blksize, entries)) {
      ++leaves;
      continue;
    }
    entries->resize(mark);
    // An inner node is no damage; a block that decodes as neither is.
    const int16_t used = ix_get16(block + 8), count = ix_get16(block + 10);
    if (used < nd_header_size || used > room || count < 1 || count > nd_max_entries) ++bad;
  }
  std::string state = std::to_string(entries->size() - before) + " record addresses in " +
                      std::to_string(leaves) + " leaves";
  if (bad > 0) state += ", " + std::to_string(bad) + " blocks unreadable";
  return state;
}

sv_keys::sv_keys(int16_t slot, const sv_shape* s) : slot_(slot), s_(s) {
  record_.resize(static_cast<size_t>(s->reclen) + 1);
  int16_t longest = 0;
  for (int16_t len : s->keylen) longest = std::max(longest, len);
  key_.resize(static_cast<size_t>(longest) + 1);
}

bool sv_keys::hash(int16_t k, const uint8_t* body, uint64_t* out) {
  if (k < 1 || static_cast<size_t>(k) >= s_->keylen.size() ||
      s_->keylen[static_cast<size_t>(k)] <= 0)
    return false;
  if (db_select_ix(slot_, k) < 0) return false;
  if (s_->convert)
    cv_convert(body, record_.data(), db_cur->db_fields, nullptr, cv_to_memory, 1);
  else
    std::memcpy(record_.data(), body, static_cast<size_t>(s_->reclen));
  if (ix_put_key(record_.data(), key_.data(), 1) < 0) return false;
  *out = sv_hash(key_.data(), static_cast<size_t>(s_->keylen[static_cast<size_t>(k)]));
  return true;
}

namespace {

// A type of its own rather than a function pointer, so the sorts inline it.
struct by_address {
  bool operator()(const sv_entry& a, const sv_entry& b) const {
    return a.addr != b.addr ? a.addr < b.addr : a.index < b.index;
  }
};

// A piece of sorting for a thread of its own: one index's keys, or the
// entries of one range of addresses. Nothing else touches them meanwhile.
struct sort_job {
  sv_array<uint64_t>* keys = nullptr;
  sv_entry* begin = nullptr;
  sv_entry* end = nullptr;
  int16_t thread = -1;
};

void run_sort(void* arg) {
  auto* job = static_cast<sort_job*>(arg);
  if (job->keys != nullptr) std::sort(job->keys->begin(), job->keys->end());
  std::sort(job->begin, job->end, by_address{});
}

// The entries split in place into ranges of addresses, one job each: the
// ranges' sorts together are the whole sort.
void split_by_address(sv_array<sv_entry>* entries, int parts, std::vector<sort_job>* jobs) {
  if (entries->empty()) return;
  auto [low, high] = std::minmax_element(entries->begin(), entries->end(), by_address{});
  const int64_t lo = low->addr, span = int64_t{high->addr} - lo + 1;
  sv_entry* from = entries->data();
  sv_entry* const end = from + entries->size();
  for (int p = 1; p < parts; ++p) {
    const int64_t pivot = lo + span * p / parts;
    sv_entry* to = std::partition(from, end, [pivot](const sv_entry& e) { return e.addr < pivot; });
    jobs->push_back({nullptr, from, to, -1});
    from = to;
  }
  jobs->push_back({nullptr, from, end, -1});
}

}  // namespace

sv_evidence::sv_evidence(sv_reader* r, sv_keys* keys, sv_array<sv_entry> entries)
    : r_(r), keys_(keys), entries_(std::move(entries)) {
  // The key sets do not care for the entries' order, so they are taken
  // first and sorted beside the entries' ranges.
  key_sets_.assign(r->shape().keylen.size(), {});
  std::vector<size_t> sizes(key_sets_.size(), 0);
  for (const sv_entry& e : entries_)
    if (e.index > 0 && static_cast<size_t>(e.index) < sizes.size())
      ++sizes[static_cast<size_t>(e.index)];
  for (size_t k = 0; k < sizes.size(); ++k) key_sets_[k].reserve(sizes[k]);
  for (const sv_entry& e : entries_)
    if (e.index > 0 && static_cast<size_t>(e.index) < key_sets_.size())
      key_sets_[static_cast<size_t>(e.index)].push_back(e.key);
  std::vector<sort_job> jobs;
  for (auto& set : key_sets_) jobs.push_back({&set, nullptr, nullptr, -1});
  split_by_address(&entries_, entries_.size() > 65536 ? 4 : 1, &jobs);
  // A thread that cannot start leaves its job to this thread.
  for (sort_job& job : jobs) job.thread = dos_thread_start(run_sort, &job, 0);
  for (sort_job& job : jobs)
    if (job.thread >= 0)
      dos_thread_join(job.thread);
    else
      run_sort(&job);
  for (const sv_entry& e : entries_)
    if (addresses_.empty() || addresses_.back() != e.addr) addresses_.push_back(e.addr);
  // Where each stretch of 4 KiB of addresses begins among the entries, so a
  // look-up searches a few entries rather than all (addresses below 0 never
  // name a record and take the first stretch).
  const int64_t last = entries_.empty() ? 0 : std::max<int64_t>(entries_.back().addr, 0);
  stretch_.assign(static_cast<size_t>((last >> stretch_bits) + 2), 0);
  size_t e = 0;
  for (size_t b = 0; b < stretch_.size(); ++b) {
    while (e < entries_.size() &&
           int64_t{entries_[e].addr} < (static_cast<int64_t>(b) << stretch_bits))
      ++e;
    stretch_[b] = static_cast<uint32_t>(e);
  }
  trusted_.assign(key_sets_.size(), false);
}

sv_array<sv_entry>::const_iterator sv_evidence::first_at(int64_t pos) const {
  auto from = entries_.begin(), to = entries_.end();
  if (pos >= 0 && !stretch_.empty()) {
    const auto b = static_cast<size_t>(pos >> stretch_bits);
    if (b + 1 >= stretch_.size()) return entries_.end();
    from = entries_.begin() + stretch_[b];
    to = entries_.begin() + stretch_[b + 1];
  }
  return std::lower_bound(from, to, pos, [](const sv_entry& e, int64_t p) { return e.addr < p; });
}

sv_say sv_evidence::say(int64_t pos) {
  auto it = first_at(pos);
  if (it == entries_.end() || it->addr != pos) return sv_unnamed;
  // The key is the body's: a header that damage hit still heads the record
  // whose key the leaf holds. (Building keys reads no file, so the body
  // stays in the window meanwhile.)
  const uint8_t* body = r_->file()->at(pos + rhd_size, r_->shape().reclen);
  if (body == nullptr) return sv_disagrees;
  for (; it != entries_.end() && it->addr == pos; ++it) {
    uint64_t key;
    if (keys_->hash(it->index, body, &key) && key == it->key) return sv_agrees;
  }
  return sv_disagrees;
}

void sv_evidence::trust(const sv_array<sv_found>& walked, int32_t count) {
  for (size_t k = 1; k < trusted_.size(); ++k) {
    trusted_[k] = false;
    if (key_sets_[k].empty() || static_cast<int32_t>(key_sets_[k].size()) != count) continue;
    // The walk's first records, which the index must name with their keys
    // one after the other up to the damage; an index of another database
    // or of an older state of the file fails at once.
    size_t agreed = 0;
    for (; agreed < walked.size() && agreed < 512; ++agreed) {
      const sv_found& f = walked[agreed];
      const uint8_t* body = r_->file()->at(int64_t{f.at} + rhd_size, r_->shape().reclen);
      uint64_t key;
      if (body == nullptr || !keys_->hash(static_cast<int16_t>(k), body, &key)) break;
      auto it = first_at(f.at);
      while (it != entries_.end() && it->addr == f.at &&
             (it->index != static_cast<int16_t>(k) || it->key != key))
        ++it;
      if (it == entries_.end() || it->addr != f.at) break;
    }
    trusted_[k] = agreed >= 16;
  }
}

int16_t sv_evidence::unknown(const uint8_t* body) {
  for (size_t k = 1; k < trusted_.size(); ++k) {
    if (!trusted_[k]) continue;
    uint64_t key;
    if (keys_->hash(static_cast<int16_t>(k), body, &key) &&
        !std::binary_search(key_sets_[k].begin(), key_sets_[k].end(), key))
      return static_cast<int16_t>(k);
  }
  return 0;
}

bool sv_evidence::suspect(int64_t pos) {
  auto it = first_at(pos);
  if (it == entries_.end() || it->addr != pos) return false;
  const uint8_t* body = r_->file()->at(pos + rhd_size, r_->shape().reclen);
  if (body == nullptr) return false;
  bool damaged = false;
  for (; it != entries_.end() && it->addr == pos; ++it) {
    uint64_t key;
    if (!keys_->hash(it->index, body, &key)) continue;
    if (key == it->key) return false;
    const sv_array<uint64_t>& set = key_sets_[static_cast<size_t>(it->index)];
    if (!std::binary_search(set.begin(), set.end(), key)) damaged = true;
  }
  return damaged;
}
