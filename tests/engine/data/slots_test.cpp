// Selection, keys built from the current selection, field moves between two
// databases, and the data file's flush check.
#include "engine/data/slots.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/data/dbfile.h"
#include "engine/index/ixfile.h"
#include "tests/engine/data/data_support.h"

using kvdata::engine_test;
using kvtest::builder;
using kvtest::bytes;

namespace {

class slots : public engine_test {
 protected:
  // Each call writes the files anew, so a test that opens the database more than once closes it
  // first. The password is the one small_db is built with.
  int16_t open_small(const char* mode = "w", const char* share = "s") {
    kvtest::df_write("small", kvdata::small_db());
    return db_open("small", mode, "secret", share, "r");
  }
};

TEST_F(slots, SelectionRefusesSlotsOutOfRangeOrNotInUse) {
  int16_t n = open_small();
  ASSERT_EQ(n, 0);
  // Slots run from 0 to 34. -1 and 35 are out of range, while 1 and 34 are in range but hold no
  // open database; both kinds give the same error and leave no index current.
  for (int16_t bad : {-1, 35, 1, 34}) {
    EXPECT_EQ(db_select(bad), kv_bad_slot) << bad;
    EXPECT_EQ(ix_cur, nullptr);
  }
  // A free slot in range stays current, so callers must give up on the error.
  EXPECT_EQ(db_select(1), kv_bad_slot);
  EXPECT_EQ(db_cur, &db_slots[1]);
  // Unlike a free slot, a number out of range leaves no current database at all.
  EXPECT_EQ(db_select_slot(35), kv_bad_slot);
  EXPECT_EQ(db_cur, nullptr);
  // With no database current, the missing slot is reported before the index number is looked at.
  EXPECT_EQ(ix_select(1), kv_bad_slot);

  ASSERT_EQ(db_select_ix(n, 2), 1);
  EXPECT_EQ(db_current(), n);
  EXPECT_EQ(ix_cur->ix_number, 2);
  // A key number that does not exist drops the current index but keeps the database selected, so a
  // caller can go on to choose another index.
  EXPECT_EQ(ix_select(3), kv_no_index);
  EXPECT_EQ(ix_cur, nullptr);
  EXPECT_EQ(db_cur, &db_slots[n]);
}

TEST_F(slots, FieldTableAndKeyNamesComeFromTheOpenDatabase) {
  int16_t n = open_small();
  ASSERT_GE(n, 0);
  fld* table = db_field_table(n);
  ASSERT_NE(table, nullptr);
  // Row 0 stands for the whole record: its count is the number of fields, its length the record
  // length and its name the database's. The fields themselves start at row 1.
  EXPECT_EQ(table[0].fld_count, 3);
  EXPECT_EQ(table[0].fld_length, 16);
  EXPECT_STREQ(table[0].fld_name, "small");
  EXPECT_STREQ(table[3].fld_name, "qty");
  EXPECT_STREQ(db_key_name(n, 2), "byname");
  EXPECT_STREQ(db_key_name(n, 1), "");
  // Null means that there is no such key, either because the number is past the highest one or
  // because it is negative.
  EXPECT_EQ(db_key_name(n, 3), nullptr);
  EXPECT_EQ(db_key_name(n, -1), nullptr);
  EXPECT_EQ(db_field_table(7), nullptr);
}

// {id 258, name "abc", qty -1} in memory form.
bytes small_record() { return builder().le32(258).text("abc", 10).le16(-1).data(); }

TEST_F(slots, KeysAreTheFileFormsOfTheKeyFieldsInKeyOrder) {
  int16_t n = open_small();
  ASSERT_EQ(db_select_ix(n, 2), 1);
  bytes rec = small_record();
  // One byte more than the 14-byte key, so that a write past its end shows.
  uint8_t key[15];
  std::memset(key, 0xEE, sizeof key);
  // The record holds id before name, but key 2 lists name first. The key is therefore 10 bytes of
  // text followed by the 4-byte file form of 258.
  ASSERT_EQ(ix_put_key(rec.data(), key, 1), 1);
  EXPECT_EQ(bytes(key, key + 14), builder().text("abc", 10).file32(258).data());
  EXPECT_EQ(key[14], 0xEE);

  // Spreading the key back touches only the key's fields.
  bytes target = builder().le32(0).text("zzzzzzzzzz", 10).le16(77).data();
  // The numbers return to memory form, and qty keeps its 77 because it is not part of the key.
  ASSERT_EQ(ix_get_key(key, target.data(), 1), 1);
  EXPECT_EQ(target, builder().le32(258).text("abc", 10).le16(77).data());

  db_unselect();
  // The two errors are distinct: kv_bad_slot without a database, and kv_no_index when a database
  // is selected but no index is.
  EXPECT_EQ(ix_put_key(rec.data(), key, 1), kv_bad_slot);
  ASSERT_EQ(db_select(n), 1);
  EXPECT_EQ(ix_put_key(rec.data(), key, 1), kv_no_index);
}

TEST_F(slots, MovedFieldsAreCutOrPaddedInFileForm) {
  int16_t from = open_small();
  kvtest::df_desc t;
  t.fields = {{"code", 'c', 4}, {"num", 'l'}, {"short", 'c', 2}, {"wide", 'c', 12}};
  t.type = 2;
  kvtest::df_write("other", t);
  int16_t to = db_open("other", "w", "", "s", "r");
  ASSERT_GE(to, 0);

  bytes src = small_record();
  // The target record is 4 + 4 + 2 + 12 = 22 bytes, and the filler shows any byte the move fails
  // to write.
  bytes dst(22, 0x55);
  // The two lists are read in pairs: id goes to num, name to short, qty to code, and name once
  // more to wide. A source row may be used more than once, and the order need not follow either
  // record.
  const int16_t src_rows[] = {1, 2, 3, 2};
  const int16_t dst_rows[] = {2, 3, 1, 4};
  ASSERT_EQ(db_move_fields(from, to, src.data(), dst.data(), src_rows, dst_rows, 4), 1);
  // The move works with both databases but must leave the source one current.
  EXPECT_EQ(db_current(), from);
  bytes expect = builder()
                     .raw(builder().file16(-1).data())
                     .zeros(2)         // qty's file form, padded
                     .le32(258)        // id into num
                     .text("ab", 2)    // name cut to 2
                     .text("abc", 12)  // name padded to 12
                     .data();
  EXPECT_EQ(dst, expect);

  EXPECT_EQ(db_move_fields(from, 9, src.data(), dst.data(), src_rows, dst_rows, 1), kv_bad_slot);
  // Row 5 lies beyond both tables, which have three and four fields. A bad row on either side
  // gives the same code as a bad slot and must leave the target unchanged.
  const int16_t bad_rows[] = {5};
  EXPECT_EQ(db_move_fields(from, to, src.data(), dst.data(), bad_rows, dst_rows, 1), kv_bad_slot);
  EXPECT_EQ(db_move_fields(from, to, src.data(), dst.data(), src_rows, bad_rows, 1), kv_bad_slot);
  EXPECT_EQ(dst, expect);
}

TEST_F(slots, FlushCheckWritesAtOnceWithoutTheLockAndOnTheEleventhCallWithIt) {
  // Exclusive: the lock is held, so only the eleventh check flushes.
  int16_t n = open_small("w", "e");
  ASSERT_GE(n, 0);
  ASSERT_EQ(db_select(n), 1);
  db_slot* db = db_cur;
  // The bytes stay in memory until a flush, which gives the checks below something to write.
  ASSERT_EQ(db_put_bytes("dirty", 5000, 5, db->db_file), 5);
  // The reset also starts the call counts over, so writes made so far do not count in the checks
  // that follow.
  dos_fault_reset();
  // Ten checks only count up. The eleventh writes and sets db_flushcnt back to 0, so the next
  // round starts from the beginning.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(db_maybe_flush(db), 1);
  EXPECT_EQ(dos_calls(dos_op_write), 0);
  ASSERT_EQ(db_maybe_flush(db), 1);
  EXPECT_GT(dos_calls(dos_op_write), 0);
  EXPECT_EQ(db->db_flushcnt, 0);
  // Forced, it flushes at once.
  ASSERT_EQ(db_put_bytes("again", 5000, 5, db->db_file), 5);
  dos_fault_reset();
  // The flag overrides the count, which has just gone back to 0 and would otherwise allow ten more
  // checks without a write.
  db->db_flushnow = 1;
  ASSERT_EQ(db_maybe_flush(db), 1);
  EXPECT_GT(dos_calls(dos_op_write), 0);
  ASSERT_EQ(db_close(n), 1);

  // Shared, between locks: every check flushes.
  n = open_small("w", "s");
  ASSERT_EQ(db_select(n), 1);
  db = db_cur;
  // A shared database writes straight to the file, so buffering is turned on here; otherwise there
  // would be nothing left to flush.
  bc_enable(db->db_file);
  ASSERT_EQ(db_put_bytes("dirty", 5000, 5, db->db_file), 5);
  dos_fault_reset();
  ASSERT_EQ(db_maybe_flush(db), 1);
  EXPECT_GT(dos_calls(dos_op_write), 0);
  ASSERT_EQ(db_close(n), 1);

  // Read only: never.
  n = open_small("r", "s");
  ASSERT_EQ(db_select(n), 1);
  db = db_cur;
  ASSERT_EQ(db_put_bytes("dirty", 5000, 5, db->db_file), 5);
  dos_fault_reset();
  db->db_flushnow = 1;
  // Twelve checks go past the eleventh, and the flag is set as well, so neither the count nor the
  // flag may cause a write to a database opened for reading.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(db_maybe_flush(db), 1);
  EXPECT_EQ(dos_calls(dos_op_write), 0);
}

TEST_F(slots, FailedFlushIsReportedAndTriedAgain) {
  int16_t n = open_small("w", "e");
  ASSERT_EQ(db_select(n), 1);
  db_slot* db = db_cur;
  ASSERT_EQ(db_put_bytes("dirty", 5000, 5, db->db_file), 5);
  // The last argument keeps the fault in force for later writes too, so a retry inside the flush
  // cannot succeed.
  dos_fault_fail(dos_op_write, 1, true);
  db->db_flushnow = 1;
  EXPECT_LT(db_maybe_flush(db), 0);
  // The flag is cleared only by success. If a failed flush cleared it, the next check would merely
  // count and the data would stay unwritten.
  EXPECT_EQ(db->db_flushnow, 1);
  dos_fault_reset();
  EXPECT_EQ(db_maybe_flush(db), 1);
  EXPECT_GT(dos_calls(dos_op_write), 0);
}

}  // namespace
