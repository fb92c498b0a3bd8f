// The tool's built-in message catalogue.
#pragma once

#include <cstdint>

struct msg_row {
  int16_t number;
  const char* text;
};

constexpr int msg_rows = 82;
extern const msg_row msg_table[msg_rows];
extern const char* const msg_fallback;

using msg_lookup_fn = const char* (*)(int16_t number);

// Never absent: the fallback text when no row has this number.
const char* msg_lookup(int16_t number);
// The lookup operation of the named catalogue; always msg_lookup.
msg_lookup_fn msg_open(const char* name);
