// kvutil schema and export: the database as one SQL table, as text and as
// a new SQLite database file.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kvutil/kvutil.h"
#include "kvutil/table.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace {

// Opens DB for reading and makes its table: the slot, or -1 after the
// message (*status the exit status).
int16_t open_table(const char* command, const std::string& password, const std::string& db,
                   const ku_table_choice& choice, ku_table* table, int* status) {
  *status = ku_exit_failed;
  int16_t slot = ku_peek_open(command, password, db);
  if (slot < 0) return -1;
  if (int r = ku_table_make(command, slot, db, choice, table); r != 0) {
    ku_peek_close(slot);
    *status = r;
    return -1;
  }
  return slot;
}

}  // namespace

int ku_schema(const ku_args& args) {
  std::vector<ku_option> options;
  ku_table_option_rows(&options, true, true);
  ku_args words;
  std::string password;
  if (int done = ku_parse_db("schema", args, 2, &options, &password, &words); done >= 0)
    return done;
  const std::string& db = words[0];
  ku_table table;
  int status = ku_exit_ok;
  const int16_t slot =
      open_table("schema", password, db, ku_table_chosen(options, 0), &table, &status);
  if (slot < 0) return status;
  // Whether the unique keys hold comes from the records themselves.
  int64_t records = 0;
  bool stopped = false;
  status = ku_table_walk("schema", slot, db, &table, "kvutil schema: records read", nullptr,
                         nullptr, &records, &stopped);
  ku_peek_close(slot);
  if (status == ku_exit_ok) {
    std::string sql = ku_create_table_sql(table);
    for (const ku_table_key& key : table.keys)
      if (ku_key_shown(table, key)) sql += ku_index_sql(table, key, !key.repeated);
    std::fputs(sql.c_str(), stdout);
  }
  ku_table_free(&table);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    ku_fail_file("standard output", "cannot be written");
    return ku_exit_failed;
  }
  return status;
}

namespace {

// One export: the SQLite database being written under its temporary name.
struct export_state {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::string fault;  // what SQLite said when it failed
  bool interrupted = false;
};

bool exec(export_state* e, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(e->db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  e->fault = message != nullptr ? message : sqlite3_errmsg(e->db);
  sqlite3_free(message);
  return false;
}

int16_t insert_row(void* context, const std::vector<col_value>& values) {
  auto* e = static_cast<export_state*>(context);
  if (dos_interrupted()) {
    e->interrupted = true;
    return -1;
  }
  sqlite3_stmt* s = e->insert;
  int rc = SQLITE_OK;
  for (size_t i = 0; i < values.size() && rc == SQLITE_OK; ++i) {
    const col_value& v = values[i];
    const int at = static_cast<int>(i) + 1;
    switch (v.kind) {
      case col_kind::null: rc = sqlite3_bind_null(s, at); break;
      case col_kind::integer: rc = sqlite3_bind_int64(s, at, v.integer); break;
      case col_kind::real: rc = sqlite3_bind_double(s, at, v.real); break;
      case col_kind::blob: rc = sqlite3_bind_blob64(s, at, v.bytes, v.size, SQLITE_STATIC); break;
      case col_kind::text:
        rc = sqlite3_bind_text64(s, at, reinterpret_cast<const char*>(v.bytes), v.size,
                                 SQLITE_STATIC, SQLITE_UTF8);
        break;
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  sqlite3_reset(s);
  if (rc == SQLITE_OK) return 1;
  e->fault = sqlite3_errmsg(e->db);
  return -1;
}

// Writes the rows of the table into the empty file temp, in a transaction
// that finish_database ends. true when they are all there.
bool write_database(const std::string& temp, int16_t slot, const std::string& db, ku_table* table,
                    export_state* e, int64_t* records, bool* record_faults) {
  *record_faults = false;
  if (sqlite3_open_v2(temp.c_str(), &e->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    e->fault = e->db != nullptr ? sqlite3_errmsg(e->db) : "out of memory";
    return false;
  }
  // The file is new and renamed into place only when whole: no journal on
  // the disk and no syncs are needed while it is written (it is synced once,
  // at the end). The journal in memory holds next to nothing, a new file
  // having no pages to keep, but lets a failed statement be taken back. The
  // sorts of the indexes may take a few threads; at SQLite's own cache size
  // they sort in runs that the threads share (a larger cache, or a sort in
  // memory, makes one run on one thread: twice as slow here).
  const std::string threads = std::to_string(std::min<int>(dos_cpu_count(), 4));
  if (!exec(e,
            "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
            "PRAGMA threads=" +
                threads) ||
      !exec(e, ku_create_table_sql(*table)) || !exec(e, "BEGIN"))
    return false;
  // A Ctrl-C stops SQLite too, in the middle of an index's sort.
  sqlite3_progress_handler(
      e->db, 100000, [](void*) { return dos_interrupted() ? 1 : 0; }, nullptr);
  std::string sql = "INSERT INTO " + col_quote(table->name) + " VALUES (";
  for (size_t i = 0; i < table->columns.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  if (sqlite3_prepare_v2(e->db, sql.c_str(), -1, &e->insert, nullptr) != SQLITE_OK) {
    e->fault = sqlite3_errmsg(e->db);
    return false;
  }
  table->note_keys = false;
  bool stopped = false;
  const int walked = ku_table_walk("export", slot, db, table, "kvutil export: records written",
                                   insert_row, e, records, &stopped);
  if (walked != ku_exit_ok) {
    *record_faults = !stopped;
    return false;
  }
  return true;
}

// Makes the indexes and commits: true when the file is whole.
bool finish_database(const ku_table* table, export_state* e) {
  // The indexes after the rows: one sort each instead of a tree grown row
  // by row. A unique key that the records repeat gets a plain index, as
  // schema shows it: SQLite finds the repeat, and the journal in memory
  // takes back the index that failed.
  for (const ku_table_key& key : table->keys) {
    if (key.cols.empty()) continue;
    if (exec(e, ku_index_sql(*table, key, true, false))) continue;
    if (sqlite3_extended_errcode(e->db) != SQLITE_CONSTRAINT_UNIQUE ||
        !exec(e, ku_index_sql(*table, key, false, false)))
      return false;
  }
  return exec(e, "COMMIT");
}

void close_database(export_state* e) {
  sqlite3_finalize(e->insert);
  e->insert = nullptr;
  if (e->db != nullptr && sqlite3_close(e->db) != SQLITE_OK && e->fault.empty())
    e->fault = sqlite3_errmsg(e->db);
  e->db = nullptr;
}

// The new file on the disk before its name is: 0, or -1.
int16_t sync_file(const std::string& name) {
  const dos_handle h = dos_open(name.c_str());
  if (h < 0) return -1;
  const int16_t synced = dos_sync(h);
  return dos_close(h) == 0 && synced == 0 ? 0 : -1;
}

}  // namespace

int ku_export(const ku_args& args) {
  std::vector<ku_option> options = {{"sqlite", 0, "", false}};
  ku_table_option_rows(&options, false, false);
  ku_args words;
  std::string password;
  if (int done = ku_parse_db("export", args, 2, &options, &password, &words); done >= 0)
    return done;
  if (!options[0].given) {
    ku_fail("export", "--sqlite FILE names the file to write");
    return ku_exit_usage;
  }
  const std::string& db = words[0];
  const std::string file = options[0].value;
  const std::string temp = file + ".part";
  if (dos_exists(file.c_str()) != 0) {
    ku_fail_file(file, "exists already; export writes a new file only");
    return ku_exit_failed;
  }
  ku_table table;
  int status = ku_exit_ok;
  const int16_t slot =
      open_table("export", password, db, ku_table_chosen(options, 1), &table, &status);
  if (slot < 0) return status;
  const dos_handle h = dos_create_exact(temp.c_str(), nullptr);
  if (h < 0) {
    ku_fail_file(temp, dos_exists(temp.c_str()) == 1
                           ? "exists already (left by an export that was stopped? remove it)"
                           : dos_last_reason());
    ku_peek_close(slot);
    ku_table_free(&table);
    return ku_exit_failed;
  }
  dos_close(h);
  dos_catch_interrupt();
  export_state e;
  int64_t records = 0;
  bool record_faults = false;
  bool written = write_database(temp, slot, db, &table, &e, &records, &record_faults);
  // The database is read: other writers need not wait for the indexes.
  ku_peek_close(slot);
  written = written && !dos_interrupted() && finish_database(&table, &e);
  close_database(&e);
  const bool interrupted = e.interrupted || dos_interrupted();
  if (written && !interrupted && sync_file(temp) < 0) {
    written = false;
    e.fault = std::string("cannot be synced: ") + dos_last_reason();
  }
  // The name is checked again just before it is taken: export never replaces.
  if (written && !interrupted && dos_exists(file.c_str()) != 0) {
    written = false;
    e.fault = file + " was made meanwhile; it is left as it is";
  }
  if (written && !interrupted && dos_replace_exact(temp.c_str(), file.c_str()) < 0) {
    written = false;
    e.fault = std::string("cannot be renamed: ") + dos_last_reason();
  }
  // A name the system cannot promise to keep is no output: the file that
  // was just given it goes again.
  if (written && !interrupted && dos_sync_folder(file.c_str()) < 0) {
    written = false;
    e.fault = std::string("its folder cannot be synced: ") + dos_last_reason();
    dos_remove_exact(file.c_str());
  }
  dos_default_interrupt();
  const size_t shown_keys = table.keys.size();
  ku_table_free(&table);
  if (!written || interrupted) {
    dos_remove_exact(temp.c_str());
    if (interrupted)
      ku_fail_file(file, "interrupted; nothing was written");
    else if (!record_faults || !e.fault.empty())
      ku_fail_file(file, (e.fault.empty() ? "not written" : e.fault) + "; nothing was written");
    else
      ku_fail_file(file, "nothing was written");
    return interrupted ? ku_exit_interrupted : ku_exit_failed;
  }
  std::fprintf(stderr, "%s exported to %s (table %s, %s).\n", ku_counted(records, "record").c_str(),
               file.c_str(), table.name.c_str(),
               ku_counted(static_cast<int64_t>(shown_keys), "index", "indexes").c_str());
  return ku_exit_ok;
}
