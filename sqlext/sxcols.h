// The columns a database's records make for SQL, and the value of one
// column of one record.
//
// One column per field in field-table order; a field of several elements
// (other than text) gives one column per element, name_1 .. name_n. The
// integer letters (a, l, t, w, s) are INTEGER, f and d REAL, b and q an
// 8-byte BLOB, c TEXT without the blanks and NULs that pad it (its bytes as
// they are, so that text compares as the index orders it). The tail behind the
// fixed part is a last BLOB column, NULL for a record without one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/cv.h"

enum class sx_kind : uint8_t { integer, real, text, blob };

struct sx_column {
  std::string name;
  sx_kind kind;
  int16_t field;    // row of the field table; 0 for the tail
  int16_t element;  // 0-based element of the field
  int16_t offset;   // of the column's bytes in the record's memory form
  int16_t size;     // bytes of one value
  int16_t type;     // type letter
};

// Name of the tail column.
constexpr char sx_tail_column[] = "tail";

// The columns of a field table (rows 0..n), the tail column last.
std::vector<sx_column> sx_columns(const fld* fields);

struct sx_value {
  enum class is : uint8_t { null, integer, real, text, blob } kind = is::null;
  int64_t integer = 0;
  double real = 0;
  const uint8_t* bytes = nullptr;  // text or blob, inside the record
  int32_t length = 0;
};

// Column c of a record whose body (fixed part in memory form, then the
// tail) is lng bytes long, of a database whose fixed part is reclen bytes.
// A body shorter than the column's bytes gives NULL.
sx_value sx_decode(const sx_column& c, const uint8_t* body, int32_t lng, int16_t reclen);

// The SQL that declares the columns (a CREATE TABLE for the module), with a
// hidden column named hidden last.
std::string sx_declaration(const std::vector<sx_column>& columns, const char* hidden);
