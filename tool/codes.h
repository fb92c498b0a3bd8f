// What each engine status code means, in words a user can act on. kvutil
// shows a code with its meaning; the manual pages list the same table.
#pragma once

#include <cstdint>

struct code_row {
  int16_t code;
  const char* meaning;
};

constexpr int code_rows = 46;
extern const code_row code_table[code_rows];

// The meaning of a code, or "unknown code" when the table has no row for it.
const char* code_meaning(int16_t code);
