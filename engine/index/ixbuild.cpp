// Index build: every listed index is built afresh under a temporary name
// beside its file, filled from one walk over the data file's records, and put
// in place by a rename only when the whole build has succeeded. Until then the
// old index files and the header's record counts stay exactly as they were,
// so a build that fails, or is killed at any moment, takes nothing away: each
// index file is either the old one or the complete new one, and both agree
// with the records, which a build never changes.
//
//   1. renewal: leftover temporary files go, each listed index (once, however
//      often it is listed) gets an empty file under its temporary name;
//   2. the walk: every record in use into every renewed index;
//   3. the switch-over: the new files are written out, the header takes the
//      new counts, and each new file is renamed over the old one.
#include "engine/index/ixbuild.h"

#include <cstdint>
#include <cstring>

#include "engine/data/dbcreate.h"
#include "engine/data/dbfile.h"
#include "engine/data/dbopen.h"
#include "engine/data/slots.h"
#include "engine/index/btree.h"
#include "engine/index/ndpool.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"

namespace {

// One index being rebuilt: the number, its own file name, and the name its
// new file is built under.
struct renewal {
  int16_t number;
  char* real;
  char* temp;
  bool switched;  // the new file is in place
};

// What a walk found: the records in use and the end of the last of them.
struct walk_count {
  int32_t records = 0;
  int32_t last_end = 0;
};

// Added to an index file's name for the file it is built under.
constexpr char ix_temp_suffix[] = ".tmp";

char* temp_name(const char* real) {
  size_t len = std::strlen(real);
  auto* name = static_cast<char*>(vf_alloc(len + sizeof ix_temp_suffix));
  if (name == nullptr) return nullptr;
  std::memcpy(name, real, len);
  std::memcpy(name + len, ix_temp_suffix, sizeof ix_temp_suffix);
  return name;
}

// Temporary files that a build which did not finish left behind, for every
// index of the database: they hold nothing anyone relies on.
void remove_leftovers(db_slot* db) {
  for (int32_t k = 0; k < db->db_ixcount; k++) {
    if (db->db_ix == nullptr || db->db_ix[k] == nullptr || db->db_ix[k]->ix_name == nullptr)
      continue;
    char* name = temp_name(db->db_ix[k]->ix_name);
    if (name) vf_remove(name);
    vf_free(name);
  }
}

// The listed numbers, each once, in list order. A number that names no index
// is skipped with the all flag and otherwise becomes the result (the last
// such code); 1 or a code.
int16_t collect(int16_t slot, const int16_t* list, int16_t count, int16_t all, renewal* out,
                int16_t* used) {
  int16_t result = 1;
  *used = 0;
  for (int16_t i = 0; i < count; i++) {
    int16_t r = db_select_ix(slot, list[i]);
    if (r < 0) {
      if (!all) result = r;
      continue;
    }
    bool seen = false;
    for (int16_t j = 0; j < *used && !seen; j++) seen = out[j].number == list[i];
    if (!seen) out[(*used)++] = renewal{list[i], nullptr, nullptr, false};
  }
  ix_unselect();
  return result;
}

// Drops an index's nodes and closes its file without writing anything: what
// was built of it is thrown away.
void discard_index(ix_slot* ix) {
  for (auto& row : ix->ix_path) {
    if (row.buffer >= 0 && row.buffer < nd_pool_size) nd_release(&nd_pool[row.buffer]);
    row = {-1, no_addr};
  }
  if (ix->ix_open) vf_close(ix->ix_file);
  ix->ix_file = -1;
  ix->ix_open = 0;
  ix->ix_hdrdirty = 0;
  ix->ix_hdrloaded = 0;
  vf_release(ix->ix_keybuf);
  vf_release(ix->ix_keybuf2);
}

// An empty file for the index under its temporary name, opened in place of
// the old one. It takes the old file's permissions and owner, or the data
// file's when there is no old file. 1 or a code.
int16_t renew_index(int16_t slot, renewal* rn) {
  int16_t r = ix_close(slot, rn->number);
  if (r < 0) return r;
  r = db_select_ix(slot, rn->number);
  if (r < 0) return r;
  ix_slot* ix = ix_cur;
  rn->real = ix->ix_name;
  rn->temp = temp_name(rn->real);
  if (rn->temp == nullptr) return kv_no_mem;

  // The rename at the end must not fail: whatever stands under the index's
  // name has to be a file that can be opened (not a directory, say).
  char* like = nullptr;
  int16_t present = vf_exists(rn->real);
  if (present == 1) {
    file_id f = vf_open(rn->real);
    if (f < 0) return kv_make_ix;
    vf_close(f);
  } else if (present < 0) {
    return kv_make_ix;
  } else {
    like = db_join(ix->ix_db->db_name, ".dat");
    if (like == nullptr) return kv_no_mem;
  }
  ix->ix_name = rn->temp;
  r = ix_create_like(slot, rn->number, like ? like : rn->real);
  vf_free(like);
  if (r < 0) return r == kv_exists ? kv_make_ix : r;
  r = ix_open_index(slot, rn->number);
  return r < 0 ? r : 1;
}

// One record into one index: key, build-mode search, insert.
int16_t index_record(const db_slot* db, int32_t recaddr) {
  ix_slot* ix = ix_cur;
  if (!ix->ix_open || !ix->ix_keybuf) return kv_open_ix;
  cv_put_key(db->db_buf2, ix->ix_keybuf, 1);
  ix_build_mode = 1;
  int16_t s = ix_search(ix->ix_keybuf, recaddr);
  ix_build_mode = 0;
  if (s < -1) return s;
  if (s == ix_found && ix->ix_unique == 1) return kv_duplicate;
  return ix_insert(ix->ix_keybuf, recaddr);
}

// Every record in use, from dh_begin to the end of the file, into every
// renewed index. 1 when the walk reached the end of the data, else a code.
int16_t walk(db_slot* db, const renewal* renewals, int16_t used, walk_count* count) {
  const int16_t reclen = db->db_hdr.dh_reclen;
  // No record can be read with a negative fixed-part length.
  if (reclen < 0) return kv_short;
  const int32_t file_end = vf_size(db->db_file);
  if (file_end < 0) return static_cast<int16_t>(file_end);

  // Positions are carried in 64 bits so that a damaged length near the top
  // of the 32-bit range ends the walk instead of wrapping around.
  int64_t position = db->db_hdr.dh_begin;
  while (position >= 0 && position <= INT32_MAX - rhd_size) {
    int32_t recaddr = static_cast<int32_t>(position);
    int16_t lng = 0, lock = 0;
    int32_t tym = 0;
    int16_t r = db_get_rhd(&lng, &lock, &tym, recaddr);
    if (r == kv_short) break;  // end of the file
    if (r < 0) return r;
    position += rhd_size;
    if (lng <= 0) {
      // Free space of -lng bytes; an empty one still moves on by its header.
      position -= lng;
      continue;
    }
    // A record cut off by the end of the file would be indexed with stale
    // bytes and put dh_end beyond the file.
    if (position + lng > file_end) return kv_short;
    int32_t got;
    if (db->db_hdr.dh_convert)
      got = db_get_record(db->db_buf2, static_cast<uint16_t>(reclen),
                          static_cast<int32_t>(position));
    else
      got = bc_read(db->db_file, static_cast<int32_t>(position), db->db_buf2,
                    static_cast<uint16_t>(reclen));
    if (got >= 0 && got != reclen) got = kv_short;
    if (got < 0) return static_cast<int16_t>(got);
    position += lng;
    count->last_end = static_cast<int32_t>(position);
    count->records++;

    for (int16_t i = 0; i < used; i++) {
      r = ix_select(renewals[i].number);
      if (r >= 0) r = index_record(db, recaddr);
      if (r < 0) return r;
    }
  }
  return 1;
}

// dh_numrecs and dh_end into the header on the disk. 1 or a code.
int16_t put_counts(int16_t slot, int32_t numrecs, int32_t end) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  db_cur->db_hdr.dh_numrecs = numrecs;
  db_cur->db_hdr.dh_end = end;
  return db_write_header(0);
}

// The switch-over: the new files written out and closed, the new counts in
// the header (none when no record is in use), then each new file renamed over
// its old one. On failure the header gets its old counts back. 1 or a code.
int16_t switch_over(int16_t slot, renewal* renewals, int16_t used, const walk_count& count) {
  for (int16_t i = 0; i < used; i++) {
    int16_t r = ix_close(slot, renewals[i].number);
    if (r < 0) return r;
  }
  int16_t r = db_select(slot);
  if (r < 0) return r;
  const int32_t old_numrecs = db_cur->db_hdr.dh_numrecs, old_end = db_cur->db_hdr.dh_end;
  if (count.records != 0) r = put_counts(slot, count.records, count.last_end);
  for (int16_t i = 0; i < used && r >= 0; i++) {
    r = vf_replace(renewals[i].temp, renewals[i].real);
    if (r >= 0) renewals[i].switched = true;
  }
  if (r < 0) put_counts(slot, old_numrecs, old_end);
  return r;
}

// Every index goes back to its own name; new files not put in place are
// thrown away.
void finish(int16_t slot, renewal* renewals, int16_t used) {
  for (int16_t i = 0; i < used; i++) {
    renewal& rn = renewals[i];
    if (rn.real == nullptr) continue;
    if (db_select_ix(slot, rn.number) >= 0) {
      ix_slot* ix = ix_cur;
      discard_index(ix);
      ix->ix_name = rn.real;
      ix->ix_missing = 0;
    }
    if (!rn.switched && rn.temp) vf_remove(rn.temp);
    vf_release(rn.temp);
  }
  ix_unselect();
}

}  // namespace

int16_t ix_build(int16_t slot, const int16_t* list, int16_t count, int16_t all) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  r = db_begin_update(1);
  if (r < 0) return r;
  if (count < 0 || !list) count = 0;

  auto* renewals =
      static_cast<renewal*>(vf_alloc(sizeof(renewal) * static_cast<size_t>(count > 0 ? count : 1)));
  if (renewals == nullptr) {
    db_unlock(slot);
    return kv_no_mem;
  }
  int16_t used = 0;
  int16_t result = collect(slot, list, count, all, renewals, &used);

  if (result >= 0) {
    remove_leftovers(&db_slots[slot]);
    for (int16_t i = 0; i < used && result >= 0; i++) result = renew_index(slot, &renewals[i]);
  }
  // Creating an index file gives a lock that is not held until close back;
  // the walk must run under the lock, or the cached path cannot be trusted.
  if (result >= 0) result = db_select(slot);
  if (result >= 0) result = db_lock();
  walk_count found;
  if (result >= 0) result = walk(db_cur, renewals, used, &found);
  if (result >= 0) result = switch_over(slot, renewals, used, found);

  finish(slot, renewals, used);
  vf_free(renewals);
  r = db_unlock(slot);
  if (result >= 0 && r < 0) return r;
  return result < 0 ? result : 1;
}

int16_t ix_by_name(int16_t slot, const char* name) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  if (!name || !db_cur->db_keynames) return kv_no_name;
  // A 32-bit counter: a 16-bit one never passes an index number of 32767.
  for (int32_t i = 1; i <= db_cur->db_hdr.dh_topind; i++) {
    const char* key_name = db_cur->db_keynames + i * db_keyname_size;
    int j = 0;
    while (name[j] != '\0' && j < db_keyname_size && key_name[j] == name[j]) j++;
    if (name[j] == '\0') return static_cast<int16_t>(i);
  }
  return kv_no_name;
}
