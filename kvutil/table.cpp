// A database as one SQL table: the columns a command writes, its keys as
// indexes, and the SQL text of both.
#include "kvutil/table.h"

#include <algorithm>
#include <cstring>

#include "engine/data/dbcheck.h"
#include "engine/data/slots.h"
#include "engine/index/ixfile.h"
#include "kvutil/values.h"
#include "platform/codepage.h"
#include "tool/progress.h"

// The rows are found by name in ku_table_chosen, so their order is free. A command that leaves out
// sql still has choice.sql checked by ku_table_make, so the default in ku_table_choice must be a
// dialect accepted there.
void ku_table_option_rows(std::vector<ku_option>* options, bool sql, bool fields) {
  if (sql) options->push_back({"sql", 0, "", false});
  options->push_back({"table", 0, "", false});
  options->push_back({"keep-padding", 0, "", false, true});
  options->push_back({"encoding", 0, "", false});
  if (fields) options->push_back({"fields", 0, "", false});
}

// Starts at first to pass over options the command put in front of these: export has its own
// --sqlite at index 0 and passes 1. Options not given leave the defaults of the choice alone.
ku_table_choice ku_table_chosen(const std::vector<ku_option>& options, size_t first) {
  ku_table_choice choice;
  for (size_t i = first; i < options.size(); ++i) {
    const ku_option& o = options[i];
    if (!o.given) continue;
    const std::string name = o.long_name;
    if (name == "sql") choice.sql = o.value;
    if (name == "table") choice.table = o.value;
    if (name == "keep-padding") choice.keep_padding = true;
    if (name == "encoding") choice.encoding = o.value;
    if (name == "fields") choice.fields = o.value;
  }
  return choice;
}

namespace {

// The name a database is known by in SQL: its last path component.
std::string base_name(const std::string& db) {
  // "data/orders" gives "orders"; a path that ends in a separator gives an empty name.
  const size_t slash = db.find_last_of("/\\:");
  return slash == std::string::npos ? db : db.substr(slash + 1);
}

// Column numbers of a --fields list: each a column's name, a field's name
// (all its columns) or the tail's. Empty on success, else the fault.
std::string pick_columns(const std::string& list, const ku_table& t, std::vector<size_t>* shown) {
  const std::vector<std::string> field_names = col_field_names(t.fields.data());
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string name =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A column of exactly this name wins; field names are tried only when no column matches. A
    // trailing comma leaves an empty last name, which is looked up like the others.
    bool found = false;
    for (size_t c = 0; c < t.columns.size() && !found; ++c)
      if (t.columns[c].name == name) {
        shown->push_back(c);
        found = true;
      }
    // Entry 0 is passed over: fields count from 1, and a column's row is the number of the field
    // it came from.
    for (size_t r = 1; r < field_names.size() && !found; ++r)
      if (field_names[r] == name) {
        for (size_t c = 0; c < t.columns.size(); ++c)
          if (t.columns[c].row == static_cast<int16_t>(r)) shown->push_back(c);
        found = true;
      }
    if (!found) return "no field or column " + ku_quoted(name) + " (see kvutil schema)";
    if (comma == std::string::npos) return "";
    start = comma + 1;
  }
}

}  // namespace

int ku_table_make(const char* command, int16_t slot, const std::string& db,
                  const ku_table_choice& choice, ku_table* t) {
  const fld* rows = db_field_table(slot);
  // Row 0 holds the count, so a table of 3 fields copies 4 rows. The columns are built from this
  // copy, not from the slot's rows, as both commands go on using the table after ku_peek_close.
  t->fields.assign(rows, rows + rows[0].fld_count + 1);
  t->columns = col_columns(t->fields.data());
  t->name = !choice.table.empty() ? choice.table : base_name(db);
  const std::string& sql = choice.sql;
  if (sql != "sqlite" && sql != "postgres") {
    ku_fail(command, "--sql " + ku_quoted(sql) + ": sqlite or postgres");
    return ku_exit_usage;
  }
  t->dialect = sql == "postgres" ? col_dialect::postgres : col_dialect::sqlite;
  t->decoder.keep_padding = choice.keep_padding;
  if (!choice.encoding.empty()) {
    t->codepage = dos_codepage_open(choice.encoding.c_str(), true);
    if (t->codepage == nullptr) {
      ku_fail(command, "--encoding " + ku_quoted(choice.encoding) +
                           ": no such code page (iconv --list names them)");
      return ku_exit_usage;
    }
    t->decoder.codepage = t->codepage;
  }
  if (!choice.fields.empty()) {
    const std::string fault = pick_columns(choice.fields, *t, &t->shown);
    if (!fault.empty()) {
      ku_fail(command, "--fields: " + fault);
      return ku_exit_usage;
    }
  } else {
    for (size_t c = 0; c < t->columns.size(); ++c) t->shown.push_back(c);
  }
  if (db_select(slot) < 0) return ku_exit_failed;
  for (int32_t k = 1; k < db_cur->db_ixcount; ++k) {
    const ix_slot* ix = db_cur->db_ix[k];
    if (ix == nullptr) continue;
    ku_table_key key;
    key.k = static_cast<int16_t>(k);
    const char* name = db_key_name(slot, key.k);
    const bool named = name != nullptr && name[0] != '\0';
    key.label = std::to_string(k) + (named ? std::string(" (") + name + ")" : "");
    // Key 2 of table orders, named byname, gets the label "2 (byname)" and the index
    // orders_byname; without a name these are "2" and orders_key2.
    key.index_name = t->name + "_" + (named ? std::string(name) : "key" + std::to_string(k));
    key.cols = col_key_columns(t->columns, ix->ix_fields);
    key.unique = ix->ix_unique != 0;
    t->keys.push_back(std::move(key));
    // The loop reads db_cur again for its condition and its next key, so the slot is selected anew
    // instead of relying on the calls above to have left it selected.
    if (db_select(slot) < 0) return ku_exit_failed;
  }
  return 0;
}

// The decoder shares the code page pointer, so both are cleared. Names, columns and keys stay:
// export still prints the table's name after this.
void ku_table_free(ku_table* t) {
  dos_codepage_close(t->codepage);
  t->codepage = nullptr;
  t->decoder.codepage = nullptr;
}

// Expects a value for each column of the table, not only the shown ones, since key.cols holds
// column numbers. Keeps one string per distinct key value in memory; export switches this off
// through note_keys and lets SQLite find the repeats.
void ku_table_note_keys(ku_table* t, const std::vector<col_value>& values) {
  std::string value;
  for (ku_table_key& key : t->keys) {
    if (!key.unique || key.repeated || key.cols.empty()) continue;
    // Values as SQL compares them: kind, then the bytes; 0.0 and -0.0 are one.
    value.clear();
    for (size_t c : key.cols) {
      const col_value& v = values[c];
      value += static_cast<char>(v.kind);
      if (v.kind == col_kind::integer) {
        value.append(reinterpret_cast<const char*>(&v.integer), sizeof v.integer);
      } else if (v.kind == col_kind::real) {
        const double d = v.real == 0 ? 0.0 : v.real;
        value.append(reinterpret_cast<const char*>(&d), sizeof d);
      } else {
        // The size in front keeps neighbouring values apart: "ab","c" and "a","bc" would both join
        // to "abc", but become 2:ab1:c and 1:a2:bc (kind bytes left out).
        value.append(std::to_string(v.size)) += ':';
        value.append(reinterpret_cast<const char*>(v.bytes), v.size);
      }
    }
    // One repeat settles the question, so the set is emptied and later records skip this key.
    if (!key.seen.insert(value).second) {
      key.repeated = true;
      key.seen.clear();
    }
  }
}

// An index cannot name a column the table lacks, so one hidden column hides the key. A key without
// columns counts as shown, which lets schema print the note about it.
bool ku_key_shown(const ku_table& t, const ku_table_key& key) {
  for (size_t c : key.cols)
    if (std::find(t.shown.begin(), t.shown.end(), c) == t.shown.end()) return false;
  return true;
}

std::string ku_create_table_sql(const ku_table& t) {
  std::string sql = "CREATE TABLE " + col_quote(t.name) + " (\n";
  for (size_t i = 0; i < t.shown.size(); ++i) {
    const col_column& c = t.columns[t.shown[i]];
    ((((sql += "  ") += col_quote(c.name)) += ' ') += col_sql_type(c, t.dialect)) +=
        i + 1 < t.shown.size() ? ",\n" : "\n";
  }
  return sql + ");\n";
}

// The caller says whether uniqueness holds: schema knows it from the walk, while export first
// tries true and falls back to false when SQLite reports a repeat. For a key that is not unique
// the argument changes nothing.
std::string ku_index_sql(const ku_table& t, const ku_table_key& key, bool unique_holds,
                         bool comment) {
  std::string note;
  if (key.cols.empty())
    note = "-- index " + key.label + " names no field: no SQL index\n";
  else if (!key.unique)
    note = "-- index " + key.label + " is not unique\n";
  else if (!unique_holds)
    note = "-- index " + key.label +
           " is unique, but records hold equal keys (the format allows it): a plain index\n";
  std::string sql = comment ? note : "";
  // Without columns there is no statement: the result is the note alone, or empty when comment is
  // false.
  if (key.cols.empty()) return sql;
  sql += key.unique && unique_holds ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  ((sql += col_quote(key.index_name)) += " ON ") += col_quote(t.name) += " (";
  for (size_t i = 0; i < key.cols.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += col_quote(t.columns[key.cols[i]].name);
  }
  return sql + ");\n";
}

namespace {

constexpr long shown_faults = 20;

struct walk_context {
  const char* command;
  ku_table* table;
  ku_row_sink sink;
  void* context;
  std::vector<col_value> values;
  int64_t records = 0;
  long faults = 0;
  bool stopped = false;
  progress_line* progress;
};

// A record that cannot be decoded still returns 1, so the walk goes on and counts further faults;
// it is neither counted in records, noted for the keys nor given to the sink.
int16_t visit_record(void* context, const db_rec* rec) {
  auto* w = static_cast<walk_context*>(context);
  ku_table* t = w->table;
  const std::string fault =
      col_decode(t->columns, rec->body, static_cast<size_t>(rec->lng), &t->decoder, &w->values);
  if (!fault.empty()) {
    // The count is compared before it grows: faults 1 to 20 are printed, the 21st is only counted.
    if (w->faults++ < shown_faults) {
      progress_end(w->progress);
      ku_fail(w->command, "record at offset " + std::to_string(rec->addr) + ": " + fault);
    }
    return 1;
  }
  ++w->records;
  if (t->note_keys) ku_table_note_keys(t, w->values);
  // Without a sink, as for schema, the walk only checks the text and notes the keys. The values
  // are reused for the next record, so a sink must be done with them when it returns.
  if (w->sink != nullptr && w->sink(w->context, w->values) < 0) {
    w->stopped = true;
    return -1;
  }
  return 1;
}

}  // namespace

int ku_table_walk(const char* command, int16_t slot, const std::string& db, ku_table* table,
                  const char* progress_text, ku_row_sink sink, void* context, int64_t* records,
                  bool* stopped) {
  progress_line progress;
  progress_start(&progress, progress_text);
  // Filled by position: a field added to walk_context in the middle shifts the ones after it.
  walk_context w{command, table, sink, context, {}, 0, 0, false, &progress};
  db_walk_state walk;
  const int16_t r = db_walk(slot, visit_record, &w, progress_show, &progress, &walk);
  progress_end(&progress);
  *records = w.records;
  *stopped = w.stopped;
  // Tested before r, so that a stop asked for by the sink is not reported as a read error. The
  // sink keeps its own reason, which export prints.
  if (w.stopped) return ku_exit_failed;
  if (r < 0) {
    ku_fail_file(db + ".dat", "cannot be read", r);
    return ku_exit_failed;
  }
  if (walk.end != db_walk_clean) {
    ku_fail_file(db + ".dat", "damaged at offset " + std::to_string(walk.stop) +
                                  " (see kvutil check and kvutil salvage)");
    return ku_exit_failed;
  }
  // By now the sink has had the rows that did decode, so the caller must throw its output away on
  // failure, as export does. With 23 faults, 20 were printed, one line tells of the other 3, and
  // the last gives the total.
  if (w.faults > 0) {
    if (w.faults > shown_faults)
      ku_fail(command, ku_counted(w.faults - shown_faults, "more fault") + " not shown");
    ku_fail(command, ku_counted(w.faults, "record") + " with text that has no place in UTF-8" +
                         (table->codepage == nullptr ? "" : " (another --encoding?)"));
    return ku_exit_failed;
  }
  return ku_exit_ok;
}
