// The SQLite extension as its users meet it: loaded into the sqlite3
// program and into the system's Python, over databases kvgen and kvutil
// made, while other processes write them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/stamp.h"
#include "sqlext/sxread.h"
#include "tests/kvutil/kvutil_support.h"
#include "tests/support/dbfolder.h"

namespace {

using kvtest::has;
using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_program;
using kvtest::run_result;

const char* const python = "/usr/bin/python3";

// sqlite3 on an in-memory database with the extension loaded and the
// table t over `db`, then the statements, one row a line ("|" between
// values).
run_result sql(const std::vector<std::string>& statements, const std::string& db = "ledger",
               const std::string& file = ":memory:") {
  std::vector<std::string> args = {"-bail", "-cmd", std::string(".load ") + KAVEL_SQLEXT_PATH};
  if (!db.empty()) {
    args.push_back("-cmd");
    args.push_back("CREATE VIRTUAL TABLE temp.t USING kavel(" + db + ")");
  }
  args.push_back(file);
  args.insert(args.end(), statements.begin(), statements.end());
  return run_program("/usr/bin/sqlite3", args, "sqlite3");
}

// The system's Python with the script; sys.argv[1] is the extension.
run_result py(const std::string& script) {
  return run_program(python, {"-c", script, KAVEL_SQLEXT_PATH}, "python3");
}

class sqlext : public kvtest::ledger_db {
 protected:
  void SetUp() override {
    ledger_db::SetUp();
    setenv("KAVEL_PASSWORD", "secret", 1);
#ifdef KAVEL_SANITIZER_RUNTIMES
    // The programs that load the sanitized extension: their own leaks are
    // none of ours.
    setenv("LD_PRELOAD", KAVEL_SANITIZER_RUNTIMES, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  }
  void TearDown() override {
    dos_clock_ahead(0);
    sx_set_pace(-1, nullptr, nullptr);
    unsetenv("KAVEL_PASSWORD");
#ifdef KAVEL_SANITIZER_RUNTIMES
    unsetenv("LD_PRELOAD");
    unsetenv("ASAN_OPTIONS");
#endif
  }

  // The ledger with count records and its indexes built.
  void fill(int count) {
    kvtest::write_text("rows.csv", kvtest::ledger_rows(count));
    run_result r = run_kvutil({"load", "secret", "ledger", "rows.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  }

  // Rows of the statement through t and through a copy that t's scan made.
  void expect_scan_rows(const std::string& where, const std::string& index,
                        const std::string& order = "_addr") {
    const std::string query = "SELECT *, _addr FROM t WHERE " + where + " ORDER BY " + order;
    run_result plan = sql({"EXPLAIN QUERY PLAN " + query});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_TRUE(has(plan.out, "VIRTUAL TABLE INDEX " + index + ":")) << where << "\n" << plan.out;
    run_result r = sql({query, "CREATE TEMP TABLE copy AS SELECT *, _addr FROM t", "SELECT '--'",
                        "SELECT * FROM copy WHERE " + where + " ORDER BY " + order});
    ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
    const size_t cut = r.out.find("--\n");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(r.out.substr(0, cut), r.out.substr(cut + 3)) << where;
  }
};

// Every type letter, an array field, padded and odd text and the tail read
// back as kvutil export writes them: the same values of the same types.
TEST_F(sqlext, ColumnsAreThoseOfTheExport) {
  kvtest::write_text("all.dd",
                     "b1 b\nq1 q\na1 a\nl1 l\nt1 t\nw1 w\nf1 f\nd1 d\ns1 s\narr l 3\nname c 8\n"
                     "keys\nfirst 1: l1\n");
  ASSERT_EQ(run_kvgen({"create", "-ti", "all", "secret", "all"}).status, 0);
  kvtest::write_text(
      "all.csv",
      "b1,q1,a1,l1,t1,w1,f1,d1,s1,arr,name,+tail\n"
      "0x0102030405060708,0xffffffffffffffff,-1,2147483647,-2147483648,7,1.5,-0.25,-32768,"
      "1 2 3,ab,0x00ff10\n"
      "0x0000000000000000,0x0000000000000001,0,0,1,2,0,1e300,32767,-1 0 1,0x61ff202020202020,\n"
      "0x0000000000000000,0x0000000000000001,0,1,1,2,0,0,0,0 0 0,0x2020202020202020,\n"
      "0x0000000000000000,0x0000000000000001,0,3,1,2,0,0,0,0 0 0,0x6100620000000000,\n");
  run_result load = run_kvutil({"load", "secret", "all", "all.csv"});
  ASSERT_EQ(load.status, 0) << load.err;
  ASSERT_EQ(run_kvgen({"build", "-a", "secret", "all"}).status, 0);
  run_result exported = run_kvutil({"export", "secret", "all", "--sqlite", "all.sqlite"});
  ASSERT_EQ(exported.status, 0) << exported.err;

  run_result r = sql({"ATTACH 'all.sqlite' AS x", "SELECT count(*) FROM t",
                      "SELECT count(*) FROM (SELECT * FROM t EXCEPT SELECT * FROM x.\"all\")",
                      "SELECT count(*) FROM (SELECT * FROM x.\"all\" EXCEPT SELECT * FROM t)",
                      "SELECT typeof(b1), typeof(q1), typeof(l1), typeof(f1), typeof(s1), "
                      "typeof(arr_3), typeof(name) FROM t WHERE l1 = 2147483647",
                      "SELECT l1, typeof(name), quote(\"+tail\") FROM t ORDER BY l1"},
                     "all");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "4\n0\n0\n"
            "blob|blob|integer|real|integer|integer|text\n"
            "0|blob|NULL\n1|text|NULL\n3|blob|NULL\n2147483647|text|X'00FF10'\n")
      << r.out;
}

// Equality, ranges and ORDER BY on each key's leading fields are answered by
// its index (the plan says which) with the rows a scan gives.
TEST_F(sqlext, KeyConstraintsGoThroughTheIndexWithTheScansRows) {
  fill(300);
  struct query {
    const char* where;
    const char* index;  // "0": file order
    const char* order;
  };
  const query queries[] = {
      {"entry = 17", "1", "_addr"},
      {"entry BETWEEN 40 AND 90", "1", "_addr"},
      {"entry > 250 AND entry <= 1000000", "1", "_addr"},
      {"entry < -5", "1", "_addr"},
      {"entry = 2.5", "1", "_addr"},
      {"entry >= 10.5 AND entry < 20", "1", "_addr"},
      {"entry > 9223372036854775807", "1", "_addr"},
      {"entry > 0", "1", "entry"},
      {"account = 'ACC003'", "2", "_addr"},
      {"account = 'ACC003  '", "2", "_addr"},
      {"account BETWEEN 'ACC002' AND 'ACC0055'", "2", "_addr"},
      {"account > 'ACC011' AND account < 'ACC9'", "2", "_addr"},
      {"account >= 'ACC010'", "0", "_addr"},
      {"account = 'ACC003' COLLATE NOCASE", "0", "_addr"},
      {"date > 20240110 AND account = 'ACC004'", "2", "_addr"},
  };
  for (const query& q : queries) expect_scan_rows(q.where, q.index, q.order);
  run_result ordered = sql({"EXPLAIN QUERY PLAN SELECT entry FROM t ORDER BY entry LIMIT 3",
                            "SELECT entry FROM t ORDER BY entry LIMIT 3"});
  ASSERT_EQ(ordered.status, 0) << ordered.err;
  EXPECT_TRUE(has(ordered.out, "INDEX 1:")) << ordered.out;
  EXPECT_FALSE(has(ordered.out, "ORDER BY")) << ordered.out;  // no sorter: the index's order
  EXPECT_TRUE(has(ordered.out, "\n1\n2\n3\n")) << ordered.out;
}

// An index out of date after a load, missing, or damaged never answers:
// the rows are those of the data file all the same.
TEST_F(sqlext, IndexThatDisagreesWithItsDataFileIsNotUsed) {
  fill(200);
  kvtest::write_text("more.csv",
                     kvtest::ledger_header() +
                         "1000,ACC003,20240101,1,SAL,1.00,0,0,0x0000000000000000,late,0\n"
                         "1001,ACC999,20240101,1,SAL,1.00,0,0,0x0000000000000000,late,0\n");
  struct change {
    const char* what;
    void (*make)();
  };
  const change changes[] = {
      {"stale after a load",
       [] {
         ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "more.csv"}).status, 0);
       }},
      {"missing", [] { std::remove("ledger.i2"); }},
      {"of another database",
       [] {
         ledger_db::make_ledger("other");
         kvtest::write_text("other.csv", kvtest::ledger_rows(150));
         ASSERT_EQ(run_kvutil({"load", "secret", "other", "other.csv"}).status, 0);
         ASSERT_EQ(run_kvgen({"build", "-a", "secret", "other"}).status, 0);
         kvtest::write_file("ledger.i2", kvtest::read_file("other.i2"));
       }},
      {"damaged",
       [] {
         kvtest::bytes ix = kvtest::read_file("ledger.i1");
         for (size_t i = 1024 + 12; i < ix.size(); i += 7) ix[i] ^= 0x5A;
         kvtest::write_file("ledger.i1", ix);
       }},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    expect_scan_rows("entry BETWEEN 100 AND 1001", "1");
    expect_scan_rows("account = 'ACC003'", "2");
    expect_scan_rows("account BETWEEN 'ACC0' AND 'ACC999'", "2");
  }
  run_result r = sql({"SELECT count(*) FROM t WHERE entry = 1001",
                      "SELECT count(*) FROM t WHERE account = 'ACC999'"});
  EXPECT_EQ(r.out, "1\n1\n") << r.err;
}

// A connection keeps its look between statements: an index rebuilt
// meanwhile is read from its new file, never from the one it replaced.
TEST_F(sqlext, KeptTableFollowsALoadAndARebuild) {
  fill(300);
  kvtest::write_text("more.csv",
                     kvtest::ledger_header() +
                         "1000,ACC003,20240101,1,SAL,1.00,0,0,0x0000000000000000,late,0\n"
                         "1001,ACC999,20240101,1,SAL,1.00,0,0,0x0000000000000000,late,0\n");
  run_result r = run_program(python,
                             {"-c", R"(
import sqlite3, subprocess, sys
ext, kvgen, kvutil = sys.argv[1:4]
con = sqlite3.connect(':memory:')
con.enable_load_extension(True)
con.load_extension(ext)
con.execute('CREATE VIRTUAL TABLE temp.t USING kavel(ledger)')
q = 'SELECT count(*) FROM t WHERE entry BETWEEN 1 AND 5000'
print(con.execute(q).fetchone()[0])
subprocess.run([kvutil, 'load', 'secret', 'ledger', 'more.csv'], check=True, capture_output=True)
print(con.execute(q).fetchone()[0])
subprocess.run([kvgen, 'build', '-a', 'secret', 'ledger'], check=True, capture_output=True)
print(con.execute(q).fetchone()[0])
print(con.execute("SELECT count(*) FROM t WHERE account = 'ACC999'").fetchone()[0])
)",
                              KAVEL_SQLEXT_PATH, KVGEN_PATH, KVUTIL_PATH},
                             "python3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "300\n302\n302\n1\n");
}

// What the package does: under the update lock, records written at dh_end,
// then the header's end, then its count. argv: database, records to add;
// "shrink" instead of a number lowers the count (no append).
const char* const package_writer = R"(
import fcntl, os, sys
name, how = sys.argv[1], sys.argv[2]
fd = os.open(name + '.dat', os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1 << 32, 0)
head = os.pread(fd, 98, 4)
def get32(o):
    v = int.from_bytes(head[o:o + 4], 'big') ^ 0x80000000
    return v - (1 << 32) if v >= 1 << 31 else v
def put32(v):
    return ((v & 0xffffffff) ^ 0x80000000).to_bytes(4, 'big')
begin, end, count = get32(12), get32(20), get32(24)
if how == 'shrink':
    os.pwrite(fd, put32(count - 1), 4 + 24)
else:
    convert = int.from_bytes(head[48:50], 'big') != 0x8000
    raw = os.pread(fd, 2, begin)
    lng = (int.from_bytes(raw, 'big') ^ 0x8000) if convert else int.from_bytes(raw, 'little')
    record = os.pread(fd, 8 + lng, begin)
    for i in range(int(how)):
        os.pwrite(fd, record, end)
        end += len(record)
    os.pwrite(fd, put32(end), 4 + 20)
    os.pwrite(fd, put32(count + int(how)), 4 + 24)
fcntl.lockf(fd, fcntl.LOCK_UN, 1, 1 << 32, 0)
)";

// A statement sees one state: records the package appends while it runs
// are none of them seen (the next statement sees them all); any other
// change ends it with SQLITE_BUSY and a message.
TEST_F(sqlext, StatementSeesOneStateWhileThePackageWrites) {
  fill(10000);
  kvtest::write_text("writer.py", package_writer);
  const std::string script = std::string(R"(
import sqlite3, subprocess, sys
con = sqlite3.connect(':memory:')
con.enable_load_extension(True)
con.load_extension(sys.argv[1])
con.execute('CREATE VIRTUAL TABLE temp.t USING kavel(ledger)')
def during(how, query='SELECT entry FROM t'):
    cur = con.execute(query)
    seen = len(cur.fetchmany(5000))
    subprocess.run([sys.executable, 'writer.py', 'ledger', how], check=True)
    try:
        seen += len(cur.fetchall())
    except sqlite3.OperationalError as e:
        return 'error: %s' % e
    return seen
print(during('3', 'SELECT entry FROM t WHERE entry >= 0 ORDER BY entry'))
print(during('3'))
print(con.execute('SELECT count(*) FROM t').fetchone()[0])
print(during('shrink'))
)");
  run_result r = py(script);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = kvtest::text_lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "10000");  // in the index's order
  EXPECT_EQ(lines[1], "10003");  // in file order, begun after the first append
  EXPECT_EQ(lines[2], "10006");
  EXPECT_TRUE(has(lines[3], "changed while the statement read it")) << lines[3];
}

// The package in a gap of a long read: it takes the lock without waiting
// (failing if the read still held it) and appends 3 records, at each of the
// first `writes` gaps.
struct gap_writer {
  int writes = 0;
  int gaps = 0;
  int refused = 0;
};

void write_in_gap(void* context) {
  auto* g = static_cast<gap_writer*>(context);
  if (g->gaps++ >= g->writes) return;
  g->refused += run_program(python, {"nbwriter.py", "ledger", "3"}, "python3").status != 0;
}

// Every record of the ledger through index 1 (entry), the lock given back
// at every chance with g's writer in the gaps; the statement's cursor and
// its rows.
void read_by_entry(gap_writer* g, sx_cursor* c, size_t* rows) {
  sx_set_pace(0, write_in_gap, g);
  const sx_db db("ledger", "secret");
  sx_layout layout;
  sx_fault fault;
  ASSERT_TRUE(sx_layout_read(db, &layout, &fault)) << fault.text;
  sx_range range;
  range.index = 1;
  const auto keylen = static_cast<size_t>(layout.keys.at(0).keylen);
  range.low.assign(keylen, 0x00);
  range.high.assign(keylen, 0xff);
  ASSERT_TRUE(sx_open(db, layout, range, c, &fault)) << fault.text;
  *rows = c->rows.rows.size();
  while (!c->done) {
    ASSERT_TRUE(sx_more(db, c, &fault)) << fault.text;
    *rows += c->rows.rows.size();
  }
  sx_close(db);
  sx_set_pace(-1, nullptr, nullptr);
}

// The first check of an index gives the lock back while it runs, so the
// package gets it; a change it makes then has the check begin again in the
// new state (three times at most, then the index is not used), and the
// statement reads the state the check ended in, every record of it.
TEST_F(sqlext, FirstCheckOfAnIndexLetsThePackageWrite) {
  struct round {
    int writes;
    bool index_used;
    const char* fault;
  };
  const round rounds[] = {
      {0, true, ""},
      {1, false, "does not agree"},
      {1000, false, "changed while it was checked"},
  };
  fill(10000);
  std::string nonblocking = package_writer;
  const std::string take = "fcntl.LOCK_EX, 1";
  nonblocking.replace(nonblocking.find(take), take.size(), "fcntl.LOCK_EX | fcntl.LOCK_NB, 1");
  kvtest::write_text("nbwriter.py", nonblocking);
  // The files were written just now: without this they would not count as
  // settled, and the check would keep the lock.
  dos_clock_ahead(int64_t{60} * 1000000000);
  int32_t before = 10000;
  for (const round& want : rounds) {
    gap_writer g;
    g.writes = want.writes;
    sx_cursor c;
    size_t rows = 0;
    ASSERT_NO_FATAL_FAILURE(read_by_entry(&g, &c, &rows)) << want.writes;
    EXPECT_GT(g.gaps, std::min(want.writes, 3)) << want.writes;
    EXPECT_EQ(g.refused, 0) << want.writes;
    EXPECT_EQ(rows, static_cast<size_t>(c.header.dh_numrecs)) << want.writes;
    // One write in each check made (each of the three when every gap writes).
    const int32_t least = before + 3 * std::min(want.writes, 3);
    if (want.writes < 3) {
      EXPECT_EQ(c.header.dh_numrecs, least) << want.writes;
    }
    EXPECT_GE(c.header.dh_numrecs, least) << want.writes;
    EXPECT_EQ(c.index_used, want.index_used) << want.writes << ": " << c.index_fault;
    EXPECT_TRUE(has(c.index_fault, want.fault)) << want.writes << ": " << c.index_fault;
    // The next round starts from a sound index again.
    ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
    before = static_cast<int32_t>(kvtest::stored_records(kvtest::read_file("ledger.dat")).size());
  }
}

// A verdict on an index is kept for the next statement only when its files
// had last changed long enough before their stamps were taken that any
// later change must move them; else the next statement checks again.
// (A check shows by giving the lock back; one whose files are not settled
// keeps it, so it shows by nothing.)
TEST_F(sqlext, VerdictIsKeptOnlyOnSettledFiles) {
  fill(5000);
  struct step {
    int64_t clock_ahead_s;  // negative: every file changed just now
    bool rebuild_first;
    bool checks;  // the lock was given back: the index was checked
  };
  const step steps[] = {
      {60, false, true},
      {60, false, false},    // settled: the verdict is kept
      {-3600, true, false},  // not settled: checked, nothing kept
      {60, false, true},
  };
  int n = 0;
  for (const step& st : steps) {
    if (st.rebuild_first) {
      ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
    }
    dos_clock_ahead(st.clock_ahead_s * 1000000000);
    gap_writer g;
    sx_cursor c;
    size_t rows = 0;
    ASSERT_NO_FATAL_FAILURE(read_by_entry(&g, &c, &rows)) << n;
    EXPECT_EQ(g.gaps > 0, st.checks) << n;
    EXPECT_TRUE(c.index_used) << n << ": " << c.index_fault;
    EXPECT_EQ(rows, 5000u) << n;
    ++n;
  }
}

// A load stopped before its end is read as undone, and nothing is written.
TEST_F(sqlext, PendingLoadIsReadAsUndone) {
  fill(6);
  kvtest::write_text("more.csv", kvtest::ledger_rows(3));
  run_result killed = run_program("/bin/sh",
                                  {"-c", "KAVEL_FAULT=kill:sync:3 exec \"$0\" \"$@\"", KVUTIL_PATH,
                                   "load", "secret", "ledger", "more.csv"},
                                  "sh");
  ASSERT_TRUE(kvtest::file_exists("ledger.jnl")) << killed.err;
  const kvtest::folder stopped = kvtest::dir_files();
  run_result r = sql({"SELECT count(*) FROM t", "SELECT count(*) FROM t WHERE entry <= 6"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "6\n6\n");
  EXPECT_TRUE(kvtest::dir_files() == stopped);
}

// INSERT, UPDATE and DELETE are refused with a message; no file changes.
TEST_F(sqlext, WritesAreRefused) {
  fill(5);
  const kvtest::folder before = kvtest::dir_files();
  for (const char* statement :
       {"INSERT INTO t(entry) VALUES (99)", "UPDATE t SET text = 'x' WHERE entry = 1",
        "DELETE FROM t WHERE entry = 2", "DELETE FROM t"}) {
    run_result r = sql({statement});
    EXPECT_NE(r.status, 0) << statement;
    EXPECT_TRUE(has(r.err, "read only")) << statement << ": " << r.err;
  }
  EXPECT_TRUE(kvtest::dir_files() == before);
}

// The password comes from KAVEL_PASSWORD or a password file; written in the
// arguments it is taken only for a table in temp, since SQLite keeps the
// arguments of any other in the database file's schema.
TEST_F(sqlext, PasswordRules) {
  fill(5);
  kvtest::write_text("pw.txt", "secret\n");
  struct row {
    const char* what;
    const char* env;  // KAVEL_PASSWORD, null for none
    const char* create;
    const char* said;  // in the error, or empty for success
  };
  const row rows[] = {
      {"the variable", "secret", "CREATE VIRTUAL TABLE temp.u USING kavel(ledger)", ""},
      {"in temp's arguments", nullptr,
       "CREATE VIRTUAL TABLE temp.u USING kavel(ledger, password=secret)", ""},
      {"a file, main", nullptr,
       "CREATE VIRTUAL TABLE main.u USING kavel('ledger.dat', password_file='pw.txt')", ""},
      {"in main's arguments", "secret",
       "CREATE VIRTUAL TABLE main.u USING kavel(ledger, password=secret)", "in the clear"},
      {"none", nullptr, "CREATE VIRTUAL TABLE temp.u USING kavel(ledger)", "no password"},
      {"wrong", "wrong", "CREATE VIRTUAL TABLE temp.u USING kavel(ledger)", "wrong password"},
      {"no database", "secret", "CREATE VIRTUAL TABLE temp.u USING kavel()", "no database"},
      {"no such database", "secret", "CREATE VIRTUAL TABLE temp.u USING kavel(nothing)",
       "cannot be read"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    std::remove("book.sqlite");
    if (c.env)
      setenv("KAVEL_PASSWORD", c.env, 1);
    else
      unsetenv("KAVEL_PASSWORD");
    run_result r = sql({c.create, "SELECT count(*) FROM u"}, "", "book.sqlite");
    if (c.said[0] == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "5\n");
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_TRUE(has(r.err, c.said)) << r.err;
      if (kvtest::file_exists("book.sqlite")) {
        const kvtest::bytes kept = kvtest::read_file("book.sqlite");
        EXPECT_FALSE(has(std::string(kept.begin(), kept.end()), "secret"));
      }
    }
  }
  // The table kept in the file opens again in another process.
  unsetenv("KAVEL_PASSWORD");
  std::remove("book.sqlite");
  ASSERT_EQ(sql({"CREATE VIRTUAL TABLE main.u USING kavel(ledger, password_file='pw.txt')"}, "",
                "book.sqlite")
                .status,
            0);
  run_result reopened = sql({"SELECT count(*) FROM u"}, "", "book.sqlite");
  EXPECT_EQ(reopened.out, "5\n") << reopened.err;
}

// A damaged data file is an error with a message, never a crash or rows
// made up from its bytes.
TEST_F(sqlext, DamagedDataFileIsAnError) {
  fill(50);
  const kvtest::bytes whole = kvtest::read_file("ledger.dat");
  const size_t first = kvtest::stored_records(whole).front().addr;
  struct damage {
    const char* what;
    int16_t lng;  // the first record's new length; 0: the file cut inside its last record
  };
  const damage damages[] = {
      {"cut in a record", 0},
      {"record length above the rest", 32000},
      {"record shorter than its fixed part", 2},
  };
  for (const damage& d : damages) {
    SCOPED_TRACE(d.what);
    kvtest::bytes dat = whole;
    if (d.lng == 0)
      dat.resize(dat.size() - 30);
    else if (kvtest::df_get16(dat, kvtest::dh_at::convert) != 0)
      kvtest::df_patch16(dat, first, d.lng);
    else
      dat[first] = static_cast<uint8_t>(d.lng), dat[first + 1] = static_cast<uint8_t>(d.lng >> 8);
    kvtest::write_file("ledger.dat", dat);
    run_result r = sql({"SELECT count(*), sum(length(text)) FROM t"});
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.status, 128);  // no signal
    EXPECT_TRUE(has(r.err, "damaged") || has(r.err, "cannot be read")) << r.err;
  }
}

// Connections on several threads at once, each with its table, closed when
// the program ends (on another thread than the one that read last).
TEST_F(sqlext, ConnectionsOnManyThreads) {
  fill(500);
  run_result r = py(R"(
import sqlite3, sys, threading
counts = []
def work():
    con = sqlite3.connect(':memory:', check_same_thread=False)
    con.enable_load_extension(True)
    con.load_extension(sys.argv[1])
    con.execute('CREATE VIRTUAL TABLE temp.t USING kavel(ledger)')
    n = sum(con.execute('SELECT count(*) FROM t WHERE entry BETWEEN ? AND ?',
                        (k * 50 + 1, k * 50 + 50)).fetchone()[0] for k in range(10))
    n += con.execute("SELECT count(*) FROM t WHERE text <> ''").fetchone()[0]
    counts.append(n)
    kept.append(con)
kept = []
threads = [threading.Thread(target=work) for _ in range(6)]
for t in threads: t.start()
for t in threads: t.join()
print(counts)
)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[1000, 1000, 1000, 1000, 1000, 1000]\n");
}

// The documented example: a total per account from sqlite3 and from Python.
TEST_F(sqlext, TotalPerAccountFromSqliteAndPython) {
  fill(100);
  const char* const total =
      "SELECT account, printf('%.2f', sum(amount)) FROM t GROUP BY account ORDER BY account";
  run_result shell = sql({total});
  ASSERT_EQ(shell.status, 0) << shell.err;
  run_result from_python = py(std::string(R"(
import sqlite3, sys
con = sqlite3.connect(':memory:')
con.enable_load_extension(True)
con.load_extension(sys.argv[1])
con.enable_load_extension(False)
con.execute('CREATE VIRTUAL TABLE temp.t USING kavel(ledger)')
for account, total in con.execute(")") +
                              total + R"("):
    print('%s|%s' % (account, total))
)");
  ASSERT_EQ(from_python.status, 0) << from_python.err;
  EXPECT_EQ(from_python.out, shell.out);
  EXPECT_EQ(kvtest::text_lines(shell.out).size(), 13u);
}

}  // namespace
