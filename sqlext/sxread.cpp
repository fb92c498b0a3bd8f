#include "sqlext/sxread.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/data/dbcheck.h"
#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixcheck.h"
#include "engine/index/btree.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndpool.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "platform/stamp.h"
#include "tool/codes.h"

namespace {

// Guards the engine and the verdicts below: SQLite may call from any
// thread, the engine serves one at a time.
std::mutex sx_engine;

constexpr size_t chunk_bytes = size_t{1} << 20;

// What was found of one index in one state of its files.
struct verdict {
  dos_stamp data, index;
  dhd header;
  bool sound;
  std::string why;
};
// Keyed by data file name and index number; guarded by: sx_engine
std::map<std::pair<std::string, int16_t>, verdict> verdicts;

void fail(sx_fault* fault, int16_t code, const std::string& text) {
  fault->code = code;
  fault->busy = code == kv_lock_busy;
  fault->text = text;
  if (code != 0)
    fault->text += std::string(": code ") + std::to_string(code) + " (" + code_meaning(code) + ")";
}

// The engine while one sx_ call works: its mutex held, and no index block
// cache, which a look would fill and forget at its end (the cache is trusted
// only under the lock, and a look gives the lock back).
struct entered {
  std::lock_guard<std::mutex> hold{sx_engine};
  int64_t budget = nd_cache_budget();
  entered() {
    // The engine's calls on this thread need its node buffers, a close too.
    nd_pool_setup();
    nd_cache_set_budget(0);
  }
  ~entered() { nd_cache_set_budget(budget); }
};

// One look: the slot, its lock given back when it ends.
struct look {
  const sx_db* db = nullptr;
  int16_t slot = -1;
  ~look() {
    if (slot < 0) return;
    if (db_peek_pause(slot) < 0) {
      db_close_peek(slot);
      db->slot = -1;
      db->index_files.clear();
    }
  }
};

// A look that could not be taken, or taken again after the lock was given
// back.
void look_failed(const sx_db& db, int16_t code, sx_fault* fault) {
  std::string text = db.name + ".dat: cannot be read";
  if (code == kv_password) text = db.name + ".dat: wrong password";
  if (code == kv_lock_busy) text = db.name + ".dat: another program holds the update lock";
  fail(fault, code, text);
}

// Takes a look at db, with the kept one when its data file is still the
// file it opened. A file put in the name's place meanwhile is another
// database: within a statement (not first) that is a busy fault.
bool take_look(const sx_db& db, look* l, sx_fault* fault, bool first) {
  dos_stamp now{};
  db.stamp_at = dos_clock_ns();
  const bool named = dos_file_stamp((db.name + ".dat").c_str(), &now) == 0;
  db.stamp = now;
  if (db.slot >= 0) {
    if (named && now.device == db.device && now.inode == db.inode && db_peek_resume(db.slot) >= 0) {
      l->db = &db;
      l->slot = db.slot;
      return true;
    }
    db_close_peek(db.slot);
    db.slot = -1;
    db.index_files.clear();
    if (!first) {
      fault->busy = true;
      fault->text = db.name +
                    ".dat was replaced while the statement read it: run the statement "
                    "again";
      return false;
    }
  }
  const int16_t slot = db_open_peek(db.name.c_str(), db.password.c_str());
  if (slot >= 0) {
    db.slot = slot;
    db.device = now.device;
    db.inode = now.inode;
    l->db = &db;
    l->slot = slot;
    return true;
  }
  look_failed(db, slot, fault);
  return false;
}

// Whether now is then, or then with records appended.
bool same_or_appended(const dhd& then, const dhd& now) {
  if (now.dh_end < then.dh_end || now.dh_numrecs < then.dh_numrecs) return false;
  dhd a = then;
  a.dh_end = now.dh_end;
  a.dh_numrecs = now.dh_numrecs;
  // Every open moves these; they say nothing of the records.
  a.dh_numuser = now.dh_numuser;
  a.dh_stat = now.dh_stat;
  return std::memcmp(&a, &now, sizeof a) == 0;
}

bool still_the_state(const sx_db& db, const sx_cursor& c, sx_fault* fault) {
  if (same_or_appended(c.header, db_cur->db_hdr)) return true;
  fault->busy = true;
  fault->text = db.name +
                ".dat changed while the statement read it (not by appending records): run the "
                "statement again";
  return false;
}

void damaged(const sx_db& db, int64_t at, const char* what, sx_fault* fault) {
  fault->damaged = true;
  fault->text = db.name + ".dat: damaged at offset " + std::to_string(at) + " (" + what +
                "); see kvutil check";
}

// A long read under one look (the first check of an index, a range read
// without its index) gives the lock back, after check_hold_ns of holding
// it, for longer than a waiting writer's pause between two tries (200 ms),
// so that one waiting gets it.
constexpr int64_t check_hold_ns = 200000000;
constexpr uint16_t check_gap_ms = 210;
// Tests' settings (sx_set_pace).
int64_t hold_ns = check_hold_ns;  // guarded by: sx_engine
void (*in_gap)(void*) = nullptr;  // guarded by: sx_engine
void* in_gap_context = nullptr;   // guarded by: sx_engine

struct slices {
  const sx_db* db = nullptr;
  int16_t slot = -1;
  std::string index_name;  // "" when only the data file is read
  int64_t taken = 0;       // the clock when the lock was last taken
  bool changed = false;    // a writer changed the files while the lock was given back
  int16_t lost = 0;        // the code of a take that failed: no lock held
};

bool stamps_of(const slices& s, dos_stamp* data, dos_stamp* index) {
  return dos_file_stamp((s.db->name + ".dat").c_str(), data) == 0 &&
         (s.index_name.empty() || dos_file_stamp(s.index_name.c_str(), index) == 0);
}

bool same_files(const slices& s, const dos_stamp& data, const dos_stamp& index) {
  dos_stamp d{}, i{};
  return stamps_of(s, &d, &i) && dos_same_stamp(d, data) && dos_same_stamp(i, index);
}

// Gives the lock back for a while when it was held long enough, and notes
// whether the files changed meanwhile (the read goes on to its end all the
// same, giving the lock back as before). Only while the files' times are
// settled (any change would move them) is it given back: else the lock is
// kept, so a change could not go unseen.
void breathe(slices* s) {
  if (s->lost < 0) return;
  const int64_t now = dos_clock_ns();
  if (now - s->taken < hold_ns) return;
  dos_stamp data{}, index{};
  if (!stamps_of(*s, &data, &index) ||
      !dos_stamp_settled((s->db->name + ".dat").c_str(), data, now) ||
      (!s->index_name.empty() && !dos_stamp_settled(s->index_name.c_str(), index, now)))
    return;
  db_select(s->slot);
  const dhd header = db_cur->db_hdr;
  int16_t r = db_peek_pause(s->slot);
  if (r >= 0) {
    if (in_gap != nullptr)
      in_gap(in_gap_context);
    else
      dos_pause(check_gap_ms);
    r = db_peek_resume(s->slot);
  }
  s->taken = dos_clock_ns();
  if (r < 0) {
    s->lost = r;
    return;
  }
  s->changed = s->changed || std::memcmp(&header, &db_cur->db_hdr, sizeof header) != 0 ||
               !same_files(*s, data, index);
  s->db->stamp_at = dos_clock_ns();
  dos_file_stamp((s->db->name + ".dat").c_str(), &s->db->stamp);
}

void breathe_at(void* context, int64_t, int64_t) { breathe(static_cast<slices*>(context)); }

// Adds the body (lng bytes as the file holds them) to rows.
void keep(const uint8_t* body, int32_t addr, int16_t lng, sx_rows* rows) {
  const auto at = rows->bytes.size();
  rows->bytes.resize(at + static_cast<size_t>(lng));
  uint8_t* out = rows->bytes.data() + at;
  const int16_t reclen = db_cur->db_hdr.dh_reclen;
  if (db_cur->db_hdr.dh_convert) {
    cv_convert(body, out, db_cur->db_fields, nullptr, cv_to_memory, 1);
    std::memcpy(out + reclen, body + reclen, static_cast<size_t>(lng - reclen));
  } else {
    std::memcpy(out, body, static_cast<size_t>(lng));
  }
  rows->rows.push_back({addr, static_cast<int32_t>(at), lng});
}

// Records in file order from *position up to end (the state's dh_end),
// under the look of the current database. *position is -1 at the end.
bool scan_chunk(const sx_db& db, int64_t end, int64_t* position, sx_rows* rows, sx_fault* fault) {
  const int16_t reclen = db_cur->db_hdr.dh_reclen;
  const int64_t size = vf_length(db_cur->db_file);
  if (size < 0) {
    fail(fault, static_cast<int16_t>(size), db.name + ".dat: cannot be read");
    return false;
  }
  if (end > size) {
    damaged(db, size, "the file ends before the end of the records its header records", fault);
    return false;
  }
  db_reader reader;
  if (!db_reader_open(&reader, db_cur->db_file, size)) {
    fail(fault, kv_no_mem, db.name + ".dat: cannot be read");
    return false;
  }
  int64_t pos = *position;
  bool ok = true;
  while (pos < end && rows->rows.size() < sx_chunk_rows && rows->bytes.size() < chunk_bytes) {
    int32_t code = 0;
    if (pos + rhd_size > end) {
      damaged(db, pos, "a record header runs past the end of the records", fault);
      ok = false;
      break;
    }
    const uint8_t* p = db_reader_at(&reader, pos, rhd_size, &code);
    if (p == nullptr) {
      fail(fault, static_cast<int16_t>(code), db.name + ".dat: cannot be read");
      ok = false;
      break;
    }
    rhd h;
    if (db_cur->db_hdr.dh_convert)
      cv_convert(p, &h, cv_rhd_table, nullptr, cv_to_memory, 1);
    else
      std::memcpy(&h, p, rhd_size);
    const int64_t after = pos + rhd_size + (h.rhd_lng <= 0 ? -int64_t{h.rhd_lng} : h.rhd_lng);
    if (after > end) {
      damaged(db, pos, "a record runs past the end of the records", fault);
      ok = false;
      break;
    }
    if (h.rhd_lng > 0) {
      if (h.rhd_lng < reclen) {
        damaged(db, pos, "a record shorter than the record length", fault);
        ok = false;
        break;
      }
      const uint8_t* body = db_reader_at(&reader, pos + rhd_size, h.rhd_lng, &code);
      if (body == nullptr) {
        fail(fault, static_cast<int16_t>(code), db.name + ".dat: cannot be read");
        ok = false;
        break;
      }
      keep(body, static_cast<int32_t>(pos), h.rhd_lng, rows);
    }
    pos = after;
  }
  db_reader_close(&reader);
  *position = pos >= end ? -1 : pos;
  return ok;
}

// Room for one record's body; guarded by: sx_engine
uint8_t fetched[db_body_room];

// The records at addresses[*next ..], a chunk, under the current look.
bool fetch_chunk(const sx_db& db, const std::vector<int32_t>& addresses, size_t* next,
                 sx_rows* rows, sx_fault* fault) {
  const int32_t size = vf_size(db_cur->db_file);
  uint8_t* body = fetched;
  if (size < 0) {
    fail(fault, static_cast<int16_t>(size), db.name + ".dat: cannot be read");
    return false;
  }
  const int16_t slot = db_cur->db_number;
  bool ok = true;
  while (*next < addresses.size() && rows->rows.size() < sx_chunk_rows) {
    const int32_t addr = addresses[*next];
    db_rec rec;
    const int16_t r = db_read_at(slot, addr, size, body, &rec);
    if (r <= 0) {
      if (r < 0)
        fail(fault, r, db.name + ".dat: cannot be read");
      else
        damaged(db, addr, "no record in use where the index says", fault);
      ok = false;
      break;
    }
    // db_read_at gives the fixed part in memory form already.
    const auto at = rows->bytes.size();
    rows->bytes.insert(rows->bytes.end(), body, body + rec.lng);
    rows->rows.push_back({addr, static_cast<int32_t>(at), rec.lng});
    ++*next;
  }
  return ok;
}

const sx_key* key_numbered(const sx_layout& layout, int16_t k) {
  for (const sx_key& key : layout.keys)
    if (key.number == k) return &key;
  return nullptr;
}

// A check that finds the files changed when it takes the lock again
// begins again in the new state, this many times at most.
constexpr int check_attempts = 3;

// Whether index k agrees with the data file, checked once for each state
// of the two files (the current look's database). false with *lost set
// when the lock could not be taken again after the check gave it back.
bool index_sound(const sx_db& db, int16_t k, std::string* why, int16_t* lost) {
  const int16_t slot = db_cur->db_number;
  if (db_select_ix(slot, k) < 0) {
    db_select(slot);  // the failed selection cleared it
    *why = "no index " + std::to_string(k);
    return false;
  }
  const std::string index_name = ix_cur->ix_name;
  for (int attempt = 0; attempt < check_attempts; ++attempt) {
    db_select(slot);
    const dhd header = db_cur->db_hdr;
    verdict v{};
    v.header = header;
    v.data = db.stamp;  // taken under this look's lock
    const int64_t index_at = dos_clock_ns();
    if (dos_file_stamp(index_name.c_str(), &v.index) < 0) {
      *why = index_name + " is missing";
      return false;
    }
    // The walk reads through the look's open index file: it must be the file
    // checked here, the one the name now reaches.
    // A file missing at an earlier statement's look may be there again.
    if (db_select_ix(slot, k) >= 0 && ix_cur->ix_missing && !ix_cur->ix_open)
      ix_cur->ix_missing = 0;
    const std::pair<uint64_t, uint64_t> identity{v.index.device, v.index.inode};
    auto open = db.index_files.find(k);
    if (open != db.index_files.end() && open->second != identity) ix_close(slot, k);
    db_select(slot);
    db.index_files[k] = identity;
    const auto where = std::make_pair(db.name, k);
    auto known = verdicts.find(where);
    if (known != verdicts.end() && dos_same_stamp(known->second.data, v.data) &&
        dos_same_stamp(known->second.index, v.index) &&
        std::memcmp(&known->second.header, &header, sizeof header) == 0) {
      *why = known->second.why;
      return known->second.sound;
    }
    slices pace;
    pace.db = &db;
    pace.slot = slot;
    pace.index_name = index_name;
    pace.taken = dos_clock_ns();
    ix_check_info info{};
    const int16_t r = ix_check(slot, k, 1, nullptr, nullptr, breathe_at, &pace, nullptr, &info);
    db_select(slot);
    if (pace.lost < 0) {
      *lost = pace.lost;
      return false;
    }
    if (pace.changed) continue;
    if (r < 0) {
      *why = index_name + " cannot be checked: code " + std::to_string(r) + " (" + code_meaning(r) +
             ")";
      return false;  // not kept: the next statement tries again
    }
    v.sound = r == 0;
    if (!v.sound) v.why = index_name + " does not agree with " + db.name + ".dat";
    *why = v.why;
    // Kept only while a change made after the stamps were taken must move
    // them: else another process could change a file within the tick of
    // its stamp, unseen.
    if (dos_stamp_settled((db.name + ".dat").c_str(), v.data, db.stamp_at) &&
        dos_stamp_settled(index_name.c_str(), v.index, index_at))
      verdicts[where] = v;
    else
      verdicts.erase(where);
    return v.sound;
  }
  *why = index_name + " changed while it was checked";
  return false;
}

// The addresses of the range's entries in index order, read through the
// tree (current look, index sound).
bool index_walk(const sx_db& db, const sx_key& key, const sx_range& range,
                std::vector<int32_t>* addresses, sx_fault* fault) {
  const int16_t slot = db_cur->db_number;
  const int32_t end = db_cur->db_hdr.dh_end;
  int16_t r = db_ready_ix(slot, key.number);
  if (r >= 0) r = ix_search(range.low.data(), no_addr);
  if (r < -1) {
    fail(fault, r, db.name + ": index " + std::to_string(key.number) + " cannot be read");
    return false;
  }
  ix_slot* ix = ix_cur;
  if (r == ix_empty || r == ix_after_all || ix->ix_level < 0) return true;
  node_buf* node = &nd_pool[ix->ix_path[ix->ix_level].buffer];
  const int16_t level = ix->ix_level;
  int32_t position = ix->ix_pos;
  // A sound chain ends; a bound keeps a changed one from going round.
  for (int32_t blocks = 0; blocks <= ix->ix_hdr.ih_end; ++blocks) {
    for (int32_t i = position; i < node->nd_count; ++i) {
      const nd_entry& e = node->nd_entries[i];
      if (ix_compare(e.nd_key, range.high.data(), key.keylen) > 0) return true;
      if (e.nd_recaddr < end) addresses->push_back(e.nd_recaddr);
    }
    if (node->nd_next == no_addr) return true;
    const int16_t id = nd_read(node->nd_next, level);
    if (id < 0) {
      fail(fault, id, db.name + ": index " + std::to_string(key.number) + " cannot be read");
      return false;
    }
    node = &nd_pool[id];
    position = 0;
  }
  fault->damaged = true;
  fault->text = db.name + ": index " + std::to_string(key.number) +
                " has a leaf chain that does not end; run kvgen build";
  return false;
}

// The range without the index: every record of the state read in file
// order under the current look (as a dump reads them), those of the range
// kept and put in index order (key, address).
bool sorted_range(const sx_db& db, const sx_layout& layout, const sx_key& key,
                  const sx_range& range, sx_cursor* c, sx_fault* fault) {
  struct found {
    std::vector<uint8_t> key;
    int32_t addr;
  };
  std::vector<found> kept;
  const auto length = static_cast<size_t>(key.keylen);
  std::vector<uint8_t> k(length + 1);
  int64_t position = c->header.dh_begin;
  slices pace;
  pace.db = &db;
  pace.slot = db_cur->db_number;
  pace.taken = dos_clock_ns();
  while (position >= 0) {
    breathe(&pace);
    if (pace.lost < 0) {
      look_failed(db, pace.lost, fault);
      return false;
    }
    // Records appended meanwhile lie past the state's end.
    pace.changed = false;
    if (!still_the_state(db, *c, fault)) return false;
    sx_rows rows;
    if (!scan_chunk(db, c->header.dh_end, &position, &rows, fault)) return false;
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      sx_key_of(layout, key, rows.body(i), k.data());
      if (ix_compare(k.data(), range.low.data(), key.keylen) < 0 ||
          ix_compare(k.data(), range.high.data(), key.keylen) > 0)
        continue;
      kept.push_back({std::vector<uint8_t>(k.begin(), k.begin() + static_cast<ptrdiff_t>(length)),
                      rows.rows[i].addr});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const found& a, const found& b) {
    const int order = std::memcmp(a.key.data(), b.key.data(), a.key.size());
    return order != 0 ? order < 0 : a.addr < b.addr;
  });
  c->addresses.clear();
  for (const found& f : kept) c->addresses.push_back(f.addr);
  return true;
}

}  // namespace

void sx_key_of(const sx_layout& layout, const sx_key& key, const uint8_t* body, uint8_t* out) {
  cv_convert(body, out, layout.fields.data(), key.list.data(), cv_to_file, 1);
}

bool sx_layout_read(const sx_db& db, sx_layout* layout, sx_fault* fault) {
  entered engine;
  look l;
  if (!take_look(db, &l, fault, true)) return false;
  const dhd h = db_cur->db_hdr;
  const int32_t indexes = db_cur->db_ixcount;
  layout->header = h;
  const fld* table = db_field_table(l.slot);
  if (table == nullptr) {
    fail(fault, kv_bad_slot, db.name + ".dat: cannot be read");
    return false;
  }
  layout->fields.assign(table, table + h.dh_nflds + 1);
  layout->keys.clear();
  // A failed selection clears the current database.
  for (int32_t k = 1; k < indexes; ++k) {
    if (db_select_ix(l.slot, static_cast<int16_t>(k)) < 0) continue;
    const ix_slot* ix = ix_cur;
    sx_key key;
    key.number = static_cast<int16_t>(k);
    key.keylen = ix->ix_keylen;
    key.unique = ix->ix_unique;
    key.list.assign(ix->ix_fields, ix->ix_fields + ix->ix_fields[0] + 1);
    const char* name = db_key_name(l.slot, static_cast<int16_t>(k));
    key.name = name != nullptr ? name : "";
    layout->keys.push_back(key);
  }
  return true;
}

bool sx_open(const sx_db& db, const sx_layout& layout, const sx_range& range, sx_cursor* c,
             sx_fault* fault) {
  entered engine;
  look l;
  if (!take_look(db, &l, fault, true)) return false;
  *c = sx_cursor{};
  const sx_key* key = range.index == 0 ? nullptr : key_numbered(layout, range.index);
  if (range.index != 0 && key == nullptr) {
    fault->text = db.name + ": no index " + std::to_string(range.index);
    return false;
  }
  // The check may give the lock back: the statement's state is the one
  // found after it.
  int16_t lost = 0;
  const bool sound = key != nullptr && index_sound(db, key->number, &c->index_fault, &lost);
  if (lost < 0) {
    look_failed(db, lost, fault);
    return false;
  }
  c->header = db_cur->db_hdr;
  c->pending = db_cur->db_undo_pending != 0;
  c->position = c->header.dh_begin;
  if (layout.fields.size() != static_cast<size_t>(c->header.dh_nflds) + 1 ||
      c->header.dh_reclen != layout.header.dh_reclen) {
    fault->text = db.name +
                  ".dat is no longer the database the table was made on: make the "
                  "table again";
    return false;
  }
  if (key == nullptr) {
    const bool ok = scan_chunk(db, c->header.dh_end, &c->position, &c->rows, fault);
    c->done = c->position < 0;
    return ok;
  }
  c->by_address = true;
  if (sound) {
    if (!index_walk(db, *key, range, &c->addresses, fault)) return false;
    c->index_used = true;
  } else if (!sorted_range(db, layout, *key, range, c, fault)) {
    return false;
  }
  if (!fetch_chunk(db, c->addresses, &c->next, &c->rows, fault)) return false;
  c->done = c->next >= c->addresses.size();
  return true;
}

bool sx_more(const sx_db& db, sx_cursor* c, sx_fault* fault) {
  entered engine;
  c->rows.bytes.clear();
  c->rows.rows.clear();
  if (c->done) return true;
  look l;
  if (!take_look(db, &l, fault, false) || !still_the_state(db, *c, fault)) return false;
  bool ok = c->by_address ? fetch_chunk(db, c->addresses, &c->next, &c->rows, fault)
                          : scan_chunk(db, c->header.dh_end, &c->position, &c->rows, fault);
  c->done = c->by_address ? c->next >= c->addresses.size() : c->position < 0;
  return ok;
}

void sx_set_pace(int64_t hold, void (*gap)(void*), void* context) {
  std::lock_guard<std::mutex> engine(sx_engine);
  hold_ns = hold < 0 ? check_hold_ns : hold;
  in_gap = gap;
  in_gap_context = context;
}

void sx_close(const sx_db& db) {
  entered engine;
  if (db.slot >= 0) db_close_peek(db.slot);
  db.slot = -1;
  db.index_files.clear();
}
