/*
 * Turns a field table into SQL columns, reads one column's value out of a record body, and writes
 * the matching table declaration. The column list drives the other two steps: its offsets and
 * sizes steer the decoding, its names and kinds the declaration. Text and blob values point into
 * the caller's body, so they last only as long as it does.
 */
#include "sqlext/sxcols.h"

#include <cstring>

namespace {

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::vector<sx_column> sx_columns(const fld* fields) {
  std::vector<sx_column> columns;
  const int16_t n = fields[0].fld_count;
  for (int16_t r = 1; r <= n; ++r) {
    const fld& f = fields[r];
    const int16_t size = cv_elem_size(f.fld_type);
    sx_kind kind = sx_kind::integer;
    switch (f.fld_type) {
      case 'f':
      case 'd': kind = sx_kind::real; break;
      case 'b':
      case 'q': kind = sx_kind::blob; break;
      case 'c': kind = sx_kind::text; break;
      default: break;
    }
    const std::string name(f.fld_name, strnlen(f.fld_name, sizeof f.fld_name));
    if (kind == sx_kind::text || f.fld_count <= 1) {
      columns.push_back({name, kind, r, 0, f.fld_offset,
                         kind == sx_kind::text ? f.fld_length : size, f.fld_type});
      continue;
    }
    // Three 4-byte elements of qty at offset 8 become qty_1 at 8, qty_2 at 12 and qty_3 at 16.
    for (int16_t e = 0; e < f.fld_count; ++e)
      columns.push_back({name + "_" + std::to_string(e + 1), kind, r, e,
                         static_cast<int16_t>(f.fld_offset + e * size), size, f.fld_type});
  }
  // Field 0 marks the tail for sx_decode, which takes its place and length from reclen and lng,
  // not from this entry.
  columns.push_back({sx_tail_column, sx_kind::blob, 0, 0, fields[0].fld_length, 0, 0});
  return columns;
}

sx_value sx_decode(const sx_column& c, const uint8_t* body, int32_t lng, int16_t reclen) {
  sx_value v;
  if (c.field == 0) {
    if (lng > reclen) {
      v.kind = sx_value::is::blob;
      v.bytes = body + reclen;
      v.length = lng - reclen;
    }
    return v;
  }
  // A 4-byte value at offset 10 needs 14 bytes; with lng 12 it stays null and nothing is read.
  if (c.offset < 0 || c.offset + c.size > lng) return v;
  const uint8_t* p = body + c.offset;
  switch (c.kind) {
    case sx_kind::integer:
      v.kind = sx_value::is::integer;
      if (c.size == 2) {
        int16_t x;
        std::memcpy(&x, p, 2);
        v.integer = x;
      } else {
        int32_t x;
        std::memcpy(&x, p, 4);
        v.integer = x;
      }
      break;
    case sx_kind::real:
      v.kind = sx_value::is::real;
      std::memcpy(&v.real, p, 8);
      break;
    case sx_kind::blob:
      v.kind = sx_value::is::blob;
      v.bytes = p;
      v.length = c.size;
      break;
    case sx_kind::text: {
      // A field of nothing but padding gives an empty text, not a null.
      int32_t n = c.size;
      while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0)) --n;
      v.kind = sx_value::is::text;
      v.bytes = p;
      v.length = n;
      break;
    }
  }
  return v;
}

std::string sx_declaration(const std::vector<sx_column>& columns, const char* hidden) {
  std::string sql = "CREATE TABLE x(";
  for (const sx_column& c : columns) {
    sql += quoted(c.name);
    switch (c.kind) {
      case sx_kind::integer: sql += " INTEGER, "; break;
      case sx_kind::real: sql += " REAL, "; break;
      case sx_kind::text: sql += " TEXT, "; break;
      case sx_kind::blob: sql += " BLOB, "; break;
    }
  }
  // Each column above leaves a comma behind it, which the hidden column follows.
  return sql + quoted(hidden) + " INTEGER HIDDEN)";
}
