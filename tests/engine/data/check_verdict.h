// What the engine's check of a whole database calls for, as kvutil check
// runs it: the data file, then every index 1..dh_topind that has a key
// descriptor, each compared with the records. For tests that hold the check
// to what a build has just done.
#pragma once

#include <cstdint>

#include "engine/data/dbcheck.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixcheck.h"

namespace kvtest {

// 0 (sound), ck_* bits, or the negative code of the open or of a check that
// could not run. Nothing is written.
inline int16_t check_calls_for(const char* name, const char* password) {
  const int16_t slot = db_open_peek(name, password);
  if (slot < 0) return slot;
  db_walk_state walk;
  int16_t calls_for = db_check(slot, nullptr, nullptr, nullptr, nullptr, &walk);
  const int32_t top = db_cur->db_hdr.dh_topind;
  for (int32_t k = 1; k <= top && calls_for >= 0; ++k) {
    if (db_select_ix(slot, static_cast<int16_t>(k)) < 0) continue;
    ix_check_info info;
    const int16_t r = ix_check(slot, static_cast<int16_t>(k), 1, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &info);
    calls_for = r < 0 ? r : static_cast<int16_t>(calls_for | r);
  }
  db_close_peek(slot);
  return calls_for;
}

}  // namespace kvtest
