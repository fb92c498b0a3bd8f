/*
 * Moves the header, field rows, plain numbers and records between the data file and memory,
 * turning file form into memory form on the way in and back on the way out. Reads pass through
 * read_full and land in a scratch buffer or the slot's db_buf before conversion; raw bytes and
 * record tails go directly to the caller. The forms without a file_id check db_cur and then use
 * its file. Record calls also depend on the db_hdr, db_fields and db_buf of the open slot, so the
 * description must be loaded before them.
 */
#include "engine/data/dbfile.h"

#include <cstddef>
#include <cstring>

#include "engine/data/slots.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"

// Passwords are scrambled with this constant; it is part of every data file's
// dh_pswd and must never change.
constexpr uint8_t db_pswd_xor = 0x5C;

// The scratch buffers and the memcpy of an rhd take these sizes for granted, so padding added by a
// compiler must stop the build.
static_assert(sizeof(dhd) == dhd_size && sizeof(fld) == fld_size && sizeof(rhd) == rhd_size);
// The field table follows the header without a gap: 4 + 98 = 102.
static_assert(db_fld_position == db_hdr_position + dhd_size);
// Equal sizes alone would not reveal two swapped members of the same width, so the offsets are
// pinned as well.
static_assert(offsetof(dhd, dh_version) == 0 && offsetof(dhd, dh_magic) == 4 &&
              offsetof(dhd, dh_keylist) == 8 && offsetof(dhd, dh_begin) == 12 &&
              offsetof(dhd, dh_free) == 16 && offsetof(dhd, dh_end) == 20 &&
              offsetof(dhd, dh_numrecs) == 24 && offsetof(dhd, dh_loktime) == 28 &&
              offsetof(dhd, dh_topind) == 38 && offsetof(dhd, dh_loker) == 40 &&
              offsetof(dhd, dh_numuser) == 42 && offsetof(dhd, dh_type) == 44 &&
              offsetof(dhd, dh_reclen) == 46 && offsetof(dhd, dh_convert) == 48);
// The integer division steps at 512: (410 + 1023) / 512 is 2, giving 4096, while (522 + 1023) /
// 512 is 3, giving 6144.
static_assert(db_records_begin(410) == 4096 && db_records_begin(522) == 6144);

namespace {

// The extra byte stays 0, so even a password of eight characters ends in a terminator.
uint8_t db_pswd_buf[db_pswd_length + 1];  // main thread only

// A structure read must deliver every byte: a short count means the file
// ended inside it, and stale scratch bytes must never pass for data.
int32_t read_full(file_id file, int32_t position, void* buffer, uint16_t length) {
  int32_t got = bc_read(file, position, buffer, length);
  // Codes of the file layer pass through unchanged; only a short count becomes kv_short.
  if (got < 0) return got;
  return got == length ? got : kv_short;
}

bool current_open() { return db_cur != nullptr && db_cur->db_inuse; }

}  // namespace

// ---- Header, field rows, single values, bytes ------------------------------

int16_t db_get_header(file_id file, dhd* header, int32_t position) {
  uint8_t scratch[dhd_size];
  int32_t r = read_full(file, position, scratch, dhd_size);
  if (r < 0) return static_cast<int16_t>(r);
  // Conversion waits for a full read, so a failed read leaves the caller's header as it was.
  cv_convert(scratch, header, cv_dhd_table, nullptr, cv_to_memory, 1);
  return dhd_size;
}

int16_t db_put_header(file_id file, const dhd* header, int32_t position) {
  uint8_t scratch[dhd_size];
  // Converting into scratch keeps the caller's header in memory form, ready for further use.
  cv_convert(header, scratch, cv_dhd_table, nullptr, cv_to_file, 1);
  int32_t r = bc_write(file, position, scratch, dhd_size);
  return r < 0 ? static_cast<int16_t>(r) : dhd_size;
}

int16_t db_get_header() {
  if (!current_open()) return kv_bad_slot;
  // Overwrites db_hdr without looking at magic, version or counts; db_check_header is the call
  // that tests them first.
  return db_get_header(db_cur->db_file, &db_cur->db_hdr, db_cur->db_hdrpos);
}

int16_t db_put_header() {
  if (!current_open()) return kv_bad_slot;
  return db_put_header(db_cur->db_file, &db_cur->db_hdr, db_cur->db_hdrpos);
}

// The caller works out the position: with the table at 102, row 2 lies at 102 + 2 * 28 = 158.
int16_t db_get_fld(file_id file, fld* row, int32_t position) {
  uint8_t scratch[fld_size];
  int32_t r = read_full(file, position, scratch, fld_size);
  if (r < 0) return static_cast<int16_t>(r);
  cv_convert(scratch, row, cv_fld_table, nullptr, cv_to_memory, 1);
  return fld_size;
}

int16_t db_put_fld(file_id file, const fld* row, int32_t position) {
  uint8_t scratch[fld_size];
  cv_convert(row, scratch, cv_fld_table, nullptr, cv_to_file, 1);
  int32_t r = bc_write(file, position, scratch, fld_size);
  return r < 0 ? static_cast<int16_t>(r) : fld_size;
}

int16_t db_get_fld(fld* row, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  return db_get_fld(db_cur->db_file, row, position);
}

int16_t db_put_fld(const fld* row, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  return db_put_fld(db_cur->db_file, row, position);
}

// The result is the byte count or a negative code; the number itself arrives in *value, which is
// untouched on failure.
int16_t db_get_long(file_id file, int32_t* value, int32_t position) {
  uint8_t scratch[4];
  int32_t r = read_full(file, position, scratch, 4);
  if (r < 0) return static_cast<int16_t>(r);
  cv_get_long(scratch, value);
  return 4;
}

int16_t db_put_long(file_id file, int32_t value, int32_t position) {
  uint8_t scratch[4];
  cv_put_long(&value, scratch);
  int32_t r = bc_write(file, position, scratch, 4);
  return r < 0 ? static_cast<int16_t>(r) : 4;
}

int16_t db_get_long(int32_t* value, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  return db_get_long(db_cur->db_file, value, position);
}

int16_t db_put_long(int32_t value, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  return db_put_long(db_cur->db_file, value, position);
}

int16_t db_get_short(file_id file, int16_t* value, int32_t position) {
  uint8_t scratch[2];
  int32_t r = read_full(file, position, scratch, 2);
  if (r < 0) return static_cast<int16_t>(r);
  cv_get_short(scratch, value);
  return 2;
}

int16_t db_put_short(file_id file, int16_t value, int32_t position) {
  uint8_t scratch[2];
  cv_put_short(&value, scratch);
  int32_t r = bc_write(file, position, scratch, 2);
  return r < 0 ? static_cast<int16_t>(r) : 2;
}

int16_t db_get_short(int16_t* value, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  return db_get_short(db_cur->db_file, value, position);
}

int16_t db_put_short(int16_t value, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  return db_put_short(db_cur->db_file, value, position);
}

// No conversion happens here. The result is int32_t because a count of up to 65535 does not fit
// int16_t.
int32_t db_get_bytes(void* buffer, int32_t position, uint16_t count, file_id file) {
  return read_full(file, position, buffer, count);
}

int32_t db_put_bytes(const void* buffer, int32_t position, uint16_t count, file_id file) {
  return bc_write(file, position, buffer, count);
}

// ---- Records ---------------------------------------------------------------

int16_t db_get_rhd(int16_t* lng, int16_t* lock, int32_t* tym, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  uint8_t scratch[rhd_size];
  int32_t r = read_full(db_cur->db_file, position, scratch, rhd_size);
  if (r < 0) return static_cast<int16_t>(r);
  rhd header;
  // The file's own flag decides the form, so reading and writing a record header must both test
  // it.
  if (db_cur->db_hdr.dh_convert)
    cv_convert(scratch, &header, cv_rhd_table, nullptr, cv_to_memory, 1);
  else
    std::memcpy(&header, scratch, rhd_size);
  // A caller passes null for each word it does not need.
  if (lng) *lng = header.rhd_lng;
  if (lock) *lock = header.rhd_lock;
  if (tym) *tym = header.rhd_tym;
  return rhd_size;
}

int16_t db_put_rhd(int16_t lng, const int16_t* lock, int32_t tym, int16_t clock, int32_t position) {
  if (!current_open()) return kv_bad_slot;
  // The literal 0 makes the conditional an int, which brace initialisation would refuse to narrow
  // without the cast. A clock of 1 ignores tym.
  rhd header{lng, static_cast<int16_t>(lock ? *lock : 0), clock == 1 ? db_now() : tym};
  uint8_t scratch[rhd_size];
  if (db_cur->db_hdr.dh_convert)
    cv_convert(&header, scratch, cv_rhd_table, nullptr, cv_to_file, 1);
  else
    std::memcpy(scratch, &header, rhd_size);
  int32_t r = bc_write(db_cur->db_file, position, scratch, rhd_size);
  return r < 0 ? static_cast<int16_t>(r) : rhd_size;
}

// The fixed part is dh_reclen bytes, whatever total says; total only decides
// the length of the unformatted tail behind it.
namespace {
bool record_ready(int32_t position, uint16_t total) {
  if (!current_open() || db_cur->db_buf == nullptr || db_cur->db_fields == nullptr) return false;
  // The sum is taken in 64 bits because it could overflow: position 2147483000 with total 1000 is
  // refused.
  return position >= 0 && static_cast<int64_t>(position) + total <= INT32_MAX;
}
}  // namespace

int32_t db_get_record(void* record, uint16_t total, int32_t position) {
  if (!record_ready(position, total)) return kv_bad_slot;
  uint16_t reclen = static_cast<uint16_t>(db_cur->db_hdr.dh_reclen);
  int32_t r = read_full(db_cur->db_file, position, db_cur->db_buf, reclen);
  if (r < 0) return r;
  cv_convert(db_cur->db_buf, record, db_cur->db_fields, nullptr, cv_to_memory, 1);
  // With a fixed part of 100, a total of 150 reads 50 more bytes at position + 100; a total of 60
  // still fills 100 bytes and returns 60.
  if (total > reclen) {
    r = read_full(db_cur->db_file, position + reclen, static_cast<uint8_t*>(record) + reclen,
                  static_cast<uint16_t>(total - reclen));
    // By now the fixed part is already in record, so a failure here leaves it partly filled.
    if (r < 0) return r;
  }
  return total;
}

int32_t db_put_record(const void* record, uint16_t total, int32_t position) {
  if (!record_ready(position, total)) return kv_bad_slot;
  uint16_t reclen = static_cast<uint16_t>(db_cur->db_hdr.dh_reclen);
  // db_buf is shared with db_get_record, and each call overwrites it.
  cv_convert(record, db_cur->db_buf, db_cur->db_fields, nullptr, cv_to_file, 1);
  // A record may wait in the cache only while the lock is kept until close;
  // otherwise it goes to the file at once.
  auto put = [](int32_t at, const void* from, uint16_t n) -> int32_t {
    return db_cur->db_held ? bc_write(db_cur->db_file, at, from, n)
                           : vf_write(db_cur->db_file, at, from, n);
  };
  int32_t r = put(position, db_cur->db_buf, reclen);
  if (r < 0) return r;
  if (total > reclen) {
    // The tail is a second write: if it fails, the new fixed part has already been handed over.
    r = put(position + reclen, static_cast<const uint8_t*>(record) + reclen,
            static_cast<uint16_t>(total - reclen));
    if (r < 0) return r;
  }
  return total;
}

// ---- Names, password and clock ---------------------------------------------

char* db_join(const char* name, const char* suffix) {
  size_t a = std::strlen(name);
  size_t b = std::strlen(suffix);
  auto* s = static_cast<char*>(vf_alloc(a + b + 1));
  if (s) {
    std::memcpy(s, name, a);
    // b + 1 takes the suffix's terminator along, which ends the joined name.
    std::memcpy(s + a, suffix, b + 1);
  }
  return s;
}

const uint8_t* db_scramble(const char* password) {
  // Clearing first removes what a longer password left behind; a null or empty one gives all
  // zeros.
  std::memset(db_pswd_buf, 0, sizeof db_pswd_buf);
  // Characters after the eighth are ignored. The sum wraps to one byte; 'a' (0x61) becomes 0x3D,
  // then 0x3E.
  for (int i = 0; password != nullptr && i < db_pswd_length && password[i] != '\0'; ++i)
    db_pswd_buf[i] = static_cast<uint8_t>((static_cast<uint8_t>(password[i]) ^ db_pswd_xor) + 1);
  return db_pswd_buf;
}

// Repeats the formula and loop limits of db_scramble, so both must change together. 0xA3 gives
// 0xFF, and adding 1 wraps to 0; a null password passes.
bool db_pswd_storable(const char* password) {
  for (int i = 0; password != nullptr && i < db_pswd_length && password[i] != '\0'; ++i)
    if (static_cast<uint8_t>((static_cast<uint8_t>(password[i]) ^ db_pswd_xor) + 1) == 0)
      return false;
  return true;
}

int32_t db_now() { return 1; }
