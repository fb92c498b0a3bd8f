// Record walk target: the input is a whole data file, records included. The
// build walks it twice, once in the record form its header names and once in
// the other (dh_convert flipped), rebuilding every index each time.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "tests/engine/data/check_verdict.h"
#include "tests/engine/index/ix_walk.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/datafile.h"

namespace kvfuzz {

namespace {

constexpr size_t header_end = 4 + 98;  // a build may rewrite only the header
constexpr size_t at_begin = 16, at_end = 24, at_numrecs = 28, at_reclen = 50, at_convert = 52;

// The walk as the record format describes it, independent of the engine:
// records in use and the end of the last one; false when the build fails.
// Before dh_end a record header cut off by the end of the file, a block that
// runs past it, a record shorter than its fixed part, or 16 zero bytes where
// a header belongs (lost writes) is damage; at or after dh_end the first of
// them ends the records (an append that did not finish).
bool count_records(const bytes& f, int32_t* count, int64_t* last_end) {
  const bool convert = file16(f, at_convert) != 0;
  const int64_t reclen = file16(f, at_reclen);
  const int64_t committed = file32(f, at_end);
  const auto size = static_cast<int64_t>(f.size());
  int64_t pos = file32(f, at_begin);
  *count = 0;
  *last_end = 0;
  while (pos >= 0 && pos <= INT32_MAX - 8 && pos < size) {
    const bool torn_tail = pos >= committed;
    if (pos + 8 > size) return torn_tail;
    const size_t at = static_cast<size_t>(pos);
    if (pos + 16 <= size && std::all_of(f.begin() + long(at), f.begin() + long(at) + 16,
                                        [](uint8_t b) { return b == 0; }))
      return torn_tail;
    const int16_t lng = kvtest::df_get_rhd(f, at, convert).lng;
    const int64_t after = pos + 8 + (lng <= 0 ? -int64_t{lng} : lng);
    if (after > size) return torn_tail;
    if (lng > 0 && lng < reclen) return torn_tail;
    pos = after;
    if (lng <= 0) continue;
    *last_end = pos;
    ++*count;
  }
  return true;
}

const char* build_once(const bytes& input) {
  begin_input();
  put_file("db.dat", input);
  const char* problem = nullptr;
  const int16_t slot = db_open("db", "w", "pw", "e", "r");
  trace("db_open", slot);
  if (slot < 0) {
    if (get_file("db.dat") != input) problem = "a refused open changed the data file";
    const char* left = end_input();
    return problem ? problem : left;
  }
  // Every index from 1 to dh_topind, as the build command lists them.
  std::vector<int16_t> list;
  std::vector<int16_t> built;
  db_select(slot);
  for (int32_t k = 1; k <= db_cur->db_hdr.dh_topind; ++k) {
    list.push_back(static_cast<int16_t>(k));
    if (ix_select(static_cast<int16_t>(k)) >= 0) built.push_back(static_cast<int16_t>(k));
  }
  ix_unselect();
  db_unselect();
  const int16_t result = ix_build(slot, list.data(), static_cast<int16_t>(list.size()), 1);
  trace("ix_build", result);
  const int16_t closed = db_close(slot);
  const bytes after = get_file("db.dat");
  if (tail(after, header_end) != tail(input, header_end))
    problem = "the build changed the data file beyond its header";

  int32_t count = 0;
  int64_t last_end = 0;
  if (problem == nullptr && result == 1 && closed == 1 && count_records(input, &count, &last_end)) {
    if (count > 0 && (file32(after, at_numrecs) != count || file32(after, at_end) != last_end))
      problem = "the recount is not the records in use";
    trace("records", count);
    // Nor does it call damaged the records the build has just counted.
    if (problem == nullptr && count > 0 && (kvtest::check_calls_for("db", "pw") & ck_missing))
      problem = "the check calls damaged what the build has just built";
    for (int16_t k : built) {
      if (problem != nullptr) break;
      const kvtest::walk_result w = kvtest::ix_walk("db.i" + std::to_string(k));
      if (!w.error.empty())
        problem = "a built index is not a sound tree";
      else if (w.leaf_entries().size() != static_cast<size_t>(count))
        problem = "a built index does not hold one entry per record";
    }
  }
  // What the build accepted, the check does not send back to it.
  if (problem == nullptr && result == 1 && closed == 1 &&
      kvtest::check_calls_for("db", "pw") == ck_rebuild)
    problem = "the check asks for a rebuild of what the build has just built";
  const char* left = end_input();
  return problem ? problem : left;
}

}  // namespace

const char* fuzz_build(const uint8_t* data, size_t size) {
  bytes input(data, data + size);
  const char* problem = build_once(input);
  if (problem == nullptr && input.size() >= header_end) {
    put_file16(input, at_convert, file16(input, at_convert) != 0 ? 0 : 1);
    problem = build_once(input);
  }
  return problem;
}

}  // namespace kvfuzz
