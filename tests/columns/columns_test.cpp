// The columns of a field table, the quoting of names and the typed values of
// one record.
#include "columns/columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace {

// A field table from (name, letter, count) rows, offsets running on.
std::vector<fld> table_of(const std::vector<std::tuple<const char*, char, int16_t>>& rows) {
  std::vector<fld> t(rows.size() + 1);
  int16_t offset = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    fld& f = t[i + 1];
    const auto& [name, letter, count] = rows[i];
    f.fld_count = count;
    f.fld_type = letter;
    f.fld_length = static_cast<int16_t>(count * cv_elem_size(letter));
    f.fld_offset = offset;
    std::strncpy(f.fld_name, name, sizeof f.fld_name - 1);
    offset = static_cast<int16_t>(offset + f.fld_length);
  }
  t[0].fld_count = static_cast<int16_t>(rows.size());
  t[0].fld_length = offset;
  return t;
}

std::vector<std::string> names(const std::vector<col_column>& columns) {
  std::vector<std::string> n;
  for (const col_column& c : columns) n.push_back(c.name);
  return n;
}

TEST(ColumnsTest, NamesAreUniqueWithoutRegardToCaseAndArraysSplit) {
  struct row {
    std::vector<std::tuple<const char*, char, int16_t>> fields;
    std::vector<std::string> expected;
  };
  const row cases[] = {
      {{{"x", 'l', 1}, {"x", 'l', 1}, {"name", 'c', 8}}, {"x", "x_2", "name", "+tail"}},
      {{{"Amt", 'f', 1}, {"amt", 's', 1}, {"AMT", 'c', 3}}, {"Amt", "amt_2", "AMT_3", "+tail"}},
      // An element's name taken by a field before it, and one after it.
      {{{"v_2", 'l', 1}, {"v", 'l', 3}, {"v_1", 's', 1}},
       {"v_2", "v_1", "v_2_2", "v_3", "v_1_2", "+tail"}},
      // A c field is one column whatever its length; b arrays split.
      {{{"h", 'b', 2}, {"t", 'c', 40}}, {"h_1", "h_2", "t", "+tail"}},
      // A field that takes the tail's name keeps it.
      {{{"+tail", 'c', 2}}, {"+tail", "+tail_2"}},
  };
  for (const row& c : cases) {
    const std::vector<fld> t = table_of(c.fields);
    EXPECT_EQ(names(col_columns(t.data())), c.expected);
  }
}

TEST(ColumnsTest, TypesOffsetsAndKeyColumns) {
  const std::vector<fld> t =
      table_of({{"r", 'q', 1}, {"n", 'l', 2}, {"d", 'f', 1}, {"p", 's', 1}, {"acc", 'c', 12}});
  const std::vector<col_column> cols = col_columns(t.data());
  ASSERT_EQ(cols.size(), 7u);
  const char* sqlite[] = {"BLOB", "INTEGER", "INTEGER", "REAL", "INTEGER", "TEXT", "BLOB"};
  const char* pg[] = {"bytea",    "integer", "integer", "double precision",
                      "smallint", "text",    "bytea"};
  const int16_t offsets[] = {0, 8, 12, 16, 24, 26, 38};
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_STREQ(col_sql_type(cols[i], col_dialect::sqlite), sqlite[i]) << i;
    EXPECT_STREQ(col_sql_type(cols[i], col_dialect::postgres), pg[i]) << i;
    EXPECT_EQ(cols[i].offset, offsets[i]) << i;
  }
  // Key over acc, n, acc: acc once, then both elements of n.
  const int16_t key[] = {3, 5, 2, 5};
  EXPECT_EQ(col_key_columns(cols, key), (std::vector<size_t>{5, 1, 2}));
  const int16_t none[] = {0};
  EXPECT_TRUE(col_key_columns(cols, none).empty());
}

TEST(ColumnsTest, QuotesWhatIsNoPlainIdentifier) {
  const std::pair<const char*, const char*> cases[] = {
      {"amount", "amount"},
      {"vat_code2", "vat_code2"},
      {"_x", "_x"},
      {"Amount", "\"Amount\""},
      {"2nd", "\"2nd\""},
      {"order", "\"order\""},
      {"select", "\"select\""},
      {"+tail", "\"+tail\""},
      {"a\"b", "\"a\"\"b\""},
      {"date", "date"},
      {"text", "text"},
      {"a-b", "\"a-b\""},
      {"", "\"\""},
      {"é", "\"é\""},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(col_quote(name), quoted) << name;
}

// A record of the table below in memory form, with a tail.
struct record_fixture {
  std::vector<fld> t =
      table_of({{"r", 'q', 1}, {"n", 'l', 1}, {"d", 'f', 2}, {"p", 's', 1}, {"acc", 'c', 8}});
  std::vector<col_column> cols = col_columns(t.data());
  std::vector<uint8_t> body = std::vector<uint8_t>(static_cast<size_t>(t[0].fld_length));
  void put_text(const char* bytes, size_t n) {
    std::memset(body.data() + 30, 0, 8);
    std::memcpy(body.data() + 30, bytes, n);
  }
};

TEST(ColumnsTest, DecodesEveryTypeAndTheTail) {
  record_fixture f;
  const uint8_t ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(f.body.data(), ref, 8);
  const int32_t n = -2147483647 - 1;
  std::memcpy(f.body.data() + 8, &n, 4);
  const double d[2] = {-0.5, HUGE_VAL};
  std::memcpy(f.body.data() + 12, d, 16);
  const int16_t p = -32768;
  std::memcpy(f.body.data() + 28, &p, 2);
  f.put_text("AB  ", 4);
  col_decoder dec;
  std::vector<col_value> v;
  ASSERT_EQ(col_decode(f.cols, f.body.data(), f.body.size(), &dec, &v), "");
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(v[0].kind, col_kind::blob);
  EXPECT_EQ(std::vector<uint8_t>(v[0].bytes, v[0].bytes + v[0].size),
            std::vector<uint8_t>(ref, ref + 8));
  EXPECT_EQ(v[1].kind, col_kind::integer);
  EXPECT_EQ(v[1].integer, n);
  EXPECT_EQ(v[2].kind, col_kind::real);
  EXPECT_EQ(v[2].real, -0.5);
  // Not finite: its bytes, so nothing is lost.
  EXPECT_EQ(v[3].kind, col_kind::blob);
  EXPECT_EQ(v[3].size, 8u);
  EXPECT_EQ(v[4].integer, -32768);
  EXPECT_EQ(v[5].kind, col_kind::text);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v[5].bytes), v[5].size), "AB");
  EXPECT_EQ(v[6].kind, col_kind::null);  // no tail

  f.body.push_back(0);
  f.body.push_back(0xFF);
  ASSERT_EQ(col_decode(f.cols, f.body.data(), f.body.size(), &dec, &v), "");
  EXPECT_EQ(v[6].kind, col_kind::blob);
  EXPECT_EQ(std::vector<uint8_t>(v[6].bytes, v[6].bytes + v[6].size),
            (std::vector<uint8_t>{0, 0xFF}));
}

TEST(ColumnsTest, TextTrimsPaddingUnlessKeptAndFallsBackToBytes) {
  struct row {
    std::string bytes;  // the 8-byte field, NUL-filled
    bool keep;
    col_kind kind;
    std::string text;  // the text (or, for a blob, empty)
  };
  const row cases[] = {
      {"ACC001  ", false, col_kind::text, "ACC001"},
      {"ACC001  ", true, col_kind::text, "ACC001  "},
      {std::string("AB \0 \0\0\0", 8), false, col_kind::text, "AB"},
      {std::string("AB \0\0\0\0\0", 8), true, col_kind::text, "AB "},
      {"        ", false, col_kind::text, ""},
      {std::string(8, '\0'), true, col_kind::text, ""},
      {" lead", false, col_kind::text, " lead"},
      {"M\xc3\xbcller", false, col_kind::text, "M\xc3\xbcller"},
      // A NUL before other bytes, or bytes that are not UTF-8: the field's bytes.
      {std::string("A\0B", 3), false, col_kind::blob, ""},
      {"M\xfcller", false, col_kind::blob, ""},
      {"\xc3", false, col_kind::blob, ""},
  };
  for (const row& c : cases) {
    record_fixture f;
    f.put_text(c.bytes.data(), c.bytes.size());
    col_decoder dec;
    dec.keep_padding = c.keep;
    std::vector<col_value> v;
    ASSERT_EQ(col_decode(f.cols, f.body.data(), f.body.size(), &dec, &v), "");
    EXPECT_EQ(v[5].kind, c.kind) << c.bytes;
    if (c.kind == col_kind::text)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v[5].bytes), v[5].size), c.text);
    else
      EXPECT_EQ(v[5].size, 8u);
  }
}

TEST(ColumnsTest, CodePageTextBecomesUtf8AndAByteWithoutPlaceIsAFault) {
  dos_codepage* cp437 = dos_codepage_open("CP437", true);
  dos_codepage* cp1252 = dos_codepage_open("CP1252", true);
  ASSERT_NE(cp437, nullptr);
  ASSERT_NE(cp1252, nullptr);
  EXPECT_EQ(dos_codepage_open("NO-SUCH-PAGE", true), nullptr);
  record_fixture f;
  col_decoder dec;
  std::vector<col_value> v;
  f.put_text("M\x81ller ", 7);  // u with diaeresis in CP437
  dec.codepage = cp437;
  ASSERT_EQ(col_decode(f.cols, f.body.data(), f.body.size(), &dec, &v), "");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v[5].bytes), v[5].size), "M\xc3\xbcller");
  // 0x81 is no character of CP1252.
  dec.codepage = cp1252;
  EXPECT_EQ(col_decode(f.cols, f.body.data(), f.body.size(), &dec, &v),
            "field acc: byte 0x81 at character 2 has no place in UTF-8");
  // And back: a character CP437 has no place for.
  dos_codepage* to437 = dos_codepage_open("CP437", false);
  ASSERT_NE(to437, nullptr);
  std::string out;
  size_t at = 0;
  EXPECT_EQ(dos_codepage_convert(to437, "M\xc3\xbcller", 7, &out, &at), 0);
  EXPECT_EQ(out, "M\x81ller");
  EXPECT_EQ(dos_codepage_convert(to437, "a\xe2\x82\xac", 4, &out, &at), -1);
  EXPECT_EQ(at, 1u);
  dos_codepage_close(to437);
  dos_codepage_close(cp437);
  dos_codepage_close(cp1252);
}

// Whatever bytes a record holds, its values are read within the record and
// are of their column's type or blobs of the field's bytes.
TEST(ColumnsTest, AnyBytesDecodeToValuesOfTheirColumns) {
  record_fixture f;
  dos_codepage* cp437 = dos_codepage_open("CP437", true);
  ASSERT_NE(cp437, nullptr);
  uint32_t seed = 12345;
  std::vector<col_value> v;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> body(f.body.size() + static_cast<size_t>(round % 5));
    for (uint8_t& b : body) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(round % 3 == 0 ? (seed >> 16) & 0x7F : seed >> 24);
    }
    col_decoder dec;
    dec.keep_padding = round % 2 == 0;
    dec.codepage = round % 4 == 1 ? cp437 : nullptr;
    ASSERT_EQ(col_decode(f.cols, body.data(), body.size(), &dec, &v), "");
    for (size_t i = 0; i < v.size(); ++i) {
      const col_column& c = f.cols[i];
      if (v[i].kind == col_kind::blob && c.row > 0) {
        EXPECT_EQ(v[i].bytes, body.data() + c.offset);
        EXPECT_EQ(v[i].size, static_cast<size_t>(c.size));
      }
      if (v[i].kind == col_kind::text) {
        EXPECT_EQ(col_utf8_length(v[i].bytes, v[i].size), v[i].size);
        EXPECT_EQ(std::memchr(v[i].bytes, 0, v[i].size), nullptr);
      }
    }
    EXPECT_EQ(v.back().kind == col_kind::null, body.size() == f.body.size());
  }
  dos_codepage_close(cp437);
}

TEST(ColumnsTest, Utf8LengthStopsAtTheFirstBadByte) {
  const std::pair<std::string, size_t> cases[] = {
      {"plain", 5},          {"M\xc3\xbc", 3},        {"\xe2\x82\xac!", 4}, {"a\xc0\xaf", 1},
      {"ab\xed\xa0\x80", 2}, {"\xf4\x90\x80\x80", 0}, {"x\xe2\x82", 1},     {"\x80", 0},
  };
  for (const auto& [text, n] : cases)
    EXPECT_EQ(col_utf8_length(reinterpret_cast<const uint8_t*>(text.data()), text.size()), n)
        << text;
}

}  // namespace
