// Which index answers a statement, and the key range its constraints make.
//
// A key's leading fields answer constraints: an integer field (a, l, t, w,
// s) equality and ranges, a text field (c) equality and ranges under the
// BINARY collation; a real, blob or array field ends what the key can
// serve. The range is always a superset of the rows the constraints admit
// (SQLite checks every row again): text is stored padded with blanks or
// NULs, and the trimmed value orders as its padded bytes only above them,
// so a text bound opens the range by its padding:
//   lower bound B:  key bytes >= B, then 00 bytes
//   upper bound B:  key bytes <= B, then FF bytes (only when no byte of B is
//                   below a blank; else no upper bound)
// and nothing after a text field is constrained. A text field whose bytes
// are no text is a blob, which SQLite puts above all text: it meets every
// lower bound wherever its bytes lie, so a lower bound narrows the range only
// beside an upper bound or an equality, which no blob meets. Integers are stored most
// significant byte first with the sign bit inverted, so their bytes order
// as their values and every field after an equality narrows further.
//
// ORDER BY is consumed only on integer fields of the key, ascending, from
// its first field or from after the equalities on its leading fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "columns/columns.h"
#include "sqlext/sxread.h"

// SQLite's constraint operators (sqlite3.h's SQLITE_INDEX_CONSTRAINT_*).
constexpr unsigned char sx_op_eq = 2, sx_op_gt = 4, sx_op_le = 8, sx_op_lt = 16, sx_op_ge = 32;

struct sx_plan_part {
  int column;
  col_type type;   // integer or text
  int16_t offset;  // in the key
  int16_t length;
};

struct sx_plan_key {
  int16_t number;
  bool unique;
  int16_t keylen;
  int16_t fields;                   // of the key
  std::vector<sx_plan_part> parts;  // the leading fields it can serve
};

std::vector<sx_plan_key> sx_plan_keys(const sx_layout& layout,
                                      const std::vector<col_column>& columns);

struct sx_plan_constraint {
  int column;
  unsigned char op;
  bool usable;
  bool binary;  // compared under the BINARY collation
};
struct sx_plan_order {
  int column;
  bool desc;
};
struct sx_plan_use {
  int constraint;
  int part;
  unsigned char op;
};
struct sx_plan {
  int16_t index = 0;  // 0: file order
  double cost = 0;
  double rows = 0;
  bool ordered = false;           // rows come in the ORDER BY's order
  std::vector<sx_plan_use> uses;  // in argument order
};

sx_plan sx_plan_choose(const std::vector<sx_plan_key>& keys, int32_t records,
                       const std::vector<sx_plan_constraint>& constraints,
                       const std::vector<sx_plan_order>& order);
// The plan's uses as text (SQLite's idxStr), read back by sx_plan_range.
std::string sx_plan_code(const sx_plan& plan);

struct sx_plan_value {
  // other: a blob, which narrows nothing
  enum class is : uint8_t { null, integer, real, text, other } kind = is::null;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// The range of index `index` that the coded uses with their values make;
// false when no row can meet them.
bool sx_plan_range(const std::vector<sx_plan_key>& keys, int16_t index, const std::string& code,
                   const std::vector<sx_plan_value>& values, sx_range* range);
