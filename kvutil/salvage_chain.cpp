// The old data file as salvage reads it: a window over its bytes, what a
// record header a writer put looks like, chains of such headers, and the
// walk from the first record when nothing is damaged.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/data/dbfile.h"
#include "engine/storage/vf.h"
#include "kvutil/salvage.h"

int16_t sv_file::open(const std::string& name) {
  id_ = vf_open_read(name.c_str());
  if (id_ < 0) return id_;
  size_ = vf_size(id_);
  return size_ < 0 ? static_cast<int16_t>(size_) : 1;
}

void sv_file::close() {
  if (id_ >= 0) vf_close(id_);
  id_ = -1;
}

const uint8_t* sv_file::at(int64_t pos, int32_t n) {
  if (pos < 0 || n < 0 || pos + n > size_) return nullptr;
  if (pos >= start_ && pos + n <= start_ + filled_) return window_.data() + (pos - start_);
  if (window_.empty()) window_.resize(window_size);
  start_ = pos;
  filled_ = 0;
  const auto want = static_cast<int32_t>(std::min<int64_t>(window_size, size_ - pos));
  while (filled_ < want) {
    const auto part = static_cast<uint16_t>(std::min<int32_t>(32768, want - filled_));
    int32_t got = vf_read(id_, static_cast<int32_t>(pos + filled_), window_.data() + filled_, part);
    if (got <= 0) {
      fault_ = got < 0 ? static_cast<int16_t>(got) : kv_short;
      filled_ = 0;
      return nullptr;
    }
    filled_ += got;
  }
  return window_.data();
}

bool sv_reader::read_header(int64_t pos, sv_header* h) {
  const uint8_t* b = file_->at(pos, rhd_size);
  if (b == nullptr) return false;
  rhd r;
  // Field by field: the table-driven conversion costs several times more,
  // and a search past damage reads a header at nearly every byte.
  if (s_->convert) {
    cv_get_short(b, &r.rhd_lng);
    cv_get_short(b + 2, &r.rhd_lock);
    cv_get_long(b + 4, &r.rhd_tym);
  } else {
    std::memcpy(&r, b, rhd_size);
  }
  *h = {r.rhd_lng, r.rhd_lock, r.rhd_tym};
  return true;
}

sv_verdict sv_reader::look(int64_t pos, bool explain, bool bounded) {
  sv_verdict v{sv_bad, {0, 0, 0}, ""};
  const int64_t size = file_->size();
  if (pos + rhd_size > size) {
    if (explain)
      v.why = std::to_string(size - pos) + " bytes at the end, not a whole record header";
    return v;
  }
  if (!read_header(pos, &v.h)) return v;
  const sv_header& h = v.h;
  const int64_t body = h.lng > 0 ? h.lng : -int64_t{h.lng};
  enum { fits, past_end, short_record, too_long, bad_lock, bad_time } fault = fits;
  if (pos + rhd_size + body > size)
    fault = past_end;
  else if (h.lng > 0 && h.lng < s_->reclen)
    fault = short_record;
  else if (bounded && (h.lng > 0 ? h.lng > s_->longest : body > s_->longest_free))
    fault = too_long;
  else if (!lock_ok(h))
    fault = bad_lock;
  else if (!time_ok(h))
    fault = bad_time;
  if (fault == fits) {
    v.kind = h.lng > 0 ? sv_record : sv_free;
    return v;
  }
  if (!explain) return v;
  const std::string what = h.lng > 0 ? "record header" : "free block header";
  switch (fault) {
    case past_end:
      v.why = what + ": a length of " + std::to_string(body) + " runs past the end of the file";
      break;
    case short_record:
      v.why = what + ": a length of " + std::to_string(h.lng) + " is below the record length " +
              std::to_string(s_->reclen);
      break;
    case too_long:
      v.why = what + ": a length of " + std::to_string(body) + " is beyond what the sound " +
              (h.lng > 0 ? "records" : "free blocks") + " of the file reach";
      break;
    case bad_lock:
      v.why = what + ": lock word " + std::to_string(h.lock) + " is not one a writer puts";
      break;
    default: v.why = what + ": time stamp " + std::to_string(h.tym) + " is not one a writer puts";
  }
  return v;
}

// A free block's lock word is always 0; a record's one of those seen.
bool sv_reader::lock_ok(const sv_header& h) const {
  return h.lng > 0 ? std::find(s_->locks.begin(), s_->locks.end(), h.lock) != s_->locks.end()
                   : h.lock == 0;
}

// A record's stamp is positive; a free block's 0, as its writer leaves it.
bool sv_reader::time_ok(const sv_header& h) const {
  if (h.lng <= 0) return h.tym == 0 || s_->free_stamped;
  return h.tym > 0 || (h.tym == 0 && s_->zero_time) || (h.tym < 0 && s_->negative_time);
}

bool sv_reader::chain_holds(int64_t pos, int records, std::vector<int64_t>* path) {
  bool empty_before = false;
  for (int links = 0; links < sv_chain_links; ++links) {
    if (path) path->push_back(pos);
    if (pos == file_->size()) return true;
    sv_verdict v = look(pos);
    if (v.kind == sv_bad) return false;
    const bool empty = v.kind == sv_free && v.h.lng == 0;
    if (empty && empty_before) return false;
    empty_before = empty;
    if (v.kind == sv_record && --records <= 0) return true;
    pos = end_of(pos, v.h);
  }
  return true;
}

bool sv_reader::outlasts(int64_t a, int64_t b) {
  std::vector<int64_t> held, other;
  if (!chain_holds(a, std::numeric_limits<int>::max(), &held) ||
      chain_holds(b, std::numeric_limits<int>::max(), &other))
    return false;
  for (int64_t x : other)
    if (std::binary_search(held.begin(), held.end(), x)) return false;
  return true;
}

void sv_learn_headers(sv_file* file, sv_shape* s, int64_t begin, int64_t limit) {
  s->locks = {0, 1};
  s->longest = 32767;
  s->longest_free = 32768;
  sv_reader r(file, s);
  int64_t p = begin;
  std::vector<int16_t> locks;
  std::vector<int16_t> lengths;
  std::vector<int32_t> free_lengths;
  int zero_times = 0, negative_times = 0, stamped_free = 0;
  bool empty_before = false;
  for (int n = 0; n < 4096 && p + rhd_size <= std::min<int64_t>(limit, file->size()); ++n) {
    sv_header h;
    if (!r.read_header(p, &h)) break;
    const int64_t e = sv_reader::end_of(p, h);
    if (e > file->size() || (h.lng > 0 && h.lng < s->reclen) || (h.lng == 0 && empty_before)) break;
    empty_before = h.lng == 0;
    // Eight equal bytes are filler (a text field's blanks, free space), not
    // a header: the walk has run into damage, and a jump by a filler length
    // lands on filler again often enough to pass for a lock word in use.
    const uint8_t* raw = file->at(p, rhd_size);
    if (raw != nullptr && h.lng != 0 &&
        std::all_of(raw, raw + rhd_size, [&](uint8_t b) { return b == raw[0]; }))
      break;
    if (h.lng > 0) {
      locks.push_back(h.lock);
      lengths.push_back(h.lng);
      zero_times += h.tym == 0;
      negative_times += h.tym < 0;
    } else {
      stamped_free += h.tym != 0;
      free_lengths.push_back(-int32_t{h.lng});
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
  // The longest record of a fair sample, with room to spare, bounds what a
  // scan may take: a length read from inside a record is mostly far longer.
  // The last length read may be the damage's, so it is left out.
  if (lengths.size() > 64) {
    lengths.pop_back();
    const int32_t most = *std::max_element(lengths.begin(), lengths.end());
    s->longest = std::min<int32_t>(32767, most + most / 4);
    // Deleted neighbours merge into one free block: two records' room at
    // least, more when the file shows longer ones.
    int32_t most_free = 2 * (most + rhd_size);
    if (!free_lengths.empty()) free_lengths.pop_back();
    if (free_lengths.size() > 8)
      most_free = std::max(most_free, *std::max_element(free_lengths.begin(), free_lengths.end()));
    s->longest_free = std::min<int32_t>(32768, most_free + most_free / 4);
  }
}

bool sv_clean_walk(sv_reader* r, int64_t begin, sv_outcome* out) {
  const sv_shape& s = r->shape();
  const int64_t size = r->file()->size();
  out->records.clear();
  out->torn = -1;
  // Without a believed end the walk must reach the end of the file, unless
  // a sound header says the file ends later: then bytes are missing (the
  // walk still gives the records before the damage).
  bool landed = s.dh_end < 0 || begin == s.dh_end;
  bool empty_before = false;
  int64_t p = begin;
  while (p < size) {
    if (p == s.dh_end) landed = true;
    out->stop = p;
    if (!landed && p > s.dh_end) return false;
    sv_verdict v = r->look(p, false, false);
    if (v.kind == sv_bad) {
      sv_header h;
      const bool cut =
          p + rhd_size > size || (r->read_header(p, &h) && sv_reader::end_of(p, h) > size);
      if (s.dh_end >= 0 && landed && cut && r->file()->fault() == 0) {
        out->torn = p;
        break;
      }
      return false;
    }
    const bool empty = v.kind == sv_free && v.h.lng == 0;
    if (empty && empty_before) {
      out->stop = p - rhd_size;
      return false;
    }
    // Records behind the end the header names are the engine's too, but
    // they may be bytes written twice: they are looked at as past damage.
    if (v.kind == sv_record && s.dh_end >= 0 && p >= s.dh_end) return false;
    empty_before = empty;
    if (v.kind == sv_record) out->records.push_back({static_cast<int32_t>(p), v.h, sv_by_walk});
    p = sv_reader::end_of(p, v.h);
  }
  if (p == s.dh_end) landed = true;
  out->clean = landed && !s.end_lost && r->file()->fault() == 0;
  return out->clean;
}
