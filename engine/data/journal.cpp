#include "engine/data/journal.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "engine/data/dbdesc.h"
#include "engine/storage/bc.h"
#include "engine/storage/cv.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"

namespace {

constexpr uint8_t journal_tag[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '2'};
constexpr int16_t at_device = 8;
constexpr int16_t at_inode = 16;
constexpr int16_t at_size = 24;
constexpr int16_t at_end = 28;
constexpr int16_t at_numrecs = 32;
constexpr int16_t at_head = 36;
constexpr int16_t at_check = at_head + db_journal_head;
static_assert(at_check + 4 == db_journal_size);

// Journals put aside under one name before the names run out.
constexpr int aside_names = 9999;
// The longest path a data file's name may reach.
constexpr int32_t reached_room = 4096;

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

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }

void encode(const db_journal& j, uint8_t* out) {
  std::memcpy(out, journal_tag, sizeof journal_tag);
  put64(out + at_device, j.device);
  put64(out + at_inode, j.inode);
  put32(out + at_size, static_cast<uint32_t>(j.size));
  put32(out + at_end, static_cast<uint32_t>(j.end));
  put32(out + at_numrecs, static_cast<uint32_t>(j.numrecs));
  std::memcpy(out + at_head, j.head, db_journal_head);
  put32(out + at_check, checksum(out, at_check));
}

void decode(const uint8_t* in, db_journal* j) {
  j->device = get64(in + at_device);
  j->inode = get64(in + at_inode);
  j->size = static_cast<int32_t>(get32(in + at_size));
  j->end = static_cast<int32_t>(get32(in + at_end));
  j->numrecs = static_cast<int32_t>(get32(in + at_numrecs));
  std::memcpy(j->head, in + at_head, db_journal_head);
}

// The header bytes that the commit writes: the old ones with the planned
// end and count. Nothing else of the header changes, so the state after
// the commit is told from every other by all of its bytes.
void planned_head(const db_journal& j, uint8_t* out) {
  std::memcpy(out, j.head, db_journal_head);
  dhd h;
  cv_convert(j.head + db_hdr_position, &h, cv_dhd_table, nullptr, cv_to_memory, 1);
  h.dh_end = j.end;
  h.dh_numrecs = j.numrecs;
  cv_convert(&h, out + db_hdr_position, cv_dhd_table, nullptr, cv_to_file, 1);
}

// Whether the journal can describe an append at all: the file held the
// records its header counted when it began (a database without any ends
// at its description, before the place of the first record), and the
// append only adds.
bool consistent(const db_journal& j) {
  dhd old;
  cv_convert(j.head + db_hdr_position, &old, cv_dhd_table, nullptr, cv_to_memory, 1);
  int32_t position = 0;
  cv_get_long(j.head, &position);
  const bool held = old.dh_end <= j.size || (old.dh_end == old.dh_begin && old.dh_numrecs == 0);
  return position == db_hdr_position && old.dh_magic == dh_magic_tag && j.size >= 0 &&
         old.dh_begin >= 0 && old.dh_end >= old.dh_begin && held && j.end >= j.size &&
         j.end >= old.dh_end && j.numrecs >= old.dh_numrecs && old.dh_numrecs >= 0;
}

// Bytes of the header (offsets within dhd) that every open and close
// rewrites whether or not it writes a record: dh_numuser and dh_stat. Any
// program that opens the file (the accounting package too) may have changed
// them since the load stopped; they count no record.
struct byte_range {
  int16_t from, to;
};
constexpr byte_range opener_words[] = {{offsetof(dhd, dh_numuser), offsetof(dhd, dh_numuser) + 2},
                                       {offsetof(dhd, dh_stat), offsetof(dhd, dh_stat) + 2}};

// Whether the header bytes now on the disk are those of head, apart from
// the words of the openers.
bool same_header(const uint8_t* now, const uint8_t* head) {
  uint8_t a[db_journal_head], b[db_journal_head];
  std::memcpy(a, now, sizeof a);
  std::memcpy(b, head, sizeof b);
  for (const byte_range& r : opener_words)
    for (int16_t i = r.from; i < r.to; ++i) a[db_hdr_position + i] = b[db_hdr_position + i] = 0;
  return std::memcmp(a, b, sizeof a) == 0;
}

// Removes the journal and makes its removal last. 1 or a code.
int16_t remove_journal(const char* name) {
  int16_t r = vf_remove(name);
  if (r >= 0) r = vf_sync_folder(name);
  return r;
}

// What a journal found at a take of the lock asks for.
enum class verdict {
  none,        // no journal
  unfinished,  // never written in full: only removed
  cut_back,    // stopped before the commit: the file goes back to its old size
  committed,   // the planned header is on the disk: only removed
  mismatch,    // matches no state the append can have left: put aside
};

// The verdict on the journal `name` of db (*why for a mismatch), or a code.
int16_t judge(db_slot* db, const char* name, db_journal* j, verdict* v, int16_t* why) {
  *v = verdict::none;
  const dos_kind kind = dos_kind_of(name);
  if (kind == dos_kind::none) return 1;
  if (kind != dos_kind::regular) return kv_odd_journal;
  file_id f = vf_open_read(name);
  if (f < 0) return vf_open_failure(kv_sys);
  uint8_t bytes[db_journal_size + 1];
  const int32_t got = vf_read(f, 0, bytes, sizeof bytes);
  vf_close(f);
  if (got < 0) return static_cast<int16_t>(got);
  const size_t tag = got < 8 ? static_cast<size_t>(got) : sizeof journal_tag;
  *v = verdict::mismatch;
  *why = jm_not_journal;
  if (got > db_journal_size || std::memcmp(bytes, journal_tag, tag) != 0) return 1;
  // Cut short or torn while it was written: the data file is untouched.
  if (got < db_journal_size || get32(bytes + at_check) != checksum(bytes, at_check)) {
    *v = verdict::unfinished;
    return 1;
  }
  decode(bytes, j);
  *why = jm_contradicts;
  if (!consistent(*j)) return 1;
  uint64_t device = 0, inode = 0;
  int16_t r = vf_identity(db->db_file, &device, &inode);
  if (r < 0) return r;
  *why = jm_other_file;
  if (device != j->device || inode != j->inode) return 1;
  uint8_t now[db_journal_head], planned[db_journal_head];
  const int32_t had = vf_read(db->db_file, 0, now, sizeof now);
  if (had < 0) return static_cast<int16_t>(had);
  const int32_t size = vf_size(db->db_file);
  if (size < 0) return static_cast<int16_t>(size);
  planned_head(*j, planned);
  *why = jm_changed;
  if (had != db_journal_head) return 1;
  if (same_header(now, j->head) && size >= j->size)
    *v = verdict::cut_back;
  else if (same_header(now, planned) && size >= j->end)
    *v = verdict::committed;
  if (*v != verdict::mismatch) *why = jm_none;
  return 1;
}

// Puts the journal `name` aside under the first free NAME.stale-N, into
// db_jnlkept. The data file is not looked at. 1 or a code.
int16_t put_aside(db_slot* db, const char* name) {
  const size_t room = std::strlen(name) + sizeof db_journal_aside + 8;
  char* kept = static_cast<char*>(vf_alloc(room));
  if (kept == nullptr) return kv_no_mem;
  for (int n = 1; n <= aside_names; ++n) {
    std::snprintf(kept, room, "%s%s%d", name, db_journal_aside, n);
    const int16_t there = vf_exists(kept);
    if (there < 0) break;
    if (there > 0) continue;
    // A rename never replaces a file: one put there meanwhile is kept too.
    if (vf_rename(name, kept) < 0) {
      if (vf_exists(kept) > 0) continue;
      break;
    }
    const int16_t r = vf_sync_folder(kept);
    if (r < 0) {
      vf_free(kept);
      return r;
    }
    vf_release(db->db_jnlkept);
    db->db_jnlkept = kept;
    return 1;
  }
  vf_free(kept);
  return kv_rename;
}

// Cuts the file back to its old size; with restore_head the header's bytes
// go back too (this process may have written the planned ones). A header
// found as it was keeps what openers wrote since.
int16_t undo(db_slot* db, db_journal* j, bool restore_head) {
  int16_t r = bc_forget_file(db->db_file);
  if (r < 0) return r;
  const int32_t wrote =
      restore_head ? vf_write(db->db_file, 0, j->head, db_journal_head) : db_journal_head;
  if (wrote != db_journal_head) return static_cast<int16_t>(wrote < 0 ? wrote : kv_write);
  r = vf_truncate(db->db_file, j->size);
  if (r >= 0) r = vf_sync(db->db_file);
  if (r < 0) return r;
  // The data file is as it was: the undo is done. A journal that cannot be
  // removed only makes the next writer find the file as it says already.
  j->open = false;
  if (db->db_jnlname != nullptr) remove_journal(db->db_jnlname);
  return 1;
}

}  // namespace

const char* db_journal_mismatch_text(int16_t why) {
  switch (why) {
    case jm_not_journal:
      return "it is no journal of a load (another program's file, or an older form)";
    case jm_contradicts: return "it contradicts itself";
    case jm_other_file: return "it belongs to another data file";
    case jm_changed: return "the data file was changed after the load stopped";
    default: return "it matches the data file";
  }
}

namespace {

// The journal's name beside the data file path (in a block of its own, so
// path may be cut): without ".dat", with ".jnl". Null for lack of memory.
char* journal_beside(char* path) {
  const size_t length = std::strlen(path);
  if (length >= 4 && strcasecmp(path + length - 4, ".dat") == 0) path[length - 4] = '\0';
  return db_join(path, db_journal_suffix);
}

}  // namespace

int16_t db_journal_name(const char* dat, char** name) {
  *name = nullptr;
  char* reached = static_cast<char*>(vf_alloc(reached_room));
  if (reached == nullptr) return kv_no_mem;
  const int32_t length = dos_reached_name(dat, reached, reached_room);
  if (length >= 0) *name = journal_beside(reached);
  vf_free(reached);
  if (length < 0) return kv_open_dat;
  return *name == nullptr ? kv_no_mem : 1;
}

int16_t db_journal_clear(const char* dat) {
  // The data file is made under this very name, never through a link.
  char* path = db_join(dat, "");
  char* name = path == nullptr ? nullptr : journal_beside(path);
  vf_free(path);
  int16_t r = name == nullptr ? kv_no_mem : 1;
  if (r >= 0) {
    const dos_kind kind = dos_kind_of(name);
    r = kind == dos_kind::none ? 1 : kind == dos_kind::regular ? vf_remove(name) : kv_odd_journal;
  }
  vf_free(name);
  return r;
}

int16_t db_journal_begin(db_journal* j, int32_t numrecs, int32_t end) {
  db_slot* db = db_cur;
  if (db == nullptr || db->db_jnlname == nullptr) return kv_bad_slot;
  *j = db_journal{};
  // The disk is to hold what memory does, so its size and head are the
  // state the undo goes back to.
  int16_t r = bc_flush_file(db->db_file);
  if (r >= 0) r = vf_identity(db->db_file, &j->device, &j->inode);
  if (r < 0) return r;
  j->size = vf_size(db->db_file);
  if (j->size < 0) return static_cast<int16_t>(j->size);
  const int32_t got = vf_read(db->db_file, 0, j->head, db_journal_head);
  if (got != db_journal_head) return static_cast<int16_t>(got < 0 ? got : kv_short);
  j->end = end;
  j->numrecs = numrecs;
  // A journal the undo would refuse guards nothing: nothing is written.
  if (!consistent(*j)) return kv_short;

  char* like = db_join(db->db_name, ".dat");
  if (like == nullptr) return kv_no_mem;
  const char* name = db->db_jnlname;
  const file_id f = vf_create_new(name, like);
  vf_free(like);
  if (f < 0) return static_cast<int16_t>(f);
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
  return r < 0 ? r : 1;
}

int16_t db_journal_commit(db_journal* j) {
  db_slot* db = db_cur;
  if (db == nullptr || !j->open) return kv_bad_slot;
  dhd& h = db->db_hdr;
  const int32_t old_numrecs = h.dh_numrecs, old_end = h.dh_end;
  uint8_t planned[db_journal_head];
  planned_head(*j, planned);
  // The records reach the disk before the header that counts them.
  int16_t r = bc_flush_file(db->db_file);
  if (r >= 0) r = vf_sync(db->db_file);
  if (r >= 0) {
    h.dh_numrecs = j->numrecs;
    h.dh_end = j->end;
    const int32_t wrote =
        db_put_bytes(planned + db_hdr_position, db_hdr_position, dhd_size, db->db_file);
    r = wrote == dhd_size ? 1 : static_cast<int16_t>(wrote < 0 ? wrote : kv_write);
    if (r >= 0) r = bc_flush_file(db->db_file);
    if (r >= 0) r = vf_sync(db->db_file);
  }
  if (r < 0) {
    h.dh_numrecs = old_numrecs;
    h.dh_end = old_end;
    db_journal_undo(j);
    return r;
  }
  // Committed: whoever finds the journal now finds the planned header.
  j->open = false;
  j->left = remove_journal(db->db_jnlname) < 0;
  return 1;
}

int16_t db_journal_undo(db_journal* j) {
  db_slot* db = db_cur;
  if (db == nullptr) return kv_bad_slot;
  int16_t r = undo(db, j, true);
  // The header read back is the file's; this open's count and status stay.
  const int16_t numuser = db->db_hdr.dh_numuser, stat = db->db_hdr.dh_stat;
  if (r >= 0) r = db_check_header();
  db->db_hdr.dh_numuser = numuser;
  db->db_hdr.dh_stat = stat;
  return r < 0 ? r : 1;
}

int16_t db_journal_settle(db_slot* db) {
  db->db_undo_pending = 0;
  db->db_jnlmismatch = jm_none;
  if (db->db_file < 0 || db->db_jnlname == nullptr) return 1;
  // A look's view of an earlier take of the lock is of no account now.
  if (!db->db_writer) {
    int16_t r = vf_set_view(db->db_file, -1, nullptr, 0);
    if (r < 0) return r;
  }
  const char* name = db->db_jnlname;
  db_journal j{};
  verdict v = verdict::none;
  int16_t why = jm_none;
  int16_t r = judge(db, name, &j, &v, &why);
  if (r < 0 || v == verdict::none) return r < 0 ? r : 1;
  if (db->db_writer) {
    if (v == verdict::cut_back) {
      j.open = true;
      r = undo(db, &j, false);
    } else if (v == verdict::mismatch) {
      db->db_jnlmismatch = why;
      r = put_aside(db, name);
    } else {
      r = remove_journal(name);
    }
  } else if (v == verdict::cut_back) {
    // The header is the old one already: only the end is seen as cut.
    r = vf_set_view(db->db_file, j.size, nullptr, 0);
    // Blocks read before the view was set show the file as it is.
    if (r >= 0) r = bc_forget_file(db->db_file);
    if (r >= 0) db->db_undo_pending = 1;
  } else if (v == verdict::mismatch) {
    db->db_jnlmismatch = why;  // read as it is: the writer changes nothing of it either
  }
  return r < 0 ? r : 1;
}
