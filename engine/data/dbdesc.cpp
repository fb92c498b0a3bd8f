#include "engine/data/dbdesc.h"

#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/kavel.h"

namespace {

// A flag word of a key descriptor: the format knows 0 and 1 only. Another
// value would reach the index file's header, which the check then refuses
// after every build.
bool flag_word(int16_t v) { return v == 0 || v == 1; }

bool current_open() { return db_cur != nullptr && db_cur->db_inuse; }

}  // namespace

// The words that size what open allocates and reads. Files this system
// writes always pass; anything else would make the tables run past their
// buffers or past the file, or contradict the layout.
int16_t db_desc_header(const dhd& h) {
  if (h.dh_nflds < 1 || h.dh_reclen < 1 || h.dh_topind < -1) return kv_short;
  if (h.dh_type < 1 || h.dh_type > 3) return kv_short;
  if (h.dh_fld < db_fld_position) return kv_short;
  if (static_cast<int64_t>(h.dh_fld) + fld_size * (h.dh_nflds + 1) > INT32_MAX) return kv_short;
  if (h.dh_topind >= 0) {
    if (h.dh_keylist < h.dh_fld + fld_size * (h.dh_nflds + 1)) return kv_short;
    if (static_cast<int64_t>(h.dh_keylist) + 4 * (h.dh_topind + 1) > INT32_MAX) return kv_short;
  }
  return db_desc_counts(h);
}

int16_t db_desc_fields(const dhd& h, const fld* rows) {
  if (rows[0].fld_count != h.dh_nflds || rows[0].fld_length != h.dh_reclen) return kv_short;
  for (int32_t r = 1; r <= h.dh_nflds; ++r) {
    const fld& f = rows[r];
    int32_t length = static_cast<int32_t>(f.fld_count) * cv_elem_size(f.fld_type);
    if (f.fld_count < 1 || f.fld_length != length || f.fld_offset < 0 ||
        f.fld_offset + length > h.dh_reclen)
      return kv_short;
  }
  return 1;
}

int32_t db_desc_tables_end(const dhd& h) {
  const int32_t fields_end = h.dh_fld + fld_size * (h.dh_nflds + 1);
  if (h.dh_topind < 0) return fields_end;
  const int32_t list_end = h.dh_keylist + 4 * (h.dh_topind + 1);
  return list_end > fields_end ? list_end : fields_end;
}

int16_t db_desc_key_place(const dhd& h, int32_t at) {
  if (at < db_desc_tables_end(h)) return kv_short;
  if (static_cast<int64_t>(at) + db_key_fixed + 2 * db_key_max + db_key_name_size > INT32_MAX)
    return kv_short;
  return 1;
}

int16_t db_desc_key(const dhd& h, const fld* rows, int16_t keylen, int16_t compress, int16_t unique,
                    const int16_t* list) {
  const int16_t m = list[0];
  // Every key field is at least one byte, so a longer list cannot add up to
  // a key the index can hold.
  if (m < 1 || m > db_key_max) return kv_short;
  int32_t sum = 0;
  for (int32_t i = 1; i <= m; ++i) {
    if (list[i] < 1 || list[i] > h.dh_nflds) return kv_short;
    sum += rows[list[i]].fld_length;
  }
  if (keylen != sum || keylen > db_key_max) return kv_short;
  if (!flag_word(compress) || !flag_word(unique)) return kv_short;
  return 1;
}

int32_t db_desc_key_end(int32_t at, int16_t m) {
  if (m <= 0) return at + db_key_fixed;
  return at + db_key_fixed + 2 * m + db_key_name_size;
}

int16_t db_desc_records(const dhd& h, int32_t description_end, int32_t size) {
  if (h.dh_begin < description_end) return kv_short;
  // A database that never counted a record may end before its first record
  // position; with records counted, dh_begin beyond the file contradicts them.
  if (h.dh_begin > size && h.dh_end != h.dh_begin) return kv_short;
  // Records counted in use need room for one at least.
  if (h.dh_numrecs > 0 && int64_t{h.dh_begin} + rhd_size + h.dh_reclen > size) return kv_short;
  return db_desc_counts(h);
}

int16_t db_desc_counts(const dhd& h) {
  if (h.dh_begin < 0 || h.dh_end < h.dh_begin || h.dh_numrecs < 0) return kv_short;
  return 1;
}

// The header is taken into db_hdr only once it has passed, so a refused
// header never replaces the one the slot works with.
int16_t db_check_header() {
  if (!current_open()) return kv_bad_slot;
  dhd fresh;
  if (db_get_header(db_cur->db_file, &fresh, db_cur->db_hdrpos) < 0) return kv_short;
  if (fresh.dh_magic != dh_magic_tag) return kv_bad_magic;
  if (fresh.dh_version != 3 && fresh.dh_version != 2) return kv_bad_version;
  // Once the description is loaded, the buffers and tables are sized by it:
  // a header that describes another shape (another process rewrote the file),
  // or whose record words contradict themselves, must not be worked with.
  if (db_cur->db_fields != nullptr) {
    const fld& row0 = db_cur->db_fields[0];
    if (fresh.dh_nflds != row0.fld_count || fresh.dh_reclen != row0.fld_length ||
        (db_cur->db_ix != nullptr && fresh.dh_topind + 1 != db_cur->db_ixcount) ||
        fresh.dh_fld != db_cur->db_hdr.dh_fld || fresh.dh_keylist != db_cur->db_hdr.dh_keylist ||
        fresh.dh_begin != db_cur->db_hdr.dh_begin || db_desc_counts(fresh) < 0)
      return kv_short;
  }
  db_cur->db_hdr = fresh;
  return dhd_size;
}
