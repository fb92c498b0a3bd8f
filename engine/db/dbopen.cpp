#include "engine/db/dbopen.h"

#include <algorithm>
#include <cstring>

#include "engine/data/dbdesc.h"
#include "engine/data/dbfile.h"
#include "engine/data/journal.h"
#include "engine/data/slots.h"
#include "engine/index/btree.h"
#include "engine/index/ixfile.h"
#include "engine/index/ndcache.h"
#include "engine/index/ndpool.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"

namespace {

constexpr int16_t db_lock_attempts = 9;
// The pause between two attempts at the lock: long enough for a short update
// of another process to end, short enough that 9 attempts stay under 2 s.
constexpr uint16_t db_lock_pause_default_ms = 200;
uint16_t db_lock_pause_ms = db_lock_pause_default_ms;  // main thread only
// Bytes of the data file's lock space (see the lock-file primitives).
constexpr int32_t db_update_byte = 0;
constexpr int32_t db_user_byte = 1;

// Gives back the counted user's presence lock of the current database.
void drop_presence(db_slot* db) {
  if (db->db_liveid > 0) dos_lock_give(db->db_liveid);
  db->db_liveid = 0;
}

bool path_buffer(int16_t buffer) { return buffer >= 0 && buffer < nd_pool_size; }

void release_path(ix_slot* ix) {
  for (auto& row : ix->ix_path) {
    if (path_buffer(row.buffer)) nd_release(&nd_pool[row.buffer]);
    row.buffer = -1;
  }
}

// Frees an index slot and everything it owns. No pool buffer may keep it as
// owner afterwards, or a later write-back would follow a freed slot.
void free_ix_slot(ix_slot*& ix) {
  for (int16_t i = 0; i < nd_pool_size; ++i)
    if (nd_pool[i].nd_owner == ix) nd_release(&nd_pool[i]);
  nd_cache_drop(ix);
  if (ix->ix_open) vf_close(ix->ix_file);
  vf_release(ix->ix_fields);
  vf_release(ix->ix_name);
  vf_release(ix->ix_keybuf);
  vf_release(ix->ix_keybuf2);
  vf_release(ix);
}

void free_indexes(db_slot* db) {
  if (db->db_ix != nullptr)
    for (int32_t k = 0; k < db->db_ixcount; ++k)
      if (db->db_ix[k] != nullptr) free_ix_slot(db->db_ix[k]);
  vf_release(db->db_ix);
  db->db_ixcount = 0;
}

// Gives up an open that has not completed: everything the slot took is
// given back and nothing is written, so a refused file stays as it was.
void abandon_open() {
  db_slot* db = db_cur;
  free_indexes(db);
  vf_release(db->db_fields);
  vf_release(db->db_keynames);
  vf_release(db->db_buf);
  vf_release(db->db_buf2);
  if (db->db_lockid > 0 && db->db_name != nullptr) db_free_lockfile(db->db_name);
  drop_presence(db);
  if (db->db_file != -1 && bc_close(db->db_file) < 0) {
    bc_disable(db->db_file);
    vf_close(db->db_file);
  }
  db->db_file = -1;
  vf_release(db->db_name);
  vf_release(db->db_jnlname);
  vf_release(db->db_jnlkept);
  db->db_flags = 0;
  db->db_inuse = 0;
  db_unselect();
}

// Reads the last byte of a table before its buffer is taken, so that a count
// that runs past the end of the file costs no large allocation.
int16_t probe(int32_t position, int32_t size) {
  uint8_t byte;
  int32_t r = db_get_bytes(&byte, position + size - 1, 1, db_cur->db_file);
  return r < 0 ? static_cast<int16_t>(r) : 1;
}

int16_t load_fields() {
  db_slot* db = db_cur;
  const dhd& h = db->db_hdr;
  int16_t r = probe(h.dh_fld, fld_size * (h.dh_nflds + 1));
  if (r < 0) return r;
  db->db_fields = static_cast<fld*>(vf_alloc(static_cast<size_t>(h.dh_nflds + 1) * fld_size));
  if (db->db_fields == nullptr) return kv_no_mem;
  for (int32_t i = 0; i <= h.dh_nflds; ++i) {
    r = db_get_fld(&db->db_fields[i], h.dh_fld + fld_size * i);
    if (r < 0) return r;
    db->db_fields[i].fld_name[sizeof db->db_fields[i].fld_name - 1] = '\0';
  }
  db->db_descend = db_desc_tables_end(h);
  return db_desc_fields(h, db->db_fields);
}

// What the callers of one open ask for.
struct open_request {
  const char* name;
  const char* password;
  bool read_only;  // mode "r"
  bool exclusive;  // share "e": the update lock is kept until the close
  bool seq_split;  // split "s"
  bool counted;    // the opener is one of the header's users
  bool look;       // nothing is to be written while it is open
  dhd* as_read;    // a look only: the record words are not judged, see db_open_peek_layout
};

// The request's access (read-only, exclusive) set in bits.
int16_t with_access(const open_request& q, int16_t bits) {
  bits = static_cast<int16_t>(q.read_only ? bits | ds_read : bits & ~ds_read);
  return static_cast<int16_t>(q.exclusive ? bits | ds_excl : bits & ~ds_excl);
}

// Opens the data file dat into the current slot.
int16_t open_data_file(const open_request& q, const char* dat) {
  db_slot* db = db_cur;
  db->db_mode = 2;
  // Names that differ only in case are one name here: of two data files that
  // the name matches, neither is opened, for they would share index files
  // while their locks stay apart.
  const bool clash = dos_name_files(dat) > 1;
  db->db_file = clash ? -1 : vf_open(dat);
  // A database opened for reading may lie where it cannot be written.
  if (db->db_file < 0 && q.read_only && !clash) {
    db->db_file = vf_open_read(dat);
    db->db_rofile = db->db_file >= 0;
  }
  if (db->db_file < 0) {
    db->db_file = -1;
    return vf_open_failure(kv_open_dat);
  }
  bc_enable(db->db_file);
  db->db_hdrpos = db_hdr_position;
  db->db_writer = !q.look && !db->db_rofile;
  // The journal lies beside the file the name reaches, where a load
  // through a link writes and a build in the file's own folder looks.
  return db_journal_name(dat, &db->db_jnlname);
}

// Reads the header, takes the update lock (which reads it anew, once an
// unfinished append is undone) and checks the password against it.
int16_t lock_and_check_password(const open_request& q) {
  db_slot* db = db_cur;
  int16_t r = db_check_header();
  if (r >= 0) r = db_lock();
  if (r < 0) return r;
  db->db_flags = static_cast<int16_t>((db->db_flags & ~(ds_open | ds_counted)) | ds_read);
  if (std::strncmp(reinterpret_cast<const char*>(db_scramble(q.password)), db->db_hdr.dh_pswd,
                   db_pswd_length) != 0)
    return kv_password;
  return 1;
}

// Counts the opener among the users of data file dat (under the update
// lock) and marks the slot open.
int16_t count_user(const open_request& q, const char* dat) {
  db_slot* db = db_cur;
  // Nothing can be written to a read-only data file, the count neither.
  const bool counted = q.counted && !db->db_rofile;
  dhd& h = db->db_hdr;
  // Every counted user holds a presence lock for as long as it is open, so
  // users counted in the header but holding none were ended without a close
  // (killed, or a crash): their count is dropped here, under the update lock.
  if (counted && h.dh_numuser > 0 && dos_lock_probe(dat, db_user_byte) == 0) {
    h.dh_numuser = 0;
    h.dh_stat &= static_cast<int16_t>(~(ds_open | ds_read | ds_excl | ds_counted));
  }
  if (counted) {
    db->db_liveid = dos_lock_take(dat, db_user_byte, false);
    if (db->db_liveid < 0) {
      const int16_t code = db->db_liveid == -2 ? kv_lock_busy : vf_open_failure(kv_sys);
      db->db_liveid = 0;
      return code;
    }
    h.dh_stat = with_access(q, static_cast<int16_t>(h.dh_stat | ds_open));
    ++h.dh_numuser;
  }
  h.dh_stat |= ds_counted;
  // Only a counted open marks the slot ds_counted, so that only its close
  // lowers dh_numuser.
  db->db_flags =
      with_access(q, static_cast<int16_t>(db->db_flags | ds_open | (counted ? ds_counted : 0)));
  return 1;
}

// Checks the description and loads the fields, the record buffers and the
// indexes; then judges the record words against the file.
int16_t load_description(const open_request& q) {
  db_slot* db = db_cur;
  dhd& h = db->db_hdr;
  if (q.as_read != nullptr) {
    *q.as_read = h;
    h.dh_begin = h.dh_end = h.dh_numrecs = 0;
  }
  int16_t r = db_desc_header(h);
  if (r >= 0) r = load_fields();
  if (r >= 0) {
    db->db_buf = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(h.dh_reclen) + 1));
    db->db_buf2 = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(h.dh_reclen) + 1));
    if (db->db_buf == nullptr || db->db_buf2 == nullptr) r = kv_no_mem;
  }
  if (r >= 0) r = db_open_indexes(q.seq_split ? 1 : 0);
  if (r < 0) return r;
  if (q.as_read != nullptr) h.dh_begin = h.dh_end = db_records_begin(db->db_descend);
  // A file grown past the 2 GiB that offsets reach holds at least what
  // they address: its records are judged as far as they go.
  const int64_t length = vf_length(db->db_file);
  if (length < 0) return static_cast<int16_t>(length);
  return db_desc_records(h, db->db_descend,
                         static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)));
}

// Everything up to a complete open of the current slot. On failure the slot
// still holds what was taken, for abandon_open to give back.
int16_t open_steps(const open_request& q) {
  db_slot* db = db_cur;
  db->db_name = db_join(q.name, "");
  // The data file's name, kept until the user is counted.
  char* dat = db->db_name ? db_join(q.name, ".dat") : nullptr;
  if (dat == nullptr) return kv_no_mem;
  int16_t r = open_data_file(q, dat);
  if (r >= 0) r = lock_and_check_password(q);
  if (r >= 0) r = count_user(q, dat);
  vf_free(dat);
  if (r >= 0) r = load_description(q);
  return r;
}

int16_t open_common(const char* name, const char* mode, const char* password, const char* share,
                    const char* split, bool counted, bool look = false, dhd* as_read = nullptr) {
  int16_t r = db_init();
  if (r < 0) return r;
  if (mode == nullptr || (mode[0] != 'w' && mode[0] != 'r')) return kv_bad_mode;
  if (share == nullptr || (share[0] != 's' && share[0] != 'e')) return kv_bad_share;
  if (name == nullptr) return kv_open_dat;
  const open_request q = {.name = name,
                          .password = password,
                          .read_only = mode[0] == 'r',
                          .exclusive = share[0] == 'e',
                          .seq_split = split != nullptr && split[0] == 's',
                          .counted = counted,
                          .look = look,
                          .as_read = as_read};
  r = db_alloc_slot();
  if (r < 0) return r;
  db_slot* db = db_cur;
  const int16_t n = db->db_number;
  r = open_steps(q);
  if (r < 0) {
    // A step may have left another slot or no slot selected.
    db_select_slot(n);
    abandon_open();
    return r;
  }
  if (q.exclusive) {
    db->db_held = 1;
    return n;
  }
  // The open is complete: what fails from here on is undone by a close.
  r = db_unlock(n);
  if (r < 0) {
    if (db_close(n) < 0 && db_select(n) >= 0) abandon_open();
    db_unselect();
    return r;
  }
  return n;
}

}  // namespace

// ---- Start-up --------------------------------------------------------------

int16_t db_init() {
  if (db_initialised) return 0;
  int16_t r = vf_init();
  if (r < 0) return r;
  r = nd_pool_setup();
  if (r < 0) return r;
  if (db_slots == nullptr) {
    db_slots = static_cast<db_slot*>(vf_alloc(sizeof(db_slot) * db_slot_count));
    if (db_slots == nullptr) return kv_no_mem;
  }
  for (int16_t i = 0; i < db_slot_count; ++i) {
    db_slots[i].db_inuse = 0;
    db_slots[i].db_number = i;
  }
  db_unselect();
  db_initialised = 1;
  return 0;
}

// ---- Open ------------------------------------------------------------------

int16_t db_open(const char* name, const char* mode, const char* password, const char* share,
                const char* split) {
  return open_common(name, mode, password, share, split, true);
}

int16_t db_open_uncounted(const char* name, const char* mode, const char* password,
                          const char* share, const char* split) {
  return open_common(name, mode, password, share, split, false);
}

int16_t db_data_files(const char* name) {
  if (name == nullptr) return -1;
  char* dat = db_join(name, ".dat");
  if (dat == nullptr) return -1;
  const int16_t n = dos_name_files(dat);
  vf_free(dat);
  return n;
}

int16_t db_open_peek(const char* name, const char* password) {
  // Exclusive: the lock stays taken until close; reading only: nothing is
  // ever flushed. The header changes open makes stay in memory.
  return open_common(name, "r", password, "e", "r", false, true);
}

int16_t db_open_peek_layout(const char* name, const char* password, dhd* as_read) {
  if (as_read == nullptr) return kv_bad_mode;
  return open_common(name, "r", password, "e", "r", false, true, as_read);
}

int16_t db_close_peek(int16_t n) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  if (!(db_cur->db_flags & ds_read) || (db_cur->db_flags & ds_counted)) return kv_not_excl;
  abandon_open();
  return 1;
}

int16_t db_open_indexes(int16_t seq) {
  if (db_cur == nullptr) return kv_bad_slot;
  db_slot* db = db_cur;
  const dhd& h = db->db_hdr;
  if (h.dh_topind < 0) return 1;
  const int32_t count = int32_t{h.dh_topind} + 1;
  int16_t r = probe(h.dh_keylist, 4 * count);
  if (r < 0) return r;
  db->db_keynames = static_cast<char*>(vf_alloc(static_cast<size_t>(count) * db_key_name_size));
  db->db_ix = static_cast<ix_slot**>(vf_alloc(sizeof(ix_slot*) * static_cast<size_t>(count)));
  if (db->db_keynames == nullptr || db->db_ix == nullptr) return kv_no_mem;
  db->db_ixcount = count;

  for (int32_t k = 0; k < count; ++k) {
    int32_t at;
    r = db_get_long(&at, h.dh_keylist + 4 * k);
    if (r < 0) return r;
    if (at == -1) continue;
    if ((r = db_desc_key_place(h, at)) < 0) return r;
    int16_t keylen, compress, unique, m;
    if ((r = db_get_short(&keylen, at)) < 0 || (r = db_get_short(&compress, at + 2)) < 0 ||
        (r = db_get_short(&unique, at + 4)) < 0 || (r = db_get_short(&m, at + 6)) < 0)
      return r;
    const int32_t end = db_desc_key_end(at, m);
    if (end > db->db_descend) db->db_descend = end;
    if (m <= 0) continue;
    // No key of more fields can be held: refused before its list is taken.
    if (m > db_key_max) return kv_short;
    auto* list = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * static_cast<size_t>(m + 1)));
    if (list == nullptr) return kv_no_mem;
    list[0] = m;
    for (int32_t i = 1; i <= m && r >= 0; ++i)
      r = db_get_short(&list[i], at + db_key_fixed + 2 * (i - 1));
    if (r >= 0) r = db_desc_key(h, db->db_fields, keylen, compress, unique, list);
    if (r >= 0)
      r = static_cast<int16_t>(db_get_bytes(db->db_keynames + k * db_key_name_size,
                                            at + db_key_fixed + 2 * m, db_key_name_size - 1,
                                            db->db_file));
    ix_slot* ix = nullptr;
    if (r >= 0) {
      ix = static_cast<ix_slot*>(vf_alloc(sizeof(ix_slot)));
      if (ix == nullptr) r = kv_no_mem;
    }
    if (r < 0) {
      vf_free(list);
      return r;
    }
    db->db_ix[k] = ix;
    ix->ix_fields = list;
    ix->ix_number = static_cast<int16_t>(k);
    ix->ix_db = db;
    ix->ix_file = -1;
    ix->ix_keylen = keylen;
    ix->ix_compress = compress;
    ix->ix_unique = unique;
    ix->ix_blksize = 1024;
    ix->ix_seqsplit = k == 1 ? seq : 0;
    for (auto& row : ix->ix_path) row = {-1, no_addr};
    ix->ix_name = ix_filename(db->db_name, k);
    if (ix->ix_name == nullptr) return kv_no_mem;
  }
  return 1;
}

// ---- Update lock -----------------------------------------------------------

int16_t db_lock() {
  ix_unselect();
  if (db_cur == nullptr) return kv_bad_slot;
  db_slot* db = db_cur;
  if (db->db_held || (db->db_flags & ds_locked)) return 1;
  // Another process may have changed the files since the lock was last
  // held: forget every position and cached node, and write nothing.
  for (int32_t k = 0; k <= db->db_hdr.dh_topind; ++k) {
    if (ix_select(k) < 0 || ix_cur->ix_missing) continue;
    ix_cur->ix_recaddr = no_addr;
    ix_cur->ix_level = -1;
    ix_cur->ix_hdrloaded = 0;
    nd_cache_drop(ix_cur);
    if (ix_cur->ix_open) {
      release_path(ix_cur);
      for (auto& row : ix_cur->ix_path) row = {-1, no_addr};
    }
  }
  ix_unselect();
  int16_t attempt = 1;
  int16_t id;
  // Only a lock held by another is worth waiting for.
  while ((id = db_try_lockfile(db->db_name)) < 0) {
    if (id != kv_lock_busy || ++attempt > db_lock_attempts) return id;
    db_lock_wait();
  }
  db->db_lockid = id;
  // A database open for reading keeps its blocks cached between locks (the
  // release does not drop them), so they may be older than the file: the
  // header must come from the file itself, or a stale user count would be
  // written back at the release.
  int16_t r = (db->db_flags & ds_read) ? bc_drop_file(db->db_file) : 1;
  // An append another process left unfinished is undone before anything
  // of the file is trusted (a look only sees it undone).
  if (r >= 0) r = db_journal_settle(db);
  if (r >= 0) r = db_check_header();
  if (r < 0) {
    db_free_lockfile(db->db_name);
    return r;
  }
  db->db_hdr.dh_stat |= ds_locked;
  db->db_flags |= ds_locked;
  bc_enable(db->db_file);
  return 1;
}

int16_t db_unlock(int16_t n) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  db_slot* db = db_cur;
  if (db->db_held || !(db->db_flags & ds_locked)) return 1;
  if ((r = db_flush(n)) < 0) return r;
  // The flush wrote every cached index block; without the lock none of them
  // can be trusted any more.
  for (int32_t k = 0; k < db->db_ixcount; ++k)
    if (db->db_ix != nullptr && db->db_ix[k] != nullptr) nd_cache_drop(db->db_ix[k]);
  db->db_flags &= static_cast<int16_t>(~ds_locked);
  db->db_hdr.dh_stat &= static_cast<int16_t>(~ds_locked);
  if (!db->db_rofile && (r = db_write_header(0)) < 0) return r;
  if (db_free_lockfile(db->db_name) < 0) return kv_unlock;
  if (db->db_flags & ds_read) return 1;
  // Reads made without the lock must see what other processes wrote.
  if ((r = bc_drop_file(db->db_file)) < 0) return r;
  return 1;
}

int16_t db_hold(int16_t n) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  if ((r = db_lock()) < 0) return r;
  db_cur->db_held = 1;
  return 1;
}

int16_t db_release(int16_t n) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  db_cur->db_held = 0;
  return db_unlock(n);
}

int16_t db_peek_pause(int16_t n) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  db_slot* db = db_cur;
  if (!(db->db_flags & ds_read) || (db->db_flags & ds_counted)) return kv_not_excl;
  if (!(db->db_flags & ds_locked)) return 1;
  // A look writes nothing. Its cached blocks and nodes are forgotten now,
  // not at the next take: that take may come from another thread, whose
  // pool these buffers are not.
  for (int32_t k = 0; k < db->db_ixcount; ++k) {
    ix_slot* ix = db->db_ix != nullptr ? db->db_ix[k] : nullptr;
    if (ix == nullptr) continue;
    release_path(ix);
    for (auto& row : ix->ix_path) row = {-1, no_addr};
    ix->ix_recaddr = no_addr;
    ix->ix_level = -1;
    ix->ix_hdrloaded = 0;
    nd_cache_drop(ix);
  }
  db->db_held = 0;
  db->db_flags &= static_cast<int16_t>(~ds_locked);
  db->db_hdr.dh_stat &= static_cast<int16_t>(~ds_locked);
  if (db_free_lockfile(db->db_name) < 0) return kv_unlock;
  return 1;
}

int16_t db_peek_resume(int16_t n) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  db_slot* db = db_cur;
  if (!(db->db_flags & ds_read) || (db->db_flags & ds_counted)) return kv_not_excl;
  if ((r = db_lock()) < 0) return r;
  db->db_held = 1;
  return 1;
}

int16_t db_begin_update(int16_t lock) {
  if (db_cur == nullptr) return kv_bad_slot;
  if (db_cur->db_flags & ds_read) return kv_read_only;
  return lock ? db_lock() : 1;
}

// ---- Flushing --------------------------------------------------------------

int16_t ix_maybe_flush() {
  if (ix_cur == nullptr) return kv_no_index;
  ix_slot* ix = ix_cur;
  db_slot* db = ix->ix_db;
  if ((db->db_flags & ds_read) || !ix->ix_open) return 1;
  if (!(db->db_flags & ds_locked)) ix->ix_flushnow = 1;
  if (++ix->ix_flushcnt > 10) ix->ix_flushnow = 1;
  if (ix->ix_hdrdirty) ix->ix_flushnow = 1;
  if (!ix->ix_flushnow) return 1;
  ix->ix_flushcnt = 0;
  for (int16_t level = ix_max_levels - 1; level >= 0; --level) {
    int16_t buffer = ix->ix_path[level].buffer;
    if (!path_buffer(buffer)) continue;
    int16_t r = nd_write(&nd_pool[buffer]);
    if (r < 0) return r;
    if (r == 0) return kv_write;  // the node did not reach its block
  }
  // The nodes reach the file before the header that may name them.
  if (int16_t r = nd_cache_flush(ix); r < 0) return r;
  if (ix->ix_hdrdirty) {
    int16_t r = ix_write_header();
    if (r < 0) return r;
    ix->ix_hdrdirty = 0;
  }
  ix->ix_flushnow = 0;
  return 1;
}

int16_t db_flush(int16_t n) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  db_slot* db = db_cur;
  if (db->db_flags & ds_read) return 1;
  db->db_flushnow = 1;
  if ((r = db_maybe_flush(db)) < 0) return r;
  for (int32_t k = 0; k <= db->db_hdr.dh_topind; ++k) {
    if (ix_select(k) < 0 || !ix_cur->ix_open) continue;
    ix_cur->ix_flushnow = 1;
    if ((r = ix_maybe_flush()) < 0) return r;
  }
  ix_unselect();
  return 1;
}

int16_t db_write_header(int16_t no_flush) {
  if (db_cur == nullptr) return kv_bad_slot;
  if (db_put_header() < 0) return kv_write;
  if (!no_flush) {
    int16_t r = bc_flush_file(db_cur->db_file);
    if (r < 0) return r;
  }
  return 1;
}

// ---- Index files -----------------------------------------------------------

int16_t ix_close(int16_t n, int16_t k) {
  int16_t r = db_select_ix(n, k);
  if (r < 0) return r;
  ix_slot* ix = ix_cur;
  if (ix->ix_open) {
    ix->ix_flushnow = 1;
    if ((r = ix_maybe_flush()) < 0) return r;
    release_path(ix);
    nd_cache_drop(ix);
    r = vf_close(ix->ix_file);
    ix->ix_file = -1;
    ix->ix_open = 0;
  }
  vf_release(ix->ix_keybuf);
  vf_release(ix->ix_keybuf2);
  ix_unselect();
  return r < 0 ? r : 1;
}

int16_t ix_open_index(int16_t slot, int16_t number) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  if ((r = ix_select(number)) < 0) return r;
  ix_slot* ix = ix_cur;
  if (ix->ix_open) return 1;
  // A file that failed to open is not tried again until it is created anew.
  if (ix->ix_missing) {
    ix_unselect();
    return kv_open_ix;
  }
  file_id f = vf_open(ix->ix_name);
  // A database open for reading writes no index: its files may lie where
  // they cannot be written, as its data file may.
  if (f < 0 && (db_cur->db_flags & ds_read)) f = vf_open_read(ix->ix_name);
  if (f < 0) {
    const int16_t code = vf_open_failure(kv_open_ix);
    // Only a file that is not there waits to be created anew; a lack of
    // handles passes.
    if (code == kv_open_ix) ix->ix_missing = 1;
    ix_unselect();
    return code;
  }
  ix->ix_file = f;
  ix->ix_level = -1;
  ix->ix_recaddr = no_addr;
  ix->ix_status = ix_before_all;
  ix->ix_pos = -1;
  for (auto& row : ix->ix_path) row = {-1, no_addr};
  ix->ix_flushcnt = ix->ix_flushnow = ix->ix_hdrdirty = 0;
  ix->ix_open = 1;
  // The key buffers are sized by the header, but keys are built from the
  // descriptor's fields: a header of another key length would overrun them.
  if (ix_read_header() < 0 || ix->ix_hdr.ih_keylen != ix->ix_keylen) {
    ix_close(slot, number);
    return kv_bad_ixhdr;
  }
  ix->ix_blksize = ix->ix_hdr.ih_blksize;
  ix->ix_keylen = ix->ix_hdr.ih_keylen;
  ix->ix_compress = ix->ix_hdr.ih_compress;
  vf_release(ix->ix_keybuf);
  vf_release(ix->ix_keybuf2);
  ix->ix_keybuf = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(ix->ix_keylen) + 1));
  ix->ix_keybuf2 = static_cast<uint8_t*>(vf_alloc(static_cast<size_t>(ix->ix_keylen) + 1));
  if (ix->ix_keybuf == nullptr || ix->ix_keybuf2 == nullptr) {
    // An open index without key buffers would be taken as ready.
    ix_close(slot, number);
    return kv_no_mem;
  }
  if (ix->ix_hdr.ih_root == no_addr) {
    ix->ix_level = -1;
    ix->ix_status = ix_empty;
  }
  return 1;
}

int16_t ix_ready(int16_t k) {
  int16_t r = ix_select(k);
  if (r < 0) return r;
  if (ix_cur->ix_open) return 1;
  return ix_open_index(db_cur->db_number, k);
}

int16_t db_ready_ix(int16_t n, int16_t k) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  r = ix_ready(k);
  if (r < 0) {
    db_unselect();
    return r;
  }
  return 1;
}

int16_t ix_find(int16_t slot, int16_t index, const void* record) {
  int16_t r = db_ready_ix(slot, index);
  if (r < 0) return r;
  ix_put_key(record, ix_cur->ix_keybuf, 1);
  int16_t s = ix_search(ix_cur->ix_keybuf, no_addr);
  if (s < 0) return s;
  switch (s) {
    case ix_found: return 1;
    case ix_next: return 0;
    case ix_before_all: return 3;
    case ix_after_all: return 2;
    case ix_after_leaf: return 1;
    case ix_empty: return 4;
    default: return 0;
  }
}

// ---- Close -----------------------------------------------------------------

namespace {

int16_t close_common(int16_t n, bool keep) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  db_slot* db = db_cur;
  if (keep && !(db->db_flags & ds_excl)) return kv_not_excl;
  const int32_t top = db->db_ixcount - 1;
  const bool counted = db->db_flags & ds_counted;
  if ((r = db_lock()) < 0) return r;
  if ((r = bc_flush_file(db->db_file)) < 0) {
    db_unlock(n);
    return r;
  }
  // An index that cannot be written back is still closed and freed (its
  // nodes are dropped), and the failure is reported once the close is done.
  int16_t index_failure = 1;
  for (int32_t k = 0; k <= top; ++k) {
    if (db->db_ix == nullptr || db->db_ix[k] == nullptr) continue;
    r = ix_close(n, k);
    if (r < 0 && index_failure > 0) index_failure = r;
    if (db_select_ix(n, k) >= 0) {
      free_ix_slot(db->db_ix[k]);
      ix_cur = nullptr;
    }
  }
  if ((r = db_select(n)) < 0) return r;
  vf_release(db->db_ix);
  db->db_ixcount = 0;
  dhd& h = db->db_hdr;
  if (!keep && counted) {
    --h.dh_numuser;
    if (h.dh_numuser <= 0) {
      h.dh_numuser = 0;
      db->db_flags &= static_cast<int16_t>(~(ds_open | ds_read | ds_excl | ds_counted));
      h.dh_stat = db->db_flags;
    }
  }
  db->db_held = 0;
  if ((r = db_unlock(n)) < 0) return r;
  if (db->db_file != -1) {
    if ((r = bc_close(db->db_file)) < 0) return r;
    db->db_file = -1;
  }
  vf_release(db->db_buf);
  vf_release(db->db_buf2);
  vf_release(db->db_name);
  vf_release(db->db_jnlname);
  vf_release(db->db_jnlkept);
  vf_release(db->db_fields);
  vf_release(db->db_keynames);
  // A close that keeps the count leaves this user present until the process
  // ends, so the count it left is not taken for a stale one meanwhile.
  if (keep) db->db_liveid = 0;
  drop_presence(db);
  db->db_flags = 0;
  db->db_inuse = 0;
  db_unselect();
  return index_failure;
}

}  // namespace

int16_t db_close(int16_t n) { return close_common(n, false); }
int16_t db_close_keep(int16_t n) { return close_common(n, true); }

// ---- Lock-file primitives --------------------------------------------------
// The update lock bears the lock file's name (database name + ".FRE") in the
// protocol, but no such file is made: it is a lock of the system on a byte of
// the data file beyond every 32-bit offset. So the system drops it when its
// holder ends, however it ends; nothing on the disk can be taken for a lock,
// stale or not, by any program; and every name and link of one data file
// meets the same lock. Each open holds its own, so two opens of one database
// in one process exclude each other as two processes do.

namespace {

// The data file of a database name, or null for lack of memory.
char* lock_target(const char* name) { return name == nullptr ? nullptr : db_join(name, ".dat"); }

}  // namespace

// A positive lock id when this process now holds the lock for the current
// database; -110 when another open holds it, -132 when the system had no
// handle for it, -1 when it refused it otherwise, -313.
int16_t db_try_lockfile(const char* name) {
  // A release whose header write failed still holds the lock.
  if (db_cur != nullptr && db_cur->db_lockid > 0) return db_cur->db_lockid;
  char* dat = lock_target(name);
  if (dat == nullptr) return kv_no_mem;
  int16_t id = dos_lock_take(dat, db_update_byte, true);
  vf_free(dat);
  if (id > 0) return id;
  return id == -2 ? kv_lock_busy : vf_open_failure(kv_sys);
}

// Gives back the lock that the current database holds under this name;
// nothing is held (creation calls it for a database it never locked): 1.
int16_t db_free_lockfile(const char* name) {
  db_slot* db = db_cur;
  if (db == nullptr || db->db_lockid <= 0 || name == nullptr || db->db_name == nullptr ||
      std::strcmp(db->db_name, name) != 0)
    return 1;
  int16_t r = dos_lock_give(db->db_lockid);
  db->db_lockid = 0;
  return r < 0 ? kv_sys : 1;
}

void db_lock_wait() {
  if (db_lock_pause_ms > 0) dos_pause(db_lock_pause_ms);
}

void db_set_lock_pause(int32_t ms) {
  db_lock_pause_ms = ms < 0 ? db_lock_pause_default_ms : static_cast<uint16_t>(ms);
}
