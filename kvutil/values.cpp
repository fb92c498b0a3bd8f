#include "kvutil/values.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string_view>

#include "columns/columns.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Of these, 's' is handled as two bytes and the rest as four, both in number_text and in
// ku_field_parse; a letter added here takes the four-byte path.
bool is_int_type(int16_t t) { return t == 'a' || t == 'l' || t == 't' || t == 'w' || t == 's'; }

// Looks at the prefix only: "0x" alone and "0xzz" both pass, and parse_hex judges what follows.
bool hex_form(const std::string& s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x..." into exactly count bytes (or at most, when exact is false).
std::string parse_hex(const std::string& s, size_t count, bool exact, std::vector<uint8_t>* out) {
  // Cannot wrap below zero, because callers have checked hex_form first, which demands two
  // characters.
  const size_t digits = s.size() - 2;
  if (digits % 2 != 0) return "odd number of hexadecimal digits";
  if (exact && digits != 2 * count)
    return "hexadecimal form of " + std::to_string(digits / 2) + " bytes, the field holds " +
           std::to_string(count);
  if (!exact && digits > 2 * count)
    return "hexadecimal form of " + std::to_string(digits / 2) + " bytes, at most " +
           std::to_string(count) + " fit";
  out->clear();
  for (size_t i = 2; i < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    // A bad pair leaves the bytes before it in out, so out counts only after an empty return.
    if (hi < 0 || lo < 0) return ku_quoted(s.substr(i, 2)) + " is not a hexadecimal byte";
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return "";
}

// Bytes a text value may hold besides the printable ones: a CSV value holds
// them in quotes.
bool text_control(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool bad_text_byte(unsigned char c) { return (c < 0x20 && !text_control(c)) || c == 0x7F; }

// A character field has text when it is UTF-8 without other control
// characters up to its first NUL, only NULs follow, and it does not look
// like the hexadecimal form.
bool has_text(const uint8_t* at, size_t n, size_t* used) {
  size_t len = 0;
  while (len < n && at[len] != 0) ++len;
  for (size_t i = len; i < n; ++i)
    if (at[i] != 0) return false;
  for (size_t i = 0; i < len; ++i)
    if (bad_text_byte(at[i])) return false;
  std::string s(reinterpret_cast<const char*>(at), len);
  if (!ku_utf8_fault(s).empty() || hex_form(s)) return false;
  *used = len;
  return true;
}

std::string number_text(const uint8_t* at, int16_t type) {
  char buf[40];
  if (type == 's') {
    int16_t v;
    // Copied rather than read through a cast pointer, since a field may lie at an unaligned offset
    // in the record.
    std::memcpy(&v, at, 2);
    std::snprintf(buf, sizeof buf, "%d", v);
  } else if (type == 'f') {
    double v;
    std::memcpy(&v, at, 8);
    // to_chars writes no terminating NUL, so one byte of buf is held back for it.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
    *r.ptr = '\0';
  } else {
    int32_t v;
    std::memcpy(&v, at, 4);
    std::snprintf(buf, sizeof buf, "%" PRId32, v);
  }
  return buf;
}

}  // namespace

std::string ku_quoted(const std::string& text) {
  // Appended piece by piece: GCC 12 at -O3 warns about the inlined copies of
  // a literal + string chain.
  std::string q;
  q.reserve(text.size() + 2);
  q += '\'';
  q += text;
  q += '\'';
  return q;
}

std::string ku_hex(const uint8_t* bytes, size_t count) {
  std::string s = "0x";
  for (size_t i = 0; i < count; ++i) {
    s += hex_digits[bytes[i] >> 4];
    s += hex_digits[bytes[i] & 15];
  }
  return s;
}

std::string ku_utf8_fault(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t i = col_utf8_length(s, text.size());
  if (i == text.size()) return "";
  char buf[80];
  std::snprintf(buf, sizeof buf, "byte 0x%02x at character %zu is not UTF-8", s[i], i + 1);
  return buf;
}

std::string ku_field_text(const uint8_t* record, const fld& f) {
  const uint8_t* at = record + f.fld_offset;
  const auto length = static_cast<size_t>(f.fld_length);
  const int16_t type = f.fld_type;
  const int16_t size = cv_elem_size(type);
  if (size == 1) {
    size_t used = 0;
    if (has_text(at, length, &used)) return std::string(reinterpret_cast<const char*>(at), used);
    return ku_hex(at, length);
  }
  if (!is_int_type(type) && type != 'f') return ku_hex(at, length);
  if (type == 'f') {
    // One infinity or NaN turns the whole field to hexadecimal, because that form covers a field
    // and not a single element.
    for (int16_t e = 0; e < f.fld_count; ++e) {
      double v;
      std::memcpy(&v, at + 8 * e, 8);
      if (!std::isfinite(v)) return ku_hex(at, length);
    }
  }
  std::string out;
  for (int16_t e = 0; e < f.fld_count; ++e) {
    if (e > 0) out += ' ';
    out += number_text(at + static_cast<size_t>(size) * e, type);
  }
  return out;
}

std::string ku_field_parse(const std::string& text, const fld& f, uint8_t* record) {
  uint8_t* at = record + f.fld_offset;
  const auto length = static_cast<size_t>(f.fld_length);
  const int16_t type = f.fld_type;
  const int16_t size = cv_elem_size(type);
  if (hex_form(text)) {
    // A character field's bytes may stop short, NUL-padded as its text is.
    std::vector<uint8_t> bytes;
    std::string fault = parse_hex(text, length, size != 1, &bytes);
    if (fault.empty()) {
      std::memset(at, 0, length);
      std::memcpy(at, bytes.data(), bytes.size());
    }
    return fault;
  }
  if (size == 1) {
    for (unsigned char c : text)
      if (bad_text_byte(c)) return "a control character in the text (use the 0x form)";
    if (text.size() > length)
      return "text of " + std::to_string(text.size()) + " bytes, the field holds " +
             std::to_string(length);
    std::memset(at, 0, length);
    std::memcpy(at, text.data(), text.size());
    return "";
  }
  if (!is_int_type(type) && type != 'f')
    return "this type is given in the 0x form (" + std::to_string(length) + " bytes)";
  // Elements separated by single spaces, looked at where they lie: a load
  // parses millions of them.
  const std::string_view all(text);
  const auto elements = static_cast<size_t>(std::count(all.begin(), all.end(), ' ')) + 1;
  if (elements != static_cast<size_t>(f.fld_count))
    return std::to_string(elements) + " numbers, the field holds " + std::to_string(f.fld_count);
  size_t start = 0;
  for (size_t e = 0; e < elements; ++e) {
    const size_t space = e + 1 < elements ? all.find(' ', start) : all.size();
    const std::string_view p = all.substr(start, space - start);
    start = space + 1;
    const char* first = p.data();
    const char* last = p.data() + p.size();
    uint8_t* out = at + static_cast<size_t>(size) * e;
    std::from_chars_result r{};
    const char* range = "";
    if (type == 'f') {
      double v = 0;
      r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) std::memcpy(out, &v, 8);
      range = "a double";
    } else if (type == 's') {
      int16_t v = 0;
      r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) std::memcpy(out, &v, 2);
      range = "-32768..32767";
    } else {
      int32_t v = 0;
      r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) std::memcpy(out, &v, 4);
      range = "-2147483648..2147483647";
    }
    if (r.ec == std::errc::result_out_of_range)
      return ku_quoted(std::string(p)) + " is outside " + range;
    if (p.empty() || r.ec != std::errc() || r.ptr != last)
      return ku_quoted(std::string(p)) + " is not a number" +
             (type == 'f' ? "" : " (a whole number is expected)");
  }
  return "";
}

std::string ku_tail_parse(const std::string& text, size_t limit, std::vector<uint8_t>* tail) {
  // Cleared before any check, so empty text means no tail and no old bytes remain.
  tail->clear();
  if (text.empty()) return "";
  if (!hex_form(text)) return "the tail is given in the 0x form";
  return parse_hex(text, limit, false, tail);
}

namespace {

constexpr size_t csv_piece = size_t{1} << 16;

int refill(ku_csv_reader* reader) {
  reader->buffer.resize(csv_piece);
  reader->at = 0;
  reader->end = std::fread(reader->buffer.data(), 1, csv_piece, reader->in);
  if (reader->end == 0) {
    reader->ended = true;
    return EOF;
  }
  return static_cast<unsigned char>(reader->buffer[reader->at++]);
}

// The next character of the stream, or EOF.
int next_char(ku_csv_reader* reader) {
  if (reader->at < reader->end) return static_cast<unsigned char>(reader->buffer[reader->at++]);
  return refill(reader);
}

// Puts the last character read back.
void unread_char(ku_csv_reader* reader) { --reader->at; }

// Appends to *cell the unread characters up to the first that is a, b or c
// (at most to the end of what is read ahead); the lines they end are counted.
void take_run(ku_csv_reader* reader, std::string* cell, char a, char b, char c) {
  const char* from = reader->buffer.data() + reader->at;
  const char* to = reader->buffer.data() + reader->end;
  const char* stop = from;
  // Eight characters at a time while none of them can be a stop.
  const uint64_t ones = 0x0101010101010101;
  auto holds = [ones](uint64_t word, char ch) {
    const uint64_t x = word ^ (ones * static_cast<unsigned char>(ch));
    return (x - ones) & ~x & (ones << 7);
  };
  for (uint64_t word = 0; to - stop >= 8; stop += 8) {
    std::memcpy(&word, stop, 8);
    if ((holds(word, a) | holds(word, b) | holds(word, c)) != 0) break;
  }
  while (stop < to && *stop != a && *stop != b && *stop != c) ++stop;
  reader->line += std::count(from, stop, '\n');
  cell->append(from, stop);
  reader->at += static_cast<size_t>(stop - from);
}

}  // namespace

int ku_csv_read(ku_csv_reader* reader, ku_csv_row* row) {
  row->line = reader->line;
  row->stray_quote = 0;
  reader->ended = false;
  int c = next_char(reader);
  if (c == EOF) {
    row->cells.clear();
    return 0;
  }
  // The row's strings are used again, row after row: their room stays.
  size_t count = 0;
  auto start_cell = [&]() -> std::string& {
    if (count == row->cells.size()) row->cells.emplace_back();
    std::string& next = row->cells[count++];
    next.clear();
    return next;
  };
  std::string* cell = &start_cell();
  bool quoted = false;  // inside quotes
  bool closed = false;  // the cell's closing quote has been read
  auto stray = [&] {
    if (row->stray_quote == 0) row->stray_quote = count;
  };
  const char delimiter = reader->delimiter;
  for (;; c = next_char(reader)) {
    if (quoted) {
      if (c == EOF) {
        row->cells.resize(count);
        return -1;
      }
      if (c == '"') {
        int next = next_char(reader);
        if (next == '"') {
          *cell += '"';
          continue;
        }
        quoted = false;
        closed = true;
        c = next;
      } else {
        if (c == '\n') ++reader->line;
        *cell += static_cast<char>(c);
        take_run(reader, cell, '"', '"', '"');
        continue;
      }
    }
    if (closed && c == '\r') {
      // The CR of a CRLF line end right behind a closing quote.
      const int next = next_char(reader);
      if (next == '\n' || next == EOF)
        c = next;
      else
        unread_char(reader);
    }
    if (c == EOF || c == '\n') {
      if (c == '\n') ++reader->line;
      // The CR of a CRLF line end; one inside quotes is the value's own.
      if (!closed && !cell->empty() && cell->back() == '\r') cell->pop_back();
      row->cells.resize(count);
      return 1;
    }
    if (c == delimiter) {
      cell = &start_cell();
      closed = false;
    } else if (c == '"' && cell->empty() && !closed) {
      quoted = true;
    } else {
      if (closed || c == '"') stray();
      *cell += static_cast<char>(c);
      if (!closed) take_run(reader, cell, delimiter, '"', '\n');
    }
  }
}

void ku_csv_write(std::FILE* out, const std::vector<std::string>& cells, char delimiter) {
  const char special[] = {delimiter, '"', '\t', '\r', '\n', '\0'};
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) std::fputc(delimiter, out);
    const std::string& s = cells[i];
    if (s.find_first_of(special) == std::string::npos) {
      std::fputs(s.c_str(), out);
      continue;
    }
    std::fputc('"', out);
    for (char c : s) {
      if (c == '"') std::fputc('"', out);
      std::fputc(c, out);
    }
    std::fputc('"', out);
  }
  std::fputc('\n', out);
}
