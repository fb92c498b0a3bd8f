/*
 * Turns a field table into a list of SQL columns, and the bytes of one record into one value per
 * column. col_columns builds the list, and its order is the numbering the rest relies on:
 * col_key_columns returns positions in it, and col_decode fills values and the decoder's texts by
 * the same positions. Names pass through name_giver, which remembers what it gave, so the order of
 * the calls decides who gets a suffix. Decoded blobs and texts are pointers into the record body
 * or the decoder, so both must outlive the use of the values.
 */
#include "columns/columns.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "platform/codepage.h"

namespace {

// These letters share one column type but not one width: 's' is read as 2 bytes and the others as
// 4, which col_decode tells apart by the letter kept in the column.
bool is_int_letter(int16_t t) { return t == 'a' || t == 'l' || t == 't' || t == 'w' || t == 's'; }

// Text is the fallback, so 'c' has no test of its own. A new numeric letter must be added here, or
// its field becomes one text column spanning the whole field.
col_type type_of(int16_t letter) {
  if (is_int_letter(letter)) return col_type::integer;
  if (letter == 'f') return col_type::real;
  if (letter == 'b' || letter == 'q') return col_type::blob;
  return col_type::text;
}

// Folds A to Z only and leaves bytes above 0x7F as they are, so the result does not depend on the
// locale. It serves as the comparison key in name_giver; the name handed out keeps its case.
std::string folded(const std::string& name) {
  std::string f = name;
  for (char& c : f)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return f;
}

// The words SQLite and Postgres reserve (or take as keywords in the places
// a column name stands), lower case, sorted.
constexpr const char* keywords[] = {"abort",
                                    "action",
                                    "add",
                                    "after",
                                    "all",
                                    "alter",
                                    "always",
                                    "analyse",
                                    "analyze",
                                    "and",
                                    "any",
                                    "array",
                                    "as",
                                    "asc",
                                    "asymmetric",
                                    "attach",
                                    "authorization",
                                    "autoincrement",
                                    "before",
                                    "begin",
                                    "between",
                                    "binary",
                                    "both",
                                    "by",
                                    "cascade",
                                    "case",
                                    "cast",
                                    "check",
                                    "collate",
                                    "collation",
                                    "column",
                                    "commit",
                                    "concurrently",
                                    "conflict",
                                    "constraint",
                                    "create",
                                    "cross",
                                    "current",
                                    "current_catalog",
                                    "current_date",
                                    "current_role",
                                    "current_schema",
                                    "current_time",
                                    "current_timestamp",
                                    "current_user",
                                    "database",
                                    "default",
                                    "deferrable",
                                    "deferred",
                                    "delete",
                                    "desc",
                                    "detach",
                                    "distinct",
                                    "do",
                                    "drop",
                                    "each",
                                    "else",
                                    "end",
                                    "escape",
                                    "except",
                                    "exclude",
                                    "exclusive",
                                    "exists",
                                    "explain",
                                    "fail",
                                    "false",
                                    "fetch",
                                    "filter",
                                    "first",
                                    "following",
                                    "for",
                                    "foreign",
                                    "freeze",
                                    "from",
                                    "full",
                                    "generated",
                                    "glob",
                                    "grant",
                                    "group",
                                    "groups",
                                    "having",
                                    "if",
                                    "ignore",
                                    "ilike",
                                    "immediate",
                                    "in",
                                    "index",
                                    "indexed",
                                    "initially",
                                    "inner",
                                    "insert",
                                    "instead",
                                    "intersect",
                                    "into",
                                    "is",
                                    "isnull",
                                    "join",
                                    "key",
                                    "last",
                                    "lateral",
                                    "leading",
                                    "left",
                                    "like",
                                    "limit",
                                    "localtime",
                                    "localtimestamp",
                                    "match",
                                    "materialized",
                                    "natural",
                                    "no",
                                    "not",
                                    "nothing",
                                    "notnull",
                                    "null",
                                    "nulls",
                                    "of",
                                    "offset",
                                    "on",
                                    "only",
                                    "or",
                                    "order",
                                    "others",
                                    "outer",
                                    "over",
                                    "overlaps",
                                    "partition",
                                    "placing",
                                    "plan",
                                    "pragma",
                                    "preceding",
                                    "primary",
                                    "query",
                                    "raise",
                                    "range",
                                    "recursive",
                                    "references",
                                    "regexp",
                                    "reindex",
                                    "release",
                                    "rename",
                                    "replace",
                                    "restrict",
                                    "returning",
                                    "right",
                                    "rollback",
                                    "row",
                                    "rows",
                                    "savepoint",
                                    "select",
                                    "session_user",
                                    "set",
                                    "similar",
                                    "some",
                                    "symmetric",
                                    "table",
                                    "tablesample",
                                    "temp",
                                    "temporary",
                                    "then",
                                    "ties",
                                    "to",
                                    "trailing",
                                    "transaction",
                                    "trigger",
                                    "true",
                                    "unbounded",
                                    "union",
                                    "unique",
                                    "update",
                                    "user",
                                    "using",
                                    "vacuum",
                                    "values",
                                    "variadic",
                                    "verbose",
                                    "view",
                                    "virtual",
                                    "when",
                                    "where",
                                    "window",
                                    "with",
                                    "without"};

// The binary search needs the list in byte order, where '_' sorts before the lower-case letters
// and a word before its own extensions ("current", "current_date"). A word put in the wrong place
// can hide itself and others from the search. The word must be lower case already, which
// plain_identifier makes sure of before it asks.
bool is_keyword(const std::string& word) {
  return std::binary_search(
      std::begin(keywords), std::end(keywords), word,
      [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
}

// Decides whether col_quote may leave the quotes off: "name_1" is plain, while "1name", "Name" and
// "order" are not. The empty name needs its own test, since the loop below would find nothing
// wrong with it.
bool plain_identifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return !is_keyword(name);
}

// Text of a c field's bytes, for col_decode: the value, or a fault.
std::string decode_text(const col_column& c, const uint8_t* at, col_decoder* d, size_t i,
                        col_value* v) {
  // NULs at the end go in both modes. With keep_padding the blanks before them stay, so "AB", two
  // blanks and a NUL give four bytes of text.
  size_t end = static_cast<size_t>(c.size);
  while (end > 0 && at[end - 1] == 0) --end;
  // Blanks and NULs are stripped in one loop because they can alternate: "AB", blank, NUL, blank
  // ends as "AB". A field of nothing but padding comes down to length 0.
  if (!d->keep_padding)
    while (end > 0 && (at[end - 1] == ' ' || at[end - 1] == 0)) --end;
  // The value starts as a blob of the whole field, padding included. The early returns below rely
  // on this: they leave without touching it, and the raw bytes survive.
  v->kind = col_kind::blob;
  v->bytes = at;
  v->size = static_cast<size_t>(c.size);
  // Only the part before end is searched, so the NULs that pad the field do not count. A length of
  // 0 finds nothing, and without a code page the field then becomes empty text, not null.
  if (std::memchr(at, 0, end) != nullptr) return "";
  const auto* text = reinterpret_cast<const char*>(at);
  if (d->codepage == nullptr) {
    // Valid UTF-8 needs no copy: bytes still points into the record, and only kind and size
    // change.
    if (col_utf8_length(at, end) != end) return "";
    v->kind = col_kind::text;
    v->size = end;
    return "";
  }
  // Each column converts into its own string, since the values of earlier columns still point into
  // theirs while this one is written.
  std::string& out = d->texts[i];
  size_t fault_at = 0;
  if (dos_codepage_convert(d->codepage, text, end, &out, &fault_at) < 0) {
    char why[80];
    // fault_at counts from 0 and the message from 1, so fault_at 2 is reported as character 3. The
    // test against end keeps the read inside the text. The field name is joined on afterwards as a
    // string, so its length does not weigh on the fixed buffer.
    std::snprintf(why, sizeof why, ": byte 0x%02x at character %zu has no place in UTF-8",
                  fault_at < end ? at[fault_at] : 0, fault_at + 1);
    return "field " + c.name + why;
  }
  // The kind becomes text only once the conversion has succeeded. The pointer refers to the
  // decoder's string, so changing texts[i] ends its validity.
  v->kind = col_kind::text;
  v->bytes = reinterpret_cast<const uint8_t*>(out.data());
  v->size = out.size();
  return "";
}

// Hands out names unique without regard to ASCII case: a name already given
// gets _2, _3 ... (the first that is free).
struct name_giver {
  // Holds the folded form of the names given out, so "X" finds "x" taken.
  std::unordered_set<std::string> taken;
  std::string give(const std::string& name) {
    std::string unique = name;
    // insert both tests and claims the name; its second member is false when the name was there
    // already. The suffix goes on the original name, not on the last try, so the tries run x, x_2,
    // x_3. A made-up name is claimed too: "x", "X", "x_2" come out as "x", "X_2", "x_2_2".
    for (int n = 2; !taken.insert(folded(unique)).second; ++n)
      unique = name + "_" + std::to_string(n);
    return unique;
  }
};

// The name may fill its array with no NUL at the end, so the length is bounded by the array size.
std::string field_name(const fld& f) {
  return std::string(f.fld_name, strnlen(f.fld_name, sizeof f.fld_name));
}

}  // namespace

// Checks one character per turn: the lead byte gives the length, then come the bounds, the
// continuation bytes and the range of the code point. On a fault it returns where the character
// starts, not the byte inside it that is wrong.
size_t col_utf8_length(const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint8_t c = s[i];
    // The number of continuation bytes, read from the top bits of the lead byte: 110 gives 1, 1110
    // gives 2, 11110 gives 3. The 9 marks a byte that cannot begin a character, such as a stray
    // continuation byte.
    const size_t more = c < 0x80         ? 0
                        : (c >> 5) == 6  ? 1
                        : (c >> 4) == 14 ? 2
                        : (c >> 3) == 30 ? 3
                                         : 9;
    // A character cut off by the end of the input is bad: with n = 2 and a lead byte at 0 that
    // wants 2 more, 0 + 2 >= 2 holds. This must come before the loop below, which reads s[i + k]
    // and is skipped once bad is set.
    bool bad = more == 9 || i + more >= n + (more == 0 ? 1 : 0);
    for (size_t k = 1; !bad && k <= more; ++k) bad = (s[i + k] >> 6) != 2;
    if (!bad && more > 0) {
      // The mask keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 more
      // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
      uint32_t cp = c & (0x3Fu >> more);
      for (size_t k = 1; k <= more; ++k) cp = cp << 6 | (s[i + k] & 0x3Fu);
      // The smallest code point that needs this many continuation bytes, indexed by more. Anything
      // below it is overlong: C0 80 decodes to 0, which is less than 0x80.
      static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
      bad = cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (bad) return i;
    i += more + 1;
  }
  return n;
}

// Row 0 of the table describes the record as a whole (field count and record length); the fields
// start at row 1.
std::vector<col_column> col_columns(const fld* table) {
  std::vector<col_column> columns;
  name_giver names;
  // The callers pass an empty name in the column and the wanted one beside it; the final name is
  // set here, in the order of the calls.
  auto add = [&](const std::string& name, col_column c) {
    c.name = names.give(name);
    columns.push_back(std::move(c));
  };
  const int16_t n = table[0].fld_count;
  for (int16_t r = 1; r <= n; ++r) {
    const fld& f = table[r];
    const std::string name = field_name(f);
    const col_type type = type_of(f.fld_type);
    const int16_t size = cv_elem_size(f.fld_type);
    // A text field takes its full fld_length, while a number takes the size of one element. A
    // count of 0 is treated like 1, so each field yields at least one column.
    if (type == col_type::text || f.fld_count <= 1) {
      add(name,
          {"", type, r, 0, f.fld_type, f.fld_offset, type == col_type::text ? f.fld_length : size});
      continue;
    }
    // element counts from 0 and the name from 1. A field "N" at offset 10 with three 4-byte
    // elements gives N_1, N_2 and N_3 at offsets 10, 14 and 18.
    for (int16_t e = 0; e < f.fld_count; ++e)
      add(name + "_" + std::to_string(e + 1),
          {"", type, r, e, f.fld_type, static_cast<int16_t>(f.fld_offset + e * size), size});
  }
  // The tail goes last, so a field of the same name keeps it and the tail gets the suffix. Its
  // offset is the record length; its size is 0 here because it differs by record, and col_decode
  // works it out.
  add(col_tail_name, {"", col_type::blob, 0, 0, 0, table[0].fld_length, 0});
  return columns;
}

// The empty entry 0 makes the index equal the field row. Array fields take one name here, so
// suffixes can differ from those of col_columns: an array "x" of two followed by "x_1" gives x and
// x_1 here, but x_1, x_2 and x_1_2 there.
std::vector<std::string> col_field_names(const fld* table) {
  std::vector<std::string> out(1);
  name_giver names;
  for (int16_t r = 1; r <= table[0].fld_count; ++r) out.push_back(names.give(field_name(table[r])));
  return out;
}

// key_fields[0] is the count and the rows follow it, so {3, 2, 5, 2} yields the columns of row 2,
// then those of row 5.
std::vector<size_t> col_key_columns(const std::vector<col_column>& columns,
                                    const int16_t* key_fields) {
  std::vector<size_t> key;
  std::vector<int16_t> seen;
  for (int16_t i = 1; i <= key_fields[0]; ++i) {
    const int16_t row = key_fields[i];
    if (std::find(seen.begin(), seen.end(), row) != seen.end()) continue;
    seen.push_back(row);
    // An array field adds all its element columns, in element order. Row 0 is kept out because the
    // tail column carries it and would match.
    for (size_t c = 0; c < columns.size(); ++c)
      if (columns[c].row == row && row > 0) key.push_back(c);
  }
  return key;
}

// Only Postgres has a narrower type for 's'. Text leaves the switch and uses the last return.
const char* col_sql_type(const col_column& column, col_dialect dialect) {
  const bool pg = dialect == col_dialect::postgres;
  switch (column.type) {
    case col_type::integer: return pg ? (column.letter == 's' ? "smallint" : "integer") : "INTEGER";
    case col_type::real: return pg ? "double precision" : "REAL";
    case col_type::blob: return pg ? "bytea" : "BLOB";
    case col_type::text: break;
  }
  return pg ? "text" : "TEXT";
}

// A name that is not plain is wrapped, and a quote inside it is doubled so that it does not end
// the identifier: a"b becomes "a""b". The empty name comes out as two quotes.
std::string col_quote(const std::string& name) {
  if (plain_identifier(name)) return name;
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Decoding stops at the first fault, and the values after it are then still those of an earlier
// call or plain defaults. The offsets are used without a bounds check, which is why length must
// cover the fixed part.
std::string col_decode(const std::vector<col_column>& columns, const uint8_t* body, size_t length,
                       col_decoder* decoder, std::vector<col_value>* values) {
  values->resize(columns.size());
  // Grown before the loop, because resizing later could move the strings that earlier values
  // already point into. It does not shrink, so a decoder can serve several column lists.
  if (decoder->texts.size() < columns.size()) decoder->texts.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const col_column& c = columns[i];
    col_value& v = (*values)[i];
    const uint8_t* at = body + c.offset;
    // values is reused from record to record, so each entry is reset first. The tail depends on
    // it: a record without one leaves the null kind set here.
    v = col_value{};
    switch (c.type) {
      case col_type::integer:
        v.kind = col_kind::integer;
        // memcpy is used because the offset need not be aligned for the type. The signed temporary
        // extends the sign into 64 bits, so the bytes FF FF become -1.
        if (c.letter == 's') {
          int16_t x;
          std::memcpy(&x, at, 2);
          v.integer = x;
        } else {
          int32_t x;
          std::memcpy(&x, at, 4);
          v.integer = x;
        }
        break;
      case col_type::real:
        // The bytes are set for both outcomes, so a NaN or an infinity becomes a blob of the same
        // 8 bytes.
        std::memcpy(&v.real, at, 8);
        v.kind = std::isfinite(v.real) ? col_kind::real : col_kind::blob;
        v.bytes = at;
        v.size = 8;
        break;
      case col_type::blob:
        // Row 0 marks the tail, whose size field is 0 and must not be used.
        if (c.row == 0) {
          // The tail: whatever lies behind the fixed part.
          const auto fixed = static_cast<size_t>(c.offset);
          // With a fixed part of 44 bytes, a length of 50 gives a 6-byte blob, and a length of 44
          // leaves the value null rather than an empty blob.
          if (length > fixed) {
            v.kind = col_kind::blob;
            v.bytes = at;
            v.size = length - fixed;
          }
          break;
        }
        v.kind = col_kind::blob;
        v.bytes = at;
        v.size = static_cast<size_t>(c.size);
        break;
      case col_type::text:
        // The column number i goes along to pick the decoder string this column may write to.
        if (std::string fault = decode_text(c, at, decoder, i, &v); !fault.empty()) return fault;
        break;
    }
  }
  return "";
}
