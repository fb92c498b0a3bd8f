// kvutil load and dump: records in and out as CSV.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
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

struct parsed {
  std::vector<std::vector<uint8_t>> bodies;  // fixed part (memory form) + tail
  std::vector<long> lines;                   // line of each body's row
  long faults = 0;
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

// Reads and checks the whole file. false when it cannot be read at all.
bool parse_csv(const std::string& file, const std::vector<fld>& fields, const ku_load_form& form,
               parsed* out) {
  // Only a regular file by name: a pipe or a device would keep the load
  // waiting. Standard input is what the user chose to hand over.
  const bool piped = file == "-";
  std::FILE* in = piped ? stdin : dos_open_stream(file.c_str());
  if (in == nullptr) {
    ku_fail_file(file, dos_last_reason());
    return false;
  }
  long size = 0;  // unknown for standard input: no share is shown
  if (!piped) {
    std::fseek(in, 0, SEEK_END);
    size = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
  }
  // Closes what was opened here and tells a read that failed on the way.
  auto done = [&]() {
    const bool failed = std::ferror(in) != 0;
    const int why = errno;
    if (!piped) std::fclose(in);
    if (failed) ku_fail_file(shown_name(file), std::strerror(why));
    return !failed;
  };
  ku_csv_reader reader{in, 1};
  ku_csv_row row;
  const auto reclen = static_cast<size_t>(fields[0].fld_length);

  // The header row: every field once, in any order, and perhaps the tail.
  int got = ku_csv_read(&reader, &row);
  if (got <= 0) {
    fault(out, file, row.line, 0, "",
          got == 0 ? "empty file: a header row naming the fields is needed"
                   : "a quoted value never ends");
    return done();
  }
  // A byte order mark some editors put in front of UTF-8 text is no part of a name.
  if (!row.cells.empty() && row.cells[0].rfind("\xEF\xBB\xBF", 0) == 0) row.cells[0].erase(0, 3);
  if (row.stray_quote > 0)
    fault(out, file, row.line, row.stray_quote, "", ku_csv_stray_quote_fault);
  std::vector<ku_load_target> column_row;  // what each column holds
  for (const auto& [column, why] : ku_load_header(row.cells, fields.data(), &column_row))
    fault(out, file, row.line, column, "", why);
  if (out->faults > 0) return done();

  auto column_name = [&](size_t c) -> std::string {
    return c < column_row.size() ? column_row[c].name : "";
  };
  progress_line progress;
  progress_start(&progress, "kvutil load: file read");
  std::vector<uint8_t> body;
  while ((got = ku_csv_read(&reader, &row)) != 0) {
    if (got < 0) {
      fault(out, file, row.line, 0, "", "a quoted value never ends");
      break;
    }
    if (row.stray_quote > 0) {
      fault(out, file, row.line, row.stray_quote, column_name(row.stray_quote - 1),
            ku_csv_stray_quote_fault);
      continue;
    }
    if (row.cells.size() != column_row.size()) {
      // A last line that is empty is only the end of the file.
      if (row.cells.size() == 1 && row.cells[0].empty() && std::feof(in)) break;
      fault(out, file, row.line, 0, "",
            std::to_string(row.cells.size()) + " values, the header names " +
                std::to_string(column_row.size()));
      continue;
    }
    body.assign(reclen, 0);
    std::vector<uint8_t> tail;
    bool good = true;
    for (size_t c = 0; c < row.cells.size(); ++c) {
      const std::string& cell = row.cells[c];
      const int r = column_row[c].row;
      const std::string name = column_name(c);
      std::string why = ku_utf8_fault(cell);
      if (why.empty())
        why = r > 0 ? ku_load_cell(cell, fields[static_cast<size_t>(r)], column_row[c].element,
                                   form, body.data())
                    : ku_tail_parse(cell, db_body_room - 1 - reclen, &tail);
      if (!why.empty()) {
        fault(out, file, row.line, c + 1, name, why);
        good = false;
      }
    }
    if (!good) continue;
    body.insert(body.end(), tail.begin(), tail.end());
    out->bodies.push_back(body);
    out->lines.push_back(row.line);
    if (out->bodies.size() % 4096 == 0 && size > 0) progress_show(&progress, std::ftell(in), size);
  }
  progress_end(&progress);
  return done();
}

// The keys of one unique index that records hold.
struct held_keys {
  int16_t slot;
  int16_t k;
  std::set<std::string> keys;  // as bytes: GCC 12 at -O3 warns on a set of vectors
};

// The key of index k made from a body (memory form); false when it cannot be.
bool key_of(int16_t slot, int16_t k, const uint8_t* body, std::string* key) {
  if (db_select_ix(slot, k) < 0) return false;
  const auto keylen = static_cast<size_t>(ix_cur->ix_keylen);
  key->assign(keylen + 1, '\0');
  if (ix_put_key(body, key->data(), 1) < 0) return false;
  key->resize(keylen);
  return true;
}

int16_t note_keys(void* context, const db_rec* rec) {
  std::string key;
  for (held_keys& held : *static_cast<std::vector<held_keys>*>(context))
    if (key_of(held.slot, held.k, rec->body, &key)) held.keys.insert(key);
  return 1;
}

// The unique indexes of an open database, with no key gathered yet: the
// append's walk gathers what the data file holds (note_keys).
std::vector<held_keys> unique_indexes(int16_t slot) {
  std::vector<held_keys> indexes;
  if (db_select(slot) < 0) return indexes;
  for (int32_t k = 1; k < db_cur->db_ixcount; ++k)
    if (db_cur->db_ix[k] != nullptr && db_cur->db_ix[k]->ix_unique)
      indexes.push_back({slot, static_cast<int16_t>(k), {}});
  return indexes;
}

// The warnings, one a line, of each body whose key in a unique index some
// record already holds (one in the data file, gathered by the append's walk,
// or one before it in the file loaded). It is stored all the same: a unique
// key never refused equal values, and files rely on it. Told after the
// records are appended.
std::string unique_warnings(int16_t slot, const std::string& file, const parsed& input,
                            std::vector<held_keys>& indexes) {
  std::string warnings;
  long warned = 0;
  std::string key;
  for (size_t i = 0; i < input.bodies.size(); ++i) {
    for (held_keys& held : indexes) {
      if (!key_of(slot, held.k, input.bodies[i].data(), &key) || held.keys.insert(key).second)
        continue;
      if (warned++ >= shown_faults) continue;
      const char* name = db_key_name(slot, held.k);
      const std::string label = name != nullptr && name[0] != '\0'
                                    ? std::to_string(held.k) + " (" + name + ")"
                                    : std::to_string(held.k);
      ((warnings += shown_name(file)) += ':') += std::to_string(input.lines[i]);
      ((warnings += ": warning: index ") += label) +=
          " is unique and a record holds this key already; appended all the same\n";
    }
  }
  db_select(slot);
  if (warned > shown_faults)
    (((warnings += "kvutil: ") += shown_name(file)) += ": ") +=
        ku_counted(warned - shown_faults, "more warning") + " not shown\n";
  return warnings;
}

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
// unique indexes in held.
int16_t append(int16_t slot, const std::vector<std::vector<uint8_t>>& bodies, int32_t* records,
               std::string* refusal, undone* how, bool* interrupted, std::vector<held_keys>* held) {
  *how = undone::no;
  db_walk_state walk;
  int16_t r = db_walk(slot, held->empty() ? nullptr : note_keys, held, nullptr, nullptr, &walk);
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
  int64_t need = walk.stop + sealed;
  for (const auto& b : bodies) need += rhd_size + static_cast<int64_t>(b.size());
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
  if (*interrupted || r < 0 || (r = db_select(slot)) < 0 || (r = db_journal_begin(&journal)) < 0) {
    *how = undone::untouched;
    return *interrupted ? 1 : r;
  }
  auto position = static_cast<int32_t>(walk.stop + sealed);
  progress_line progress;
  progress_start(&progress, "kvutil load: records written");
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (dos_interrupted()) {
      *interrupted = true;
      break;
    }
    if ((r = db_select(slot)) < 0) break;
    const auto total = static_cast<uint16_t>(bodies[i].size());
    int16_t lock = 0;
    r = db_put_rhd(static_cast<int16_t>(total), &lock, 0, 1, position);
    if (r < 0) break;
    int32_t wrote =
        db_cur->db_hdr.dh_convert
            ? db_put_record(bodies[i].data(), total, position + rhd_size)
            : db_put_bytes(bodies[i].data(), position + rhd_size, total, db_cur->db_file);
    if (wrote < 0) {
      r = static_cast<int16_t>(wrote);
      break;
    }
    position += rhd_size + total;
    if (i % 4096 == 0)
      progress_show(&progress, static_cast<int64_t>(i), static_cast<int64_t>(bodies.size()));
  }
  progress_end(&progress);
  // Past this point a Ctrl-C waits for the commit to end.
  if (r >= 0 && !*interrupted && dos_interrupted()) *interrupted = true;
  if (r >= 0 && db_select(slot) < 0) r = kv_bad_slot;
  if (r < 0 || *interrupted) {
    if (db_select(slot) >= 0 && db_journal_undo(&journal) >= 0)
      *how = undone::yes;
    else
      *how = undone::left_over;
    return r < 0 ? r : 1;
  }
  r = db_journal_commit(&journal, walk.records + static_cast<int32_t>(bodies.size()), position);
  if (r < 0) {
    *how = journal.open ? undone::left_over : undone::yes;
    return r;
  }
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
    if (i % 4096 == 0)
      progress_show(progress, static_cast<int64_t>(i), static_cast<int64_t>(list.at.size()));
  }
  progress_end(progress);
  vf_free(body);
  return status;
}

}  // namespace

int ku_load(const ku_args& args) {
  std::vector<ku_option> options = {
      {"format", 0, "", false}, {"keep-padding", 0, "", false, true}, {"encoding", 0, "", false}};
  ku_args words;
  std::string password;
  if (int done = ku_parse_db("load", args, 3, &options, &password, &words); done >= 0) return done;
  const std::string &db = words[0], &file = words[1];
  // The columns' CSV without its padding is padded with blanks again.
  ku_load_form form;
  if (options[0].given && options[0].value != "csv") {
    ku_fail("load", "--format " + ku_quoted(options[0].value) + ": load reads csv");
    return ku_exit_usage;
  }
  form.blank_pad = options[0].given && !options[1].given;
  if (options[2].given) {
    form.page_name = options[2].value;
    form.to_page = dos_codepage_open(form.page_name.c_str(), false);
    if (form.to_page == nullptr) {
      ku_fail("load", "--encoding " + ku_quoted(form.page_name) +
                          ": no such code page (iconv --list names them)");
      return ku_exit_usage;
    }
  }
  int16_t slot = ku_peek_open("load", password, db);
  if (slot < 0) {
    dos_codepage_close(form.to_page);
    return ku_exit_failed;
  }
  std::vector<fld> fields = field_table(slot);
  ku_peek_close(slot);

  parsed input;
  const bool read = parse_csv(file, fields, form, &input);
  dos_codepage_close(form.to_page);
  if (!read) return ku_exit_failed;
  if (input.faults > 0) {
    if (input.faults > shown_faults)
      ku_fail_file(shown_name(file),
                   ku_counted(input.faults - shown_faults, "more fault") + " not shown");
    ku_fail_file(shown_name(file), ku_counted(input.faults, "fault") + "; nothing was written");
    return ku_exit_failed;
  }
  if (input.bodies.empty()) {
    ku_fail_file(shown_name(file), "no records; nothing was written");
    return ku_exit_ok;
  }

  slot = db_open(db.c_str(), "w", password.c_str(), "e", "r");
  if (slot < 0) {
    ku_fail_open(db, " for writing", slot);
    return ku_exit_failed;
  }
  std::vector<held_keys> held = unique_indexes(slot);
  int32_t records = 0;
  std::string refusal;
  undone how = undone::no;
  bool interrupted = false;
  // A Ctrl-C from here on undoes the load, or waits for its commit.
  dos_catch_interrupt();
  int16_t r = append(slot, input.bodies, &records, &refusal, &how, &interrupted, &held);
  const std::string warnings =
      r > 0 && how == undone::no ? unique_warnings(slot, file, input, held) : "";
  int16_t closed = db_close(slot);
  dos_default_interrupt();
  if (how != undone::no) {
    const std::string dat = db + ".dat";
    if (r < 0) ku_fail_file(dat, "writing the records failed", r);
    if (interrupted) ku_fail_file(dat, "interrupted");
    if (how == undone::untouched)
      ku_fail_file(dat, "nothing was written");
    else if (how == undone::yes)
      ku_fail_file(dat, "the load was undone: " + dat + " holds the records it held before");
    else
      ku_fail_file(dat, "the load could not be undone now; " + db + std::string(db_journal_suffix) +
                            " stays, and the next kvgen build or kvutil load of " + db +
                            " undoes it");
    return interrupted && r >= 0 ? ku_exit_interrupted : ku_exit_failed;
  }
  if (r < 0 || closed < 0) {
    ku_fail_file(db + ".dat", "writing the records failed", r < 0 ? r : closed);
    return ku_exit_failed;
  }
  if (r == 0) {
    ku_fail_file(db + ".dat", refusal);
    return ku_exit_failed;
  }
  // Reports of what was done: standard output stays for data.
  std::fputs(warnings.c_str(), stderr);
  std::fprintf(stderr,
               "%s appended to %s.dat (%d in use).\n"
               "The indexes are out of date until: kvgen build -a PASSWORD %s\n",
               ku_counted(static_cast<int64_t>(input.bodies.size()), "record").c_str(), db.c_str(),
               records, db.c_str());
  return ku_exit_ok;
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
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    ku_fail_file("standard output", std::strerror(errno));
    return ku_exit_failed;
  }
  return status;
}
