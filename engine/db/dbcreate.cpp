// Database creation: a new data file from a field table and key lists, and
// fresh index files.
//
// The description is written in this order (layout in dbfile.h):
//   0      -1, the header position not yet valid
//   102    field table rows 0..n
//   ...    key list (types 1 and 3): t + 1 entries, -1 where no index
//   ...    key descriptors: length, compress, unique, m, rows, 20-byte name
//   4      the header, dh_begin = dh_end = (P + 1023) / 512 * 2048
//   0      4, last: a file whose offset 0 still reads -1 is not a database
// The data file is cached while it is written, so each of the last two steps
// is flushed before the next one: write errors the cache defers are still
// seen, and offset 0 reaches the disk after everything else.
#include "engine/db/dbcreate.h"

#include <cstring>

#include "engine/data/dbfile.h"
#include "engine/data/journal.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/dd/ddread.h"
#include "engine/index/ixfile.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"

namespace {

constexpr size_t db_name_max = 50;

bool db_indexed(int16_t type) { return type == 1 || type == 3; }

int16_t db_put_or(int16_t result, int16_t code) { return result < 0 ? code : 1; }

// Key list and descriptors from p on; p ends past the last descriptor.
int16_t db_write_keys(file_id file, const dd_result* layout, int32_t keylist, int32_t* p) {
  static const char no_name[db_key_name_size] = {};
  for (int32_t k = 0; k <= layout->top; ++k) {
    int32_t entry = keylist + 4 * k;
    int16_t r = db_put_long(file, -1, entry);
    if (r < 0) return r;
    const int16_t* list = layout->key_fields[k];
    if (!list || list[0] <= 0) continue;
    r = db_put_long(file, *p, entry);
    if (r < 0) return r;
    const int16_t head[3] = {layout->key_lengths[k], layout->key_compress[k],
                             layout->key_unique[k]};
    for (int16_t v : head) {
      r = db_put_short(file, v, *p);
      if (r < 0) return r;
      *p += 2;
    }
    for (int32_t i = 0; i <= list[0]; ++i) {
      r = db_put_short(file, list[i], *p);
      if (r < 0) return r;
      *p += 2;
    }
    const char* name =
        layout->key_names ? layout->key_names + static_cast<size_t>(k) * db_key_name_size : no_name;
    int32_t w = db_put_bytes(name, *p, db_key_name_size, file);
    if (w < 0) return static_cast<int16_t>(w);
    *p += db_key_name_size;
  }
  return 1;
}

// Everything from the header position to the header itself; the file is open
// and cached, and the caller closes it.
int16_t db_write_description(file_id file, dhd* h, const dd_result* layout) {
  const fld* fields = layout->fields;
  int16_t r = db_put_or(db_put_long(file, -1, 0), kv_make_dat);
  if (r < 0) return r;
  int32_t p = db_fld_position;
  for (int32_t i = 0; i <= fields[0].fld_count; ++i) {
    r = db_put_or(db_put_fld(file, &fields[i], p), kv_make_dat);
    if (r < 0) return r;
    p += fld_size;
  }
  if (db_indexed(h->dh_type)) {
    h->dh_topind = layout->top;
    h->dh_keylist = p;
    p += 4 * (static_cast<int32_t>(layout->top) + 1);
    r = db_write_keys(file, layout, h->dh_keylist, &p);
    if (r < 0) return r;
  }
  h->dh_begin = h->dh_end = db_records_begin(p);

  r = db_put_or(db_put_header(file, h, db_hdr_position), kv_make_dat);
  if (r < 0) return r;
  r = db_put_or(bc_flush_file(file), kv_make_dat);
  if (r < 0) return r;
  r = db_put_or(db_put_long(file, db_hdr_position, 0), kv_make_dat);
  if (r < 0) return r;
  return db_put_or(bc_flush_file(file), kv_make_dat);
}

// Index 1 of a new database. A file that was made here and could not be
// finished is removed again; one that was there before is never touched.
int16_t db_make_first_index(const char* name, const char* password) {
  int16_t slot = db_open(name, "w", password, "e", "s");
  if (slot < 0) return slot;
  int16_t r = ix_create_file(slot, 1);
  char* ix_name = r >= 0 ? ix_filename(name, 1) : nullptr;
  int16_t closed = db_close(slot);
  // A close whose header write failed keeps the slot and its files open; a
  // second one writes the header again, and only its failure counts.
  if (closed < 0) closed = db_close(slot);
  if (r >= 0 && closed < 0) {
    r = closed;
    if (ix_name) vf_remove(ix_name);
  }
  vf_free(ix_name);
  return r;
}

}  // namespace

int16_t db_type_of(const char* type) {
  if (type && type[0] == 'f') return 3;
  if (type && type[0] == 'r') return 2;
  return 1;
}

int16_t db_create(const char* name, const char* type, const char* dd_name, const char* password) {
  int16_t r = db_init();
  if (r < 0) return r;
  if (!name || !dd_name || std::strlen(name) > db_name_max || std::strlen(dd_name) > db_name_max)
    return kv_name_long;

  dd_result layout;
  r = dd_read(0, dd_name, nullptr, nullptr, &layout);
  if (r < 0) return r;

  r = db_make(name, db_type_of(type), password, &layout, 0, -1);

  dd_release(&layout);
  return r;
}

int16_t db_recreate(int16_t n, const char* name, const char* password) {
  int16_t r = db_init();
  if (r < 0) return r;
  r = db_select(n);
  if (r < 0) return r;

  // db_make opens and closes another slot, which moves the selection: take
  // everything from this one first.
  // The field table, names and key field lists are the slot's, borrowed;
  // only the per-key arrays are made here, and freed one by one below.
  const dhd h = db_cur->db_hdr;
  dd_result layout;
  layout.fields = db_cur->db_fields;
  layout.key_names = db_cur->db_keynames;
  layout.top = h.dh_topind;
  if (layout.top >= 0) {
    auto entries = static_cast<size_t>(layout.top) + 1;
    layout.key_fields = static_cast<int16_t**>(vf_alloc(sizeof(int16_t*) * entries));
    layout.key_lengths = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * entries));
    layout.key_compress = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * entries));
    layout.key_unique = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * entries));
    if (!layout.key_fields || !layout.key_lengths || !layout.key_compress || !layout.key_unique) {
      vf_free(layout.key_fields);
      vf_free(layout.key_lengths);
      vf_free(layout.key_compress);
      vf_free(layout.key_unique);
      return kv_no_mem;
    }
    for (int32_t k = 0; k <= layout.top; ++k) {
      layout.key_lengths[k] = -1;
      if (ix_select(k) < 0) continue;
      layout.key_fields[k] = ix_cur->ix_fields;
      layout.key_lengths[k] = ix_cur->ix_keylen;
      layout.key_compress[k] = ix_cur->ix_compress;
      layout.key_unique[k] = ix_cur->ix_unique;
    }
    ix_unselect();
  }

  r = db_make(name, h.dh_type, password, &layout, h.dh_convert, h.dh_version);
  vf_free(layout.key_fields);
  vf_free(layout.key_lengths);
  vf_free(layout.key_compress);
  vf_free(layout.key_unique);
  return r;
}

int16_t db_make(const char* name, int16_t type, const char* password, const dd_result* layout,
                int16_t convert, int32_t version) {
  if (!name) return kv_name_long;
  const fld* fields = layout ? layout->fields : nullptr;
  if (!fields || fields[0].fld_count < 0) return kv_make_dat;
  if (!password) password = "";
  char* path = db_join(name, ".dat");
  if (!path) return kv_no_mem;

  file_id file = vf_open(path);
  if (file >= 0) {
    bc_close(file);
    vf_free(path);
    return kv_exists;
  }
  if (db_indexed(type) && (layout->top <= 0 || !layout->key_fields || !layout->key_lengths ||
                           !layout->key_compress || !layout->key_unique)) {
    vf_free(path);
    return kv_no_keys;
  }

  dhd h{};
  h.dh_version = version == -1 ? dh_current_version : version;
  h.dh_magic = dh_magic_tag;
  h.dh_keylist = -1;
  h.dh_free = -1;
  h.dh_fld = db_fld_position;
  h.dh_nflds = fields[0].fld_count;
  h.dh_topind = -1;
  h.dh_type = type;
  h.dh_reclen = fields[0].fld_length;
  h.dh_convert = convert;
  std::memcpy(h.dh_pswd, db_scramble(password), db_pswd_length);
  h.dh_hddchn = -1;

  // A journal beside it belonged to a data file that is gone: it must not
  // undo anything of this one. Something else in its place would refuse
  // every open of the new database, so nothing is made beside it.
  int16_t r = db_journal_clear(path);
  if (r < 0) {
    vf_free(path);
    return r;
  }
  // Made here and only here, so that a failure below may take it away again
  // without touching a file that was there before.
  file = vf_create_new(path, nullptr);
  if (file < 0) {
    vf_free(path);
    return vf_open_failure(kv_make_dat);
  }
  bc_enable(file);
  r = db_write_description(file, &h, layout);
  // A failed write leaves dirty buffers that a close would only try again.
  if (r < 0)
    bc_abandon(file);
  else
    bc_close(file);
  if (r >= 0) r = db_free_lockfile(name);
  if (r >= 0 && db_indexed(type)) r = db_make_first_index(name, password);
  // A database that was not made whole is no database: the retry must find
  // the name free.
  if (r < 0) vf_remove(path);
  vf_free(path);
  return r < 0 ? r : 1;
}

int16_t ix_create_file(int16_t slot, int16_t number) {
  return ix_create_like(slot, number, nullptr);
}

namespace {

int16_t create_index(int16_t slot, int16_t number, const char* like, bool exact) {
  int16_t r = db_select_ix(slot, number);
  if (r < 0) return r;
  r = db_begin_update(1);
  if (r < 0) return r;
  r = ix_select(number);
  if (r < 0) {
    db_unlock(slot);
    return r;
  }
  ix_slot* ix = ix_cur;

  // A name taken as written is free or not by the create alone.
  if (!exact && vf_exists(ix->ix_name) == 1) {
    db_unlock(slot);
    ix_unselect();
    return kv_exists;
  }
  file_id file = ix->ix_blksize <= 0 ? -1
                 : exact             ? vf_create_exact(ix->ix_name, like)
                                     : vf_create_new(ix->ix_name, like);
  if (file < 0) {
    const int16_t code = ix->ix_blksize > 0 ? vf_open_failure(kv_make_ix) : kv_make_ix;
    db_unlock(slot);
    ix_unselect();
    return code;
  }

  ix_header& hd = ix->ix_hdr;
  hd.ih_version = ih_current_version;
  hd.ih_magic = ih_magic_tag;
  hd.ih_root = no_addr;
  hd.ih_blksize = ix->ix_blksize;
  hd.ih_first = ix_header_blocks(ix->ix_blksize);
  hd.ih_spare = no_addr;
  hd.ih_end = hd.ih_first;
  hd.ih_keylen = ix->ix_keylen;
  hd.ih_compress = ix->ix_compress;
  hd.ih_free = 0;
  uint8_t bytes[ix_header_size];
  ix_header_encode(&hd, bytes);
  const bool written = vf_write(file, 0, bytes, ix_header_size) == ix_header_size;
  vf_close(file);
  // The file was made just now: a header that did not reach it leaves
  // nothing worth keeping.
  if (!written)
    exact ? vf_remove_exact(ix->ix_name) : vf_remove(ix->ix_name);
  else
    ix->ix_missing = 0;
  db_unlock(slot);
  ix_unselect();
  return written ? 1 : kv_make_ix;
}

}  // namespace

int16_t ix_create_like(int16_t slot, int16_t number, const char* like) {
  return create_index(slot, number, like, false);
}

int16_t ix_create_exact(int16_t slot, int16_t number, const char* like) {
  return create_index(slot, number, like, true);
}
