// A database as one SQL table, for schema, export and the dumps that tools
// read: the columns (columns/columns.h), the ones a command writes, the
// keys as indexes, and the SQL text around them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "columns/columns.h"
#include "kvutil/kvutil.h"

struct ku_table_key {
  int16_t k;                             // index number
  std::string label;                     // "1 (entry)" or "4"
  std::string index_name;                // the SQL index's name
  std::vector<size_t> cols;              // column numbers in key order
  bool unique = false;                   // the key is unique in the database
  std::unordered_set<std::string> seen;  // values met so far (ku_table_note_keys)
  bool repeated = false;                 // two records hold one value
};

struct ku_table {
  std::string name;  // the SQL table's name
  std::vector<fld> fields;
  std::vector<col_column> columns;
  std::vector<size_t> shown;  // the columns written, in order
  std::vector<ku_table_key> keys;
  col_dialect dialect = col_dialect::sqlite;
  bool note_keys = true;  // the walks note key values (ku_table_note_keys)
  col_decoder decoder;
  dos_codepage* codepage = nullptr;  // owned
};

// What the options of a command choose (empty: not given).
struct ku_table_choice {
  std::string sql = "sqlite";  // --sql
  std::string table;           // --table
  std::string encoding;        // --encoding
  std::string fields;          // --fields
  bool keep_padding = false;   // --keep-padding
};
// The option rows of the choices, to be appended to a command's own, and
// the choices they made (options as ku_parse left them, from row first on).
void ku_table_option_rows(std::vector<ku_option>* options, bool sql, bool fields);
ku_table_choice ku_table_chosen(const std::vector<ku_option>& options, size_t first);

// Fills table from the open database slot (db its name) and the choices.
// 0, or the exit status after a message (2 for a wrong value).
int ku_table_make(const char* command, int16_t slot, const std::string& db,
                  const ku_table_choice& choice, ku_table* table);
void ku_table_free(ku_table* table);

// Notes the key values of one record's values; sets repeated.
void ku_table_note_keys(ku_table* table, const std::vector<col_value>& values);

// Whether every column of the key is shown (its index can be made).
bool ku_key_shown(const ku_table& table, const ku_table_key& key);

// CREATE TABLE of the shown columns, ended by ";\n".
std::string ku_create_table_sql(const ku_table& table);
// CREATE [UNIQUE] INDEX of a key, ended by ";\n", with a comment line before
// it that says why it is not unique; empty, with the comment alone, for a
// key over no field. unique_holds: no two records hold one value.
std::string ku_index_sql(const ku_table& table, const ku_table_key& key, bool unique_holds,
                         bool comment = true);

// Receives the values of one record (all columns); a negative result stops
// the walk (the receiver has said why).
using ku_row_sink = int16_t (*)(void* context, const std::vector<col_value>& values);

// Walks every record of the database in file order, decodes it and hands
// it to sink (when not null), noting the key values on the way when the
// table's note_keys says so. The faults
// of records (a text that has no place in UTF-8) are reported, the first
// ones with their offsets, and the walk goes on. ku_exit_ok when every
// record was read and handed over; ku_exit_failed after a message (damage,
// faults of records, a stop by the sink: *stopped is set).
int ku_table_walk(const char* command, int16_t slot, const std::string& db, ku_table* table,
                  const char* progress_text, ku_row_sink sink, void* context, int64_t* records,
                  bool* stopped);
