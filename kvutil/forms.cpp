/*
 * Turns stored records into lines of CSV, JSON or SQL, and CSV headers and cells back into field
 * bytes. On the way out ku_write_form reads a record into one reused buffer, has it decoded into
 * column values and appends its line to a string that goes to the stream in large pieces. On the
 * way in ku_load_header first settles which field or array element a column fills, and
 * ku_load_cell then writes a cell there. The two directions share one convention: 0x starts
 * hexadecimal bytes, and CSV text that would not load back unchanged is written that way.
 */
#include "kvutil/forms.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "engine/data/dbcheck.h"
#include "engine/storage/vf.h"
#include "kvutil/values.h"
#include "platform/codepage.h"
#include "tool/progress.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string* line, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    *line += hex_digits[bytes[i] >> 4];
    *line += hex_digits[bytes[i] & 15];
  }
}

// Any kind but integer is taken as real, so only these two may come here. to_chars ignores the
// locale and gives a real the shortest digits that read back to the same value.
void append_number(std::string* line, const col_value& v) {
  char buf[40];
  const auto r = v.kind == col_kind::integer ? std::to_chars(buf, buf + sizeof buf, v.integer)
                                             : std::to_chars(buf, buf + sizeof buf, v.real);
  line->append(buf, r.ptr);
}

// Whether load makes exactly the field's bytes from the text of a c
// column: text it takes as text (no control character, not the 0x form),
// padded as load pads it: with NULs when the padding is kept (the text is
// the bytes before the NULs), else with blanks (no NUL may follow it).
bool text_loads_back(const col_column& c, const col_value& v, const uint8_t* body,
                     bool keep_padding) {
  const uint8_t* t = v.bytes;
  for (size_t i = 0; i < v.size; ++i)
    if (t[i] < 0x20 || t[i] == 0x7F) return false;
  // Text that merely looks like the 0x form would load as other bytes: "0x41" in a four-byte field
  // is therefore written as 0x30783431.
  if (v.size >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return false;
  if (keep_padding) return true;
  // With blank padding a NUL in the pad cannot be restored. In an 8-byte field, "ab" and six
  // blanks pass; "ab", three blanks and three NULs fail, since load would put blanks where the
  // NULs stood.
  const uint8_t* field = body + c.offset;
  size_t end = static_cast<size_t>(c.size);
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == 0)) --end;
  return std::memchr(field + end, 0, static_cast<size_t>(c.size) - end) == nullptr;
}

// Quotes are added only around text that holds a comma, quote, CR or LF, and inner quotes are
// doubled: a"b becomes "a""b".
void csv_cell(std::string* line, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    *line += text;
    return;
  }
  *line += '"';
  for (char ch : text) {
    if (ch == '"') *line += '"';
    *line += ch;
  }
  *line += '"';
}

void json_string(std::string* line, const char* s, size_t n) {
  *line += '"';
  size_t plain = 0;  // the run that needs no escape is appended whole
  while (plain < n && s[plain] != '"' && s[plain] != '\\' &&
         static_cast<unsigned char>(s[plain]) >= 0x20 && s[plain] != 0x7F)
    ++plain;
  line->append(s, plain);
  for (size_t i = plain; i < n; ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '"' || ch == '\\') {
      (*line += '\\') += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      *line += esc;
    } else {
      *line += static_cast<char>(ch);
    }
  }
  *line += '"';
}

// What stands before each shown column's value in a line of the form
// (the INSERT's start, a JSON member's name), worked out once.
std::vector<std::string> value_leads(ku_form form, const ku_table& t) {
  // Only the first lead opens the statement or object: for JSON columns A and B the leads are
  // {"A": and ,"B": while the closing bracket comes from record_line.
  std::vector<std::string> leads;
  for (size_t i = 0; i < t.shown.size(); ++i) {
    const col_column& c = t.columns[t.shown[i]];
    std::string lead;
    if (form == ku_form::sql && i == 0) {
      (lead += "INSERT INTO ") += col_quote(t.name);
      if (t.shown.size() != t.columns.size()) {
        lead += " (";
        for (size_t k = 0; k < t.shown.size(); ++k)
          (lead += k > 0 ? ", " : "") += col_quote(t.columns[t.shown[k]].name);
        lead += ')';
      }
      lead += " VALUES (";
    }
    if (i > 0) lead += form == ku_form::sql ? ", " : ",";
    if (form == ku_form::jsonl) {
      if (i == 0) lead += '{';
      json_string(&lead, c.name.data(), c.name.size());
      lead += ':';
    }
    leads.push_back(lead);
  }
  return leads;
}

// One record as a line of the form; empty on success, else the fault.
std::string record_line(ku_form form, const ku_table& t, const std::vector<std::string>& leads,
                        const std::vector<col_value>& values, const uint8_t* body,
                        std::string* line) {
  const bool pg = t.dialect == col_dialect::postgres;
  for (size_t i = 0; i < t.shown.size(); ++i) {
    const col_column& c = t.columns[t.shown[i]];
    const col_value& v = values[t.shown[i]];
    *line += leads[i];
    const bool blob = v.kind == col_kind::blob;
    // A blob value in a column of another type is one the decoder could not express as that type.
    // A typed Postgres column would refuse the bytes, so the record is a fault there; the other
    // forms write them in hexadecimal. Cells already appended stay in line, and the caller cuts
    // them off.
    if (form == ku_form::sql && pg && blob && c.type != col_type::blob)
      return "field " + c.name +
             (c.type == col_type::text ? ": no text in UTF-8 (the code page: --encoding)"
                                       : ": not a finite number");
    switch (v.kind) {
      case col_kind::null:
        *line += form == ku_form::csv ? "" : form == ku_form::jsonl ? "null" : "NULL";
        break;
      case col_kind::integer:
      case col_kind::real: append_number(line, v); break;
      // Bytes 01 ff come out as '\x01ff' for Postgres, X'01ff' for SQLite, "0x01ff" in JSON and
      // bare 0x01ff in CSV.
      case col_kind::blob:
        *line += form == ku_form::sql     ? (pg ? "'\\x" : "X'")
                 : form == ku_form::jsonl ? "\"0x"
                                          : "0x";
        append_hex(line, v.bytes, v.size);
        if (form != ku_form::csv) *line += form == ku_form::sql ? '\'' : '"';
        break;
      case col_kind::text: {
        const auto* s = reinterpret_cast<const char*>(v.bytes);
        if (form == ku_form::jsonl) {
          json_string(line, s, v.size);
        } else if (form == ku_form::sql) {
          *line += '\'';
          for (size_t k = 0; k < v.size; ++k) {
            if (s[k] == '\'') *line += '\'';
            *line += s[k];
          }
          *line += '\'';
        } else if (text_loads_back(c, v, body, t.decoder.keep_padding)) {
          csv_cell(line, std::string_view(s, v.size));
        } else {
          *line += "0x";
          // The hexadecimal form takes the whole field from the record, not the decoded text, so
          // the padding and the original code page bytes survive too.
          append_hex(line, body + c.offset, static_cast<size_t>(c.size));
        }
        break;
      }
    }
  }
  *line += form == ku_form::sql ? ");\n" : form == ku_form::jsonl ? "}\n" : "\n";
  return "";
}

}  // namespace

// Any other word, the empty one included, gives the record form; a misspelling cannot be told from
// it by the result.
ku_form ku_form_named(const std::string& word) {
  if (word == "csv") return ku_form::csv;
  if (word == "jsonl") return ku_form::jsonl;
  if (word == "sql") return ku_form::sql;
  return ku_form::record;
}

// Returns ku_exit_ok, ku_exit_failed when at least one record was left out, or -1 when there was
// no memory and nothing was written.
int ku_write_form(std::FILE* out, ku_form form, bool header, int16_t slot, ku_table* t,
                  const std::vector<int32_t>& at, int32_t size) {
  auto* body = static_cast<uint8_t*>(vf_alloc(db_body_room));
  if (body == nullptr) {
    ku_fail("dump", "out of memory", kv_no_mem);
    return -1;
  }
  // Written a megabyte at a time: the forms run to hundreds of megabytes,
  // and a write a page costs more than the text itself.
  constexpr size_t chunk = 1 << 20;
  std::string line;
  line.reserve(chunk + db_body_room * 4);
  if (header && form == ku_form::csv) {
    for (size_t i = 0; i < t->shown.size(); ++i) {
      if (i > 0) line += ',';
      csv_cell(&line, t->columns[t->shown[i]].name);
    }
    line += '\n';
  }
  // The COMMIT after the loop stands under the same test, so a script cut off before its end never
  // commits.
  if (header && form == ku_form::sql) (line += "BEGIN;\n") += ku_create_table_sql(*t);

  int status = ku_exit_ok;
  std::vector<col_value> values;
  const std::vector<std::string> leads = value_leads(form, *t);
  progress_line progress;
  progress_start(&progress, "kvutil dump: records written");
  for (size_t i = 0; i < at.size(); ++i) {
    db_rec rec;
    const int16_t r = db_read_at(slot, at[i], size, body, &rec);
    std::string fault;
    // record_line can find a fault after several cells are appended; cutting back to this length
    // keeps half a line out of the output.
    const size_t start = line.size();
    if (r <= 0) {
      fault = "no record in use (see kvutil check)";
    } else {
      fault = col_decode(t->columns, body, static_cast<size_t>(rec.lng), &t->decoder, &values);
      if (fault.empty()) fault = record_line(form, *t, leads, values, body, &line);
    }
    if (!fault.empty()) {
      line.resize(start);
      progress_end(&progress);
      // A record that was read but not decoded has a positive r and is reported with code 0, which
      // leaves the code out of the message. The loop then goes on, so one bad record does not cost
      // the rest.
      ku_fail("dump", "record at offset " + std::to_string(at[i]) + ": " + fault,
              static_cast<int16_t>(r < 0 ? r : 0));
      status = ku_exit_failed;
      continue;
    }
    // Only the SQL form's indexes at the end ask whether unique keys hold.
    if (header && form == ku_form::sql) ku_table_note_keys(t, values);
    if (line.size() >= chunk) {
      // The result is not tested here: a failed write leaves the stream's error flag set, which
      // ku_output_closed looks at for standard output.
      std::fwrite(line.data(), 1, line.size(), out);
      line.clear();
    }
    if (i % 4096 == 0)
      progress_show(&progress, static_cast<int64_t>(i), static_cast<int64_t>(at.size()));
  }
  progress_end(&progress);
  vf_free(body);
  if (header && form == ku_form::sql) {
    // Whether a key repeats is known only once the last record has been noted, so the indexes have
    // to follow the inserts.
    for (const ku_table_key& key : t->keys)
      if (ku_key_shown(*t, key)) line += ku_index_sql(*t, key, !key.repeated);
    line += "COMMIT;\n";
  }
  std::fwrite(line.data(), 1, line.size(), out);
  return status;
}

// On a character the page cannot convert, returns "" and sets fault. A field of NULs also gives
// "", so the caller must look at fault, which is not cleared here.
std::string ku_field_text_in(const uint8_t* record, const fld& field, dos_codepage* page,
                             std::string* fault) {
  if (page == nullptr || cv_elem_size(field.fld_type) != 1) return ku_field_text(record, field);
  // The record form's text: the bytes before the NULs that pad them.
  const uint8_t* at = record + field.fld_offset;
  const auto n = static_cast<size_t>(field.fld_length);
  size_t len = 0;
  while (len < n && at[len] != 0) ++len;
  // Bytes behind the first NUL would be lost as text: 61 62 00 63 is given as the hexadecimal of
  // all four bytes.
  for (size_t i = len; i < n; ++i)
    if (at[i] != 0) return ku_hex(at, n);
  std::string text;
  size_t bad = 0;
  if (dos_codepage_convert(page, reinterpret_cast<const char*>(at), len, &text, &bad) < 0) {
    char why[80];
    std::snprintf(why, sizeof why, ": byte 0x%02x at character %zu has no place in UTF-8",
                  bad < len ? at[bad] : 0, bad + 1);
    *fault = "field " +
             std::string(field.fld_name, strnlen(field.fld_name, sizeof field.fld_name)) + why;
    return "";
  }
  // The test runs on the converted text, since that is what a reader sees, but the hexadecimal
  // shows the field's own bytes before conversion.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return ku_hex(at, n);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return ku_hex(at, n);
  return text;
}

// Gives one target per name, in order: row 0 is the tail, element -1 the whole field. An unknown
// name keeps row -1, so the targets are usable only when no faults come back. A fault carries its
// column counted from 1, or 0 for a missing field.
std::vector<std::pair<size_t, std::string>> ku_load_header(const std::vector<std::string>& names,
                                                           const fld* fields,
                                                           std::vector<ku_load_target>* targets) {
  std::vector<std::pair<size_t, std::string>> faults;
  const std::vector<std::string> field_names = col_field_names(fields);
  const std::vector<col_column> columns = col_columns(fields);
  const int16_t n = fields[0].fld_count;
  // Elements covered of each field row.
  std::vector<std::vector<bool>> covered(static_cast<size_t>(n) + 1);
  for (int16_t r = 1; r <= n; ++r)
    covered[static_cast<size_t>(r)].assign(static_cast<size_t>(fields[r].fld_count), false);
  bool tail = false;
  targets->clear();
  for (size_t c = 0; c < names.size(); ++c) {
    const std::string& name = names[c];
    ku_load_target t{-1, -1, name};
    // The order of the searches decides who gets a shared name: tail column, whole fields, single
    // columns, then the old tail name. Each later search runs only while the row is still unset.
    if (!tail && name == columns.back().name) {
      t.row = 0;
      tail = true;
    }
    for (int16_t r = 1; r <= n && t.row < 0; ++r)
      if (name == field_names[static_cast<size_t>(r)]) t.row = r;
    for (size_t k = 0; k + 1 < columns.size() && t.row < 0; ++k)
      if (name == columns[k].name) {
        t.row = columns[k].row;
        // Text columns and single values fill their field whole; only a column of a non-text array
        // aims at one element.
        const bool split = columns[k].type != col_type::text && fields[t.row].fld_count > 1;
        t.element = split ? columns[k].element : -1;
      }
    // "+tail" stays the tail's name where a field took it from the tail
    // column, as in the dumps made before the names were told apart.
    if (t.row < 0 && !tail && name == ku_tail_column) {
      t.row = 0;
      tail = true;
    }
    if (t.row < 0) {
      const std::string shown =
          ku_utf8_fault(name).empty()
              ? name
              : ku_hex(reinterpret_cast<const uint8_t*>(name.data()), name.size());
      faults.push_back({c + 1, ku_quoted(shown) + " is not a field of the database"});
    } else if (t.row > 0) {
      // Marking by element lets an array be named whole or piece by piece. For an array of three,
      // the whole name marks all three, and a later column for element 1 finds its mark set and is
      // reported as a repeat.
      std::vector<bool>& got = covered[static_cast<size_t>(t.row)];
      bool twice = false;
      for (size_t e = 0; e < got.size(); ++e)
        if (t.element < 0 || e == static_cast<size_t>(t.element)) {
          twice = twice || got[e];
          got[e] = true;
        }
      if (twice) faults.push_back({c + 1, "field '" + name + "' is named twice"});
    }
    targets->push_back(t);
  }
  // A single unmarked element makes the field missing. The tail is not required, and a misspelt
  // name usually yields two faults: the unknown column and the field it left uncovered.
  for (int16_t r = 1; r <= n; ++r) {
    const std::vector<bool>& got = covered[static_cast<size_t>(r)];
    if (std::find(got.begin(), got.end(), false) != got.end())
      faults.push_back({0, "field '" + field_names[static_cast<size_t>(r)] + "' is missing"});
  }
  return faults;
}

std::string ku_load_cell(const std::string& cell, const fld& field, int16_t element,
                         const ku_load_form& form, uint8_t* body) {
  // The element is parsed as a field of its own through a narrowed copy: with 4-byte elements and
  // the field at offset 10, element 2 becomes one value of length 4 at offset 18.
  if (element >= 0) {
    fld one = field;
    const int16_t size = cv_elem_size(field.fld_type);
    one.fld_count = 1;
    one.fld_length = size;
    one.fld_offset = static_cast<int16_t>(field.fld_offset + element * size);
    return ku_field_parse(cell, one, body);
  }
  // Hexadecimal cells already give the stored bytes, so they skip both the code page and the blank
  // padding.
  const bool hex = cell.size() >= 2 && cell[0] == '0' && (cell[1] == 'x' || cell[1] == 'X');
  if (cv_elem_size(field.fld_type) != 1 || hex) return ku_field_parse(cell, field, body);
  std::string text = cell;
  if (form.to_page != nullptr) {
    size_t at = 0;
    if (dos_codepage_convert(form.to_page, cell.data(), cell.size(), &text, &at) < 0)
      return "character " + std::to_string(at + 1) + " has no place in " + form.page_name;
  }
  std::string why = ku_field_parse(text, field, body);
  // Padding waits until the parse has accepted the text: its length must not exceed the field's,
  // or the unsigned difference would wrap. The converted length counts, so "ab" in a 5-byte field
  // gets three blanks from its third byte on.
  if (why.empty() && form.blank_pad)
    std::memset(body + field.fld_offset + text.size(), ' ',
                static_cast<size_t>(field.fld_length) - text.size());
  return why;
}
