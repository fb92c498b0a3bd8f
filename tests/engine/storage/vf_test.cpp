#include "engine/storage/vf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::bytes;

class VfTest : public ::testing::Test {
 protected:
  void SetUp() override { vf_reset(); }
  void TearDown() override {
    vf_reset();
    dos_fault_reset();
    dos_set_write_observer(nullptr, nullptr);
    dos_set_handle_limit(dos_max_handles - dos_std_handles);
  }

  // Registers n files "f0".."f<n-1>", each holding its own name.
  std::vector<file_id> register_files(int n) {
    std::vector<file_id> ids;
    for (int i = 0; i < n; ++i) {
      std::string name = kvtest::numbered("f", i);
      kvtest::write_text(name, name);
      file_id id = vf_open(name.c_str());
      EXPECT_GE(id, 3) << name;
      ids.push_back(id);
    }
    return ids;
  }

  std::string read_all(file_id id) {
    char buf[64] = {};
    int32_t n = vf_read(id, 0, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
  }

  kvtest::scratch_dir dir_;
};

TEST_F(VfTest, IdentifiersStartAtThreeAndCountUp) {
  EXPECT_EQ(vf_create("a"), 3);
  EXPECT_EQ(vf_create("b"), 4);
  EXPECT_EQ(vf_create("c"), 5);
  EXPECT_EQ(vf_count(), 3);
}

TEST_F(VfTest, IdentifiersWrapToThreeSkippingThoseInUse) {
  ASSERT_EQ(vf_create("a"), 3);
  ASSERT_EQ(vf_create("b"), 4);
  ASSERT_EQ(vf_create("c"), 5);
  ASSERT_GT(vf_close(3), 0);
  file_id last = 0;
  do {
    last = vf_create("x");
    ASSERT_GT(last, 5);
    ASSERT_GT(vf_close(last), 0);
  } while (last != 24999);
  EXPECT_EQ(vf_create("d"), 3);  // closed, so free again
  EXPECT_EQ(vf_create("e"), 6);  // 4 and 5 are still in use
}

// Every identifier in use: the next file is refused (-313) instead of
// searching for a free identifier forever, and registers nothing.
TEST_F(VfTest, FileBeyondTheLastFreeIdentifierIsRefused) {
  kvtest::write_text("x", "x");
  std::vector<file_id> ids;
  for (int i = 3; i <= 24999; ++i) {
    file_id id = vf_open("x");
    ASSERT_EQ(id, i);
    ids.push_back(id);
  }
  EXPECT_EQ(vf_open("x"), kv_no_mem);
  EXPECT_EQ(vf_count(), 24997);
  ASSERT_GT(vf_close(77), 0);
  EXPECT_EQ(vf_open("x"), 77);
}

TEST_F(VfTest, UnknownOrClosedIdentifierIsRefused) {
  file_id id = vf_create("a");
  ASSERT_GT(vf_close(id), 0);
  char buf[4] = {};
  for (file_id bad : {file_id{0}, file_id{2}, file_id{99}, id}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vf_close(bad), kv_bad_id);
    EXPECT_EQ(vf_read(bad, 0, buf, 4), kv_bad_id);
    EXPECT_EQ(vf_write(bad, 0, buf, 4), kv_bad_id);
  }
}

TEST_F(VfTest, SixteenthOpenParksAFileThatReopensTransparently) {
  std::vector<file_id> ids = register_files(15);
  kvtest::write_text("f15", "f15");
  file_id extra = vf_open("f15");
  ASSERT_GE(extra, 3);
  EXPECT_EQ(vf_count(), 16);
  EXPECT_EQ(dos_open_handles(), 15);
  ids.push_back(extra);
  // Every read of a parked file reopens it (parking another); twice round all
  // sixteen so every file is parked and reopened at least once.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(read_all(ids[i]), kvtest::numbered("f", i));
  EXPECT_EQ(dos_open_handles(), 15);
}

TEST_F(VfTest, SequentialTransfersKeepTheirPositionAcrossAPark) {
  kvtest::write_text("seq", "0123456789abcdefghij");
  file_id seq = vf_open("seq");
  char buf[5] = {};
  ASSERT_EQ(vf_read(seq, 0, buf, 5), 5);
  register_files(14);  // seq is now the least recently used of 15
  kvtest::write_text("f14", "x");
  ASSERT_GE(vf_open("f14"), 3);  // parks seq
  ASSERT_EQ(dos_open_handles(), 15);
  ASSERT_EQ(vf_read(seq, -1, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "56789");

  // Same for a writer going on at the current position.
  ASSERT_EQ(vf_write(seq, -1, "ABCDE", 5), 5);
  for (int i = 0; i < 15; ++i) vf_park_one();
  ASSERT_EQ(vf_write(seq, -1, "FGHIJ", 5), 5);
  EXPECT_EQ(kvtest::read_file("seq"), bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                                             'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}));
}

TEST_F(VfTest, OpenOfMissingNameRetriesOnlyWhenParkingIsPossible) {
  long opens = dos_calls(dos_op_open);
  EXPECT_EQ(vf_open("missing"), kv_sys);
  EXPECT_EQ(dos_calls(dos_op_open) - opens, 1);

  register_files(15);
  opens = dos_calls(dos_op_open);
  EXPECT_EQ(vf_open("missing"), kv_sys);
  EXPECT_EQ(dos_calls(dos_op_open) - opens, 2);  // one retry after the park
  EXPECT_EQ(dos_open_handles(), 14);
  EXPECT_EQ(vf_count(), 15);
  EXPECT_FALSE(kvtest::file_exists("missing"));
}

TEST_F(VfTest, ParkCursorWalksFromLeastRecentlyUsedToTheHead) {
  EXPECT_EQ(vf_park_one(), kv_sys);  // fewer than 15 registered
  std::vector<file_id> ids = register_files(15);
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(vf_park_one(), 1) << i;
    EXPECT_EQ(dos_open_handles(), 14 - i);
  }
  // The cursor stands on the most recently used file: nothing left to park.
  EXPECT_EQ(vf_park_one(), kv_no_park);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(read_all(ids[i]), kvtest::numbered("f", i));
}

TEST_F(VfTest, CreateReportsWhyNoHandleCouldBeParked) {
  register_files(15);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(vf_park_one(), 1);
  dos_fault_fail(dos_op_create, 1);
  EXPECT_EQ(vf_create("new"), kv_no_park);
  dos_fault_fail(dos_op_open, 1);
  kvtest::write_text("old", "x");
  EXPECT_EQ(vf_open("old"), kv_sys);
  EXPECT_EQ(vf_count(), 15);
}

TEST_F(VfTest, ParkCursorFallsBackWhenItsFileIsUsedAgain) {
  std::vector<file_id> ids = register_files(15);
  ASSERT_EQ(vf_park_one(), 1);        // f0
  ASSERT_EQ(vf_park_one(), 1);        // f1
  ASSERT_EQ(read_all(ids[1]), "f1");  // reopened; the cursor goes back to f0
  ASSERT_EQ(vf_park_one(), 1);        // so this parks f0's newer neighbour, f2
  // Which files are parked shows in the opens their next use costs.
  long opens = dos_calls(dos_op_open);
  EXPECT_EQ(read_all(ids[3]), "f3");
  EXPECT_EQ(dos_calls(dos_op_open), opens);
  EXPECT_EQ(read_all(ids[2]), "f2");
  EXPECT_EQ(dos_calls(dos_op_open), opens + 1);
}

TEST_F(VfTest, ClosingAParkedFileTouchesNoHandle) {
  std::vector<file_id> ids = register_files(15);
  ASSERT_EQ(vf_park_one(), 1);  // parks f0
  ASSERT_EQ(dos_open_handles(), 14);
  EXPECT_EQ(vf_close(ids[0]), ids[0]);
  EXPECT_EQ(dos_open_handles(), 14);
  EXPECT_GE(vf_close(ids[1]), dos_std_handles);  // an open file reports its handle
  EXPECT_EQ(dos_open_handles(), 13);
  EXPECT_EQ(vf_count(), 13);
}

struct write_log {
  std::vector<int32_t> offsets;
  std::vector<uint16_t> lengths;
  static void observe(const char*, int32_t offset, uint16_t length, void* context) {
    auto* log = static_cast<write_log*>(context);
    log->offsets.push_back(offset);
    log->lengths.push_back(length);
  }
};

TEST_F(VfTest, WriteBeyondTheEndWritesOnlyItsBytesAndTheGapReadsAsZeros) {
  kvtest::write_file("g", bytes(100, 0xEE));
  file_id id = vf_open("g");
  write_log log;
  dos_set_write_observer(write_log::observe, &log);
  const long seeks = dos_calls(dos_op_seek);
  EXPECT_EQ(vf_write(id, 5000, "DATA", 4), 4);
  EXPECT_EQ(dos_calls(dos_op_seek), seeks);
  EXPECT_EQ(log.lengths, (std::vector<uint16_t>{4}));
  EXPECT_EQ(log.offsets, (std::vector<int32_t>{5000}));
  bytes want(5004, 0);  // sized once: GCC 12 at -O3 falsely flags a growing resize
  std::fill_n(want.begin(), 100, 0xEE);
  std::copy_n("DATA", 4, want.begin() + 5000);
  EXPECT_EQ(kvtest::read_file("g"), want);
}

TEST_F(VfTest, WriteAtTheEndOrAtTheCurrentPositionFillsNothing) {
  kvtest::write_text("g", "0123456789");
  file_id id = vf_open("g");
  write_log log;
  dos_set_write_observer(write_log::observe, &log);
  EXPECT_EQ(vf_write(id, 10, "ab", 2), 2);
  long seeks = dos_calls(dos_op_seek);
  EXPECT_EQ(vf_write(id, -1, "cd", 2), 2);
  EXPECT_EQ(dos_calls(dos_op_seek), seeks);
  EXPECT_EQ(log.lengths, (std::vector<uint16_t>{2, 2}));
  EXPECT_EQ(log.offsets, (std::vector<int32_t>{10, 12}));
  EXPECT_EQ(kvtest::file_size("g"), 14);
}

TEST_F(VfTest, OffsetMinusOneGoesOnWhereTheLastTransferEnded) {
  kvtest::write_text("m", "0123456789");
  file_id id = vf_open("m");
  char buf[4] = {};
  ASSERT_EQ(vf_read(id, 6, buf, 2), 2);
  ASSERT_EQ(vf_read(id, -1, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  ASSERT_EQ(vf_write(id, 2, "ab", 2), 2);
  ASSERT_EQ(vf_read(id, -1, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "45");
  ASSERT_EQ(vf_read(id, 9, buf, 4), 1);  // the end: stands at 10
  ASSERT_EQ(vf_write(id, -1, "Z", 1), 1);
  EXPECT_EQ(kvtest::read_file("m"), bytes({'0', '1', 'a', 'b', '4', '5', '6', '7', '8', '9', 'Z'}));
}

// Writers past the end on several threads, taking turns up the file: a
// chunk lands beyond the end while another thread's chunk below it is still
// in flight, and a gap filled then would write zeros over it. The moment is
// luck, so the fill runs several times (a gap fill lost a chunk in about
// every second run).
TEST_F(VfTest, ConcurrentWritersPastTheEndKeepEveryChunk) {
  constexpr int threads = 8;
  constexpr int chunks = 400;
  constexpr uint16_t chunk_size = 60000;
  constexpr int rounds = 8;
  struct writer {
    file_id id;
    int first;
    bool ok = true;
  };
  auto run = [](void* arg) {
    auto* w = static_cast<writer*>(arg);
    std::vector<uint8_t> chunk(chunk_size);
    for (int c = w->first; c < chunks; c += threads) {
      std::memset(chunk.data(), 1 + c % 250, chunk_size);
      if (vf_write(w->id, c * chunk_size, chunk.data(), chunk_size) != chunk_size) w->ok = false;
    }
  };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    kvtest::write_file("c", bytes());
    const file_id id = vf_open("c");
    ASSERT_GE(id, 3);
    std::vector<writer> writers;
    for (int t = 0; t < threads; ++t) writers.push_back({id, t});
    std::vector<int16_t> started;
    for (writer& w : writers) started.push_back(dos_thread_start(run, &w, 0));
    for (int16_t t : started) {
      ASSERT_GT(t, 0);
      EXPECT_EQ(dos_thread_join(t), 0);
    }
    ASSERT_GT(vf_close(id), 0);
    for (const writer& w : writers) EXPECT_TRUE(w.ok) << w.first;
    const bytes file = kvtest::read_file("c");
    ASSERT_EQ(file.size(), size_t{chunks} * chunk_size);
    std::vector<int> lost;
    std::vector<uint8_t> want(chunk_size);
    for (int c = 0; c < chunks; ++c) {
      std::memset(want.data(), 1 + c % 250, chunk_size);
      if (std::memcmp(file.data() + size_t{chunk_size} * c, want.data(), chunk_size) != 0)
        lost.push_back(c);
    }
    ASSERT_EQ(lost, std::vector<int>{});
  }
}

TEST_F(VfTest, WritesThroughTwoEntriesOfOneFileKeepEachOthersBytes) {
  kvtest::write_file("two", bytes(100, 1));
  file_id a = vf_open("two");
  file_id b = vf_open("two");
  uint8_t buf[100];
  ASSERT_EQ(vf_read(b, 0, buf, 100), 100);  // b has seen 100 bytes
  ASSERT_EQ(vf_write(a, 3000, "A", 1), 1);  // a grows the file past 3000
  write_log log;
  dos_set_write_observer(write_log::observe, &log);
  ASSERT_EQ(vf_write(b, 2000, "B", 1), 1);  // inside the file: no gap
  EXPECT_EQ(log.lengths, (std::vector<uint16_t>{1}));
  bytes want(3001, 0);
  std::fill_n(want.begin(), 100, 1);
  want[2000] = 'B';
  want[3000] = 'A';
  EXPECT_EQ(kvtest::read_file("two"), want);
}

TEST_F(VfTest, AReopenedShorterFileReadsZerosUpToAWritePastItsEnd) {
  // The name may stand for another, shorter file when the entry is reopened
  // after a park; what it held before leaves nothing behind.
  kvtest::write_file("r", bytes(5000, 1));
  file_id id = vf_open("r");
  uint8_t buf[10];
  ASSERT_EQ(vf_read(id, 4990, buf, 10), 10);
  register_files(14);
  kvtest::write_text("f14", "x");
  ASSERT_GE(vf_open("f14"), 3);  // parks r
  kvtest::write_file("r", bytes(10, 2));
  write_log log;
  dos_set_write_observer(write_log::observe, &log);
  ASSERT_EQ(vf_write(id, 100, "W", 1), 1);
  EXPECT_EQ(log.lengths, (std::vector<uint16_t>{1}));
  EXPECT_EQ(log.offsets, (std::vector<int32_t>{100}));
  bytes want(101, 0);
  std::fill_n(want.begin(), 10, 2);
  want[100] = 'W';
  EXPECT_EQ(kvtest::read_file("r"), want);
}

TEST_F(VfTest, ReadAtOrPastTheEndReturnsWhatRemains) {
  kvtest::write_file("r", bytes(100, 7));
  file_id id = vf_open("r");
  struct {
    int32_t offset;
    int32_t expect;
  } cases[] = {{0, 10}, {95, 5}, {100, 0}, {150, 0}};
  for (auto c : cases) {
    uint8_t buf[10];
    EXPECT_EQ(vf_read(id, c.offset, buf, 10), c.expect) << c.offset;
  }
}

TEST_F(VfTest, CreateKeepsTheContentsOfAnExistingFile) {
  kvtest::write_text("keep", "precious");
  file_id id = vf_create("keep");
  ASSERT_GE(id, 3);
  EXPECT_EQ(read_all(id), "precious");
  ASSERT_GT(vf_close(id), 0);
  EXPECT_EQ(kvtest::file_size("keep"), 8);
}

TEST_F(VfTest, DeleteAndRenameByName) {
  kvtest::write_text("old", "x");
  kvtest::write_text("other", "y");
  EXPECT_EQ(vf_rename("old", "other"), kv_rename);  // the target exists
  EXPECT_EQ(vf_rename("old", "new"), 1);
  EXPECT_TRUE(kvtest::file_exists("new"));
  EXPECT_EQ(vf_delete("new"), 0);
  EXPECT_EQ(vf_delete("new"), kv_sys);
  EXPECT_EQ(vf_rename("gone", "x"), kv_rename);
}

// Failures of the system leave the registry as it was.
TEST_F(VfTest, RefusedOpenOrLackOfMemoryRegistersNothing) {
  kvtest::write_text("a", "a");
  struct {
    dos_op op;
    long nth;
    file_id expect;
  } cases[] = {
      {dos_op_create, 1, kv_sys},
      {dos_op_alloc, 1, kv_no_mem},  // the entry
      {dos_op_alloc, 2, kv_no_mem},  // the copy of the name
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.nth);
    dos_fault_fail(c.op, c.nth);
    EXPECT_EQ(vf_create("a"), c.expect);
    EXPECT_EQ(vf_count(), 0);
    EXPECT_EQ(dos_open_handles(), 0);  // the handle got for it is closed again
    dos_fault_reset();
  }
  EXPECT_EQ(vf_create("a"), 3);
}

TEST_F(VfTest, FailedTransfersReturnTheirCodesAndKeepTheRegistration) {
  kvtest::write_file("t", bytes(100, 1));
  file_id id = vf_open("t");
  uint8_t buf[8] = {};
  dos_fault_fail(dos_op_read, 1);
  EXPECT_EQ(vf_read(id, 0, buf, 8), kv_sys);
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(vf_write(id, 0, buf, 8), kv_sys);
  EXPECT_EQ(vf_read(id, -5, buf, 8), kv_seek);
  EXPECT_EQ(vf_write(id, -5, buf, 8), kv_seek);
  // Transfers at an offset are positioned and never seek, not even past the end.
  dos_fault_fail(dos_op_seek, 1, true);
  EXPECT_EQ(vf_read(id, 0, buf, 8), 8);
  EXPECT_EQ(vf_write(id, 0, buf, 8), 8);
  EXPECT_EQ(vf_write(id, 500, buf, 8), 8);
  dos_fault_reset();
  EXPECT_EQ(vf_count(), 1);
  EXPECT_EQ(vf_read(id, 0, buf, 8), 8);
}

TEST_F(VfTest, PartialWritesAreFailures) {
  kvtest::write_file("p", bytes(100, 1));
  file_id id = vf_open("p");
  uint8_t data[8] = {};
  dos_fault_short_write(1, 3);
  EXPECT_EQ(vf_write(id, 0, data, 8), kv_write);  // the data itself
  dos_fault_short_write(1, 0);
  EXPECT_EQ(vf_write(id, 3000, data, 8), kv_write);  // past the end, nothing written
  dos_fault_short_write(1, 5);
  EXPECT_EQ(vf_write(id, -1, data, 8), kv_write);
}

TEST_F(VfTest, FailedReopenLeavesTheFileParkedForTheNextUse) {
  std::vector<file_id> ids = register_files(15);
  ASSERT_EQ(vf_park_one(), 1);  // f0
  dos_fault_fail(dos_op_open, 1, true);
  EXPECT_EQ(read_all(ids[0]), "error -1");  // parks f1 for the retry, which fails too
  EXPECT_EQ(dos_open_handles(), 13);
  EXPECT_EQ(vf_count(), 15);
  dos_fault_reset();
  EXPECT_EQ(read_all(ids[0]), "f0");
  EXPECT_EQ(read_all(ids[1]), "f1");
}

TEST_F(VfTest, ViewReadsTheFileCutAndWithItsOwnHeadAndRefusesWrites) {
  kvtest::write_text("f", "0123456789abcdef");
  file_id id = vf_open("f");
  ASSERT_GE(id, 3);
  ASSERT_EQ(vf_set_view(id, 10, "XY", 2), 1);
  EXPECT_EQ(vf_size(id), 10);
  EXPECT_EQ(read_all(id), "XY23456789");
  char buf[8] = {};
  EXPECT_EQ(vf_read(id, 1, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "Y23");
  EXPECT_EQ(vf_read(id, 8, buf, 8), 2);
  EXPECT_EQ(vf_read(id, 12, buf, 2), 0);
  EXPECT_EQ(vf_write(id, 0, "z", 1), kv_write);
  EXPECT_EQ(vf_truncate(id, 2), kv_write);
  // A view longer than the file shows the file's own end.
  ASSERT_EQ(vf_set_view(id, 100, nullptr, 0), 1);
  EXPECT_EQ(vf_size(id), 16);
  ASSERT_EQ(vf_set_view(id, -1, nullptr, 0), 1);
  EXPECT_EQ(read_all(id), "0123456789abcdef");
  EXPECT_EQ(kvtest::read_file("f").size(), 16u);

  EXPECT_EQ(vf_truncate(id, 4), 1);
  EXPECT_EQ(read_all(id), "0123");
  EXPECT_EQ(vf_sync(id), 1);
  dos_fault_fail(dos_op_sync, 1);
  EXPECT_EQ(vf_sync(id), kv_write);
  dos_fault_fail(dos_op_sync, 1);
  EXPECT_EQ(vf_sync_folder("f"), kv_write);
  vf_close(id);
  EXPECT_EQ(vf_sync(id), kv_bad_id);
  EXPECT_EQ(vf_set_view(id, 1, nullptr, 0), kv_bad_id);
}

}  // namespace
