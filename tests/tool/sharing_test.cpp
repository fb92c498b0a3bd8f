// kvgen and the engine where more than one program and more than one user
// touch the files: builds started together, a build or an open killed while
// it holds the lock or is counted, symbolic links in the folder, files the
// user may only read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/db/dbopen.h"
#include "engine/kavel.h"
#include "platform/dos.h"
#include "tests/support/datafile.h"
#include "tests/support/dbfolder.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::bytes;
using kvtest::df_get16;
using kvtest::dir_files;
using kvtest::folder;
using kvtest::read_file;
using kvtest::run_result;
using args = std::vector<std::string>;
namespace dh_at = kvtest::dh_at;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

const args build_all = {"build", "-a", "secret", "ledger"};
const std::string refused = "Cannot open database 'ledger': code -110\n";

// A kvgen run started now or held at a gate; its standard error goes to a
// file of the scratch folder's parent, so that it is no file of the database.
class kvgen_run {
 public:
  // gate: a pipe, or null; the run starts when the pipe's write end closes.
  kvgen_run(const args& words, const int* gate) {
    char name[] = "/tmp/kavel-run-XXXXXX";
    int fd = mkstemp(name);
    err_name_ = name;
    pid_ = fork();
    if (pid_ == 0) {
      char c;
      if (gate != nullptr) {
        close(gate[1]);
        (void)!read(gate[0], &c, 1);
      }
      dup2(fd, 2);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      std::vector<char*> argv = {const_cast<char*>("kvgen"), const_cast<char*>("-s")};
      for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(nullptr);
      execv(KVGEN_PATH, argv.data());
      _exit(127);
    }
    close(fd);
  }
  ~kvgen_run() {
    if (pid_ > 0 && !done_) finish();
    std::remove(err_name_.c_str());
  }
  pid_t pid() const { return pid_; }
  // Waits for the run: its exit status (128 + signal when killed) and error text.
  run_result finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
    done_ = true;
    bytes err = read_file(err_name_);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "",
            std::string(err.begin(), err.end())};
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  std::string err_name_;
};

// The ledger with count records, built; before(): the same with the index
// files of a smaller ledger, which a build must replace.
class shared_ledger : public ::testing::Test {
 protected:
  kvtest::scratch_dir dir_;
  folder built_;
  folder before_;

  void make(int count) {
    kvtest::restore_dir({});
    ASSERT_TRUE(kvtest::make_ledger(KVFILL_PATH, count / 3));
    folder old_ix = dir_files();
    kvtest::restore_dir({});
    ASSERT_TRUE(kvtest::make_ledger(KVFILL_PATH, count));
    built_ = dir_files();
    before_ = built_;
    for (const char* f : {"ledger.i1", "ledger.i2", "ledger.i3"}) before_[f] = old_ix.at(f);
  }

  int16_t numuser() { return df_get16(read_file("ledger.dat"), dh_at::numuser); }
  int16_t stat_bits() { return df_get16(read_file("ledger.dat"), dh_at::stat); }
};

// Pairs of builds released at one moment: one builds, the other waits out
// its attempts at the lock and then builds after it or gives up with -110
// before writing anything. Either way the files end as one lone build leaves
// them. Small ledgers build within the attempts, large ones outlast them.
// One case for each size.
struct pair_size {
  const char* name;
  int records;
  int pairs;
};
const pair_size pair_sizes[] = {{"Small", 1500, 8}, {"Large", 80000, 4}};

class shared_ledger_pairs : public shared_ledger,
                            public ::testing::WithParamInterface<pair_size> {};

TEST_P(shared_ledger_pairs, TwoBuildsStartedTogetherNeverWriteAtOnce) {
  int waited = 0, gave_up = 0;
  const int count = GetParam().records;
  ASSERT_NO_FATAL_FAILURE(make(count));
  for (int pair = 0; pair < GetParam().pairs; pair++) {
    kvtest::restore_dir(before_);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    kvgen_run a(build_all, gate), b(build_all, gate);
    close(gate[0]);
    close(gate[1]);  // both start
    run_result ra = a.finish(), rb = b.finish();
    int built = 0;
    for (const run_result& r : {ra, rb}) {
      if (r.status == 0) {
        ++built;
      } else {
        EXPECT_EQ(r.status, 255) << count << " " << pair << r.err;
        EXPECT_NE(r.err.find(refused), std::string::npos) << count << " " << pair << r.err;
        ++gave_up;
      }
    }
    EXPECT_GE(built, 1) << count << " " << pair;
    waited += built == 2;
    // Header, records and every index file as a lone build leaves them, and
    // no temporary file left over.
    EXPECT_TRUE(dir_files() == built_) << count << " " << pair;
  }
  RecordProperty("pairs_both_built", waited);
  RecordProperty("builds_that_gave_up", gave_up);
}

std::string pair_size_name(const ::testing::TestParamInfo<pair_size>& size) {
  return size.param.name;
}

INSTANTIATE_TEST_SUITE_P(Sizes, shared_ledger_pairs, ::testing::ValuesIn(pair_sizes),
                         pair_size_name);

// A lock held by another open: the build makes its 9 attempts, pausing for
// real between them, then reports -110 having written nothing; once the
// lock is given back the build runs.
TEST_F(shared_ledger, BuildMeetingAHeldLockWaitsThenGivesUpWritingNothing) {
  ASSERT_NO_FATAL_FAILURE(make(600));
  kvtest::restore_dir(before_);
  const int16_t holder = db_open("ledger", "w", "secret", "e", "r");
  ASSERT_GE(holder, 0);
  const folder held = dir_files();
  const auto start = steady_clock::now();
  run_result r = kvtest::kvgen_s(build_all);
  const auto waited = steady_clock::now() - start;
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Fatal problem:\n " + refused + "\n");
  EXPECT_TRUE(dir_files() == held);
  // 8 pauses between 9 attempts: not a spin, whatever the machine.
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  RecordProperty(
      "wait_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  ASSERT_EQ(db_close(holder), 1);
  EXPECT_EQ(dos_locks_held(), 0);
  EXPECT_EQ(kvtest::kvgen_s(build_all).status, 0);
  EXPECT_TRUE(dir_files() == built_);
}

// Shared opens give the lock back after each update, so two of them in one
// process, and a build of another process between their steps, all work;
// the count they keep in the header stays right.
TEST_F(shared_ledger, SharedOpensInOneProcessWorkAlongsideABuild) {
  ASSERT_NO_FATAL_FAILURE(make(600));
  kvtest::restore_dir(before_);
  const int16_t a = db_open("ledger", "w", "secret", "s", "r");
  const int16_t b = db_open("ledger", "r", "secret", "s", "r");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(numuser(), 2);
  EXPECT_EQ(kvtest::kvgen_s(build_all).status, 0);
  for (int16_t n : {a, b, a}) {
    EXPECT_EQ(db_hold(n), 1) << n;
    EXPECT_EQ(db_ready_ix(n, 2), 1) << n;
    EXPECT_EQ(db_release(n), 1) << n;
  }
  EXPECT_EQ(db_close(b), 1);
  EXPECT_EQ(numuser(), 1);
  EXPECT_EQ(db_close(a), 1);
  EXPECT_EQ(numuser(), 0);
  EXPECT_EQ(stat_bits(), 0);
  EXPECT_EQ(dos_locks_held(), 0);
  EXPECT_TRUE(dir_files() == built_);
}

// A build killed while it holds the lock leaves none: the next open takes
// it at its first attempt, and the next build finishes the job.
TEST_F(shared_ledger, BuildKilledHoldingTheLockLeavesNoneBehind) {
  ASSERT_NO_FATAL_FAILURE(make(40000));
  kvtest::restore_dir(before_);
  {
    kvgen_run run(build_all, nullptr);
    // The temporary index files are made under the lock.
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    while (!kvtest::file_exists("ledger.i1.tmp") && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(kvtest::file_exists("ledger.i1.tmp"));
    kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.finish().status, 128 + SIGKILL);
  }
  dos_fault_reset();
  const int16_t n = db_open("ledger", "w", "secret", "s", "r");
  ASSERT_GE(n, 0);
  // One take of the update lock and one of the user's presence: no attempt
  // failed, so no pause was made.
  EXPECT_EQ(dos_calls(dos_op_lock), 2);
  EXPECT_EQ(db_close(n), 1);
  run_result again = kvtest::kvgen_s(build_all);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(dir_files() == built_);
}

// An open killed while it is counted leaves the header's user count raised;
// that count blocks nothing and is dropped by the next counted open.
TEST_F(shared_ledger, CountLeftByAKilledOpenBlocksNothing) {
  ASSERT_NO_FATAL_FAILURE(make(600));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c = db_open("ledger", "w", "secret", "s", "r") >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(numuser(), 1);
  ASSERT_NE(stat_bits() & ds_open, 0);

  run_result r = kvtest::kvgen_s(build_all);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(numuser(), 0);
  EXPECT_EQ(stat_bits(), 0);
  const int16_t n = db_open("ledger", "w", "secret", "s", "r");
  ASSERT_GE(n, 0);
  EXPECT_EQ(numuser(), 1);
  EXPECT_EQ(db_close(n), 1);
  EXPECT_EQ(numuser(), 0);
}

// ---- Symbolic links --------------------------------------------------------

bool is_link(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in a folder.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// db/ holds the database, out/ lies outside it, where links point.
class linked_ledger : public ::testing::Test {
 protected:
  kvtest::scratch_dir dir_;
  folder built_;

  void SetUp() override {
    fs::create_directory("out");
    fs::create_directory("db");
    fs::current_path("db");
    ASSERT_TRUE(kvtest::make_ledger(KVFILL_PATH, 400));
    built_ = dir_files();
  }
};

// Beside the real ledger.i2 a dangling link of another spelling: the build,
// under either spelling of the database name, rebuilds the real file and
// makes nothing where the link points.
TEST_F(linked_ledger, DanglingLinkOfAnotherSpellingIsNeverWrittenThrough) {
  ASSERT_EQ(symlink("../out/i2", "LEDGER.I2"), 0);
  for (const char* name : {"ledger", "LEDGER"}) {
    run_result r = kvtest::kvgen_s({"build", "-a", "secret", name});
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_TRUE(names_in("../out").empty()) << name;
    EXPECT_TRUE(is_link("LEDGER.I2")) << name;
    EXPECT_TRUE(is_regular("ledger.i2")) << name;
    EXPECT_TRUE(dir_files() == built_) << name;
  }
}

// A link standing in an index file's place is replaced by a regular file;
// what it pointed to stays as it was.
TEST_F(linked_ledger, LinkInAnIndexFilesPlaceIsReplacedAndItsTargetLeftAlone) {
  const bytes target = {'k', 'e', 'e', 'p'};
  kvtest::write_file("../out/target", target);
  std::remove("ledger.i2");
  ASSERT_EQ(symlink("../out/target", "ledger.i2"), 0);
  run_result r = kvtest::kvgen_s(build_all);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_regular("ledger.i2"));
  EXPECT_EQ(read_file("../out/target"), target);
  EXPECT_TRUE(dir_files() == built_);
}

// A data file that the user made a link to an existing file opens as usual:
// the build reads and updates the file through the link.
TEST_F(linked_ledger, DataFileLinkedToAnExistingFileOpens) {
  ASSERT_EQ(rename("ledger.dat", "../out/ledger.dat"), 0);
  ASSERT_EQ(symlink("../out/ledger.dat", "ledger.dat"), 0);
  kvtest::restore_dir(
      {{"ledger.dd", built_.at("ledger.dd")}, {"ledger.dat", built_.at("ledger.dat")}});
  run_result r = kvtest::kvgen_s(build_all);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_link("ledger.dat"));
  EXPECT_TRUE(dir_files() == built_);
  EXPECT_EQ(names_in("../out"), std::vector<std::string>{"ledger.dat"});
}

// create never makes a file through a link, dangling or not.
TEST(CreateThroughALink, IsRefusedWithACodeAndWritesNothingThere) {
  struct link_case {
    const char* link;  // the database file that is a dangling link
    const char* code;
  };
  const link_case cases[] = {{"x.dat", "code -306\n"}, {"x.i1", "code -200\n"}};
  for (const link_case& c : cases) {
    kvtest::scratch_dir dir;
    fs::create_directory("out");
    kvtest::write_text("x.dd", "id l\nname c 10\nkeys\n1: id\n2: name\n");
    ASSERT_EQ(symlink("out/made", c.link), 0);
    run_result r = kvtest::kvgen_s({"create", "-ti", "x", "pw", "x"});
    EXPECT_EQ(r.status, 255) << c.link;
    EXPECT_NE(r.err.find(c.code), std::string::npos) << c.link << r.err;
    EXPECT_TRUE(names_in("out").empty()) << c.link;
    std::vector<std::string> left = {"out", c.link, "x.dd"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in("."), left) << c.link;
  }
}

// ---- Files the user may only read ------------------------------------------

// As an ordinary user: root may read and write any file, so the tests that
// a file the user may only read is opened run as nobody when run as root.
constexpr uid_t nobody = 65534;

void hand_over_to_nobody(const std::string& dir) {
  if (geteuid() != 0) return;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
}

run_result kvgen_as_user(const args& words) {
  if (geteuid() != 0) return kvtest::kvgen_s(words);
  args line = {"--reuid=65534", "--regid=65534", "--clear-groups", KVGEN_PATH, "-s"};
  line.insert(line.end(), words.begin(), words.end());
  return kvtest::run_program("/usr/bin/setpriv", line, "setpriv");
}

TEST(ReadOnlyFiles, DictionaryTheUserMayOnlyReadCreates) {
  kvtest::scratch_dir dir;
  kvtest::write_file("ledger.dd", read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd"));
  ASSERT_EQ(chmod("ledger.dd", 0444), 0);
  ASSERT_NO_FATAL_FAILURE(hand_over_to_nobody(dir.path()));
  run_result r = kvgen_as_user({"create", "-ti", "ledger", "secret", "ledger"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kvtest::file_exists("ledger.dat"));
  EXPECT_EQ(kvgen_as_user(build_all).status, 0);
}

// A read-only medium: a private read-only bind mount of the folder. Only
// root may make one; other users run the test on files and a folder they
// may only read, which the system refuses to write the same way.
bool read_only_mount(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return false;
  // The current directory still lies on the mount below.
  return chdir(dir.c_str()) == 0;
}

TEST(ReadOnlyFiles, DictionaryOnAReadOnlyMediumCreates) {
  kvtest::scratch_dir dir;
  fs::create_directory("medium");
  kvtest::write_file("medium/ledger.dd",
                     read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd"));
  const std::string medium = dir.path() + "/medium";
  // The shell proves the medium read-only before it runs kvgen.
  run_result r = kvtest::run_program(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c",
       "mount --bind -o ro \"$0\" \"$0\" || exit 77; touch \"$0/probe\" 2>/dev/null && exit 78; "
       "exec \"$1\" -s create -ti \"$0/ledger\" secret ledger",
       medium, KVGEN_PATH},
      "unshare");
  if (r.status == 77 || (r.status == 1 && r.err.find("unshare") != std::string::npos))
    GTEST_SKIP() << "no read-only mount can be made here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kvtest::file_exists("ledger.dat"));
}

// A database on a read-only medium opens for reading, indexes included, and
// closes; nothing on the medium changes. 0: so; 77: no medium could be made.
TEST(ReadOnlyFiles, DatabaseOnAReadOnlyMediumOpensForReading) {
  kvtest::scratch_dir dir;
  ASSERT_TRUE(kvtest::make_ledger(KVFILL_PATH, 300));
  const folder before = dir_files();
  auto attempt = [&](bool mount_it) {
    pid_t pid = fork();
    if (pid == 0) {
      if (mount_it) {
        if (!read_only_mount(dir.path())) _exit(77);
      } else {
        for (const auto& [name, content] : before) chmod(name.c_str(), 0444);
        chmod(".", 0555);
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(76);
      }
      // The medium refuses writes.
      if (open("ledger.dat", O_RDWR) >= 0) _exit(75);
      int16_t n = db_open("ledger", "r", "secret", "s", "r");
      if (n < 0) _exit(10);
      if (db_hold(n) != 1 || db_ready_ix(n, 2) != 1 || db_release(n) != 1) _exit(11);
      if (db_begin_update(1) != kv_read_only) _exit(12);
      _exit(db_close(n) == 1 && dos_locks_held() == 0 ? 0 : 13);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  int status = geteuid() == 0 ? attempt(true) : 77;
  if (status == 77) {
    RecordProperty("medium", "files and folder the user may only read");
    status = attempt(false);
    chmod(".", 0755);
  } else {
    RecordProperty("medium", "read-only bind mount");
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(dir_files() == before);
}

}  // namespace
