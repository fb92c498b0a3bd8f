/*
 * Checks the conversion of structures between their memory layout and a packed file form, driven
 * by tables of fld rows. Most tests build a table with field and table, run cv_convert through
 * to_file or to_memory, and compare the result with literal bytes. Both helpers fill the
 * destination with 0xCC first, so a byte the conversion left alone can be told from one it wrote.
 * The later tests turn to the built-in tables and use them on real headers, where a wrong row
 * shows up as a wrong byte.
 */
#include "engine/storage/cv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kvtest::bytes;

// The offset is the field's place in memory only; its place in the file follows from the fields
// converted before it. fld_length covers all elements here, so field(4, 'l', 10) gets 16, whereas
// the built-in tables are checked below for the size of one element.
fld field(int16_t count, char type, int16_t offset) {
  fld f{};
  f.fld_count = count;
  f.fld_type = type;
  f.fld_offset = offset;
  f.fld_length = static_cast<int16_t>(count * cv_elem_size(type));
  return f;
}

// A descriptor table from its field rows (row 0 is made here).
std::vector<fld> table(std::vector<fld> rows) {
  // The count is taken before the insertion and so leaves row 0 out. Three fields give fld_count 3
  // and become rows 1 to 3, the numbers a list uses.
  fld head{};
  head.fld_count = static_cast<int16_t>(rows.size());
  head.fld_type = 'c';
  rows.insert(rows.begin(), head);
  return rows;
}

// cv_convert is told no buffer size, so file_size must cover the sum of the converted fields. A
// null list means every row in table order.
bytes to_file(const bytes& memory, const std::vector<fld>& t, size_t file_size,
              const int16_t* list = nullptr, int16_t convert = 1) {
  bytes out(file_size, 0xCC);
  cv_convert(memory.data(), out.data(), t.data(), list, cv_to_file, convert);
  return out;
}

// memory_size must reach the end of the furthest field, since fields go to their own offsets and
// may leave gaps.
bytes to_memory(const bytes& file, const std::vector<fld>& t, size_t memory_size,
                const int16_t* list = nullptr, int16_t convert = 1) {
  bytes out(memory_size, 0xCC);
  cv_convert(file.data(), out.data(), t.data(), list, cv_to_memory, convert);
  return out;
}

// One element in both forms, which have the same length for each type.
struct form_case {
  char type;
  bytes memory;
  bytes file;
};

// Integers of two and four bytes are reversed and get the top bit of the first file byte inverted,
// so -1 becomes 7F FF FF FF. 'b' and 'q' swap the bytes within each two-byte word but keep the
// words in order: 01 02 03 04 starts the file as 82 01 04 03. 'f' reverses all eight bytes,
// turning the 3F F0 of 1.0 into BF F0.
const form_case form_cases[] = {
    {'l', {0x00, 0x00, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x00}},
    {'l', {0x01, 0x00, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x01}},
    {'l', {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF}},
    {'l', {0x00, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x00, 0x00}},
    {'l', {0xFF, 0xFF, 0xFF, 0x7F}, {0xFF, 0xFF, 0xFF, 0xFF}},
    {'a', {0x01, 0x00, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x01}},
    {'t', {0x04, 0x03, 0x02, 0x01}, {0x81, 0x02, 0x03, 0x04}},
    {'w', {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF}},
    {'s', {0x02, 0x01}, {0x81, 0x02}},
    {'s', {0xFF, 0xFF}, {0x7F, 0xFF}},
    {'b', {1, 2, 3, 4, 5, 6, 7, 8}, {0x82, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}},
    {'q', {1, 2, 3, 4, 5, 6, 7, 8}, {0x82, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}},
    {'f', {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
    {'f', {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    {'c', {0x41}, {0x41}},
    {'x', {0xFE}, {0xFE}},
};

TEST(CvTest, ValuesHaveTheirFileForm) {
  for (const form_case& c : form_cases) {
    SCOPED_TRACE(std::string(1, c.type) + " #" + std::to_string(c.memory[0]));
    // At an odd offset, so nothing depends on alignment.
    std::vector<fld> t = table({field(1, c.type, 1)});
    // Byte 0 is padding that belongs to no field. The file form has no such gap and starts with
    // the value itself.
    bytes memory(1 + c.memory.size(), 0);
    std::copy(c.memory.begin(), c.memory.end(), memory.begin() + 1);
    EXPECT_EQ(to_file(memory, t, c.file.size()), c.file);
    bytes back = to_memory(c.file, t, memory.size());
    EXPECT_EQ(bytes(back.begin() + 1, back.end()), c.memory);
  }
}

TEST(CvTest, SingleValueOperationsMatchTheDescriptorForm) {
  for (const form_case& c : form_cases) {
    // Only these two letters have single-value functions tested here.
    if (c.type != 's' && c.type != 'l') continue;
    bytes file(c.memory.size()), memory(c.memory.size());
    if (c.type == 's') {
      cv_put_short(c.memory.data(), file.data());
      cv_get_short(c.file.data(), memory.data());
    } else {
      cv_put_long(c.memory.data(), file.data());
      cv_get_long(c.file.data(), memory.data());
    }
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(memory, c.memory);
  }
  // In place works too.
  uint8_t v[2] = {0x02, 0x01};
  // Source and destination are the same, so both bytes must be loaded before either is stored.
  // Otherwise 02 is lost and the result would be 81 81.
  cv_put_short(v, v);
  EXPECT_EQ(bytes(v, v + 2), bytes({0x81, 0x02}));
}

// Inverting the top bit puts negative values below the others: -1 starts with 7F and 0 with 80.
// The arrays must stay in ascending order, because each value is only compared with its
// predecessor.
TEST(CvTest, SignedIntegersInFileFormSortAsUnsignedBytes) {
  const int32_t longs[] = {INT32_MIN, -70000, -1, 0, 1, 255, 256, 70000, INT32_MAX};
  const int16_t shorts[] = {INT16_MIN, -300, -1, 0, 1, 255, 256, INT16_MAX};
  for (size_t i = 1; i < std::size(longs); ++i) {
    uint8_t a[4], b[4];
    cv_put_long(&longs[i - 1], a);
    cv_put_long(&longs[i], b);
    EXPECT_LT(std::memcmp(a, b, 4), 0) << longs[i];
  }
  for (size_t i = 1; i < std::size(shorts); ++i) {
    uint8_t a[2], b[2];
    cv_put_short(&shorts[i - 1], a);
    cv_put_short(&shorts[i], b);
    EXPECT_LT(std::memcmp(a, b, 2), 0) << shorts[i];
  }
}

TEST(CvTest, EveryTypeRoundTripsInBothModes) {
  const char letters[] = "altwsbqfcx";
  for (int16_t convert : {int16_t{1}, int16_t{0}}) {
    for (const char* p = letters; *p; ++p) {
      SCOPED_TRACE(std::string(1, *p) + (convert ? " converted" : " raw"));
      int16_t size = cv_elem_size(*p);
      // The row order differs from the memory order on purpose. The two elements at offset 3 come
      // first in the file and memory byte 0 comes last, which gives the file size of 2 * size + 1.
      std::vector<fld> t = table({field(2, *p, 3), field(1, 'c', 0)});
      bytes memory(3 + 2 * size);
      // The step of 37 makes all bytes of the buffer differ (91, B6, DB and so on), so a misplaced
      // byte can't pass unnoticed.
      for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(0x91 + 37 * i);
      size_t file_size = 2 * size + 1;
      bytes file = to_file(memory, t, file_size, nullptr, convert);
      bytes back = to_memory(file, t, memory.size(), nullptr, convert);
      // Bytes 1 and 2 belong to no field.
      EXPECT_EQ(back[0], memory[0]);
      EXPECT_EQ(bytes(back.begin() + 3, back.end()), bytes(memory.begin() + 3, memory.end()));
      // The gap keeps the fill value; a plain block copy would have brought B6 here.
      EXPECT_EQ(back[1], 0xCC);
    }
  }
}

// With convert 0 the integers keep their memory bytes and no top bit is inverted. A double still
// has its four two-byte words put in reverse order, each word unchanged inside, so 1.0 starts with
// F0 3F instead of the BF F0 of converted mode.
TEST(CvTest, RawModeCopiesBytesButStillReversesDoubleWords) {
  std::vector<fld> t = table({field(1, 'l', 0), field(1, 'f', 4), field(1, 's', 12)});
  bytes memory = {0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x02, 0x01};
  bytes want = {0x01, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x02, 0x01};
  EXPECT_EQ(to_file(memory, t, 14, nullptr, 0), want);
  EXPECT_EQ(to_memory(want, t, 14, nullptr, 0), memory);
}

// The reversal must stay within each group of eight bytes. Reversing the whole field of 24 would
// also exchange the first and third values.
TEST(CvTest, DoubleFieldReversesEachOfItsElements) {
  const double values[3] = {1.0, -2.5, 1e300};
  std::vector<fld> t = table({field(3, 'f', 0)});
  bytes memory(24);
  std::memcpy(memory.data(), values, 24);
  bytes file = to_file(memory, t, 24);
  for (int e = 0; e < 3; ++e) {
    uint8_t m[8];
    std::memcpy(m, &values[e], 8);
    // Reverse memory order, top bit inverted.
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(file[8 * e + i], m[7 - i] ^ (i == 0 ? 0x80 : 0)) << e << " " << i;
  }
  EXPECT_EQ(to_memory(file, t, 24), memory);
}

TEST(CvTest, ByteFieldsAndUnknownLettersAreCopiedUnchanged) {
  for (char type : {'c', 'x', '\0', 'Z'}) {
    for (int16_t convert : {int16_t{1}, int16_t{0}}) {
      std::vector<fld> t = table({field(10, type, 2)});
      // 80 and FF would reveal an inverted top bit, and the zero in the middle a copy that stops
      // at the end of a string.
      bytes memory = {9, 9, 0x80, 0xFF, 0x00, 'a', 'b', 'c', 0x7F, 0x01, 0x02, 0x03};
      bytes file = to_file(memory, t, 10, nullptr, convert);
      EXPECT_EQ(file, bytes(memory.begin() + 2, memory.end())) << type;
      bytes back = to_memory(file, t, 12, nullptr, convert);
      EXPECT_EQ(bytes(back.begin() + 2, back.end()), file);
    }
  }
}

TEST(CvTest, ListFormTouchesOnlyTheListedFieldsInListOrder) {
  std::vector<fld> t = table({field(1, 's', 0), field(1, 'l', 2), field(3, 'c', 6)});
  bytes memory = {0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 'x', 'y', 'z'};
  // The first entry is the number of rows that follow, so this names rows 3 and 1. The file packs
  // them in that order, and row 2 takes no room in it.
  const int16_t list[] = {2, 3, 1};
  EXPECT_EQ(to_file(memory, t, 6, list), bytes({'x', 'y', 'z', 0x81, 0x02, 0xCC}));

  bytes file = {'p', 'q', 'r', 0x81, 0x02};
  bytes back = to_memory(file, t, 9, list);
  // Offsets 2 to 5 belong to the unlisted row 2 and keep the fill.
  EXPECT_EQ(back, bytes({0x02, 0x01, 0xCC, 0xCC, 0xCC, 0xCC, 'p', 'q', 'r'}));
}

TEST(CvTest, NothingToConvertLeavesTheDestinationAlone) {
  std::vector<fld> empty = table({});
  // Only row 1 moves data; counts of zero and below are skipped without advancing the file
  // position.
  std::vector<fld> t = table({field(1, 'l', 0), field(0, 's', 4), field(-3, 's', 4)});
  bytes memory = {1, 2, 3, 4, 5, 6};
  const int16_t none[] = {0};
  // Again a count of 3, then the rows. Row 0 exists but is the table's head, not a field.
  const int16_t outside[] = {3, 0, 9, -1};  // row numbers the table lacks
  EXPECT_EQ(to_file(memory, empty, 6), bytes(6, 0xCC));
  EXPECT_EQ(to_file(memory, t, 6, none), bytes(6, 0xCC));
  EXPECT_EQ(to_file(memory, t, 6, outside), bytes(6, 0xCC));
  EXPECT_EQ(to_memory(memory, t, 6, none), bytes(6, 0xCC));
  // Fields of no elements take no room.
  EXPECT_EQ(to_file(memory, t, 6), bytes({0x84, 0x03, 0x02, 0x01, 0xCC, 0xCC}));
}

// The words change places while the bytes inside each stay put. With a second argument the result
// goes there and the source is kept; null means in place.
TEST(CvTest, SwapWordsReversesInPlaceOrIntoScratch) {
  uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t scratch[8] = {};
  cv_swap_words(v, scratch);
  EXPECT_EQ(bytes(scratch, scratch + 8), bytes({7, 8, 5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(bytes(v, v + 8), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  cv_swap_words(v, nullptr);
  EXPECT_EQ(bytes(v, v + 8), bytes({7, 8, 5, 6, 3, 4, 1, 2}));
}

TEST(CvTest, BuiltInTablesDescribeTheirStructures) {
  struct {
    const fld* t;
    int16_t rows;
    int16_t size;
    const char* name;
  } tables[] = {
      {cv_dhd_table, 22, 98, "dhd"}, {cv_rhd_table, 3, 8, "rhd"}, {cv_fld_table, 5, 28, "fld"}};
  for (auto c : tables) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t[0].fld_count, c.rows);
    EXPECT_EQ(c.t[0].fld_type, 'c');
    EXPECT_EQ(c.t[0].fld_offset, 0);
    EXPECT_STREQ(c.t[0].fld_name, c.name);
    // Offsets are running sums, so both forms have the same size.
    int16_t at = 0;
    // Row 0 holds the number of fields, so the last valid index equals that count. The running
    // offset adds count times element size; for rhd, 2 + 2 + 4 gives 8.
    for (int r = 1; r <= c.rows; ++r) {
      EXPECT_EQ(c.t[r].fld_offset, at) << c.t[r].fld_name;
      EXPECT_EQ(c.t[r].fld_length, cv_elem_size(c.t[r].fld_type)) << c.t[r].fld_name;
      at = static_cast<int16_t>(at + c.t[r].fld_count * c.t[r].fld_length);
    }
    EXPECT_EQ(at, c.size);
  }
}

TEST(CvTest, HeaderFileFormIsTheDocumentedLayout) {
  // Zero initialisation matters: the unset bytes of dh_pswd and dh_fillr are compared too. The
  // numbers set below all differ, so two exchanged fields would show.
  dhd h{};
  h.dh_version = 1;
  h.dh_magic = 0x12345678;
  h.dh_keylist = 98;
  h.dh_begin = -1;
  h.dh_free = 2;
  h.dh_end = 3;
  h.dh_numrecs = 4;
  h.dh_loktime = 5;
  h.dh_fld = 6;
  h.dh_nflds = 7;
  h.dh_topind = 8;
  h.dh_loker = -9;
  h.dh_numuser = 10;
  h.dh_type = 11;
  h.dh_reclen = 12;
  h.dh_convert = 13;
  h.dh_stat = 14;
  std::memcpy(h.dh_pswd, "secret", 6);
  h.dh_rlkid = 15;
  h.dh_rlkst = 16;
  h.dh_hddchn = 17;
  // Setting the last of the 28 filler bytes proves that the array is converted to its end.
  h.dh_fillr[27] = 'Z';
  kvtest::builder want;
  want.file32(1)
      .file32(0x12345678)
      .file32(98)
      .file32(-1)
      .file32(2)
      .file32(3)
      .file32(4)
      .file32(5)
      .file32(6);
  want.file16(7).file16(8).file16(-9).file16(10).file16(11).file16(12).file16(13).file16(14);
  want.text("secret", 10).file16(15).file16(16).file32(17).zeros(27).raw({'Z'});
  // The sum is 36 + 16 + 10 + 8 + 28. A mismatch stops the test before the fixed 98-byte buffer is
  // used.
  ASSERT_EQ(want.size(), 98u);

  uint8_t file[98];
  cv_convert(&h, file, cv_dhd_table, nullptr, cv_to_file, 1);
  EXPECT_EQ(bytes(file, file + 98), want.data());
  dhd back{};
  cv_convert(file, &back, cv_dhd_table, nullptr, cv_to_memory, 1);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

TEST(CvTest, RecordHeaderAndFieldRowFileForms) {
  rhd r{-20, 3, 1000};
  uint8_t file[28];
  cv_convert(&r, file, cv_rhd_table, nullptr, cv_to_file, 1);
  EXPECT_EQ(bytes(file, file + 8), kvtest::builder().file16(-20).file16(3).file32(1000).data());

  fld f = field(4, 'l', 10);
  std::strcpy(f.fld_name, "amount");
  // The descriptor row is the data here, described by cv_fld_table. Its length of 16 comes from
  // field, as 4 elements of 4 bytes.
  cv_convert(&f, file, cv_fld_table, nullptr, cv_to_file, 1);
  EXPECT_EQ(
      bytes(file, file + 28),
      kvtest::builder().file16(4).file16(16).file16('l').file16(10).text("amount", 20).data());
  fld back{};
  cv_convert(file, &back, cv_fld_table, nullptr, cv_to_memory, 1);
  EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0);
}

// Letters are case-sensitive: 'L' isn't 'l' and, like 0, counts as a single byte.
TEST(CvTest, ElementSizeFollowsTheLetter) {
  const struct {
    char type;
    int16_t size;
  } cases[] = {{'a', 4}, {'l', 4}, {'t', 4}, {'w', 4}, {'s', 2}, {'b', 8},
               {'q', 8}, {'f', 8}, {'c', 1}, {'x', 1}, {'L', 1}, {0, 1}};
  for (auto c : cases) EXPECT_EQ(cv_elem_size(c.type), c.size) << c.type;
}

}  // namespace
