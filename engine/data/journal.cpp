#include "engine/data/journal.h"

#include <cstring>

#include "engine/data/dbdesc.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"

namespace {

constexpr uint8_t journal_tag[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr int16_t at_size = 8;
constexpr int16_t at_head = 12;
constexpr int16_t at_check = at_head + db_journal_head;
static_assert(at_check + 4 == db_journal_size);

// Bytes of the header (offsets within dhd) that an open or an append
// changes: dh_end, dh_numrecs, dh_numuser, dh_stat. The rest describes the
// file, so a journal whose head differs there belongs to another data file.
struct byte_range {
  int16_t from, to;
};
constexpr byte_range changing[] = {{20, 28}, {42, 44}, {50, 52}};

uint32_t checksum(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void encode(const db_journal& j, uint8_t* out) {
  std::memcpy(out, journal_tag, sizeof journal_tag);
  put32(out + at_size, static_cast<uint32_t>(j.size));
  std::memcpy(out + at_head, j.head, db_journal_head);
  put32(out + at_check, checksum(out, at_check));
}

bool decode(const uint8_t* in, db_journal* j) {
  if (std::memcmp(in, journal_tag, sizeof journal_tag) != 0) return false;
  if (get32(in + at_check) != checksum(in, at_check)) return false;
  j->size = static_cast<int32_t>(get32(in + at_size));
  std::memcpy(j->head, in + at_head, db_journal_head);
  return j->size >= 0;
}

// Whether the head describes the same data file as the bytes now there.
bool same_file(const uint8_t* head, const uint8_t* now) {
  uint8_t a[db_journal_head], b[db_journal_head];
  std::memcpy(a, head, sizeof a);
  std::memcpy(b, now, sizeof b);
  for (const byte_range& r : changing)
    for (int16_t i = r.from; i < r.to; ++i) a[db_hdr_position + i] = b[db_hdr_position + i] = 0;
  return std::memcmp(a, b, sizeof a) == 0;
}

char* journal_name(const db_slot* db) { return db_join(db->db_name, db_journal_suffix); }

// The journal of db: 1 read and valid (into *j), 0 none there, 2 there but
// not valid (torn, or of another data file), or a code.
int16_t read_journal(db_slot* db, const char* name, db_journal* j) {
  const int16_t there = vf_exists(name);
  if (there <= 0) return there == 0 ? 0 : kv_sys;
  file_id f = vf_open_read(name);
  if (f < 0) return static_cast<int16_t>(f);
  uint8_t bytes[db_journal_size + 1];
  const int32_t got = vf_read(f, 0, bytes, sizeof bytes);
  vf_close(f);
  if (got < 0) return static_cast<int16_t>(got);
  if (got != db_journal_size || !decode(bytes, j)) return 2;
  uint8_t now[db_journal_head];
  const int32_t had = vf_read(db->db_file, 0, now, sizeof now);
  if (had < 0) return static_cast<int16_t>(had);
  return had == db_journal_head && same_file(j->head, now) ? 1 : 2;
}

// Removes the journal and makes its removal last. 1 or a code.
int16_t remove_journal(const char* name) {
  int16_t r = vf_remove(name);
  if (r >= 0) r = vf_sync_folder(name);
  return r;
}

int16_t undo(db_slot* db, db_journal* j) {
  int16_t r = bc_forget_file(db->db_file);
  if (r < 0) return r;
  const int32_t wrote = vf_write(db->db_file, 0, j->head, db_journal_head);
  if (wrote != db_journal_head) return static_cast<int16_t>(wrote < 0 ? wrote : kv_write);
  r = vf_truncate(db->db_file, j->size);
  if (r >= 0) r = vf_sync(db->db_file);
  if (r < 0) return r;
  // The data file is as it was: the undo is done. A journal that cannot be
  // removed only makes the next writer find the file as it says already.
  j->open = false;
  char* name = journal_name(db);
  if (name != nullptr) remove_journal(name);
  vf_free(name);
  return 1;
}

}  // namespace

int16_t db_journal_begin(db_journal* j) {
  db_slot* db = db_cur;
  if (db == nullptr) return kv_bad_slot;
  *j = db_journal{};
  // The disk is to hold what memory does, so its size and head are the
  // state the undo goes back to.
  int16_t r = bc_flush_file(db->db_file);
  if (r < 0) return r;
  j->size = vf_size(db->db_file);
  if (j->size < 0) return static_cast<int16_t>(j->size);
  const int32_t got = vf_read(db->db_file, 0, j->head, db_journal_head);
  if (got != db_journal_head) return static_cast<int16_t>(got < 0 ? got : kv_short);

  char* name = journal_name(db);
  char* like = db_join(db->db_name, ".dat");
  if (name == nullptr || like == nullptr) {
    vf_free(name);
    vf_free(like);
    return kv_no_mem;
  }
  const file_id f = vf_create_new(name, like);
  vf_free(like);
  if (f < 0) {
    vf_free(name);
    return static_cast<int16_t>(f);
  }
  uint8_t bytes[db_journal_size];
  encode(*j, bytes);
  const int32_t wrote = vf_write(f, 0, bytes, db_journal_size);
  r = wrote == db_journal_size ? vf_sync(f) : static_cast<int16_t>(wrote < 0 ? wrote : kv_write);
  vf_close(f);
  if (r >= 0) r = vf_sync_folder(name);
  if (r < 0)
    vf_remove(name);  // the data file is untouched: the journal guards nothing
  else
    j->open = true;
  vf_free(name);
  return r < 0 ? r : 1;
}

int16_t db_journal_commit(db_journal* j, int32_t numrecs, int32_t end) {
  db_slot* db = db_cur;
  if (db == nullptr || !j->open) return kv_bad_slot;
  dhd& h = db->db_hdr;
  const int32_t old_numrecs = h.dh_numrecs, old_end = h.dh_end;
  // The records reach the disk before the header that counts them.
  int16_t r = bc_flush_file(db->db_file);
  if (r >= 0) r = vf_sync(db->db_file);
  if (r >= 0) {
    h.dh_numrecs = numrecs;
    h.dh_end = end;
    r = db_put_header();
    if (r >= 0) r = bc_flush_file(db->db_file);
    if (r >= 0) r = vf_sync(db->db_file);
  }
  if (r >= 0) {
    char* name = journal_name(db);
    r = name == nullptr ? kv_no_mem : remove_journal(name);
    vf_free(name);
  }
  if (r < 0) {
    h.dh_numrecs = old_numrecs;
    h.dh_end = old_end;
    db_journal_undo(j);
    return r;
  }
  j->open = false;
  return 1;
}

int16_t db_journal_undo(db_journal* j) {
  db_slot* db = db_cur;
  if (db == nullptr) return kv_bad_slot;
  int16_t r = undo(db, j);
  if (r >= 0) r = db_check_header();
  return r < 0 ? r : 1;
}

int16_t db_journal_settle(db_slot* db) {
  db->db_undo_pending = 0;
  if (db->db_file < 0 || db->db_name == nullptr) return 1;
  // A look's view of an earlier take of the lock is of no account now.
  if (!db->db_writer) {
    int16_t r = vf_set_view(db->db_file, -1, nullptr, 0);
    if (r < 0) return r;
  }
  char* name = journal_name(db);
  if (name == nullptr) return kv_no_mem;
  db_journal j{};
  int16_t r = read_journal(db, name, &j);
  if (db->db_writer) {
    if (r == 1) {
      j.open = true;
      r = undo(db, &j);
    } else if (r == 2) {
      r = remove_journal(name);
    }
  } else if (r == 1) {
    r = vf_set_view(db->db_file, j.size, j.head, db_journal_head);
    // Blocks read before the view was set show the file as it is.
    if (r >= 0) r = bc_forget_file(db->db_file);
    if (r >= 0) db->db_undo_pending = 1;
  } else {
    r = r < 0 ? r : 1;  // nothing for a look to see in a journal never completed
  }
  vf_free(name);
  return r < 0 ? r : 1;
}
