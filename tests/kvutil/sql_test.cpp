// kvutil schema, export and the dumps for other tools, on a database with
// every type letter, two fields of one name, padded text of both kinds,
// text in a code page, a tail, and a unique key whose values repeat once
// the padding is trimmed. The SQLite files are read with the sqlite3 program.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/kvutil/kvutil_support.h"

namespace {

using kvtest::file_exists;
using kvtest::has;
using kvtest::read_file;
using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_result;
using kvtest::stored_bodies;
using kvtest::text_lines;
using kvtest::write_text;

const char dictionary[] =
    "x     a\n"
    "tt    t\n"
    "x     l\n"
    "ww    w 2\n"
    "ss    s\n"
    "ff    f 2\n"
    "dd    d\n"
    "bb    b\n"
    "qq    q\n"
    "name  c 8\n"
    "keys\n"
    "uy 1: tt\n"
    "un byname 2: name\n"
    "uy pair 3: name ss\n";

// In the record form, dictionary order; x_2 is the second x. Row by row:
// blank padding; NUL padding, an infinite double and a tail; text in
// CP437 (0x81 is u-umlaut there, and no character of CP1252); NUL padding
// again, so that pair repeats "AB", -32768 once trimmed; text that looks
// like the 0x form; a control character.
const char records[] =
    "x,tt,x_2,ww,ss,ff,dd,bb,qq,name,+tail\n"
    "1,10,-1,5 6,-32768,-0.5 1250.25,3.5,0x0102030405060708,0x0000000000000001,AB      ,\n"
    "-2147483648,11,2147483647,0 -1,32767,0 -0,0x000000000000f07f,0x00,0x01,AB,0x00ff\n"
    "3,12,0,1 1,0,2.75 2,1,0x00,0x00,0x4d816c6c65722020,\n"
    "4,13,0,1 1,-32768,1 2,1,0x00,0x00,AB,\n"
    "5,14,0,1 1,1,1 2,1,0x00,0x00,0x3078414200000000,\n"
    "6,15,0,1 1,2,1 2,1,0x00,0x00,0x4101420000000000,\n";

bool have_sqlite3() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

run_result sqlite3(const std::string& file, const std::string& sql, const std::string& in = "") {
  return kvtest::run_program("/usr/bin/sqlite3", {"-batch", file, sql}, "sqlite3", in);
}

class every_type : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text("all.dd", dictionary);
    make("all");
    write_text("in.csv", fix_blobs(records));
    run_result r = run_kvutil({"load", "secret", "all", "in.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // b and q are eight bytes: the short 0x forms above are widened.
  static std::string fix_blobs(std::string csv) {
    for (const char* from : {",0x00,0x00,", ",0x00,0x01,"}) {
      const std::string to = std::string(from) == ",0x00,0x00,"
                                 ? ",0x0000000000000000,0x0000000000000000,"
                                 : ",0x0000000000000000,0x0000000000000001,";
      for (size_t at; (at = csv.find(from)) != std::string::npos;) csv.replace(at, 11, to);
    }
    return csv;
  }
  static void make(const std::string& name) {
    run_result r = run_kvgen({"create", "-ti", "all", "secret", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  kvtest::scratch_dir dir_;
};

TEST_F(every_type, ExportHoldsWhatDumpGives) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed (scripts/setup.sh)";
  run_result e = run_kvutil({"export", "secret", "all", "--sqlite", "all.db"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(has(e.err, "6 records exported to all.db")) << e.err;
  EXPECT_FALSE(file_exists("all.db.part"));

  // Column by column, each row's type and value as SQLite quotes it.
  const std::pair<const char*, const char*> cells[] = {
      {"x", "integer:1 integer:-2147483648 integer:3 integer:4 integer:5 integer:6"},
      {"x_2", "integer:-1 integer:2147483647 integer:0 integer:0 integer:0 integer:0"},
      {"ww_2", "integer:6 integer:-1 integer:1 integer:1 integer:1 integer:1"},
      {"ss", "integer:-32768 integer:32767 integer:0 integer:-32768 integer:1 integer:2"},
      {"ff_1", "real:-0.5 real:0.0 real:2.75 real:1.0 real:1.0 real:1.0"},
      {"dd", "real:3.5 blob:X'000000000000F07F' real:1.0 real:1.0 real:1.0 real:1.0"},
      {"bb",
       "blob:X'0102030405060708' blob:X'0000000000000000' blob:X'0000000000000000' "
       "blob:X'0000000000000000' blob:X'0000000000000000' blob:X'0000000000000000'"},
      {"name",
       "text:'AB' text:'AB' blob:X'4D816C6C65722020' text:'AB' text:'0xAB' text:'A\x01"
       "B'"},
      {"\"+tail\"", "null:NULL blob:X'00FF' null:NULL null:NULL null:NULL null:NULL"},
  };
  for (const auto& [column, expected] : cells) {
    run_result q = sqlite3("all.db", std::string("SELECT group_concat(typeof(") + column +
                                         ") || ':' || quote(" + column +
                                         "), ' ') FROM (SELECT * FROM \"all\" ORDER BY tt)");
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, std::string(expected) + "\n") << column;
  }

  // The SQL dump, run by sqlite3, makes the same table, value for value.
  run_result dump = run_kvutil({"dump", "secret", "all", "--format", "sql"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  ASSERT_EQ(sqlite3("again.db", ".read /dev/stdin", dump.out).status, 0);
  run_result diff = sqlite3("all.db",
                            "ATTACH 'again.db' AS b; "
                            "SELECT (SELECT count(*) FROM (SELECT * FROM main.\"all\" EXCEPT "
                            "SELECT * FROM b.\"all\")), (SELECT count(*) FROM (SELECT * FROM "
                            "b.\"all\" EXCEPT SELECT * FROM main.\"all\")), (SELECT count(*) "
                            "FROM b.\"all\")");
  EXPECT_EQ(diff.out, "0|0|6\n") << diff.err;

  // JSON lines: numbers as numbers, blobs in the 0x form, no tail as null.
  run_result json = run_kvutil({"dump", "secret", "all", "--format", "jsonl"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(text_lines(json.out).at(1),
            "{\"bb\":\"0x0000000000000000\",\"qq\":\"0x0000000000000001\",\"x\":-2147483648,"
            "\"tt\":11,\"x_2\":2147483647,\"ww_1\":0,\"ww_2\":-1,\"ff_1\":0,\"ff_2\":-0,"
            "\"dd\":\"0x000000000000f07f\",\"ss\":32767,\"name\":\"AB\",\"+tail\":\"0x00ff\"}");
}

TEST_F(every_type, IndexesFollowTheKeysAndWhatTheRecordsHold) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed (scripts/setup.sh)";
  // Trimmed, "AB      " and "AB" are one value: pair cannot be UNIQUE.
  run_result s = run_kvutil({"schema", "secret", "all"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(has(s.out, "CREATE TABLE \"all\" (\n  bb BLOB,\n  qq BLOB,\n  x INTEGER,\n"))
      << s.out;
  EXPECT_TRUE(has(s.out, "  name TEXT,\n  \"+tail\" BLOB\n);\n")) << s.out;
  EXPECT_TRUE(has(s.out,
                  "CREATE UNIQUE INDEX all_key1 ON \"all\" (tt);\n"
                  "-- index 2 (byname) is not unique\n"
                  "CREATE INDEX all_byname ON \"all\" (name);\n"
                  "-- index 3 (pair) is unique, but records hold equal keys (the format allows "
                  "it): a plain index\n"
                  "CREATE INDEX all_pair ON \"all\" (name, ss);\n"))
      << s.out;
  run_result kept = run_kvutil(
      {"schema", "secret", "all", "--keep-padding", "--sql", "postgres", "--table", "Books"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(has(kept.out, "CREATE UNIQUE INDEX \"Books_pair\" ON \"Books\" (name, ss);"))
      << kept.out;
  EXPECT_TRUE(has(kept.out, "  ff_1 double precision,\n")) << kept.out;
  EXPECT_TRUE(has(kept.out, "  ss smallint,\n")) << kept.out;

  ASSERT_EQ(run_kvutil({"export", "secret", "all", "--sqlite", "all.db"}).status, 0);
  run_result q =
      sqlite3("all.db", "SELECT name, \"unique\" FROM pragma_index_list('all') ORDER BY name");
  EXPECT_EQ(q.out, "all_byname|0\nall_key1|1\nall_pair|0\n") << q.err;
  run_result plan = sqlite3("all.db", "EXPLAIN QUERY PLAN SELECT * FROM \"all\" WHERE name='AB'");
  EXPECT_TRUE(has(plan.out, "all_byname") || has(plan.out, "all_pair")) << plan.out;
}

TEST_F(every_type, ExportWritesANewFileOrNothing) {
  // FILE is never replaced, a leftover of another export never touched.
  write_text("old.db", "mine");
  write_text("left.db.part", "a stopped export's");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
    const char* file;  // that must not be there afterwards
  } cases[] = {
      {{"--sqlite", "old.db"}, 1, "old.db: exists already", nullptr},
      {{"--sqlite", "left.db"}, 1, "left.db.part: exists already", "left.db"},
      {{"--sqlite", "cp.db", "--encoding", "CP1252"},
       1,
       "field name: byte 0x81 at character 2 has no place in UTF-8",
       "cp.db"},
      {{"--sqlite", "no/such/dir.db"}, 1, "no/such/dir.db.part", nullptr},
      {{"--sqlite", "bad.db", "--encoding", "NO-SUCH"}, 2, "no such code page", "bad.db"},
      {{}, 2, "--sqlite FILE", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"export", "secret", "all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run_kvutil(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    if (c.file != nullptr) {
      EXPECT_FALSE(file_exists(c.file)) << c.file;
    }
  }
  EXPECT_FALSE(file_exists("cp.db.part"));
  // A data file cut short inside its last record: damaged, nothing written.
  kvtest::bytes dat = read_file("all.dat");
  dat.resize(dat.size() - 3);
  kvtest::write_file("all.dat", dat);
  run_result cut = run_kvutil({"export", "secret", "all", "--sqlite", "cut.db"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(has(cut.err, "all.dat: damaged at offset")) << cut.err;
  EXPECT_FALSE(file_exists("cut.db"));
  EXPECT_FALSE(file_exists("cut.db.part"));
  EXPECT_EQ(read_file("old.db"), kvtest::bytes({'m', 'i', 'n', 'e'}));
  EXPECT_EQ(read_file("left.db.part").size(), 18u);
}

// A failure or a Ctrl-C at any call of the export leaves the whole file or
// nothing, and the database as it was.
TEST_F(every_type, ExportStoppedAnywhereLeavesTheFileWholeOrAbsent) {
  const auto before = kvtest::dir_files();
  int stopped = 0, whole = 0;
  for (const char* how : {"fail", "interrupt"})
    for (const char* kind : {"open", "create", "read", "sync", "rename", "alloc"})
      for (int n = 1; n <= 6; ++n) {
        const std::string fault = std::string(how) + ":" + kind + ":" + std::to_string(n);
        SCOPED_TRACE(fault);
        run_result r =
            kvtest::kvutil_with(fault, {"export", "secret", "all", "--sqlite", "out.db"});
        EXPECT_FALSE(file_exists("out.db.part"));
        if (r.status == 0) {
          ++whole;
          EXPECT_TRUE(has(r.err, "6 records exported")) << r.err;
          if (have_sqlite3()) {
            EXPECT_EQ(sqlite3("out.db", "SELECT count(*) FROM \"all\"").out, "6\n");
          }
          std::remove("out.db");
        } else {
          ++stopped;
          EXPECT_TRUE(r.status == 1 || r.status == 130) << r.status << r.err;
          EXPECT_FALSE(file_exists("out.db"));
        }
        EXPECT_TRUE(kvtest::dir_files() == before);
      }
  EXPECT_GE(stopped, 10);
  EXPECT_GE(whole, 10);
}

TEST_F(every_type, EveryCsvFormLoadsBackToTheSameBytes) {
  const struct {
    std::vector<std::string> dump, load;
  } cases[] = {
      {{}, {}},
      {{"--format", "csv"}, {"--format", "csv"}},
      {{"--format", "csv", "--keep-padding"}, {"--format", "csv", "--keep-padding"}},
      {{"--encoding", "CP437"}, {"--encoding", "CP437"}},
      {{"--format", "csv", "--encoding", "CP437"}, {"--format", "csv", "--encoding", "CP437"}},
  };
  const std::vector<kvtest::bytes> original = stored_bodies("all.dat");
  int n = 0;
  for (const auto& c : cases) {
    const std::string copy = kvtest::numbered("copy", n++);
    make(copy);
    std::vector<std::string> dump = {"dump", "secret", "all"};
    dump.insert(dump.end(), c.dump.begin(), c.dump.end());
    run_result d = run_kvutil(dump);
    ASSERT_EQ(d.status, 0) << d.err;
    write_text(copy + ".csv", d.out);
    std::vector<std::string> load = {"load", "secret", copy, copy + ".csv"};
    load.insert(load.end(), c.load.begin(), c.load.end());
    run_result l = run_kvutil(load);
    ASSERT_EQ(l.status, 0) << l.err << d.out;
    EXPECT_EQ(stored_bodies(copy + ".dat"), original) << d.out;
  }
  // The two fields named x are told apart the same way in both forms, and
  // text in the code page comes out as UTF-8.
  run_result record = run_kvutil({"dump", "secret", "all", "--encoding", "CP437"});
  EXPECT_EQ(text_lines(record.out).at(0), "bb,qq,x,tt,x_2,ww,ff,dd,ss,name,+tail");
  EXPECT_TRUE(has(record.out, ",M\xc3\xbcller  ,")) << record.out;
  run_result trimmed =
      run_kvutil({"dump", "secret", "all", "--fields", "tt,name,ww", "--no-header"});
  EXPECT_EQ(trimmed.out,
            "10,AB,5,6\n11,0x4142000000000000,0,-1\n12,0x4d816c6c65722020,1,1\n"
            "13,0x4142000000000000,1,1\n14,0x3078414200000000,1,1\n15,0x4101420000000000,1,1\n");
}

TEST_F(every_type, TextWithoutAPlaceIsAFaultOfItsRecord) {
  // Dump: the record is reported and left out, the others are written.
  run_result d = run_kvutil({"dump", "secret", "all", "--encoding", "CP1252"});
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(has(d.err, "field name: byte 0x81 at character 2 has no place in UTF-8")) << d.err;
  EXPECT_EQ(text_lines(d.out).size(), 6u);
  // Postgres text holds no bytes that are not UTF-8.
  run_result pg = run_kvutil({"dump", "secret", "all", "--format", "sql", "--sql", "postgres"});
  EXPECT_EQ(pg.status, 1);
  EXPECT_TRUE(has(pg.err, "field name: no text in UTF-8")) << pg.err;
  EXPECT_TRUE(has(pg.out, "INSERT INTO \"all\" VALUES ('\\x0102030405060708', ")) << pg.out;
  // Load: a character the code page has no place for; nothing is written.
  make("other");
  const kvtest::bytes before = read_file("other.dat");
  write_text("euro.csv", std::string(records).substr(0, 38) +
                             "1,10,-1,5 6,-32768,-0.5 1,3.5,0x0102030405060708,"
                             "0x0000000000000001,5 \xe2\x82\xac,\n");
  run_result l = run_kvutil({"load", "secret", "other", "euro.csv", "--encoding", "CP437"});
  EXPECT_EQ(l.status, 1);
  EXPECT_TRUE(has(l.err, "euro.csv:2:10: field name: character 3 has no place in CP437")) << l.err;
  EXPECT_EQ(read_file("other.dat"), before);
}

// A field may take the tail column's name: it keeps it, the tail becomes
// +tail_2 in every form, and both forms load back. An index over a column
// left out by --fields is left out too.
TEST(tail_named_field, KeepsItsNameAndLoadsBack) {
  kvtest::scratch_dir dir;
  write_text("t.dd", "+tail c 4\nn l\nkeys\nbyn 1: n\n");
  for (const char* name : {"t", "copy1", "copy2"})
    ASSERT_EQ(run_kvgen({"create", "-ti", "t", "secret", name}).status, 0);
  write_text("in.csv", "n,+tail,+tail_2\n1,ab,0x0102\n2,cd,\n");
  run_result l = run_kvutil({"load", "secret", "t", "in.csv"});
  ASSERT_EQ(l.status, 0) << l.err;
  const std::pair<const char*, std::vector<std::string>> forms[] = {{"copy1", {}},
                                                                    {"copy2", {"--format", "csv"}}};
  for (const auto& [copy, options] : forms) {
    std::vector<std::string> dump = {"dump", "secret", "t"};
    dump.insert(dump.end(), options.begin(), options.end());
    run_result d = run_kvutil(dump);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(text_lines(d.out).at(0), "n,+tail,+tail_2");
    write_text("d.csv", d.out);
    std::vector<std::string> load = {"load", "secret", copy, "d.csv"};
    load.insert(load.end(), options.begin(), options.end());
    ASSERT_EQ(run_kvutil(load).status, 0) << d.out;
    EXPECT_EQ(stored_bodies(std::string(copy) + ".dat"), stored_bodies("t.dat"));
  }
  run_result s = run_kvutil({"schema", "secret", "t", "--fields", "+tail"});
  EXPECT_EQ(s.out, "CREATE TABLE t (\n  \"+tail\" TEXT\n);\n");
}

}  // namespace
