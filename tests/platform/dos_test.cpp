#include "platform/dos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

class DosTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dos_fault_reset();
    dos_set_write_observer(nullptr, nullptr);
    dos_set_handle_limit(dos_max_handles - dos_std_handles);
  }
  kvtest::scratch_dir dir_;
};

TEST_F(DosTest, FifteenFilesOpenAndTheSixteenthIsRefused) {
  std::vector<dos_handle> open;
  for (int i = 0; i < 15; ++i) {
    dos_handle h = dos_create(kvtest::numbered("f", i).c_str());
    ASSERT_GE(h, dos_std_handles) << i;
    open.push_back(h);
  }
  EXPECT_EQ(dos_create("f15"), -1);
  EXPECT_FALSE(kvtest::file_exists("f15"));
  ASSERT_EQ(dos_close(open.back()), 0);
  open.back() = dos_create("f15");
  EXPECT_GE(open.back(), dos_std_handles);
  for (dos_handle h : open) dos_close(h);
  EXPECT_EQ(dos_open_handles(), 0);
}

TEST_F(DosTest, NamesAreFoundWithoutRegardToCase) {
  kvtest::write_text("ledger.dat", "abc");
  dos_handle h = dos_open("LEDGER.DAT");
  ASSERT_GE(h, 0);
  char buf[4] = {};
  EXPECT_EQ(dos_read(h, buf, 3), 3);
  EXPECT_EQ(std::string(buf), "abc");
  dos_close(h);

  kvtest::write_text("UPPER.I1", "x");
  h = dos_create("upper.i1");  // must open the existing file, not make a second one
  ASSERT_GE(h, 0);
  dos_close(h);
  EXPECT_FALSE(kvtest::file_exists("upper.i1"));
  EXPECT_EQ(dos_delete("Upper.I1"), 0);
  EXPECT_FALSE(kvtest::file_exists("UPPER.I1"));
}

TEST_F(DosTest, CreateKeepsContentsAndOpenNeverCreates) {
  EXPECT_EQ(dos_open("missing"), -1);
  EXPECT_FALSE(kvtest::file_exists("missing"));
  kvtest::write_text("keep", "12345");
  dos_handle h = dos_create("keep");
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_seek(h, 0, dos_seek_end), 5);
  dos_close(h);
  EXPECT_EQ(kvtest::file_size("keep"), 5);
}

TEST_F(DosTest, NthCallOfAKindFailsOnceOrFromThenOn) {
  dos_handle h = dos_create("f");
  ASSERT_GE(h, 0);
  char c = 'x';
  dos_fault_fail(dos_op_write, 2);
  EXPECT_EQ(dos_write(h, &c, 1), 1);
  EXPECT_EQ(dos_write(h, &c, 1), -1);
  EXPECT_EQ(dos_write(h, &c, 1), 1);

  dos_fault_fail(dos_op_read, 1, true);
  dos_seek(h, 0, dos_seek_set);
  EXPECT_EQ(dos_read(h, &c, 1), -1);
  EXPECT_EQ(dos_read(h, &c, 1), -1);
  dos_fault_reset();
  EXPECT_EQ(dos_read(h, &c, 1), 1);
  EXPECT_EQ(dos_calls(dos_op_read), 1);

  dos_fault_fail(dos_op_alloc, 1);
  EXPECT_EQ(dos_alloc(16), nullptr);
  void* p = dos_alloc(16);
  EXPECT_NE(p, nullptr);
  dos_free(p);
  dos_close(h);
}

TEST_F(DosTest, ShortWriteTransfersOnlyPartAndReportsIt) {
  dos_handle h = dos_create("f");
  ASSERT_GE(h, 0);
  const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  dos_fault_short_write(1, 4);
  EXPECT_EQ(dos_write(h, data, 10), 4);
  EXPECT_EQ(dos_write(h, data, 10), 10);
  dos_close(h);
  EXPECT_EQ(kvtest::file_size("f"), 14);
}

TEST_F(DosTest, ObserverSeesEveryWriteWithNameAndOffset) {
  struct seen {
    std::string name;
    int32_t offset;
    uint16_t length;
  };
  std::vector<seen> log;
  dos_set_write_observer(
      [](const char* name, int32_t offset, uint16_t length, void* ctx) {
        static_cast<std::vector<seen>*>(ctx)->push_back({name, offset, length});
      },
      &log);
  dos_handle h = dos_create("obs");
  ASSERT_GE(h, 0);
  dos_write(h, "abc", 3);
  dos_seek(h, 10, dos_seek_set);
  dos_write(h, "de", 2);
  dos_close(h);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "obs");
  EXPECT_EQ(log[0].offset, 0);
  EXPECT_EQ(log[1].offset, 10);
  EXPECT_EQ(log[1].length, 2);
}

TEST_F(DosTest, PositionedTransfersLeaveThePositionAndCountAsReadsAndWrites) {
  std::vector<int32_t> offsets;
  dos_set_write_observer(
      [](const char*, int32_t offset, uint16_t, void* ctx) {
        static_cast<std::vector<int32_t>*>(ctx)->push_back(offset);
      },
      &offsets);
  dos_handle h = dos_create("at");
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_write(h, "0123456789", 10), 10);
  ASSERT_EQ(dos_seek(h, 3, dos_seek_set), 3);
  EXPECT_EQ(dos_write_at(h, 7, "XY", 2), 2);
  char buf[8] = {};
  EXPECT_EQ(dos_read_at(h, 6, buf, 8), 4);  // what remains
  EXPECT_EQ(std::string(buf, 4), "6XY9");
  EXPECT_EQ(dos_read_at(h, 10, buf, 8), 0);
  EXPECT_EQ(dos_read(h, buf, 1), 1);  // still at 3
  EXPECT_EQ(buf[0], '3');
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 7}));
  EXPECT_EQ(dos_calls(dos_op_seek), 1);

  // The same faults as the plain transfers, on the same counts.
  dos_fault_fail(dos_op_read, 2);
  EXPECT_EQ(dos_read(h, buf, 1), 1);
  EXPECT_EQ(dos_read_at(h, 0, buf, 1), -1);
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(dos_write_at(h, 0, "a", 1), -1);
  dos_fault_short_write(2, 1);
  EXPECT_EQ(dos_write(h, "bb", 2), 2);
  EXPECT_EQ(dos_write_at(h, 20, "cc", 2), 1);
  EXPECT_EQ(dos_read_at(h, -1, buf, 1), -1);
  EXPECT_EQ(dos_write_at(h, -1, "d", 1), -1);
  dos_close(h);
  EXPECT_EQ(dos_read_at(h, 0, buf, 1), -1);
  EXPECT_EQ(dos_write_at(h, 0, "e", 1), -1);
  EXPECT_EQ(kvtest::file_size("at"), 21);
}

TEST_F(DosTest, DirectoriesAreNotFiles) {
  ASSERT_EQ(system("mkdir sub"), 0);
  EXPECT_EQ(dos_open("sub"), -1);
  EXPECT_EQ(dos_open_handles(), 0);
}

TEST_F(DosTest, RenameRefusesAnExistingTarget) {
  kvtest::write_text("a", "1");
  kvtest::write_text("b", "2");
  EXPECT_EQ(dos_rename("a", "b"), -1);
  EXPECT_EQ(dos_rename("A", "c"), 0);
  EXPECT_TRUE(kvtest::file_exists("c"));
  EXPECT_EQ(dos_rename("nothing", "d"), -1);
}

}  // namespace
