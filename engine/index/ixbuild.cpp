// Index build: renew the listed indexes, then fill them from one walk over
// the data file's records, recounting the records in use on the way.
#include "engine/index/ixbuild.h"

#include <cstdint>

#include "engine/data/dbcreate.h"
#include "engine/data/dbfile.h"
#include "engine/data/dbopen.h"
#include "engine/data/slots.h"
#include "engine/index/btree.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"

ix_progress_fn ix_build_progress = nullptr;

namespace {

// Throws the index file away and makes a fresh empty one. 1 or a code.
int16_t renew_index(int16_t slot, int16_t number) {
  int16_t r = ix_close(slot, number);
  if (r < 0) return r;
  r = db_select_ix(slot, number);
  if (r < 0) return r;
  vf_delete(ix_cur->ix_name);  // a missing file is no error
  r = ix_create_file(slot, number);
  if (r < 0) return r;
  r = ix_open_index(slot, number);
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

}  // namespace

int16_t ix_build(int16_t slot, const int16_t* list, int16_t count, int16_t all) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  r = db_begin_update(1);
  if (r < 0) return r;
  if (count < 0 || !list) count = 0;

  int16_t result = 1;
  for (int16_t i = 0; i < count; i++) {
    r = db_select_ix(slot, list[i]);
    if (r < 0) {
      if (!all) result = r;
      continue;
    }
    r = renew_index(slot, list[i]);
    if (r < 0) result = r;
  }
  if (result < 0) {
    db_unlock(slot);
    return result;
  }
  r = db_select(slot);
  if (r < 0) {
    db_unlock(slot);
    return r;
  }
  // Creating an index file gives a lock that is not held until close back;
  // the walk must run under the lock, or the cached path cannot be trusted
  // and the recount never reaches the header.
  r = db_lock();
  if (r < 0) return r;
  db_slot* db = db_cur;
  const int16_t reclen = db->db_hdr.dh_reclen;
  if (reclen < 0) {
    // No record can be read with a negative fixed-part length.
    db_unlock(slot);
    return kv_short;
  }

  // Positions are carried in 64 bits so that a damaged length near the top
  // of the 32-bit range ends the walk instead of wrapping around.
  int64_t position = db->db_hdr.dh_begin;
  int64_t last_end = 0;
  int32_t records = 0;
  const int32_t file_size = ix_build_progress ? vf_size(db->db_file) : 0;
  while (position >= 0 && position <= INT32_MAX - rhd_size) {
    int32_t recaddr = static_cast<int32_t>(position);
    if (ix_build_progress && records % ix_build_progress_every == 0)
      ix_build_progress(recaddr, file_size);
    int16_t lng = 0, lock = 0;
    int32_t tym = 0;
    r = db_get_rhd(&lng, &lock, &tym, recaddr);
    if (r == kv_short) break;  // end of the file
    if (r < 0) {
      result = r;
      break;
    }
    position += rhd_size;
    if (lng <= 0) {
      // Free space of -lng bytes; an empty one still moves on by its header.
      position -= lng;
      continue;
    }
    int32_t got;
    if (db->db_hdr.dh_convert)
      got = db_get_record(db->db_buf2, static_cast<uint16_t>(reclen),
                          static_cast<int32_t>(position));
    else
      got = bc_read(db->db_file, static_cast<int32_t>(position), db->db_buf2,
                    static_cast<uint16_t>(reclen));
    // A fixed part cut off by the end of the file would index stale bytes.
    if (got >= 0 && got != reclen) got = kv_short;
    if (got < 0) {
      result = static_cast<int16_t>(got);
      break;
    }
    position += lng;
    last_end = position;
    records++;

    for (int16_t i = 0; i < count; i++) {
      r = ix_select(list[i]);
      if (r < 0) {
        if (!all) result = r;
        continue;
      }
      r = index_record(db, recaddr);
      if (r < 0) result = r;
    }
    if (result < 0) break;
  }

  if (records != 0) {
    db->db_hdr.dh_numrecs = records;
    db->db_hdr.dh_end = last_end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(last_end);
    db->db_flushnow = 1;
  }
  r = db_unlock(slot);
  if (result >= 0 && r < 0) return r;
  return result;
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
