// Records past damage. Where records start is told by three witnesses: the
// walk from the first record position, the record addresses of the old
// index files when the record there holds the key the leaf does, and a
// scan for a header that two more headers follow. A record is taken only
// when its end is believed: the headers after it go on, an index
// corroborates the record itself or the one there, the file ends there, or
// the header there is wrong in one field only. A record whose claimed extent holds a
// corroborated record, or a chain of headers ending exactly at its end, has
// a damaged length; so does one whose chain soon breaks where a chain from
// inside it runs on. A sound free block whose end leads on is free space:
// the old headers inside it are deleted records, never taken.
#include <algorithm>

#include "engine/data/dbcheck.h"
#include "kvutil/salvage.h"

namespace {

class searcher {
 public:
  searcher(sv_reader* r, sv_evidence* ev) : look_(*r), file_(r->file()), s_(&r->shape()), ev_(ev) {}

  int16_t run(int64_t begin, sv_outcome* out) {
    out->data_begin = begin;
    out->records.clear();
    bool walking = true;
    int64_t p = begin;
    while (p < file_->size()) {
      // The walk before any damage takes the lengths as they are; past it
      // they must be ones the sound start of the file shows.
      sv_verdict v = look_.look(p, false, !walking);
      if (v.kind != sv_bad && zeros(p, v)) v = {sv_bad, v.h, "a run of zero bytes"};
      if (v.kind == sv_free && look_.chain_holds(reader_end(p, v), 2)) {
        const int64_t e = reader_end(p, v);
        const int64_t known = hides_known(p, e);
        if (known >= 0) {
          skip(out, p, known,
               "the free block at this offset claims the records from " + std::to_string(known) +
                   " on, which the indexes hold");
          p = known;
          walking = false;
          continue;
        }
        if (walking || (!crossed(p, e) && !holds_agreed(p, e))) {
          free_.push_back({p, e});
          p = e;
          continue;
        }
      }
      if (v.kind != sv_bad) {
        const int64_t e = reader_end(p, v);
        if (v.kind == sv_free) free_.push_back({p, e});
        // A length made longer by the damage swallows what follows: a
        // corroborated record, or headers that lead exactly to the claimed end.
        int64_t inside = v.kind == sv_record ? overrun(p, e, p + rhd_size + s_->reclen)
                                             : overrun(p, e, p + rhd_size, true, false);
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
          sv_verdict next = look_.look(e);
          take = next.kind != sv_bad && confirmed_end(reader_end(e, next), false);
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
          take = confirmed_end(e, v.kind == sv_record && ev_->agrees(p));
        }
        if (take) {
          if (v.kind == sv_record) {
            const bool agreed = ev_->agrees(p);
            out->records.push_back({static_cast<int32_t>(p), v.h,
                                    walking  ? sv_by_walk
                                    : agreed ? sv_by_index
                                             : sv_by_scan,
                                    agreed});
          }
          p = e;
          continue;
        }
        v = {sv_bad, v.h,
             "the end of this " + std::string(v.kind == sv_record ? "record" : "free block") +
                 " at " + std::to_string(e) + " is not followed by a record header"};
      } else if (v.why.empty()) {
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

 private:
  static int64_t reader_end(int64_t p, const sv_verdict& v) { return sv_reader::end_of(p, v.h); }

  // The first record inside the free block [p, e) whose chain tiles it to
  // its end and whose keys the trusted indexes hold: records in use that a
  // cut inside the free block moved into it (a deleted record's keys left
  // the indexes with it). -1 when none.
  int64_t hides_known(int64_t p, int64_t e) {
    if (!ev_->trusting()) return -1;
    for (int64_t x = p + rhd_size; x + rhd_size <= e; ++x) {
      sv_verdict v = look_.look(x);
      if (v.kind != sv_record || !lands(x, e)) continue;
      const uint8_t* body = file_->at(x + rhd_size, s_->reclen);
      if (body == nullptr) return -1;
      if (ev_->unknown(body) == 0) return x;
    }
    return -1;
  }

  // A record inside (p, e) that an index corroborates: the length of a
  // header at p that claims the stretch as free space is wrong (a page
  // written to the wrong place leaves such headers).
  bool holds_agreed(int64_t p, int64_t e) {
    const sv_array<int32_t>& named = ev_->addresses();
    for (auto it = ev_->named_after(p); it != named.end() && *it < e; ++it)
      if (ev_->agrees(*it)) return true;
    return false;
  }

  // A chain of records that begins inside [p, e) and runs on over e: the
  // bytes there are records, not the free space a header at p claims. (The
  // old headers inside a true free block tile it up to its end.)
  bool crossed(int64_t p, int64_t e) {
    for (int64_t x = p + rhd_size; x < e; ++x) {
      sv_verdict v = look_.look(x);
      if (v.kind != sv_record) continue;
      int64_t y = reader_end(x, v);
      while (y < e) {
        sv_verdict next = look_.look(y);
        if (next.kind == sv_bad) break;
        y = reader_end(y, next);
      }
      if (y > e && look_.chain_holds(y, 2)) return true;
    }
    return false;
  }

  // An empty free block is eight zero bytes; one that another empty block
  // or no header follows is a zeroed stretch, not free space.
  bool zeros(int64_t p, const sv_verdict& v) {
    if (v.kind != sv_free || v.h.lng != 0) return false;
    sv_verdict next = look_.look(p + rhd_size);
    return next.kind == sv_bad || (next.kind == sv_free && next.h.lng == 0);
  }

  // A header at or after a believed dh_end whose extent runs past the end of
  // the file: an append cut off before it moved dh_end, no damage.
  bool torn_from(int64_t p) {
    if (s_->dh_end < 0 || p < s_->dh_end) return false;
    sv_header h;
    return p + rhd_size > file_->size() ||
           (look_.read_header(p, &h) && sv_reader::end_of(p, h) > file_->size());
  }

  // The end of a record whose next header is wrong is believed when the
  // index corroborates this record (its start and key are the index's; a
  // length the damage made longer swallows a chain that overrun() finds) or
  // the record there, when the old header names it, at the end of the file
  // (or of what is left of a header there), or when two of the three fields
  // of the header there hold: then one damaged field made it wrong. A
  // length that is itself wrong lands inside the record's own tail, where
  // bytes that pass for two fields are rare.
  bool confirmed_end(int64_t e, bool start_agrees) {
    if (start_agrees || e + rhd_size > file_->size() || ev_->agrees(e) ||
        (s_->dh_end >= 0 && e == s_->dh_end))
      return true;
    sv_header h;
    if (!look_.read_header(e, &h)) return false;
    const int64_t after = sv_reader::end_of(e, h);
    const bool length_ok = (h.lng <= 0 || (h.lng >= s_->reclen && h.lng <= s_->longest)) &&
                           after <= file_->size() &&
                           (look_.chain_holds(after, 1) || ev_->agrees(after));
    const bool lock_ok = look_.lock_ok(h), time_ok = look_.time_ok(h);
    return (lock_ok && time_ok) || (lock_ok && length_ok) || (time_ok && length_ok);
  }

  // A corroborated record that begins inside [p, e) and two more after it,
  // or a chain of headers from tail_from on that ends exactly at e: either
  // says the length that claims [p, e) is wrong. Its position, or -1.
  // A free block that spans deleted records holds their old headers, whose
  // chain ends exactly at its end: for one (exact false) only a chain that
  // passes over its end tells.
  int64_t overrun(int64_t p, int64_t e, int64_t tail_from, bool ask_index = true,
                  bool exact = true) {
    const sv_array<int32_t>& named = ev_->addresses();
    for (auto it = ev_->named_after(p); ask_index && it != named.end() && *it < e; ++it) {
      if (!ev_->agrees(*it)) continue;
      sv_verdict v = look_.look(*it);
      if (v.kind != sv_record) continue;
      const int64_t end = reader_end(*it, v);
      if (look_.chain_holds(end, 2) && overrun(*it, end, *it + 1, false) < 0 &&
          !look_.outlasts(e, end))
        return *it;
    }
    for (int64_t x = tail_from; x + rhd_size <= e; ++x) {
      sv_verdict v = look_.look(x);
      // Empty free blocks are runs of zero bytes, which any padded field has.
      if (v.kind == sv_bad || (v.kind == sv_free && v.h.lng == 0)) continue;
      int64_t y = reader_end(x, v);
      bool empty_before = false;
      while (y < e) {
        sv_verdict next = look_.look(y);
        const bool empty = next.kind == sv_free && next.h.lng == 0;
        if (next.kind == sv_bad || (empty && empty_before)) break;
        empty_before = empty;
        y = reader_end(y, next);
      }
      if (y == e && exact) return x;
      // So does one that passes over e and runs on where the chain from e
      // soon breaks: a header just before a true one may claim a long
      // extent whose end meets a chain that holds by chance.
      if (y > e && look_.outlasts(y, e)) return x;
    }
    return -1;
  }

  // Inside a free block old headers of deleted records remain, tiling it
  // up to its end: a record whose chain lands exactly on the end of a free
  // block it lies in counts only when an index corroborates it.
  bool in_free(int64_t q) {
    for (auto it = free_.rbegin(); it != free_.rend() && it - free_.rbegin() < 4; ++it)
      if (q > it->first && q < it->second && lands(q, it->second)) return true;
    return false;
  }

  // The chain from x reaches e exactly (zero runs end it).
  bool lands(int64_t x, int64_t e) {
    bool empty_before = false;
    while (x < e) {
      sv_verdict v = look_.look(x);
      const bool empty = v.kind == sv_free && v.h.lng == 0;
      if (v.kind == sv_bad || (empty && empty_before)) return false;
      empty_before = empty;
      x = reader_end(x, v);
    }
    return x == e;
  }

  // The first position in [from, limit) where a record begins that two
  // more follow, and nothing says its length is wrong. -1 when none.
  int64_t anchor(int64_t from, int64_t limit) {
    for (int64_t q = from; q < limit; ++q) {
      sv_verdict v = look_.look(q);
      if (v.kind != sv_record) continue;
      const int64_t e = reader_end(q, v);
      if (!look_.chain_holds(e, 2)) continue;
      if (in_free(q) && !ev_->agrees(q)) continue;
      if (overrun(q, e, q + 1) < 0) return q;
    }
    return -1;
  }

  static void skip(sv_outcome* out, int64_t from, int64_t to, const std::string& why) {
    if (!out->skipped.empty() && out->skipped.back().offset + out->skipped.back().length == from) {
      out->skipped.back().length += to - from;
      return;
    }
    out->skipped.push_back({from, to - from, why});
  }

  sv_reader look_;
  sv_file* file_;
  const sv_shape* s_;
  sv_evidence* ev_;
  std::vector<std::pair<int64_t, int64_t>> free_;  // free blocks met, ascending
};

}  // namespace

int16_t sv_search(sv_reader* r, sv_evidence* ev, int64_t begin, sv_outcome* out) {
  searcher s(r, ev);
  return s.run(begin, out);
}
