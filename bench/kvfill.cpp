// kvfill: fills a freshly created database with deterministic records, for
// benchmarks and end-to-end checks of the index build.
//
//   kvfill DATABASE PASSWORD [--count N] [--seed S] [--order asc|random|dups]
//          [--distinct D] [--convert] [--free-every K] [--tail-every K]
//          [--csv FILE] [--sql FILE]
//   kvfill DATABASE PASSWORD --max-count [--order ...] [--seed S] [...]
//
// The records are written through the engine's own record writers, so the
// data file is exactly what the engine would produce: record headers with
// db_put_rhd, fixed parts with db_put_record (records in file form, after
// --convert has set dh_convert) or as raw memory-form bytes (dh_convert 0).
// Every K-th record slot is preceded by a free block, every K-th record
// carries an unformatted tail, and one free block ends the data, so a build
// has to skip free space and honour record lengths to count right.
//
// Key orders, by the fields the indexes are made of:
//   asc     every field follows the record number, so every index receives
//           its keys in ascending order
//   random  fields of unique indexes take a random permutation of the record
//           numbers, every other field an independent random value
//   dups    fields of unique indexes follow the record number; all other
//           fields are drawn from D values (--distinct, default 100), so the
//           other indexes hold long runs of equal keys
//
// The same arguments always give the same bytes: nothing depends on the
// clock, the machine or the process. --max-count writes nothing and prints
// the largest count whose data file stays within 2^31 - 1 bytes with the
// other options given. The room the records take follows from the seed, the
// order and the spacing options; in random order from the count as well
// (the permutation draws first, from the same stream), so there the count is
// sought: a fill of it fits and a fill of one more does not.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/index/ixfile.h"
#include "engine/kavel.h"
#include "engine/storage/cv.h"

namespace {

enum class key_order { asc, random, dups };

struct options {
  std::string database;
  std::string password;
  uint32_t count = 1000;
  uint64_t seed = 1;
  key_order order = key_order::asc;
  uint32_t distinct = 100;
  bool convert = false;
  uint32_t free_every = 50;
  uint32_t tail_every = 20;
  std::string csv;
  std::string sql;
  bool max_count = false;
};

// A data file holds at most 2^31 bytes, and a record takes several.
constexpr uint32_t max_count = INT32_MAX / 4;
constexpr uint32_t max_tail = 100;       // tail bytes beyond the fixed part
constexpr uint32_t max_free_body = 200;  // body bytes of a free block

constexpr int exit_usage = 2;
constexpr int exit_failure = 1;

void usage() {
  std::fprintf(stderr,
               "usage: kvfill DATABASE PASSWORD [--count N] [--seed S] "
               "[--order asc|random|dups]\n"
               "              [--distinct D] [--convert] [--free-every K] "
               "[--tail-every K]\n"
               "              [--csv FILE] [--sql FILE] [--max-count]\n");
}

// Strict unsigned decimal within [low, high]; no sign, no blanks, no suffix.
bool parse_number(const char* text, uint64_t low, uint64_t high, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  uint64_t value = 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > high) return false;
  }
  if (value < low) return false;
  *out = value;
  return true;
}

bool parse_args(int argc, char** argv, options* o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kvfill: %s needs a value\n", what);
        return nullptr;
      }
      return argv[++i];
    };
    auto number = [&](const char* what, uint64_t low, uint64_t high, uint64_t* out) {
      const char* text = value(what);
      if (text == nullptr) return false;
      if (!parse_number(text, low, high, out)) {
        std::fprintf(
            stderr, "kvfill: %s must be a whole number from %" PRIu64 " to %" PRIu64 ", not '%s'\n",
            what, low, high, text);
        return false;
      }
      return true;
    };
    uint64_t n = 0;
    if (word == "--count") {
      if (!number("--count", 1, max_count, &n)) return false;
      o->count = static_cast<uint32_t>(n);
    } else if (word == "--seed") {
      if (!number("--seed", 0, UINT32_MAX, &n)) return false;
      o->seed = n;
    } else if (word == "--distinct") {
      if (!number("--distinct", 1, 1000000000, &n)) return false;
      o->distinct = static_cast<uint32_t>(n);
    } else if (word == "--free-every") {
      if (!number("--free-every", 0, max_count, &n)) return false;
      o->free_every = static_cast<uint32_t>(n);
    } else if (word == "--tail-every") {
      if (!number("--tail-every", 0, max_count, &n)) return false;
      o->tail_every = static_cast<uint32_t>(n);
    } else if (word == "--order") {
      const char* text = value("--order");
      if (text == nullptr) return false;
      std::string t = text;
      if (t == "asc") {
        o->order = key_order::asc;
      } else if (t == "random") {
        o->order = key_order::random;
      } else if (t == "dups") {
        o->order = key_order::dups;
      } else {
        std::fprintf(stderr, "kvfill: --order must be asc, random or dups, not '%s'\n", text);
        return false;
      }
    } else if (word == "--convert") {
      o->convert = true;
    } else if (word == "--max-count") {
      o->max_count = true;
    } else if (word == "--csv" || word == "--sql") {
      const char* text = value(word.c_str());
      if (text == nullptr) return false;
      if (*text == 0) {
        std::fprintf(stderr, "kvfill: %s needs a file name\n", word.c_str());
        return false;
      }
      (word == "--csv" ? o->csv : o->sql) = text;
    } else if (word.size() > 1 && word[0] == '-') {
      std::fprintf(stderr, "kvfill: unknown option '%s'\n", word.c_str());
      return false;
    } else {
      positional.push_back(word);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "kvfill: expected a database name and its password\n");
    return false;
  }
  o->database = positional[0];
  o->password = positional[1];
  return true;
}

// splitmix64: small, fast and the same on every platform.
struct rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
  // As `count` calls of next(), without their results.
  void skip(uint64_t count) { state += count * 0x9E3779B97F4A7C15ull; }
};

struct field_plan {
  int16_t row;
  const fld* desc;
  bool unique;  // part of a unique index
  bool keyed;   // part of any index
};

// Writes v into one field of a memory-form record so that, in file form,
// larger v gives a larger byte string (as far as the field's width allows).
void put_field(uint8_t* record, const fld& f, uint32_t v) {
  uint8_t* at = record + f.fld_offset;
  for (int16_t e = 0; e < f.fld_count; ++e) {
    uint32_t ev = v + static_cast<uint32_t>(e);
    switch (f.fld_type) {
      case 'a':
      case 'l':
      case 't':
      case 'w': {
        int32_t x = static_cast<int32_t>(ev & 0x7FFFFFFF);
        std::memcpy(at, &x, 4);
        at += 4;
        break;
      }
      case 's': {
        int16_t x = static_cast<int16_t>(ev % 30000);
        std::memcpy(at, &x, 2);
        at += 2;
        break;
      }
      case 'b':
      case 'q': {
        // Words compare in memory order, so the most significant one leads.
        uint16_t words[4] = {0, 0, static_cast<uint16_t>(ev >> 16), static_cast<uint16_t>(ev)};
        std::memcpy(at, words, 8);
        at += 8;
        break;
      }
      case 'f': {
        double x = static_cast<double>(ev) / 100.0;
        std::memcpy(at, &x, 8);
        at += 8;
        break;
      }
      default: {
        // Characters: the whole field is one text, written once: the value
        // as zero-padded digits (up to ten), then blanks.
        if (f.fld_length < 1) return;
        size_t width = static_cast<size_t>(f.fld_length);
        size_t digits = width < 10 ? width : 10;
        std::memset(at, ' ', width);
        uint32_t rest = v;
        for (size_t d = digits; d > 0; --d) {
          at[d - 1] = static_cast<uint8_t>('0' + rest % 10);
          rest /= 10;
        }
        return;
      }
    }
  }
}

// One CSV / SQL value of a field of a memory-form record.
std::string field_text(const uint8_t* record, const fld& f) {
  const uint8_t* at = record + f.fld_offset;
  std::string out;
  char buf[64];
  int16_t type = f.fld_type;
  bool text = !(type == 'a' || type == 'l' || type == 't' || type == 'w' || type == 's' ||
                type == 'b' || type == 'q' || type == 'f');
  if (text) {
    size_t n = static_cast<size_t>(f.fld_length);
    while (n > 0 && (at[n - 1] == ' ' || at[n - 1] == 0)) --n;
    out.assign(reinterpret_cast<const char*>(at), n);
    return out;
  }
  for (int16_t e = 0; e < f.fld_count; ++e) {
    if (e > 0) out += ':';
    if (type == 's') {
      int16_t x;
      std::memcpy(&x, at, 2);
      at += 2;
      std::snprintf(buf, sizeof buf, "%d", x);
    } else if (type == 'f') {
      double x;
      std::memcpy(&x, at, 8);
      at += 8;
      std::snprintf(buf, sizeof buf, "%.2f", x);
    } else if (type == 'b' || type == 'q') {
      uint16_t w[4];
      std::memcpy(w, at, 8);
      at += 8;
      uint64_t x = (uint64_t{w[0]} << 48) | (uint64_t{w[1]} << 32) | (uint64_t{w[2]} << 16) | w[3];
      std::snprintf(buf, sizeof buf, "%" PRIu64, x);
    } else {
      int32_t x;
      std::memcpy(&x, at, 4);
      at += 4;
      std::snprintf(buf, sizeof buf, "%" PRId32, x);
    }
    out += buf;
  }
  return out;
}

std::string csv_quote(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string sql_name(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

struct output_file {
  std::FILE* f = nullptr;
  ~output_file() {
    if (f != nullptr) std::fclose(f);
  }
};

class filler {
 public:
  explicit filler(const options& o) : o_(o) {}
  ~filler() {
    if (slot_ >= 0) db_close(slot_);
  }
  int run();

 private:
  int fail(const char* what, int32_t code) {
    std::fprintf(stderr, "kvfill: %s: code %d\n", what, static_cast<int>(code));
    return exit_failure;
  }
  int plan_fields();
  int write_side_files_header();
  int write_record(uint32_t i, uint32_t* values, std::vector<uint8_t>* body);

  const options& o_;
  int16_t slot_ = -1;
  db_slot* db_ = nullptr;
  std::vector<field_plan> fields_;
  std::vector<std::vector<int16_t>> index_rows_;  // per index number: key field rows
  std::vector<int16_t> column_rows_;              // CSV columns: distinct key rows
  output_file csv_;
  output_file sql_;
};

int filler::plan_fields() {
  const dhd& h = db_->db_hdr;
  const fld* table = db_->db_fields;
  if (table == nullptr || h.dh_nflds < 1) {
    std::fprintf(stderr, "kvfill: the database has no fields\n");
    return exit_failure;
  }
  // Counters wider than the counts: a count may be 32767, which an int16_t
  // counter never passes.
  for (int32_t r = 1; r <= h.dh_nflds; ++r)
    fields_.push_back({static_cast<int16_t>(r), &table[r], false, false});
  index_rows_.assign(static_cast<size_t>(h.dh_topind < 0 ? 0 : h.dh_topind + 1), {});
  for (int32_t k = 1; k <= h.dh_topind; ++k) {
    const ix_slot* ix = db_->db_ix != nullptr ? db_->db_ix[k] : nullptr;
    if (ix == nullptr || ix->ix_fields == nullptr) continue;
    for (int32_t j = 1; j <= ix->ix_fields[0]; ++j) {
      const int16_t r = ix->ix_fields[j];
      if (r < 1 || r > h.dh_nflds) continue;
      index_rows_[static_cast<size_t>(k)].push_back(r);
      field_plan& p = fields_[static_cast<size_t>(r - 1)];
      if (!p.keyed) column_rows_.push_back(r);
      p.keyed = true;
      if (ix->ix_unique != 0) p.unique = true;
    }
  }
  return 0;
}

int filler::write_side_files_header() {
  if ((!o_.csv.empty() || !o_.sql.empty()) && column_rows_.empty()) {
    std::fprintf(stderr, "kvfill: the database has no index fields to write as CSV or SQL\n");
    return exit_usage;
  }
  std::vector<std::string> names;
  for (int16_t r : column_rows_) {
    std::string name = fields_[static_cast<size_t>(r - 1)].desc->fld_name;
    for (const std::string& other : names) {
      if (other == name) {
        name += '_';
        name += std::to_string(r);
      }
    }
    names.push_back(name);
  }
  if (!o_.csv.empty()) {
    csv_.f = std::fopen(o_.csv.c_str(), "wb");
    if (csv_.f == nullptr) {
      std::fprintf(stderr, "kvfill: cannot write '%s': %s\n", o_.csv.c_str(), std::strerror(errno));
      return exit_failure;
    }
    for (size_t c = 0; c < names.size(); ++c)
      std::fprintf(csv_.f, "%s%s", c ? "," : "", csv_quote(names[c]).c_str());
    std::fputc('\n', csv_.f);
  }
  if (!o_.sql.empty()) {
    sql_.f = std::fopen(o_.sql.c_str(), "wb");
    if (sql_.f == nullptr) {
      std::fprintf(stderr, "kvfill: cannot write '%s': %s\n", o_.sql.c_str(), std::strerror(errno));
      return exit_failure;
    }
    std::fprintf(sql_.f, "CREATE TABLE records(");
    for (size_t c = 0; c < names.size(); ++c) {
      const fld& f = *fields_[static_cast<size_t>(column_rows_[c] - 1)].desc;
      const char* type = "TEXT";
      if (f.fld_count == 1) {
        if (f.fld_type == 'f')
          type = "REAL";
        else if (std::strchr("altwsbq", f.fld_type) != nullptr && f.fld_type != 0)
          type = "INTEGER";
      }
      std::fprintf(sql_.f, "%s%s %s", c ? ", " : "", sql_name(names[c]).c_str(), type);
    }
    std::fprintf(sql_.f, ");\n");
    for (size_t k = 1; k < index_rows_.size(); ++k) {
      if (index_rows_[k].empty()) continue;
      std::fprintf(sql_.f, "CREATE INDEX ix%zu ON records(", k);
      for (size_t j = 0; j < index_rows_[k].size(); ++j) {
        size_t c = 0;
        while (column_rows_[c] != index_rows_[k][j]) ++c;
        std::fprintf(sql_.f, "%s%s", j ? ", " : "", sql_name(names[c]).c_str());
      }
      std::fprintf(sql_.f, ");\n");
    }
  }
  return 0;
}

int filler::run() {
  if (o_.database.size() > 50) {
    std::fprintf(stderr, "kvfill: database name longer than 50 characters\n");
    return exit_usage;
  }
  std::string dat = o_.database + ".dat";
  std::error_code ec;
  auto size = std::filesystem::file_size(dat, ec);
  if (ec) {
    std::fprintf(stderr, "kvfill: cannot find '%s'\n", dat.c_str());
    return exit_failure;
  }

  slot_ = db_open(o_.database.c_str(), "w", o_.password.c_str(), "e", "r");
  if (slot_ < 0) {
    int16_t code = slot_;
    slot_ = -1;
    return fail(("cannot open database '" + o_.database + "'").c_str(), code);
  }
  db_ = &db_slots[slot_];
  dhd& h = db_->db_hdr;

  // Only an empty database is filled: records already there stay untouched.
  if (h.dh_numrecs != 0 || h.dh_end != h.dh_begin || size > static_cast<uintmax_t>(h.dh_begin)) {
    std::fprintf(stderr, "kvfill: database '%s' is not empty; fill a freshly created one\n",
                 o_.database.c_str());
    return exit_failure;
  }
  if (h.dh_reclen < 1) {
    std::fprintf(stderr, "kvfill: the database has a record length of %d\n", h.dh_reclen);
    return exit_failure;
  }
  if (int rc = plan_fields(); rc != 0) return rc;
  if (!o_.max_count) {
    if (int rc = write_side_files_header(); rc != 0) return rc;
  }

  rng r{o_.seed};
  // Random order: unique fields take a permutation of the record numbers.
  // Its draws (count - 1 of them) come first; the room the records take
  // needs no permutation, only the stream as the shuffle leaves it.
  std::vector<uint32_t> permutation;
  if (o_.order == key_order::random && !o_.max_count) {
    permutation.resize(o_.count);
    for (uint32_t i = 0; i < o_.count; ++i) permutation[i] = i;
    for (uint32_t i = o_.count - 1; i > 0; --i)
      std::swap(permutation[i], permutation[r.below(i + 1)]);
  }

  const uint32_t reclen = static_cast<uint32_t>(h.dh_reclen);
  std::vector<uint8_t> record(reclen + max_tail + 1);
  std::vector<uint8_t> garbage(max_free_body, 0xE5);
  // Record i into `record` from the draws of g: its length, and the body of
  // the free block before it (-1: none). Sizing alone makes the same draws
  // and writes no byte.
  auto make_record = [&](rng& g, uint32_t i, int64_t* free_body, bool sizing) -> uint32_t {
    *free_body = -1;
    if (o_.free_every != 0 && i % o_.free_every == o_.free_every - 1)
      *free_body = g.below(max_free_body + 1);
    uint32_t unique_value = permutation.empty() ? i : permutation[i];
    uint32_t group = o_.order == key_order::dups ? g.below(o_.distinct) : 0;
    if (!sizing) std::memset(record.data(), 0, record.size());
    for (const field_plan& p : fields_) {
      uint32_t v = i;
      if (p.unique) {
        v = unique_value;
      } else if (o_.order == key_order::random) {
        v = g.below(0x7FFFFFFF);
      } else if (o_.order == key_order::dups) {
        v = group;
      }
      if (!sizing) put_field(record.data(), *p.desc, v);
    }
    uint32_t total = reclen;
    if (o_.tail_every != 0 && i % o_.tail_every == o_.tail_every - 1) {
      uint32_t tail = 1 + g.below(max_tail);
      if (sizing) {
        g.skip(tail);
      } else {
        for (uint32_t t = 0; t < tail; ++t) record[reclen + t] = static_cast<uint8_t>(g.next());
      }
      if (reclen + tail <= 32767) total += tail;
    }
    return total;
  };
  // The room record i and the free block before it take, from the draws of
  // g (the same draws as the fill's); the free block after the last record.
  auto room_of = [&](rng& g, uint32_t i) -> int64_t {
    int64_t free_body;
    const uint32_t total = make_record(g, i, &free_body, true);
    return (free_body >= 0 ? rhd_size + free_body : 0) + rhd_size + total;
  };
  const int64_t trailer = o_.free_every != 0 ? rhd_size + max_free_body / 2 : 0;
  if (o_.max_count) {
    // The most records that fit the data file, of the stream as a fill of
    // `count` leaves it after its shuffle.
    auto most_that_fit = [&](uint32_t count) {
      rng g{o_.seed};
      if (o_.order == key_order::random) g.skip(count - 1);
      int64_t end = h.dh_begin;
      uint32_t fits = 0;
      while (fits < max_count) {
        const int64_t next = end + room_of(g, fits);
        if (next + trailer > INT32_MAX) break;
        end = next;
        ++fits;
      }
      return fits;
    };
    uint32_t n = most_that_fit(1);
    if (o_.order == key_order::random) {
      // A fill of n fits when its own stream fits n records. Bracket the
      // first guess between a count that fits and one that does not, then
      // halve: the result fits and one record more does not.
      auto fits = [&](uint32_t count) { return count == 0 || most_that_fit(count) >= count; };
      uint32_t lo = n, hi = n + 1;
      for (uint32_t step = 64; !fits(lo); step *= 2) lo = step < lo ? lo - step : 0;
      for (uint32_t step = 64; hi <= max_count && fits(hi); step *= 2) hi += step;
      if (hi > max_count) hi = max_count + 1;
      while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
      }
      n = lo;
    }
    std::printf("%u\n", n);
    return 0;
  }
  if (o_.convert) h.dh_convert = 1;
  // Refuse up front what does not fit, so nothing is half written: the
  // records are made once without writing, from the same draws, to learn
  // where the data would end.
  {
    rng g = r;
    int64_t end = h.dh_begin;
    for (uint32_t i = 0; i < o_.count && end + trailer <= INT32_MAX; ++i) end += room_of(g, i);
    end += trailer;
    if (end > INT32_MAX) {
      std::fprintf(stderr, "kvfill: %u records of %d bytes do not fit a data file of 2 GB\n",
                   o_.count, h.dh_reclen);
      return exit_usage;
    }
  }
  int32_t position = h.dh_begin;
  int32_t end_in_use = position;
  auto free_block = [&](uint32_t body) -> int {
    int16_t lock = 0;
    if (int16_t rc =
            db_put_rhd(static_cast<int16_t>(-static_cast<int32_t>(body)), &lock, 0, 0, position);
        rc < 0)
      return fail("free block header write failed", rc);
    if (body > 0) {
      int32_t rc = db_put_bytes(garbage.data(), position + rhd_size, static_cast<uint16_t>(body),
                                db_->db_file);
      if (rc < 0) return fail("free block write failed", rc);
    }
    position += rhd_size + static_cast<int32_t>(body);
    return 0;
  };

  for (uint32_t i = 0; i < o_.count; ++i) {
    if (db_select(slot_) < 0) return fail("database lost its slot", kv_bad_slot);
    int64_t free_body;
    const uint32_t total = make_record(r, i, &free_body, false);
    if (free_body >= 0) {
      // The free block goes before the record; making the record drew its size first.
      if (int rc = free_block(static_cast<uint32_t>(free_body)); rc != 0) return rc;
    }
    // A few records carry a lock word: the build indexes them all the same.
    int16_t lock = i % 97 == 96 ? 1 : 0;
    int16_t rc =
        db_put_rhd(static_cast<int16_t>(total), &lock, static_cast<int32_t>(i + 1), 0, position);
    if (rc < 0) return fail("record header write failed", rc);
    int32_t wrote =
        o_.convert ? db_put_record(record.data(), static_cast<uint16_t>(total), position + rhd_size)
                   : db_put_bytes(record.data(), position + rhd_size, static_cast<uint16_t>(total),
                                  db_->db_file);
    if (wrote < 0) return fail("record write failed", wrote);
    position += rhd_size + static_cast<int32_t>(total);
    end_in_use = position;

    if (csv_.f != nullptr) {
      for (size_t c = 0; c < column_rows_.size(); ++c) {
        const fld& f = *fields_[static_cast<size_t>(column_rows_[c] - 1)].desc;
        std::fprintf(csv_.f, "%s%s", c ? "," : "", csv_quote(field_text(record.data(), f)).c_str());
      }
      std::fputc('\n', csv_.f);
    }
  }
  // Free space after the last record lies behind dh_end.
  if (o_.free_every != 0) {
    if (int rc = free_block(max_free_body / 2); rc != 0) return rc;
  }

  h.dh_numrecs = static_cast<int32_t>(o_.count);
  h.dh_end = end_in_use;
  db_->db_flushnow = 1;
  int16_t slot = slot_;
  slot_ = -1;
  if (int16_t rc = db_close(slot); rc < 0) return fail("closing the database failed", rc);
  for (output_file* f : {&csv_, &sql_}) {
    if (f->f == nullptr) continue;
    bool bad = std::ferror(f->f) != 0;
    bad = std::fclose(f->f) != 0 || bad;
    f->f = nullptr;
    if (bad) {
      std::fprintf(stderr, "kvfill: writing the %s file failed\n", f == &csv_ ? "CSV" : "SQL");
      return exit_failure;
    }
  }
  std::printf("%u records written to %s (%s form), data ends at %d\n", o_.count, dat.c_str(),
              o_.convert ? "file" : "memory", static_cast<int>(end_in_use));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return exit_usage;
  }
  filler f(o);
  return f.run();
}
