#include "platform/dos.h"

#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/dosnames.h"
#include "platform/process.h"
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

// The names of the current directory, sorted.
std::vector<std::string> entries() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool entry_is(const char* name, mode_t type) {
  struct stat st;
  return lstat(name, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

TEST_F(DosTest, LocksExcludeOtherOpensAndEndWithTheirProcess) {
  kvtest::write_text("db.dat", "records");
  const kvtest::bytes before = kvtest::read_file("db.dat");
  const int16_t update = dos_lock_take("db.dat", 0, true);
  ASSERT_GT(update, 0);
  // Another open of the file, in this process, under another spelling too.
  EXPECT_EQ(dos_lock_take("db.dat", 0, true), -2);
  EXPECT_EQ(dos_lock_take("DB.DAT", 0, false), -2);
  // Shared locks on another byte keep each other company.
  const int16_t seen1 = dos_lock_take("db.dat", 1, false), seen2 = dos_lock_take("db.dat", 1, false);
  EXPECT_GT(seen1, 0);
  EXPECT_GT(seen2, 0);
  EXPECT_EQ(dos_lock_take("db.dat", 1, true), -2);
  EXPECT_EQ(dos_lock_probe("db.dat", 1), 1);
  EXPECT_EQ(dos_lock_probe("db.dat", 2), 0);
  EXPECT_EQ(dos_locks_held(), 3);
  // Closing another handle of the file keeps the lock.
  dos_close(dos_open("db.dat"));
  EXPECT_EQ(dos_lock_take("db.dat", 0, true), -2);
  EXPECT_EQ(dos_lock_give(update), 0);
  EXPECT_EQ(dos_lock_give(update), -1);
  const int16_t again = dos_lock_take("db.dat", 0, true);
  EXPECT_GT(again, 0);
  for (int16_t id : {again, seen1, seen2}) EXPECT_EQ(dos_lock_give(id), 0);
  EXPECT_EQ(dos_locks_held(), 0);
  EXPECT_EQ(dos_lock_take("absent.dat", 0, true), -1);

  // A process killed while holding a lock holds it no longer.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c = dos_lock_take("db.dat", 0, true) > 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(dos_lock_take("db.dat", 0, true), -2);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  const int16_t after = dos_lock_take("db.dat", 0, true);
  EXPECT_GT(after, 0);
  dos_lock_give(after);
  // Nothing of the locks is on the disk.
  EXPECT_EQ(kvtest::read_file("db.dat"), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"db.dat"});
}

TEST_F(DosTest, LinksAreNeverMadeThroughAndFilesWinOverThem) {
  kvtest::write_text("data.i2", "file");
  ASSERT_EQ(symlink("nowhere", "DATA.I2"), 0);
  // Found without regard to case: the file, not the link, whatever the
  // directory's order.
  dos_handle h = dos_open("Data.I2");
  ASSERT_GE(h, 0);
  char buf[5] = {};
  EXPECT_EQ(dos_read(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf), "file");
  dos_close(h);
  h = dos_create("Data.I2");
  EXPECT_GE(h, 0);
  dos_close(h);
  // The link's own name: never created through, nor made new over.
  EXPECT_EQ(dos_create("DATA.I2"), -1);
  EXPECT_EQ(dos_create_new("DATA.I2", nullptr), -1);
  // A dangling link of another spelling alone: a file is made under the name.
  ASSERT_EQ(symlink("elsewhere", "ONLY.X"), 0);
  h = dos_create("only.x");
  EXPECT_GE(h, 0);
  dos_close(h);
  EXPECT_TRUE(entry_is("only.x", S_IFREG));
  // A replace puts the file in the link's place and leaves its target alone.
  kvtest::write_text("target", "keep");
  ASSERT_EQ(symlink("target", "ix.i1"), 0);
  kvtest::write_text("ix.i1.tmp", "new");
  EXPECT_EQ(dos_replace("ix.i1.tmp", "ix.i1"), 0);
  EXPECT_TRUE(entry_is("ix.i1", S_IFREG));
  EXPECT_EQ(kvtest::read_file("target"), (kvtest::bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(entry_is("nowhere", S_IFREG));
  EXPECT_FALSE(entry_is("elsewhere", S_IFREG));
}

TEST_F(DosTest, MissingNamesCostNoScanEachAndChangesOfOthersAreSeen) {
  kvtest::write_text("present", "x");
  dos_names_forget();
  EXPECT_EQ(dos_open("absent0"), -1);
  const long scans = dos_names_scans();
  for (int i = 1; i < 200; i++) EXPECT_EQ(dos_open(("absent" + std::to_string(i)).c_str()), -1);
  EXPECT_EQ(dos_names_scans(), scans);
  // Files this layer makes and removes keep the listing up to date.
  dos_close(dos_create("made"));
  EXPECT_EQ(dos_remove("MADE"), 0);
  EXPECT_EQ(dos_open("absent1"), -1);
  EXPECT_EQ(dos_names_scans(), scans);
  // A file made by someone else is found: the folder's times moved (past the
  // clock's granularity), or a lock between processes was taken, after which
  // nothing cached is trusted.
  usleep(30000);
  kvtest::write_text("Other", "y");
  dos_handle h = dos_open("OTHER");
  EXPECT_GE(h, 0);
  dos_close(h);
  EXPECT_EQ(dos_open("LATER"), -1);
  kvtest::write_text("later", "z");
  const int16_t lock = dos_lock_take("present", 0, true);
  EXPECT_GT(lock, 0);
  h = dos_open("LATER");
  EXPECT_GE(h, 0);
  dos_close(h);
  dos_lock_give(lock);
}

TEST_F(DosTest, FilesTheUserMayOnlyReadOpenForReading) {
  kvtest::write_text("ro", "text");
  ASSERT_EQ(chmod("ro", 0444), 0);
  dos_handle h = dos_open_read("RO");
  ASSERT_GE(h, 0);
  char buf[5] = {};
  EXPECT_EQ(dos_read(h, buf, 4), 4);
  EXPECT_EQ(dos_write_at(h, 0, "x", 1), -1);
  dos_close(h);
  if (geteuid() != 0) {
    EXPECT_EQ(dos_open("ro"), -1);
  }
  EXPECT_EQ(dos_open_read("absent"), -1);
  EXPECT_EQ(dos_open_handles(), 0);
}

}  // namespace

TEST(CpuCount, CountsOnlyTheCpusTheProcessMayUse) {
  cpu_set_t was;
  ASSERT_EQ(sched_getaffinity(0, sizeof(was), &was), 0);
  EXPECT_EQ(dos_cpu_count(), CPU_COUNT(&was));
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const int16_t narrowed = dos_cpu_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof(was), &was), 0);
  EXPECT_EQ(narrowed, 1);
}
