// A power cut at any call of a load, of the undo of a killed load and of a
// build: whatever the disk kept of the unsynced writes (any prefix of each
// file's, a sector torn, folder entries lost), the records are those of
// before or of after, and a later build leaves a database the check calls
// sound. Without syncs (a writer that makes none, as the accounting
// package), writes are lost in runs and leave holes; then build and check
// still agree. The cuts come from the platform layer, through KAVEL_FAULT.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/kvutil/kvutil_support.h"
#include "tests/support/dbfolder.h"

namespace {

using kvtest::bytes;
using kvtest::folder;
using kvtest::has;
using kvtest::rows;
using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_result;

class power_cut : public kvtest::ledger_db {
 protected:
  void SetUp() override {
    ledger_db::SetUp();
    log_ = dir_.path() + ".power";
    kvtest::write_text("first.csv", rows(1, 6));
    ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "first.csv"}).status, 0);
    ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
    kvtest::write_text("more.csv", rows(100, 40));
    before_ = kvtest::dir_files();
    before_bodies_ = kvtest::stored_bodies("ledger.dat");
    ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "more.csv"}).status, 0);
    loaded_ = kvtest::dir_files();
    after_bodies_ = kvtest::stored_bodies("ledger.dat");
    ASSERT_EQ(after_bodies_.size(), 46u);
  }
  void TearDown() override { std::remove(log_.c_str()); }

  // program with a power cut armed (fault "power:KIND:N"); holes: syncs
  // make nothing last.
  run_result run_cut(const std::string& program, const std::string& fault,
                     const std::vector<std::string>& words, bool holes = false) {
    std::remove(log_.c_str());
    std::string line = "KAVEL_FAULT=" + fault + " KAVEL_POWER_LOG='" + log_ + "' ";
    if (holes) line += "KAVEL_POWER_HOLES=1 ";
    line += "exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"-c", line, program};
    args.insert(args.end(), words.begin(), words.end());
    return kvtest::run_program("/bin/sh", args, "sh");
  }

  // From `start`, the program cut at every call of every kind that changes
  // the disk, and once it has ended; judge(ended) sees each state the disk
  // may hold. The number of states.
  template <typename judge_fn>
  long sweep(const folder& start, const std::string& program, const std::vector<std::string>& words,
             judge_fn judge, bool holes = false) {
    long states = 0;
    for (const char* kind : {"write", "sync", "create", "delete", "rename", "truncate", "exit"}) {
      for (int n = 1; n <= 400; ++n) {
        kvtest::restore_dir(start);
        const std::string fault = std::string("power:") + kind + ":" + std::to_string(n);
        run_result r = run_cut(program, fault, words, holes);
        const bool at_exit = std::string(kind) == "exit";
        if (!at_exit && r.status == 0) break;  // past the program's last call of the kind
        EXPECT_EQ(r.status, at_exit ? 0 : 128 + 9) << fault << ": " << r.err;
        const folder left = kvtest::dir_files();
        const int64_t count = dos_power_states(log_.c_str());
        EXPECT_GT(count, 0) << fault;
        possible_ += count;
        // Of a cut with very many states, a spread of them: the state's
        // number mixes every file's choice, so a multiplicative step reaches
        // choices of all of them.
        const int64_t tried = count < per_cut ? count : per_cut;
        for (int64_t i = 0; i < tried; ++i) {
          const int64_t s =
              count == tried ? i
                             : static_cast<int64_t>((uint64_t(i) * 2654435761u) % uint64_t(count));
          kvtest::restore_dir(left);
          if (dos_power_apply(log_.c_str(), s) != 0) {
            ADD_FAILURE() << fault << ": state " << s << " cannot be made";
            return states;
          }
          SCOPED_TRACE(fault + " state " + std::to_string(s));
          judge(at_exit);
          ++states;
          if (HasFatalFailure()) return states;
        }
        if (at_exit) break;
      }
    }
    return states;
  }

  // The records of before or of after; a build then makes it sound.
  void expect_before_or_after() {
    run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
    ASSERT_EQ(b.status, 0) << b.err;
    run_result c = run_kvutil({"check", "secret", "ledger"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    const std::vector<bytes> now = kvtest::stored_bodies("ledger.dat");
    EXPECT_TRUE(now == before_bodies_ || now == after_bodies_) << now.size() << " records";
  }

  static constexpr int64_t per_cut = 60;  // states tried of one cut, at most
  int64_t possible_ = 0;                  // states the cuts can leave
  std::string log_;
  folder before_, loaded_;
  std::vector<bytes> before_bodies_, after_bodies_;
};

TEST_F(power_cut, LoadLeavesTheRecordsOfBeforeOrAfter) {
  const long states =
      sweep(before_, KVUTIL_PATH, {"load", "secret", "ledger", "more.csv"}, [&](bool ended) {
        expect_before_or_after();
        // A load that said it succeeded stays done.
        if (ended) {
          EXPECT_TRUE(kvtest::stored_bodies("ledger.dat") == after_bodies_);
        }
      });
  std::printf("load: %ld states tried of %lld\n", states, static_cast<long long>(possible_));
  EXPECT_GT(states, 20);
}

TEST_F(power_cut, UndoOfAKilledLoadLeavesTheRecordsOfBefore) {
  // Killed with its records written and its journal on the disk, before
  // the header took them.
  kvtest::restore_dir(before_);
  run_result k = kvtest::run_program("/bin/sh",
                                     {"-c", "KAVEL_FAULT=kill:write:3 exec \"$0\" \"$@\"",
                                      KVUTIL_PATH, "load", "secret", "ledger", "more.csv"},
                                     "sh");
  ASSERT_EQ(k.status, 128 + 9) << k.err;
  ASSERT_TRUE(kvtest::file_exists("ledger.jnl"));
  const folder killed = kvtest::dir_files();
  const long states = sweep(killed, KVGEN_PATH, {"build", "-a", "secret", "ledger"}, [&](bool) {
    expect_before_or_after();
    EXPECT_TRUE(kvtest::stored_bodies("ledger.dat") == before_bodies_);
  });
  std::printf("undo: %ld states tried of %lld\n", states, static_cast<long long>(possible_));
  EXPECT_GT(states, 20);
}

TEST_F(power_cut, BuildLeavesTheRecordsAndASoundRebuild) {
  const long states = sweep(loaded_, KVGEN_PATH, {"build", "-a", "secret", "ledger"}, [&](bool) {
    expect_before_or_after();
    EXPECT_TRUE(kvtest::stored_bodies("ledger.dat") == after_bodies_);
  });
  std::printf("build: %ld states tried of %lld\n", states, static_cast<long long>(possible_));
  EXPECT_GT(states, 20);
}

// A load whose syncs keep nothing: runs of its writes lost, holes of zeros
// among its records. Whatever a build accepts, the check calls sound; what
// it refuses, the check calls damaged.
TEST_F(power_cut, WithoutSyncsBuildAndCheckAgree) {
  long refused = 0;
  const long states = sweep(
      before_, KVUTIL_PATH, {"load", "secret", "ledger", "more.csv"},
      [&](bool) {
        run_result first = run_kvutil({"check", "secret", "ledger"});
        run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
        run_result c = run_kvutil({"check", "secret", "ledger"});
        // 253: built, after a journal that matched no state of the load
        // was put aside (lost writes can leave the header neither the old
        // nor the planned one).
        if (b.status == 0 || b.status == 253) {
          EXPECT_EQ(c.status, 0) << first.out << c.out;
        } else {
          ++refused;
          EXPECT_TRUE(has(b.err, "code -302")) << b.err;
          EXPECT_TRUE(has(first.out, "verdict: records are missing")) << first.out;
          EXPECT_FALSE(has(first.out, "a rebuild is needed")) << first.out;
        }
      },
      true);
  std::printf("without syncs: %ld states tried of %lld, %ld refused by the build\n", states,
              static_cast<long long>(possible_), refused);
  EXPECT_GT(states, 50);
}

}  // namespace
