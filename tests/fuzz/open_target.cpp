// Data file open target: the input is a whole data file (header, field
// table, key list, key descriptors; records are not read by an open).
#include <cstring>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kvfuzz {

namespace {

constexpr size_t header_end = 4 + 98;  // an open may rewrite only the header

// Looks at what an open loaded, as the build command and other users do.
const char* look_around(int16_t slot) {
  const fld* fields = db_field_table(slot);
  if (fields == nullptr) return "an open database without a field table";
  if (db_select(slot) < 0) return "an open slot cannot be selected";
  const int32_t top = db_cur->db_hdr.dh_topind;
  for (int32_t k = 0; k <= top && k < 64; ++k) {
    const char* name = db_key_name(slot, static_cast<int16_t>(k));
    if (name != nullptr && std::memchr(name, 0, 20) == nullptr) return "a key name without end";
    // No index file exists: the index is missing, never opened.
    const int16_t r = db_ready_ix(slot, static_cast<int16_t>(k));
    if (r >= 0) return "an index without a file opened";
  }
  const int16_t by_name = ix_by_name(slot, "");
  if (by_name != kv_no_name && (by_name < 1 || by_name > top))
    return "an index found by name outside 1..dh_topind";
  db_unselect();
  return nullptr;
}

const char* open_once(const bytes& input, const char* mode, const char* share) {
  const int16_t slot = db_open("db", mode, "pw", share, "r");
  trace("db_open", slot);
  if (slot < 0) {
    if (get_file("db.dat") != input) return "a refused open changed the data file";
    return nullptr;
  }
  const char* problem = look_around(slot);
  const int16_t closed = db_close(slot);
  if (problem == nullptr && closed != 1) problem = "an open database did not close";
  if (problem == nullptr && tail(get_file("db.dat"), header_end) != tail(input, header_end))
    problem = "open and close changed the data file beyond its header";
  return problem;
}

}  // namespace

const char* fuzz_open(const uint8_t* data, size_t size) {
  begin_input();
  const bytes input(data, data + size);
  put_file("db.dat", input);
  const char* problem = open_once(input, "r", "s");
  if (problem == nullptr) {
    // The first open and close may have set the user count straight.
    const bytes now = get_file("db.dat");
    problem = open_once(now, "w", "e");
  }
  const char* left = end_input();
  return problem ? problem : left;
}

}  // namespace kvfuzz
