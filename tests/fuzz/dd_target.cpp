// Dictionary reader target: the input is a dictionary's text.
#include <cstring>

#include "engine/db/dbcreate.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/dd/ddread.h"
#include "engine/storage/cv.h"
#include "tests/engine/dd/dd_support.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kvfuzz {

namespace {

// The dictionary "f" read with the header prefix "m_".
using dd_tables = kvtest::dd_reading;

// The tables stay in t for the caller, and the result is the code the read stored there. A
// write_header of 1 also runs the header generator.
int16_t read_f(dd_tables& t, int16_t write_header) {
  t.read("f", write_header, nullptr, "m_");
  return t.code;
}

// A name cell is 20 bytes wide, so at most 19 characters and the zero fit.
bool terminated(const char* name) { return std::memchr(name, 0, 20) != nullptr; }

// What a successful read promises about its tables.
const char* check_tables(const dd_result& t) {
  const fld* f = t.fields;
  if (f == nullptr) return "no field table";
  // Row 0 stands for the whole dictionary: its count is the number of fields and its length the
  // record length. n is checked before it bounds the row index below.
  const int32_t n = f[0].fld_count;
  if (n < 1 || n > dd_max_fields) return "field count outside 1..150";
  if (std::strcmp(f[0].fld_name, "f") != 0) return "row 0 does not carry the dictionary name";
  int32_t offset = 0;
  for (int32_t r = 1; r <= n; ++r) {
    if (f[r].fld_count < 1) return "a field count below 1";
    if (f[r].fld_length != f[r].fld_count * cv_elem_size(f[r].fld_type))
      return "a field length that is not count x element size";
    // Fields lie without gaps: for id l and name c 12 the offsets are 0 and 4, and the sum
    // compared with row 0 at the end is 16.
    if (f[r].fld_offset != offset) return "a field offset out of step";
    if (!terminated(f[r].fld_name) || f[r].fld_name[0] == 0) return "a field name without end";
    offset += f[r].fld_length;
  }
  if (offset != f[0].fld_length) return "record length is not the sum of the fields";
  if (t.top < -1) return "highest key number below -1";
  if (t.top == -1) return t.key_fields == nullptr ? nullptr : "key arrays without keys";
  bool any = false;
  for (int32_t k = 0; k <= t.top; ++k) {
    const int16_t* list = t.key_fields[k];
    // A null list is a number no key declares, such as 4 when only 1 and 7 exist.
    if (list == nullptr) {
      if (t.key_lengths[k] || t.key_compress[k] || t.key_unique[k] || t.key_names[20 * k])
        return "an undeclared key with settings";
      continue;
    }
    any = true;
    int32_t length = 0;
    // list[0] counts the key's fields and the row numbers follow it. Zero is accepted and then
    // requires a key length of 0.
    if (list[0] < 0 || list[0] > n) return "a key with more fields than declared";
    for (int32_t i = 1; i <= list[0]; ++i) {
      if (list[i] < 1 || list[i] > n) return "a key field outside the rows";
      // A row named twice counts twice: with a two-byte qty, a key on qty qty is 4 bytes long.
      length += f[list[i]].fld_length;
    }
    if (length != t.key_lengths[k] || length > dd_max_keylen) return "a key length out of step";
    // With both flags joined, clearing bit 0 leaves something as soon as either is not 0 or 1.
    if ((t.key_compress[k] | t.key_unique[k]) & ~1) return "a flag other than 0 or 1";
    if (k == 1 && t.key_unique[k] != 1) return "key 1 not unique";
    if (!terminated(t.key_names + 20 * k)) return "a key name without end";
  }
  return any ? nullptr : "keys declared but none found";
}

// A dictionary that reads makes a database that opens and builds.
const char* make_database(const dd_result& t) {
  const bool indexed = t.top >= 1;
  const int16_t made = db_create("db", indexed ? "i" : "r", "f", "pw");
  trace("db_create", made);
  if (made < 0) {
    // Creation refuses what the reader accepts only for a missing key: none
    // above 0 (-218), or no key 1 to make the index file of (-214; a key
    // without fields is no index).
    return made == kv_no_keys || made == kv_no_index ? nullptr : "creation failed";
  }
  const int16_t slot = db_open("db", "w", "pw", "e", "r");
  if (slot < 0) return "a database just made does not open";
  const char* problem = nullptr;
  if (indexed) {
    int16_t list[256];
    int16_t count = 0;
    for (int32_t k = 1; k <= t.top && count < 256; ++k) list[count++] = static_cast<int16_t>(k);
    if (ix_build(slot, list, count, 1) != 1) problem = "an empty database does not build";
  }
  // The close runs even after a failed build, and the build's problem stays the one reported.
  if (db_close(slot) != 1 && problem == nullptr) problem = "a database just made does not close";
  return problem;
}

}  // namespace

const char* fuzz_dd(const uint8_t* data, size_t size) {
  begin_input();
  put_file("f.dd", data, size);
  const char* problem = nullptr;
  {
    dd_tables t;
    const int16_t r = read_f(t, 0);
    trace("dd_read", r);
    if (r == 1) {
      problem = check_tables(t);
      // The header generator over the same tables.
      dd_tables again;
      if (problem == nullptr && read_f(again, 1) != 1)
        problem = "a second read with a header failed";
      if (problem == nullptr) problem = make_database(t);
    }
  }
  // This runs whatever was found, since it also resets the engine; the target's own problem comes
  // first in the answer.
  const char* left = end_input();
  return problem ? problem : left;
}

}  // namespace kvfuzz
