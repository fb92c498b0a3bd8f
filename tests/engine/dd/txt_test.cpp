/*
 * Checks the buffered text streams that the dictionary reader's tests also use, through real files
 * in a scratch folder. A stream is opened for reading or created for writing, is then addressed by
 * its file id, and lives until a close succeeds or it is discarded. Reading drops certain bytes
 * and allows one character to be pushed back; writing turns a line feed into two bytes. Faults are
 * armed in the DOS layer to test failures of memory and of writing.
 */
#include "engine/dd/txt.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/dos.h"
#include "tests/support/fixture.h"

namespace {

using namespace std::string_literals;

class TxtStream : public ::testing::Test {
 protected:
  void SetUp() override { dos_fault_reset(); }
  void TearDown() override { dos_fault_reset(); }

  std::string read_all(file_id id) {
    std::string s;
    // Characters come back as 0 to 255, so the first negative value is the end and a 0xFF byte
    // does not stop the loop.
    for (int16_t ch; (ch = txt_getc(id)) >= 0;) s += static_cast<char>(ch);
    return s;
  }

  std::string text_of(const std::string& name) {
    kvtest::bytes b = kvtest::read_file(name);
    return std::string(b.begin(), b.end());
  }

  kvtest::scratch_dir dir;
};

TEST_F(TxtStream, ReadDropsNulCrAndCtrlZAcrossBufferRefills) {
  // 700 bytes: the second refill starts inside the run of dropped bytes.
  std::string text(508, 'a');
  // These ten bytes take offsets 508 to 517, and only the line feed, b and c survive. The s suffix
  // keeps the NUL, which would otherwise end the literal.
  text +=
      "\r\n\0\x1a"s
      "\r\r\rbc\x1a"s;
  text += std::string(700 - text.size(), 'z');
  kvtest::write_text("r.txt", text);
  file_id id = txt_open("r.txt");
  ASSERT_GE(id, 0);
  std::string expected = std::string(508, 'a') + "\nbc" + std::string(700 - 518, 'z');
  EXPECT_EQ(read_all(id), expected);
  EXPECT_EQ(txt_getc(id), -1);  // the end stays the end
  EXPECT_EQ(txt_close(id), 0);
}

TEST_F(TxtStream, HighBytesReadAsUnsigned) {
  // Sign extension would turn 0xFF into -1, the same value as the end of the file.
  kvtest::write_file("r.txt", {0xFF, 0x80});
  file_id id = txt_open("r.txt");
  EXPECT_EQ(txt_getc(id), 0xFF);
  EXPECT_EQ(txt_getc(id), 0x80);
  txt_close(id);
}

TEST_F(TxtStream, HoldsOnePushedBackCharacter) {
  kvtest::write_text("r.txt", "xy");
  file_id id = txt_open("r.txt");
  EXPECT_EQ(txt_getc(id), 'x');
  EXPECT_EQ(txt_ungetc('q', id), 'q');
  // The second push-back is refused and must leave the first in place, as the next read shows.
  EXPECT_EQ(txt_ungetc('r', id), -202);
  EXPECT_EQ(txt_getc(id), 'q');
  EXPECT_EQ(txt_getc(id), 'y');
  EXPECT_EQ(txt_getc(id), -1);
  EXPECT_EQ(txt_ungetc('z', id), 'z');  // room again once taken
  EXPECT_EQ(txt_getc(id), 'z');
  txt_close(id);
}

TEST_F(TxtStream, StreamsAreFoundByTheirFile) {
  kvtest::write_text("a.txt", "aaa");
  kvtest::write_text("b.txt", "bbb");
  file_id a = txt_open("a.txt");
  file_id b = txt_open("b.txt");
  EXPECT_EQ(txt_getc(a), 'a');
  EXPECT_EQ(txt_getc(b), 'b');
  // Closing one stream must not disturb the other's position, and the closed id becomes unknown:
  // reading or closing it again gives -1.
  EXPECT_EQ(txt_close(a), 0);  // not the head of the registry
  EXPECT_EQ(txt_getc(b), 'b');
  EXPECT_EQ(txt_getc(a), -1);
  EXPECT_EQ(txt_close(b), 0);
  EXPECT_EQ(txt_close(b), -1);
}

TEST_F(TxtStream, UnknownStreamGivesMinusOne) {
  EXPECT_EQ(txt_getc(999), -1);
  EXPECT_EQ(txt_ungetc('x', 999), -1);
  EXPECT_EQ(txt_putc('x', 999), -1);
  EXPECT_EQ(txt_close(999), -1);
}

TEST_F(TxtStream, MissingFileGivesTheOpenCode) {
  EXPECT_EQ(txt_open("absent.txt"), -1);
  EXPECT_FALSE(kvtest::file_exists("absent.txt"));
}

TEST_F(TxtStream, NoMemoryForTheStreamClosesTheFile) {
  kvtest::write_text("r.txt", "x");
  const int handles = dos_open_handles();
  const long allocs = dos_calls(dos_op_alloc);
  // Let the registry's allocations through, fail the stream record's.
  file_id probe = txt_open("r.txt");
  // The number of allocations in one open. The last is the stream record's, so failing exactly
  // that one lets the file be opened first and tests that it is closed again.
  const long per_open = dos_calls(dos_op_alloc) - allocs;
  txt_close(probe);
  dos_fault_fail(dos_op_alloc, per_open);
  EXPECT_EQ(txt_open("r.txt"), -313);
  dos_fault_reset();
  EXPECT_EQ(dos_open_handles(), handles);
}

TEST_F(TxtStream, WriteEndsLinesWithLfCr) {
  file_id id = txt_create("w.txt");
  ASSERT_GE(id, 0);
  EXPECT_EQ(txt_putc('a', id), 'a');
  EXPECT_EQ(txt_putc('\n', id), '\n');
  txt_puts("b\n\n", id);
  EXPECT_EQ(txt_close(id), 0);
  // The order is line feed, then carriage return, for single characters and strings alike.
  EXPECT_EQ(text_of("w.txt"), "a\n\rb\n\r\n\r");
}

TEST_F(TxtStream, PutnumWritesSignedDecimal) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {-5, "-5"},
               {1234567, "1234567"},
               {100, "100"},
               {INT32_MAX, "2147483647"},
               {INT32_MIN, "-2147483648"}};
  for (const auto& c : cases) {
    file_id id = txt_create("n.txt");
    txt_putnum(c.value, id);
    txt_close(id);
    EXPECT_EQ(text_of("n.txt"), c.text);
    dos_delete("n.txt");
  }
}

TEST_F(TxtStream, FullBuffersAreWrittenOutInOrder) {
  file_id id = txt_create("w.txt");
  std::string expected;
  // 1500 characters fill two 512-byte buffers and leave 476 in the third; 35 more bring the total
  // to 1535.
  for (int i = 0; i < 1500; ++i) {
    char ch = static_cast<char>('a' + i % 26);
    txt_putc(ch, id);
    expected += ch;
  }
  // A line end split across the buffer boundary.
  while (expected.size() % 512 != 511) {
    txt_putc('x', id);
    expected += 'x';
  }
  // The line feed takes the last byte of the third buffer, and its carriage return has to open the
  // next one.
  txt_putc('\n', id);
  expected += "\n\r";
  EXPECT_EQ(txt_close(id), 0);
  EXPECT_EQ(text_of("w.txt"), expected);
}

TEST_F(TxtStream, FailedWriteOutKeepsTheStreamOpen) {
  file_id id = txt_create("w.txt");
  txt_puts("hello", id);
  dos_fault_fail(dos_op_write, 1);
  EXPECT_LT(txt_close(id), 0);
  // Only 2 of the 5 bytes are transferred, which counts as a failed write.
  dos_fault_short_write(1, 2);
  EXPECT_EQ(txt_close(id), -305);
  dos_fault_reset();
  EXPECT_EQ(txt_putc('!', id), '!');  // still there
  // Gives the stream up without needing its text written, the way out when close keeps failing.
  EXPECT_EQ(txt_discard(id), 0);
  EXPECT_EQ(txt_close(id), -1);
}

TEST_F(TxtStream, ReadStreamRefusesWritesAndWriteStreamReads) {
  kvtest::write_text("r.txt", "abc");
  file_id r = txt_open("r.txt");
  file_id w = txt_create("w.txt");
  EXPECT_EQ(txt_putc('x', r), -1);
  EXPECT_EQ(txt_getc(w), -1);
  // The refused write has not moved the read position.
  EXPECT_EQ(txt_getc(r), 'a');
  txt_close(r);
  txt_close(w);
  EXPECT_EQ(text_of("r.txt"), "abc");
}

}  // namespace
