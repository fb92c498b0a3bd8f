// Data-dictionary reader: turns name + ".dd" into a field table in storage
// order and the description of each key.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

constexpr int16_t dd_max_fields = 150;
constexpr int16_t dd_max_keylen = 160;

// dd_read's write_header: no record header, the original's, or the
// fixed-width one (engine/dd/ddheader.h).
constexpr int16_t dd_header_none = 0;
constexpr int16_t dd_header_original = 1;
constexpr int16_t dd_header_stdint = 2;

// A dictionary's tables. The one dd_read fills owns every block it names,
// from vf_alloc, until dd_release.
struct dd_result {
  fld* fields = nullptr;           // row 0 (name, field count, record length), then storage order
  int16_t top = -1;                // highest key number, -1 when no key is declared
  int16_t** key_fields = nullptr;  // per key 0..top: {m, r1..rm}, null for a number not declared
  int16_t* key_lengths = nullptr;  // the key arrays are null when top is -1
  int16_t* key_compress = nullptr;
  int16_t* key_unique = nullptr;
  char* key_names = nullptr;  // 20 bytes per key, empty when unnamed
};

// 1 or a negative code: -201 (no such dictionary, or no memory for its
// stream), -202 (syntax; also names over 19 characters, key numbers, counts
// and lengths over 32767, a key naming more fields than are declared), -213
// (key over 160 bytes), -1 (the file ends in or right after a field name or
// "keys"), -313, a read error, or with write_header the code of txt_create.
// On success *out takes the tables (what it held before is not released);
// with out null the reader releases them itself. A failed call leaves *out
// as it was, hands over nothing and closes the dictionary; what it had built
// is released at the start of the next call.
int16_t dd_read(int16_t write_header, const char* dd_name, const char* struct_name,
                const char* member_prefix, dd_result* out);

// Where the last dd_read found its dictionary's text wrong, for its -202,
// -213 and -1 from the text: the line and column (from 1, a tab one column)
// of the token at fault and the reason ("unknown type letter 'z'"). Line 0
// and an empty reason after a success or any other failure (no file, no
// memory, a read error).
struct dd_failure {
  int32_t line = 0;
  int32_t column = 0;
  char reason[100] = "";
};
const dd_failure& dd_last_failure();

// Releases the tables of a successful dd_read and leaves *tables empty (top
// -1); an empty one, or one released before, is left as it is.
void dd_release(dd_result* tables);

// Next character that is not a blank or part of a comment (LF is returned),
// -1 at the end of the file, or a negative code of the file layer.
int16_t dd_next_char(file_id id);
