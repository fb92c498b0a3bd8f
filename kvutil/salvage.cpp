// kvutil salvage: every record of a damaged data file that is still whole,
// copied into a new database whose indexes are then built afresh.
//
// The old files are only read: the data file and the index files through
// read-only handles of their own, the description through a peek open when
// it passes the engine's checks (which also keeps other writers out while
// the files are read), else from the dictionary the database was made from.
//
// Where records start is told by three witnesses: the walk from the first
// record position, the record addresses in the leaves of the old index
// files, and a scan for a header that two more headers follow. A header is
// one only when its length fits the layout and the file and its lock word
// and stamp are ones the writers of this system put there. A record is
// taken only when its end is believed: the headers after it go on, an index
// or the old header names it, the file ends there, or the header there is
// wrong in one field only. A record whose claimed extent holds an indexed
// record, or a chain of headers ending exactly at its end, has a damaged
// length; so does one whose chain soon breaks where a chain from inside it
// runs on. Of two chains that never meet, the one that breaks first is not
// records. Records taken never overlap, so an index address inside one is
// never a record of its own.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/data/dbcheck.h"
#include "engine/data/dbdesc.h"
#include "engine/data/dbfile.h"
#include "engine/data/journal.h"
#include "engine/data/slots.h"
#include "engine/db/dbcreate.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/dd/ddread.h"
#include "engine/index/ixfile.h"
#include "engine/storage/vf.h"
#include "kvutil/kvutil.h"
#include "tool/progress.h"

namespace {

const char* const command = "salvage";

// Lines of one kind shown on the error stream; the report file has them all.
constexpr size_t shown_lines = 20;
// Headers followed when a chain is asked to confirm a position.
constexpr int chain_links = 64;
constexpr int32_t progress_every = 4096;

// ---- The old data file, read through a window ------------------------------

class raw_file {
 public:
  ~raw_file() { close(); }
  int16_t open(const std::string& name) {
    id_ = vf_open_read(name.c_str());
    if (id_ < 0) return id_;
    size_ = vf_size(id_);
    return size_ < 0 ? static_cast<int16_t>(size_) : 1;
  }
  void close() {
    if (id_ >= 0) vf_close(id_);
    id_ = -1;
  }
  int32_t size() const { return size_; }
  // Read as if the file ended at size (when it is longer).
  void end_at(int32_t size) { size_ = std::min(size_, size); }
  // n bytes at pos, or null when they lie beyond the end or cannot be read
  // (fault() then tells which).
  const uint8_t* at(int64_t pos, int32_t n) {
    if (pos < 0 || n < 0 || pos + n > size_) return nullptr;
    if (pos >= start_ && pos + n <= start_ + filled_) return window_.data() + (pos - start_);
    if (window_.empty()) window_.resize(window_size);
    start_ = pos;
    filled_ = 0;
    const auto want = static_cast<int32_t>(std::min<int64_t>(window_size, size_ - pos));
    while (filled_ < want) {
      const auto part = static_cast<uint16_t>(std::min<int32_t>(32768, want - filled_));
      int32_t got =
          vf_read(id_, static_cast<int32_t>(pos + filled_), window_.data() + filled_, part);
      if (got <= 0) {
        fault_ = got < 0 ? static_cast<int16_t>(got) : kv_short;
        filled_ = 0;
        return nullptr;
      }
      filled_ += got;
    }
    return window_.data();
  }
  int16_t fault() const { return fault_; }

 private:
  static constexpr int32_t window_size = 1 << 20;
  file_id id_ = -1;
  int32_t size_ = 0;
  std::vector<uint8_t> window_;
  int64_t start_ = 0;
  int32_t filled_ = 0;
  int16_t fault_ = 0;
};

// ---- What the records look like -------------------------------------------

struct shape {
  int16_t reclen = 0;
  int16_t convert = 0;
  int16_t top = -1;
  int32_t dh_end = -1;          // the old header's, when it can be believed; -1 not
  dhd believed{};               // dh_end as above, for the torn tail's rule
  std::vector<int16_t> keylen;  // per index number; 0 none
  std::vector<int16_t> compress;
  // Lock words and time stamps the writers put: 0 or 1, and a positive
  // stamp (the engine's clock or the writer's time). Widened by what the
  // walk meets before any damage.
  std::vector<int16_t> locks{0, 1};
  bool zero_time = false;
  bool negative_time = false;
  bool free_stamped = false;  // free blocks with a stamp other than 0
};

// The key length and compress setting of indexes 0..s->top of an open
// database (slot); 0 for a number that names no index.
void take_keys(int16_t slot, shape* s) {
  for (int32_t k = 0; k <= s->top; ++k) {
    int16_t len = 0, comp = 0;
    if (db_select_ix(slot, static_cast<int16_t>(k)) >= 0) {
      len = ix_cur->ix_keylen;
      comp = ix_cur->ix_compress;
    }
    s->keylen.push_back(len);
    s->compress.push_back(comp);
  }
}

struct header {
  int16_t lng;
  int16_t lock;
  int32_t tym;
};

enum link_kind { link_bad, link_record, link_free };

// Why a header at a position is not one: filled by look().
struct verdict {
  link_kind kind;
  header h;
  std::string why;
};

class reader {
 public:
  reader(raw_file* file, const shape* s) : file_(file), s_(s) {}

  bool read_header(int64_t pos, header* h) {
    const uint8_t* b = file_->at(pos, rhd_size);
    if (b == nullptr) return false;
    rhd r;
    if (s_->convert)
      cv_convert(b, &r, cv_rhd_table, nullptr, cv_to_memory, 1);
    else
      std::memcpy(&r, b, rhd_size);
    *h = {r.rhd_lng, r.rhd_lock, r.rhd_tym};
    return true;
  }

  verdict look(int64_t pos, bool explain = false) {
    verdict v{link_bad, {0, 0, 0}, ""};
    const int64_t size = file_->size();
    if (pos + rhd_size > size) {
      if (explain)
        v.why = std::to_string(size - pos) + " bytes at the end, not a whole record header";
      return v;
    }
    if (!read_header(pos, &v.h)) return v;
    const header& h = v.h;
    const int64_t body = h.lng > 0 ? h.lng : -int64_t{h.lng};
    const char* what = h.lng > 0 ? "record" : "free block";
    if (pos + rhd_size + body > size) {
      if (explain)
        v.why = std::string(what) + " header: a length of " + std::to_string(body) +
                " runs past the end of the file";
      return v;
    }
    if (h.lng > 0 && h.lng < s_->reclen) {
      if (explain)
        v.why = "record header: a length of " + std::to_string(h.lng) +
                " is below the record length " + std::to_string(s_->reclen);
      return v;
    }
    if (!lock_ok(h)) {
      if (explain)
        v.why = std::string(what) + " header: lock word " + std::to_string(h.lock) +
                " is not one a writer puts";
      return v;
    }
    if (!time_ok(h)) {
      if (explain)
        v.why = std::string(what) + " header: time stamp " + std::to_string(h.tym) +
                " is not one a writer puts";
      return v;
    }
    v.kind = h.lng > 0 ? link_record : link_free;
    return v;
  }

  // A free block's lock word is always 0; a record's one of those seen.
  bool lock_ok(const header& h) const {
    return h.lng > 0 ? std::find(s_->locks.begin(), s_->locks.end(), h.lock) != s_->locks.end()
                     : h.lock == 0;
  }
  // A record's stamp is positive; a free block's 0, as its writer leaves it.
  bool time_ok(const header& h) const {
    if (h.lng <= 0) return h.tym == 0 || s_->free_stamped;
    return h.tym > 0 || (h.tym == 0 && s_->zero_time) || (h.tym < 0 && s_->negative_time);
  }

  static int64_t end_of(int64_t pos, const header& h) {
    return pos + rhd_size + (h.lng > 0 ? h.lng : -int64_t{h.lng});
  }

  // From pos (where the last link ended) the headers go on to the end of the
  // file exactly or through `records` more records. Two empty free blocks in
  // a row end a chain: that is a run of zero bytes, not free space. With a
  // path, the link positions are listed (the end of the file counts as one).
  bool chain_holds(int64_t pos, int records, std::vector<int64_t>* path = nullptr) {
    bool empty_before = false;
    for (int links = 0; links < chain_links; ++links) {
      if (path) path->push_back(pos);
      if (pos == file_->size()) return true;
      verdict v = look(pos);
      if (v.kind == link_bad) return false;
      const bool empty = v.kind == link_free && v.h.lng == 0;
      if (empty && empty_before) return false;
      empty_before = empty;
      if (v.kind == link_record && --records <= 0) return true;
      pos = end_of(pos, v.h);
    }
    return true;
  }

  // The link positions from pos on, up to chain_links; true when the chain
  // held that far or to the end.
  bool chain_path(int64_t pos, std::vector<int64_t>* path) {
    return chain_holds(pos, std::numeric_limits<int>::max(), path);
  }

  // The chain from a, which holds, outlasts the chain from b, which breaks
  // without ever meeting it: two chains cannot both be records, and the one
  // that runs on is.
  bool outlasts(int64_t a, int64_t b) {
    std::vector<int64_t> held, other;
    if (!chain_path(a, &held) || chain_path(b, &other)) return false;
    for (int64_t x : other)
      if (std::binary_search(held.begin(), held.end(), x)) return false;
    return true;
  }

 private:
  raw_file* file_;
  const shape* s_;
};

// ---- The old index files ----------------------------------------------------

struct index_reading {
  int16_t number;
  std::string name;
  std::string state;  // what was read, for the report
};

// Record addresses of every leaf entry of every block that decodes as a
// leaf of an index with this key length: the tree's links are not trusted,
// so a damaged block costs only its own entries.
std::string read_leaves(const std::string& name, int16_t keylen, int16_t compress,
                        std::vector<int32_t>* addresses) {
  raw_file f;
  if (f.open(name) < 0) return "missing or unreadable";
  int32_t blksize = 1024;
  if (const uint8_t* b = f.at(0, ix_header_size)) {
    ix_header h;
    ix_header_decode(b, &h);
    if (h.ih_magic == ih_magic_tag && h.ih_blksize >= nd_header_size &&
        h.ih_blksize <= nd_max_blksize)
      blksize = h.ih_blksize;
  }
  int32_t leaves = 0, bad = 0;
  size_t before = addresses->size();
  for (int64_t at = int64_t{blksize} * ix_header_blocks(static_cast<int16_t>(blksize));
       at + nd_header_size <= f.size(); at += blksize) {
    const int32_t room = static_cast<int32_t>(std::min<int64_t>(blksize, f.size() - at));
    const uint8_t* b = f.at(at, room);
    if (b == nullptr) break;
    const int16_t used = ix_get16(b + 8), count = ix_get16(b + 10);
    if (used < nd_header_size || used > room || count < 1 || count > nd_max_entries) {
      ++bad;
      continue;
    }
    std::vector<int32_t> found;
    bool leaf = true;
    int32_t off = nd_header_size;
    for (int16_t e = 0; e < count && off <= used; ++e) {
      int32_t stored = keylen;
      if (compress) {
        if (off + 3 > used) {
          off = used + 1;
          break;
        }
        stored = keylen - b[off] - b[off + 1] - b[off + 2];
        off += 3;
        if (stored < 0) {
          off = used + 1;
          break;
        }
      }
      off += stored;
      if (off + 8 > used) {
        off = used + 1;
        break;
      }
      if (ix_get32(b + off) != no_addr) leaf = false;
      found.push_back(ix_get32(b + off + 4));
      off += 8;
    }
    if (off != used) {
      ++bad;
      continue;
    }
    if (!leaf) continue;
    ++leaves;
    addresses->insert(addresses->end(), found.begin(), found.end());
  }
  std::string state = std::to_string(addresses->size() - before) + " record addresses in " +
                      std::to_string(leaves) + " leaves";
  if (bad > 0) state += ", " + std::to_string(bad) + " blocks unreadable";
  return state;
}

// ---- The salvage proper ------------------------------------------------------

enum witness { by_walk, by_index, by_scan };

struct stretch {
  int64_t offset;
  int64_t length;
  std::string why;
};

struct outcome {
  int32_t rescued[3] = {0, 0, 0};
  std::vector<int32_t> starts;  // of the records rescued, ascending
  std::vector<stretch> skipped;
  int64_t data_begin = 0;
  int64_t torn = -1;  // where a torn tail begins (an append cut off), -1 none
};

class salvager {
 public:
  salvager(raw_file* file, const shape* s, const std::vector<int32_t>* named, int16_t target)
      : file_(file), s_(s), look_(file, s), named_(named), target_(target) {}

  // Finds the records from begin on and writes each into the open target
  // database behind the last. 1, or a code of reading or writing.
  int16_t run(int64_t begin, progress_line* progress, outcome* out) {
    out->data_begin = begin;
    position_ = db_slots[target_].db_hdr.dh_begin;
    bool walking = true;
    int64_t p = begin;
    int32_t seen = 0;
    while (p < file_->size()) {
      if (++seen % progress_every == 0) progress_show(progress, p, file_->size());
      verdict v = look_.look(p);
      if (v.kind != link_bad) {
        const int64_t e = reader::end_of(p, v.h);
        // A length made longer by the damage swallows what follows: an
        // indexed record, or headers that lead exactly to the claimed end.
        int64_t inside =
            overrun(p, e, v.kind == link_record ? p + rhd_size + s_->reclen : p + rhd_size);
        if (inside >= 0) {
          // Go on at the first record that begins behind this header, which
          // may lie before the one that gave its length away.
          const int64_t first = anchor(p + 1, inside);
          if (first >= 0) inside = first;
          skip(out, p, inside,
               "the length in the header at this offset runs over the record at " +
                   std::to_string(inside));
          p = inside;
          walking = false;
          continue;
        }
        // A good header right behind this one, whose own end is believed,
        // puts the damage further on.
        bool take = look_.chain_holds(e, 2);
        if (!take) {
          verdict next = look_.look(e);
          take = next.kind != link_bad && confirmed_end(reader::end_of(e, next.h));
        }
        if (!take) {
          // The header after this one is wrong, or this one's length is:
          // a chain that starts inside the claimed extent says the latter.
          int64_t q = anchor(p + 1, e);
          if (q >= 0) {
            skip(out, p, q,
                 "the length in the header at this offset runs over the record at " +
                     std::to_string(q));
            p = q;
            walking = false;
            continue;
          }
          take = confirmed_end(e);
        }
        if (take) {
          if (v.kind == link_record) {
            int16_t r = keep(p, v.h, walking ? by_walk : named(p) ? by_index : by_scan, out);
            if (r < 0) return r;
          }
          p = e;
          continue;
        }
        v = verdict{link_bad, v.h,
                    "the end of this " +
                        std::string(v.kind == link_record ? "record" : "free block") + " at " +
                        std::to_string(e) + " is not followed by a record header"};
      } else {
        v = look_.look(p, true);
      }
      if (file_->fault() < 0) return file_->fault();
      walking = false;
      int64_t q = anchor(p + 1, file_->size());
      if (q < 0 && torn_from(p)) {
        out->torn = p;
        break;
      }
      skip(out, p, q < 0 ? file_->size() : q, v.why + (q < 0 ? "; no record follows it" : ""));
      if (q < 0) break;
      p = q;
    }
    return file_->fault() < 0 ? file_->fault() : 1;
  }

  int32_t data_end() const { return position_; }

 private:
  bool named(int64_t p) const {
    return std::binary_search(named_->begin(), named_->end(), static_cast<int32_t>(p));
  }

  // A header at or after a believed dh_end whose extent runs past the end of
  // the file: an append cut off before it moved dh_end, no damage.
  bool torn_from(int64_t p) {
    if (s_->dh_end < 0 || !db_torn_tail(s_->believed, p)) return false;
    header h;
    return p + rhd_size > file_->size() ||
           (look_.read_header(p, &h) && reader::end_of(p, h) > file_->size());
  }

  // The end of a record whose next header is wrong is believed when an
  // index or the old header names it, at the end of the file (or of what
  // is left of a header there), or when two of the three fields of the
  // header there hold: then one damaged field made it wrong. A length that
  // is itself wrong lands inside the record's own tail, where bytes that
  // pass for two fields are rare.
  bool confirmed_end(int64_t e) {
    if (e + rhd_size > file_->size() || named(e) || (s_->dh_end >= 0 && e == s_->dh_end))
      return true;
    header h;
    if (!look_.read_header(e, &h)) return false;
    const int64_t after = reader::end_of(e, h);
    // Its length holds when a chain goes on from its end, or an index names
    // a record there: a cut that began inside this header left the bytes
    // behind it no chain, but not the record an index knows.
    const bool length_ok = (h.lng <= 0 || h.lng >= s_->reclen) && after <= file_->size() &&
                           (look_.chain_holds(after, 1) || named(after));
    const bool lock_ok = look_.lock_ok(h), time_ok = look_.time_ok(h);
    return (lock_ok && time_ok) || (lock_ok && length_ok) || (time_ok && length_ok);
  }

  // A record that begins inside [p, e) on an index's word and two more
  // after it, or a chain of headers from tail_from on that ends exactly at
  // e: either says the length that claims [p, e) is wrong. Its position, or
  // -1. (A header one byte before a true one often passes, and its length
  // may land on a later true header: the true chain then runs through its
  // end.)
  int64_t overrun(int64_t p, int64_t e, int64_t tail_from, bool ask_index = true) {
    for (auto it = std::upper_bound(named_->begin(), named_->end(), static_cast<int32_t>(p));
         ask_index && it != named_->end() && *it < e; ++it) {
      verdict v = look_.look(*it);
      if (v.kind != link_record) continue;
      const int64_t end = reader::end_of(*it, v.h);
      // After a cut the index names old places, and one of them may fall on
      // bytes inside a whole record that pass for a header: its chain then
      // soon breaks, while the chain from e runs on.
      if (look_.chain_holds(end, 2) && overrun(*it, end, *it + 1, false) < 0 &&
          !look_.outlasts(e, end))
        return *it;
    }
    for (int64_t x = tail_from; x + rhd_size <= e; ++x) {
      verdict v = look_.look(x);
      // Empty free blocks are runs of zero bytes, which any padded field has.
      if (v.kind == link_bad || (v.kind == link_free && v.h.lng == 0)) continue;
      int64_t y = reader::end_of(x, v.h);
      bool empty_before = false;
      while (y < e) {
        verdict next = look_.look(y);
        const bool empty = next.kind == link_free && next.h.lng == 0;
        if (next.kind == link_bad || (empty && empty_before)) break;
        empty_before = empty;
        y = reader::end_of(y, next.h);
      }
      if (y == e) return x;
      // So does one that passes over e and runs on where the chain from e
      // soon breaks: a header just before a true one may claim a long
      // extent whose end meets a chain that holds by chance.
      if (y > e && look_.outlasts(y, e)) return x;
    }
    return -1;
  }

  // The first position in [from, limit) where a record begins that two
  // more follow, and nothing says its length is wrong. -1 when none. (An
  // index names record starts behind a damaged stretch, but after bytes
  // were cut out of the file it names the wrong places: its word alone is
  // not enough.)
  int64_t anchor(int64_t from, int64_t limit) {
    for (int64_t q = from; q < limit; ++q) {
      verdict v = look_.look(q);
      if (v.kind != link_record) continue;
      const int64_t e = reader::end_of(q, v.h);
      if (!look_.chain_holds(e, 2)) continue;
      if (overrun(q, e, q + 1) < 0) return q;
    }
    return -1;
  }

  void skip(outcome* out, int64_t from, int64_t to, const std::string& why) {
    if (!out->skipped.empty() && out->skipped.back().offset + out->skipped.back().length == from) {
      out->skipped.back().length += to - from;
      return;
    }
    out->skipped.push_back({from, to - from, why});
  }

  int16_t keep(int64_t p, const header& h, witness w, outcome* out) {
    const uint8_t* body = file_->at(p + rhd_size, h.lng);
    if (body == nullptr) return file_->fault() < 0 ? file_->fault() : kv_short;
    int16_t r = db_select(target_);
    if (r < 0) return r;
    r = db_put_rhd(h.lng, &h.lock, h.tym, 0, position_);
    if (r < 0) return r;
    // Both files have the same form, so the stored bytes are copied as they are.
    int32_t wrote =
        db_put_bytes(body, position_ + rhd_size, static_cast<uint16_t>(h.lng), db_cur->db_file);
    if (wrote < 0) return static_cast<int16_t>(wrote);
    position_ += rhd_size + h.lng;
    out->rescued[w]++;
    out->starts.push_back(static_cast<int32_t>(p));
    return 1;
  }

  raw_file* file_;
  const shape* s_;
  reader look_;
  const std::vector<int32_t>* named_;
  int16_t target_;
  int32_t position_ = 0;
};

// Before the salvage: the first records of the walk, which no damage has
// reached, tell which lock words and stamps this file's writers used.
void learn_headers(raw_file* file, shape* s, int64_t begin) {
  reader r(file, s);
  int64_t p = begin;
  std::vector<int16_t> locks;
  int zero_times = 0, negative_times = 0, stamped_free = 0;
  for (int n = 0; n < 4096 && p + rhd_size <= file->size(); ++n) {
    header h;
    if (!r.read_header(p, &h)) break;
    const int64_t e = reader::end_of(p, h);
    if (e > file->size() || (h.lng > 0 && h.lng < s->reclen)) break;
    // Eight equal bytes are filler (a text field's blanks, free space), not
    // a header: the walk has run into damage, and a jump by a filler length
    // lands on filler again often enough to pass for a lock word in use.
    const uint8_t* raw = file->at(p, rhd_size);
    if (raw != nullptr && h.lng != 0 &&
        std::all_of(raw, raw + rhd_size, [&](uint8_t b) { return b == raw[0]; }))
      break;
    if (h.lng > 0) {
      locks.push_back(h.lock);
      zero_times += h.tym == 0;
      negative_times += h.tym < 0;
    } else {
      stamped_free += h.tym != 0;
    }
    p = e;
  }
  // A value counts when a good share of the records carry it: the few
  // headers a walk reads inside damaged bytes must not widen the rule.
  const size_t enough = std::max<size_t>(8, locks.size() / 20);
  std::sort(locks.begin(), locks.end());
  for (size_t i = 0; i < locks.size();) {
    size_t j = i;
    while (j < locks.size() && locks[j] == locks[i]) ++j;
    if (j - i >= enough && std::find(s->locks.begin(), s->locks.end(), locks[i]) == s->locks.end())
      s->locks.push_back(locks[i]);
    i = j;
  }
  s->zero_time = static_cast<size_t>(zero_times) >= enough;
  s->negative_time = static_cast<size_t>(negative_times) >= enough;
  s->free_stamped = static_cast<size_t>(stamped_free) >= enough;
}

// Files a database of this name and top index may have.
std::vector<std::string> database_files(const std::string& name, int16_t top) {
  std::vector<std::string> files = {name + ".dat", name + ".FRE"};
  for (int16_t k = 1; k <= std::max<int16_t>(top, 1); ++k) {
    char* ix = ix_filename(name.c_str(), k);
    if (ix != nullptr) files.emplace_back(ix);
    vf_free(ix);
  }
  return files;
}

void remove_database(const std::string& name, int16_t top) {
  for (const std::string& f : database_files(name, top)) vf_remove(f.c_str());
}

// Which part of the description fails the engine's checks, for the message
// that asks for the dictionary. The record words are left out: a salvage
// does without them.
std::string description_damage(raw_file* file, dhd h) {
  h.dh_begin = h.dh_end = h.dh_numrecs = 0;
  if (db_desc_header(h) < 0)
    return "its header's layout words contradict each other (" + std::to_string(h.dh_nflds) +
           " fields, records of " + std::to_string(h.dh_reclen) + " bytes, field table at " +
           std::to_string(h.dh_fld) + ", key list at " + std::to_string(h.dh_keylist) +
           ", top index " + std::to_string(h.dh_topind) + ", type " + std::to_string(h.dh_type) +
           ")";
  std::vector<fld> rows(static_cast<size_t>(h.dh_nflds) + 1);
  for (int32_t r = 0; r <= h.dh_nflds; ++r) {
    const uint8_t* b = file->at(int64_t{h.dh_fld} + fld_size * r, fld_size);
    if (b == nullptr) return "its field table runs past the end of the file";
    cv_convert(b, &rows[static_cast<size_t>(r)], cv_fld_table, nullptr, cv_to_memory, 1);
  }
  if (db_desc_fields(h, rows.data()) < 0) return "its field table contradicts the header or itself";
  return "its key list or key descriptors contradict the field table or run past the file";
}

std::string type_letter(int16_t type) { return type == 3 ? "f" : type == 2 ? "r" : "i"; }

// The report lines, each once to the error stream (up to shown_lines of a
// kind) and all to the report file.
class report {
 public:
  explicit report(std::FILE* file) : file_(file) {}
  void line(const std::string& text, int kind = -1) {
    if (file_ != nullptr) std::fprintf(file_, "%s\n", text.c_str());
    if (kind >= 0 && ++shown_[kind] > shown_lines) {
      ++hidden_[kind];
      return;
    }
    std::fprintf(stderr, "kvutil %s: %s\n", command, text.c_str());
  }
  void hidden(int kind, const char* what) {
    if (hidden_[kind] > 0)
      std::fprintf(stderr, "kvutil %s: ... and %zu more %s%s\n", command, hidden_[kind], what,
                   file_ != nullptr ? " (see the report file)" : " (see --report)");
  }

 private:
  std::FILE* file_;
  size_t shown_[2] = {0, 0};
  size_t hidden_[2] = {0, 0};
};

}  // namespace

int ku_salvage(const ku_args& args) {
  std::vector<ku_option> options = {{"dd", 'd', "", false}, {"report", 'r', "", false}};
  ku_args words;
  std::string password;
  if (int done = ku_parse_db(command, args, 3, &options, &password, &words); done >= 0) return done;
  const std::string& db = words[0];
  const std::string newdb = ku_db_name(words[1]);
  std::string dict = options[0].value;
  if (dict.size() > 3 && dict.compare(dict.size() - 3, 3, ".dd") == 0) dict.resize(dict.size() - 3);
  const bool with_dd = options[0].given;
  if (db == newdb) {
    ku_fail(command, "the new database must have a name of its own");
    return ku_exit_usage;
  }

  // The description: the old data file's when the engine accepts it.
  shape s;
  dhd old{};
  bool header_read = false;  // old is the data file's header, tag and version right
  std::string damage;
  bool words_damaged = false;  // the description holds, the record words do not
  int16_t peek = db_open_peek(db.c_str(), password.c_str());
  if (peek == kv_short) {
    const int16_t layout = db_open_peek_layout(db.c_str(), password.c_str(), &old);
    if (layout >= 0) {
      peek = layout;
      words_damaged = true;
    }
  }
  if (peek == kv_password || peek == kv_open_dat || peek == kv_lock_busy || peek == kv_no_mem ||
      peek == kv_odd_journal) {
    ku_fail_open(db, "", peek);
    return ku_exit_unreadable;
  }
  if (peek >= 0) {
    if (!words_damaged) old = db_slots[peek].db_hdr;
    header_read = true;
    s.reclen = old.dh_reclen;
    s.convert = old.dh_convert;
    s.top = old.dh_topind;
    take_keys(peek, &s);
  } else {
    raw_file f;
    if (f.open(db + ".dat") >= 0) {
      if (const uint8_t* b = f.at(db_hdr_position, dhd_size)) {
        cv_convert(b, &old, cv_dhd_table, nullptr, cv_to_memory, 1);
        header_read = old.dh_magic == dh_magic_tag && (old.dh_version == 3 || old.dh_version == 2);
      }
    }
    damage = peek == kv_bad_magic     ? "its header's tag is wrong"
             : peek == kv_bad_version ? "its header's version is wrong"
             : header_read            ? description_damage(&f, old)
                                      : "its header cannot be read";
    if (header_read && std::strncmp(reinterpret_cast<const char*>(db_scramble(password.c_str())),
                                    old.dh_pswd, db_pswd_length) != 0) {
      ku_fail(command, "cannot open database '" + db + "'", kv_password);
      return ku_exit_unreadable;
    }
    if (!with_dd) {
      ku_fail(command, db + ".dat: " + damage + " (code " + std::to_string(peek) +
                           "); give the dictionary it was created from: --dd DICT");
      return ku_exit_unreadable;
    }
  }
  auto give_up = [&](const std::string& text, int16_t code, bool made, int16_t top) {
    ku_fail(command, text, code);
    if (made) remove_database(newdb, top);
    if (peek >= 0) ku_peek_close(peek);
    return ku_exit_unreadable;
  };

  // The dictionary, for its top index and to compare with the data file.
  int16_t dd_top = -1;
  if (with_dd) {
    dd_result layout;
    int16_t r = dd_read(0, dict.c_str(), nullptr, nullptr, &layout);
    if (r < 0) return give_up("cannot read dictionary '" + dict + ".dd'", r, false, -1);
    const int16_t dd_reclen = layout.fields[0].fld_length;
    dd_top = layout.top;
    dd_release(&layout);
    if (peek >= 0 && dd_reclen != s.reclen)
      return give_up("the dictionary describes records of " + std::to_string(dd_reclen) +
                         " bytes, " + db + ".dat records of " + std::to_string(s.reclen),
                     0, false, -1);
  }
  const int16_t top = with_dd ? dd_top : s.top;
  for (const std::string& f : database_files(newdb, top))
    if (vf_exists(f.c_str()) != 0)
      return give_up("'" + f + "' exists already; nothing was written", 0, false, -1);

  // The new database, empty, with the same description and password.
  int16_t r = with_dd ? db_create(newdb.c_str(),
                                  type_letter(header_read ? old.dh_type
                                              : top > 0   ? 1
                                                          : 2)
                                      .c_str(),
                                  dict.c_str(), password.c_str())
                      : db_recreate(peek, newdb.c_str(), password.c_str());
  if (r < 0) return give_up("cannot create database '" + newdb + "'", r, true, top);
  int16_t target = db_open(newdb.c_str(), "w", password.c_str(), "e", "r");
  if (target < 0) return give_up("cannot open database '" + newdb + "'", target, true, top);
  auto fail_made = [&](const std::string& text, int16_t code) {
    db_close(target);
    return give_up(text, code, true, top);
  };
  const int64_t begin = db_slots[target].db_hdr.dh_begin;
  if (peek < 0) {
    const dhd& fresh = db_slots[target].db_hdr;
    s.reclen = fresh.dh_reclen;
    s.top = fresh.dh_topind;
    take_keys(target, &s);
  }

  raw_file data;
  if ((r = data.open(db + ".dat")) < 0) return fail_made("cannot read " + db + ".dat", r);
  if (peek < 0) {
    // The form of the records: the header's when it can be read, else the
    // one under which the first record position begins a chain.
    if (header_read) {
      s.convert = old.dh_convert;
    } else {
      s.convert = 1;
      reader probe(&data, &s);
      verdict v = probe.look(begin);
      if (v.kind == link_bad || !probe.chain_holds(reader::end_of(begin, v.h), 2)) s.convert = 0;
    }
  }
  // A look at a database with a load stopped midway sees it undone: so
  // are its records read, as the next writer will leave them.
  const bool undo_pending = peek >= 0 && db_slots[peek].db_undo_pending;
  const int32_t on_disk = data.size();
  if (undo_pending) data.end_at(vf_size(db_slots[peek].db_file));
  if (header_read && old.dh_end >= begin && old.dh_end <= data.size()) s.dh_end = old.dh_end;
  s.believed.dh_end = s.dh_end;
  db_slots[target].db_hdr.dh_convert = s.convert;

  std::FILE* report_file = nullptr;
  if (options[1].given) {
    report_file = std::fopen(options[1].value.c_str(), "w");
    if (report_file == nullptr)
      return fail_made(
          "cannot write the report '" + options[1].value + "': " + std::strerror(errno), 0);
  }
  report rep(report_file);
  if (!damage.empty())
    rep.line(db + ".dat: " + damage + "; the description of " + dict + ".dd is used");
  if (header_read && old.dh_begin != begin)
    rep.line(db + ".dat: its header puts the first record at " + std::to_string(old.dh_begin) +
             ", the description ends where records begin at " + std::to_string(begin));
  if (header_read && s.dh_end < 0 && old.dh_end != begin)
    rep.line(db + ".dat: its header says the records end at " + std::to_string(old.dh_end) +
             ", the file is " + std::to_string(data.size()) + " bytes long");
  if (words_damaged) {
    if (old.dh_numrecs < 0)
      rep.line(db + ".dat: its header counts " + std::to_string(old.dh_numrecs) + " records");
    rep.line(db +
             ".dat: the record words of its header (first record, end, count) fail the "
             "checks; its description is used without them");
  }
  if (header_read && old.dh_numuser < 0)
    rep.line(db + ".dat: its header counts " + std::to_string(old.dh_numuser) + " users");
  const std::string journal = ku_journal_name(db);
  if (undo_pending)
    rep.line(journal +
             ": a load was stopped before it ended; it is "
             "read as undone: the " +
             std::to_string(on_disk - data.size()) + " bytes it appended from offset " +
             std::to_string(data.size()) + " on are not taken");
  else if (peek >= 0 && db_slots[peek].db_jnlmismatch != 0)
    rep.line(journal + ": " + db_journal_mismatch_text(db_slots[peek].db_jnlmismatch) +
             ": the records are taken as " + db + ".dat holds them");
  else if (peek < 0 && vf_exists(journal.c_str()) > 0)
    rep.line(journal +
             " is there, but without the description it "
             "cannot be judged: the records are taken as " +
             db + ".dat holds them");

  // The old indexes' record addresses, each named once.
  std::vector<int32_t> named;
  std::vector<index_reading> indexes;
  for (int16_t k = 1; k <= s.top; ++k) {
    if (s.keylen[static_cast<size_t>(k)] <= 0) continue;
    char* name = ix_filename(db.c_str(), k);
    if (name == nullptr) return fail_made("out of memory", kv_no_mem);
    index_reading ir{k, name, ""};
    vf_free(name);
    ir.state = read_leaves(ir.name, s.keylen[static_cast<size_t>(k)],
                           s.compress[static_cast<size_t>(k)], &named);
    indexes.push_back(ir);
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());

  learn_headers(&data, &s, begin);
  progress_line progress;
  progress_start(&progress, "kvutil salvage: data file read");
  outcome out;
  salvager sv(&data, &s, &named, target);
  r = sv.run(begin, &progress, &out);
  progress_end(&progress);
  if (r < 0) {
    if (report_file != nullptr) std::fclose(report_file);
    return fail_made("salvaging the records failed", r);
  }
  const int32_t total = out.rescued[by_walk] + out.rescued[by_index] + out.rescued[by_scan];
  db_select(target);
  db_cur->db_hdr.dh_numrecs = total;
  db_cur->db_hdr.dh_end = sv.data_end();
  db_cur->db_flushnow = 1;
  if (total == 0 && !out.skipped.empty()) {
    rep.line("no record could be read; nothing was written");
    if (report_file != nullptr) std::fclose(report_file);
    return fail_made(db + ".dat holds no record that can be rescued", 0);
  }
  // The build walks up to the end of the file as the system sees it.
  if ((r = db_flush(target)) < 0) {
    if (report_file != nullptr) std::fclose(report_file);
    return fail_made("writing '" + newdb + "' failed", r);
  }
  if (s.top > 0) {
    std::vector<int16_t> list;
    for (int16_t k = 1; k <= s.top; ++k) list.push_back(k);
    progress_start(&progress, "kvutil salvage: indexes built");
    // The build's callback has no context: the line it shows is this one.
    static progress_line* shown = nullptr;
    shown = &progress;
    if (progress.on)
      ix_build_progress = [](int32_t position, int32_t size) {
        progress_show(shown, position, size);
      };
    r = ix_build(target, list.data(), static_cast<int16_t>(list.size()), 1);
    ix_build_progress = nullptr;
    progress_end(&progress);
    if (r < 0) {
      if (report_file != nullptr) std::fclose(report_file);
      return fail_made("building the indexes of '" + newdb + "' failed", r);
    }
  }
  r = db_close(target);
  if (r < 0) {
    if (report_file != nullptr) std::fclose(report_file);
    return give_up("writing '" + newdb + "' failed", r, true, top);
  }
  if (peek >= 0) ku_peek_close(peek);

  // The report.
  for (const index_reading& ir : indexes)
    rep.line("index " + std::to_string(ir.number) + " (" + ir.name + "): " + ir.state);
  rep.line(std::to_string(total) + " records rescued into " + newdb + ".dat: " +
           std::to_string(out.rescued[by_walk]) + " by the walk from the first record, " +
           std::to_string(out.rescued[by_index]) + " at addresses an index names, " +
           std::to_string(out.rescued[by_scan]) + " by scanning past damage");
  int64_t skipped_bytes = 0;
  for (const stretch& st : out.skipped) {
    skipped_bytes += st.length;
    rep.line("skipped " + std::to_string(st.length) + " bytes at offset " +
                 std::to_string(st.offset) + ": " + st.why,
             0);
  }
  rep.hidden(0, "skipped stretches");
  if (out.torn >= 0)
    rep.line("not taken: " + std::to_string(data.size() - out.torn) + " bytes at offset " +
             std::to_string(out.torn) +
             ", past the end of the records its header names, where "
             "an append was cut off (a torn tail, no damage)");
  int32_t lost = 0;
  for (int32_t a : named) {
    if (std::binary_search(out.starts.begin(), out.starts.end(), a)) continue;
    ++lost;
    std::string where;
    auto inside = std::upper_bound(out.starts.begin(), out.starts.end(), a);
    const auto in_stretch = std::find_if(
        out.skipped.begin(), out.skipped.end(),
        [&](const stretch& st) { return a >= st.offset && a < st.offset + st.length; });
    if (a < out.data_begin || a >= data.size())
      where = "it lies outside the records of the file";
    else if (in_stretch != out.skipped.end())
      where = "it lies in the stretch skipped at " + std::to_string(in_stretch->offset);
    else if (inside != out.starts.begin())
      where = "it lies inside the record rescued from " + std::to_string(*(inside - 1));
    else
      where = "no record begins there";
    rep.line("an index names a record at " + std::to_string(a) + " that was not rescued: " + where,
             1);
  }
  rep.hidden(1, "records the indexes name");
  rep.line(out.skipped.empty() && lost == 0
               ? "nothing was skipped"
               : std::to_string(skipped_bytes) + " bytes skipped in " +
                     std::to_string(out.skipped.size()) + " stretches; " + std::to_string(lost) +
                     " records the indexes name were not rescued");
  if (report_file != nullptr && std::fclose(report_file) != 0)
    ku_fail(command, "writing the report '" + options[1].value + "' failed");
  return out.skipped.empty() && lost == 0 && damage.empty() ? ku_exit_ok : ku_exit_failed;
}
