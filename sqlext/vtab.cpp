// The SQLite module "kavel": a read-only virtual table over a database,
// read in place (sqlext/sxread.h says how and when).
//
//   CREATE VIRTUAL TABLE temp.ledger USING kavel(path/to/ledger
//                                                [, password_file=FILE]
//                                                [, password=SECRET])
//
// password= is taken only for a table in temp: SQLite keeps the arguments of
// any other table in the database file's schema, in the clear.
#include <sqlite3ext.h>
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "columns/columns.h"
#include "platform/dos.h"
#include "sqlext/sxplan.h"
#include "sqlext/sxread.h"

SQLITE_EXTENSION_INIT1

namespace {

constexpr char password_variable[] = "KAVEL_PASSWORD";
constexpr char address_column[] = "_addr";

struct kv_table {
  sqlite3_vtab base;  // first: SQLite's handle is this record
  sx_db db;
  sx_layout layout;
  std::vector<col_column> columns;
  // Each column alone, for decoding only the columns SQLite asks for.
  std::vector<std::vector<col_column>> singles;
  std::vector<sx_plan_key> keys;
  int address;  // column number of the hidden address column
};

struct kv_cursor {
  sqlite3_vtab_cursor base;  // first
  sx_cursor c;
  size_t row = 0;
  col_decoder decoder;
  std::vector<col_value> values;
};

// The CREATE TABLE that declares the columns, the hidden one last.
std::string declaration(const std::vector<col_column>& columns, const std::string& hidden) {
  std::string sql = "CREATE TABLE x(";
  for (const col_column& c : columns)
    ((sql += col_quote(c.name)) += ' ') += std::string(col_sql_type(c, col_dialect::sqlite)) + ", ";
  return sql + col_quote(hidden) + " INTEGER HIDDEN)";
}

// An argument without the quotes SQL may have put around it.
std::string unquoted(const std::string& word) {
  std::string w = word;
  while (!w.empty() && (w.front() == ' ' || w.front() == '\t')) w.erase(w.begin());
  while (!w.empty() && (w.back() == ' ' || w.back() == '\t')) w.pop_back();
  if (w.size() >= 2 && (w.front() == '\'' || w.front() == '"') && w.back() == w.front()) {
    const char q = w.front();
    std::string out;
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      out += w[i];
      if (w[i] == q && i + 2 < w.size() && w[i + 1] == q) ++i;
    }
    return out;
  }
  return w;
}

// The first line of a password file, without its line end; false when it
// cannot be read.
bool read_password_file(const std::string& file, std::string* password) {
  std::FILE* in = dos_open_stream(file.c_str());
  if (in == nullptr) return false;
  password->clear();
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) *password += static_cast<char>(c);
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return !failed;
}

// The database and password the arguments name; false with *why.
bool read_arguments(int argc, const char* const* argv, sx_db* db, std::string* why) {
  const std::string schema = argv[1];
  std::string path, file, password;
  bool given = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = eq == std::string::npos ? "" : unquoted(arg.substr(0, eq));
    if (name == "password") {
      password = unquoted(arg.substr(eq + 1));
      given = true;
    } else if (name == "password_file") {
      file = unquoted(arg.substr(eq + 1));
    } else if (path.empty() && (eq == std::string::npos || name.find('/') != std::string::npos)) {
      path = unquoted(arg);
    } else {
      *why = "unknown argument '" + arg +
             "': kavel(DATABASE [, password_file=FILE] [, password=SECRET])";
      return false;
    }
  }
  if (path.empty()) {
    *why = "no database: kavel(DATABASE [, password_file=FILE] [, password=SECRET])";
    return false;
  }
  if (given && schema != "temp") {
    *why =
        "a password in the arguments is refused for a table outside temp: SQLite keeps "
        "those arguments in the clear in the schema of the database file. Give it in " +
        std::string(password_variable) +
        " or password_file=FILE, or make the table in temp (CREATE VIRTUAL TABLE temp." + argv[2] +
        " ...)";
    return false;
  }
  if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".dat") == 0)
    path.resize(path.size() - 4);
  db->name = path;
  if (given) {
    db->password = password;
  } else if (!file.empty()) {
    if (!read_password_file(file, &db->password)) {
      *why = "the password file " + file + " cannot be read: " + dos_last_reason();
      return false;
    }
  } else if (const char* env = dos_getenv(password_variable); env != nullptr) {
    db->password = env;
  } else {
    *why = "no password: set " + std::string(password_variable) +
           " or name a file that holds it (password_file=FILE)";
    return false;
  }
  return true;
}

int connect(sqlite3* handle, void*, int argc, const char* const* argv, sqlite3_vtab** out,
            char** err) {
  sx_db db;
  std::string why;
  if (!read_arguments(argc, argv, &db, &why)) {
    *err = sqlite3_mprintf("kavel: %s", why.c_str());
    return SQLITE_ERROR;
  }
  auto* t = new (std::nothrow) kv_table{};
  if (t == nullptr) return SQLITE_NOMEM;
  t->db = db;
  sx_fault fault;
  if (!sx_layout_read(t->db, &t->layout, &fault)) {
    *err = sqlite3_mprintf("kavel: %s", fault.text.c_str());
    sx_close(t->db);
    delete t;
    return fault.busy ? SQLITE_BUSY : SQLITE_ERROR;
  }
  t->columns = col_columns(t->layout.fields.data());
  for (const col_column& c : t->columns) t->singles.push_back({c});
  t->address = static_cast<int>(t->columns.size());
  std::string hidden = address_column;
  for (bool clash = true; clash;) {
    clash = false;
    for (const col_column& c : t->columns)
      if (strcasecmp(c.name.c_str(), hidden.c_str()) == 0) clash = true;
    if (clash) hidden += "_";
  }
  t->keys = sx_plan_keys(t->layout, t->columns);
  const std::string sql = declaration(t->columns, hidden);
  int rc = sqlite3_declare_vtab(handle, sql.c_str());
  if (rc != SQLITE_OK) {
    *err = sqlite3_mprintf("kavel: cannot declare the columns of %s: %s", db.name.c_str(),
                           sqlite3_errmsg(handle));
    sx_close(t->db);
    delete t;
    return rc;
  }
  // Not to be reached from the triggers and views of a database file that
  // someone else may have written.
  sqlite3_vtab_config(handle, SQLITE_VTAB_DIRECTONLY);
  *out = &t->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* base) {
  auto* t = reinterpret_cast<kv_table*>(base);
  sx_close(t->db);
  delete t;
  return SQLITE_OK;
}

int best_index(sqlite3_vtab* base, sqlite3_index_info* info) {
  auto* t = reinterpret_cast<kv_table*>(base);
  std::vector<sx_plan_constraint> constraints;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    sx_plan_constraint pc{c.iColumn, c.op, c.usable != 0, false};
    const char* coll = sqlite3_vtab_collation(info, i);
    pc.binary = coll == nullptr || strcasecmp(coll, "BINARY") == 0;
    constraints.push_back(pc);
  }
  std::vector<sx_plan_order> order;
  for (int i = 0; i < info->nOrderBy; ++i)
    order.push_back({info->aOrderBy[i].iColumn, info->aOrderBy[i].desc != 0});
  const sx_plan plan = sx_plan_choose(t->keys, t->layout.header.dh_numrecs, constraints, order);
  info->idxNum = plan.index;
  info->estimatedCost = plan.cost;
  info->estimatedRows = static_cast<sqlite3_int64>(plan.rows);
  info->orderByConsumed = plan.ordered ? 1 : 0;
  for (size_t a = 0; a < plan.uses.size(); ++a) {
    info->aConstraintUsage[plan.uses[a].constraint].argvIndex = static_cast<int>(a + 1);
    info->aConstraintUsage[plan.uses[a].constraint].omit = 0;  // SQLite checks every row again
  }
  const std::string code = sx_plan_code(plan);
  info->idxStr = sqlite3_mprintf("%s", code.c_str());
  info->needToFreeIdxStr = 1;
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) kv_cursor{};
  if (c == nullptr) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* base) {
  delete reinterpret_cast<kv_cursor*>(base);
  return SQLITE_OK;
}

int failed(kv_table* t, const sx_fault& fault) {
  sqlite3_free(t->base.zErrMsg);
  t->base.zErrMsg = sqlite3_mprintf("kavel: %s", fault.text.c_str());
  if (fault.busy) return SQLITE_BUSY;
  if (fault.damaged) return SQLITE_CORRUPT;
  return SQLITE_ERROR;
}

// A value of SQL as the plan takes it.
sx_plan_value value_of(sqlite3_value* v) {
  sx_plan_value out;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      out.kind = sx_plan_value::is::integer;
      out.integer = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      out.kind = sx_plan_value::is::real;
      out.real = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT: {
      out.kind = sx_plan_value::is::text;
      const auto* p = sqlite3_value_text(v);
      out.text.assign(reinterpret_cast<const char*>(p),
                      static_cast<size_t>(sqlite3_value_bytes(v)));
      break;
    }
    case SQLITE_NULL: break;
    default: out.kind = sx_plan_value::is::other; break;
  }
  return out;
}

int fill(kv_cursor* c);

int filter(sqlite3_vtab_cursor* base, int index, const char* code, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<kv_cursor*>(base);
  auto* t = reinterpret_cast<kv_table*>(base->pVtab);
  std::vector<sx_plan_value> values;
  for (int i = 0; i < argc; ++i) values.push_back(value_of(argv[i]));
  sx_range range;
  c->row = 0;
  c->c = sx_cursor{};
  if (!sx_plan_range(t->keys, static_cast<int16_t>(index), code != nullptr ? code : "", values,
                     &range)) {
    c->c.done = true;  // no row can meet the constraints
    return SQLITE_OK;
  }
  sx_fault fault;
  if (!sx_open(t->db, t->layout, range, &c->c, &fault)) return failed(t, fault);
  if (c->c.pending)
    sqlite3_log(SQLITE_WARNING, "kavel: %s.dat: a load was stopped before it ended; read as undone",
                t->db.name.c_str());
  if (range.index != 0 && !c->c.index_used)
    sqlite3_log(SQLITE_WARNING, "kavel: %s: read in file order instead (kvgen build puts it right)",
                c->c.index_fault.c_str());
  return fill(c);
}

// Moves to the next chunk while the one in hand is used up.
int fill(kv_cursor* c) {
  auto* t = reinterpret_cast<kv_table*>(c->base.pVtab);
  while (c->row >= c->c.rows.rows.size() && !c->c.done) {
    sx_fault fault;
    if (!sx_more(t->db, &c->c, &fault)) return failed(t, fault);
    c->row = 0;
  }
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  auto* c = reinterpret_cast<kv_cursor*>(base);
  ++c->row;
  return fill(c);
}

int eof(sqlite3_vtab_cursor* base) {
  auto* c = reinterpret_cast<kv_cursor*>(base);
  return c->row >= c->c.rows.rows.size() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int n) {
  auto* c = reinterpret_cast<kv_cursor*>(base);
  auto* t = reinterpret_cast<kv_table*>(base->pVtab);
  const sx_row& row = c->c.rows.rows[c->row];
  if (n == t->address) {
    sqlite3_result_int64(ctx, row.addr);
    return SQLITE_OK;
  }
  const std::string fault = col_decode(t->singles[static_cast<size_t>(n)], c->c.rows.body(c->row),
                                       static_cast<size_t>(row.lng), &c->decoder, &c->values);
  if (!fault.empty()) {
    sqlite3_result_error(
        ctx, ("kavel: record at offset " + std::to_string(row.addr) + ": " + fault).c_str(), -1);
    return SQLITE_ERROR;
  }
  const col_value& v = c->values[0];
  switch (v.kind) {
    case col_kind::null: sqlite3_result_null(ctx); break;
    case col_kind::integer: sqlite3_result_int64(ctx, v.integer); break;
    case col_kind::real: sqlite3_result_double(ctx, v.real); break;
    case col_kind::text:
      sqlite3_result_text(ctx, reinterpret_cast<const char*>(v.bytes), static_cast<int>(v.size),
                          SQLITE_TRANSIENT);
      break;
    case col_kind::blob:
      sqlite3_result_blob(ctx, v.bytes, static_cast<int>(v.size), SQLITE_TRANSIENT);
      break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  auto* c = reinterpret_cast<kv_cursor*>(base);
  *out = c->c.rows.rows[c->row].addr;
  return SQLITE_OK;
}

int update(sqlite3_vtab* base, int, sqlite3_value**, sqlite3_int64*) {
  auto* t = reinterpret_cast<kv_table*>(base);
  sqlite3_free(t->base.zErrMsg);
  t->base.zErrMsg = sqlite3_mprintf(
      "kavel: %s is read only here: its files are changed only by kvgen, kvutil and the "
      "programs of the package",
      t->db.name.c_str());
  return SQLITE_READONLY;
}

sqlite3_module module_of_kavel() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = connect;
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xDestroy = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  m.xUpdate = update;
  return m;
}

const sqlite3_module kavel_module = module_of_kavel();

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_kavel_init(
    sqlite3* handle, char** err, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  (void)err;
  return sqlite3_create_module_v2(handle, "kavel", &kavel_module, nullptr, nullptr);
}

static_assert(sx_op_eq == SQLITE_INDEX_CONSTRAINT_EQ && sx_op_gt == SQLITE_INDEX_CONSTRAINT_GT &&
              sx_op_le == SQLITE_INDEX_CONSTRAINT_LE && sx_op_lt == SQLITE_INDEX_CONSTRAINT_LT &&
              sx_op_ge == SQLITE_INDEX_CONSTRAINT_GE);
