// The forms of dump and load beside the record form of values.h: the
// table's columns (columns/columns.h) as CSV, JSON lines or SQL INSERTs,
// and the reading of such CSV back into records.
//
// The CSV of the columns loads back to the same bytes: a text is written
// as it is when load makes the field's bytes from it again (padded with
// blanks, or with NULs when the padding was kept), else in the 0x form of
// the field's bytes; a number or blob as in the record form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvutil/table.h"

enum class ku_form : int8_t { record, csv, jsonl, sql };

// "csv", "jsonl", "sql": the form; record for any other word.
ku_form ku_form_named(const std::string& word);

// Writes the records at the addresses at (of a data file of size bytes)
// to out in the form, with its header (the CSV's names; the SQL's CREATE
// TABLE, then the indexes at the end) unless header is false. A record
// that cannot be read or written in the form is reported and left out.
// ku_exit_ok, ku_exit_failed, or -1 (stopped at once, reported).
int ku_write_form(std::FILE* out, ku_form form, bool header, int16_t slot, ku_table* table,
                  const std::vector<int32_t>& at, int32_t size);

// ku_field_text with the text of a c field converted from the code page
// page (when not null); *fault is set for a byte that has no place in
// UTF-8.
std::string ku_field_text_in(const uint8_t* record, const fld& field, dos_codepage* page,
                             std::string* fault);

// What one column of a file to load holds: a whole field (element -1), one
// element of an array field, or the tail (row 0).
struct ku_load_target {
  int16_t row;
  int16_t element;
  std::string name;  // as the header names it
};
// Maps a header row onto the fields (fields: rows 0..n): each name is the
// tail's, a field's (told apart as col_field_names does) or a column's
// (col_columns); every field must be covered once. The faults, as (column
// 1.., or 0 for the row, text).
std::vector<std::pair<size_t, std::string>> ku_load_header(const std::vector<std::string>& names,
                                                           const fld* fields,
                                                           std::vector<ku_load_target>* targets);

// How load makes a text field's bytes: padded with blanks (the columns' CSV
// without its padding) or NULs, from UTF-8 or through a code page.
struct ku_load_form {
  bool blank_pad = false;
  dos_codepage* to_page = nullptr;  // not owned
  std::string page_name;
};
// Puts cell into the target's bytes of body. Empty on success, else why.
std::string ku_load_cell(const std::string& cell, const fld& field, int16_t element,
                         const ku_load_form& form, uint8_t* body);
