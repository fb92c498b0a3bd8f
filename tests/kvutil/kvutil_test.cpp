// kvutil as a user runs it, on the example ledger: records in and out,
// faults in the input, the verdicts of check, the other subcommands and the
// command line.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dd/ddread.h"
#include "engine/index/ndcache.h"
#include "tests/kvutil/kvutil_support.h"
#include "tests/support/datafile.h"

namespace {

using kvtest::bytes;
using kvtest::csv_cells;
using kvtest::has;
using kvtest::read_file;
using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_result;
using kvtest::text_lines;

// Column of a field in a dump's header line.
size_t column_of(const std::string& dump, const std::string& name) {
  // The place in the header is also the place in each data row, so callers find a cell by field
  // name whatever order the dump uses. An empty dump throws at .at(0). A name that is absent gives
  // the header's size, and the callers' own .at() then throws instead of reading a wrong cell.
  std::vector<std::string> header = csv_cells(text_lines(dump).at(0));
  return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
}

// Starts each test with 300 records in ledger.dat and indexes that do not hold them yet. Tests
// that need sound indexes call build() first; those that look at the state before a build leave it
// out.
class loaded_ledger : public kvtest::ledger_db {
 protected:
  void SetUp() override {
    ledger_db::SetUp();
    // The entry numbers run through 1 to 300 without a repeat, because 7919 and 300 share no
    // factor: row 0 gets entry 1, row 1 gets 7919 % 300 + 1 = 120. Later tests rely on the count
    // of 300.
    kvtest::write_text("in.csv", kvtest::ledger_rows(300));
    run_result load = run_kvutil({"load", "secret", "ledger", "in.csv"});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_TRUE(has(load.err, "300 records appended")) << load.err;
    EXPECT_TRUE(has(load.err, "indexes are out of date until: kvgen build")) << load.err;
  }
  // Brings the indexes up to date with the loaded records. A failed ASSERT in here marks the test
  // as failed but returns only from this helper.
  void build() {
    run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
    ASSERT_EQ(b.status, 0) << b.err;
  }
};

TEST_F(loaded_ledger, RoundTripThroughBuildAndDump) {
  // Loaded records are not in the indexes yet, and check says so.
  run_result before = run_kvutil({"check", "secret", "ledger"});
  // The exit status of check has three levels in these tests: 0 for sound, 1 for damage or stale
  // indexes, 2 when the database cannot be read or the password is wrong.
  EXPECT_EQ(before.status, 1) << before.out;
  EXPECT_TRUE(has(before.out, "verdict: a rebuild is needed")) << before.out;
  build();

  // In index order the records come sorted by that key.
  struct order {
    // Handed to --index as it stands, so the cases cover both ways to pick an index, by name and
    // by number.
    std::string index;
    // The fields of that index's key, most significant first.
    std::vector<std::string> key;
  };
  for (const order& o : {order{"entry", {"entry"}}, order{"2", {"account"}},
                         order{"statement", {"account", "date"}}}) {
    run_result d = run_kvutil({"dump", "secret", "ledger", "--index", o.index});
    ASSERT_EQ(d.status, 0) << d.err;
    std::vector<std::string> lines = text_lines(d.out);
    // The header line and 300 records. No value in this data holds a line break, so counting lines
    // counts records.
    ASSERT_EQ(lines.size(), 301u) << o.index;
    std::vector<std::string> keys;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string> cells = csv_cells(lines[i]);
      // Builds one comparable string per record: each key field is set flush right in 12 columns
      // and closed with a bar. Entry 7 becomes 11 blanks and "7", which sorts before 10 blanks and
      // "10"; unpadded, "10" would come first. The min keeps the subtraction from wrapping on a
      // value longer than 12.
      std::string key;
      for (const std::string& f : o.key) {
        std::string v = cells.at(column_of(d.out, f));
        // Entries and dates are whole numbers of one width here; pad for a text sort.
        key += std::string(12 - std::min<size_t>(12, v.size()), ' ') + v + "|";
      }
      keys.push_back(key);
    }
    // Equal neighbours pass, which index 2 needs: its key is the account alone, and 300 records
    // share 13 accounts.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << o.index;
    if (o.index == "entry") {
      // Entry 1 is the smallest number generated, so it must stand on the first line after the
      // header.
      EXPECT_EQ(csv_cells(lines[1]).at(column_of(d.out, "entry")), "1");
    }
  }

  // A dump loads into a fresh database as the same record bytes.
  run_result dump = run_kvutil({"dump", "secret", "ledger"});
  // Without --index the dump has to follow the order of the data file, since the bodies of the
  // copy are compared with the original's in file order below.
  ASSERT_EQ(dump.status, 0) << dump.err;
  make_ledger("copy");
  // With a byte order mark in front, as some editors save it.
  kvtest::write_text("out.csv", "\xEF\xBB\xBF" + dump.out);
  run_result load = run_kvutil({"load", "secret", "copy", "out.csv"});
  ASSERT_EQ(load.status, 0) << load.err;
  // Compares record bodies only. The lock word and stamp in the record headers are left out, as
  // they belong to the file a record was loaded into and not to its data.
  EXPECT_EQ(kvtest::stored_bodies("copy.dat"), kvtest::stored_bodies("ledger.dat"));
  // The copy was never built, so this also shows that a dump without --index does not depend on
  // the indexes.
  EXPECT_EQ(run_kvutil({"dump", "secret", "copy"}).out, dump.out);
  EXPECT_TRUE(has(dump.out, "\"Müller, \"\"quoted\"\"\"")) << dump.out.substr(0, 400);
}

// Records no CSV writer would make: bytes that are not text, doubles that are
// no number, counted fields, tails and free blocks.
TEST(odd_records, DumpLoadsBackToTheSameBytes) {
  kvtest::scratch_dir dir;
  kvtest::df_desc d;
  // The fixed part is 30 bytes: 6 for name, 4 for id, 2 times 2 for pair, 8 for value and 8 for
  // code. The record lambda below has to write the same sizes in the same order.
  d.fields = {{"name", 'c', 6}, {"id", 'l'}, {"pair", 's', 2}, {"value", 'f'}, {"code", 'q'}};
  d.keys = {{1, {2}, 0, 0, "", -1, -1}};
  d.password = "secret";
  kvtest::df_write("empty", d);
  // While d still has no records it is written twice, once with convert off and once with it on,
  // giving two empty targets that differ only in how they store records. The flag goes back to 0
  // so that "odd" is stored like "empty" and their bodies can be compared byte for byte.
  d.convert = 1;
  kvtest::df_write("fileform", d);
  d.convert = 0;
  // Fixed part in the order the fields are listed: name id pair value code.
  auto record = [](const std::string& name, double value, const bytes& tail) {
    // Shorter names are filled up with zero bytes and longer ones are cut at 6, so the fields
    // after the name keep their offsets.
    bytes nm(6, 0);
    std::copy(name.begin(), name.begin() + static_cast<long>(std::min<size_t>(6, name.size())),
              nm.begin());
    // The double is copied as raw bytes so that the sign of -0.0 and the payload bits of the NaN
    // reach the file unchanged.
    uint8_t v[8];
    std::memcpy(v, &value, 8);
    kvtest::builder b;
    b.raw(nm).le32(-7).le16(-32768).le16(32767).raw(bytes(v, v + 8));
    // These eight bytes must show up in the dump as 0x01020304050607f8. Whatever is passed as tail
    // follows the 30 fixed bytes and makes the record longer than its fields.
    b.raw({1, 2, 3, 4, 5, 6, 7, 0xF8}).raw(tail);
    return kvtest::df_record{b.data()};
  };
  // Free blocks stand between the records and must appear neither in the dump nor in the loaded
  // copy. stored_bodies skips them as well, so both sides of the comparison hold records in use
  // only.
  kvtest::df_record free_space{bytes(12, 0xE5)};
  free_space.free_block = true;
  // A free block without a body is the edge case of a walk through the file: its length is 0, and
  // a reader must still step over its 8-byte header to reach the next record.
  kvtest::df_record empty_free{bytes()};
  empty_free.free_block = true;
  // Each name tests one way the text form could lose bytes: a zero byte inside, bytes that are not
  // UTF-8, text that itself looks like the 0x form, a tab, an empty name, and quotes. The values
  // add a negative zero, a NaN with a payload, a very large number and 5e-324, the smallest
  // positive double.
  d.records = {
      record("plain", 1.5, {}),
      free_space,
      record(std::string("a\0b", 3), -0.0, {0xFF, 0x00}),
      record("\xE9t\xE9", std::nan("7"), {}),
      record("0xABCD", 1e300, {}),
      record("tab\t", -2.25, {1, 2, 3}),
      empty_free,
      record("", 0, {}),
      record("\xC3\xA9t\xC3\xA9", 5e-324, {}),
      record("q\"x", 2, {}),
      record("\"", 3, {}),
  };
  kvtest::df_write("odd", d);
  run_result dump = run_kvutil({"dump", "secret", "odd"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // Two of the records carry tails, of two and three bytes, that no named field could hold.
  EXPECT_TRUE(has(dump.out, "+tail")) << dump.out;
  // One record traced through the dump: valid UTF-8 stays text, the two shorts of pair share a
  // cell with a blank between them, and the double is printed in a short form that still reads
  // back exactly.
  EXPECT_TRUE(has(dump.out, "\nété,-7,-32768 32767,5e-324,0x01020304050607f8")) << dump.out;
  kvtest::write_text("odd.csv", dump.out);
  run_result load = run_kvutil({"load", "secret", "empty", "odd.csv"});
  ASSERT_EQ(load.status, 0) << load.err << dump.out;
  EXPECT_EQ(kvtest::stored_bodies("empty.dat"), kvtest::stored_bodies("odd.dat")) << dump.out;
  // Into a database that stores records in file form and out again.
  ASSERT_EQ(run_kvutil({"load", "secret", "fileform", "odd.csv"}).status, 0);
  // The dump must not show which form the records are stored in.
  EXPECT_EQ(run_kvutil({"dump", "secret", "fileform"}).out, dump.out);
  // Proves that the two files really differ in storage; otherwise the equal dumps above would say
  // nothing about conversion.
  EXPECT_NE(kvtest::stored_bodies("fileform.dat"), kvtest::stored_bodies("odd.dat"));
}

// Adds nothing to ledger_db; it gives the tests that start from an empty ledger a suite name of
// their own.
class fresh_ledger : public kvtest::ledger_db {};

TEST_F(fresh_ledger, BadCsvNamesTheLineAndWritesNothing) {
  // A valid row, placed before or after the faulty one. It moves the fault to a later line and
  // makes sure that good rows of a refused file are not written either.
  const std::string good = "1,ACC,20240101,1,SAL,1.5,0.5,1,0x0000000000000001,text,0\n";
  struct bad_case {
    const char* what;
    std::string csv;
    const char* where;
    const char* why;
  };
  // In "value too long" the header and one good row come first and account is the second column,
  // hence 3:2; ACCOUNT-NAME-13 has 15 bytes for a field of 12. In "hex longer than a text field"
  // 26 digits make 13 bytes. The semicolon case expects text that runs on into the next line of
  // output, which pins the count to 1 fault.
  const bad_case cases[] = {
      {"wrong field name",
       "entry,acount,date,period,journal,amount,vat,vatcode,reference,text,flags\n" + good,
       "bad.csv:1:2", "'acount' is not a field"},
      {"missing field", "entry,account,date,period,journal,amount,vat,vatcode,reference,text\n",
       "bad.csv:1", "field 'flags' is missing"},
      {"value too long",
       kvtest::ledger_header() + good + "2,ACCOUNT-NAME-13,20240101,1,SAL,1,0,1,0x00,t,0\n",
       "bad.csv:3:2: field account", "text of 15 bytes, the field holds 12"},
      {"bad number",
       kvtest::ledger_header() + good + good + "3,A,2024o101,1,SAL,1,0,1,0x0000000000000000,t,0\n",
       "bad.csv:4:3: field date", "'2024o101' is not a number"},
      {"number out of range",
       kvtest::ledger_header() + "4,A,1,40000,SAL,1,0,1,0x0000000000000000,t,0\n",
       "bad.csv:2:4: field period", "outside -32768..32767"},
      {"short line", kvtest::ledger_header() + good + "5,A,1,1,SAL,1,0,1,0x0000000000000000,t\n",
       "bad.csv:3", "10 values, the header names 11"},
      {"non-UTF-8 byte",
       kvtest::ledger_header() + good + "6,M\xFCller,1,1,SAL,1,0,1,0x0000000000000000,t,0\n",
       "bad.csv:3:2: field account", "byte 0xfc at character 2 is not UTF-8"},
      {"hex of the wrong size", kvtest::ledger_header() + "7,A,1,1,SAL,1,0,1,0x00ff,t,0\n",
       "bad.csv:2:9: field reference", "2 bytes, the field holds 8"},
      // A quote belongs only around a whole value, and doubled inside it.
      {"quote inside an unquoted value",
       kvtest::ledger_header() + good + "8,A\"B,1,1,SAL,1,0,1,0x0000000000000000,t,0\n" + good,
       "bad.csv:3:2: field account", "a quote out of place"},
      {"value after a closing quote",
       kvtest::ledger_header() + "9,\"A\"B,1,1,SAL,1,0,1,0x0000000000000000,t,0\n" + good,
       "bad.csv:2:2: field account", "a quote out of place"},
      {"blank after a closing quote, last column",
       kvtest::ledger_header() + good + "10,A,1,1,SAL,1,0,1,0x0000000000000000,t,\"0\" \r\n",
       "bad.csv:3:11: field flags", "a quote out of place"},
      {"quote at the end of an unquoted value",
       kvtest::ledger_header() + "11,A,1,1,SAL,1,0,1,0x0000000000000000,t\",0\n",
       "bad.csv:2:10: field text", "a quote out of place"},
      {"hex longer than a text field",
       kvtest::ledger_header() + "12,0x41424344454647484950515253,1,1,SAL,1,0,1,0x00,t,0\n",
       "bad.csv:2:2: field account", "13 bytes, at most 12 fit"},
      {"a control character besides tab and line break",
       kvtest::ledger_header() + "13,A\x01,1,1,SAL,1,0,1,0x0000000000000000,t,0\n",
       "bad.csv:2:2: field account", "a control character in the text"},
      // Said once, not for every name of the row.
      {"values separated by semicolons",
       "entry;account;date;period;journal;amount;vat;vatcode;reference;text;flags\n1;A;1;1;S;1;0;1;"
       "0x00;t;0\n",
       "bad.csv:1",
       "the header row names no field of the database (its names, such as 'reference', in any "
       "order); its values seem separated by ';': give --delimiter ';'\nkvutil: bad.csv: 1 "
       "fault;"},
      {"quote out of place in the header",
       "entry,\"account\"s,date,period,journal,amount,vat,vatcode,reference,text,flags\n" + good,
       "bad.csv:1:2", "a quote out of place"},
  };
  // Taken once before the loop, since no case may change the files. If one did, the cases after it
  // would fail here too.
  const bytes dat = read_file("ledger.dat");
  const bytes ix = read_file("ledger.i1");
  for (const bad_case& c : cases) {
    kvtest::write_text("bad.csv", c.csv);
    run_result r = run_kvutil({"load", "secret", "ledger", "bad.csv"});
    EXPECT_EQ(r.status, 1) << c.what;
    // FILE:LINE[:COLUMN][: field NAME]: at the start of a line, where editors look.
    std::string start = "\n";  // piece by piece: GCC 12 at -O3 warns on a literal + string chain
    (start += c.where) += ": ";
    // The added line feed lets a message on the very first line match as well. The closing ": "
    // keeps "bad.csv:1" from matching a message for "bad.csv:1:2".
    EXPECT_TRUE(has("\n" + r.err, start)) << c.what << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.why)) << c.what << "\n" << r.err;
    EXPECT_TRUE(has(r.err, "nothing was written")) << c.what << "\n" << r.err;
    EXPECT_EQ(read_file("ledger.dat"), dat) << c.what;
    EXPECT_EQ(read_file("ledger.i1"), ix) << c.what;
  }
}

// The first row ends in a quote followed by CRLF: the CR there belongs to the line end and is not
// text after a closing quote. A blank in the same place is a fault in the test above.
TEST_F(fresh_ledger, QuotedValuesLoadWithEitherLineEnd) {
  // Quotes around whole values, doubled inside, right before a CRLF or a LF.
  kvtest::write_text("q.csv", kvtest::ledger_header() +
                                  "1,\"A\"\"B\",1,1,SAL,1,0,1,0x0000000000000000,\"x,y\",\"0\"\r\n"
                                  "2,\"\",1,1,SAL,1,0,1,0x0000000000000000,t,\"1\"\n");
  run_result load = run_kvutil({"load", "secret", "ledger", "q.csv"});
  ASSERT_EQ(load.status, 0) << load.err;
  run_result dump = run_kvutil({"dump", "secret", "ledger"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::vector<std::string> lines = text_lines(dump.out);
  ASSERT_EQ(lines.size(), 3u) << dump.out;
  EXPECT_EQ(csv_cells(lines[1]).at(column_of(dump.out, "account")), "A\"B");
  EXPECT_EQ(csv_cells(lines[1]).at(column_of(dump.out, "text")), "x,y");
  EXPECT_EQ(csv_cells(lines[2]).at(column_of(dump.out, "account")), "");
}

// Text values hold tabs and line breaks in quotes, a text field's bytes may
// be given short in the 0x form, and another separator is named by
// --delimiter: the dump quotes what needs it, and loads back to the same
// bytes.
TEST_F(fresh_ledger, TabsLineBreaksAndShortHexRoundTrip) {
  // 0x4142 gives only 2 bytes for the 12-byte account and is expected back as the text AB. A lone
  // CR, a lone LF and a CRLF inside quotes belong to the value and must not end the row.
  kvtest::write_text("in.csv", kvtest::ledger_header() +
                                   "1,0x4142,1,1,SAL,1,0,1,0x0000000000000001,\"a\tb\r\nc\nd\",0\n"
                                   "2,\"x\ty\",1,1,SAL,1,0,1,0x0000000000000002,\"e\r\",0\n");
  kvtest::write_text("semi.csv",
                     "entry;account;date;period;journal;amount;vat;vatcode;reference;text;flags\n"
                     "3;\"P;Q\";1;1;SAL;1.5;0;1;0x0000000000000003;semi;0\n");
  ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "in.csv"}).status, 0);
  // The quotes around P;Q are needed in this file because the value holds its separator. In the
  // dump, which uses commas, the same value stands bare.
  run_result semi = run_kvutil({"load", "secret", "ledger", "semi.csv", "--delimiter", ";"});
  ASSERT_EQ(semi.status, 0) << semi.err;
  run_result dump = run_kvutil({"dump", "secret", "ledger"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // In the dump text is the last column, although flags comes last in the input, so the closing
  // quote is followed by the line end.
  EXPECT_TRUE(has(dump.out, ",\"a\tb\r\nc\nd\"\n")) << dump.out;
  EXPECT_TRUE(has(dump.out, ",\"x\ty\",")) << dump.out;
  EXPECT_TRUE(has(dump.out, ",\"e\r\"\n")) << dump.out;
  EXPECT_TRUE(has(dump.out, ",P;Q,")) << dump.out;
  EXPECT_TRUE(has(dump.out, ",AB,")) << dump.out;  // the short form was padded as text

  kvtest::ledger_db::make_ledger("copy");
  kvtest::write_text("dump.csv", dump.out);
  ASSERT_EQ(run_kvutil({"load", "secret", "copy", "dump.csv"}).status, 0);
  EXPECT_EQ(kvtest::stored_bodies("copy.dat"), kvtest::stored_bodies("ledger.dat"));
  EXPECT_EQ(run_kvutil({"dump", "secret", "copy"}).out, dump.out);
  // An empty delimiter, one of two characters, and the quote character itself are usage errors
  // with status 2, unlike faults in the data, which give 1.
  for (const char* bad : {"", "ab", "\""}) {
    run_result r = run_kvutil({"load", "secret", "ledger", "semi.csv", "--delimiter", bad});
    EXPECT_EQ(r.status, 2) << bad;
  }
}

// Needs a file system that tells upper from lower case; elsewhere the second name would simply be
// the same file.
TEST_F(fresh_ledger, NameMatchingTwoDataFilesIsRefusedWithTheReason) {
  // Two databases whose names differ only in case.
  kvtest::write_file("LEDGER.dat", read_file("ledger.dat"));
  kvtest::write_text("in.csv", kvtest::ledger_rows(3));
  const auto before = kvtest::dir_files();
  // An exact match does not win: ledger and LEDGER are refused although each names a file exactly,
  // and so is Ledger, which fits both only when case is ignored.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"check", "secret", "ledger"},
        {"info", "secret", "LEDGER"},
        {"dump", "secret", "Ledger"},
        {"load", "secret", "ledger", "in.csv"}}) {
    run_result r = run_kvutil(words);
    EXPECT_NE(r.status, 0) << words[0];
    EXPECT_TRUE(has(r.err, "matches more than one data file")) << words[0] << ": " << r.err;
    EXPECT_TRUE(has(r.err, "code -312")) << words[0] << ": " << r.err;
  }
  // The snapshot was taken after in.csv was written, so nothing may have been added, removed or
  // changed, not even by load.
  EXPECT_TRUE(kvtest::dir_files() == before);
}

TEST_F(loaded_ledger, CheckTellsWhetherToTrustTheDatabase) {
  // Without the build every check below would already ask for a rebuild, and the damage could not
  // be told apart from that.
  build();
  const bytes before_dat = read_file("ledger.dat");
  const bytes before_i1 = read_file("ledger.i1");
  run_result sound = run_kvutil({"check", "secret", "ledger"});
  EXPECT_EQ(read_file("ledger.dat"), before_dat);
  EXPECT_EQ(read_file("ledger.i1"), before_i1);
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_TRUE(has(sound.out, "verdict: sound")) << sound.out;
  EXPECT_TRUE(has(sound.out, "index 3 (statement, ledger.i3): sound, 300 entries")) << sound.out;

  // The undamaged contents. Every case is derived from them, and both files are put back after
  // each case.
  const bytes dat = read_file("ledger.dat");
  const bytes i2 = read_file("ledger.i2");
  // The byte changed below is at offset 1040, in the second block of 1024 bytes, so the file must
  // reach past that block.
  ASSERT_GT(i2.size(), 2048u);
  struct damage {
    const char* what;
    const char* file;
    bytes content;
    int status;
    std::vector<const char*> said;
  };
  bytes one_byte = i2;
  one_byte[1024 + 16] ^= 0x01;  // inside the first entry of block 1
  bytes cut = dat;
  // A stored record takes 102 bytes, so cutting 150 removes the last one whole and 48 bytes of the
  // one before it, leaving a record that runs past the end of the file.
  cut.resize(cut.size() - 150);  // the last records lost
  // One whole record (header and 94 bytes) fewer: every record left walks
  // cleanly, only the header's end of records tells.
  bytes cut_between = dat;
  cut_between.resize(cut_between.size() - 102);
  bytes miscounted = dat;
  // Only the count in the header changes; the 300 records stay as they are. A rebuild is enough
  // here, while the two cut files have lost records.
  kvtest::df_patch32(miscounted, kvtest::dh_at::numrecs, 299);
  // Keeps the file's size but leaves no valid header, so the verdict has to be that the file
  // cannot be read, with status 2.
  bytes garbage(dat.size(), 0x6B);
  const damage cases[] = {
      {"one byte of index 2",
       "ledger.i2",
       one_byte,
       1,
       {"index 2 (byname, ledger.i2): ", "verdict: a rebuild is needed"}},
      {"data file cut short",
       "ledger.dat",
       cut,
       1,
       {"data file: ", "verdict: records are missing", "records at or after offset"}},
      {"data file cut between records",
       "ledger.dat",
       cut_between,
       1,
       {"(records missing)", "verdict: records are missing", "name 1 record at or after",
        "that is gone"}},
      {"record count",
       "ledger.dat",
       miscounted,
       1,
       {"data file: the header counts 299 records, the file holds 300",
        "verdict: a rebuild is needed"}},
      {"garbage", "ledger.dat", garbage, 2, {"verdict: the database cannot be read"}},
  };
  for (const damage& d : cases) {
    kvtest::write_file(d.file, d.content);
    run_result r = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(r.status, d.status) << d.what << "\n" << r.out << r.err;
    for (const char* s : d.said) EXPECT_TRUE(has(r.out, s)) << d.what << ": " << s << "\n" << r.out;
    // Only the damaged file is named.
    if (std::string(d.file) == "ledger.i2") {
      EXPECT_FALSE(has(r.out, "index 1 (entry, ledger.i1): records")) << r.out;
    }
    // Reading changes nothing.
    EXPECT_EQ(read_file(d.file), d.content) << d.what;
    // Both files are restored whichever one was damaged, so the next case starts with a single
    // fault and the checks after the loop find intact files.
    kvtest::write_file("ledger.dat", dat);
    kvtest::write_file("ledger.i2", i2);
  }
  EXPECT_EQ(run_kvutil({"check", "wrong", "ledger"}).status, 2);
  // An index file that is gone counts as damage with status 1, not as an unreadable database,
  // because the data file can still be read.
  std::remove("ledger.i3");
  run_result missing = run_kvutil({"check", "secret", "ledger"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.out, "index 3 (statement, ledger.i3): the index file cannot be opened"))
      << missing.out;
}

// Each kind of damage inside an index tree is found and named. Index 1 is
// uncompressed: entries of key(4) child(4) record address(4) from offset 12.
TEST_F(loaded_ledger, CheckFindsEachKindOfTreeDamage) {
  build();
  // Each case damages a fresh copy of these bytes, so no damage carries over into the next one.
  const bytes i1 = read_file("ledger.i1");
  // Reads a little-endian 32-bit number. The top byte is made unsigned before the shift, because
  // shifting a value of 0x80 or more by 24 would overflow an int.
  auto le32 = [&](size_t at) {
    return static_cast<int32_t>(i1[at] | i1[at + 1] << 8 | i1[at + 2] << 16 |
                                static_cast<uint32_t>(i1[at + 3]) << 24);
  };
  // Block 0 holds the file's header, with the number of the root block at offset 8. Blocks are
  // 1024 bytes, so a block number times 1024 is its offset in the file.
  const int32_t root_block = le32(8);
  const size_t root = static_cast<size_t>(root_block) * 1024;
  const size_t leaf = static_cast<size_t>(le32(root + 12 + 4)) * 1024;  // first child
  // A child of 0 would mean that the root is itself a leaf. With 12-byte entries after a 12-byte
  // block header a block holds at most 84, so 300 entries need at least 4 leaves and a root above
  // them.
  ASSERT_NE(leaf, 0u);
  struct damage {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture anything; the offsets they need come
    // in as arguments.
    void (*apply)(bytes&, size_t root, size_t leaf, int32_t root_block);
    const char* said;
  };
  // Offsets within a block: the back link at 4, the bytes in use at 8, the entry count at 10, and
  // entries from 12 on, so entry 1 starts at 24 and entry 2 at 36. In the record address case the
  // change moves the address by 64 bytes, and as records are 102 bytes apart it cannot land on the
  // start of another one.
  const damage cases[] = {
      {"back link", [](bytes& b, size_t, size_t l, int32_t) { b[l + 4] ^= 0x21; },
       "points back to"},
      {"node size", [](bytes& b, size_t, size_t l, int32_t) { b[l + 8] += 1; },
       "bytes in use, its entries take"},
      {"entry count",
       [](bytes& b, size_t, size_t l, int32_t) {
         // The count takes two bytes, and both are cleared.
         b[l + 10] = 0;
         b[l + 11] = 0;
       },
       "holds 0 entries"},
      {"order",
       [](bytes& b, size_t, size_t l, int32_t) {
         // Swaps only the 4 key bytes and leaves child and address where they are. Entry numbers
         // are unique, so the swap is sure to break the order.
         for (size_t i = 0; i < 4; ++i) std::swap(b[l + 24 + i], b[l + 36 + i]);  // entries 1 and 2
       },
       "entries out of order"},
      {"first-entry copy", [](bytes& b, size_t r, size_t, int32_t) { b[r + 12 + 8] ^= 0x04; },
       "wrong copy of the first entry"},
      {"record address", [](bytes& b, size_t, size_t l, int32_t) { b[l + 24 + 8] ^= 0x40; },
       "entries match no record in use"},
      {"free chain",
       [](bytes& b, size_t, size_t, int32_t rb) {
         // Stores the root's block number, low byte first, at offset 30 of the header as the start
         // of the free chain. The multiplication binds tighter than the shift, so byte i gets bits
         // 8*i and up. The chain then leads to a block that the tree is using.
         for (int i = 0; i < 4; ++i)
           b[30 + i] = static_cast<uint8_t>(static_cast<uint32_t>(rb) >> 8 * i);
       },
       "the free chain reaches block"},
  };
  for (const damage& d : cases) {
    bytes b = i1;
    d.apply(b, root, leaf, root_block);
    kvtest::write_file("ledger.i1", b);
    run_result r = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(r.status, 1) << d.what << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "index 1 (entry, ledger.i1): ")) << d.what << "\n" << r.out;
    EXPECT_TRUE(has(r.out, d.said)) << d.what << "\n" << r.out;
    // Damage in one index must not be reported against another.
    EXPECT_TRUE(has(r.out, "index 2 (byname, ledger.i2): sound")) << d.what << "\n" << r.out;
  }
}

TEST_F(loaded_ledger, DumpRefusesAnIndexThatIsNotSound) {
  // Before the build the indexes hold none of the records.
  run_result d = run_kvutil({"dump", "secret", "ledger", "--index=byname"});
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(has(d.err, "run kvgen build first")) << d.err;
  // An index the ledger does not have, given by number or by name, ends with status 1; status 2 is
  // kept for a malformed command line.
  EXPECT_EQ(run_kvutil({"dump", "secret", "ledger", "-i", "9"}).status, 1);
  EXPECT_EQ(run_kvutil({"dump", "secret", "ledger", "-i", "nosuch"}).status, 1);
}

TEST_F(loaded_ledger, InfoShowsHeaderFieldsKeysAndFiles) {
  // The number of entries and the depth expected below exist only once the index is built.
  build();
  run_result r = run_kvutil({"info", "secret", "ledger"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* s : {"Database is \t'ledger.dat', recordsize = 94, number of fields = 11",
                        "Number of records = 300", "\t[9]: account:\ttype=c length=12 count=12",
                        "Index 'statement' 3:", "\tCompress: TRUE", "\t\taccount\n\t\tdate\n",
                        "\tEntries: 300, depth 2"})
    EXPECT_TRUE(has(r.out, s)) << s << "\n" << r.out;
}

TEST_F(loaded_ledger, InfoSaysWhatTheCacheBudgetCameTo) {
  const std::string least = "at least " + std::to_string(nd_cache_least_default_mb) + " MiB)";
  const char* was = std::getenv("KAVEL_CACHE_MB");
  // The value is copied before the environment is changed, since setenv and unsetenv may
  // invalidate the pointer from getenv. The pointer itself then only tells whether the variable
  // was set, so an empty value is restored as empty and not removed.
  const std::string saved = was ? was : "";
  unsetenv("KAVEL_CACHE_MB");
  run_result d = run_kvutil({"info", "secret", "ledger"});
  setenv("KAVEL_CACHE_MB", "3", 1);
  run_result s = run_kvutil({"info", "secret", "ledger"});
  // Restored before the first ASSERT, which would leave the function and pass the changed variable
  // on to later tests in this process.
  if (was)
    setenv("KAVEL_CACHE_MB", saved.c_str(), 1);
  else
    unsetenv("KAVEL_CACHE_MB");
  ASSERT_EQ(d.status, 0) << d.err;
  // The default depends on the memory of the machine, so the expected text is worked out here with
  // the engine's own function. Shifting right by 20 turns bytes into MiB.
  const std::string shown =
      std::to_string(nd_cache_default() >> 20) + " MiB (default: a quarter of memory, " + least;
  EXPECT_TRUE(has(d.out, "Block cache: " + shown)) << d.out;
  EXPECT_TRUE(has(s.out, "Block cache: 3 MiB (KAVEL_CACHE_MB)\n")) << s.out;
}

TEST_F(fresh_ledger, HeaderWritesTheRecordStructure) {
  // The two names after the dictionary are the structure's name and the prefix of its members, as
  // in booking and bk_entry.
  run_result r = run_kvutil({"header", "ledger.dd", "booking", "bk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "wrote ledger.h")) << r.err;
  auto text_of = [](const std::string& name) {
    bytes b = read_file(name);
    return std::string(b.begin(), b.end());
  };
  std::string h = text_of("ledger.h");
  // The lines of this form end in LF followed by CR, in that order. The 18 characters are the 16
  // of the opening line and these two.
  EXPECT_EQ(h.substr(0, 18), "struct booking {\n\r");
  EXPECT_TRUE(has(h, "\tshort\tbk_reference[4];\n\r\tlong\tbk_entry;\n\r")) << h;
  EXPECT_TRUE(has(h, "\tchar\tbk_text[40];\n\r};\n\r\n\r")) << h;
  // Given only the dictionary's name, without .dd, the structure is called after it. This run
  // overwrites ledger.h, so the file has to be read again.
  EXPECT_TRUE(has(run_kvutil({"header", "ledger"}).err, "wrote ledger.h"));
  h = text_of("ledger.h");
  EXPECT_EQ(h.substr(0, 17), "struct ledger {\n\r");
  run_result none = run_kvutil({"header", "nosuch"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.err, "code -201")) << none.err;
}

// The fixed-width header compiles, as C and as C++, to a structure whose
// size is the record's length and whose members stand at the fields'
// offsets; every type letter, counts and an array of 8-byte words among them.
TEST(kvutil_header, StdintFormCompilesToTheRecord) {
  kvtest::scratch_dir dir;
  kvtest::write_text("every.dd",
                     "c1 c\nname c 7\ns1 s\ncount s 3\nf1 f\nd1 d\nw1 w\nt1 t\na1 a\nl1 l 2\n"
                     "b1 b\nq3 q 3\nkeys\n1: l1\n");
  run_result r = run_kvutil({"header", "--stdint", "every", "rec", "e"});
  ASSERT_EQ(r.status, 0) << r.err;
  bytes h = read_file("every.h");
  const std::string header(h.begin(), h.end());
  // Unlike the plain form tested above, this one ends its lines with LF alone.
  EXPECT_EQ(header.find('\r'), std::string::npos);
  // An 8-byte word becomes four int16_t, so a field with count 3 gets two dimensions.
  EXPECT_TRUE(has(header, "\tint16_t\te_q3[3][4];\n\tint32_t\te_w1;\n")) << header;
  EXPECT_TRUE(has(header, "_Static_assert(sizeof(struct rec) == 84,")) << header;

  dd_result layout;
  // Reads the same dictionary through the engine, so the compiled structure is measured against
  // the layout the engine itself uses.
  ASSERT_EQ(dd_read(0, "every", nullptr, nullptr, &layout), 1);
  std::string program =
      "#include <stddef.h>\n#include <stdio.h>\n#include \"every.h\"\n"
      "int main(void) {\n  printf(\"%d\", (int)sizeof(struct rec));\n";
  // Element 0 describes the record as a whole: its length, and in fld_count the number of fields,
  // which follow from element 1.
  std::string expected = std::to_string(layout.fields[0].fld_length);
  // The program and the expected output grow together, one offset per field in the same order, so
  // the two strings can be compared whole.
  for (int i = 1; i <= layout.fields[0].fld_count; ++i) {
    program += "  printf(\" %d\", (int)offsetof(struct rec, e_" +
               std::string(layout.fields[i].fld_name) + "));\n";
    expected += " " + std::to_string(layout.fields[i].fld_offset);
  }
  // The loop above was the last use of the layout; from here on only the strings built from it are
  // needed.
  dd_release(&layout);
  kvtest::write_text("every.c", program + "  return 0;\n}\n");
  for (const char* compiler : {KAVEL_CC, KAVEL_CXX}) {
    SCOPED_TRACE(compiler);
    std::vector<std::string> args = {"-Wall", "-Wextra", "-Werror", "-o", "every", "every.c"};
    // The option -x applies only to the files named after it, so it has to go in front of every.c.
    if (std::string(compiler) == KAVEL_CXX) args.insert(args.begin(), {"-x", "c++"});
    run_result cc = kvtest::run_program(compiler, args, compiler);
    ASSERT_EQ(cc.status, 0) << cc.err << header;
    EXPECT_EQ(kvtest::run_program("./every", {}, "every").out, expected);
  }
  // A dictionary whose record the structure would not match cannot be
  // had: the assertion fails the compile of a header that was altered.
  kvtest::write_text("every.h", header.substr(0, header.find("\tint32_t\te_w1;\n")) +
                                    "\tint32_t\te_w1;\n" +
                                    header.substr(header.find("\tint32_t\te_w1;\n")));
  EXPECT_NE(kvtest::run_program(KAVEL_CC, {"-c", "-o", "every.o", "every.c"}, "cc").status, 0);
}

// A dictionary kvutil cannot read is shown where it is wrong, as a
// compiler shows a source file.
TEST(kvutil_header, ADictionaryErrorSaysLineAndColumn) {
  kvtest::scratch_dir dir;
  kvtest::write_text("bad.dd", "id l\nname c 30\namount z\n");
  run_result r = run_kvutil({"header", "bad.dd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kvutil: bad.dd:3:8: unknown type letter 'z': code -202 (syntax error in the "
            "dictionary)\n");
  // A failed run must not leave a header behind that a build could pick up.
  EXPECT_FALSE(kvtest::file_exists("bad.h"));
}

TEST(kvutil_command_line, HelpVersionAndUsageErrors) {
  // Help that is asked for goes to standard output with status 0, and it needs none of the
  // command's arguments. The usage errors below go to standard error with status 2.
  for (const char* c : {"load", "dump", "check", "info", "header"}) {
    run_result r = run_kvutil({c, "--help"});
    EXPECT_EQ(r.status, 0) << c;
    EXPECT_TRUE(has(r.out, std::string("Usage: kvutil ") + c)) << c << r.out;
  }
  run_result version = run_kvutil({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kvutil (kavel) " KAVEL_VERSION "\n");
  // kvgen's banner names the same version, the project's.
  EXPECT_TRUE(has(run_kvgen({}).out, ", version " KAVEL_VERSION "\n")) << run_kvgen({}).out;
  EXPECT_TRUE(has(run_kvutil({"--help"}).out, "kvutil dump PASSWORD DB [--index K|NAME]"));
  struct usage_case {
    std::vector<std::string> args;
    const char* said;
  };
  // No database is made for this test: each command line must be refused for its form, before the
  // database it names matters. In the last case --index is the final word, so there is nothing
  // left to take as its value.
  const usage_case cases[] = {
      {{}, "Usage: kvutil COMMAND"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"check", "secret"}, "missing arguments"},
      {{"check", "secret", "db", "more"}, "unexpected argument 'more'"},
      {{"dump", "secret", "db", "--order"}, "unknown option '--order'"},
      {{"dump", "secret", "db", "--index"}, "option '--index' needs a value"},
  };
  for (const usage_case& c : cases) {
    run_result r = run_kvutil(c.args);
    EXPECT_EQ(r.status, 2) << c.said;
    EXPECT_TRUE(has(r.err, c.said)) << c.said << "\n" << r.err;
  }
}

}  // namespace
