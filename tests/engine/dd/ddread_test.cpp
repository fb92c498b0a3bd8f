/*
 * Feeds dictionary texts to the reader and checks the return code, the field table, the key arrays
 * and the reported place of a refusal. Most tests go through read_text, which writes the text as a
 * .dd file and reads it into r; the tables are then compared as short strings from field_text and
 * key_text. The table dd_cases serves two tests, one for results and codes, one for what a refusal
 * leaves behind. Later tests fail allocations one by one and feed cut and garbled texts, watching
 * the count of open handles. The last ones call the character reader dd_next_char directly on an
 * open text file.
 */
#include "engine/dd/ddread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/dd/txt.h"
#include "platform/dos.h"
#include "tests/engine/dd/dd_support.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::dd_reading;
using namespace std::string_literals;

using kvtest::customer_dd;

class DdRead : public ::testing::Test {
 protected:
  // Resetting before and after keeps a fault from reaching the next test when a failed ASSERT
  // leaves the body before its own reset.
  void SetUp() override { dos_fault_reset(); }
  void TearDown() override { dos_fault_reset(); }

  // Without a name the text goes to t.dd, so successive cases in a loop replace one another's
  // dictionary. The result stays in r, whose read first releases the tables of the call before;
  // pointers taken from r do not outlive the next read.
  void read_text(const std::string& text, const char* name = "t") {
    kvtest::write_text(std::string(name) + ".dd", text);
    r.read(name);
  }

  // Members are destroyed in reverse order, so r releases its tables before the scratch directory
  // goes.
  kvtest::scratch_dir dir;
  dd_reading r;
};

TEST_F(DdRead, CustomerExampleGivesItsFieldTableAndKeys) {
  read_text(customer_dd, "cust");
  ASSERT_EQ(r.code, 1);
  EXPECT_STREQ(r.fields[0].fld_name, "cust");
  EXPECT_EQ(r.fields[0].fld_count, 5);
  // Row 0 describes the whole record: its count is the number of fields and its length the sum of
  // theirs, 8 + 4 + 8 + 2 + 30 = 52.
  EXPECT_EQ(r.fields[0].fld_length, 52);
  EXPECT_EQ(r.fields[0].fld_type, 0);
  EXPECT_EQ(r.fields[0].fld_offset, 0);
  EXPECT_EQ(r.field_text(),
            "code:q:1:8@0 id:l:1:4@8 amount:f:1:8@12 flag:s:1:2@20 name:c:30:30@22");

  ASSERT_EQ(r.top, 3);
  // The key arrays are indexed by key number, so key 0 has an entry although the dictionary does
  // not declare it; a null field list marks it as undeclared.
  EXPECT_EQ(r.key_fields[0], nullptr);
  EXPECT_EQ(r.key_lengths[0], 0);
  EXPECT_EQ(r.key_compress[0], 0);
  EXPECT_EQ(r.key_unique[0], 0);
  EXPECT_EQ(r.key_names[0], 0);
  // Field lists hold row numbers of the stored table, not of the dictionary text. "byname 2: name
  // id" gives rows 5 and 2 and a length of 30 + 4 = 34, which turns compression on without an
  // option.
  EXPECT_EQ(r.key_text(), "1{2}L4c0u1 2{5,2}L34c1u0:byname 3{1}L8c0u0");
}

TEST_F(DdRead, NamesAreNulTerminatedAndZeroPadded) {
  read_text(customer_dd, "cust");
  ASSERT_EQ(r.code, 1);
  for (int row = 0; row <= 5; ++row) {
    const char* name = r.fields[row].fld_name;
    for (size_t i = std::strlen(name); i < 20; ++i) EXPECT_EQ(name[i], 0) << "row " << row;
  }
  // Key names sit in slots of 20 bytes, so key 2 starts at byte 40.
  const char* key2 = r.key_names + 40;
  for (size_t i = std::strlen(key2); i < 20; ++i) EXPECT_EQ(key2[i], 0);
}

// One dictionary text with the outcome expected of it. The strings for fields and keys count only
// where code is 1; an empty string there is a real expectation, that of no rows or no declared
// keys, while "?" skips the comparison.
struct dd_case {
  const char* what;
  std::string text;
  int16_t code;
  std::string fields;  // expected field_text(), or "?": not compared
  std::string keys;    // expected key_text(), or "?": not compared
};

// Gives n one-byte fields with distinct names, used on both sides of the limit: 150 fields are
// accepted, 151 refused.
std::string many_fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kvtest::numbered("f", i) + " c\n";
  return out;
}

// The longest names accepted: 19 characters and the closing NUL fill a 20-byte slot. Both strings
// must stay above dd_cases, which copies them during its own initialization; within one source
// file that runs in order of definition.
const std::string f19(19, 'f');
const std::string k19(19, 'k');

// Limits come in pairs, the last accepted value beside the first refused one: a count of 32767 and
// 32768, a key of 160 bytes and 161. "n l 8192" fails although its count is small, since 8192 * 4
// = 32768 bytes. Of two opposed options the later one wins, so "cn cy 5: a" is compressed at 7
// bytes. The text with a NUL inside needs the s suffix, without which the string would end at that
// NUL.
const dd_case dd_cases[] = {
    // Field section.
    {"only comments and empty lines", "/* a */\n\n   \t\n/* b\n c */ \n", -202, "?", "?"},
    {"empty file", "", -202, "?", "?"},
    {"count directly after the letter", "n c3\n", 1, "n:c:3:3@0", ""},
    {"count after blanks", "n c \t 3\n", 1, "n:c:3:3@0", ""},
    {"count after a comment", "n c/* x */3\n", 1, "n:c:3:3@0", ""},
    {"count split by a blank", "n c 1 0\n", -202, "?", "?"},
    {"count 0", "n c 0\n", -202, "?", "?"},
    {"type letter not in the table", "n x\n", -202, "?", "?"},
    {"name alone", "n\n", -202, "?", "?"},
    {"text after the count", "n c 3 x\n", -202, "?", "?"},
    {"complete field line without final LF", "id l", -202, "?", "?"},
    {"counted field line without final LF", "id c 12", -202, "?", "?"},
    {"bare name at the end of the file", "id l\nname", -1, "?", "?"},
    {"name and blank at the end of the file", "id l\nname  ", -1, "?", "?"},
    {"d is stored as f", "x d\n", 1, "x:f:1:8@0", ""},
    {"every type letter, storage order", "c1 c\ns1 s\nf1 f\nw1 w\nb1 b 2\nt1 t\na1 a\nl1 l\nq1 q\n",
     1,
     "b1:b:2:16@0 q1:q:1:8@16 w1:w:1:4@24 t1:t:1:4@28 a1:a:1:4@32 l1:l:1:4@36 f1:f:1:8@40 "
     "s1:s:1:2@48 c1:c:1:1@50",
     ""},
    {"two fields with one name", "x c\nx c\n", 1, "x:c:1:1@0 x:c:1:1@1", ""},
    {"slash in a name is part of it", "a/b c\na/*b*/ c\n", 1, "a/b:c:1:1@0 a/*b*/:c:1:1@1", ""},
    {"comment closed by two stars and a slash", "/* x **/ n c\n", 1, "n:c:1:1@0", ""},
    {"slash-star-slash does not close", "/*/ n c\n*/ m c\n", 1, "m:c:1:1@0", ""},
    {"comment spans the line end", "n /* \n */ c 2 /* \n */\n", 1, "n:c:2:2@0", ""},
    {"CR LF, NUL bytes and Ctrl-Z", "n\r c\0 2\r\nm l\r\n\x1a"s, 1, "m:l:1:4@0 n:c:2:2@4", ""},
    {"19-character field name", f19 + " c\n", 1, f19 + ":c:1:1@0", ""},
    {"20-character field name", f19 + "g c\n", -202, "?", "?"},
    {"150 fields", many_fields(150), 1, "?", ""},
    {"151 fields", many_fields(151), -202, "?", "?"},
    {"count 32767", "n c 32767\n", 1, "n:c:32767:32767@0", ""},
    {"count 32768", "n c 32768\n", -202, "?", "?"},
    {"field length beyond 16 bits", "n l 8192\n", -202, "?", "?"},
    {"record length beyond 16 bits", "n c 32767\nm c\n", -202, "?", "?"},
    {"slash where the count stands (second push-back)", "n c /5\n", -202, "?", "?"},

    // The keys line.
    {"keys line without key lines", "n c\nkeys\n", 1, "n:c:1:1@0", ""},
    {"keys line with a comment", "n c\nkeys /* k */\n1: n\n", 1, "?", "1{1}L1c0u1"},
    {"text after keys", "n c\nkeys x\n1: n\n", -202, "?", "?"},
    {"keys at the end of the file", "n c\nkeys", -1, "?", "?"},
    {"keys and blank at the end of the file", "n c\nkeys ", -1, "?", "?"},
    {"keys before any field", "keys\n1: n\n", -202, "?", "?"},

    // Key lines.
    {"key line at the end of the file", "id l\nkeys\nuy 1: id", 1, "?", "1{1}L4c0u1"},
    {"key 1 is unique even with un", "id l\nkeys\nun 1: id\n2: id\nuy 3: id\nuy un 4: id\n", 1, "?",
     "1{1}L4c0u1 2{1}L4c0u0 3{1}L4c0u1 4{1}L4c0u0"},
    {"compress follows 8 bytes unless an option says",
     "a c 7\nb q\nkeys\n1: a\n2: b\ncy 3: a\ncn 4: b\ncn cy 5: a\n", 1, "?",
     "1{2}L7c0u1 2{1}L8c1u0 3{2}L7c1u0 4{1}L8c0u0 5{2}L7c1u0"},
    {"key of 160 bytes", "a c 100\nb c 60\nkeys\n1: a b\n", 1, "?", "1{1,2}L160c1u1"},
    {"key of 161 bytes", "a c 100\nb c 61\nkeys\n1: a b\n", -213, "?", "?"},
    {"option followed by a letter", "id l\nkeys\ncyx 1: id\n", -202, "?", "?"},
    {"option at the end of the line", "id l\nkeys\ncy\n1: id\n", -202, "?", "?"},
    {"bare c and u start the key name", "id l\nkeys\nc 2: id\nu 3: id\ncat 4: id\n", 1, "?",
     "2{1}L4c1u0:c 3{1}L4c0u1:u 4{1}L4c1u0:cat"},
    {"key name starting with an option", "id l\nkeys\ncyan 2: id\n", -202, "?", "?"},
    {"keys 1 and 5 only", "id l\nkeys\n1: id\n5: id\n", 1, "?", "1{1}L4c0u1 5{1}L4c0u0"},
    {"key without fields", "id l\nkeys\n1: id\n2:\n", 1, "?", "1{1}L4c0u1 2{}L0c0u0"},
    {"key without a number is key 0", "id l\nkeys\nzero : id\n", 1, "?", "0{1}L4c0u0:zero"},
    {"key name and number run together", "id l\nkeys\nabc7: id\n", 1, "?", "7{1}L4c0u0:abc"},
    {"no colon", "id l\nkeys\n1 id\n", -202, "?", "?"},
    {"no colon at the end of the file", "id l\nkeys\nuy 1", -202, "?", "?"},
    {"duplicate key number", "id l\nkeys\n1: id\none 1: id\n", -202, "?", "?"},
    {"duplicate key name", "id l\nkeys\nk 1: id\nk 2: id\n", -202, "?", "?"},
    {"two unnamed keys", "id l\nkeys\n1: id\n2: id\n", 1, "?", "1{1}L4c0u1 2{1}L4c0u0"},
    {"undeclared field", "id l\nkeys\n1: code\n", -202, "?", "?"},
    {"field names compare case-sensitively", "id l\nkeys\n1: ID\n", -202, "?", "?"},
    {"later row wins a shared name", "x c\nx l\nkeys\n1: x\n", 1, "x:l:1:4@0 x:c:1:1@4",
     "1{2}L1c0u1"},
    {"a field named twice counts twice", "a c\nb c\nkeys\n1: a a\n", 1, "?", "1{1,1}L2c0u1"},
    {"more key fields than declared fields", "a c\nb c\nkeys\n1: a a b\n", -202, "?", "?"},
    {"19-letter key name", "id l\nkeys\n" + k19 + " 1: id\n", 1, "?", "1{1}L4c0u1:" + k19},
    {"20-letter key name", "id l\nkeys\n" + k19 + "k 1: id\n", -202, "?", "?"},
    {"20-character key field name", "id l\nkeys\n1: " + f19 + "g\n", -202, "?", "?"},
    {"key number 32768", "id l\nkeys\n32768: id\n", -202, "?", "?"},
    {"slash where the key number stands", "id l\nkeys\nab /2: id\n", -202, "?", "?"},
    {"slash where the key name stands", "id l\nkeys\nuy /: id\n", -202, "?", "?"},
    {"blank lines and comments between keys", "id l\nkeys\n\n/* k */\n1: id /* c */\n\n", 1, "?",
     "1{1}L4c0u1"},
    {"CR LF key lines with Ctrl-Z", "id l\r\nkeys\r\nuy 1: id\r\n\x1a", 1, "?", "1{1}L4c0u1"},
};

TEST_F(DdRead, DictionaryTextGivesItsResultOrCode) {
  for (const dd_case& c : dd_cases) {
    SCOPED_TRACE(c.what);
    read_text(c.text);
    EXPECT_EQ(r.code, c.code);
    // A refused dictionary leaves no field table, so there is nothing to render.
    if (r.code != 1) continue;
    if (c.fields != "?") {
      EXPECT_EQ(r.field_text(), c.fields);
    }
    if (c.keys != "?") {
      EXPECT_EQ(r.key_text(), c.keys);
    }
  }
}

// A dictionary refused for its text says where and why: the line and
// column of the token at fault (a tab is one column, CR takes none).
TEST_F(DdRead, RefusedTextSaysWhereAndWhy) {
  const struct {
    const char* what;
    std::string text;
    int16_t code;
    const char* where;  // "line:column: reason"
  } cases[] = {
      {"unknown type letter", "id l\nname c 30\namount z\n", -202, "3:8: unknown type letter 'z'"},
      {"after a tab and CR LF lines", "id\tl\r\nname\tz\r\n", -202, "2:6: unknown type letter 'z'"},
      {"name alone", "id l\nname\n", -202, "2:5: no type letter for field 'name'"},
      {"count 0", "/* c */ n c 0\n", -202, "1:13: a count of 0 for field 'n'"},
      {"count split by a blank", "n c 1 0\n", -202, "1:7: '0' after the type of field 'n'"},
      {"count too large", "n c 32768\n", -202, "1:5: a count above 32767 for field 'n'"},
      {"no final line end", "id l", -202,
       "1:5: the file ends in the line of field 'id', which needs a line end"},
      {"bare name at the end", "id l\nname", -1,
       "2:5: the file ends before the type letter of field 'name'"},
      {"long field name", "id l\n" + f19 + "g c\n", -202, "2:1: a name longer than 19 characters"},
      {"151 fields", many_fields(151), -202, "151:1: more than 150 fields"},
      {"record too long", "n c 32767\nm c\n", -202,
       "2:3: field 'm' makes the record longer than 32767 bytes"},
      {"no fields", "/* none */\n\n", -202, "3:1: no field lines"},
      {"text after keys", "n c\nkeys x\n", -202, "2:6: 'x' after \"keys\""},
      {"keys at the end", "n c\nkeys", -1, "2:5: the file ends after \"keys\" without a line end"},
      {"second push-back", "n c /5\n", -202, "1:5: unexpected '/'"},
      {"option and a letter", "id l\nkeys\ncyx 1: id\n", -202,
       "3:3: 'x' after an option; a blank expected"},
      {"no colon", "id l\nkeys\n1 id\n", -202, "3:3: 'i' where ':' must follow the key number"},
      {"no colon at the end", "id l\nkeys\nuy 1", -202,
       "3:5: the end of the file where ':' must follow the key number"},
      {"key number twice", "id l\nkeys\n1: id\none 1: id\n", -202,
       "4:5: key number 1 declared twice"},
      {"key name twice", "id l\nkeys\nk 1: id\nk 2: id\n", -202,
       "4:1: key name 'k' declared twice"},
      {"undeclared field", "id l\nx c\nkeys\n1: id code\n", -202, "4:7: no field named 'code'"},
      {"more key fields than fields", "a c\nb c\nkeys\n1: a a b\n", -202,
       "4:8: key 1 names more fields than the 2 declared"},
      {"long key name", "id l\nkeys\n" + k19 + "k 1: id\n", -202,
       "3:1: a key name longer than 19 characters"},
      {"key number too large", "id l\nkeys\n32768: id\n", -202, "3:1: a key number above 32767"},
      {"key too long", "a c 100\nb c 61\nkeys\nuy 7: a b\n", -213,
       "4:4: key 7 is 161 bytes long; at most 160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    read_text(c.text);
    EXPECT_EQ(r.code, c.code);
    // The failure is kept by the reader, not in r, and describes the latest read, so it is looked
    // at before the next case runs.
    const dd_failure& why = dd_last_failure();
    EXPECT_EQ(std::to_string(why.line) + ":" + std::to_string(why.column) + ": " + why.reason,
              c.where);
  }
  // A success, or a failure that is not the text's, says nowhere.
  read_text("id l\n");
  EXPECT_EQ(dd_last_failure().line, 0);
  r.read("missing");
  EXPECT_EQ(r.code, -201);
  EXPECT_EQ(dd_last_failure().line, 0);
  EXPECT_STREQ(dd_last_failure().reason, "");
}

// The arrays run from key 0 to the highest number declared, here six entries for two keys. The
// numbers between must read as undeclared and not hold leftover memory.
TEST_F(DdRead, KeysOneAndFiveLeaveTheOthersEmpty) {
  read_text("id l\nname c 3\nkeys\nuy 1: id\n5: name\n");
  ASSERT_EQ(r.code, 1);
  ASSERT_EQ(r.top, 5);
  for (int k : {0, 2, 3, 4}) {
    EXPECT_EQ(r.key_fields[k], nullptr) << k;
    EXPECT_EQ(r.key_lengths[k], 0) << k;
    EXPECT_EQ(r.key_compress[k], 0) << k;
    EXPECT_EQ(r.key_unique[k], 0) << k;
    EXPECT_EQ(r.key_names[20 * k], 0) << k;
  }
}

// With no keys top is -1, not 0, since 0 is a valid key number. A loop from 0 to top, such as the
// one in key_text, then does not run and leaves the null arrays alone.
TEST_F(DdRead, NoKeyLinesLeavesTheArraysNull) {
  read_text("id l\n");
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(r.top, -1);
  EXPECT_EQ(r.key_fields, nullptr);
  EXPECT_EQ(r.key_lengths, nullptr);
  EXPECT_EQ(r.key_compress, nullptr);
  EXPECT_EQ(r.key_unique, nullptr);
  EXPECT_EQ(r.key_names, nullptr);
}

TEST_F(DdRead, TableGrowsPastTwentyRowsKeepingStorageOrder) {
  // 45 fields in alternating classes force two regrowths mid-insertion.
  std::string text;
  // Even numbers become longs and odd ones characters, which makes 23 longs and 22 characters. A
  // long read after a character has to go in before the characters already stored.
  for (int i = 0; i < 45; ++i) text += kvtest::numbered("f", i) + (i % 2 ? " c\n" : " l\n");
  read_text(text);
  ASSERT_EQ(r.code, 1);
  ASSERT_EQ(r.fields[0].fld_count, 45);
  EXPECT_EQ(r.fields[0].fld_length, 23 * 4 + 22);
  for (int row = 1; row <= 45; ++row) {
    bool is_long = row <= 23;
    // Maps a row back to the number in the field's name. Rows 1 to 23 hold f0, f2 up to f44; row
    // 24 starts the characters with index 1 at offset 23 * 4 = 92, and row 45 holds index 43 at
    // offset 113.
    int index = is_long ? 2 * (row - 1) : 2 * (row - 24) + 1;
    EXPECT_EQ(std::string(r.fields[row].fld_name), kvtest::numbered("f", index));
    EXPECT_EQ(r.fields[row].fld_offset, is_long ? 4 * (row - 1) : 92 + (row - 24));
  }
}

TEST_F(DdRead, MissingDictionaryGives201) {
  r.read("absent");
  EXPECT_EQ(r.code, -201);
}

// The file is found by its full name of 30 characters; the copy in row 0 keeps the first 19, as
// many as its 20-byte slot holds beside the NUL. A name this long is refused for a field but not
// for the dictionary itself.
TEST_F(DdRead, LongBaseNameIsCutInRowZeroOnly) {
  const std::string name(30, 'n');
  kvtest::write_text(name + ".dd", "id l\n");
  r.read(name.c_str());
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(std::string(r.fields[0].fld_name), name.substr(0, 19));
}

TEST_F(DdRead, FailuresCloseTheDictionaryAndLeaveNothingBehind) {
  // Taken before the first failing read, so that a dictionary left open by one of the cases shows
  // as a higher count.
  const int handles = dos_open_handles();
  for (const dd_case& c : dd_cases) {
    if (c.code == 1) continue;
    SCOPED_TRACE(c.what);
    read_text(c.text);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.fields, nullptr);
    EXPECT_EQ(dos_open_handles(), handles);
  }
  // What the failed calls left in the reader goes at the next call, which
  // must start clean (the sanitizer build reports anything that leaks).
  read_text(customer_dd, "cust");
  // Reads a full dictionary after the whole run of refusals, to show that no half-built field or
  // key from them gets into the next result.
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(r.key_text(), "1{2}L4c0u1 2{5,2}L34c1u0:byname 3{1}L8c0u0");
  EXPECT_EQ(dos_open_handles(), handles);
}

TEST_F(DdRead, EveryAllocationFailureGivesAnOutOfMemoryCode) {
  kvtest::write_text("cust.dd", customer_dd);
  const int handles = dos_open_handles();
  int16_t code = 0;
  // Fails the first allocation, then the second and so on, until a read gets through because it
  // makes fewer allocations than nth. The bound of 200 keeps the loop finite if no read succeeds;
  // the ASSERT after the loop then reports it.
  for (long nth = 1; nth < 200 && code != 1; ++nth) {
    dos_fault_fail(dos_op_alloc, nth);
    r.read("cust");
    code = r.code;
    // Cleared before the checks, so the fault stays confined to the read.
    dos_fault_reset();
    SCOPED_TRACE(nth);
    // Besides -313 the test accepts -201, the code that a missing dictionary also gives.
    EXPECT_TRUE(code == 1 || code == -313 || code == -201) << code;
    EXPECT_EQ(dos_open_handles(), handles);
  }
  ASSERT_EQ(code, 1);
  EXPECT_EQ(r.key_text(), "1{2}L4c0u1 2{5,2}L34c1u0:byname 3{1}L8c0u0");
}

// The codes a dictionary can earn by its text alone. Leaving out -201 and -313 is deliberate: the
// files exist and no fault is armed where this is used, so either of them would be an error.
bool known_code(int16_t code) { return code == 1 || code == -1 || code == -202 || code == -213; }

TEST_F(DdRead, CutOrGarbledDictionariesGiveACodeAndLeaveNothingOpen) {
  const std::string text = customer_dd;
  const int handles = dos_open_handles();
  // Runs from the empty file to the whole text, both included, so a cut falls inside each name,
  // option and comment once. The last pass is the intact dictionary, which is one reason why 1
  // must be an accepted code.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    read_text(text.substr(0, cut));
    EXPECT_TRUE(known_code(r.code)) << r.code;
    EXPECT_EQ(dos_open_handles(), handles);
  }
  // Fixed-seed garbling: replaced bytes, including every special one.
  const std::string specials = std::string("\0\r\n\x1a \t/*:09cuynkeys", 20) + "\xff";
  uint32_t seed = 12345;
  // A linear congruential generator: the unsigned product wraps at 32 bits, and the value after
  // the comma, 15 bits from the upper half, is what the call returns. The low bits of such a
  // generator repeat quickly, which would spoil the % 2 and % 4 below.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 400; ++round) {
    std::string garbled = text;
    // One to four bytes are replaced in a fresh copy of the text, so damage does not pile up from
    // round to round. A replaced position may be hit again.
    for (int n = 1 + static_cast<int>(next() % 4); n > 0; --n) {
      size_t at = next() % garbled.size();
      // About half of the replacements come from the characters that mean something to the reader,
      // the others from the full byte range. Purely random bytes would seldom form a comment, a
      // colon or a line end.
      garbled[at] =
          next() % 2 ? specials[next() % specials.size()] : static_cast<char>(next() & 0xFF);
    }
    // The seed is fixed, so the round number is enough to find the same garbled text again.
    SCOPED_TRACE("round " + std::to_string(round));
    read_text(garbled);
    EXPECT_TRUE(known_code(r.code)) << r.code;
    EXPECT_EQ(dos_open_handles(), handles);
  }
}

TEST_F(DdRead, NextCharSkipsBlanksAndCommentsButNotLineEnds) {
  kvtest::write_text("n.txt", " \t/* a\n*/x/y/*b**/\n/");
  file_id id = txt_open("n.txt");
  ASSERT_GE(id, 0);
  EXPECT_EQ(dd_next_char(id), 'x');
  EXPECT_EQ(dd_next_char(id), '/');
  EXPECT_EQ(dd_next_char(id), 'y');
  EXPECT_EQ(dd_next_char(id), '\n');
  EXPECT_EQ(dd_next_char(id), '/');
  EXPECT_EQ(dd_next_char(id), -1);
  EXPECT_EQ(txt_close(id), 0);
}

// The text stops after a star, where the reader is waiting for the closing slash; it must report
// the end there and not go on looking or hand out the star.
TEST_F(DdRead, EndOfFileInsideACommentIsTheEnd) {
  kvtest::write_text("n.txt", "/* never closed *");
  file_id id = txt_open("n.txt");
  ASSERT_GE(id, 0);
  EXPECT_EQ(dd_next_char(id), -1);
  txt_close(id);
}

}  // namespace
