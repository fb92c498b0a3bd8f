// A load's journal undoes its own append and nothing else: other writers of
// the data file (the accounting package appends at dh_end and then updates
// the header), copies put back, another data set or an old journal in its
// place, a journal that contradicts itself, a load through a link, and
// names that are no journal at all. In every state that the load itself
// cannot have left, the data file stays as it is and the journal is kept
// aside under a name of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/db/dbopen.h"
#include "kvutil/kvutil.h"
#include "platform/dos.h"
#include "tests/kvutil/kvutil_support.h"

namespace {

namespace fs = std::filesystem;
using kvtest::bytes;
using kvtest::has;
using kvtest::kvutil_with;
using kvtest::read_file;
using kvtest::run_kvgen;
using kvtest::run_kvutil;
using kvtest::run_result;

// The records that the header counts (those before dh_end), as stored.
std::vector<bytes> counted_bodies(const std::string& dat = "ledger.dat") {
  const bytes b = read_file(dat);
  const auto end = static_cast<size_t>(kvtest::df_get32(b, kvtest::dh_at::end));
  std::vector<bytes> bodies;
  for (kvtest::stored_record& r : kvtest::stored_records(b))
    if (r.addr < end) bodies.push_back(std::move(r.body));
  return bodies;
}

std::vector<bytes> joined(std::vector<bytes> a, const std::vector<bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Appends the way the accounting package does, knowing nothing of journals:
// each record at dh_end, over whatever lies there, then the header's end
// and count. The file is changed in place (its inode stays).
void package_append(const std::vector<bytes>& bodies) {
  bytes b = read_file("ledger.dat");
  ASSERT_EQ(kvtest::df_get16(b, kvtest::dh_at::convert), 0);  // record headers in memory form
  auto at = static_cast<size_t>(kvtest::df_get32(b, kvtest::dh_at::end));
  for (const bytes& body : bodies) {
    const size_t next = at + 8 + body.size();
    if (b.size() < next) b.resize(next);
    std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 8), 0);
    b[at] = static_cast<uint8_t>(body.size());  // rhd_lng, then no lock and no stamp
    b[at + 1] = static_cast<uint8_t>(body.size() >> 8);
    std::copy(body.begin(), body.end(), b.begin() + static_cast<long>(at + 8));
    at = next;
  }
  kvtest::df_patch32(b, kvtest::dh_at::end, static_cast<int32_t>(at));
  kvtest::df_patch32(
      b, kvtest::dh_at::numrecs,
      kvtest::df_get32(b, kvtest::dh_at::numrecs) + static_cast<int32_t>(bodies.size()));
  kvtest::write_file("ledger.dat", b);
}

// A journal with its checksum made anew after a change.
void reseal(bytes* journal) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i + 4 < journal->size(); ++i) h = (h ^ (*journal)[i]) * 16777619u;
  for (int i = 0; i < 4; ++i)
    (*journal)[journal->size() - 4 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
}

void put32(bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class journal_binding : public kvtest::six_ledger {
 public:  // for the states' makers in the tests
  using six_ledger::before_;
  void SetUp() override {
    six_ledger::SetUp();
    ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "next.csv"}).status, 0);
    const std::vector<bytes> all = kvtest::stored_bodies("ledger.dat");
    package_bodies_.assign(all.end() - 2, all.end());
    ours_.assign(after_bodies_.begin() + 6, after_bodies_.end());
    kvtest::restore_dir(before_);
  }

  // The load killed with its records on the disk and the header as it was.
  void kill_before_the_header() {
    run_result r = kvutil_with("kill:sync:3", {"load", "secret", "ledger", "more.csv"});
    ASSERT_EQ(r.status, 128 + 9) << r.err;
    ASSERT_TRUE(undo_pending());
  }

  std::vector<bytes> package_bodies_;
  std::vector<bytes> ours_;  // the records of more.csv
};

// The load killed at each of its writes and syncs, then the package's
// append: whatever the load left, the package's records and every record
// committed before stay, a journal it left is kept aside (status 253), and
// the database is sound after the build.
TEST_F(journal_binding, PackageAppendAfterAKilledLoadIsKept) {
  int kept = 0;
  for (const char* kind : {"write", "sync"}) {
    for (int n = 1; n <= 40; ++n) {
      const std::string fault = std::string("kill:") + kind + ":" + std::to_string(n);
      SCOPED_TRACE(fault);
      kvtest::restore_dir(before_);
      run_result r = kvutil_with(fault, {"load", "secret", "ledger", "more.csv"});
      if (r.status == 0) break;
      ASSERT_EQ(r.status, 128 + 9) << r.err;
      const bool whole = kvtest::file_size("ledger.jnl") == journal_size;
      const std::vector<bytes> had = counted_bodies();
      package_append(package_bodies_);

      run_result look = run_kvutil({"check", "secret", "ledger"});
      EXPECT_EQ(has(look.err, "ledger.jnl: note: the data file was changed after the load"), whole)
          << look.err;
      run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
      EXPECT_EQ(b.status, whole ? 253 : 0) << b.err;
      EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
      EXPECT_EQ(kvtest::file_exists("ledger.jnl.stale-1"), whole);
      kept += whole;
      EXPECT_TRUE(had == before_bodies_ || had == after_bodies_) << had.size();
      // Whole records of the killed load that the package did not write
      // over lie behind its end; the build takes the file as it is.
      const std::vector<bytes> now = counted_bodies(), kept_records = joined(had, package_bodies_);
      ASSERT_GE(now.size(), kept_records.size());
      EXPECT_TRUE(std::equal(kept_records.begin(), kept_records.end(), now.begin()));
      EXPECT_TRUE(std::equal(now.begin() + static_cast<long>(kept_records.size()), now.end(),
                             ours_.end() - static_cast<long>(now.size() - kept_records.size())));
      run_result c = run_kvutil({"check", "secret", "ledger"});
      EXPECT_EQ(c.status, 0) << c.out << c.err;
    }
  }
  EXPECT_GE(kept, 5);
}

// States another hand left after a load was killed, the journal still
// there: nothing of the data file is cut or rewritten, the journal is kept
// aside once (never over an earlier one), and the work goes on.
TEST_F(journal_binding, JournalThatMatchesNoLoadIsKeptAsideAndNothingCut) {
  struct state {
    const char* what;
    void (*make)(journal_binding* t);
  };
  const state states[] = {
      {"another data set of the same dictionary and password in its place",
       [](journal_binding* t) {
         t->kill_before_the_header();
         ASSERT_EQ(run_kvgen({"create", "-ti", "ledger", "secret", "twin"}).status, 0);
         kvtest::write_text("twin.csv", kvtest::rows(500, 5));
         ASSERT_EQ(run_kvutil({"load", "secret", "twin", "twin.csv"}).status, 0);
         ASSERT_EQ(std::rename("twin.dat", "ledger.dat"), 0);
       }},
      {"an old journal put back after later loads committed",
       [](journal_binding* t) {
         t->kill_before_the_header();
         const bytes journal = read_file("ledger.jnl");
         ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
         ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "more.csv"}).status, 0);
         ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "next.csv"}).status, 0);
         kvtest::write_file("ledger.jnl", journal);
       }},
      {"a copy put back (in place) after the load was killed",
       [](journal_binding* t) {
         ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "next.csv"}).status, 0);
         const bytes copy = read_file("ledger.dat");
         kvtest::restore_dir(t->before_);
         t->kill_before_the_header();
         kvtest::write_file("ledger.dat", copy);
       }},
      {"a journal whose old size is below its old end of records",
       [](journal_binding* t) {
         t->kill_before_the_header();
         bytes journal = read_file("ledger.jnl");
         // 100 bytes below the end of records of the old header (at 36 + 24).
         put32(&journal, 24, static_cast<uint32_t>(kvtest::df_get32(journal, 60) - 100));
         reseal(&journal);
         kvtest::write_file("ledger.jnl", journal);
       }},
      {"a journal whose planned end is below its old size",
       [](journal_binding* t) {
         t->kill_before_the_header();
         bytes journal = read_file("ledger.jnl");
         put32(&journal, 28, static_cast<uint32_t>(t->before_.at("ledger.dat").size() - 1));
         reseal(&journal);
         kvtest::write_file("ledger.jnl", journal);
       }},
      {"a file of another program under the journal's name",
       [](journal_binding*) { kvtest::write_text("ledger.jnl", "not a journal of a load\n"); }},
  };
  for (const state& s : states) {
    SCOPED_TRACE(s.what);
    kvtest::restore_dir(before_);
    s.make(this);
    const bytes journal = read_file("ledger.jnl");
    const long size = kvtest::file_size("ledger.dat");
    const std::vector<bytes> had = counted_bodies();
    kvtest::write_text("ledger.jnl.stale-1", "kept before\n");

    run_result look = run_kvutil({"dump", "secret", "ledger"});
    EXPECT_EQ(look.status, 0) << look.err;
    EXPECT_TRUE(has(look.err, "ledger.jnl: note: ")) << look.err;
    run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
    EXPECT_EQ(b.status, 253) << b.err;
    EXPECT_TRUE(has(b.err, "Load journal ledger.jnl kept aside as ledger.jnl.stale-2: code -341"))
        << b.err;
    EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
    EXPECT_EQ(kvtest::read_file("ledger.jnl.stale-2"), journal);
    EXPECT_EQ(kvtest::file_size("ledger.dat"), size);
    // The build takes the file as it is: whole records behind dh_end too.
    const std::vector<bytes> now = counted_bodies();
    EXPECT_TRUE(now == had || now == joined(had, ours_)) << had.size() << " " << now.size();
    run_result again = run_kvgen({"build", "-a", "secret", "ledger"});
    EXPECT_EQ(again.status, 0) << again.err;  // reported once
    std::remove("ledger.jnl.stale-1");
    std::remove("ledger.jnl.stale-2");
  }
}

// Another program that only opened the database after the load was killed
// (its count of users and status word rewritten, no record) changes nothing
// of what the journal undoes.
TEST_F(journal_binding, OpenerOfTheFileChangesNothingOfTheUndo) {
  kill_before_the_header();
  bytes dat = read_file("ledger.dat");
  kvtest::df_patch16(dat, kvtest::dh_at::numuser, 1);
  kvtest::df_patch16(dat, kvtest::dh_at::stat, 1);
  kvtest::write_file("ledger.dat", dat);
  run_result look = run_kvutil({"check", "secret", "ledger"});
  EXPECT_TRUE(has(look.err, "read here as undone")) << look.err;
  EXPECT_EQ(read_file("ledger.dat"), dat);
  ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
  EXPECT_EQ(kvtest::file_size("ledger.dat"), static_cast<long>(before_.at("ledger.dat").size()));
  EXPECT_TRUE(counted_bodies() == before_bodies_);
}

// The load itself is the other writer when a copy is put back: it keeps the
// journal aside, says so, and appends to the copy as it is.
TEST_F(journal_binding, LoadOverACopyPutBackKeepsTheJournalAsideAndAppends) {
  ASSERT_EQ(run_kvutil({"load", "secret", "ledger", "next.csv"}).status, 0);
  const bytes copy = read_file("ledger.dat");
  kvtest::restore_dir(before_);
  kill_before_the_header();
  kvtest::write_file("ledger.dat", copy);
  run_result r = run_kvutil({"load", "secret", "ledger", "more.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err,
                  "kvutil: ledger.jnl: kept aside as ledger.jnl.stale-1: the data file was "
                  "changed after the load stopped"))
      << r.err;
  EXPECT_TRUE(counted_bodies() == joined(joined(before_bodies_, package_bodies_), ours_));
  ASSERT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  EXPECT_EQ(run_kvutil({"check", "secret", "ledger"}).status, 0);
}

// A load through a symbolic link writes its journal beside the file it
// writes: a build in that file's folder undoes it, and so does the next
// load through the link; nothing is left beside the link.
TEST_F(journal_binding, LoadThroughALinkKeepsItsJournalBesideTheFile) {
  fs::create_directory("by");
  ASSERT_EQ(symlink("../ledger.dat", "by/ledger.dat"), 0);
  const fs::path home = fs::current_path();
  fs::current_path("by");
  run_result r = kvutil_with("kill:sync:3", {"load", "secret", "ledger", "../more.csv"});
  ASSERT_EQ(r.status, 128 + 9) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status("ledger.jnl")));
  fs::current_path(home);
  EXPECT_TRUE(undo_pending());
  EXPECT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  EXPECT_TRUE(counted_bodies() == before_bodies_);
  EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));

  fs::current_path("by");
  r = kvutil_with("kill:sync:3", {"load", "secret", "ledger", "../more.csv"});
  ASSERT_EQ(r.status, 128 + 9) << r.err;
  run_result next = run_kvutil({"load", "secret", "ledger", "../next.csv"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status("ledger.jnl")));
  fs::current_path(home);
  EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
  EXPECT_TRUE(counted_bodies() == joined(before_bodies_, package_bodies_));
  EXPECT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  EXPECT_EQ(run_kvutil({"check", "secret", "ledger"}).status, 0);
}

// Something that is no regular file under the journal's name is named by
// every command, with what to do, and nothing is written; once it is moved
// away the database works again.
TEST_F(journal_binding, JournalNameThatIsNoFileIsNamedAndNothingChanges) {
  struct odd {
    const char* what;
    const char* words;
    void (*make)(const char* name);
  };
  const odd odds[] = {
      {"a folder", "Is a directory", [](const char* n) { fs::create_directory(n); }},
      {"a named pipe", "Is a named pipe", [](const char* n) { ASSERT_EQ(mkfifo(n, 0644), 0); }},
      {"a dangling link", "Is a symbolic link",
       [](const char* n) { ASSERT_EQ(symlink("nowhere", n), 0); }},
      {"a link to /dev/null", "Is a symbolic link",
       [](const char* n) { ASSERT_EQ(symlink("/dev/null", n), 0); }},
  };
  kvtest::write_text("x.dd", "id l\nname c 10\nkeys\n1: id\n");
  const std::map<std::string, bytes> files = kvtest::dir_files();
  for (const odd& o : odds) {
    SCOPED_TRACE(o.what);
    o.make("ledger.jnl");
    o.make("x.jnl");
    const std::string named = std::string("kvutil: ledger.jnl: ") + o.words + ": ";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"check", "secret", "ledger"},
          std::vector<std::string>{"load", "secret", "ledger", "more.csv"},
          std::vector<std::string>{"dump", "secret", "ledger"},
          std::vector<std::string>{"salvage", "secret", "ledger", "saved"}}) {
      run_result r = run_kvutil(words);
      EXPECT_NE(r.status, 0) << words[0];
      EXPECT_TRUE(has(r.err, named) && has(r.err, "move it out of the way")) << r.err;
    }
    run_result b = run_kvgen({"build", "-a", "secret", "ledger"});
    EXPECT_EQ(b.status, 255);
    EXPECT_TRUE(has(b.err, "code -340")) << b.err;
    run_result c = run_kvgen({"create", "-ti", "x", "pw", "x"});
    EXPECT_EQ(c.status, 255);
    EXPECT_TRUE(has(c.err, "code -340")) << c.err;
    EXPECT_TRUE(kvtest::dir_files() == files);
    fs::remove("ledger.jnl");
    fs::remove("x.jnl");
  }
  EXPECT_EQ(run_kvgen({"build", "-a", "secret", "ledger"}).status, 0);
  EXPECT_EQ(run_kvgen({"create", "-ti", "x", "pw", "x"}).status, 0);
}

// A load undone at once (its records' sync failed) leaves the count of the
// users that have the database open as it was.
TEST_F(journal_binding, UndoneLoadKeepsTheCountOfOtherUsers) {
  const int16_t slot = db_open("ledger", "w", "secret", "s", "r");
  ASSERT_GE(slot, 0);
  ASSERT_EQ(kvtest::df_get16(read_file("ledger.dat"), kvtest::dh_at::numuser), 1);
  run_result r = kvutil_with("fail:sync:3", {"load", "secret", "ledger", "more.csv"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "the load was undone")) << r.err;
  EXPECT_EQ(kvtest::df_get16(read_file("ledger.dat"), kvtest::dh_at::numuser), 1);
  EXPECT_EQ(db_close(slot), 1);
  EXPECT_EQ(kvtest::df_get16(read_file("ledger.dat"), kvtest::dh_at::numuser), 0);
  EXPECT_TRUE(counted_bodies() == before_bodies_);
}

// The last write of a load, the header's user count at the close, fails
// after the commit: the records are in, and the load says so with status 0.
TEST_F(journal_binding, FailureAfterTheCommitIsAWarning) {
  dos_fault_reset();
  ASSERT_EQ(ku_load({"secret", "ledger", "more.csv"}), 0);
  const long writes = dos_calls(dos_op_write);
  dos_fault_reset();
  kvtest::restore_dir(before_);
  run_result r =
      kvutil_with("fail:write:" + std::to_string(writes), {"load", "secret", "ledger", "more.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "warning: the records are in, but closing the database failed")) << r.err;
  EXPECT_TRUE(has(r.err, "3 records appended")) << r.err;
  EXPECT_FALSE(kvtest::file_exists("ledger.jnl"));
  EXPECT_TRUE(counted_bodies() == after_bodies_);
}

}  // namespace
