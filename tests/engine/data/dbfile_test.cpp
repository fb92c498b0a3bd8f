// Data file layout and typed I/O, checked against files laid out by hand.
#include "engine/data/dbfile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/data/data_support.h"

using kvdata::engine_test;
using kvtest::builder;
using kvtest::bytes;

namespace {

// There is no range check here: from + n must not pass the end of b, or the iterators run off the
// vector. The tests therefore assert a file's size first or take offsets from the layout the image
// was built with.
bytes slice(const bytes& b, size_t from, size_t n) {
  return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

class dbfile : public engine_test {};

TEST(DbRecordsBegin, RoundsTheDescriptionEndUpToWholeBlocks) {
  // The cases fit (blocks + 1) * 2048, where blocks is p rounded up to whole 512s: 410 is one
  // block and gives 4096, 522 is two and gives 6144. 1024 and 1025 sit on either side of an edge,
  // so an exact multiple must not be rounded up once more.
  struct {
    int32_t p, begin;
  } cases[] = {{410, 4096}, {522, 6144}, {1, 4096}, {1024, 6144}, {1025, 8192}};
  for (auto c : cases) EXPECT_EQ(db_records_begin(c.p), c.begin) << c.p;
}

TEST_F(dbfile, HeaderAndRowsReadFromAHandMadeFileAndWriteBackTheSameBytes) {
  kvtest::df_layout lay;
  bytes image = kvtest::df_bytes(kvdata::small_db(), &lay);
  kvtest::write_file("a.dat", image);
  file_id f = vf_open("a.dat");
  ASSERT_GE(f, 3);

  dhd h{};
  // The header starts at offset 4, behind the four bytes at offset 0 that hold its position. It
  // takes 98 bytes, so it ends at 4 + 98 = 102, which is the dh_fld value expected below.
  ASSERT_EQ(db_get_header(f, &h, 4), 98);
  // The unary plus hands EXPECT_EQ a plain value. Without it the macro would bind a reference
  // directly to the structure member.
  EXPECT_EQ(+h.dh_version, 3);
  EXPECT_EQ(+h.dh_magic, 0x55555555);
  EXPECT_EQ(+h.dh_keylist, lay.keylist);
  EXPECT_EQ(+h.dh_begin, lay.begin);
  EXPECT_EQ(+h.dh_free, -1);
  EXPECT_EQ(+h.dh_fld, 102);
  EXPECT_EQ(+h.dh_nflds, 3);
  EXPECT_EQ(+h.dh_topind, 2);
  // The record length is the sum of the three fields: 4 for the long, 10 for the text and 2 for
  // the short.
  EXPECT_EQ(+h.dh_reclen, 16);
  EXPECT_EQ(+h.dh_hddchn, -1);
  EXPECT_EQ(0, std::memcmp(h.dh_pswd, kvtest::df_scramble("secret").data(), 8));

  fld row{};
  // Row 0 describes the record as a whole, so rows[2] is the second field. Its offset of 4 comes
  // from the long stored in front of it.
  ASSERT_EQ(db_get_fld(f, &row, static_cast<int32_t>(lay.rows[2])), 28);
  EXPECT_EQ(row.fld_count, 10);
  EXPECT_EQ(row.fld_length, 10);
  EXPECT_EQ(row.fld_type, 'c');
  EXPECT_EQ(row.fld_offset, 4);
  EXPECT_STREQ(row.fld_name, "name");

  int32_t entry = 0;
  int16_t keylen = 0;
  // The key list is an array of 4-byte positions indexed by key number, so the entry for key 2
  // lies 8 bytes in and holds the position of that key's descriptor.
  ASSERT_EQ(db_get_long(f, &entry, lay.keylist + 4 * 2), 4);
  EXPECT_EQ(entry, lay.descriptors[2]);
  // A descriptor opens with its key length: 10 bytes of name plus 4 of id make 14.
  ASSERT_EQ(db_get_short(f, &keylen, entry), 2);
  EXPECT_EQ(keylen, 14);
  char name[7] = {};
  // The name follows 8 fixed bytes and one 2-byte number for each key field, which puts it at
  // entry + 12 for this two-field key. Six bytes are read into a zeroed array of seven, so the
  // text ends with a zero.
  ASSERT_EQ(db_get_bytes(name, entry + 8 + 2 * 2, 6, f), 6);
  EXPECT_STREQ(name, "byname");

  // Written back into a fresh file, every structure gives the hand-made bytes.
  file_id g = vf_create("b.dat");
  // The positions below are spaced so that no structure overlaps another: the header ends at 102,
  // the row at 228, the long at 304 and the short at 312.
  ASSERT_GE(g, 3);
  EXPECT_EQ(db_put_header(g, &h, 4), 98);
  EXPECT_EQ(db_put_fld(g, &row, 200), 28);
  EXPECT_EQ(db_put_long(g, entry, 300), 4);
  EXPECT_EQ(db_put_short(g, keylen, 310), 2);
  EXPECT_EQ(db_put_bytes("xyz", 320, 3, g), 3);
  // The file is closed before it is read back, so the comparison does not depend on whether a
  // write was still held in memory.
  vf_close(g);
  vf_close(f);
  bytes out = kvtest::read_file("b.dat");
  // The last write covers 320 to 322, so the file is 323 bytes long. The gaps between the
  // structures are not compared.
  ASSERT_EQ(out.size(), 323u);
  EXPECT_EQ(slice(out, 4, 98), slice(image, 4, 98));
  EXPECT_EQ(slice(out, 200, 28), slice(image, lay.rows[2], 28));
  EXPECT_EQ(slice(out, 300, 4), slice(image, static_cast<size_t>(lay.keylist) + 8, 4));
  EXPECT_EQ(slice(out, 310, 2), slice(image, static_cast<size_t>(entry), 2));
}

TEST_F(dbfile, StructuresCutShortByTheEndOfTheFileAreRefused) {
  // The file has 50 bytes, and each read below starts inside it but ends beyond it: the header at
  // 102, the row at 68, the long at 52, the short at 51 and the bytes at 54. The nonzero filler
  // would show up if a partial read were copied out.
  kvtest::write_file("t.dat", bytes(50, 0xAB));
  file_id f = vf_open("t.dat");
  ASSERT_GE(f, 3);
  dhd h{};
  fld row{};
  int32_t l = 7;
  int16_t s = 7;
  uint8_t buf[8];
  EXPECT_EQ(db_get_header(f, &h, 4), kv_short);
  EXPECT_EQ(db_get_fld(f, &row, 40), kv_short);
  EXPECT_EQ(db_get_long(f, &l, 48), kv_short);
  EXPECT_EQ(db_get_short(f, &s, 49), kv_short);
  EXPECT_EQ(db_get_bytes(buf, 46, 8, f), kv_short);
  // Nothing stale is handed out.
  EXPECT_EQ(l, 7);
  // The variables were set to 7 and the header to zero before the calls. A reader must therefore
  // check for the full length before it stores anything in the caller's variable.
  EXPECT_EQ(s, 7);
  EXPECT_EQ(+h.dh_magic, 0);
  vf_close(f);
}

TEST_F(dbfile, WritesCarriedOutOnlyInPartFail) {
  kvtest::write_file("w.dat", bytes(400, 0));  // no gap to fill before any write
  file_id f = vf_open("w.dat");
  ASSERT_GE(f, 3);
  dhd h{};
  fld row{};
  // Giving the five writers one signature lets a single loop try the same faults on each. The
  // lambdas capture nothing, so they convert to plain function pointers, and each ignores the
  // argument it has no use for.
  struct {
    const char* what;
    int32_t (*put)(file_id, dhd*, fld*);
  } cases[] = {
      {"header", [](file_id g, dhd* x, fld*) -> int32_t { return db_put_header(g, x, 4); }},
      {"row", [](file_id g, dhd*, fld* r) -> int32_t { return db_put_fld(g, r, 102); }},
      {"long", [](file_id g, dhd*, fld*) -> int32_t { return db_put_long(g, 5, 0); }},
      {"short", [](file_id g, dhd*, fld*) -> int32_t { return db_put_short(g, 5, 0); }},
      {"bytes", [](file_id g, dhd*, fld*) -> int32_t { return db_put_bytes("abcd", 0, 4, g); }},
  };
  for (auto& c : cases) {
    dos_fault_reset();
    // The first write is cut to one byte, fewer than any of these structures has. The put must
    // write to the file at once for the fault to reach it, and must compare the count written with
    // the count it asked for.
    dos_fault_short_write(1, 1);
    EXPECT_EQ(c.put(f, &h, &row), kv_write) << c.what;
    dos_fault_reset();
    dos_fault_fail(dos_op_write, 1);
    // A write that fails outright need only give some negative code, while a partial one must give
    // kv_write exactly.
    EXPECT_LT(c.put(f, &h, &row), 0) << c.what;
  }
  vf_close(f);
}

TEST(DbScramble, UsesTheFirstEightCharactersAndPadsWithZeros) {
  const uint8_t* s = db_scramble("abcdefghijkl");
  EXPECT_EQ(bytes(s, s + 8), kvtest::df_scramble("abcdefgh"));
  EXPECT_EQ(s[8], 0);
  // One byte is worked out here apart from the helper: 'a' is 0x61, 0x61 ^ 0x5C is 0x3D, and
  // adding 1 gives 0x3E. An error shared by db_scramble and df_scramble would not get past this
  // line.
  EXPECT_EQ(s[0], ('a' ^ 0x5C) + 1);

  s = db_scramble("abc");
  // The helper returns eight bytes, so the closing zero is added to compare all nine.
  bytes expect = kvtest::df_scramble("abc");
  expect.push_back(0);
  EXPECT_EQ(bytes(s, s + 9), expect);
  // The padding is not scrambled: bytes 3 to 8 stay plain zeros.
  EXPECT_EQ(bytes(s + 3, s + 9), bytes(6, 0));

  s = db_scramble("");
  EXPECT_EQ(bytes(s, s + 9), bytes(9, 0));
}

// ---- Records, through an open database -----------------------------------

// A database of one field row per type family, with records laid out by hand.
kvtest::df_desc record_db(int16_t convert) {
  // Type 2 has no key list, so these databases need no index file. Each record has a fixed part of
  // 4 + 10 + 2 = 16 bytes, and convert decides whether its numbers are kept in file form.
  kvtest::df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 10}, {"qty", 's'}};
  d.type = 2;
  d.convert = convert;
  return d;
}

// The fixed part of {id 258, name "abc", qty -1} in file form and memory form.
bytes fixed_file_form() { return builder().file32(258).text("abc", 10).file16(-1).data(); }
// Both forms take 16 bytes and hold the same text; only the numbers differ. In memory form 258 is
// stored low byte first, as 02 01 00 00.
bytes fixed_memory_form() { return builder().le32(258).text("abc", 10).le16(-1).data(); }

TEST_F(dbfile, RecordHeadersAreStoredInFileFormOnlyWhenTheDatabaseConverts) {
  struct {
    int16_t convert;
    bytes stored;  // rhd_lng 40, rhd_lock 7, rhd_tym 0x01020304
  } cases[] = {
      {0, builder().le16(40).le16(7).le32(0x01020304).data()},
      {1, builder().file16(40).file16(7).file32(0x01020304).data()},
  };
  for (auto& c : cases) {
    kvtest::df_desc d = record_db(c.convert);
    d.records = {{bytes(40, 0), 7, 0x01020304}};
    kvtest::df_layout lay = kvtest::df_write("r", d);
    // Literal bytes pin down what the builder makes of 40: 80 28 in file form, with the high byte
    // first and the top bit set, against 28 00 in memory form. Without them a wrong builder could
    // agree with itself.
    const bytes lead = c.convert ? bytes{0x80, 0x28} : bytes{0x28, 0x00};
    EXPECT_EQ(slice(c.stored, 0, 2), lead);

    int16_t n = db_open("r", "w", "", "e", "r");
    ASSERT_GE(n, 0);
    int16_t lng = 0, lock = 0;
    int32_t tym = 0;
    // The header is 8 bytes: two for the length, two for the lock word and four for the time. The
    // values read must be the same for both ways of storing them.
    EXPECT_EQ(db_get_rhd(&lng, &lock, &tym, lay.records[0]), 8) << c.convert;
    EXPECT_EQ(lng, 40);
    EXPECT_EQ(lock, 7);
    EXPECT_EQ(tym, 0x01020304);

    // Written elsewhere: once with the caller's time, once with the clock
    // and no lock word.
    int16_t seven = 7;
    EXPECT_EQ(db_put_rhd(40, &seven, 0x01020304, 0, lay.end), 8);
    // With the fourth argument set, the time passed in is ignored: 99 must not appear in the file,
    // and the first clock value, 1, is stored in its place. A null lock pointer stores a lock word
    // of 0.
    EXPECT_EQ(db_put_rhd(40, nullptr, 99, 1, lay.end + 8), 8);
    ASSERT_EQ(db_close(n), 1);
    bytes file = kvtest::read_file("r.dat");
    // Two headers of 8 bytes each were appended, and closing the database may add nothing behind
    // them.
    ASSERT_EQ(file.size(), static_cast<size_t>(lay.end) + 16);
    EXPECT_EQ(slice(file, static_cast<size_t>(lay.end), 8), c.stored) << c.convert;
    bytes clocked = c.convert ? builder().file16(40).file16(0).file32(1).data()
                              : builder().le16(40).le16(0).le32(1).data();
    EXPECT_EQ(slice(file, static_cast<size_t>(lay.end) + 8, 8), clocked) << c.convert;
  }
}

TEST_F(dbfile, WalkingRecordsSkipsFreeBlocksAndEndsWithAShortHeader) {
  kvtest::df_desc d = record_db(1);
  d.records = {{fixed_file_form()}, {bytes(20, 0xEE), 0, 0, true}, {fixed_file_form()}};
  kvtest::df_layout lay = kvtest::df_write("w", d);
  int16_t n = db_open("w", "r", "", "s", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_select(n), 1);

  std::vector<int32_t> found;
  int32_t pos = lay.begin;
  int16_t lng = 0, r;
  // Null pointers are allowed for the parts of the header the caller does not want. The loop ends
  // on any result other than 8, so the checks after it have to tell the normal end from an error.
  while ((r = db_get_rhd(&lng, nullptr, nullptr, pos)) == 8) {
    // A free block carries its size as a negative length, so the step has to subtract it. Adding
    // it would move back by 12 bytes instead of on by 28.
    if (lng <= 0) {
      EXPECT_EQ(lng, -20);
      EXPECT_EQ(pos, lay.records[1]);
      pos += 8 - lng;  // 28 bytes further on
      continue;
    }
    found.push_back(pos);
    pos += 8 + lng;
  }
  EXPECT_EQ(r, kv_short);
  // The steps are 24, 28 and 24 bytes, which must land exactly on the end of the file. A wrong
  // step would end the walk elsewhere.
  EXPECT_EQ(pos, lay.end);
  EXPECT_EQ(found, (std::vector<int32_t>{lay.records[0], lay.records[2]}));
  EXPECT_EQ(db_close(n), 1);
}

TEST_F(dbfile, RecordFixedPartIsConvertedAndTheTailCopiedUnchanged) {
  kvtest::df_desc d = record_db(1);
  bytes body = fixed_file_form();
  bytes tail = {'T', 'A', 'I', 'L', '!'};
  bytes with_tail = body;
  with_tail.insert(with_tail.end(), tail.begin(), tail.end());
  d.records = {{with_tail}};
  kvtest::df_layout lay = kvtest::df_write("t", d);
  int16_t n = db_open("t", "w", "", "e", "r");
  ASSERT_GE(n, 0);
  // Record calls take the position of the body, which lies behind the 8-byte record header.
  const int32_t at = lay.records[0] + 8;

  // Total = the fixed part: nothing behind it is touched.
  uint8_t rec[32];
  // The filler shows any byte written beyond the requested total.
  std::memset(rec, 0x77, sizeof rec);
  EXPECT_EQ(db_get_record(rec, 16, at), 16);
  EXPECT_EQ(bytes(rec, rec + 16), fixed_memory_form());
  EXPECT_EQ(rec[16], 0x77);

  // 21 is the fixed part of 16 plus the tail of 5. The tail has no field row to describe it, so it
  // can only be copied as it is.
  EXPECT_EQ(db_get_record(rec, 21, at), 21);
  EXPECT_EQ(bytes(rec + 16, rec + 21), tail);
  EXPECT_EQ(rec[21], 0x77);

  // A tail that runs past the end of the file is not read in full.
  EXPECT_EQ(db_get_record(rec, 30, at), kv_short);
  // So is a fixed part.
  EXPECT_EQ(db_get_record(rec, 16, lay.end - 4), kv_short);

  // The writer gives the same file form back, tail unchanged, at a new place.
  EXPECT_EQ(db_put_record(rec, 21, lay.end), 21);
  ASSERT_EQ(db_close(n), 1);
  bytes file = kvtest::read_file("t.dat");
  EXPECT_EQ(slice(file, static_cast<size_t>(lay.end), 21), with_tail);
}

TEST_F(dbfile, RecordWritesFailWhenCarriedOutOnlyInPart) {
  kvtest::df_desc d = record_db(1);
  d.records = {{fixed_file_form()}};
  kvtest::df_layout lay = kvtest::df_write("s", d);
  // Shared: the record goes straight to the file.
  int16_t n = db_open("s", "w", "", "s", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_select(n), 1);
  bytes rec = fixed_memory_form();
  // Three of the sixteen bytes are written, and a partial record must not be reported as success.
  dos_fault_short_write(1, 3);
  EXPECT_EQ(db_put_record(rec.data(), 16, lay.end), kv_write);
  // The faults are cleared before closing, so that db_close meets none of them.
  dos_fault_reset();
  EXPECT_EQ(db_close(n), 1);
}

}  // namespace
