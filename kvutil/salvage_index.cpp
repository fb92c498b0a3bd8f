// The old index files as evidence: an address a leaf names is a record's
// only when the key built from the record found there is the key the leaf
// holds beside it. Keys are kept as hashes, so the evidence of a large file
// takes 16 bytes an entry whatever the key length.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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

// Deals v into 256 buckets by the byte at shift of key(value), in place:
// each value is moved into its bucket's next free place, the one there taken
// on to its own bucket in turn. start[b] is where bucket b begins, start[256]
// n.
template <class T, class Key>
void deal(T* v, size_t n, int shift, Key key, size_t* start) {
  constexpr size_t buckets = 256;
  std::fill(start, start + buckets + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[((key(v[i]) >> shift) & 255) + 1];
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  size_t next[buckets];
  std::copy(start, start + buckets, next);
  for (size_t b = 0; b < buckets; ++b)
    while (next[b] < start[b + 1]) {
      T x = v[next[b]];
      for (size_t t = (key(x) >> shift) & 255; t != b; t = (key(x) >> shift) & 255)
        std::swap(x, v[next[t]++]);
      v[next[b]++] = x;
    }
}

// Sorts v by key(value), whose bits above shift + 8 are the same for all.
template <class T, class Key>
void sort_from(T* v, size_t n, int shift, Key key) {
  if (n <= 32 || shift < 0) {
    for (size_t i = 1; i < n; ++i) {
      const T x = v[i];
      size_t j = i;
      for (; j > 0 && key(x) < key(v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = x;
    }
    return;
  }
  if (n < 1024) {
    std::sort(v, v + n, [key](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  size_t start[257];
  deal(v, n, shift, key, start);
  for (size_t b = 0; b < 256; ++b) sort_from(v + start[b], start[b + 1] - start[b], shift - 8, key);
}

// An entry's place in the order by address (signed), then index number.
uint64_t address_order(const sv_entry& e) {
  return (uint64_t{static_cast<uint32_t>(e.addr) ^ 0x80000000u} << 16) |
         static_cast<uint16_t>(e.index);
}

}  // namespace

void sv_sort_hashes(uint64_t* values, size_t n) {
  sort_from(values, n, 56, [](uint64_t x) { return x; });
}

namespace {

// The entries of one block when it decodes whole as a leaf, at out: false
// when it is an inner node or malformed. key and previous hold keylen bytes.
bool leaf_entries(const uint8_t* block, int16_t number, int16_t keylen, int16_t compress,
                  int16_t blksize, uint8_t* key, uint8_t* previous, sv_entry* out) {
  const int16_t used = ix_get16(block + 8), count = ix_get16(block + 10);
  if (used < nd_header_size || used > blksize || count < 1 || count > nd_max_entries) return false;
  const uint8_t* cursor = block + nd_header_size;
  const uint8_t* end = block + used;
  for (int16_t e = 0; e < count; ++e) {
    if (nd_decode_key(&cursor, block, e == 0 ? nullptr : previous, key, keylen, compress, blksize) <
            0 ||
        cursor + 8 > end)
      return false;
    if (ix_get32(cursor) != no_addr) return false;
    out[e] = {ix_get32(cursor + 4), number, 0, sv_hash(key, static_cast<size_t>(keylen))};
    cursor += 8;
    std::swap(key, previous);
  }
  return cursor == end;
}

// A stretch of blocks of one old index file read for its leaves, on a
// thread of its own: first how many entries its blocks may hold at most,
// then, into the room given for them, the entries of the blocks that decode
// as leaves.
struct leaf_job {
  const sv_index_file* file = nullptr;
  sv_file f;
  bool open = false;
  int16_t blksize = 1024;
  int64_t from = 0, to = 0;  // the blocks that begin in [from, to)
  size_t bound = 0;
  sv_entry* out = nullptr;
  size_t count = 0;
  int32_t leaves = 0, bad = 0;
  int16_t thread = -1;
  bool no_memory = false;  // fn ran out of memory on its thread
};

int64_t job_end(const leaf_job& job) { return std::min<int64_t>(job.to, job.f.size()); }

void count_leaf_room(void* arg) {
  auto* job = static_cast<leaf_job*>(arg);
  for (int64_t at = job->from; at < job_end(*job) && at + nd_header_size <= job->f.size();
       at += job->blksize) {
    const uint8_t* b = job->f.at(at, nd_header_size);
    if (b == nullptr) break;
    const int16_t used = ix_get16(b + 8), count = ix_get16(b + 10);
    if (used >= nd_header_size && used <= job->blksize && count >= 1 && count <= nd_max_entries)
      job->bound += static_cast<size_t>(count);
  }
}

void decode_leaves(void* arg) {
  auto* job = static_cast<leaf_job*>(arg);
  const sv_index_file& file = *job->file;
  std::vector<uint8_t> key(static_cast<size_t>(file.keylen)), previous(key.size());
  std::vector<sv_entry> one(nd_max_entries);
  uint8_t block[nd_max_blksize];
  for (int64_t at = job->from; at < job_end(*job) && at + nd_header_size <= job->f.size();
       at += job->blksize) {
    const int32_t room = static_cast<int32_t>(std::min<int64_t>(job->blksize, job->f.size() - at));
    const uint8_t* b = job->f.at(at, room);
    if (b == nullptr) break;
    std::memset(block, 0, sizeof block);
    std::memcpy(block, b, static_cast<size_t>(room));
    const int16_t used = ix_get16(block + 8), count = ix_get16(block + 10);
    // A block that changed since it was counted is no leaf of this read.
    if (job->count + static_cast<size_t>(std::max<int16_t>(count, 0)) <= job->bound &&
        leaf_entries(block, file.number, file.keylen, file.compress, job->blksize, key.data(),
                     previous.data(), one.data())) {
      std::copy(one.begin(), one.begin() + count, job->out + job->count);
      job->count += static_cast<size_t>(count);
      ++job->leaves;
      continue;
    }
    // An inner node is no damage; a block that decodes as neither is.
    if (used < nd_header_size || used > room || count < 1 || count > nd_max_entries) ++job->bad;
  }
}

// fn for every job, on a thread each (a thread that cannot start leaves its
// job to this one). A job that ran out of memory on its thread is told
// here, once every thread has ended: no exception may leave a thread.
template <void (*fn)(void*)>
void each_job(std::vector<leaf_job>* jobs) {
  auto guarded = [](void* arg) {
    try {
      fn(arg);
    } catch (const std::bad_alloc&) {
      static_cast<leaf_job*>(arg)->no_memory = true;
    }
  };
  for (leaf_job& job : *jobs)
    if (job.open && jobs->size() > 1) job.thread = dos_thread_start(guarded, &job, 0);
  for (leaf_job& job : *jobs) {
    if (job.thread >= 0)
      dos_thread_join(job.thread);
    else if (job.open)
      guarded(&job);
    job.thread = -1;
  }
  for (const leaf_job& job : *jobs)
    if (job.no_memory) throw std::bad_alloc();
}

// A stretch of blocks a job for every 8 MiB of a file, 3 at most.
constexpr int64_t leaf_stretch = int64_t{8} << 20;
constexpr int leaf_jobs_at_most = 3;

}  // namespace

void sv_read_all_leaves(const std::vector<sv_index_file>& files, sv_array<sv_entry>* entries,
                        std::vector<std::string>* states) {
  // The jobs are laid out first: a job's file is opened in its place, never
  // moved (a moved window would close the file it reads).
  struct stretch {
    const sv_index_file* file;
    int16_t blksize;
    int64_t from, to;
  };
  std::vector<stretch> stretches;
  std::vector<size_t> first_job;  // per file
  for (const sv_index_file& file : files) {
    first_job.push_back(stretches.size());
    sv_file f;
    int16_t blksize = 1024;
    int64_t size = 0;
    if (f.open(file.name) >= 0) {
      size = f.size();
      if (const uint8_t* b = f.at(0, ix_header_size)) {
        ix_header h;
        ix_header_decode(b, &h);
        if (h.ih_magic == ih_magic_tag && h.ih_blksize >= nd_header_size &&
            h.ih_blksize <= nd_max_blksize)
          blksize = h.ih_blksize;
      }
    }
    const int64_t start = int64_t{blksize} * ix_header_blocks(blksize);
    const int parts =
        static_cast<int>(std::clamp<int64_t>(size / leaf_stretch, 1, leaf_jobs_at_most));
    const int64_t blocks = std::max<int64_t>(size - start, 0) / blksize + 1;
    for (int p = 0; p < parts; ++p)
      stretches.push_back({&file, blksize, start + blocks * p / parts * blksize,
                           p + 1 == parts ? size : start + blocks * (p + 1) / parts * blksize});
  }
  std::vector<leaf_job> jobs(stretches.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].file = stretches[i].file;
    jobs[i].blksize = stretches[i].blksize;
    jobs[i].from = stretches[i].from;
    jobs[i].to = stretches[i].to;
    jobs[i].open = jobs[i].f.open(stretches[i].file->name) >= 0;
  }
  // The room of every job at once, so the entries are never copied into a
  // larger place while the old one is held.
  each_job<count_leaf_room>(&jobs);
  const size_t before = entries->size();
  size_t room = before;
  for (const leaf_job& job : jobs) room += job.bound;
  entries->resize(room);
  room = before;
  for (leaf_job& job : jobs) {
    job.out = entries->data() + room;
    room += job.bound;
  }
  each_job<decode_leaves>(&jobs);
  // Each job's entries moved down behind the ones before.
  size_t end = before;
  for (size_t f = 0; f < files.size(); ++f) {
    const size_t last = f + 1 < files.size() ? first_job[f + 1] : jobs.size();
    size_t count = 0;
    int32_t leaves = 0, bad = 0;
    bool open = true;
    for (size_t i = first_job[f]; i < last; ++i) {
      leaf_job& job = jobs[i];
      std::copy(job.out, job.out + job.count, entries->data() + end);
      end += job.count;
      count += job.count;
      leaves += job.leaves;
      bad += job.bad;
      open = open && job.open;
    }
    std::string state =
        std::to_string(count) + " record addresses in " + std::to_string(leaves) + " leaves";
    if (bad > 0) state += ", " + std::to_string(bad) + " blocks unreadable";
    states->push_back(open ? state : "missing or unreadable");
  }
  entries->resize(end);
}

namespace {

struct part_run {
  const std::function<bool(int, sv_file*)>* fn = nullptr;
  int part = 0;
  std::unique_ptr<sv_file> view;
  int16_t thread = -1;
  bool done = false;
};

// A part that runs out of memory on its thread is left undone, to be done
// again on the caller's: no exception may leave a thread.
void run_part(void* arg) {
  auto* p = static_cast<part_run*>(arg);
  try {
    p->done = (*p->fn)(p->part, p->view.get());
  } catch (const std::bad_alloc&) {
    p->done = false;
  }
}

}  // namespace

bool sv_in_parts(sv_file* own, const std::string& name, int parts,
                 const std::function<bool(int part, sv_file* file)>& fn) {
  std::vector<part_run> runs(static_cast<size_t>(std::max(parts, 1)));
  for (size_t p = 0; p < runs.size(); ++p) {
    part_run& run = runs[p];
    run.fn = &fn;
    run.part = static_cast<int>(p);
    auto view = std::make_unique<sv_file>();
    if (name.empty() || view->open(name) < 0) continue;
    view->end_at(own->size());
    run.view = std::move(view);
    if (runs.size() > 1) run.thread = dos_thread_start(run_part, &run, 0);
  }
  for (part_run& run : runs) {
    if (run.thread >= 0)
      dos_thread_join(run.thread);
    else if (run.view != nullptr)
      run_part(&run);
  }
  // Every thread has ended before fn may throw here.
  for (part_run& run : runs)
    if (!run.done) run.done = fn(run.part, own);
  return std::all_of(runs.begin(), runs.end(), [](const part_run& run) { return run.done; });
}

sv_keys::sv_keys(int16_t slot, const sv_shape* s) : s_(s) {
  record_.resize(static_cast<size_t>(s->reclen) + 1);
  int16_t longest = 0;
  for (int16_t len : s->keylen) longest = std::max(longest, len);
  key_.resize(static_cast<size_t>(longest) + 1);
  lists_.assign(s->keylen.size(), nullptr);
  for (size_t k = 1; k < s->keylen.size(); ++k)
    if (s->keylen[k] > 0 && db_select_ix(slot, static_cast<int16_t>(k)) >= 0 &&
        db_cur->db_fields != nullptr && ix_cur->ix_fields != nullptr) {
      fields_ = db_cur->db_fields;
      lists_[k] = ix_cur->ix_fields;
    }
}

void sv_keys::take(const uint8_t* body) {
  if (s_->convert && fields_ != nullptr)
    cv_convert(body, record_.data(), fields_, nullptr, cv_to_memory, 1);
  else
    std::memcpy(record_.data(), body, static_cast<size_t>(s_->reclen));
}

bool sv_keys::hash(int16_t k, uint64_t* out) {
  if (k < 1 || static_cast<size_t>(k) >= lists_.size() || lists_[static_cast<size_t>(k)] == nullptr)
    return false;
  cv_convert(record_.data(), key_.data(), fields_, lists_[static_cast<size_t>(k)], cv_to_file, 1);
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
  if (job->keys != nullptr) sv_sort_hashes(job->keys->data(), job->keys->size());
  sort_from(job->begin, static_cast<size_t>(job->end - job->begin), 40, address_order);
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

namespace {

// Where each stretch of 4 KiB of addresses begins among values ascending by
// address, so a look-up searches a few values rather than all (addresses
// below 0 never name a record and take the first stretch).
template <class T, class Addr>
sv_array<uint32_t> stretches(const sv_array<T>& values, Addr addr) {
  constexpr int bits = sv_evidence::stretch_bits;
  const int64_t last = values.empty() ? 0 : std::max<int64_t>(addr(values.back()), 0);
  sv_array<uint32_t> first(static_cast<size_t>((last >> bits) + 2), 0);
  size_t v = 0;
  for (size_t b = 0; b < first.size(); ++b) {
    while (v < values.size() && int64_t{addr(values[v])} < (static_cast<int64_t>(b) << bits)) ++v;
    first[b] = static_cast<uint32_t>(v);
  }
  return first;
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
  stretch_ = stretches(entries_, [](const sv_entry& e) { return e.addr; });
  named_stretch_ = stretches(addresses_, [](int32_t a) { return a; });
  trusted_.assign(key_sets_.size(), false);
}

namespace {

// The values of pos's stretch of addresses (all of them for a pos below 0,
// none past the last stretch).
template <class T>
std::pair<typename sv_array<T>::const_iterator, typename sv_array<T>::const_iterator> stretch_of(
    const sv_array<T>& values, const sv_array<uint32_t>& first, int64_t pos) {
  if (pos < 0 || first.empty()) return {values.begin(), values.end()};
  const auto b = static_cast<size_t>(pos >> sv_evidence::stretch_bits);
  if (b + 1 >= first.size()) return {values.end(), values.end()};
  return {values.begin() + first[b], values.begin() + first[b + 1]};
}

}  // namespace

sv_array<int32_t>::const_iterator sv_evidence::named_after(int64_t pos) const {
  const auto [from, to] = stretch_of(addresses_, named_stretch_, pos);
  return std::upper_bound(from, to, pos);
}

sv_array<sv_entry>::const_iterator sv_evidence::first_at(int64_t pos) const {
  const auto [from, to] = stretch_of(entries_, stretch_, pos);
  return std::lower_bound(from, to, pos, [](const sv_entry& e, int64_t p) { return e.addr < p; });
}

void sv_evidence::judge(const std::string& data_name) {
  data_name_ = data_name;
  const int parts = sv_parts_for(entries_.size());
  // Parts begin where an address does, so a record is read by one part and
  // each part writes only its own entries.
  std::vector<size_t> from(static_cast<size_t>(parts) + 1, entries_.size());
  from[0] = 0;
  for (int p = 1; p < parts; ++p) {
    size_t i = std::max(from[static_cast<size_t>(p) - 1], entries_.size() * p / parts);
    while (i > 0 && i < entries_.size() && entries_[i].addr == entries_[i - 1].addr) ++i;
    from[static_cast<size_t>(p)] = i;
  }
  const int16_t reclen = r_->shape().reclen;
  sv_in_parts(r_->file(), data_name, parts, [&](int part, sv_file* file) {
    // The reader's own file is not read here: a fault there would end the
    // search, which may never have asked for that record.
    if (file == r_->file()) return true;
    sv_keys keys = *keys_;
    const size_t end = from[static_cast<size_t>(part) + 1];
    for (size_t i = from[static_cast<size_t>(part)]; i < end;) {
      size_t j = i;
      while (j < end && entries_[j].addr == entries_[i].addr) ++j;
      const uint8_t* body = file->at(int64_t{entries_[i].addr} + rhd_size, reclen);
      // A read that failed leaves the rest to be asked through the reader.
      if (body == nullptr && file->fault() < 0) return true;
      if (body != nullptr) keys.take(body);
      for (; i < j; ++i) {
        sv_entry& e = entries_[i];
        uint64_t key;
        if (body != nullptr && keys.hash(e.index, &key)) {
          e.said = sv_hashed;
          if (key == e.key)
            e.said |= sv_same;
          else if (std::binary_search(key_sets_[static_cast<size_t>(e.index)].begin(),
                                      key_sets_[static_cast<size_t>(e.index)].end(), key))
            e.said |= sv_known;
        }
        e.said |= sv_judged;
      }
    }
    return true;
  });
}

bool sv_evidence::agreed_key(int64_t pos, int16_t k, uint64_t* key) const {
  for (auto it = first_at(pos); it != entries_.end() && it->addr == pos; ++it)
    if (it->index == k && (it->said & sv_same) != 0) {
      *key = it->key;
      return true;
    }
  return false;
}

sv_say sv_evidence::say(int64_t pos) {
  auto it = first_at(pos);
  if (it == entries_.end() || it->addr != pos) return sv_unnamed;
  if ((it->said & sv_judged) != 0) {
    for (; it != entries_.end() && it->addr == pos; ++it)
      if ((it->said & sv_same) != 0) return sv_agrees;
    return sv_disagrees;
  }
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
  if ((it->said & sv_judged) != 0) {
    bool damaged = false;
    for (; it != entries_.end() && it->addr == pos; ++it) {
      if ((it->said & sv_same) != 0) return false;
      if ((it->said & (sv_hashed | sv_known)) == sv_hashed) damaged = true;
    }
    return damaged;
  }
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
