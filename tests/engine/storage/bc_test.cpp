/*
 * Checks a block cache of seven 1024-byte buffers from two sides: the state of its buffers, and
 * the calls that reach the system layer below it. A file is opened through vf, entered with
 * bc_enable, and then read and written through bc. After a step the recency list is copied into
 * plain values and compared whole, so order, ranges and dirty marks are checked together. Call
 * counts and a write observer show when the disk is touched, and injected faults show what state a
 * failed call leaves behind.
 */
#include "engine/storage/bc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::bytes;

// A copy of one buffer's state, which stays valid when later calls reuse the buffer. The bytes
// held are start up to start + length, and limit is the file offset the buffer may not grow past:
// start + 1024, or less where another buffer or the end of a load comes first.
struct blk {
  file_id file;
  int32_t start;
  int16_t length;
  int32_t limit;
  int16_t dirty;
  bool operator==(const blk& o) const {
    return std::tie(file, start, length, limit, dirty) ==
           std::tie(o.file, o.start, o.length, o.limit, o.dirty);
  }
};

// Lets a failed comparison print the fields by name instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const blk& b) {
  return os << "{file " << b.file << " start " << b.start << " length " << b.length << " limit "
            << b.limit << " dirty " << b.dirty << "}";
}

// The buffers, most recently used first.
std::vector<blk> buffers() {
  // Before the cache is set up, or after a setup that failed, bc_mru is null and the result is
  // empty.
  std::vector<blk> out;
  for (const cache_blk* b = bc_mru(); b; b = b->recency.older)
    out.push_back({b->file, b->start, b->length, b->limit, b->dirty});
  return out;
}

// Keeps the recency order, so front() is the buffer of this file that was used last.
std::vector<blk> buffers_of(file_id id) {
  std::vector<blk> out;
  for (const blk& b : buffers())
    if (b.file == id) out.push_back(b);
  return out;
}

// The i * 7 term alone repeats after 256 bytes, which would make blocks 1024 apart look alike. The
// i / 251 term shifts them: with seed 0, byte 0 is 0 and byte 1024 is 4, so data from a wrong
// block shows.
bytes pattern(size_t n, uint8_t seed = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

struct write_log {
  std::vector<std::tuple<std::string, int32_t, uint16_t>> writes;
  // Static, so that it can be passed as a plain function pointer; the log itself travels in
  // context.
  static void observe(const char* name, int32_t offset, uint16_t length, void* context) {
    static_cast<write_log*>(context)->writes.emplace_back(name, offset, length);
  }
};

class BcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_reset();
    vf_reset();
  }
  void TearDown() override {
    // Armed faults and the observer are not part of the fixture and would reach into the next
    // test. The observer also points at log_, which is destroyed with the fixture.
    dos_fault_reset();
    dos_set_write_observer(nullptr, nullptr);
    bc_reset();
    vf_reset();
  }

  // A cached file holding the given bytes.
  file_id cached_file(const std::string& name, const bytes& content) {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    kvtest::write_file(name, content);
    file_id id = vf_open(name.c_str());
    EXPECT_GE(id, 3);
    EXPECT_EQ(bc_enable(id), 1);
    return id;
  }

  // Called once a test's preparation is done, so that log_ holds just the writes of the steps that
  // follow.
  void watch_writes() { dos_set_write_observer(write_log::observe, &log_); }

  // Members are destroyed after TearDown has run, so the resets there still find the directory in
  // place.
  kvtest::scratch_dir dir_;
  write_log log_;
};

TEST_F(BcTest, ReadMissLoadsOneBlockAndNoticesTheEndOfTheFile) {
  bytes content = pattern(100);
  file_id id = cached_file("d", content);
  uint8_t buf[10];
  EXPECT_EQ(bc_read(id, 0, buf, 10), 10);
  EXPECT_EQ(bytes(buf, buf + 10), bytes(content.begin(), content.begin() + 10));
  EXPECT_EQ(buffers().front(), (blk{id, 0, 100, 100, 0}));

  // Bytes 95 to 99 come from the buffer at 0, and the rest misses at 100. That load finds nothing,
  // which leaves an empty buffer at 100 as the most recent one and makes the result 5.
  EXPECT_EQ(bc_read(id, 95, buf, 10), 5);
  EXPECT_EQ(bytes(buf, buf + 5), bytes(content.begin() + 95, content.end()));
  EXPECT_EQ(buffers_of(id), (std::vector<blk>{{id, 100, 0, 100, 0}, {id, 0, 100, 100, 0}}));
}

TEST_F(BcTest, WritesContinueTheirBufferOrTakeANewOneWithoutReading) {
  file_id id = cached_file("d", pattern(100));
  uint8_t buf[10];
  ASSERT_EQ(bc_read(id, 0, buf, 10), 10);
  long reads = dos_calls(dos_op_read);
  watch_writes();
  bytes data = pattern(20, 99);

  EXPECT_EQ(bc_write(id, 100, data.data(), 10), 10);  // the buffer at 0 cannot grow past 100
  // The new buffer may grow to 100 + 1024 = 1124.
  EXPECT_EQ(buffers_of(id), (std::vector<blk>{{id, 100, 10, 1124, 1}, {id, 0, 100, 100, 0}}));
  EXPECT_EQ(bc_write(id, 110, data.data() + 10, 5), 5);
  EXPECT_EQ(buffers_of(id).front(), (blk{id, 100, 15, 1124, 1}));
  EXPECT_EQ(bc_write(id, 120, data.data(), 4), 4);  // would leave a hole: new buffer
  // The buffer at 100 ends at 115, so bytes 115 to 119 would be unknown if it took the write. The
  // new buffer at 120 also pulls the older one's limit down from 1124 to 120, which keeps their
  // ranges apart.
  EXPECT_EQ(buffers_of(id),
            (std::vector<blk>{{id, 120, 4, 1144, 1}, {id, 100, 15, 120, 1}, {id, 0, 100, 100, 0}}));
  EXPECT_EQ(dos_calls(dos_op_read), reads);
  EXPECT_TRUE(log_.writes.empty());
  EXPECT_EQ(kvtest::file_size("d"), 100);
}

TEST_F(BcTest, ReadAfterWriteComesFromTheDirtyBuffer) {
  bytes old = pattern(64);
  file_id id = cached_file("d", old);
  bytes data = pattern(10, 200);
  ASSERT_EQ(bc_write(id, 20, data.data(), 10), 10);
  // The buffer holds exactly bytes 20 to 29, so this read needs nothing from the file, which still
  // has the old bytes.
  long reads = dos_calls(dos_op_read);
  uint8_t buf[10];
  EXPECT_EQ(bc_read(id, 20, buf, 10), 10);
  EXPECT_EQ(bytes(buf, buf + 10), data);
  EXPECT_EQ(dos_calls(dos_op_read), reads);
  EXPECT_EQ(kvtest::read_file("d"), old);
}

TEST_F(BcTest, ReadSpanningBuffersAndTheFileGetsEveryByteOnce) {
  bytes content = pattern(3000);
  file_id id = cached_file("d", content);
  bytes data = pattern(100, 50);
  ASSERT_EQ(bc_write(id, 1500, data.data(), 100), 100);  // dirty, in the middle
  bytes want = content;
  std::copy(data.begin(), data.end(), want.begin() + 1500);
  bytes got(3000);
  EXPECT_EQ(bc_read(id, 0, got.data(), 3000), 3000);
  EXPECT_EQ(got, want);
  // The load before the written range stops at it.
  std::vector<blk> now = buffers_of(id);
  // Searched by start, since the position in the list depends on how the whole read was split up.
  // The length is 1500 - 1024 = 476: loading further would bring in file bytes older than the
  // dirty ones.
  auto at_1024 = std::find_if(now.begin(), now.end(), [](const blk& b) { return b.start == 1024; });
  ASSERT_NE(at_1024, now.end());
  EXPECT_EQ(*at_1024, (blk{id, 1024, 476, 1500, 0}));
}

TEST_F(BcTest, ReadMissStopsAtTheNextBufferUnlessThatIsTheVictim) {
  file_id id = cached_file("d", pattern(2000));
  file_id other = cached_file("e", pattern(8000));
  uint8_t buf[4];
  ASSERT_EQ(bc_read(id, 500, buf, 4), 4);
  ASSERT_EQ(bc_read(id, 0, buf, 4), 4);
  // The load at 500 got its full 1024 bytes, while the one at 0 had to stop at 500.
  EXPECT_EQ(buffers_of(id), (std::vector<blk>{{id, 0, 500, 500, 0}, {id, 500, 1024, 1524, 0}}));

  // Now make the buffer at 500 the least recently used and read before it.
  bc_reset();
  ASSERT_EQ(bc_enable(id), 1);
  ASSERT_EQ(bc_enable(other), 1);
  ASSERT_EQ(bc_read(id, 500, buf, 4), 4);
  // One buffer for 500 and six for the other file make seven, so the next miss takes the buffer at
  // 500. As that buffer is given up, it no longer bounds the load at 0, which gets all 1024 bytes.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(bc_read(other, i * 1024, buf, 4), 4);
  ASSERT_EQ(bc_read(id, 0, buf, 4), 4);
  EXPECT_EQ(buffers_of(id), (std::vector<blk>{{id, 0, 1024, 1024, 0}}));
}

TEST_F(BcTest, EightMissesEvictTheFirstBuffer) {
  file_id id = cached_file("d", pattern(8192));
  uint8_t buf[1];
  // The eighth miss finds all seven buffers in use and takes the one at 0, the least recently
  // used.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(bc_read(id, i * 1024, buf, 1), 1);
  std::vector<blk> now = buffers_of(id);
  ASSERT_EQ(now.size(), 7u);
  EXPECT_EQ(now.front().start, 7 * 1024);
  EXPECT_EQ(now.back().start, 1024);
  long reads = dos_calls(dos_op_read);
  ASSERT_EQ(bc_read(id, 0, buf, 1), 1);
  EXPECT_EQ(dos_calls(dos_op_read), reads + 1);
}

TEST_F(BcTest, DirtyVictimIsWrittenBeforeReuse) {
  file_id id = cached_file("d", bytes(16384, 0));
  watch_writes();
  bytes data = pattern(16, 3);
  // The offsets lie 2048 apart, beyond the reach of one buffer, so seven writes leave seven dirty
  // buffers. The eighth forces out the one at 0, and just its 16 valid bytes are written.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(bc_write(id, i * 2048, data.data(), 16), 16);
  EXPECT_TRUE(log_.writes.empty());
  ASSERT_EQ(bc_write(id, 7 * 2048, data.data(), 16), 16);
  ASSERT_EQ(log_.writes.size(), 1u);
  EXPECT_EQ(std::get<1>(log_.writes[0]), 0);
  EXPECT_EQ(std::get<2>(log_.writes[0]), 16);
  bytes file = kvtest::read_file("d");
  EXPECT_EQ(bytes(file.begin(), file.begin() + 16), data);
}

TEST_F(BcTest, UncachedFilesPassStraightThrough) {
  file_id cached = cached_file("c", pattern(100));
  uint8_t buf[10];
  ASSERT_EQ(bc_read(cached, 0, buf, 10), 10);
  kvtest::write_file("u", pattern(100, 1));
  // Opened without bc_enable, which is what keeps it out of the cache.
  file_id id = vf_open("u");
  std::vector<blk> before = buffers();
  watch_writes();
  bytes data = pattern(10, 77);
  EXPECT_EQ(bc_write(id, 200, data.data(), 10), 10);
  EXPECT_EQ(log_.writes.size(), 1u);  // the data alone: the gap is a hole
  EXPECT_EQ(bc_read(id, 200, buf, 10), 10);
  EXPECT_EQ(bytes(buf, buf + 10), data);
  EXPECT_EQ(bc_read(id, 300, buf, 10), 0);
  // Equal in order too: the transfers did not even count as a use of a buffer.
  EXPECT_EQ(buffers(), before);
}

TEST_F(BcTest, DropWritesDirtyBuffersAndFreesThemForTheNextMisses) {
  file_id a = cached_file("a", bytes(4096, 0));
  file_id b = cached_file("b", pattern(8192));
  uint8_t buf[4];
  bytes data = pattern(8, 9);
  ASSERT_EQ(bc_write(a, 0, data.data(), 8), 8);
  ASSERT_EQ(bc_write(a, 2048, data.data(), 8), 8);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bc_read(b, i * 1024, buf, 4), 4);
  watch_writes();
  EXPECT_EQ(bc_drop_file(a), 1);
  EXPECT_EQ(log_.writes.size(), 2u);
  EXPECT_EQ(bc_is_cached(a), 0);
  // Buffers without a file carry -1 and stand at the old end of the list, where the next misses
  // look first.
  std::vector<blk> now = buffers();
  ASSERT_EQ(now.size(), 7u);
  EXPECT_EQ(now[5].file, -1);
  EXPECT_EQ(now[6].file, -1);
  EXPECT_EQ(buffers_of(b).size(), 3u);
  bytes file = kvtest::read_file("a");
  EXPECT_EQ(bytes(file.begin() + 2048, file.begin() + 2056), data);
  // The freed buffers go first, and b keeps what it had.
  ASSERT_EQ(bc_read(b, 4096, buf, 4), 4);
  ASSERT_EQ(bc_read(b, 5120, buf, 4), 4);
  EXPECT_EQ(buffers_of(b).size(), 5u);
}

TEST_F(BcTest, FlushWritesEachDirtyBufferOnceAndKeepsItCached) {
  file_id id = cached_file("d", bytes(100, 0));
  bytes data = pattern(10, 5);
  ASSERT_EQ(bc_write(id, 10, data.data(), 10), 10);
  watch_writes();
  EXPECT_EQ(bc_flush_file(id), 1);
  // The first flush cleared the dirty mark, so the second succeeds with nothing to write.
  EXPECT_EQ(bc_flush_file(id), 1);
  EXPECT_EQ(log_.writes.size(), 1u);
  EXPECT_EQ(buffers_of(id), (std::vector<blk>{{id, 10, 10, 1034, 0}}));
  EXPECT_EQ(bc_is_cached(id), 1);
}

TEST_F(BcTest, FlushAndDropOfAnUncachedFileWriteNothing) {
  kvtest::write_file("u", bytes(10, 0));
  file_id id = vf_open("u");
  watch_writes();
  EXPECT_EQ(bc_flush_file(id), 1);
  EXPECT_EQ(bc_drop_file(id), 1);
  // An identifier that was never opened counts as uncached, not as an error.
  EXPECT_EQ(bc_flush_file(999), 1);
  EXPECT_TRUE(log_.writes.empty());
}

// When the buffer taken for a write miss was the next one of the file, the one
// after that still bounds the new buffer; otherwise two buffers would hold the
// same bytes and a flush could put stale ones back.
TEST_F(BcTest, WriteMissNeverOverlapsTheBufferAfterItsVictim) {
  file_id id = cached_file("d", bytes(2000, 0));
  file_id other = cached_file("e", pattern(8000));
  bytes old(10, 0xAA);
  uint8_t buf[4];
  ASSERT_EQ(bc_write(id, 100, old.data(), 10), 10);
  ASSERT_EQ(bc_write(id, 200, old.data(), 10), 10);
  // Two dirty buffers and five loads fill the cache, with the buffer at 100 used longest ago.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(bc_read(other, i * 1024, buf, 4), 4);
  ASSERT_EQ(buffers().back().start, 100);  // the victim of the next miss

  bytes data = pattern(300, 11);
  // The miss at 50 takes the buffer at 100, so the one at 200 is the next bound: 150 bytes go into
  // the new buffer and 150 into the one at 200. With a limit of 1074, the new buffer would take
  // all 300 and the other would keep its old 0xAA bytes.
  ASSERT_EQ(bc_write(id, 50, data.data(), 300), 300);
  for (const blk& b : buffers_of(id)) EXPECT_LE(b.start + b.length, b.limit) << b;
  std::vector<blk> mine = buffers_of(id);
  // Compares up to limit rather than length, so room that a buffer may still grow into must not
  // overlap either.
  for (size_t i = 0; i < mine.size(); ++i)
    for (size_t j = i + 1; j < mine.size(); ++j)
      EXPECT_TRUE(mine[i].limit <= mine[j].start || mine[j].limit <= mine[i].start)
          << mine[i] << " " << mine[j];
  ASSERT_EQ(bc_flush_file(id), 1);
  bytes file = kvtest::read_file("d");
  EXPECT_EQ(bytes(file.begin() + 50, file.begin() + 350), data);
}

TEST_F(BcTest, FailedOrShortWriteOutKeepsTheBufferDirty) {
  file_id id = cached_file("d", bytes(100, 0));
  bytes data = pattern(10, 5);
  ASSERT_EQ(bc_write(id, 0, data.data(), 10), 10);
  struct {
    bool short_write;
    int16_t expect;
  } cases[] = {{true, kv_write}, {false, kv_sys}};
  for (auto c : cases) {
    if (c.short_write)
      dos_fault_short_write(1, 3);
    else
      dos_fault_fail(dos_op_write, 1);
    EXPECT_EQ(bc_flush_file(id), c.expect);
    // Losing the dirty mark here would lose the data, as no later flush would write it.
    EXPECT_EQ(buffers_of(id), (std::vector<blk>{{id, 0, 10, 1024, 1}}));
    dos_fault_reset();
  }
  // A drop or close that cannot write out keeps the file cached and open.
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(bc_drop_file(id), kv_sys);
  EXPECT_EQ(bc_is_cached(id), 1);
  // A fault hits one call and is then spent, so it is armed again for the close.
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(bc_close(id), kv_sys);
  EXPECT_EQ(vf_count(), 1);
  dos_fault_reset();
  EXPECT_GT(bc_close(id), 0);
  EXPECT_EQ(vf_count(), 0);
  bytes file = kvtest::read_file("d");
  // The data outlived two failed flushes, a failed drop and a failed close.
  EXPECT_EQ(bytes(file.begin(), file.begin() + 10), data);
}

TEST_F(BcTest, FailedVictimWriteOutFailsTheMiss) {
  file_id id = cached_file("d", bytes(16384, 0));
  bytes data = pattern(8, 1);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(bc_write(id, i * 2048, data.data(), 8), 8);
  std::vector<blk> before = buffers();
  dos_fault_short_write(1, 2);
  uint8_t buf[8];
  // Offset 15000 lies past the last buffer's reach, 12288 + 1024 = 13312, so a victim is needed.
  // Its write-out stops after 2 of 8 bytes, and the miss returns that error with the list
  // unchanged.
  EXPECT_EQ(bc_read(id, 15000, buf, 8), kv_write);
  dos_fault_short_write(1, 2);
  EXPECT_EQ(bc_write(id, 15000, data.data(), 8), kv_write);
  EXPECT_EQ(buffers(), before);
}

TEST_F(BcTest, FailedLoadLeavesTheVictimFree) {
  file_id id = cached_file("d", pattern(100));
  uint8_t buf[8];
  dos_fault_fail(dos_op_read, 1);
  EXPECT_EQ(bc_read(id, 0, buf, 8), kv_sys);
  // A buffer still naming the file after a failed load could later pass for a hit.
  EXPECT_TRUE(buffers_of(id).empty());
  EXPECT_EQ(bc_read(id, 0, buf, 8), 8);
}

TEST_F(BcTest, OutOfMemoryInSetupFailsAndIsTriedAgain) {
  file_id id = cached_file("d", pattern(100));
  uint8_t buf[8];
  // The array, then each of the seven data areas.
  for (long nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE(nth);
    dos_fault_fail(dos_op_alloc, nth);
    EXPECT_EQ(bc_read(id, 0, buf, 8), kv_no_mem);
    // A setup that fails halfway leaves no list, and the next call begins again with the array;
    // otherwise the later rounds would not reach their nth allocation.
    EXPECT_EQ(bc_mru(), nullptr);
    dos_fault_reset();
  }
  dos_fault_fail(dos_op_alloc, 1);
  // A flush sets the cache up too, so it can run out of memory with nothing to write.
  EXPECT_EQ(bc_flush_file(id), kv_no_mem);
  dos_fault_reset();
  EXPECT_EQ(bc_read(id, 0, buf, 8), 8);
  EXPECT_EQ(buffers().size(), 7u);
}

TEST_F(BcTest, CachedFileSet) {
  kvtest::write_file("d", bytes(4, 0));
  file_id id = vf_open("d");
  EXPECT_EQ(bc_is_cached(id), 0);
  EXPECT_EQ(bc_enable(id), 1);
  EXPECT_EQ(bc_enable(id), 1);
  EXPECT_EQ(bc_is_cached(id), 1);
  EXPECT_EQ(bc_disable(id), 1);  // entered once, so one removal is enough
  EXPECT_EQ(bc_is_cached(id), 0);
  // Removing a file that is not in the set succeeds.
  EXPECT_EQ(bc_disable(id), 1);
  // Entering a file needs memory, and a failure is reported as 0, not as a negative code.
  dos_fault_fail(dos_op_alloc, 1);
  EXPECT_EQ(bc_enable(id), 0);
  EXPECT_EQ(bc_is_cached(id), 0);
}

TEST_F(BcTest, NegativeOffsetOfACachedFileIsRefused) {
  file_id id = cached_file("d", pattern(100));
  uint8_t buf[4] = {};
  // For vf calls -1 means the current position, but a cached file takes no such offset.
  EXPECT_EQ(bc_read(id, -1, buf, 4), kv_seek);
  EXPECT_EQ(bc_write(id, -7, buf, 4), kv_seek);
  // The end, 2147483646 + 4, does not fit in an int32_t, so the write is refused before it takes a
  // buffer.
  EXPECT_EQ(bc_write(id, INT32_MAX - 1, buf, 4), kv_seek);
  EXPECT_TRUE(buffers_of(id).empty());
}

}  // namespace
