/*
 * Reads small dictionaries with the header switch on or off and compares the C struct header that
 * results, byte for byte, with the expected text. A test writes a .dd file into the scratch
 * directory, reads it through dd_reading, checks the code and then loads the .h file of the same
 * base name. The fault tests make the platform layer refuse a step of the header's writing and
 * compare the count of open handles before and after the read.
 */
#include "engine/dd/ddheader.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dos.h"
#include "tests/engine/dd/dd_support.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::dd_reading;

using kvtest::customer_dd;

class DdHeader : public ::testing::Test {
 protected:
  // Faults are cleared on both sides of a test, because a failed ASSERT leaves the body early and
  // can skip the reset there.
  void SetUp() override { dos_fault_reset(); }
  void TearDown() override { dos_fault_reset(); }

  std::string text_of(const std::string& name) {
    kvtest::bytes b = kvtest::read_file(name);
    return std::string(b.begin(), b.end());
  }

  kvtest::scratch_dir dir;
  dd_reading r;
};

TEST_F(DdHeader, WorkedExampleComesOutByteForByte) {
  const struct {
    const char* struct_name;
    const char* prefix;
    const char* text;
  } cases[] = {
      {nullptr, nullptr,
       "struct cust {\n\r"
       "\tshort\tcode[4];\n\r"
       "\tlong\tid;\n\r"
       "\tdouble\tamount;\n\r"
       "\tshort\tflag;\n\r"
       "\tchar\tname[30];\n\r"
       "};\n\r\n\r"},
      {nullptr, "cu",
       "struct cust {\n\r"
       "\tshort\tcu_code[4];\n\r"
       "\tlong\tcu_id;\n\r"
       "\tdouble\tcu_amount;\n\r"
       "\tshort\tcu_flag;\n\r"
       "\tchar\tcu_name[30];\n\r"
       "};\n\r\n\r"},
      {"customer", nullptr,
       "struct customer {\n\r"
       "\tshort\tcode[4];\n\r"
       "\tlong\tid;\n\r"
       "\tdouble\tamount;\n\r"
       "\tshort\tflag;\n\r"
       "\tchar\tname[30];\n\r"
       "};\n\r\n\r"},
  };
  kvtest::write_text("cust.dd", customer_dd);
  // Members follow storage order, not dictionary order: the q field comes first as short[4], then
  // the long, the double, the short and the characters.
  for (const auto& c : cases) {
    r.read("cust", 1, c.struct_name, c.prefix);
    ASSERT_EQ(r.code, 1);
    EXPECT_EQ(text_of("cust.h"), c.text);
  }
}

// Fields of one class keep their declared order, so a1, l1, t1 and w1 stay in sequence behind the
// 8-byte b1 and q3. A count above 1 becomes an array bound, and b and q add [4]: "b1 b 2" gives
// short b1[2][4].
TEST_F(DdHeader, EveryTypeLetterGetsItsWordAndArrays) {
  kvtest::write_text("t.dd",
                     "a1 a\nb1 b 2\nc1 c\nc5 c 5\nf1 f\nd1 d\nl1 l\nq3 q 3\ns1 s\nt1 t\nw1 w 4\n");
  r.read("t", 1);
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(text_of("t.h"),
            "struct t {\n\r"
            "\tshort\tb1[2][4];\n\r"
            "\tshort\tq3[3][4];\n\r"
            "\tlong\ta1;\n\r"
            "\tlong\tl1;\n\r"
            "\tlong\tt1;\n\r"
            "\tlong\tw1[4];\n\r"
            "\tdouble\tf1;\n\r"
            "\tdouble\td1;\n\r"
            "\tshort\ts1;\n\r"
            "\tchar\tc1;\n\r"
            "\tchar\tc5[5];\n\r"
            "};\n\r\n\r");
}

TEST_F(DdHeader, NoHeaderWhenNotAsked) {
  kvtest::write_text("cust.dd", customer_dd);
  kvtest::write_text("cust.h", "keep me");
  r.read("cust", 0);
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(text_of("cust.h"), "keep me");
  kvtest::write_text("t.dd", "x c\n");
  r.read("t", 0);
  EXPECT_FALSE(kvtest::file_exists("t.h"));
}

// The new header is 28 bytes against 2000 old ones, so writing over the old file without cutting
// it would leave # characters at the end.
TEST_F(DdHeader, LongerOldHeaderIsCutToTheNewLength) {
  kvtest::write_text("t.h", std::string(2000, '#'));
  kvtest::write_text("t.dd", "x c\n");
  r.read("t", 1);
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(text_of("t.h"), "struct t {\n\r\tchar\tx;\n\r};\n\r\n\r");
}

TEST_F(DdHeader, HeaderCreateFailureFailsTheReadAndClosesTheDictionary) {
  kvtest::write_text("t.dd", "x c\nkeys\n1: x\n");
  const int handles = dos_open_handles();
  dos_fault_fail(dos_op_create, 1);
  r.read("t", 1);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.fields, nullptr);
  EXPECT_EQ(r.key_fields, nullptr);
  EXPECT_EQ(dos_open_handles(), handles);
  dos_fault_reset();
  r.read("t", 1);  // and the next call starts clean
  EXPECT_EQ(r.code, 1);
}

// A header that cannot be written whole fails the read and leaves the old
// header as it was, with no temporary file and no stream or handle behind.
TEST_F(DdHeader, AFailedWriteOrRenameFailsTheReadAndKeepsTheOldHeader) {
  kvtest::write_text("t.dd", "x c\n");
  struct fault_case {
    const char* what;
    void (*arm)();
    int16_t code;
  };
  // Captureless lambdas convert to the function pointer in arm, so a fault is set when the loop
  // reaches its case, not when the table is built.
  const fault_case cases[] = {
      {"write refused", [] { dos_fault_fail(dos_op_write, 1, true); }, kv_write},
      {"disk full", [] { dos_fault_short_write(1, 10); }, kv_write},
      {"rename refused", [] { dos_fault_fail(dos_op_rename, 1); }, kv_rename},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::write_text("t.h", "old");
    const int handles = dos_open_handles();
    c.arm();
    r.read("t", 1);
    // Cleared before the checks, so that they do not read files with a fault still armed.
    dos_fault_reset();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.fields, nullptr);
    EXPECT_EQ(dos_open_handles(), handles);
    EXPECT_EQ(text_of("t.h"), "old");
    EXPECT_FALSE(kvtest::file_exists("t.h.tmp"));
  }
  r.read("t", 1);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(text_of("t.h"), "struct t {\n\r\tchar\tx;\n\r};\n\r\n\r");
}

}  // namespace
