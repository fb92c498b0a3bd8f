// kvsort: the yardstick of an in-memory sort. Loads the records that kvfill
// wrote as CSV, then, for every CREATE INDEX of the SQL schema, makes the
// (key, row) pairs of that index and sorts them, as a program that holds all
// its keys in memory would, on every CPU (a sample sort: the pairs dealt
// into as many buckets as threads by splitters from a sample, each bucket
// then sorted on its own thread).
//
//   kvsort RECORDS.csv SCHEMA.sql [THREADS]
//
// THREADS defaults to the CPUs the process may use. Prints "sort: N pairs,
// K indexes, T threads, S s": S counts making and sorting the pairs, not
// loading the CSV. Exit status 0, 1 on unreadable input, 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  return out;
}

// The column names of one CREATE INDEX line, in key order.
std::vector<std::string> index_columns(const std::string& line) {
  std::vector<std::string> out;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  for (std::string c : split(line.substr(open + 1, close - open - 1), ',')) {
    c.erase(std::remove_if(c.begin(), c.end(), [](char ch) { return ch == '"' || ch == ' '; }),
            c.end());
    out.push_back(c);
  }
  return out;
}

// A number as 8 bytes that sort as the number does.
void put_number(std::string& key, const std::string& text) {
  const auto v = static_cast<uint64_t>(std::stoll(text)) ^ (uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>(v >> shift));
}

using pair = std::pair<std::string, uint32_t>;

// A key of at most W bytes, zeros behind it, and its row: what a program
// that knows its keys' widths sorts, without an allocation per key.
template <size_t W>
struct fixed {
  uint8_t key[W];
  uint32_t row;
  // Byte order, eight bytes at a time.
  bool operator<(const fixed& o) const {
    for (size_t i = 0; i < W; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, key + i, 8);
      std::memcpy(&b, o.key + i, 8);
      if (a != b) return __builtin_bswap64(a) < __builtin_bswap64(b);
    }
    return row < o.row;
  }
};

// Runs job(t) for t in 0..threads - 1, each on a thread of its own.
template <class Job>
void on_threads(unsigned threads, Job job) {
  std::vector<std::thread> crew;
  for (unsigned t = 1; t < threads; t++) crew.emplace_back(job, t);
  job(0u);
  for (auto& one : crew) one.join();
}

// The key of one row for an index of these columns.
std::string make_key(const std::vector<std::string>& row, const std::vector<size_t>& cols,
                     const std::vector<bool>& text) {
  std::string key;
  for (size_t c : cols) {
    if (c >= row.size()) continue;
    if (text[c]) {
      key += row[c];
      key.push_back('\0');
    } else {
      put_number(key, row[c]);
    }
  }
  return key;
}

// Sorts the n pairs of `in` on `threads` threads into `out` (room for n).
template <class pair>
void sample_sort(pair* in, pair* out, size_t n, unsigned threads) {
  if (threads < 2 || n < 65536) {
    std::sort(in, in + n);
    std::move(in, in + n, out);
    return;
  }
  // Splitters: every 64th of a sorted sample of 64 per bucket.
  std::vector<pair> sample;
  const size_t per = 64 * threads;
  for (size_t i = 0; i < per; i++) sample.push_back(in[i * (n / per)]);
  std::sort(sample.begin(), sample.end());
  std::vector<pair> splitters;
  for (unsigned b = 1; b < threads; b++) splitters.push_back(sample[b * 64]);
  const auto bucket_of = [&](const pair& p) {
    return static_cast<size_t>(std::upper_bound(splitters.begin(), splitters.end(), p) -
                               splitters.begin());
  };
  // counts[t][b]: pairs of thread t's slice that fall into bucket b.
  std::vector<std::vector<size_t>> counts(threads, std::vector<size_t>(threads, 0));
  std::vector<std::vector<uint32_t>> buckets(threads);
  const auto slice = [&](unsigned t, size_t* from, size_t* to) {
    *from = n * t / threads;
    *to = n * (t + 1) / threads;
  };
  on_threads(threads, [&](unsigned t) {
    size_t from, to;
    slice(t, &from, &to);
    buckets[t].resize(to - from);
    for (size_t i = from; i < to; i++) {
      const size_t b = bucket_of(in[i]);
      buckets[t][i - from] = static_cast<uint32_t>(b);
      counts[t][b]++;
    }
  });
  // starts[t][b]: where thread t's pairs of bucket b go in out.
  std::vector<std::vector<size_t>> starts(threads, std::vector<size_t>(threads, 0));
  std::vector<size_t> edges(threads + 1, 0);
  size_t at = 0;
  for (unsigned b = 0; b < threads; b++) {
    edges[b] = at;
    for (unsigned t = 0; t < threads; t++) {
      starts[t][b] = at;
      at += counts[t][b];
    }
  }
  edges[threads] = at;
  on_threads(threads, [&](unsigned t) {
    size_t from, to;
    slice(t, &from, &to);
    for (size_t i = from; i < to; i++) out[starts[t][buckets[t][i - from]]++] = std::move(in[i]);
  });
  on_threads(threads, [&](unsigned b) { std::sort(out + edges[b], out + edges[b + 1]); });
}

// The bytes of a row's key.
size_t key_width(const std::vector<std::string>& row, const std::vector<size_t>& cols,
                 const std::vector<bool>& text) {
  size_t n = 0;
  for (size_t c : cols)
    if (c < row.size()) n += text[c] ? row[c].size() + 1 : 8;
  return n;
}

void set_pair(pair* p, const std::vector<std::string>& row, const std::vector<size_t>& cols,
              const std::vector<bool>& text, uint32_t r) {
  *p = pair(make_key(row, cols, text), r);
}

template <size_t W>
void set_pair(fixed<W>* p, const std::vector<std::string>& row, const std::vector<size_t>& cols,
              const std::vector<bool>& text, uint32_t r) {
  size_t at = 0;
  for (size_t c : cols) {
    if (c >= row.size()) continue;
    if (text[c]) {
      std::memcpy(p->key + at, row[c].data(), row[c].size());
      at += row[c].size();
      p->key[at++] = 0;
    } else {
      const auto v = static_cast<uint64_t>(std::stoll(row[c])) ^ (uint64_t{1} << 63);
      for (int shift = 56; shift >= 0; shift -= 8) p->key[at++] = static_cast<uint8_t>(v >> shift);
    }
  }
  std::memset(p->key + at, 0, W - at);
  p->row = r;
}

// Makes and sorts one index's pairs; their number.
template <class pair>
size_t sort_index(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<size_t>& cols, const std::vector<bool>& text,
                  unsigned threads) {
  // Default-initialised: the threads touch their pages first, each its own.
  const size_t n = rows.size();
  std::unique_ptr<pair[]> keyed(new pair[n]), sorted(new pair[n]);
  on_threads(threads, [&](unsigned t) {
    const size_t to = n * (t + 1) / threads;
    for (size_t r = n * t / threads; r < to; r++)
      set_pair(&keyed[r], rows[r], cols, text, static_cast<uint32_t>(r));
  });
  sample_sort(keyed.get(), sorted.get(), n, threads);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  if (argc == 4) threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  if ((argc != 3 && argc != 4) || threads < 1 || threads > 1024) {
    std::fprintf(stderr, "usage: kvsort RECORDS.csv SCHEMA.sql [THREADS]\n");
    return 2;
  }
  std::ifstream csv(argv[1]);
  std::ifstream sql(argv[2]);
  std::string line;
  if (!csv || !sql || !std::getline(csv, line)) {
    std::fprintf(stderr, "kvsort: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  const std::vector<std::string> names = split(line, ',');
  std::vector<std::vector<std::string>> rows;
  while (std::getline(csv, line)) rows.push_back(split(line, ','));

  // Text columns are the ones kvfill quotes as TEXT in the table.
  std::vector<bool> text(names.size(), false);
  std::vector<std::vector<size_t>> indexes;
  while (std::getline(sql, line)) {
    if (line.rfind("CREATE TABLE", 0) == 0) {
      for (size_t c = 0; c < names.size(); c++)
        text[c] = line.find("\"" + names[c] + "\" TEXT") != std::string::npos;
    } else if (line.rfind("CREATE INDEX", 0) == 0) {
      std::vector<size_t> cols;
      for (const std::string& name : index_columns(line)) {
        auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end()) {
          std::fprintf(stderr, "kvsort: no column %s\n", name.c_str());
          return 1;
        }
        cols.push_back(static_cast<size_t>(at - names.begin()));
      }
      indexes.push_back(cols);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  size_t pairs = 0;
  for (const auto& cols : indexes) {
    std::vector<size_t> widths(threads, 0);
    on_threads(threads, [&](unsigned t) {
      const size_t to = rows.size() * (t + 1) / threads;
      for (size_t r = rows.size() * t / threads; r < to; r++)
        widths[t] = std::max(widths[t], key_width(rows[r], cols, text));
    });
    const size_t widest = *std::max_element(widths.begin(), widths.end());
    if (widest <= 8)
      pairs += sort_index<fixed<8>>(rows, cols, text, threads);
    else if (widest <= 16)
      pairs += sort_index<fixed<16>>(rows, cols, text, threads);
    else if (widest <= 24)
      pairs += sort_index<fixed<24>>(rows, cols, text, threads);
    else if (widest <= 32)
      pairs += sort_index<fixed<32>>(rows, cols, text, threads);
    else if (widest <= 64)
      pairs += sort_index<fixed<64>>(rows, cols, text, threads);
    else
      pairs += sort_index<pair>(rows, cols, text, threads);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sort: %zu pairs, %zu indexes, %u threads, %.3f s\n", pairs, indexes.size(), threads,
              secs);
  return 0;
}
