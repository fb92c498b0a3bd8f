// kvutil load and dump: records in and out as CSV.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "columns/columns.h"
#include "engine/data/dbcheck.h"
#include "engine/data/dbfile.h"
#include "engine/data/journal.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/db/ixcheck.h"
#include "engine/index/ixfile.h"
#include "engine/storage/vf.h"
#include "kvutil/forms.h"
#include "kvutil/kvutil.h"
#include "kvutil/loadspill.h"
#include "kvutil/values.h"
#include "platform/codepage.h"
#include "platform/dos.h"
#include "tool/progress.h"

namespace {

// Faults shown before the rest are only counted.
constexpr int shown_faults = 20;

// The field table of an open database, rows 0..n, copied so that it
// outlives the open.
std::vector<fld> field_table(int16_t slot) {
  const fld* rows = db_field_table(slot);
  return std::vector<fld>(rows, rows + rows[0].fld_count + 1);
}

// ---- load ------------------------------------------------------------------

// What the reading of the file to load found. It checks every row and
// counts what the append will write, which the journal must know before
// the first record, and keeps the records in a spool (loadspill.h) that the
// append writes from: the file is read once, standard input as any other,
// and a large file takes no more memory than a small one.
struct parsed {
  ku_body_spool spool;  // fixed part (memory form) + tail of each record
  long faults = 0;
  int64_t records = 0;
  int64_t bytes = 0;   // the records' headers and bodies
  int16_t failed = 0;  // the spool's code when it could not keep the records (reported)
};

// The name a file is shown by: "-" is standard input.
std::string shown_name(const std::string& file) { return file == "-" ? "standard input" : file; }

// FILE:LINE[:COLUMN]: [field NAME: ]why, the form editors jump to.
void fault(parsed* p, const std::string& file, long line, size_t column, const std::string& name,
           const std::string& why) {
  if (p->faults++ >= shown_faults) return;
  // Appended piece by piece: GCC 12 at -O3 warns about the inlined copies of
  // a literal + string chain.
  std::string where = shown_name(file);
  (where += ':') += std::to_string(line);
  if (column > 0) (where += ':') += std::to_string(column);
  if (!name.empty()) (where += ": field ") += name;
  std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
}

// Why a header row names no field: most often another separator, said once
// instead of a fault for every name.
std::string no_field_named(const std::vector<std::string>& cells, const std::vector<fld>& fields,
                           char delimiter) {
  std::string why = "the header row names no field of the database (its names, such as '" +
                    std::string(fields[1].fld_name) + "', in any order)";
  std::string text;
  for (const std::string& c : cells) text += c;
  for (char other : {';', '\t', ','}) {
    if (other == delimiter || text.find(other) == std::string::npos) continue;
    const std::string shown = other == '\t' ? "tab" : std::string(1, other);
    return why + "; its values seem separated by " + ku_quoted(shown) + ": give --delimiter " +
           ku_quoted(shown);
  }
  return why;
}

// The CSV file to load, open: standard input for "-", else only a regular
// file by name (a pipe or a device would keep the load waiting).
struct csv_input {
  std::string file;
  std::FILE* in = nullptr;
  bool piped = false;
  long size = 0;  // unknown for standard input: no share is shown
};

// Opens input->file. false after telling why it cannot be read.
bool open_csv(csv_input* input) {
  input->piped = input->file == "-";
  input->in = input->piped ? stdin : dos_open_stream(input->file.c_str());
  if (input->in == nullptr) {
    ku_fail_file(input->file, dos_last_reason());
    return false;
  }
  if (!input->piped) {
    std::fseek(input->in, 0, SEEK_END);
    input->size = std::ftell(input->in);
    std::fseek(input->in, 0, SEEK_SET);
  }
  return true;
}

// Closes what open_csv opened and tells a read that failed on the way.
// false when one did.
bool close_csv(const csv_input& input) {
  const bool failed = std::ferror(input.in) != 0;
  const int why = errno;
  if (!input.piped) std::fclose(input.in);
  if (failed) ku_fail_file(shown_name(input.file), std::strerror(why));
  return !failed;
}

// The header row: every field once, in any order, and perhaps the tail.
// What each column holds goes to *columns; false after a fault of the row.
bool read_header(ku_csv_reader* reader, const std::string& file, const std::vector<fld>& fields,
                 const ku_load_form& form, parsed* out, std::vector<ku_load_target>* columns) {
  ku_csv_row row;
  const int got = ku_csv_read(reader, &row);
  if (got <= 0) {
    fault(out, file, row.line, 0, "",
          got == 0 ? "empty file: a header row naming the fields is needed"
                   : "a quoted value never ends");
    return false;
  }
  // A byte order mark some editors put in front of UTF-8 text is no part of a name.
  if (!row.cells.empty() && row.cells[0].rfind("\xEF\xBB\xBF", 0) == 0) row.cells[0].erase(0, 3);
  const auto header_faults = ku_load_header(row.cells, fields.data(), columns);
  // A row that names nothing is most often split at another separator:
  // one fault that says so instead of one for every name.
  if (std::none_of(columns->begin(), columns->end(),
                   [](const ku_load_target& t) { return t.row >= 0; })) {
    fault(out, file, row.line, 0, "", no_field_named(row.cells, fields, form.delimiter));
    return false;
  }
  if (row.stray_quote > 0)
    fault(out, file, row.line, row.stray_quote, "", ku_csv_stray_quote_fault);
  for (const auto& [column, why] : header_faults) fault(out, file, row.line, column, "", why);
  return out->faults == 0;
}

std::string column_name(const std::vector<ku_load_target>& columns, size_t c) {
  return c < columns.size() ? columns[c].name : "";
}

// The record of one data row into *body (the fixed part, then the tail).
// false after a fault of each value that is wrong.
bool row_body(const ku_csv_row& row, const std::string& file, const std::vector<fld>& fields,
              const ku_load_form& form, const std::vector<ku_load_target>& columns, parsed* out,
              std::vector<uint8_t>* body) {
  const auto reclen = static_cast<size_t>(fields[0].fld_length);
  body->assign(reclen, 0);
  std::vector<uint8_t> tail;
  bool good = true;
  for (size_t c = 0; c < row.cells.size(); ++c) {
    const std::string& cell = row.cells[c];
    const int r = columns[c].row;
    std::string why = ku_utf8_fault(cell);
    if (why.empty())
      why = r > 0 ? ku_load_cell(cell, fields[static_cast<size_t>(r)], columns[c].element, form,
                                 body->data())
                  : ku_tail_parse(cell, db_body_room - 1 - reclen, &tail);
    if (!why.empty()) {
      fault(out, file, row.line, c + 1, column_name(columns, c), why);
      good = false;
    }
  }
  body->insert(body->end(), tail.begin(), tail.end());
  return good;
}

// A record read: counted and spooled. false when the spool failed.
bool take_body(const std::vector<uint8_t>& body, long line, parsed* out) {
  ++out->records;
  out->bytes += rhd_size + static_cast<int64_t>(body.size());
  out->failed = ku_spool_add(&out->spool, body.data(), body.size(), line);
  return out->failed == 0;
}

// Reads and checks the whole file. false when it cannot be read at all.
bool parse_csv(const std::string& file, const std::vector<fld>& fields, const ku_load_form& form,
               parsed* out) {
  csv_input input{file};
  if (!open_csv(&input)) return false;
  ku_csv_reader reader;
  reader.in = input.in;
  reader.delimiter = form.delimiter;
  std::vector<ku_load_target> columns;  // what each column holds
  if (!read_header(&reader, file, fields, form, out, &columns)) return close_csv(input);

  progress_line progress;
  progress_start(&progress, "kvutil load: file read");
  ku_csv_row row;
  std::vector<uint8_t> body;
  int got = 0;
  while ((got = ku_csv_read(&reader, &row)) != 0) {
    if (got < 0) {
      fault(out, file, row.line, 0, "", "a quoted value never ends");
      break;
    }
    if (row.stray_quote > 0) {
      fault(out, file, row.line, row.stray_quote, column_name(columns, row.stray_quote - 1),
            ku_csv_stray_quote_fault);
      continue;
    }
    if (row.cells.size() != columns.size()) {
      // A last line that is empty is only the end of the file.
      if (row.cells.size() == 1 && row.cells[0].empty() && reader.ended) break;
      fault(out, file, row.line, 0, "",
            std::to_string(row.cells.size()) + " values, the header names " +
                std::to_string(columns.size()));
      continue;
    }
    if (!row_body(row, file, fields, form, columns, out, &body)) continue;
    if (!take_body(body, row.line, out)) break;
    if (out->records % 4096 == 0 && input.size > 0)
      progress_show(&progress, std::ftell(input.in), input.size);
  }
  progress_end(&progress);
  return close_csv(input);
}

// The keys of one unique index that records hold, numbered by their
// places: first those of the data file's records, then those of the bodies
// loaded, in order. Where each came from follows from its place, so nothing
// is held for it but the rare body whose key could not be made. Kept in
// sorted runs (loadspill.h) in a bounded memory, the rest in a temporary
// file, and merged once to find the repeated keys.
struct held_keys {
  int16_t slot;
  int16_t k;
  ku_key_runs runs;
  int32_t file_keys = 0;              // of the keys, the data file's
  std::vector<int32_t> keyless = {};  // the bodies without a key, ascending
};

// The unique indexes' keys, and the file their runs spill to.
struct unique_keys {
  std::vector<held_keys> indexes;
  ku_temp_file file;
  std::vector<uint8_t> key;  // room for one key
};

// The key of index k made from a body (memory form) after the keys held:
// from is the body's number, or -1 for a record of the data file. 0, or a
// code when the key could not be kept.
int16_t add_key(unique_keys* keys, held_keys* held, const uint8_t* body, int32_t from) {
  // ix_put_key ends the key with a zero byte.
  keys->key.resize(held->runs.keylen + 1);
  if (db_select_ix(held->slot, held->k) < 0 || ix_put_key(body, keys->key.data(), 1) < 0) {
    if (from >= 0) held->keyless.push_back(from);
    return 0;
  }
  if (from < 0) ++held->file_keys;
  return ku_keys_add(&held->runs, &keys->file, keys->key.data());
}

// The number of the body whose key is key i of held (i past the data file's).
int32_t body_of(const held_keys& held, int32_t i) {
  int32_t body = i - held.file_keys;
  for (int32_t without : held.keyless) {
    if (without > body) break;
    ++body;
  }
  return body;
}

int16_t note_keys(void* context, const db_rec* rec) {
  auto* keys = static_cast<unique_keys*>(context);
  for (held_keys& held : keys->indexes)
    if (const int16_t r = add_key(keys, &held, rec->body, -1); r < 0) return r;
  return 1;
}

// The unique indexes of an open database, with no key gathered yet: the
// append's walk gathers what the data file holds (note_keys).
void unique_indexes(int16_t slot, const std::string& db, unique_keys* keys) {
  keys->file.db = db;
  if (db_select(slot) < 0) return;
  for (int32_t k = 1; k < db_cur->db_ixcount; ++k)
    if (db_cur->db_ix[k] != nullptr && db_cur->db_ix[k]->ix_unique) {
      held_keys held{slot, static_cast<int16_t>(k), {}, 0, {}};
      held.runs.keylen = static_cast<size_t>(db_cur->db_ix[k]->ix_keylen);
      keys->indexes.push_back(std::move(held));
    }
  // One memory shared by all of them.
  for (held_keys& held : keys->indexes)
    held.runs.memory = std::max<size_t>(4 << 10, ku_load_memory() / keys->indexes.size());
}

// The first of the repeated keys in the order they are told, (body,
// position of the index), and how many there are in all.
struct repeats {
  std::priority_queue<std::pair<int32_t, size_t>> first;  // the latest on top
  long count = 0;
};

void note_repeat(repeats* out, int32_t body, size_t position) {
  ++out->count;
  out->first.emplace(body, position);
  if (out->first.size() > static_cast<size_t>(shown_faults)) out->first.pop();
}

// The warnings, one a line, of each body whose key in a unique index some
// record already holds (one in the data file, gathered by the append's walk,
// or one before it in the file loaded). It is stored all the same: a unique
// key never refused equal values, and files rely on it. Told after the
// records are appended. The bodies' keys are in keys (the append adds them
// as it writes), their lines in spool. *code: a failure to read the keys or
// the spool back (reported).
std::string unique_warnings(int16_t slot, const std::string& file, ku_body_spool* spool,
                            unique_keys* keys, int16_t* code) {
  repeats found;
  for (size_t j = 0; j < keys->indexes.size() && *code == 0; ++j) {
    held_keys& held = keys->indexes[j];
    *code = ku_keys_repeated(&held.runs, &keys->file, [&](int32_t place) {
      if (place >= held.file_keys) note_repeat(&found, body_of(held, place), j);
    });
  }
  if (*code < 0) return "";
  // In the order of the file loaded, and for a body in the indexes' order.
  std::vector<std::pair<int32_t, size_t>> repeated;
  for (; !found.first.empty(); found.first.pop()) repeated.push_back(found.first.top());
  std::reverse(repeated.begin(), repeated.end());
  // The lines of those told, from the spool.
  std::vector<long> lines(repeated.size());
  if (!repeated.empty()) {
    int32_t body = 0;
    size_t next = 0;
    const int16_t r = ku_spool_each(spool, [&](const uint8_t*, size_t, long line) -> int16_t {
      for (; next < repeated.size() && repeated[next].first == body; ++next) lines[next] = line;
      ++body;
      return next < repeated.size() ? 1 : 0;
    });
    if (r < 0) {
      *code = r;
      return "";
    }
  }
  std::string warnings;
  for (size_t w = 0; w < repeated.size(); ++w) {
    const size_t j = repeated[w].second;
    const int16_t k = keys->indexes[j].k;
    const char* name = db_key_name(slot, k);
    const std::string label = name != nullptr && name[0] != '\0'
                                  ? std::to_string(k) + " (" + name + ")"
                                  : std::to_string(k);
    ((warnings += shown_name(file)) += ':') += std::to_string(lines[w]);
    ((warnings += ": warning: index ") += label) +=
        " is unique and a record holds this key already; appended all the same\n";
  }
  db_select(slot);
  if (found.count > shown_faults)
    (((warnings += "kvutil: ") += shown_name(file)) += ": ") +=
        ku_counted(found.count - shown_faults, "more warning") + " not shown\n";
  return warnings;
}

// Not a code: the append stopped for a Ctrl-C.
constexpr int16_t stopped = 2;

// How an append ended, when it did not write every record.
enum class undone {
  no,         // all written and committed, or refused before anything was written
  untouched,  // failed before the first byte of the data file changed
  yes,        // stopped, and the data file is as it was before
  left_over,  // stopped, and the undo failed too: the journal is left for the next writer
};

// Appends the bodies behind the last record of a sound data file (beyond a
// torn tail, once it is sealed), all or none: under a journal (see
// engine/data/journal.h) that a failure, Ctrl-C or a kill leaves to undo the
// append. 1, 0 refused (with the reason), or a code (130 for Ctrl-C is the
// caller's: *interrupted is set).
// The walk that finds where the records end also gathers the keys of the
// unique indexes in keys, and the writing adds the bodies' keys.
int16_t append(int16_t slot, parsed* input, int32_t* records, std::string* refusal, undone* how,
               bool* interrupted, unique_keys* keys, bool* journal_left) {
  *how = undone::no;
  *journal_left = false;
  db_walk_state walk;
  int16_t r =
      db_walk(slot, keys->indexes.empty() ? nullptr : note_keys, keys, nullptr, nullptr, &walk);
  if (r < 0) return r;
  const dhd& h = db_cur->db_hdr;
  if (walk.end != db_walk_clean || db_records_lost(h, walk)) {
    *refusal = "the data file is damaged (see kvutil check); nothing was written";
    return 0;
  }
  // The bytes of an append that never finished (a torn tail) become one
  // free block before the journal takes the file's size, so that an undo,
  // which only cuts the file back to that size, keeps them free: new records
  // written over them and then undone would otherwise be left behind them.
  // The block changes no record, and the commit's sync of the data file
  // comes before the header takes the new end.
  const int32_t sealed = walk.torn <= 0 ? 0 : walk.torn > rhd_size ? walk.torn : rhd_size;
  const int64_t need = walk.stop + sealed + input->bytes;
  if (need > INT32_MAX) {
    *refusal = "the records would not fit a data file of 2 GB; nothing was written";
    return 0;
  }
  db_journal journal;
  *interrupted = dos_interrupted();
  if (!*interrupted && sealed > 0 && (r = db_select(slot)) >= 0) {
    int16_t lock = 0;
    r = db_put_rhd(static_cast<int16_t>(-(sealed - rhd_size)), &lock, 0, 0,
                   static_cast<int32_t>(walk.stop));
  }
  const auto records_after = walk.records + static_cast<int32_t>(input->records);
  if (*interrupted || r < 0 || (r = db_select(slot)) < 0 ||
      (r = db_journal_begin(&journal, records_after, static_cast<int32_t>(need))) < 0) {
    *how = undone::untouched;
    return *interrupted ? 1 : r;
  }
  auto position = static_cast<int32_t>(walk.stop + sealed);
  progress_line progress;
  progress_start(&progress, "kvutil load: records written");
  int32_t written = 0;
  auto write = [&](const uint8_t* body, size_t size, long) -> int16_t {
    if (dos_interrupted()) {
      *interrupted = true;
      return stopped;
    }
    int16_t w = db_select(slot);
    if (w < 0) return w;
    const auto total = static_cast<uint16_t>(size);
    int16_t lock = 0;
    if ((w = db_put_rhd(static_cast<int16_t>(total), &lock, 0, 1, position)) < 0) return w;
    const int32_t put = db_cur->db_hdr.dh_convert
                            ? db_put_record(body, total, position + rhd_size)
                            : db_put_bytes(body, position + rhd_size, total, db_cur->db_file);
    if (put < 0) return static_cast<int16_t>(put);
    for (held_keys& index : keys->indexes)
      if ((w = add_key(keys, &index, body, written)) < 0) return w;
    position += rhd_size + total;
    if (written++ % 4096 == 0) progress_show(&progress, written, input->records);
    return 1;
  };
  r = ku_spool_each(&input->spool, write);
  if (r == stopped) r = 1;
  // The commit writes out the cache and waits for the disk: the line says so
  // until it is done.
  progress_phase(&progress, "kvutil load: writing to the disk");
  // Past this point a Ctrl-C waits for the commit to end.
  if (r >= 0 && !*interrupted && dos_interrupted()) *interrupted = true;
  if (r >= 0 && db_select(slot) < 0) r = kv_bad_slot;
  if (r < 0 || *interrupted) {
    progress_end(&progress);
    if (db_select(slot) >= 0 && db_journal_undo(&journal) >= 0)
      *how = undone::yes;
    else
      *how = undone::left_over;
    return r < 0 ? r : 1;
  }
  r = db_journal_commit(&journal);
  progress_end(&progress);
  if (r < 0) {
    *how = journal.open ? undone::left_over : undone::yes;
    return r;
  }
  *journal_left = journal.left;
  *records = db_cur->db_hdr.dh_numrecs;
  return 1;
}

// ---- dump ------------------------------------------------------------------

// Records to dump in order, and the first fault found in the index walked.
struct address_list {
  std::vector<int32_t> at;
  std::string finding;
};

int16_t note_address(void* context, const db_rec* rec) {
  static_cast<address_list*>(context)->at.push_back(rec->addr);
  return 1;
}

void note_leaf(void* context, int32_t recaddr) {
  static_cast<address_list*>(context)->at.push_back(recaddr);
}

void note_finding(void* context, int16_t, int32_t, const char* text) {
  auto* list = static_cast<address_list*>(context);
  if (list->finding.empty()) list->finding = text;
}

// What an order or the writing returns when the dump stops at once (the
// fault reported); other results are the status the dump ends with.
constexpr int dump_stopped = -1;

// Fills list in the order of index `which` (its number or its name).
// dump_stopped when there is no such index or it is damaged.
int index_order(int16_t slot, const std::string& which, progress_line* progress,
                address_list* list) {
  int16_t k = 0;
  bool digits = !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
  if (digits && which.size() <= 5 && std::stol(which) <= INT16_MAX)
    k = static_cast<int16_t>(std::stol(which));
  else if (!digits)
    k = ix_by_name(slot, which.c_str());
  ix_check_info info;
  int16_t r =
      k > 0 ? ix_check(slot, k, 0, note_finding, list, progress_show, progress, note_leaf, &info)
            : (k < 0 ? k : kv_no_index);
  if (r == 0) return ku_exit_ok;
  progress_end(progress);
  if (r < 0)
    ku_fail("dump", "no index '" + which + "'", r);
  else
    ku_fail("dump", list->finding + "; run kvgen build first");
  return dump_stopped;
}

// Fills list in the order of the data file db.dat, whose size is size.
// Damage ends the walk: the records before it are dumped all the same.
int file_order(int16_t slot, const std::string& db, int32_t size, progress_line* progress,
               address_list* list) {
  db_walk_state walk;
  int16_t r = size < 0 ? static_cast<int16_t>(size)
                       : db_walk(slot, note_address, list, progress_show, progress, &walk);
  if (r < 0) {
    progress_end(progress);
    ku_fail_file(db + ".dat", "cannot be read", r);
    return dump_stopped;
  }
  if (walk.end == db_walk_clean) return ku_exit_ok;
  progress_end(progress);
  ku_fail_file(db + ".dat", "damaged at offset " + std::to_string(walk.stop) +
                                "; the records before it are dumped (see kvutil check)");
  progress_start(progress, "kvutil dump: records found");
  return ku_exit_failed;
}

// Whether a record of list has a tail behind its fixed part of reclen bytes.
bool some_tail(int16_t slot, const address_list& list, int16_t reclen) {
  for (int32_t addr : list.at) {
    int16_t lng = 0;
    if (db_select(slot) >= 0 && db_get_rhd(&lng, nullptr, nullptr, addr) >= 0 && lng > reclen)
      return true;
  }
  return false;
}

// Writes the CSV to standard output: the field names, then one row per
// record of list (of a data file of size bytes). A record that cannot be
// read is reported and the rest are written.
int write_csv(int16_t slot, const std::vector<fld>& fields, const address_list& list, int32_t size,
              dos_codepage* page, progress_line* progress) {
  const int16_t n = fields[0].fld_count;
  const int16_t reclen = fields[0].fld_length;
  auto* body = static_cast<uint8_t*>(vf_alloc(db_body_room));
  if (body == nullptr) {
    ku_fail("dump", "out of memory", kv_no_mem);
    return dump_stopped;
  }
  // A tail column only when some record has a tail.
  const bool tails = some_tail(slot, list, reclen);
  // The fields' names told apart as load tells them apart.
  std::vector<std::string> cells = col_field_names(fields.data());
  cells.erase(cells.begin());
  if (tails) cells.push_back(col_columns(fields.data()).back().name);
  ku_csv_write(stdout, cells);

  int status = ku_exit_ok;
  progress_start(progress, "kvutil dump: records written");
  for (size_t i = 0; i < list.at.size(); ++i) {
    db_rec rec;
    int16_t r = db_read_at(slot, list.at[i], size, body, &rec);
    if (r <= 0) {
      progress_end(progress);
      ku_fail("dump",
              "no record in use at offset " + std::to_string(list.at[i]) + " (see kvutil check)",
              static_cast<int16_t>(r < 0 ? r : 0));
      status = ku_exit_failed;
      continue;
    }
    cells.clear();
    std::string fault;
    for (int f = 1; f <= n && fault.empty(); ++f)
      cells.push_back(ku_field_text_in(body, fields[static_cast<size_t>(f)], page, &fault));
    if (!fault.empty()) {
      progress_end(progress);
      ku_fail("dump", "record at offset " + std::to_string(list.at[i]) + ": " + fault);
      status = ku_exit_failed;
      continue;
    }
    if (tails)
      cells.push_back(
          rec.lng > reclen ? ku_hex(body + reclen, static_cast<size_t>(rec.lng - reclen)) : "");
    ku_csv_write(stdout, cells);
    if (std::ferror(stdout)) break;  // reported as the program ends
    if (i % 4096 == 0)
      progress_show(progress, static_cast<int64_t>(i), static_cast<int64_t>(list.at.size()));
  }
  progress_end(progress);
  vf_free(body);
  return status;
}

}  // namespace

// The --delimiter value: one character, or the word "tab". 0 when neither.
char delimiter_of(const ku_option& o) {
  if (!o.given) return ',';
  if (o.value == "tab" || o.value == "\\t") return '\t';
  if (o.value.size() != 1 || o.value[0] == '"' || o.value[0] == '\n' || o.value[0] == '\r')
    return 0;
  return o.value[0];
}

namespace {

// The form of load's options (--delimiter, --format, --keep-padding,
// --encoding). -1 when they are sound, else the exit status after saying
// why. A code page opened here is closed by the caller.
int load_form_of(const std::vector<ku_option>& options, ku_load_form* form) {
  form->delimiter = delimiter_of(options[3]);
  if (form->delimiter == 0) {
    ku_fail("load", "--delimiter takes one character (not a quote or a line break), or tab");
    return ku_exit_usage;
  }
  if (options[0].given && options[0].value != "csv") {
    ku_fail("load", "--format " + ku_quoted(options[0].value) + ": load reads csv");
    return ku_exit_usage;
  }
  // The columns' CSV without its padding is padded with blanks again.
  form->blank_pad = options[0].given && !options[1].given;
  if (options[2].given) {
    form->page_name = options[2].value;
    form->to_page = dos_codepage_open(form->page_name.c_str(), false);
    if (form->to_page == nullptr) {
      ku_fail("load", "--encoding " + ku_quoted(form->page_name) +
                          ": no such code page (iconv --list names them)");
      return ku_exit_usage;
    }
  }
  return -1;
}

// What an append that did not take every record left, told; its exit status.
int tell_undone(const std::string& db, int16_t r, undone how, bool interrupted) {
  const std::string dat = db + ".dat";
  if (r < 0) ku_fail_write(dat, "writing the records failed", r);
  if (interrupted) ku_fail_file(dat, "interrupted");
  if (how == undone::untouched)
    ku_fail_file(dat, "nothing was written");
  else if (how == undone::yes)
    ku_fail_file(dat, "the load was undone: " + dat + " holds the records it held before");
  else
    ku_fail_file(dat, "the load could not be undone now; " + ku_journal_name(db) +
                          " stays, and the next kvgen build or kvutil load of " + db +
                          " undoes it");
  return interrupted && r >= 0 ? ku_exit_interrupted : ku_exit_failed;
}

// After the commit: what failed then takes no record away, and is a
// warning (the journal left, the close).
void tell_committed(const std::string& db, const std::string& journal, int16_t closed) {
  if (!journal.empty())
    ku_fail_file(journal,
                 "warning: the records are in, but the journal could not be removed; the next "
                 "kvgen build or kvutil load of " +
                     db + " removes it");
  if (closed < 0)
    ku_fail_file(db + ".dat",
                 "warning: the records are in, but closing the database failed (its user count "
                 "may be off until the next open)",
                 closed);
}

// The records of a checked file appended to db under its journal, and
// told. The exit status.
int write_load(const std::string& db, const std::string& password, const std::string& file,
               parsed* input) {
  const int16_t slot = db_open(db.c_str(), "w", password.c_str(), "e", "r");
  if (slot < 0) {
    ku_fail_open(db, " for writing", slot);
    return ku_exit_failed;
  }
  ku_tell_kept_journal(slot);
  unique_keys keys;
  unique_indexes(slot, db, &keys);
  int32_t records = 0;
  std::string refusal;
  undone how = undone::no;
  bool interrupted = false, journal_left = false;
  // A Ctrl-C from here on undoes the load, or waits for its commit.
  dos_catch_interrupt();
  const int16_t r =
      append(slot, input, &records, &refusal, &how, &interrupted, &keys, &journal_left);
  int16_t compared = 0;
  const std::string warnings = r > 0 && how == undone::no
                                   ? unique_warnings(slot, file, &input->spool, &keys, &compared)
                                   : "";
  ku_temp_close(&input->spool.file);
  ku_temp_close(&keys.file);
  const std::string journal = journal_left ? db_slots[slot].db_jnlname : "";
  const int16_t closed = db_close(slot);
  dos_default_interrupt();
  if (how != undone::no) return tell_undone(db, r, how, interrupted);
  if (r < 0) {
    ku_fail_write(db + ".dat", "writing the records failed", r);
    return ku_exit_failed;
  }
  if (r == 0) {
    ku_fail_file(db + ".dat", refusal);
    return ku_exit_failed;
  }
  tell_committed(db, journal, closed);
  if (compared < 0)
    ku_fail_file(db + ".dat",
                 "warning: the records are in, but their keys could not be compared with the "
                 "unique indexes' keys");
  // Reports of what was done: standard output stays for data.
  std::fputs(warnings.c_str(), stderr);
  std::fprintf(stderr,
               "%s appended to %s.dat (%d in use).\n"
               "The indexes are out of date until: kvgen build -a PASSWORD %s\n",
               ku_counted(input->records, "record").c_str(), db.c_str(), records, db.c_str());
  return ku_exit_ok;
}

}  // namespace

int ku_load(const ku_args& args) {
  std::vector<ku_option> options = {{"format", 0, "", false},
                                    {"keep-padding", 0, "", false, true},
                                    {"encoding", 0, "", false},
                                    {"delimiter", 0, "", false}};
  ku_args words;
  std::string password;
  if (int done = ku_parse_db("load", args, 3, &options, &password, &words); done >= 0) return done;
  const std::string &db = words[0], &file = words[1];
  ku_load_form form;
  if (int done = load_form_of(options, &form); done >= 0) return done;
  // The code page serves the whole reading of the file.
  struct page_closer {
    dos_codepage* page;
    ~page_closer() { dos_codepage_close(page); }
  } closer{form.to_page};
  const int16_t slot = ku_peek_open("load", password, db);
  if (slot < 0) return ku_exit_failed;
  const std::vector<fld> fields = field_table(slot);
  ku_peek_close(slot);

  parsed input;
  input.spool.file.db = db;
  // The spool's file is closed (and so gone) on every way out.
  struct spool_closer {
    ku_temp_file* file;
    ~spool_closer() { ku_temp_close(file); }
  } spool_done{&input.spool.file};
  const bool read = parse_csv(file, fields, form, &input);
  if (input.failed < 0) {
    ku_fail_file(db + ".dat", "nothing was written");
    return ku_exit_failed;
  }
  if (!read) return ku_exit_failed;
  if (input.faults > 0) {
    if (input.faults > shown_faults)
      ku_fail_file(shown_name(file),
                   ku_counted(input.faults - shown_faults, "more fault") + " not shown");
    ku_fail_file(shown_name(file), ku_counted(input.faults, "fault") + "; nothing was written");
    return ku_exit_failed;
  }
  if (input.records == 0) {
    ku_fail_file(shown_name(file), "no records; nothing was written");
    return ku_exit_ok;
  }
  return write_load(db, password, file, &input);
}

int ku_dump(const ku_args& args) {
  std::vector<ku_option> options = {
      {"index", 'i', "", false}, {"format", 0, "", false}, {"no-header", 0, "", false, true}};
  constexpr size_t first_table_option = 3;
  ku_table_option_rows(&options, true, true);
  ku_args words;
  std::string password;
  if (int done = ku_parse_db("dump", args, 2, &options, &password, &words); done >= 0) return done;
  const std::string& db = words[0];
  // Any option of the columns' forms chooses them (CSV unless --format
  // says); a code page alone is one of the record form too.
  bool columns = options[1].given || options[2].given;
  for (size_t i = first_table_option; i < options.size(); ++i)
    columns = columns || (options[i].given && std::strcmp(options[i].long_name, "encoding") != 0);
  const ku_form form = options[1].given ? ku_form_named(options[1].value) : ku_form::csv;
  if (options[1].given && form == ku_form::record) {
    ku_fail("dump", "--format " + ku_quoted(options[1].value) + ": csv, jsonl or sql");
    return ku_exit_usage;
  }
  int16_t slot = ku_peek_open("dump", password, db);
  if (slot < 0) return ku_exit_failed;
  ku_table table;
  if (columns || ku_table_chosen(options, first_table_option).encoding.size() > 0) {
    const int made =
        ku_table_make("dump", slot, db, ku_table_chosen(options, first_table_option), &table);
    if (made != 0) {
      ku_table_free(&table);
      ku_peek_close(slot);
      return made;
    }
  }
  const std::vector<fld> fields = field_table(slot);
  const int32_t size = vf_size(db_cur->db_file);

  progress_line progress;
  progress_start(&progress, "kvutil dump: records found");
  address_list list;
  int status = options[0].given ? index_order(slot, options[0].value, &progress, &list)
                                : file_order(slot, db, size, &progress, &list);
  if (status == dump_stopped) {
    ku_peek_close(slot);
    return ku_exit_failed;
  }
  progress_end(&progress);

  const int written =
      columns ? ku_write_form(stdout, form, !options[2].given, slot, &table, list.at, size)
              : write_csv(slot, fields, list, size, table.codepage, &progress);
  ku_table_free(&table);
  if (written == dump_stopped) {
    ku_peek_close(slot);
    return ku_exit_failed;
  }
  if (written != ku_exit_ok) status = written;
  ku_peek_close(slot);
  // Standard output is checked as the program ends.
  return status;
}
