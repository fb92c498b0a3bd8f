// Shared pieces of the data-file tests: a small database description, an
// index header laid out by hand, and a fixture that leaves the engine as a
// fresh process would find it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace kvdata {

// id l, name c10, qty s; index 1 on id (unique), index 2 "byname" on name, id.
inline kvtest::df_desc small_db() {
  kvtest::df_desc d;
  d.dd_name = "small";
  d.fields = {{"id", 'l'}, {"name", 'c', 10}, {"qty", 's'}};
  d.keys = {{1, {1}, 0, 1, ""}, {2, {2, 1}, 1, 0, "byname"}};
  d.password = "secret";
  return d;
}

// A fresh index header (34 bytes, little-endian) with the given key length
// and root.
inline kvtest::bytes ix_header_bytes(int16_t keylen, int32_t root = -1, int16_t compress = 0) {
  kvtest::builder b;
  b.le32(1).le32(static_cast<int32_t>(0xCCCCCCCC)).le32(root).le32(1).le32(-1).le32(1);
  b.le16(1024).le16(keylen).le16(compress).le32(0);
  return b.data();
}

class engine_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dos_fault_reset();
    ASSERT_EQ(db_init(), 0);
  }
  void TearDown() override {
    dos_fault_reset();
    dos_set_write_observer(nullptr, nullptr);
    for (int16_t n = 0; n < db_slot_count; ++n)
      if (db_slots[n].db_inuse) {
        EXPECT_EQ(db_close(n), 1) << "slot " << n << " left open";
      }
    vf_reset();
    bc_reset();
  }

  static bool any_slot_in_use() {
    for (int16_t n = 0; n < db_slot_count; ++n)
      if (db_slots[n].db_inuse) return true;
    return false;
  }

  // dh_numuser and dh_stat as the file holds them.
  static int16_t file16(const std::string& file, size_t offset) {
    return kvtest::df_get16(kvtest::read_file(file), offset);
  }
  static int16_t numuser(const std::string& db) {
    return file16(db + ".dat", kvtest::dh_at::numuser);
  }
  static int16_t stat(const std::string& db) { return file16(db + ".dat", kvtest::dh_at::stat); }

  kvtest::scratch_dir dir_;
};

}  // namespace kvdata
