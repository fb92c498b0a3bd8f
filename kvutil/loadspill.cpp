// kvutil load's bounded stores: the records of the file and the unique keys.
#include "kvutil/loadspill.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <queue>

#include "engine/data/journal.h"
#include "engine/kavel.h"
#include "kvutil/kvutil.h"

namespace {

// What one transfer of the platform layer may carry.
constexpr size_t transfer = 60 * 1024;

int16_t open_temp(ku_temp_file* file) {
  std::string base = ku_journal_name(file->db);
  base.resize(base.size() - std::strlen(db_journal_suffix));
  file->name = base + ".kvload";
  file->handle = dos_create_unnamed(file->name.c_str());
  if (file->handle >= 0) return 0;
  // A file system without unnamed files: a new name, removed at once, so
  // that only a kill in between leaves it.
  const std::string like = file->db + ".dat";
  for (int n = 1; n <= 64; ++n) {
    file->name = base + ".kvload-" + std::to_string(n);
    const dos_handle h = dos_create_exact(file->name.c_str(), like.c_str());
    if (h < 0) {
      // Another load's, made a moment ago, or anything else of that name.
      if (dos_exists(file->name.c_str()) == 1) continue;
      break;
    }
    if (dos_remove_exact(file->name.c_str()) < 0) {
      dos_close(h);
      dos_remove_exact(file->name.c_str());
      break;
    }
    file->handle = h;
    return 0;
  }
  ku_fail_file(file->name,
               "the load's temporary file cannot be made: " + std::string(dos_last_reason()));
  return kv_write;
}

}  // namespace

size_t ku_load_memory() {
  // Read once: the stores ask at every record. Set before any thread starts.
  static const size_t memory = [] {
    const char* setting = dos_getenv("KAVEL_LOAD_KB");
    const long kb = setting != nullptr ? std::atol(setting) : 0;
    return kb >= 4 ? static_cast<size_t>(kb) << 10 : size_t{256} << 10;
  }();
  return memory;
}

int16_t ku_temp_append(ku_temp_file* file, const uint8_t* bytes, size_t count) {
  if (file->handle < 0)
    if (const int16_t r = open_temp(file); r < 0) return r;
  while (count > 0) {
    const size_t piece = std::min(count, transfer);
    if (static_cast<int64_t>(file->size) + static_cast<int64_t>(piece) > INT32_MAX) {
      ku_fail_file(file->name, "the load's temporary file would pass 2 GB", kv_write);
      return kv_write;
    }
    const int32_t put = dos_write_at(file->handle, file->size, bytes, static_cast<uint16_t>(piece));
    if (put != static_cast<int32_t>(piece)) {
      ku_fail_write(file->name, "the load's temporary file", kv_write);
      return kv_write;
    }
    file->size += put;
    bytes += piece;
    count -= piece;
  }
  return 0;
}

int16_t ku_temp_read(ku_temp_file* file, int32_t offset, uint8_t* bytes, size_t count) {
  while (count > 0) {
    const size_t piece = std::min(count, transfer);
    const int32_t got = dos_read_at(file->handle, offset, bytes, static_cast<uint16_t>(piece));
    if (got != static_cast<int32_t>(piece)) {
      ku_fail_file(file->name, "the load's temporary file cannot be read", kv_short);
      return kv_short;
    }
    offset += got;
    bytes += piece;
    count -= piece;
  }
  return 0;
}

void ku_temp_close(ku_temp_file* file) {
  if (file->handle >= 0) dos_close(file->handle);
  file->handle = -1;
  file->size = 0;
}

// ---- the records ---------------------------------------------------------

int16_t ku_spool_add(ku_body_spool* spool, const uint8_t* body, size_t count, long line) {
  // A load whose records pass what a data file holds is refused before a
  // record is written: only the count matters then.
  if (spool->full) return 0;
  // The lines since the body before, 7 bits a byte, the last without the
  // top bit.
  uint8_t step[10];
  size_t steps = 0;
  for (auto gap = static_cast<unsigned long>(line - spool->last_line); steps == 0 || gap > 0;
       gap >>= 7)
    step[steps++] = static_cast<uint8_t>((gap & 0x7F) | (gap > 0x7F ? 0x80 : 0));
  spool->last_line = line;
  const size_t row = 2 + steps + count;
  if (static_cast<int64_t>(spool->file.size) + static_cast<int64_t>(spool->held.size()) +
          static_cast<int64_t>(row) >
      INT32_MAX) {
    spool->full = true;
    spool->held.clear();
    ku_temp_close(&spool->file);
    return 0;
  }
  if (spool->held.size() + row > ku_load_memory()) {
    if (const int16_t r = ku_temp_append(&spool->file, spool->held.data(), spool->held.size());
        r < 0)
      return r;
    spool->held.clear();
  }
  spool->held.push_back(static_cast<uint8_t>(count & 0xFF));
  spool->held.push_back(static_cast<uint8_t>(count >> 8));
  spool->held.insert(spool->held.end(), step, step + steps);
  spool->held.insert(spool->held.end(), body, body + count);
  return 0;
}

namespace {

// The whole rows of bytes[0, size) handed to take; *used: the bytes they
// took (the rest begins a row that goes on past size). *line: of the row
// before.
int16_t take_rows(const uint8_t* bytes, size_t size, size_t* used, long* line,
                  const ku_spool_take& take) {
  size_t at = 0;
  for (;;) {
    *used = at;
    if (size - at < 3) return 1;
    const size_t count = bytes[at] | static_cast<size_t>(bytes[at + 1]) << 8;
    size_t p = at + 2;
    unsigned long gap = 0;
    for (int shift = 0; p < size; shift += 7) {
      gap |= static_cast<unsigned long>(bytes[p] & 0x7F) << shift;
      if ((bytes[p++] & 0x80) == 0) break;
    }
    if (p > size || (bytes[p - 1] & 0x80) != 0 || size - p < count) return 1;
    const long row_line = *line + static_cast<long>(gap);
    if (const int16_t r = take(bytes + p, count, row_line); r != 1) return r;
    *line = row_line;
    at = p + count;
  }
}

}  // namespace

int16_t ku_spool_each(ku_body_spool* spool, const ku_spool_take& take) {
  size_t used = 0;
  long line = 0;
  if (spool->file.handle >= 0) {
    // Room for the longest row at least.
    std::vector<uint8_t> piece(std::max<size_t>(ku_load_memory(), 4 * (12 + UINT16_MAX)));
    size_t kept = 0;  // the start of a row left from the piece before
    for (int32_t at = 0; at < spool->file.size;) {
      const size_t count =
          std::min(piece.size() - kept, static_cast<size_t>(spool->file.size - at));
      if (const int16_t r = ku_temp_read(&spool->file, at, piece.data() + kept, count); r < 0)
        return r;
      at += static_cast<int32_t>(count);
      if (const int16_t r = take_rows(piece.data(), kept + count, &used, &line, take); r != 1)
        return r;
      kept = kept + count - used;
      std::memmove(piece.data(), piece.data() + used, kept);
    }
  }
  return take_rows(spool->held.data(), spool->held.size(), &used, &line, take);
}

// ---- the keys ------------------------------------------------------------

namespace {

size_t memory_of(const ku_key_runs& runs) {
  return runs.memory > 0 ? runs.memory : ku_load_memory();
}

// The first 8 bytes of a key (zeros past its end) as a number that orders
// as the bytes do: most keys differ there, and a number compares at once.
uint64_t key_prefix(const uint8_t* key, size_t keylen) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < keylen ? key[i] : 0);
  return prefix;
}

// -1, 0 or 1 as key a sorts before, with or after key b.
int key_order(uint64_t prefix_a, const uint8_t* a, uint64_t prefix_b, const uint8_t* b,
              size_t keylen) {
  if (prefix_a != prefix_b) return prefix_a < prefix_b ? -1 : 1;
  return keylen <= 8 ? 0 : std::memcmp(a + 8, b + 8, keylen - 8);
}

// The sorted entries of the run being gathered.
std::vector<uint8_t> sorted_run(const ku_key_runs& runs) {
  const size_t entry = runs.keylen + 4;
  const size_t n = runs.gathering.size() / entry;
  const uint8_t* base = runs.gathering.data();
  const size_t length = runs.keylen;
  struct item {
    uint64_t prefix;
    int32_t at;  // the entry's number in the run
  };
  std::vector<item> order(n);
  for (size_t i = 0; i < n; ++i)
    order[i] = {key_prefix(base + i * entry, length), static_cast<int32_t>(i)};
  // Equal keys keep their places' order: within a run the place follows the
  // entry's position, which an in-place sort breaks the tie with faster
  // than a stable sort.
  std::sort(order.begin(), order.end(), [&](const item& a, const item& b) {
    const int c = key_order(a.prefix, base + static_cast<size_t>(a.at) * entry, b.prefix,
                            base + static_cast<size_t>(b.at) * entry, length);
    return c < 0 || (c == 0 && a.at < b.at);
  });
  std::vector<uint8_t> out(runs.gathering.size());
  for (size_t i = 0; i < n; ++i)
    std::memcpy(out.data() + i * entry, base + static_cast<size_t>(order[i].at) * entry, entry);
  return out;
}

int32_t place_of(const uint8_t* entry, size_t keylen) {
  int32_t place;
  std::memcpy(&place, entry + keylen, 4);
  return place;
}

int16_t spill_run(ku_key_runs* runs, ku_temp_file* file) {
  const std::vector<uint8_t> run = sorted_run(*runs);
  const int32_t offset = file->size;
  if (const int16_t r = ku_temp_append(file, run.data(), run.size()); r < 0) return r;
  runs->spilled.emplace_back(offset, static_cast<int32_t>(run.size() / (runs->keylen + 4)));
  runs->gathering.clear();
  return 0;
}

// One spilled run as the merge reads it: a piece at a time.
struct run_reader {
  int32_t offset;  // of the next entry not yet read into piece
  int32_t left;    // entries not yet read into piece
  std::vector<uint8_t> piece;
  size_t at = 0;        // of the current entry in piece
  uint64_t prefix = 0;  // of the current entry's key
};

int16_t refill(run_reader* run, ku_temp_file* file, size_t entry, size_t piece_entries) {
  const auto n = static_cast<int32_t>(std::min<int64_t>(run->left, piece_entries));
  run->piece.resize(static_cast<size_t>(n) * entry);
  run->at = 0;
  if (n == 0) return 0;
  if (const int16_t r = ku_temp_read(file, run->offset, run->piece.data(), run->piece.size());
      r < 0)
    return r;
  run->offset += static_cast<int32_t>(run->piece.size());
  run->left -= n;
  return 0;
}

// The entries of sorted runs in key and place order: an entry of a lower
// run has a lower place.
int16_t merge_runs(ku_key_runs* runs, ku_temp_file* file,
                   const std::function<void(const uint8_t*)>& next) {
  const size_t entry = runs->keylen + 4;
  const size_t length = runs->keylen;
  std::vector<run_reader> readers;
  for (const auto& [offset, count] : runs->spilled) readers.push_back({offset, count, {}, 0});
  // The memory the gathering took, shared by the runs' pieces.
  const size_t piece_entries =
      std::max<size_t>(64, memory_of(*runs) / entry / std::max<size_t>(1, readers.size()));
  auto later = [&](size_t a, size_t b) {
    const run_reader &x = readers[a], &y = readers[b];
    const int c =
        key_order(x.prefix, x.piece.data() + x.at, y.prefix, y.piece.data() + y.at, length);
    return c > 0 || (c == 0 && a > b);
  };
  auto current = [&](run_reader* run) {
    run->prefix = key_prefix(run->piece.data() + run->at, length);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < readers.size(); ++i) {
    if (const int16_t r = refill(&readers[i], file, entry, piece_entries); r < 0) return r;
    if (readers[i].piece.empty()) continue;
    current(&readers[i]);
    heap.push(i);
  }
  while (!heap.empty()) {
    const size_t i = heap.top();
    heap.pop();
    run_reader& run = readers[i];
    next(run.piece.data() + run.at);
    run.at += entry;
    if (run.at == run.piece.size())
      if (const int16_t r = refill(&run, file, entry, piece_entries); r < 0) return r;
    if (run.at == run.piece.size()) continue;
    current(&run);
    heap.push(i);
  }
  return 0;
}

}  // namespace

int16_t ku_keys_add(ku_key_runs* runs, ku_temp_file* file, const uint8_t* key) {
  const size_t entry = runs->keylen + 4;
  if (runs->gathering.size() + entry > memory_of(*runs))
    if (const int16_t r = spill_run(runs, file); r < 0) return r;
  runs->gathering.insert(runs->gathering.end(), key, key + runs->keylen);
  const int32_t place = runs->count++;
  const auto* p = reinterpret_cast<const uint8_t*>(&place);
  runs->gathering.insert(runs->gathering.end(), p, p + 4);
  return 0;
}

int16_t ku_keys_repeated(ku_key_runs* runs, ku_temp_file* file,
                         const std::function<void(int32_t)>& repeated) {
  const size_t length = runs->keylen;
  const uint8_t* last = nullptr;
  std::vector<uint8_t> last_key(length);
  auto next = [&](const uint8_t* e) {
    if (last != nullptr && std::memcmp(last, e, length) == 0)
      repeated(place_of(e, length));
    else
      last = static_cast<const uint8_t*>(std::memcpy(last_key.data(), e, length));
  };
  if (runs->spilled.empty()) {
    const std::vector<uint8_t> run = sorted_run(*runs);
    for (size_t at = 0; at < run.size(); at += length + 4) next(run.data() + at);
    return 0;
  }
  if (!runs->gathering.empty())
    if (const int16_t r = spill_run(runs, file); r < 0) return r;
  return merge_runs(runs, file, next);
}
