// Field values as CSV text, both ways, and the CSV rows around them.
//
// A field's text is what its type expects: decimal numbers for the integer
// types (elements of a counted field separated by one space), the shortest
// decimal that reads back to the same double for the floating types, and for
// a character field its text up to the NUL bytes that pad it (tabs and line
// breaks included: a CSV value holds them in quotes). A field whose bytes
// have no such text (b and q always; a character field holding other control
// characters, bytes that are not UTF-8, or a NUL before other bytes; a double
// that is not a finite number) is written as "0x" and two hexadecimal digits
// per byte of the field, and any field may be given in that form (a
// character field's shorter, padded with NULs as its text is). So every
// record dumps to text that loads back to the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/storage/cv.h"

// Name of the optional last column: the unformatted tail behind the fixed
// part, in the hexadecimal form (empty for none).
constexpr char ku_tail_column[] = "+tail";

// The text of field f of a record in memory form.
std::string ku_field_text(const uint8_t* record, const fld& f);
// Puts text into field f of record. Empty on success, else the reason.
std::string ku_field_parse(const std::string& text, const fld& f, uint8_t* record);
// The tail bytes as text, and back (empty on success, else the reason).
std::string ku_hex(const uint8_t* bytes, size_t count);
std::string ku_tail_parse(const std::string& text, size_t limit, std::vector<uint8_t>* tail);
// text between single quotes, for messages.
std::string ku_quoted(const std::string& text);
// Empty when text is UTF-8, else where and why not.
std::string ku_utf8_fault(const std::string& text);

// One CSV row read from a stream.
struct ku_csv_row {
  std::vector<std::string> cells;
  long line = 0;  // line on which the row starts
  // Column (1 and up) of the first quote out of place, else 0: a quote in a
  // value that does not begin with one (a"b), or anything but the value's
  // end after its closing quote ("a"b). The row is read to its end all the
  // same, so that the next one starts where it should.
  size_t stray_quote = 0;
};
// What is wrong with a row whose stray_quote is set.
constexpr const char* ku_csv_stray_quote_fault =
    "a quote out of place: a value with a quote in it is written in quotes, "
    "the quote doubled (\"a\"\"b\" for a\"b)";
struct ku_csv_reader {
  std::FILE* in = nullptr;
  long line = 1;         // line of the next character
  char delimiter = ',';  // between values
  // The stream is read ahead in large pieces, so that a value is copied at
  // once up to the next character that ends it: buffer[at, end) is unread.
  std::string buffer;
  size_t at = 0;
  size_t end = 0;
  bool ended = false;  // the last row read ended at the end of the stream
};
// 1 a row (see stray_quote), 0 end of input, -1 a quoted cell that never
// ends (row.line says where it began).
int ku_csv_read(ku_csv_reader* reader, ku_csv_row* row);
// Writes one row, quoting the cells that need it (a delimiter, quote, tab or
// line break in them), and a LF.
void ku_csv_write(std::FILE* out, const std::vector<std::string>& cells, char delimiter = ',');
