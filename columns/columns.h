// The records of a database as the columns of one SQL table: the names, the
// SQL types and the typed values of one record. kvutil's schema, export and
// tool-form dumps use it, and so does everything else that shows a database
// as a table, so that they all agree on every column.
//
// Columns, in the order of the field table (rows 1..n):
//   - one column per field; an array field (count above 1) of a numeric
//     letter gives one column per element, named NAME_1 ... NAME_n; a `c`
//     field is one text column whatever its count;
//   - then the tail column "+tail": the bytes behind the fixed part, NULL
//     for a record that has none. It is always there, and named by the same
//     rule as the others ("+tail_2" where a field holds the name "+tail").
// Names are unique without regard to ASCII case (as SQL compares them): a
// name already given gets the suffix _2, or _3 and so on, the first that is
// free, in table order ("x", "x" -> "x", "x_2").
//
// | letter          | SQL type (sqlite / postgres)  | value                     |
// |-----------------|-------------------------------|---------------------------|
// | a, l, t, w      | INTEGER / integer             | 32-bit signed             |
// | s               | INTEGER / smallint            | 16-bit signed             |
// | f (d)           | REAL / double precision       | the double, when finite   |
// | b, q            | BLOB / bytea                  | 8 bytes, memory order     |
// | c               | TEXT / text                   | text, see col_decode      |
// | the tail        | BLOB / bytea                  | the bytes, or NULL        |
// A value that cannot be of its column's type (a double that is not finite,
// a `c` field whose bytes are no text) is the field's bytes as a blob
// instead: nothing is lost, and SQLite keeps a blob in any column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/cv.h"

struct dos_codepage;

enum class col_type : int8_t { integer, real, blob, text };
enum class col_dialect : int8_t { sqlite, postgres };

// The tail column's name before the rule tells it apart (the last column's
// name is the one to use).
constexpr char col_tail_name[] = "+tail";

struct col_column {
  std::string name;  // unique, unquoted
  col_type type;
  int16_t row;      // field row 1..n; 0 the tail
  int16_t element;  // element of an array field, 0 and up
  int16_t letter;   // type letter; 0 for the tail
  int16_t offset;   // first byte in the record's memory form
  int16_t size;     // bytes: the element's, or the whole c field's
};

// The columns of a record described by table (rows 0..n, as the data file
// holds it: db_field_table).
std::vector<col_column> col_columns(const fld* table);

// The fields' own names told apart by the same rule, for forms that keep a
// field in one column (kvutil dump's record form): entry r for row r (1..n;
// entry 0 is empty).
std::vector<std::string> col_field_names(const fld* table);

// The column numbers that stand for a key over field rows {m, r1..rm} (an
// index's ix_fields), in key order; a field the key names twice once.
std::vector<size_t> col_key_columns(const std::vector<col_column>& columns,
                                    const int16_t* key_fields);

// The SQL type of a column in a dialect: "INTEGER", "smallint", ...
const char* col_sql_type(const col_column& column, col_dialect dialect);

// name as an SQL identifier: as it is when it is plain (a lower-case ASCII
// letter or _, then such letters, digits and _, and no keyword of SQL), else
// in double quotes with each quote doubled. The same in both dialects, so
// that Postgres keeps upper-case letters as they are.
std::string col_quote(const std::string& name);

enum class col_kind : int8_t { null, integer, real, blob, text };

// One column's value of one record. blob and text point into the record or
// into the decoder; they stay valid until the next col_decode with either.
struct col_value {
  col_kind kind = col_kind::null;
  int64_t integer = 0;
  double real = 0;
  const uint8_t* bytes = nullptr;  // blob bytes, or the text in UTF-8
  size_t size = 0;
};

// How col_decode makes text. A `c` field's text is its bytes without the
// NULs that end it and, unless keep_padding, without the blanks before them
// ("ACC001      " -> "ACC001"). Converted from the code page into UTF-8
// when codepage is set (see platform/codepage.h; a byte with no place there
// is a fault of the record); without one the text must be UTF-8 itself, and
// bytes that are not are the value's blob. Bytes that hold a NUL before
// other bytes are no text either way: the blob of the whole field.
struct col_decoder {
  bool keep_padding = false;
  dos_codepage* codepage = nullptr;  // not owned; null: the bytes are UTF-8
  std::vector<std::string> texts;    // converted text, one per column
};

// How many bytes at the start of s (n bytes) are UTF-8 (n when all are):
// the offset of the first byte that begins no character, or an overlong,
// surrogate or out-of-range one.
size_t col_utf8_length(const uint8_t* s, size_t n);

// Decodes a record: body holds the fixed part (memory form, the table's
// record length) and the tail, length bytes in all (length at least the
// record length). values gets one value per column. Empty on success, else
// the fault ("field NAME: byte 0x81 at character 3 has no place in UTF-8"),
// and values are not to be used.
std::string col_decode(const std::vector<col_column>& columns, const uint8_t* body, size_t length,
                       col_decoder* decoder, std::vector<col_value>* values);
