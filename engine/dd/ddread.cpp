// Data-dictionary reader.
//
// Dictionary text, read one byte at a time with one character of look-ahead
// (NUL, CR and Ctrl-Z are dropped by the stream):
//
//   field line   NAME TYPE [COUNT] LF         at most 150, at least one
//   "keys" LF                                 optional; starts the key lines
//   key line     {cy|cn|uy|un}* [KEYNAME] [NUMBER] ":" {FIELDNAME}* (LF|EOF)
//
// Blanks (space, tab) and /* comments */ may stand between any two tokens;
// lines holding nothing else are skipped. Names are at most 19 characters,
// counts, lengths and key numbers at most 32767; anything the 20-byte names and
// 16-bit fields of the tables cannot hold is a syntax error.
//
// Type letters: element size and storage class (the field table is ordered
// by class, the file's order kept within a class; "d" is stored as "f"):
//   b q: 8 bytes, class 1   a l t w: 4, class 2   f d: 8, class 3
//   s: 2, class 4           c: 1, class 5
//
// The work in progress lives in module state; a successful call hands it to
// the caller, a failed one leaves it for the start of the next call to free.
#include "engine/dd/ddread.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/dd/ddheader.h"
#include "engine/dd/txt.h"
#include "engine/storage/vf.h"

namespace {

constexpr int16_t dd_name_max = 19;  // characters a 20-byte name can hold
constexpr int16_t dd_grow_rows = 20;
constexpr int32_t dd_max16 = 32767;
constexpr int16_t dd_eof = -1;

struct dd_key {
  dd_key* link;
  int16_t* fields;  // {m, r1..rm}
  int16_t number;
  int16_t length;
  int16_t compress;
  int16_t unique;
  char name[20];
};

// Module state of the reader (no worker reads a dictionary).
dd_result dd_made;  // the tables being built; fields holds row 0 + capacity rows; main thread only
int16_t dd_capacity = 0;     // main thread only
dd_key* dd_keys = nullptr;   // newest first; main thread only
int16_t* dd_list = nullptr;  // the key field list being built; main thread only
file_id dd_file = -1;        // main thread only
dd_failure dd_why;           // of the last call; main thread only

// A failure found in the text at line, column: code, with its reason.
int16_t dd_fail_at(int16_t code, int32_t line, int32_t column, const char* format, ...) {
  dd_why.line = line;
  dd_why.column = column;
  va_list args;
  va_start(args, format);
  std::vsnprintf(dd_why.reason, sizeof dd_why.reason, format, args);
  va_end(args);
  return code;
}

// The place of the character read last.
struct dd_place {
  int32_t line = 0, column = 0;
};
dd_place dd_here() {
  dd_place p;
  txt_where(dd_file, &p.line, &p.column);
  return p;
}

// A character as a reason shows it.
const char* dd_shown(int16_t ch, char (&buf)[8]) {
  if (ch == '\n') return "the line end";
  if (ch < 0) return "the end of the file";
  if (ch < 0x20 || ch >= 0x7f)
    std::snprintf(buf, sizeof buf, "\\x%02x", ch & 0xff);
  else
    std::snprintf(buf, sizeof buf, "'%c'", static_cast<char>(ch));
  return buf;
}

void dd_release_state() {
  while (dd_keys) {
    dd_key* k = dd_keys;
    dd_keys = k->link;
    vf_free(k->fields);
    vf_free(k);
  }
  vf_release(dd_list);
  dd_capacity = 0;
  dd_release(&dd_made);
}

int16_t dd_fail(int16_t code) {
  if (dd_file >= 0) txt_close(dd_file);
  dd_file = -1;
  return code;
}

bool dd_blank(int16_t ch) { return ch == ' ' || ch == '\t'; }
bool dd_delim(int16_t ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }
bool dd_digit(int16_t ch) { return ch >= '0' && ch <= '9'; }
bool dd_letter(int16_t ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// A read error of the file layer (anything below the end-of-file value).
bool dd_io_error(int16_t ch) { return ch < dd_eof; }

// The end of the file is sticky (every further read gives -1 again), so it is
// never pushed back; a real character is, and a refused second push-back is
// the syntax error it stands for.
int16_t dd_push(int16_t ch) {
  if (ch < 0) return 1;
  int16_t r = txt_ungetc(ch, dd_file);
  if (r >= 0) return 1;
  // Refused only for a "/" that opens no comment: its look-ahead, the
  // character after it, was read last.
  const dd_place after = dd_here();
  return dd_fail_at(r, after.line, after.column > 1 ? after.column - 1 : 1, "unexpected '/'");
}

struct dd_type {
  char letter;
  int16_t size;
  int16_t storage_class;
};
constexpr dd_type dd_types[] = {
    {'b', 8, 1}, {'q', 8, 1}, {'a', 4, 2}, {'l', 4, 2}, {'t', 4, 2},
    {'w', 4, 2}, {'f', 8, 3}, {'d', 8, 3}, {'s', 2, 4}, {'c', 1, 5},
};

const dd_type* dd_type_of(int16_t letter) {
  for (const dd_type& t : dd_types)
    if (t.letter == letter) return &t;
  return nullptr;
}

int16_t dd_class_of(const fld& row) { return dd_type_of(row.fld_type)->storage_class; }

// Reads a run of characters up to a space, tab or LF, starting with ch, into
// out (room for dd_name_max characters and the NUL). The delimiter is pushed
// back. Returns 1, -202 for a token too long to be a name, a read error, or
// -1 when the file ends inside the token (then *at_eof is set and the token
// read so far stands in out).
int16_t dd_token(int16_t ch, char* out, bool* at_eof) {
  int16_t len = 0;
  *at_eof = false;
  const dd_place start = dd_here();
  while (!dd_delim(ch)) {
    if (dd_io_error(ch)) return ch;
    if (ch == dd_eof) {
      out[len] = 0;
      *at_eof = true;
      return dd_eof;
    }
    if (len >= dd_name_max)
      return dd_fail_at(kv_dd_syntax, start.line, start.column, "a name longer than %d characters",
                        dd_name_max);
    out[len++] = static_cast<char>(ch);
    ch = txt_getc(dd_file);
  }
  out[len] = 0;
  return dd_push(ch);
}

int16_t dd_add_field(const char* name, const dd_type* type, int32_t count, dd_place at) {
  int32_t length = count * type->size;
  if (length > dd_max16 || dd_made.fields[0].fld_length + length > dd_max16)
    return dd_fail_at(kv_dd_syntax, at.line, at.column,
                      "field '%s' makes the record longer than %d bytes", name, dd_max16);

  if (dd_made.fields[0].fld_count == dd_capacity) {
    auto cap = static_cast<int16_t>(dd_capacity + dd_grow_rows);
    auto* grown = static_cast<fld*>(vf_alloc(sizeof(fld) * (cap + 1)));
    if (!grown) return kv_no_mem;
    std::memcpy(grown, dd_made.fields, sizeof(fld) * (dd_made.fields[0].fld_count + 1));
    vf_free(dd_made.fields);
    dd_made.fields = grown;
    dd_capacity = cap;
  }

  fld row{};
  row.fld_count = static_cast<int16_t>(count);
  row.fld_length = static_cast<int16_t>(length);
  row.fld_type = type->letter == 'd' ? 'f' : type->letter;
  std::memcpy(row.fld_name, name, std::strlen(name) + 1);

  // Storage order: by class, and in file order within a class.
  int16_t i = dd_made.fields[0].fld_count;
  while (i >= 1 && dd_class_of(dd_made.fields[i]) > type->storage_class) {
    dd_made.fields[i + 1] = dd_made.fields[i];
    --i;
  }
  dd_made.fields[i + 1] = row;
  dd_made.fields[0].fld_count++;
  dd_made.fields[0].fld_length = static_cast<int16_t>(dd_made.fields[0].fld_length + length);
  return 1;
}

// Field section. *keys is set when a "keys" line ended it.
int16_t dd_read_fields(bool* keys) {
  *keys = false;
  for (;;) {
    int16_t ch = dd_next_char(dd_file);
    if (ch == '\n') continue;
    if (ch == dd_eof) break;
    if (ch < 0) return ch;

    char name[dd_name_max + 1];
    bool at_eof = false;
    const dd_place line_start = dd_here();
    int16_t r = dd_token(ch, name, &at_eof);
    if (r < 0 && !at_eof) return r;

    ch = at_eof ? dd_eof : dd_next_char(dd_file);
    const dd_place letter_at = dd_here();
    char shown[8];
    const bool is_keys = std::strcmp(name, "keys") == 0;
    if (ch == dd_eof)
      return dd_fail_at(dd_eof, letter_at.line, letter_at.column,
                        is_keys ? "the file ends after \"keys\" without a line end"
                                : "the file ends before the type letter of field '%s'",
                        name);
    if (ch < 0) return ch;
    if (is_keys) {
      if (ch != '\n')
        return dd_fail_at(kv_dd_syntax, letter_at.line, letter_at.column, "%s after \"keys\"",
                          dd_shown(ch, shown));
      *keys = true;
      break;
    }
    if (ch == '\n')
      return dd_fail_at(kv_dd_syntax, letter_at.line, letter_at.column,
                        "no type letter for field '%s'", name);
    if (dd_made.fields[0].fld_count >= dd_max_fields)
      return dd_fail_at(kv_dd_syntax, line_start.line, line_start.column, "more than %d fields",
                        dd_max_fields);
    int16_t letter = ch;

    int32_t count = 1;
    ch = dd_next_char(dd_file);
    const dd_place count_at = dd_here();
    if (dd_digit(ch)) {
      count = 0;
      while (dd_digit(ch)) {
        count = count * 10 + (ch - '0');
        if (count > dd_max16)
          return dd_fail_at(kv_dd_syntax, count_at.line, count_at.column,
                            "a count above %d for field '%s'", dd_max16, name);
        ch = txt_getc(dd_file);
      }
    }
    if (dd_io_error(ch)) return ch;
    if (ch == dd_eof) {
      const dd_place end = dd_here();
      return dd_fail_at(kv_dd_syntax, end.line, end.column,
                        "the file ends in the line of field '%s', which needs a line end", name);
    }
    if (count <= 0)
      return dd_fail_at(kv_dd_syntax, count_at.line, count_at.column, "a count of 0 for field '%s'",
                        name);
    r = dd_push(ch);
    if (r < 0) return r;

    ch = dd_next_char(dd_file);
    if (dd_io_error(ch)) return ch;
    if (ch != '\n') {
      const dd_place extra = dd_here();
      return dd_fail_at(kv_dd_syntax, extra.line, extra.column, "%s after the type of field '%s'",
                        dd_shown(ch, shown), name);
    }

    const dd_type* type = dd_type_of(letter);
    if (!type)
      return dd_fail_at(kv_dd_syntax, letter_at.line, letter_at.column, "unknown type letter %s",
                        dd_shown(letter, shown));
    r = dd_add_field(name, type, count, letter_at);
    if (r < 0) return r;
  }

  int16_t n = dd_made.fields[0].fld_count;
  if (n == 0) {
    const dd_place end = dd_here();
    return dd_fail_at(kv_dd_syntax, end.line, end.column, "no field lines");
  }
  int16_t offset = 0;
  for (int32_t i = 1; i <= n; ++i) {
    dd_made.fields[i].fld_offset = offset;
    offset = static_cast<int16_t>(offset + dd_made.fields[i].fld_length);
  }
  return 1;
}

// Options: two letters and a blank each. A word that starts with "c" or "u"
// and goes on with another letter sets that option and is then read, first
// letter included, as the key's name; dictionaries in use rely on that.
int16_t dd_read_options(int16_t* ch, int16_t* compress, int16_t* unique) {
  while (!dd_digit(*ch)) {
    int16_t* option;
    if (*ch == 'c') {
      option = compress;
    } else if (*ch == 'u') {
      option = unique;
    } else {
      return 1;
    }
    *option = 1;
    int16_t c = txt_getc(dd_file);
    if (c == 'n') {
      *option = 0;
    } else if (c != 'y') {
      if (dd_io_error(c)) return c;
      return dd_push(c);
    }
    c = txt_getc(dd_file);
    if (dd_io_error(c)) return c;
    if (!dd_blank(c)) {
      const dd_place at = dd_here();
      char shown[8];
      return dd_fail_at(kv_dd_syntax, at.line, at.column, "%s after an option; a blank expected",
                        dd_shown(c, shown));
    }
    *ch = dd_next_char(dd_file);
    if (dd_io_error(*ch)) return *ch;
  }
  return 1;
}

// A key line's head: its name (len letters, maybe none) up to its number,
// the number and the colon. The number and the name may not be another
// key's. *number_at is where the number stands, for later faults of the
// line. 1 or a code.
int16_t dd_read_key_head(int16_t ch, char* name, int16_t* len, int32_t* number,
                         dd_place* number_at) {
  *len = 0;
  const dd_place name_at = dd_here();
  while (dd_letter(ch)) {
    if (*len >= dd_name_max)
      return dd_fail_at(kv_dd_syntax, name_at.line, name_at.column,
                        "a key name longer than %d characters", dd_name_max);
    name[(*len)++] = static_cast<char>(ch);
    ch = txt_getc(dd_file);
  }
  name[*len] = 0;
  if (dd_io_error(ch)) return ch;
  int16_t r = dd_push(ch);
  if (r < 0) return r;

  *number = 0;
  ch = dd_next_char(dd_file);
  *number_at = dd_here();
  while (dd_digit(ch)) {
    *number = *number * 10 + (ch - '0');
    if (*number > dd_max16)
      return dd_fail_at(kv_dd_syntax, number_at->line, number_at->column, "a key number above %d",
                        dd_max16);
    ch = txt_getc(dd_file);
  }
  if (dd_io_error(ch)) return ch;
  r = dd_push(ch);
  if (r < 0) return r;

  ch = dd_next_char(dd_file);
  if (dd_io_error(ch)) return ch;
  if (ch != ':') {
    const dd_place at = dd_here();
    char shown[8];
    return dd_fail_at(kv_dd_syntax, at.line, at.column, "%s where ':' must follow the key number",
                      dd_shown(ch, shown));
  }

  for (const dd_key* k = dd_keys; k; k = k->link) {
    if (k->number == *number)
      return dd_fail_at(kv_dd_syntax, number_at->line, number_at->column,
                        "key number %d declared twice", static_cast<int>(*number));
    if (*len > 0 && std::strcmp(k->name, name) == 0)
      return dd_fail_at(kv_dd_syntax, name_at.line, name_at.column, "key name '%s' declared twice",
                        name);
  }
  return 1;
}

// The field names of key number's line, up to its end, as rows into dd_list
// (its count first) and their summed length into *length. 1 or a code.
int16_t dd_read_key_fields(int32_t number, int32_t* length) {
  const int16_t n = dd_made.fields[0].fld_count;
  dd_list = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * (n + 1)));
  if (!dd_list) return kv_no_mem;
  *length = 0;
  for (;;) {
    int16_t ch = dd_next_char(dd_file);
    if (ch == '\n' || ch == dd_eof) break;
    if (ch < 0) return ch;
    char field[dd_name_max + 1];
    bool at_eof = false;
    const dd_place field_at = dd_here();
    const int16_t r = dd_token(ch, field, &at_eof);
    // The last field name of a key line may end the file.
    if (r < 0 && !at_eof) return r;
    if (dd_list[0] >= n)
      return dd_fail_at(kv_dd_syntax, field_at.line, field_at.column,
                        "key %d names more fields than the %d declared", static_cast<int>(number),
                        n);
    // Of two fields with one name the later row in storage order wins.
    int16_t row = n;
    while (row >= 1 && std::strcmp(dd_made.fields[row].fld_name, field) != 0) --row;
    if (row < 1)
      return dd_fail_at(kv_dd_syntax, field_at.line, field_at.column, "no field named '%s'", field);
    dd_list[++dd_list[0]] = row;
    *length += dd_made.fields[row].fld_length;
  }
  return 1;
}

// A key of the rows in dd_list, first on the list of keys. 1 or -313.
int16_t dd_add_key(const char* name, int16_t len, int32_t number, int32_t length, int16_t compress,
                   int16_t unique) {
  const int16_t m = dd_list[0];
  auto* exact = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * (m + 1)));
  if (!exact) return kv_no_mem;
  auto* key = static_cast<dd_key*>(vf_alloc(sizeof(dd_key)));
  if (!key) {
    vf_free(exact);
    return kv_no_mem;
  }
  std::memcpy(exact, dd_list, sizeof(int16_t) * (m + 1));
  key->fields = exact;
  key->number = static_cast<int16_t>(number);
  key->length = static_cast<int16_t>(length);
  key->compress = compress;
  key->unique = unique;
  std::memcpy(key->name, name, static_cast<size_t>(len) + 1);
  key->link = dd_keys;
  dd_keys = key;
  vf_release(dd_list);
  return 1;
}

int16_t dd_read_key(int16_t ch) {
  int16_t compress_opt = -1;
  int16_t unique_opt = -1;
  int16_t r = dd_read_options(&ch, &compress_opt, &unique_opt);
  if (r < 0) return r;

  char name[dd_name_max + 1];
  int16_t len = 0;
  int32_t number = 0;
  dd_place number_at{};
  r = dd_read_key_head(ch, name, &len, &number, &number_at);
  if (r < 0) return r;
  if (number > dd_made.top) dd_made.top = static_cast<int16_t>(number);

  int32_t length = 0;
  r = dd_read_key_fields(number, &length);
  if (r < 0) return r;
  if (length > dd_max_keylen)
    return dd_fail_at(kv_key_long, number_at.line, number_at.column,
                      "key %d is %d bytes long; at most %d", static_cast<int>(number),
                      static_cast<int>(length), dd_max_keylen);

  int16_t compress = length > 7 ? 1 : 0;
  if (compress_opt >= 0) compress = compress_opt;
  int16_t unique = unique_opt > 0 ? 1 : 0;
  if (number == 1) unique = 1;
  return dd_add_key(name, len, number, length, compress, unique);
}

int16_t dd_read_keys() {
  for (;;) {
    int16_t ch = dd_next_char(dd_file);
    if (ch == '\n') continue;
    if (ch == dd_eof) return 1;
    if (ch < 0) return ch;
    int16_t r = dd_read_key(ch);
    if (r < 0) return r;
  }
}

// Moves the key records into the per-key arrays.
int16_t dd_spread_keys() {
  if (dd_made.top < 0) return 1;
  auto entries = static_cast<size_t>(dd_made.top) + 1;
  dd_made.key_fields = static_cast<int16_t**>(vf_alloc(sizeof(int16_t*) * entries));
  dd_made.key_lengths = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * entries));
  dd_made.key_compress = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * entries));
  dd_made.key_unique = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * entries));
  dd_made.key_names = static_cast<char*>(vf_alloc(entries * 20));
  if (!dd_made.key_fields || !dd_made.key_lengths || !dd_made.key_compress || !dd_made.key_unique ||
      !dd_made.key_names)
    return kv_no_mem;
  while (dd_keys) {
    dd_key* k = dd_keys;
    dd_keys = k->link;
    dd_made.key_fields[k->number] = k->fields;
    dd_made.key_lengths[k->number] = k->length;
    dd_made.key_compress[k->number] = k->compress;
    dd_made.key_unique[k->number] = k->unique;
    std::memcpy(dd_made.key_names + static_cast<size_t>(k->number) * 20, k->name, 20);
    vf_free(k);
  }
  return 1;
}

int16_t dd_parse(int16_t write_header, const char* dd_name, const char* struct_name,
                 const char* member_prefix) {
  dd_made.fields = static_cast<fld*>(vf_alloc(sizeof(fld)));
  if (!dd_made.fields) return kv_no_mem;
  size_t name_len = std::strlen(dd_name);
  // Row 0 carries the name as far as 20 bytes hold it.
  std::memcpy(dd_made.fields[0].fld_name, dd_name, name_len < 19 ? name_len : 19);

  auto* path = static_cast<char*>(vf_alloc(name_len + 4));
  if (!path) return kv_no_mem;
  std::memcpy(path, dd_name, name_len);
  std::memcpy(path + name_len, ".dd", 4);
  file_id f = txt_open(path);
  vf_free(path);
  if (f < 0) return kv_dd_open;
  dd_file = f;

  bool keys = false;
  int16_t r = dd_read_fields(&keys);
  if (r < 0) return r;
  if (keys) {
    r = dd_read_keys();
    if (r < 0) return r;
  }
  r = dd_spread_keys();
  if (r < 0) return r;
  if (write_header) {
    auto write = write_header == dd_header_stdint ? dd_write_header_stdint : dd_write_header;
    r = write(dd_made.fields, struct_name ? struct_name : dd_name, member_prefix, dd_name);
    if (r < 0) return r;
  }
  return 1;
}

}  // namespace

int16_t dd_next_char(file_id id) {
  for (;;) {
    int16_t ch = txt_getc(id);
    if (dd_blank(ch)) continue;
    if (ch != '/') return ch;
    int16_t next = txt_getc(id);
    if (next != '*') {
      if (dd_io_error(next)) return next;
      if (next >= 0) txt_ungetc(next, id);  // the '/' was just taken: room for one
      return '/';
    }
    // "*/" closes; so does the "/" after a run of stars.
    int16_t prev = 0;
    for (;;) {
      ch = txt_getc(id);
      if (ch < 0) return ch;
      if (prev == '*' && ch == '/') break;
      prev = ch;
    }
  }
}

int16_t dd_read(int16_t write_header, const char* dd_name, const char* struct_name,
                const char* member_prefix, dd_result* out) {
  dd_release_state();
  dd_why = dd_failure{};
  if (!dd_name) return kv_dd_open;

  int16_t r = dd_parse(write_header, dd_name, struct_name, member_prefix);
  if (r < 0) return dd_fail(r);

  if (out) {
    *out = dd_made;
    dd_made = dd_result{};
  } else {
    dd_release(&dd_made);
  }
  dd_capacity = 0;
  txt_close(dd_file);
  dd_file = -1;
  return 1;
}

const dd_failure& dd_last_failure() { return dd_why; }

void dd_release(dd_result* tables) {
  vf_release(tables->fields);
  if (tables->key_fields)
    for (int32_t k = 0; k <= tables->top; ++k) vf_free(tables->key_fields[k]);
  vf_release(tables->key_fields);
  vf_release(tables->key_lengths);
  vf_release(tables->key_compress);
  vf_release(tables->key_unique);
  vf_release(tables->key_names);
  tables->top = -1;
}
