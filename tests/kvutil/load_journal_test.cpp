// kvutil load all or nothing: killed, interrupted, out of room or failing
// at any step, a load leaves the records of before or those of after, never
// a mixture; kvgen build and kvutil check agree on what is there, and the
// next load works. The stops come from fault injection in the platform
// layer: in this process (ku_load itself), or in the kvutil program through
// KAVEL_FAULT.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "kvutil/kvutil.h"
#include "platform/dos.h"
#include "tests/kvutil/kvutil_support.h"
#include "tests/support/dbfolder.h"

namespace {

using kvtest::bytes;
using kvtest::folder;
using kvtest::has;
using kvtest::kvutil_with;
using kvtest::rows;
using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_program;
using kvtest::run_result;

// A stopped load is judged by what it left.
class load_journal : public kvtest::six_ledger {
 protected:
  // What a stopped load left: the records of before or of after. Then the
  // build and the check agree, and the next load adds to what is there.
  void expect_whole_or_absent(const std::string& what) {
    SCOPED_TRACE(what);
    // Only a journal written in full undoes anything, and only before the
    // header took the new counts.
    const bool pending = undo_pending();
    run_result look = run_kvutil({"check", "secret", "ledger"});
    // Sound as the undo will leave it, or the load's records not yet indexed.
    EXPECT_TRUE(look.status == 0 || look.status == 1) << look.err;
    EXPECT_EQ(has(look.err, "read here as undone"), pending) << look.err;
    run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
    run_result c = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    std::vector<bytes> now = kvtest::stored_bodies("ledger.dat");
    const bool whole = now == after_bodies_;
    EXPECT_TRUE(now == before_bodies_ || whole) << now.size() << " records";
    if (pending) {
      EXPECT_TRUE(now == before_bodies_);
    }
    run_result next = run_kvutil({"load", "secret", "ledger", "next.csv"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(kvtest::stored_bodies("ledger.dat").size(), now.size() + 2);
  }
};

// The load killed at its nth call of each kind that changes files, for
// every n up to where the load no longer meets the kill.
TEST_F(load_journal, KilledAtAnyStepTheLoadIsWholeOrAbsent) {
  int killed = 0, undone = 0;
  for (const char* kind : {"write", "sync", "create", "delete", "truncate"}) {
    for (int n = 1; n <= 50; ++n) {
      kvtest::restore_dir(before_);
      const std::string fault = std::string("kill:") + kind + ":" + std::to_string(n);
      run_result r = kvutil_with(fault, {"load", "secret", "ledger", "more.csv"});
      if (r.status == 0) break;  // past the load's last call of the kind
      ASSERT_EQ(r.status, 128 + 9) << fault << ": " << r.err;
      ++killed;
      undone += undo_pending();
      expect_whole_or_absent(fault);
    }
  }
  EXPECT_GE(killed, 8);
  EXPECT_GE(undone, 3);  // kills with records on the disk that only the journal takes away
}

// A torn tail (an append that never finished, past the header's end) is
// made free space before the journal takes the file's size: a load killed at
// any write over it leaves the records of before or of after, never records
// of its own written over the torn bytes, which the undo would not take away.
TEST_F(load_journal, KilledOverATornTailTheLoadIsWholeOrAbsent) {
  bytes dat = kvtest::read_file("ledger.dat");
  bytes torn(8 + 400, 0x01);
  torn[0] = 0xE8;  // rhd_lng in memory form: 1000 bytes of body, 400 there
  torn[1] = 0x03;
  dat.insert(dat.end(), torn.begin(), torn.end());
  kvtest::write_file("ledger.dat", dat);
  const folder torn_before = kvtest::dir_files();
  const bytes torn_body(torn.begin() + 8, torn.end());
  auto records = [&] {
    std::vector<bytes> v = kvtest::stored_bodies("ledger.dat");
    v.erase(std::remove(v.begin(), v.end(), torn_body), v.end());
    return v;
  };
  int killed = 0;
  for (int n = 1; n <= 40; ++n) {
    kvtest::restore_dir(torn_before);
    const std::string fault = "kill:write:" + std::to_string(n);
    run_result r = kvutil_with(fault, {"load", "secret", "ledger", "more.csv"});
    if (r.status == 0) break;
    ASSERT_EQ(r.status, 128 + 9) << fault << ": " << r.err;
    ++killed;
    SCOPED_TRACE(fault);
    ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
    run_result c = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    const std::vector<bytes> now = records();
    EXPECT_TRUE(now == before_bodies_ || now == after_bodies_) << now.size() << " records";
  }
  EXPECT_GE(killed, 3);
}

// A long load killed while its records go out block by block: a torn tail
// that the header does not count, which only the journal tells apart. (Its
// records held in memory: the writes counted are the data file's.)
TEST_F(load_journal, LongLoadKilledMidwayIsUndoneByTheNextWriter) {
  kvtest::write_text("many.csv", rows(1000, 3000));
  before_ = kvtest::dir_files();
  for (int n : {3, 40, 150}) {
    SCOPED_TRACE(n);
    kvtest::restore_dir(before_);
    run_result r =
        kvutil_with("kill:write:" + std::to_string(n), {"load", "secret", "ledger", "many.csv"},
                    "export KAVEL_LOAD_KB=4096");
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    ASSERT_TRUE(undo_pending());
    EXPECT_GT(kvtest::file_size("ledger.dat"), static_cast<long>(before_.at("ledger.dat").size()));
    run_result look = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(look.status, 0) << look.out << look.err;
    ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
    EXPECT_TRUE(kvtest::dir_files() == before_);
    run_result next = run_kvutil({"load", "secret", "ledger", "next.csv"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(kvtest::stored_bodies("ledger.dat").size(), 8u);
  }
}

// A load that spills its records and keys to temporary files (a memory of
// 4 KiB), killed at its writes and creates while it reads the file, appends
// and gathers the keys: whole or absent, and no temporary file stays.
TEST_F(load_journal, SpilledLoadKilledAnywhereLeavesNoTemporaryFile) {
  kvtest::write_text("many.csv", rows(1000, 3000));
  before_ = kvtest::dir_files();
  after_bodies_.clear();
  int killed = 0;
  for (const char* kind : {"create", "delete", "write"}) {
    for (int n : {1, 2, 3, 10, 40, 70, 100, 160}) {
      const std::string fault = std::string("kill:") + kind + ":" + std::to_string(n);
      SCOPED_TRACE(fault);
      kvtest::restore_dir(before_);
      run_result r =
          kvutil_with(fault, {"load", "secret", "ledger", "many.csv"}, "export KAVEL_LOAD_KB=4");
      if (r.status == 0) {
        if (after_bodies_.empty()) after_bodies_ = kvtest::stored_bodies("ledger.dat");
        continue;
      }
      ASSERT_EQ(r.status, 128 + 9) << r.err;
      ++killed;
      for (const auto& [name, content] : kvtest::dir_files())
        EXPECT_TRUE(name.find("kvload") == std::string::npos) << name;
      if (!undo_pending()) continue;
      ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
      EXPECT_TRUE(kvtest::dir_files() == before_);
    }
  }
  EXPECT_GE(killed, 10);
  EXPECT_EQ(after_bodies_.size(), 3006u);
}

// Ctrl-C at each write and each sync: before the commit the load is undone
// (130), during it the load finishes.
TEST_F(load_journal, InterruptedLoadIsUndoneWithStatus130OrFinishes) {
  int interrupted = 0, finished = 0;
  for (const char* kind : {"write", "sync"}) {
    for (int n = 1; n <= 8; ++n) {
      kvtest::restore_dir(before_);
      const std::string fault = std::string("interrupt:") + kind + ":" + std::to_string(n);
      run_result r = kvutil_with(fault, {"load", "secret", "ledger", "more.csv"});
      SCOPED_TRACE(fault);
      if (r.status == 130) {
        ++interrupted;
        EXPECT_TRUE(has(r.err, "interrupted")) << r.err;
        EXPECT_TRUE(has(r.err, "the load was undone")) << r.err;
        EXPECT_TRUE(kvtest::dir_files() == before_);
      } else {
        ASSERT_EQ(r.status, 0) << r.err;
        ++finished;
        EXPECT_TRUE(kvtest::stored_bodies("ledger.dat") == after_bodies_);
      }
      EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
    }
  }
  EXPECT_GE(interrupted, 3);
  EXPECT_GE(finished, 3);
}

// Out of room: the file-size limit, a disk that fills up, a sync the system
// cannot carry out. Each is a write failure, undone at once.
TEST_F(load_journal, LoadThatRunsOutOfRoomIsUndoneAndSaysSo) {
  kvtest::write_text("many.csv", rows(1000, 3000));
  before_ = kvtest::dir_files();
  // Blocks of 512 or 1024 bytes: a few past the data file either way.
  const long blocks = kvtest::file_size("ledger.dat") / 512 + 8;
  struct attempt {
    std::string fault, limit;
  };
  const attempt attempts[] = {{"", "ulimit -f " + std::to_string(blocks)},
                              {"full:write:3", ""},
                              {"full:write:1", ""},
                              {"fail:sync:3", ""},
                              {"fail:sync:4", ""}};
  for (const attempt& a : attempts) {
    SCOPED_TRACE(a.fault + a.limit);
    kvtest::restore_dir(before_);
    run_result r = kvutil_with(a.fault, {"load", "secret", "ledger", "many.csv"}, a.limit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "code -305")) << r.err;
    EXPECT_TRUE(has(r.err, "the load was undone") || has(r.err, "nothing was written")) << r.err;
    EXPECT_TRUE(kvtest::dir_files() == before_);
  }
  run_result r = run_kvutil({"load", "secret", "ledger", "many.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kvtest::stored_bodies("ledger.dat").size(), 3006u);
}

// A look at a database whose load was killed with its records on the disk
// writes nothing and sees it undone; the build undoes it.
TEST_F(load_journal, LookAtAStoppedLoadSeesItUndone) {
  // The third sync is the data file's, before the header takes the counts.
  run_result r = kvutil_with("kill:sync:3", {"load", "secret", "ledger", "more.csv"});
  ASSERT_EQ(r.status, 128 + 9) << r.err;
  ASSERT_TRUE(kvtest::file_exists("ledger.jnl"));
  const folder stopped = kvtest::dir_files();
  ASSERT_GT(stopped.at("ledger.dat").size(), before_.at("ledger.dat").size());

  run_result check = run_kvutil({"check", "secret", "ledger"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(has(check.err, "ledger.jnl")) << check.err;
  run_result dump = run_kvutil({"dump", "secret", "ledger"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(kvtest::text_lines(dump.out).size(), 7u);  // the header line and 6 records
  run_result info = run_kvutil({"info", "secret", "ledger"});
  EXPECT_EQ(info.status, 0) << info.err;
  run_result exported = run_kvutil({"export", "secret", "ledger", "--sqlite", "look.db"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(has(exported.err, "6 records exported")) << exported.err;
  std::remove("look.db");
  EXPECT_TRUE(kvtest::dir_files() == stopped);

  ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  EXPECT_TRUE(kvtest::dir_files() == before_);
}

// A journal never completed (cut short as it was written, or torn) undoes
// nothing: a look ignores it, the next writer (or a create) removes it. One
// of another data file is no journal of this one: the build keeps it aside.
TEST_F(load_journal, JournalNeverCompletedIsOnlyRemoved) {
  ASSERT_EQ(kvutil_with("kill:sync:3", {"load", "secret", "ledger", "more.csv"}).status, 128 + 9);
  const bytes journal = kvtest::read_file("ledger.jnl");
  ASSERT_EQ(static_cast<long>(journal.size()), journal_size);
  bytes torn = journal;
  torn[60] ^= 0x55;  // the checksum fails
  for (const bytes& left : {bytes(journal.begin(), journal.begin() + 5),
                            bytes(journal.begin(), journal.begin() + 40), bytes(), torn}) {
    SCOPED_TRACE(left.size());
    kvtest::restore_dir(before_);
    kvtest::write_file("ledger.jnl", left);
    run_result check = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_FALSE(has(check.err, "ledger.jnl")) << check.err;
    run_result load = run_kvutil({"load", "secret", "ledger", "more.csv"});
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_FALSE(has(load.err, "ledger.jnl")) << load.err;
    EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
    EXPECT_FALSE(kvtest::file_exists("ledger.jnl.stale-1"));
    EXPECT_TRUE(kvtest::stored_bodies("ledger.dat") == after_bodies_);
  }

  // A whole journal taken from another database with another description.
  kvtest::restore_dir(before_);
  // Left beside a data file that is gone: the database made anew drops it.
  kvtest::write_file("other.jnl", journal);
  kvtest::write_text("other.dd", "id l\nname c 12\nkeys\nuy byid 1: id\n");
  ASSERT_EQ(run_kvgen({"create", "-ti", "other", "secret", "other"}).status, 0);
  EXPECT_FALSE(kvtest::file_exists("other.jnl"));
  kvtest::write_file("other.jnl", journal);
  const bytes other = kvtest::read_file("other.dat");
  run_result b = run_kvgen({"build", "-a", "secret", "other"});
  EXPECT_EQ(b.status, 253) << b.err;
  EXPECT_TRUE(has(b.err, "kept aside as other.jnl.stale-1: code -341")) << b.err;
  EXPECT_FALSE(kvtest::file_exists("other.jnl"));
  EXPECT_EQ(kvtest::read_file("other.jnl.stale-1"), journal);
  EXPECT_EQ(kvtest::read_file("other.dat"), other);
  run_result c = run_kvutil({"check", "secret", "other"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

// Every call of the load failing in turn, in this process: a failure before
// the commit leaves every file as it was, one after it the whole load; no
// failure leaves a journal that the next writer does not take away.
TEST_F(load_journal, FailureAtAnyCallLeavesBeforeOrAfter) {
  struct kind {
    const char* name;
    dos_op op;
    bool cut;  // cut short (a full disk) instead of failed
  };
  const kind kinds[] = {{"write", dos_op_write, false},   {"full disk", dos_op_write, true},
                        {"sync", dos_op_sync, false},     {"truncate", dos_op_truncate, false},
                        {"create", dos_op_create, false}, {"delete", dos_op_delete, false},
                        {"read", dos_op_read, false},     {"open", dos_op_open, false},
                        {"seek", dos_op_seek, false},     {"lock", dos_op_lock, false}};
  const ku_args load = {"secret", "ledger", "more.csv"};
  dos_fault_reset();
  ASSERT_EQ(ku_load(load), 0);
  // The journal and its folder, the records, the header, the folder again.
  EXPECT_EQ(dos_calls(dos_op_sync), 5);
  const folder after = kvtest::dir_files();
  for (const kind& k : kinds) {
    kvtest::restore_dir(before_);
    dos_fault_reset();
    ASSERT_EQ(ku_load(load), 0);
    const long calls = dos_calls(k.op);
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(n));
      kvtest::restore_dir(before_);
      dos_fault_reset();
      if (k.cut)
        dos_fault_short_write(n, 0, true);
      else
        dos_fault_fail(k.op, n);
      const int status = ku_load(load);
      dos_fault_reset();
      // A close that failed keeps its database open and locked, as a
      // program would until it ends.
      for (int16_t slot = 0; slot < db_slot_count; ++slot)
        if (db_slots[slot].db_inuse) db_close(slot);
      // A failed sync before the commit point is a failed write, undone at
      // once; after it (the journal's removal) the load has succeeded.
      EXPECT_FALSE(k.op == dos_op_sync && status == 1 && kvtest::file_exists("ledger.jnl"));
      if (kvtest::file_exists("ledger.jnl")) {
        // The undo failed as well (1), or the journal of a committed load
        // could not be removed (0): the next writer's open finishes either.
        EXPECT_TRUE(status == 0 || status == 1) << status;
        ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
        EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
        EXPECT_TRUE(kvtest::stored_bodies("ledger.dat") ==
                    (status == 0 ? after_bodies_ : before_bodies_));
        continue;
      }
      const folder now = kvtest::dir_files();
      if (status == 0) {
        EXPECT_TRUE(now == after);
      } else {
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(now == before_ || kvtest::stored_bodies("ledger.dat") == after_bodies_);
        if (k.op == dos_op_sync) {
          EXPECT_TRUE(now == before_);
        }
      }
    }
  }
}

}  // namespace
