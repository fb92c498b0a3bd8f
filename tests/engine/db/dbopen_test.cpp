// Opening, closing, the update lock and flushing, on data files laid out by
// hand.
#include "engine/db/dbopen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/data/dbfile.h"
#include "engine/index/btree.h"
#include "engine/index/ndpool.h"
#include "tests/engine/data/data_support.h"

using kvdata::engine_test;
using kvtest::bytes;

namespace {

// Each test lays its files out by hand, drives them through db_open and the close calls, then
// checks three things: the returned code, the header words as the file holds them, and the
// counters of the dos layer. Slots a test leaves open on purpose are closed by the base TearDown,
// which expects every such close to return 1.
class dbopen : public engine_test {
 protected:
  // The attempts at a lock are counted, not waited out.
  void SetUp() override {
    engine_test::SetUp();
    db_set_lock_pause(0);
  }
  void TearDown() override {
    // The pause is kept outside the fixture object, so a 0 left behind would still hold for tests
    // that run later in the same process.
    db_set_lock_pause(-1);
    engine_test::TearDown();
  }
  // A close that keeps the count keeps the user's presence until the process
  // ends: earlier tests of this process may have left some.
  const int locks_before_ = dos_locks_held();

  // Nothing of a refused open may survive it.
  void expect_nothing_left(const char* what) {
    // The lock count is compared with locks_before_, not with 0. That member is set when the
    // fixture object is built, before SetUp, and gtest builds a new object for each test, so
    // presence locks kept by earlier tests are already part of the baseline.
    EXPECT_FALSE(any_slot_in_use()) << what;
    EXPECT_EQ(vf_count(), 0) << what;
    EXPECT_EQ(dos_open_handles(), 0) << what;
    EXPECT_EQ(dos_locks_held(), locks_before_) << what;
  }

  // Fails the nth call of op during an open, for every n until the open no
  // longer meets the fault: each attempt must fail cleanly or succeed.
  void open_under_faults(dos_op op, const char* share, bool persistent) {
    kvtest::df_write("f", kvdata::small_db());
    const bytes before = kvtest::read_file("f.dat");
    // If an open makes three calls of op, passes 1 to 3 each fail one of them and pass 4 meets no
    // fault: calls is 3, less than nth, and the sweep ends. The bound of 200 only stops a sweep
    // that would never end, and running into it is reported as a failure below.
    for (long nth = 1; nth < 200; ++nth) {
      dos_fault_reset();
      dos_fault_fail(op, nth, persistent);
      int16_t n = db_open("f", "w", "secret", share, "r");
      // The count has to be taken before the reset that follows, which clears it together with the
      // fault. That reset in turn has to come before db_close, or a fault still armed could strike
      // the close instead of the open.
      long calls = dos_calls(op);
      dos_fault_reset();
      if (n >= 0) {
        EXPECT_EQ(db_close(n), 1);
        if (calls < nth) return;  // the fault was never reached
        // The fault was met and the open still succeeded, as can happen when a lock that fails
        // once is tried again. That is an accepted outcome, so the sweep goes on to the next call.
        continue;
      }
      expect_nothing_left("faulted open");
      // Only the header write of a shared open may have reached the file.
      if (op != dos_op_write) {
        EXPECT_EQ(kvtest::read_file("f.dat"), before) << nth;
      }
    }
    ADD_FAILURE() << "open never got past the faults";
  }
};

// Slots are handed out from 0 upwards, so the two opens get 0 and 1. The reader adds ds_read to
// the status word in the file. When the writer leaves, the count falls from 2 to 1 and the status
// stays as it is; only the close that brings the count to 0 clears it.
TEST_F(dbopen, SharedOpensCountUsersAndTheLastCloseClearsTheStatus) {
  kvtest::df_write("s", kvdata::small_db());
  int16_t a = db_open("s", "w", "secret", "s", "r");
  ASSERT_EQ(a, 0);
  EXPECT_EQ(numuser("s"), 1);  // a shared open writes the count before it returns
  EXPECT_EQ(stat("s"), ds_open | ds_counted);
  int16_t b = db_open("s", "r", "secret", "s", "r");
  ASSERT_EQ(b, 1);
  EXPECT_EQ(numuser("s"), 2);
  EXPECT_EQ(stat("s"), ds_open | ds_read | ds_counted);

  ASSERT_EQ(db_close(a), 1);
  EXPECT_EQ(numuser("s"), 1);
  EXPECT_EQ(stat("s"), ds_open | ds_read | ds_counted);
  ASSERT_EQ(db_close(b), 1);
  EXPECT_EQ(numuser("s"), 0);
  EXPECT_EQ(stat("s"), 0);
  expect_nothing_left("after both closes");
}

// The update lock is one per open: an exclusive open, which keeps it until
// close, keeps out every other open of the database, in this process as in
// any other, after 9 attempts; the failed open leaves nothing and changes
// nothing.
TEST_F(dbopen, ExclusiveOpenKeepsOtherOpensOutUntilItCloses) {
  kvtest::df_write("x", kvdata::small_db());
  const int16_t e = db_open("x", "w", "secret", "e", "r");
  ASSERT_GE(e, 0);
  const bytes before = kvtest::read_file("x.dat");
  for (const char* share : {"s", "e"}) {
    // The reset also zeroes the call counters, so the 9 lock attempts are counted separately for
    // each share. The vf_count of 1 is the holder's own data file: the refused open has closed its
    // handle again.
    dos_fault_reset();
    EXPECT_EQ(db_open("x", "r", "secret", share, "r"), kv_lock_busy) << share;
    EXPECT_EQ(dos_calls(dos_op_lock), 9) << share;
    EXPECT_EQ(dos_locks_held(), locks_before_ + 2) << share;  // the holder's lock and presence
    EXPECT_EQ(vf_count(), 1) << share;
  }
  EXPECT_EQ(kvtest::read_file("x.dat"), before);
  ASSERT_EQ(db_close(e), 1);
  const int16_t s = db_open("x", "w", "secret", "s", "r");
  ASSERT_GE(s, 0);
  EXPECT_EQ(db_close(s), 1);
  expect_nothing_left("after the closes");
}

// An exclusive open raises the count in memory only, so the file stays byte for byte as it was
// laid out until a close writes the header.
TEST_F(dbopen, ExclusiveOpenWritesTheCountOnlyAtClose) {
  bytes before = kvtest::df_bytes(kvdata::small_db());
  kvtest::df_write("e", kvdata::small_db());
  int16_t n = db_open("e", "w", "secret", "e", "r");
  ASSERT_GE(n, 0);
  EXPECT_EQ(kvtest::read_file("e.dat"), before);
  // Keeping the count shows what the open counted.
  ASSERT_EQ(db_close_keep(n), 1);
  EXPECT_EQ(numuser("e"), 1);
  EXPECT_EQ(stat("e"), ds_open | ds_excl | ds_counted);

  // The file now says one user, and the presence kept by db_close_keep stops that count from being
  // taken for a stale one. This open raises it to 2 in memory, which the file does not show yet,
  // and the plain close lowers it to 1 again, so the kept user is still counted at the end.
  n = db_open("e", "w", "secret", "e", "r");
  ASSERT_GE(n, 0);
  EXPECT_EQ(numuser("e"), 1);
  ASSERT_EQ(db_close(n), 1);
  EXPECT_EQ(numuser("e"), 1);
}

// The file claims two users although nobody holds a presence lock on it. An uncounted open must
// neither add itself nor correct that number, and its close must not lower it or clear the status,
// whichever share is asked for.
TEST_F(dbopen, UncountedOpenLeavesTheUserCountAloneAtOpenAndClose) {
  kvtest::df_desc d = kvdata::small_db();
  d.numuser = 2;
  d.stat = ds_open | ds_counted;
  kvtest::df_write("u", d);
  for (const char* share : {"s", "e"}) {
    int16_t n = db_open_uncounted("u", "r", "secret", share, "r");
    ASSERT_GE(n, 0) << share;
    ASSERT_EQ(db_close(n), 1) << share;
    EXPECT_EQ(numuser("u"), 2) << share;
    EXPECT_EQ(stat("u"), ds_open | ds_counted) << share;
  }
}

// The wrong password differs from the right one only in the case of its last letter, so the
// comparison has to respect case. The refusal must come before any write, which both the write
// counter and the final comparison of the file show.
TEST_F(dbopen, WrongPasswordIsRefusedWithoutTouchingTheFile) {
  kvtest::df_write("p", kvdata::small_db());
  bytes before = kvtest::read_file("p.dat");
  for (const char* share : {"s", "e"}) {
    dos_fault_reset();
    EXPECT_EQ(db_open("p", "w", "secreT", share, "r"), kv_password) << share;
    EXPECT_EQ(dos_calls(dos_op_write), 0) << share;
    expect_nothing_left(share);
  }
  // Only the first eight characters count.
  EXPECT_EQ(db_open("p", "w", "secre", "s", "r"), kv_password);
  // Both passwords begin with the eight characters "longpass" and differ only after them, so the
  // open succeeds. A shorter password is not accepted as a prefix: "secre" was refused against
  // "secret" just above. The slot opened here is left for TearDown to close.
  kvtest::df_desc d = kvdata::small_db();
  d.password = "longpassword";
  kvtest::df_write("q", d);
  int16_t n = db_open("q", "w", "longpassXYZ", "s", "r");
  EXPECT_GE(n, 0);
  EXPECT_EQ(kvtest::read_file("p.dat"), before);
}

// The mode is judged before the share: the last case has both wrong and must give kv_bad_mode. An
// empty string is as bad as an unknown letter in either place. No file may have been opened by
// then, which the open counter at 0 confirms.
TEST_F(dbopen, BadModeOrShareIsRefusedBeforeAnySlotIsTaken) {
  kvtest::df_write("m", kvdata::small_db());
  struct {
    const char* mode;
    const char* share;
    int16_t code;
  } cases[] = {
      {"x", "s", kv_bad_mode}, {"", "s", kv_bad_mode},  {"w", "t", kv_bad_share},
      {"r", "", kv_bad_share}, {"x", "t", kv_bad_mode},
  };
  for (auto& c : cases) {
    dos_fault_reset();
    EXPECT_EQ(db_open("m", c.mode, "secret", c.share, "r"), c.code) << c.mode << c.share;
    EXPECT_EQ(dos_calls(dos_op_open), 0);
    expect_nothing_left(c.mode);
  }
}

TEST_F(dbopen, MissingDataFileIsRefused) {
  EXPECT_EQ(db_open("nothere", "w", "", "s", "r"), kv_open_dat);
  expect_nothing_left("missing");
}

// The magic number is judged before the version, so a header wrong in both, as in the second case,
// reports kv_bad_magic. Versions 1 and 4 lie just outside the accepted range and version 2 is
// inside it, so that case has to open and close normally.
TEST_F(dbopen, WrongMagicOrVersionIsRefused) {
  struct {
    int32_t magic, version;
    int16_t code;
  } cases[] = {
      {0x55555554, 3, kv_bad_magic},
      {0x55555554, 9, kv_bad_magic},
      {0x55555555, 1, kv_bad_version},
      {0x55555555, 4, kv_bad_version},
      {0x55555555, 2, 0},
  };
  for (auto& c : cases) {
    kvtest::df_desc d = kvdata::small_db();
    d.magic = c.magic;
    d.version = c.version;
    kvtest::df_write("h", d);
    int16_t n = db_open("h", "w", "secret", "s", "r");
    if (c.code == 0) {
      EXPECT_GE(n, 0) << c.version;
      EXPECT_EQ(db_close(n), 1);
    } else {
      EXPECT_EQ(n, c.code) << std::hex << c.magic << " " << c.version;
    }
    expect_nothing_left("header check");
  }
}

// All the opens are shared opens of one database, so each takes a slot of its own and adds one to
// the same user count, which reaches 35. Closing slot 5 makes it the only free one, and the next
// open must find it. TearDown closes all the slots.
TEST_F(dbopen, ThirtyFiveDatabasesFillEverySlotAndAClosedSlotIsReused) {
  kvtest::df_write("t", kvdata::small_db());
  for (int16_t i = 0; i < db_slot_count; ++i) ASSERT_EQ(db_open("t", "r", "secret", "s", "r"), i);
  EXPECT_EQ(db_open("t", "r", "secret", "s", "r"), kv_no_slot);
  EXPECT_EQ(numuser("t"), 35);
  ASSERT_EQ(db_close(5), 1);
  EXPECT_EQ(db_open("t", "r", "secret", "s", "r"), 5);
}

TEST_F(dbopen, KeyListGapsAndEmptyKeysLeaveNoIndex) {
  kvtest::df_desc d = kvdata::small_db();
  d.keys = {
      {1, {1}, 0, 0, ""}, {3, {2}, 0, 0, ""}, {4, {}, 0, 0, ""}};  // 0 and 2 absent, 4 with m = 0
  kvtest::df_write("g", d);
  int16_t n = db_open("g", "w", "secret", "s", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_select(n), 1);
  // dh_topind is the highest index number, not the number of indexes: three keys are described
  // here, yet it is 4. Code that walks db_ix up to it has to expect null entries, both for absent
  // numbers and for a key with no fields.
  EXPECT_EQ(db_cur->db_hdr.dh_topind, 4);
  for (int16_t k : {0, 2, 4}) {
    EXPECT_EQ(db_cur->db_ix[k], nullptr) << k;
    EXPECT_EQ(ix_select(k), kv_no_index) << k;
  }
  // Numbers above dh_topind and below 0 give the same code as a gap, so ix_select checks the range
  // before it looks at the entry.
  EXPECT_EQ(ix_select(5), kv_no_index);
  EXPECT_EQ(ix_select(-1), kv_no_index);
  ASSERT_EQ(ix_select(3), 1);
  // Index 3 is keyed on name alone, a c10 field, hence a key length of 10. Its description gives
  // no index name, so the file name is made from the database name and the index number.
  EXPECT_EQ(ix_cur->ix_keylen, 10);
  EXPECT_STREQ(ix_cur->ix_name, "g.i3");
  // A failed db_select_ix leaves no database selected, even though slot n is valid and was
  // selected before the call. A caller has to select again before it uses db_cur.
  EXPECT_EQ(db_select_ix(n, 2), kv_no_index);
  EXPECT_EQ(db_cur, nullptr);
}

// Index 0 is added so that there are neighbours on both sides of index 1, and neither may pick up
// the flag. A split argument that begins with "s" sets it, as "s" and "seq" do; "r" and the empty
// string leave it 0.
TEST_F(dbopen, SequentialSplitIsSetForIndexOneOnly) {
  kvtest::df_desc d = kvdata::small_db();
  d.keys.push_back({0, {3}, 0, 0, "zero"});
  kvtest::df_write("q", d);
  struct {
    const char* split;
    int16_t one;
  } cases[] = {{"s", 1}, {"seq", 1}, {"r", 0}, {"", 0}};
  for (auto& c : cases) {
    int16_t n = db_open("q", "w", "secret", "s", c.split);
    ASSERT_GE(n, 0);
    for (int16_t k = 0; k <= 2; ++k) {
      ASSERT_EQ(db_select_ix(n, k), 1);
      EXPECT_EQ(ix_cur->ix_seqsplit, k == 1 ? c.one : 0) << c.split << " index " << k;
    }
    ASSERT_EQ(db_close(n), 1);
  }
}

// The argument of db_begin_update says whether to take the lock. On a database opened for reading,
// a request for the lock is refused with kv_read_only and the lock flag stays clear. On a writable
// one, 0 succeeds without locking, while 1 sets ds_locked until db_unlock.
TEST_F(dbopen, ReadOnlyDatabaseRefusesUpdatesAndTakesNoLock) {
  kvtest::df_write("r", kvdata::small_db());
  int16_t n = db_open("r", "r", "secret", "s", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_select(n), 1);
  EXPECT_EQ(db_begin_update(1), kv_read_only);
  EXPECT_EQ(db_cur->db_flags & ds_locked, 0);
  EXPECT_EQ(db_close(n), 1);

  n = db_open("r", "w", "secret", "s", "r");
  ASSERT_EQ(db_select(n), 1);
  EXPECT_EQ(db_begin_update(0), 1);
  EXPECT_EQ(db_cur->db_flags & ds_locked, 0);
  EXPECT_EQ(db_begin_update(1), 1);
  EXPECT_EQ(db_cur->db_flags & ds_locked, ds_locked);
  EXPECT_EQ(db_unlock(n), 1);
}

// Keeping the count is allowed for exclusive opens only. The refusal must leave the slot usable
// and its file open, so that an ordinary close still works afterwards; a second close of the same
// slot then finds it free and gives kv_bad_slot.
TEST_F(dbopen, CloseKeepOfASharedOpenClosesNothing) {
  kvtest::df_write("k", kvdata::small_db());
  int16_t n = db_open("k", "w", "secret", "s", "r");
  ASSERT_GE(n, 0);
  EXPECT_EQ(db_close_keep(n), kv_not_excl);
  EXPECT_EQ(db_select(n), 1);
  EXPECT_EQ(vf_count(), 1);
  EXPECT_EQ(db_close(n), 1);
  EXPECT_EQ(db_close(n), kv_bad_slot);
}

TEST_F(dbopen, SecondLockWhileHeldDoesNotReadTheHeaderAgain) {
  kvtest::df_write("l", kvdata::small_db());
  int16_t n = db_open("l", "w", "secret", "s", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_select(n), 1);
  ASSERT_EQ(db_lock(), 1);
  EXPECT_EQ(db_cur->db_hdr.dh_numuser, 1);
  // Another process raises the count; the cache must not answer for the file.
  ASSERT_EQ(bc_drop_file(db_cur->db_file), 1);
  bytes file = kvtest::read_file("l.dat");
  kvtest::df_patch16(file, kvtest::dh_at::numuser, 5);
  kvtest::write_file("l.dat", file);
  // An unchanged read counter shows that the second db_lock returned without going to the file.
  // The header in memory therefore still says 1 although the file says 5: while the lock is held,
  // the copy in memory is the one that counts.
  long reads = dos_calls(dos_op_read);
  EXPECT_EQ(db_lock(), 1);
  EXPECT_EQ(dos_calls(dos_op_read), reads);
  EXPECT_EQ(db_cur->db_hdr.dh_numuser, 1);
  ASSERT_EQ(db_unlock(n), 1);
  // Taken afresh, the lock reads what the file now says.
  file = kvtest::read_file("l.dat");
  // The patch is made again on a fresh copy of the file, because the unlock may have written the
  // header over the first one. This time the cache is not dropped by hand, so unlocking and
  // locking again must by themselves lead to the file's words.
  kvtest::df_patch16(file, kvtest::dh_at::numuser, 5);
  kvtest::write_file("l.dat", file);
  ASSERT_EQ(db_select(n), 1);
  ASSERT_EQ(db_lock(), 1);
  EXPECT_EQ(db_cur->db_hdr.dh_numuser, 5);
  ASSERT_EQ(db_unlock(n), 1);
}

// A header read again under the lock is held to the same record words as
// at open: another writer's damage is refused, the header open read is kept.
TEST_F(dbopen, LockRefusesAHeaderWhoseRecordWordsContradictTheDescription) {
  const bytes good = kvtest::df_bytes(kvdata::small_db());
  const int32_t begin = kvtest::df_get32(good, kvtest::dh_at::begin);
  // Each pass damages one header word behind the back of an open database: the start of the
  // records is moved by 2048, the end is put 8 bytes before the start, or the record count is made
  // -1. The field and key descriptions stay intact, so only the check of the record words can
  // refuse.
  for (auto [offset, value] :
       {std::pair{kvtest::dh_at::begin, begin + 2048}, std::pair{kvtest::dh_at::end, begin - 8},
        std::pair{kvtest::dh_at::numrecs, -1}}) {
    kvtest::write_file("l.dat", good);
    int16_t n = db_open("l", "w", "secret", "s", "r");
    ASSERT_GE(n, 0);
    bytes file = good;
    kvtest::df_patch32(file, offset, value);
    kvtest::write_file("l.dat", file);
    ASSERT_EQ(db_select(n), 1);
    EXPECT_EQ(db_lock(), kv_short) << offset;
    const int32_t kept = db_cur->db_hdr.dh_begin;  // the header is packed
    EXPECT_EQ(kept, begin);
    // The intact image goes back before the close, so that the close does not meet the damaged
    // header in its turn.
    kvtest::write_file("l.dat", good);
    EXPECT_EQ(db_close(n), 1);
  }
}

// While a hold is in force, db_unlock reports success but keeps the lock, so code that locks and
// unlocks around each step can run inside a held stretch unchanged. Only db_release gives the lock
// up, and the status word in the file must not show ds_locked afterwards.
TEST_F(dbopen, HoldKeepsTheLockUntilRelease) {
  kvtest::df_write("h", kvdata::small_db());
  int16_t n = db_open("h", "w", "secret", "s", "r");
  ASSERT_EQ(db_hold(n), 1);
  EXPECT_EQ(db_unlock(n), 1);
  ASSERT_EQ(db_select(n), 1);
  EXPECT_EQ(db_cur->db_flags & ds_locked, ds_locked);
  EXPECT_EQ(db_release(n), 1);
  EXPECT_EQ(db_cur->db_flags & ds_locked, 0);
  EXPECT_EQ(stat("h") & ds_locked, 0);
}

// The first failure is remembered in ix_missing, and later attempts return the same code without
// another open call, whether they come through db_ready_ix or ix_ready. The failed db_ready_ix
// also clears the selection, which is why db_select is needed before ix_ready can be called.
TEST_F(dbopen, MissingIndexFileIsTriedOnlyOnce) {
  kvtest::df_write("x", kvdata::small_db());
  int16_t n = db_open("x", "w", "secret", "s", "r");
  ASSERT_GE(n, 0);
  long opens = dos_calls(dos_op_open);
  EXPECT_EQ(db_ready_ix(n, 1), kv_open_ix);
  EXPECT_EQ(dos_calls(dos_op_open), opens + 1);
  EXPECT_EQ(db_cur, nullptr);
  ASSERT_EQ(db_select(n), 1);
  EXPECT_EQ(ix_ready(1), kv_open_ix);
  EXPECT_EQ(dos_calls(dos_op_open), opens + 1);
  ASSERT_EQ(db_select_ix(n, 1), 1);
  EXPECT_EQ(ix_cur->ix_missing, 1);
}

TEST_F(dbopen, EmptyIndexOpensWithStatusTwenty) {
  kvtest::df_write("y", kvdata::small_db());
  // Index 1 is keyed on id, a four-byte field, so the header has to give key length 4 to be
  // accepted. The default root of -1 is what makes the index empty, and it shows up as no_addr in
  // ix_root.
  kvtest::write_file("y.i1", kvdata::ix_header_bytes(4));
  int16_t n = db_open("y", "w", "secret", "s", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_ready_ix(n, 1), 1);
  ASSERT_NE(ix_cur, nullptr);
  EXPECT_EQ(ix_cur->ix_open, 1);
  EXPECT_EQ(ix_cur->ix_status, 20);
  EXPECT_EQ(ix_cur->ix_level, -1);
  EXPECT_EQ(ix_cur->ix_root, no_addr);
  EXPECT_NE(ix_cur->ix_keybuf, nullptr);
  EXPECT_NE(ix_cur->ix_keybuf2, nullptr);
  // Ready already: nothing is opened again.
  long opens = dos_calls(dos_op_open);
  EXPECT_EQ(db_ready_ix(n, 1), 1);
  EXPECT_EQ(dos_calls(dos_op_open), opens);
}

// Each header has one fault: key length 5 where the descriptor says 4, a second word of 0, or 20
// bytes where a header takes 34. The database is opened anew for each case, so nothing remembered
// from one refusal can answer for the next.
TEST_F(dbopen, IndexHeaderThatDisagreesWithItsDescriptorIsRefused) {
  kvtest::df_write("z", kvdata::small_db());
  struct {
    const char* what;
    bytes header;
  } cases[] = {
      {"key length", kvdata::ix_header_bytes(5)},
      {"magic", kvtest::builder()
                    .le32(1)
                    .le32(0)
                    .le32(-1)
                    .le32(1)
                    .le32(-1)
                    .le32(1)
                    .le16(1024)
                    .le16(4)
                    .le16(0)
                    .le32(0)
                    .data()},
      {"cut short", bytes(20, 0)},
  };
  for (auto& c : cases) {
    kvtest::write_file("z.i1", c.header);
    int16_t n = db_open("z", "w", "secret", "s", "r");
    ASSERT_GE(n, 0);
    EXPECT_EQ(db_ready_ix(n, 1), kv_bad_ixhdr) << c.what;
    ASSERT_EQ(db_select_ix(n, 1), 1);
    EXPECT_EQ(ix_cur->ix_open, 0) << c.what;
    EXPECT_EQ(vf_count(), 1) << c.what;  // only the data file
    ASSERT_EQ(db_close(n), 1);
  }
}

// Collects the file names in the order in which the writes happen. The observer is a plain
// function pointer, so record is static and gets its object back through the untyped last
// argument.
struct write_log {
  std::vector<std::string> names;
  static void record(const char* name, int32_t, uint16_t, void* self) {
    static_cast<write_log*>(self)->names.push_back(name);
  }
};

// The size test must come first: with a tail longer than s, the unsigned subtraction would wrap
// round and compare would throw std::out_of_range.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(dbopen, UnderTheLockDataBlocksReachTheFileBeforeAnyIndexNode) {
  kvtest::df_desc d = kvdata::small_db();
  kvtest::df_layout lay = kvtest::df_write("o", d);
  kvtest::write_file("o.i1", kvdata::ix_header_bytes(4));
  int16_t n = db_open("o", "w", "secret", "e", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_ready_ix(n, 1), 1);

  // The first four bytes are the id, 7, from which ix_put_key builds the key of index 1. ix_search
  // then sets the position at which ix_insert places the entry, so the two calls have to stay in
  // this order. The entry points to lay.begin, the address at which the record itself is put next.
  uint8_t record[16] = {7, 0, 0, 0};
  uint8_t key[5] = {};
  ASSERT_EQ(ix_put_key(record, key, 1), 1);
  ix_search(key, lay.begin);
  ASSERT_EQ(ix_insert(key, lay.begin), 1);
  // A record waits in the cache while the new node waits in the pool.
  ASSERT_EQ(db_put_rhd(16, nullptr, 0, 1, lay.begin), 8);

  write_log log;
  // The observer keeps a pointer to a local object. Should an assertion end the test early,
  // TearDown removes the observer before it closes any slot, so those writes do not reach a log
  // that is gone.
  dos_set_write_observer(&write_log::record, &log);
  ix_cur->ix_flushnow = 1;
  ASSERT_EQ(ix_maybe_flush(), 1);
  dos_set_write_observer(nullptr, nullptr);

  ASSERT_FALSE(log.names.empty());
  EXPECT_TRUE(ends_with(log.names.front(), ".dat")) << log.names.front();
  bool index_seen = false;
  // Once an index write has been seen, no data write may follow. The new node holds the address of
  // the new record; if it reached the disk first and the process then ended, the index would point
  // to a record the file does not have.
  for (auto& name : log.names) {
    if (ends_with(name, ".i1"))
      index_seen = true;
    else
      EXPECT_FALSE(index_seen) << "data file written after an index node";
  }
  EXPECT_TRUE(index_seen);
  EXPECT_EQ(db_close(n), 1);
}

// ---- Corrupt descriptions --------------------------------------------------

struct corrupt_case {
  const char* what;
  bytes image;
};

// Builds images that differ from a good database in one respect each. Where the place of a word is
// known, the good bytes are patched; otherwise the description is changed and laid out afresh. The
// texts also serve as keys for the layout test below, so a changed text has to be changed there
// too.
std::vector<corrupt_case> corrupt_cases() {
  using kvtest::df_desc;
  using kvtest::df_patch16;
  using kvtest::df_patch32;
  namespace at = kvtest::dh_at;
  std::vector<corrupt_case> out;
  kvtest::df_layout lay;
  const bytes good = kvtest::df_bytes(kvdata::small_db(), &lay);
  auto patched16 = [&](size_t offset, int16_t v) {
    bytes b = good;
    df_patch16(b, offset, v);
    return b;
  };
  auto patched32 = [&](size_t offset, int32_t v) {
    bytes b = good;
    df_patch32(b, offset, v);
    return b;
  };
  // Changes the description before it is laid out, so the rest of the file agrees with the change
  // and only the intended rule is broken.
  auto with = [](auto change) {
    df_desc d = kvdata::small_db();
    change(d);
    return kvtest::df_bytes(d);
  };

  out.push_back({"no fields", patched16(at::nflds, 0)});
  out.push_back({"negative field count", patched16(at::nflds, -3)});
  out.push_back({"field table past the end", patched16(at::nflds, 30000)});
  out.push_back({"topind below -1", patched16(at::topind, -2)});
  out.push_back({"key list past the end", patched16(at::topind, 30000)});
  out.push_back({"record length 0", patched16(at::reclen, 0)});
  out.push_back({"record length negative", patched16(at::reclen, -16)});
  out.push_back({"record length not row 0's", patched16(at::reclen, 17)});
  out.push_back({"row 0 count not dh_nflds", patched16(lay.rows[0], 2)});
  out.push_back({"field table position negative", patched32(at::fld, -50)});
  out.push_back({"field table position huge", patched32(at::fld, 0x7FFFFFF0)});
  out.push_back({"key list position -1", patched32(at::keylist, -1)});
  out.push_back({"key list outside the file", patched32(at::keylist, 100000)});
  // The four bytes skipped are the first entry of the key list; small_db has no index 0, so the
  // entry after it is the first with a descriptor position to spoil.
  out.push_back(
      {"descriptor outside the file", patched32(static_cast<size_t>(lay.keylist) + 4, 90000)});
  out.push_back(
      {"descriptor position negative", patched32(static_cast<size_t>(lay.keylist) + 4, -7)});
  out.push_back(
      {"descriptor position huge", patched32(static_cast<size_t>(lay.keylist) + 4, 0x7FFFFFFF)});
  out.push_back({"cut inside the field table", bytes(good.begin(), good.begin() + 150)});
  out.push_back({"cut inside the key list", bytes(good.begin(), good.begin() + lay.keylist + 6)});
  out.push_back({"cut inside a descriptor", bytes(good.begin(), good.end() - 10)});
  out.push_back({"cut inside the header", bytes(good.begin(), good.begin() + 60)});
  // The record length is lowered along with the field, 4 + 9 + 2 = 15, so the lengths still add up
  // and only the rule that a length is count times size is broken: ten characters cannot take 9
  // bytes. The count 0 case below sets reclen for the same reason.
  out.push_back({"field length not count x size", with([](df_desc& d) {
                   d.fields[1].length = 9;
                   d.reclen = 15;
                 })});
  // The id takes 4 bytes, so at offset 14 it would end at 18 in a record of 16.
  out.push_back({"field past the record", with([](df_desc& d) { d.fields[0].offset = 14; })});
  out.push_back({"field offset negative", with([](df_desc& d) { d.fields[2].offset = -2; })});
  out.push_back({"field count 0", with([](df_desc& d) {
                   d.fields[1].count = 0;
                   d.reclen = 16;
                 })});
  out.push_back({"key field row 0", with([](df_desc& d) { d.keys[1].rows = {0}; })});
  out.push_back({"key field row past n", with([](df_desc& d) { d.keys[1].rows = {2, 4}; })});
  out.push_back({"key field row negative", with([](df_desc& d) { d.keys[0].rows = {-1}; })});
  out.push_back({"key length not the sum", with([](df_desc& d) { d.keys[0].length = 5; })});
  // Two fields of 100 bytes give a key of 200, well over the limit. A key of exactly 160 is among
  // the descriptions that must open.
  out.push_back({"key length above 160", with([](df_desc& d) {
                   d.fields = {{"a", 'c', 100}, {"b", 'c', 100}};
                   d.keys = {{1, {1, 2}, 0, 0, ""}};
                 })});
  out.push_back({"m beyond any key", with([](df_desc& d) { d.keys[0].m = 30000; })});
  out.push_back({"m past the descriptor", with([](df_desc& d) { d.keys[1].m = 100; })});
  out.push_back({"compress word 2", with([](df_desc& d) { d.keys[0].compress = 2; })});
  out.push_back({"unique word -1", with([](df_desc& d) { d.keys[1].unique = -1; })});
  out.push_back({"database type 4", patched16(at::type, 4)});
  out.push_back({"field table inside the header", patched32(at::fld, 60)});
  out.push_back({"key list inside the field table", patched32(at::keylist, lay.keylist - 28)});
  out.push_back({"descriptor inside the key list",
                 patched32(static_cast<size_t>(lay.keylist) + 4, lay.keylist + 4)});
  // The file ends before dh_begin, as a fresh database's does: only a header
  // that never counted a record may say so.
  out.push_back({"dh_begin negative", [&] {
                   // dh_end is moved together with dh_begin, so the two still agree with each
                   // other and the image can be refused only for where dh_begin lies. The next
                   // case does the same, one byte short of the end of the description.
                   bytes b = patched32(at::begin, -4);
                   df_patch32(b, at::end, -4);
                   return b;
                 }()});
  out.push_back({"dh_begin inside the description", [&] {
                   bytes b = patched32(at::begin, lay.end_of_description - 1);
                   df_patch32(b, at::end, lay.end_of_description - 1);
                   return b;
                 }()});
  out.push_back({"records counted past the end of the file", patched32(at::end, lay.begin + 50)});
  out.push_back({"dh_end before dh_begin", patched32(at::end, lay.begin - 1)});
  out.push_back({"records counted without room for one", patched32(at::numrecs, 1)});
  out.push_back({"record count negative", patched32(at::numrecs, -1)});
  return out;
}

// Both shares are tried, because only a shared open writes the header before it returns; a check
// made after that write would show as a changed file. The image is written again for each attempt,
// and an open that wrongly succeeds is closed so that it does not spoil the later cases.
TEST_F(dbopen, CorruptDescriptionsAreRefusedLeavingNothingOpenAndTheFileUnchanged) {
  for (auto& c : corrupt_cases()) {
    for (const char* share : {"s", "e"}) {
      kvtest::write_file("c.dat", c.image);
      int16_t n = db_open("c", "w", "secret", share, "r");
      EXPECT_EQ(n, kv_short) << c.what << " share " << share;
      if (n >= 0) db_close(n);
      expect_nothing_left(c.what);
      EXPECT_EQ(kvtest::read_file("c.dat"), c.image) << c.what;
    }
  }
}

// The look a salvage takes judges the description alone: of the headers an
// open refuses, those wrong in their record words only open, with no record
// counted and the header as read handed back; nothing is written.
TEST_F(dbopen, LayoutLookJudgesTheDescriptionAlone) {
  // These texts must match those in corrupt_cases exactly. A misspelt one would move its case to
  // the refused side, and the final count of opened images would fall short of the size of this
  // set.
  const std::set<std::string> record_words = {
      "dh_begin negative",      "dh_begin inside the description",
      "dh_end before dh_begin", "records counted past the end of the file",
      "record count negative",  "records counted without room for one"};
  size_t opened = 0;
  for (auto& c : corrupt_cases()) {
    kvtest::write_file("c.dat", c.image);
    dhd read{};
    int16_t n = db_open_peek_layout("c", "secret", &read);
    if (record_words.count(c.what) == 0) {
      EXPECT_EQ(n, kv_short) << c.what;
      if (n >= 0) db_close_peek(n);
    } else {
      ASSERT_GE(n, 0) << c.what;
      ++opened;
      // The header is packed: its words are compared as copies.
      const dhd h = db_slots[n].db_hdr;
      const int32_t as_read[] = {read.dh_begin, read.dh_end, read.dh_numrecs};
      const int32_t in_file[] = {kvtest::df_get32(c.image, kvtest::dh_at::begin),
                                 kvtest::df_get32(c.image, kvtest::dh_at::end),
                                 kvtest::df_get32(c.image, kvtest::dh_at::numrecs)};
      EXPECT_TRUE(std::equal(as_read, as_read + 3, in_file)) << c.what;
      // The slot gets a header that can be worked with: start and end both at the first address
      // after the description and a count of 0, while the words found in the file go only to the
      // caller's dhd.
      const int32_t fresh[] = {h.dh_begin, h.dh_end, h.dh_numrecs};
      const int32_t expected[] = {db_records_begin(db_slots[n].db_descend),
                                  db_records_begin(db_slots[n].db_descend), 0};
      EXPECT_TRUE(std::equal(fresh, fresh + 3, expected)) << c.what;
      EXPECT_EQ(db_close_peek(n), 1);
    }
    expect_nothing_left(c.what);
    EXPECT_EQ(kvtest::read_file("c.dat"), c.image) << c.what;
  }
  EXPECT_EQ(opened, record_words.size());
  // Without a place to hand the header back to, the look is refused with kv_bad_mode.
  EXPECT_EQ(db_open_peek_layout("c", "secret", nullptr), kv_bad_mode);
}

TEST_F(dbopen, DescriptionsThisSystemWritesAllOpen) {
  using kvtest::df_desc;
  // The counterpart of the corrupt images: the checks must not be so strict that valid
  // descriptions fail. Several cases sit on a limit, such as a key of 100 + 60 = 160 bytes, a key
  // that names the same field twice, and an index 40 with nothing between it and index 2.
  struct {
    const char* what;
    df_desc d;
  } cases[] = {
      {"indexed", kvdata::small_db()},
      {"no indexes",
       [] {
         df_desc d = kvdata::small_db();
         d.type = 2;
         return d;
       }()},
      {"converted records",
       [] {
         df_desc d = kvdata::small_db();
         d.convert = 1;
         return d;
       }()},
      {"version 2",
       [] {
         df_desc d = kvdata::small_db();
         d.version = 2;
         return d;
       }()},
      {"key of 160 bytes",
       [] {
         df_desc d;
         d.fields = {{"a", 'c', 100}, {"b", 'c', 60}, {"n", 'd'}};
         d.keys = {{1, {1, 2}, 1, 1, ""}, {2, {3, 3, 2}, 1, 0, "two"}};
         return d;
       }()},
      {"every type",
       [] {
         df_desc d;
         d.fields = {{"b", 'b'}, {"q", 'q', 2}, {"a", 'a'},    {"l", 'l'},   {"t", 't'},
                     {"w", 'w'}, {"f", 'f'},    {"s", 's', 3}, {"c", 'c', 7}};
         d.keys = {{1, {4}, 0, 1, ""}, {3, {9, 8, 1}, 1, 0, ""}};
         return d;
       }()},
      {"one field, many empty keys",
       [] {
         df_desc d;
         d.fields = {{"x", 'c'}};
         d.keys = {{1, {1}, 0, 1, ""}, {2, {}, 0, 0, ""}, {40, {}, 0, 0, ""}};
         return d;
       }()},
  };
  for (auto& c : cases) {
    kvtest::df_write("ok", c.d);
    int16_t n = db_open("ok", "w", c.d.password.c_str(), "s", "r");
    EXPECT_GE(n, 0) << c.what;
    if (n >= 0) {
      EXPECT_EQ(db_close(n), 1) << c.what;
    }
  }
}

// Type 2 has no indexes, so only the data file name is built from the 120 characters. Type 1 also
// builds index names, and the one for index 1 must come out whole at 123 characters.
TEST_F(dbopen, LongDatabaseNamesOpen) {
  for (int16_t type : {2, 1}) {
    std::string name(120, type == 2 ? 'n' : 'x');
    kvtest::df_desc d = kvdata::small_db();
    d.type = type;
    kvtest::df_write(name, d);
    int16_t n = db_open(name.c_str(), "w", "secret", "s", "r");
    ASSERT_GE(n, 0) << type;
    if (type == 1) {
      EXPECT_STREQ(db_slots[n].db_ix[1]->ix_name, (name + ".i1").c_str());
    }
    EXPECT_EQ(db_close(n), 1);
  }
}

// ---- Faults ----------------------------------------------------------------

TEST_F(dbopen, OpenFailsCleanlyAtEveryFailedCall) {
  // Six operations, two shares and two kinds of fault make 24 sweeps. A sweep over an operation
  // that the open does not use ends in its first pass, since 0 calls is less than 1.
  for (dos_op op : {dos_op_read, dos_op_alloc, dos_op_seek, dos_op_write, dos_op_open, dos_op_lock})
    for (const char* share : {"s", "e"})
      for (bool persistent : {false, true}) {
        SCOPED_TRACE(std::string("share ") + share + (persistent ? " persistent" : ""));
        open_under_faults(op, share, persistent);
      }
}

TEST_F(dbopen, IndexOpenFailsCleanlyAtEveryFailedCall) {
  kvtest::df_write("i", kvdata::small_db());
  kvtest::write_file("i.i1", kvdata::ix_header_bytes(4));
  int16_t n = db_open("i", "w", "secret", "e", "r");
  ASSERT_GE(n, 0);
  for (dos_op op : {dos_op_read, dos_op_alloc, dos_op_seek, dos_op_open}) {
    bool reached_end = false;
    // Works like open_under_faults, but the database stays open and only index 1 is opened again
    // and again. After a success it has to be closed, because an index that is ready is not opened
    // a second time; after a failure ix_missing has to be cleared, or the next attempt would
    // return without making any call.
    for (long nth = 1; nth < 100 && !reached_end; ++nth) {
      dos_fault_reset();
      dos_fault_fail(op, nth);
      int16_t r = db_ready_ix(n, 1);
      long calls = dos_calls(op);
      dos_fault_reset();
      // A failed db_ready_ix leaves nothing selected, so the index is selected again before its
      // fields are looked at.
      ASSERT_EQ(db_select_ix(n, 1), 1);
      if (r == 1) {
        reached_end = calls < nth;
        ASSERT_EQ(ix_close(n, 1), 1);
        continue;
      }
      EXPECT_LT(r, 0) << op << " " << nth;
      EXPECT_EQ(ix_cur->ix_open, 0) << op << " " << nth;
      EXPECT_EQ(ix_cur->ix_keybuf, nullptr);
      EXPECT_EQ(vf_count(), 1) << op << " " << nth;
      ix_cur->ix_missing = 0;  // as a fresh index file would
    }
    EXPECT_TRUE(reached_end) << op;
  }
}

TEST_F(dbopen, IndexThatCannotBeWrittenBackIsStillFreedAtClose) {
  kvtest::df_layout lay = kvtest::df_write("v", kvdata::small_db());
  kvtest::write_file("v.i1", kvdata::ix_header_bytes(4));
  int16_t n = db_open("v", "w", "secret", "e", "r");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_ready_ix(n, 1), 1);
  uint8_t key[5] = {1, 2, 3, 4};
  ix_search(key, lay.begin);
  ASSERT_EQ(ix_insert(key, lay.begin), 1);

  // The inserted entry is still waiting in the node pool, so the close has to write it, and every
  // write now fails. The close reports the error but still frees the index; a buffer that kept its
  // owner would then point to freed memory. The slot itself survives, and the second close
  // finishes the job.
  dos_fault_fail(dos_op_write, 1, true);
  EXPECT_LT(db_close(n), 0);
  dos_fault_reset();
  // No pool buffer may still name the freed index as its owner.
  for (int16_t i = 0; i < nd_pool_size; ++i) EXPECT_EQ(nd_pool[i].nd_owner, nullptr) << i;
  EXPECT_EQ(vf_count(), 1);  // the index file is closed, the data file waits
  EXPECT_EQ(db_close(n), 1);
  EXPECT_EQ(vf_count(), 0);
}

TEST_F(dbopen, FailedHeaderWriteAtCloseKeepsTheSlotForAnotherTry) {
  kvtest::df_write("c", kvdata::small_db());
  int16_t n = db_open("c", "w", "secret", "e", "r");
  ASSERT_GE(n, 0);
  // An exclusive open has written nothing so far, so the header write of the close is the one that
  // fails. The second close must write a count of 0, not -1: the user may be taken off only once,
  // however many attempts the close needs.
  dos_fault_fail(dos_op_write, 1, true);
  EXPECT_LT(db_close(n), 0);
  dos_fault_reset();
  EXPECT_EQ(db_select(n), 1);
  EXPECT_EQ(db_close(n), 1);
  EXPECT_EQ(numuser("c"), 0);
}

// The header with the raised count is the one write of a shared open. When
// it fails, the close that ends the open must lower the count it raised,
// not the count of the user already there.
TEST_F(dbopen, SharedOpenWhoseHeaderWriteFailsLeavesTheFileAsItWas) {
  kvtest::df_desc d = kvdata::small_db();
  d.numuser = 1;
  d.stat = ds_open | ds_counted;
  kvtest::df_write("u", d);
  // The user already there is present (its presence lock is held as its own
  // open would hold it), so its count is not taken for a stale one.
  int16_t present = dos_lock_take("u.dat", 1, false);
  ASSERT_GT(present, 0);
  const bytes before = kvtest::read_file("u.dat");
  // Only the first write fails, so the close that ends the open can still write. The open had
  // raised the count from 1 to 2; lowering it again gives 1, and the file must match the earlier
  // image byte for byte.
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(db_open("u", "w", "secret", "s", "r"), kv_sys);
  dos_fault_reset();
  // The presence lock taken by hand must be given back before the check, which would otherwise
  // find one lock more than locks_before_.
  dos_lock_give(present);
  expect_nothing_left("failed header write");
  EXPECT_EQ(kvtest::read_file("u.dat"), before);
}

// SetUp has already called db_init, so this is the second call: it must report success and keep
// what the first one allocated.
TEST_F(dbopen, SecondInitAllocatesNothing) {
  dos_fault_reset();
  EXPECT_EQ(db_init(), 0);
  EXPECT_EQ(dos_calls(dos_op_alloc), 0);
}

}  // namespace
