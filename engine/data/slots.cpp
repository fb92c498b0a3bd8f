/*
 * Hands out entries of the slot table and keeps a current database and index for each thread,
 * which other engine code works on through db_cur and ix_cur. Selecting a database drops the index
 * selection, so the database has to be chosen before the index. Lookups and field moves select as
 * they go, so a caller's earlier selection does not outlast them. Write-back of a database's
 * cached blocks is also paced here, by counters in its slot.
 */
#include "engine/data/slots.h"

#include <cstring>

#include "engine/storage/bc.h"

int16_t db_initialised = 0;   // main thread only
db_slot* db_slots = nullptr;  // guarded by: build start/join
thread_local db_slot* db_cur = nullptr;
thread_local ix_slot* ix_cur = nullptr;

int16_t db_alloc_slot() {
  if (db_slots == nullptr) return kv_bad_slot;
  for (int16_t n = 0; n < db_slot_count; ++n) {
    if (db_slots[n].db_inuse == 1) continue;
    db_select_slot(n);
    // Nothing of an earlier tenant may survive into the new one.
    std::memset(db_cur, 0, sizeof *db_cur);
    // Zero could pass for a real file id, address or index number, so these fields get -1 or
    // no_addr. With dh_topind at -1, ix_select refuses every k.
    db_cur->db_number = n;
    db_cur->db_inuse = 1;
    db_cur->db_file = -1;
    db_cur->db_hdrpos = no_addr;
    db_cur->db_hdr.dh_begin = no_addr;
    db_cur->db_hdr.dh_free = no_addr;
    db_cur->db_hdr.dh_end = no_addr;
    db_cur->db_hdr.dh_topind = -1;
    return 1;
  }
  return kv_no_slot;
}

// Accepts a slot not in use, which db_alloc_slot relies on; db_select adds that check.
int16_t db_select_slot(int16_t n) {
  db_cur = nullptr;
  ix_cur = nullptr;
  if (db_slots == nullptr || n < 0 || n >= db_slot_count) return kv_bad_slot;
  db_cur = &db_slots[n];
  return 1;
}

int16_t db_select(int16_t n) {
  int16_t r = db_select_slot(n);
  if (r < 0) return r;
  return db_cur->db_inuse ? 1 : kv_bad_slot;
}

void db_unselect() {
  db_cur = nullptr;
  ix_cur = nullptr;
}

int16_t ix_select(int16_t k) {
  ix_cur = nullptr;
  if (db_cur == nullptr) return kv_bad_slot;
  // If dh_topind is 5 but db_ixcount is 4, k = 4 is refused, because db_ix ends at entry 3.
  if (k < 0 || k > db_cur->db_hdr.dh_topind || k >= db_cur->db_ixcount ||
      db_cur->db_ix == nullptr || db_cur->db_ix[k] == nullptr)
    return kv_no_index;
  ix_cur = db_cur->db_ix[k];
  return 1;
}

void ix_unselect() { ix_cur = nullptr; }

int16_t db_select_ix(int16_t n, int16_t k) {
  int16_t r = db_select(n);
  if (r < 0) return r;
  r = ix_select(k);
  if (r < 0) {
    db_unselect();
    return r;
  }
  return 1;
}

int16_t db_current() { return db_cur ? db_cur->db_number : kv_bad_slot; }

fld* db_field_table(int16_t n) {
  if (db_select(n) < 0) return nullptr;
  return db_cur->db_fields;
}

char* db_key_name(int16_t n, int16_t k) {
  if (db_select(n) < 0 || db_cur->db_keynames == nullptr || k < 0 || k >= db_cur->db_ixcount)
    return nullptr;
  return db_cur->db_keynames + k * db_key_name_size;
}

// Each field goes from the source's memory form to file form in scratch, then to the target's
// memory form. This overwrites one slot's db_buf and leaves source selected.
int16_t db_move_fields(int16_t source, int16_t target, const void* source_record,
                       void* target_record, const int16_t* source_rows, const int16_t* target_rows,
                       int16_t pairs) {
  int16_t r = db_select(target);
  if (r < 0) return r;
  db_slot* to = db_cur;
  r = db_select(source);
  if (r < 0) return r;
  db_slot* from = db_cur;
  if (from->db_fields == nullptr || to->db_fields == nullptr || from->db_buf == nullptr ||
      to->db_buf == nullptr)
    return kv_bad_slot;
  // Checked before anything is copied: a row outside the table would make
  // the conversion read descriptor rows that do not exist.
  for (int16_t k = 0; k < pairs; ++k) {
    if (source_rows[k] < 1 || source_rows[k] > from->db_fields[0].fld_count || target_rows[k] < 1 ||
        target_rows[k] > to->db_fields[0].fld_count)
      return kv_bad_slot;
  }
  // One field's file form is at most a fixed part long, so the larger of the
  // two record buffers holds it.
  uint8_t* scratch = from->db_buf;
  int16_t size = from->db_hdr.dh_reclen;
  if (to->db_hdr.dh_reclen > size) {
    scratch = to->db_buf;
    size = to->db_hdr.dh_reclen;
  }
  for (int16_t k = 0; k < pairs; ++k) {
    std::memset(scratch, 0, static_cast<size_t>(size));
    // A field list starts with its count, so {1, 7} means row 7 alone.
    const int16_t from_list[2] = {1, source_rows[k]};
    const int16_t to_list[2] = {1, target_rows[k]};
    cv_convert(source_record, scratch, from->db_fields, from_list, cv_to_file, 1);
    cv_convert(scratch, target_record, to->db_fields, to_list, cv_to_memory, 1);
  }
  return 1;
}

int16_t db_maybe_flush(db_slot* slot) {
  if (slot->db_flags & ds_read) return 1;
  if (!(slot->db_flags & ds_locked)) slot->db_flushnow = 1;
  // Under the lock, ten calls pass and the eleventh flushes.
  if (++slot->db_flushcnt > 10) slot->db_flushnow = 1;
  if (!slot->db_flushnow) return 1;
  slot->db_flushcnt = 0;
  int16_t r = bc_flush_file(slot->db_file);
  if (r < 0) return r;
  // Cleared only after success, so a failed flush is tried again on the next call.
  slot->db_flushnow = 0;
  return 1;
}
