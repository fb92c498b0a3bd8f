#include "platform/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/dosnames.h"
#include "platform/process.h"
#include "platform/stamp.h"
#include "tests/support/dbfolder.h"
#include "tests/support/fixture.h"

namespace {

class DosTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dos_fault_reset();
    dos_clock_ahead(0);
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

// Areas of whole pages, in large pages or small: zeros, writable to the
// last byte, and null when a fault says so, the same for both.
TEST_F(DosTest, PageAreasAreZerosAndFailWhenAFaultSaysSo) {
  for (auto* alloc : {&dos_alloc_pages, &dos_alloc_small_pages}) {
    for (size_t size : {size_t{1}, size_t{4096} + 1, dos_large_page + 4096 + 1}) {
      auto* area = static_cast<unsigned char*>(alloc(size));
      ASSERT_NE(area, nullptr) << size;
      EXPECT_TRUE(std::all_of(area, area + size, [](unsigned char b) { return b == 0; }));
      area[size - 1] = 0xFF;
      dos_free_pages(area, size);
    }
    EXPECT_EQ(alloc(0), nullptr);
    dos_fault_fail(dos_op_alloc, 1);
    EXPECT_EQ(alloc(dos_large_page), nullptr);
    void* area = alloc(dos_large_page);
    EXPECT_NE(area, nullptr);
    dos_free_pages(area, dos_large_page);
    dos_fault_reset();
  }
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

// A directory, a pipe or a socket in a file's place is refused by every
// open at once, before any lock: a pipe opened to be read would otherwise
// wait for a writer for ever (the alarm ends the test if one does).
TEST_F(DosTest, OnlyRegularFilesOpenAndNothingWaits) {
  ASSERT_EQ(mkdir("sub", 0700), 0);
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s/sock", dir_.path().c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  alarm(20);
  for (const char* name : {"sub", "pipe", "PIPE", "sock"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dos_open(name), -1);
    EXPECT_EQ(dos_last_error(), dos_err_not_file);
    EXPECT_EQ(dos_open_read(name), -1);
    EXPECT_EQ(dos_create(name), -1);
    EXPECT_EQ(dos_lock_take(name, 0, true), -1);
    EXPECT_EQ(dos_lock_take(name, 0, false), -1);
    EXPECT_EQ(dos_last_error(), dos_err_not_file);
    EXPECT_EQ(dos_lock_probe(name, 0), -1);
    std::string host = name;  // a host path: in its own case
    std::transform(host.begin(), host.end(), host.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(dos_open_stream((dir_.path() + "/" + host).c_str()), nullptr);
    EXPECT_EQ(dos_last_error(), dos_err_not_file);
    dos_forget_cached(name);
  }
  alarm(0);
  // What the system holds of a file goes; its bytes stay.
  kvtest::write_file("FILE", kvtest::bytes{1, 2, 3});
  dos_forget_cached("file");
  dos_forget_cached("missing");
  EXPECT_EQ(kvtest::read_file("FILE"), (kvtest::bytes{1, 2, 3}));
  close(sock);
  EXPECT_EQ(dos_open_handles(), 0);
  EXPECT_EQ(dos_locks_held(), 0);
}

// The reason of a failed open tells a missing file from a lack of handles
// from any other refusal.
TEST_F(DosTest, AFailedOpenKeepsItsReason) {
  kvtest::write_text("here", "x");
  ASSERT_EQ(mkdir("folder", 0755), 0);
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  EXPECT_EQ(dos_open("absent"), -1);
  EXPECT_EQ(dos_last_error(), dos_err_not_found);
  EXPECT_STREQ(dos_last_reason(), "No such file or directory");  // the system's words
  EXPECT_EQ(dos_lock_take("absent", 0, true), -1);
  EXPECT_EQ(dos_last_error(), dos_err_not_found);
  EXPECT_EQ(dos_open_stream("folder"), nullptr);
  EXPECT_EQ(dos_last_error(), dos_err_not_file);
  EXPECT_STREQ(dos_last_reason(), "Is a directory");
  EXPECT_EQ(dos_open("pipe"), -1);
  EXPECT_STREQ(dos_last_reason(), "not a regular file");  // no errno: this layer's words
  dos_set_handle_limit(0);
  EXPECT_EQ(dos_open("here"), -1);
  EXPECT_EQ(dos_last_error(), dos_err_no_handles);
  EXPECT_STREQ(dos_last_reason(), "too many open files");
  dos_set_handle_limit(dos_max_handles - dos_std_handles);
  dos_fault_fail(dos_op_open, 1);
  EXPECT_EQ(dos_open("here"), -1);
  EXPECT_EQ(dos_last_error(), dos_err_refused);
  EXPECT_STREQ(dos_last_reason(), "the system refused");
  dos_handle h = dos_open("here");
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_last_error(), dos_err_refused);  // a success leaves it
  dos_close(h);
  EXPECT_STREQ(dos_error_text(dos_err_no_handles), "too many open files");
}

// A write that fails or falls short keeps the system's words for it, as an
// open does: a real file-size limit, a full disk and a refusal made by
// faults, a failed sync.
TEST_F(DosTest, AFailedWriteKeepsItsReason) {
  const char data[10] = {};
  dos_handle h = dos_create("w");
  ASSERT_GE(h, 0);
  dos_fault_short_write(1, 3);
  EXPECT_EQ(dos_write_at(h, 0, data, 10), 3);
  EXPECT_STREQ(dos_last_write_reason(), "No space left on device");
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(dos_write_at(h, 0, data, 10), -1);
  EXPECT_STREQ(dos_last_write_reason(), "the system refused");
  dos_fault_fail(dos_op_sync, 1);
  EXPECT_EQ(dos_sync(h), -1);
  EXPECT_STREQ(dos_last_write_reason(), "the system refused");

  dos_ignore_file_limit();
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t past = dos_write_at(h, 5000, data, 10);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  EXPECT_EQ(past, 0);  // a write beyond the limit: as a full disk, nothing written
  EXPECT_STREQ(dos_last_write_reason(), "File too large");
  EXPECT_EQ(dos_write_at(h, 0, data, 10), 10);
  EXPECT_STREQ(dos_last_write_reason(), "File too large");  // a success leaves it
  dos_close(h);

  // Each thread has its own: a new one has seen no failure.
  const char* fresh = "unset";
  const int16_t t = dos_thread_start(
      [](void* arg) { *static_cast<const char**>(arg) = dos_last_write_reason(); }, &fresh, 0);
  ASSERT_GT(t, 0);
  ASSERT_EQ(dos_thread_join(t), 0);
  EXPECT_EQ(fresh, nullptr);
}

// A program started with its standard streams closed: they are held, so a
// file it opens gets a number of its own, and the streams still fail as
// closed ones do.
TEST_F(DosTest, ClosedStandardStreamsAreHeldAndStillFail) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    dos_hold_standard_streams();
    const int fd = ::open("f", O_RDWR | O_CREAT, 0644);
    char c = 'x';
    int bad = 0;
    if (fd <= 2) bad |= 1;
    if (::write(1, &c, 1) != -1 || errno != EBADF) bad |= 2;
    if (::read(0, &c, 1) != -1 || errno != EBADF) bad |= 4;
    if (::fcntl(2, F_GETFD) == -1) bad |= 8;  // an open one is left as it is
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kvtest::file_size("f"), 0);
}

// A pinned name reaches only its file: another file put in its place, or a
// link, is refused, and while a pin holds no other open follows a link.
TEST_F(DosTest, APinnedNameReachesOnlyItsFile) {
  kvtest::write_text("db.dat", "mine");
  kvtest::write_text("other", "theirs");
  ASSERT_EQ(symlink("other", "link"), 0);
  struct stat st;
  ASSERT_EQ(stat("db.dat", &st), 0);
  dos_pin_file("DB.DAT", st.st_dev, st.st_ino);
  dos_handle h = dos_open("db.dat");
  EXPECT_GE(h, 0);
  dos_close(h);
  const int16_t lock = dos_lock_take("db.dat", 0, true);
  EXPECT_GT(lock, 0);
  dos_lock_give(lock);
  EXPECT_EQ(dos_open("link"), -1);  // no link followed at all
  ASSERT_EQ(rename("db.dat", "kept"), 0);
  ASSERT_EQ(rename("other", "db.dat"), 0);
  EXPECT_EQ(dos_open("db.dat"), -1);
  EXPECT_EQ(dos_last_error(), dos_err_not_pinned);
  EXPECT_EQ(dos_open_read("DB.DAT"), -1);
  EXPECT_EQ(dos_lock_take("db.dat", 0, true), -1);
  ASSERT_EQ(unlink("db.dat"), 0);
  ASSERT_EQ(symlink("kept", "db.dat"), 0);  // a link to the very file
  EXPECT_EQ(dos_open("db.dat"), -1);
  EXPECT_EQ(dos_last_error(), dos_err_not_file);
  dos_pin_file(nullptr, 0, 0);
  h = dos_open("db.dat");
  EXPECT_GE(h, 0);  // links are followed again
  dos_close(h);
}

// A file past 2 GiB: its size in full, though 32-bit seeks cannot reach it.
TEST_F(DosTest, SizeReachesPastTwoGigabytes) {
  kvtest::write_text("big", "x");
  const off_t size = (off_t{1} << 31) + 10;
  ASSERT_EQ(truncate("big", size), 0);
  dos_handle h = dos_open("big");
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_size(h), size);
  EXPECT_EQ(dos_seek(h, 0, dos_seek_end), -1);
  dos_close(h);
  EXPECT_EQ(dos_size(h), -1);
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
  const int16_t seen1 = dos_lock_take("db.dat", 1, false),
                seen2 = dos_lock_take("db.dat", 1, false);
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

TEST_F(DosTest, ExactNamesNeverMeetAnotherSpelling) {
  ASSERT_EQ(mkdir("Sub", 0755), 0);
  kvtest::write_text("Sub/DB.I1.TMP", "other");
  // The folder is found without regard to case, the name itself is not.
  dos_handle h = dos_create_exact("sub/db.i1.tmp", nullptr);
  ASSERT_GE(h, 0);
  dos_close(h);
  EXPECT_TRUE(entry_is("Sub/db.i1.tmp", S_IFREG));
  EXPECT_EQ(dos_create_exact("sub/db.i1.tmp", nullptr), -1);  // it exists now
  EXPECT_EQ(dos_replace_exact("sub/db.i1.tmp", "sub/db.i1"), 0);
  EXPECT_TRUE(entry_is("Sub/db.i1", S_IFREG));
  EXPECT_EQ(dos_remove_exact("sub/db.i1.tmp"), 0);  // never there (any more)
  EXPECT_EQ(dos_replace_exact("sub/db.i1.tmp", "sub/db.i1"), -1);
  EXPECT_EQ(kvtest::read_file("Sub/DB.I1.TMP"), (kvtest::bytes{'o', 't', 'h', 'e', 'r'}));
  // Only a regular file is removed: a link (and what it points to) and a
  // folder stay.
  ASSERT_EQ(symlink("DB.I1.TMP", "Sub/link.tmp"), 0);
  ASSERT_EQ(mkdir("Sub/dir.tmp", 0755), 0);
  EXPECT_EQ(dos_remove_exact("sub/link.tmp"), -1);
  EXPECT_EQ(dos_remove_exact("sub/dir.tmp"), -1);
  EXPECT_TRUE(entry_is("Sub/link.tmp", S_IFLNK));
  EXPECT_TRUE(entry_is("Sub/dir.tmp", S_IFDIR));
  EXPECT_EQ(dos_remove_exact("sub/DB.I1.TMP"), 0);
  EXPECT_FALSE(kvtest::file_exists("Sub/DB.I1.TMP"));
  dos_fault_fail(dos_op_delete, 1);
  EXPECT_EQ(dos_remove_exact("sub/db.i1"), -1);
  EXPECT_TRUE(entry_is("Sub/db.i1", S_IFREG));
}

TEST_F(DosTest, NameFilesCountsDistinctFilesOfEverySpelling) {
  EXPECT_EQ(dos_name_files("db.dat"), 0);
  kvtest::write_text("db.dat", "a");
  EXPECT_EQ(dos_name_files("DB.DAT"), 1);
  ASSERT_EQ(symlink("db.dat", "Db.dat"), 0);   // the same file
  ASSERT_EQ(symlink("nowhere", "dB.dat"), 0);  // no file at all
  EXPECT_EQ(dos_name_files("db.dat"), 1);
  kvtest::write_text("DB.dat", "b");
  EXPECT_EQ(dos_name_files("db.dat"), 2);
  EXPECT_EQ(dos_name_files("no-such-folder/db.dat"), -1);
}

void count_up(void* arg) { ++*static_cast<int*>(arg); }

TEST_F(DosTest, ThreadsStartJoinAndMayBeRefused) {
  int runs[3] = {};
  int16_t ids[3];
  for (int i = 0; i < 3; ++i) {
    ids[i] = dos_thread_start(count_up, &runs[i], i == 0 ? 0 : size_t{64} << 10);
    ASSERT_GE(ids[i], 1) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dos_thread_join(ids[i]), 0) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runs[i], 1) << i;
  EXPECT_EQ(dos_thread_join(ids[0]), -1);  // joined already
  dos_fault_reset();
  dos_fault_fail(dos_op_thread, 2);
  const int16_t first = dos_thread_start(count_up, &runs[0], 0);
  EXPECT_GE(first, 1);
  EXPECT_EQ(dos_thread_start(count_up, &runs[1], 0), -1);
  EXPECT_EQ(dos_calls(dos_op_thread), 2);
  EXPECT_EQ(dos_thread_join(first), 0);
  EXPECT_EQ(runs[0], 2);
  EXPECT_EQ(runs[1], 1);
}

// Each thread makes, finds in another spelling, replaces and removes files of
// its own in one folder, while the last one keeps forgetting the listings:
// every lookup and update of the shared listings happens at the same time as
// others (the race checker's build sees any that is not under their lock).
struct name_round {
  int thread = 0;
  bool forgets = false;
  int wrong = 0;
};

void names_round(void* arg) {
  auto* r = static_cast<name_round*>(arg);
  for (int i = 0; i < 40; i++) {
    if (r->forgets) {
      dos_names_forget();
      continue;
    }
    char upper[32], lower[32], made[32], spelt[32];
    std::snprintf(upper, sizeof upper, "T%d_%d", r->thread, i);
    std::snprintf(lower, sizeof lower, "t%d_%d", r->thread, i);
    std::snprintf(made, sizeof made, "T%d_%d.new", r->thread, i);
    std::snprintf(spelt, sizeof spelt, "t%d_%d.NEW", r->thread, i);
    const dos_handle h = dos_create(upper);
    if (h < 0) {
      ++r->wrong;
      continue;
    }
    dos_close(h);
    r->wrong += dos_exists(lower) != 1;
    const dos_handle m = dos_create_new(made, nullptr);
    if (m >= 0) dos_close(m);
    r->wrong += m < 0 || dos_replace(spelt, lower) != 0;
    r->wrong += dos_remove(lower) != 0 || dos_exists(upper) != 0;
  }
}

TEST_F(DosTest, NameListingsServeSeveralThreadsAtOnce) {
  constexpr int threads = 5;
  name_round rounds[threads];
  int16_t ids[threads];
  for (int t = 0; t < threads; t++) {
    rounds[t].thread = t;
    rounds[t].forgets = t == threads - 1;
    ids[t] = dos_thread_start(names_round, &rounds[t], 0);
    ASSERT_GE(ids[t], 1) << t;
  }
  for (int t = 0; t < threads; t++) {
    EXPECT_EQ(dos_thread_join(ids[t]), 0) << t;
    EXPECT_EQ(rounds[t].wrong, 0) << "thread " << t;
  }
  EXPECT_TRUE(kvtest::dir_files().empty());
}

TEST_F(DosTest, MissingNamesCostNoScanEachAndChangesOfOthersAreSeen) {
  kvtest::write_text("present", "x");
  // Every listing counts as read within the tick of its folder's latest
  // change, however slowly the machine runs this test.
  dos_clock_ahead(-int64_t{3600} * 1000000000);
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
  // A file made by someone else is found: the folder's times moved, or a
  // lock between processes was taken, after which no listing is trusted
  // that such a change could have left looking current. The times are moved here by hand: made within one tick of the
  // clock, the file would leave them as they were, whatever the machine's
  // load.
  kvtest::write_text("Other", "y");
  const timespec moved[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ".", moved, 0), 0);
  dos_handle h = dos_open("OTHER");
  EXPECT_GE(h, 0);
  dos_close(h);
  EXPECT_EQ(dos_open("LATER"), -1);
  // The folder changed just before the listing was read, so another
  // process may have changed it again within the same tick of its times:
  // the lock alone has the listing read afresh, though nothing changed.
  const long seen = dos_names_scans();
  int16_t lock = dos_lock_take("present", 0, true);
  EXPECT_GT(lock, 0);
  EXPECT_EQ(dos_open("LATER"), -1);
  EXPECT_EQ(dos_names_scans(), seen + 1);
  dos_lock_give(lock);
  kvtest::write_text("later", "z");
  lock = dos_lock_take("present", 0, true);
  EXPECT_GT(lock, 0);
  h = dos_open("LATER");
  EXPECT_GE(h, 0);
  dos_close(h);
  dos_lock_give(lock);
}

// A listing read long after its folder's latest change survives a lock:
// any later change moves the folder's times. One this layer updated itself
// does not, since another process may have changed the folder in the tick
// of that change.
TEST_F(DosTest, SettledListingsOutliveALockAndStillSeeChanges) {
  kvtest::write_text("present", "x");
  dos_names_forget();
  dos_clock_ahead(int64_t{60} * 1'000'000'000);
  EXPECT_EQ(dos_open("ABSENT"), -1);
  const long read = dos_names_scans();
  int16_t lock = dos_lock_take("present", 0, true);
  ASSERT_GT(lock, 0);
  EXPECT_EQ(dos_open("ABSENT"), -1);
  EXPECT_EQ(dos_names_scans(), read);
  dos_lock_give(lock);
  // Made by someone else: the folder's times move (set by hand, so that no
  // tick of the clock can hide it).
  kvtest::write_text("Absent", "y");
  const timespec moved[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ".", moved, 0), 0);
  lock = dos_lock_take("present", 0, true);
  ASSERT_GT(lock, 0);
  dos_handle h = dos_open("ABSENT");
  EXPECT_GE(h, 0);
  dos_close(h);
  dos_lock_give(lock);
  EXPECT_EQ(dos_names_scans(), read + 1);
  // The layer's own change keeps the listing current but unsettled.
  dos_close(dos_create("mine"));
  EXPECT_EQ(dos_open("ABSENT2"), -1);
  EXPECT_EQ(dos_names_scans(), read + 1);
  lock = dos_lock_take("present", 0, true);
  ASSERT_GT(lock, 0);
  EXPECT_EQ(dos_open("ABSENT2"), -1);
  EXPECT_EQ(dos_names_scans(), read + 2);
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

TEST_F(DosTest, SyncAndCutAreCountedAndFailedAndACutNeverLengthens) {
  dos_handle h = dos_create("f");
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_write(h, "0123456789", 10), 10);
  EXPECT_EQ(dos_sync(h), 0);
  EXPECT_EQ(dos_sync_folder("f"), 0);
  EXPECT_EQ(dos_sync_folder("absent/f"), -1);
  EXPECT_EQ(dos_truncate(h, 4), 0);
  EXPECT_EQ(dos_truncate(h, 8), 0);
  EXPECT_EQ(kvtest::file_size("f"), 4);
  EXPECT_EQ(dos_calls(dos_op_sync), 3);
  EXPECT_EQ(dos_calls(dos_op_truncate), 2);

  dos_fault_fail(dos_op_sync, 1);
  EXPECT_EQ(dos_sync(h), -1);
  EXPECT_EQ(dos_sync_folder("f"), 0);
  dos_fault_fail(dos_op_sync, 1);
  EXPECT_EQ(dos_sync_folder("f"), -1);
  dos_fault_fail(dos_op_truncate, 1);
  EXPECT_EQ(dos_truncate(h, 1), -1);
  EXPECT_EQ(kvtest::file_size("f"), 4);
  dos_close(h);
  EXPECT_EQ(dos_sync(h), -1);
  EXPECT_EQ(dos_truncate(h, 0), -1);
}

// The child's status: 'k' when killed by SIGKILL, else its exit code.
int child_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? 'k' : -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DosTest, StopKillsBeforeTheNthCallOrInterruptsAndCarriesOn) {
  pid_t pid = fork();
  if (pid == 0) {
    dos_handle h = dos_create("killed");
    dos_fault_stop(dos_op_write, 2, dos_stop::kill);
    dos_write(h, "a", 1);
    dos_write(h, "b", 1);  // never carried out
    _exit(0);
  }
  EXPECT_EQ(child_status(pid), 'k');
  EXPECT_EQ(kvtest::read_file("killed"), kvtest::bytes{'a'});

  pid = fork();
  if (pid == 0) {
    dos_catch_interrupt();
    dos_handle h = dos_create("interrupted");
    const bool before = dos_interrupted();
    dos_fault_stop(dos_op_write, 1, dos_stop::interrupt);
    const bool wrote = dos_write(h, "c", 1) == 1;
    _exit(!before && wrote && dos_interrupted() ? 3 : 4);
  }
  EXPECT_EQ(child_status(pid), 3);
  EXPECT_EQ(kvtest::read_file("interrupted"), kvtest::bytes{'c'});

  // Without the catch, Ctrl-C ends the process as usual.
  pid = fork();
  if (pid == 0) {
    dos_catch_interrupt();
    dos_default_interrupt();
    dos_fault_stop(dos_op_write, 1, dos_stop::interrupt);
    dos_write(dos_create("ended"), "d", 1);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

// The files a power cut leaves in each of its states, as "kept|new" (new
// "-" when its folder entry was lost).
std::set<std::string> power_states(const std::string& log) {
  const kvtest::folder left = kvtest::dir_files();
  std::set<std::string> seen;
  const int64_t count = dos_power_states(log.c_str());
  EXPECT_GT(count, 0);
  for (int64_t s = 0; s < count; ++s) {
    kvtest::restore_dir(left);
    EXPECT_EQ(dos_power_apply(log.c_str(), s), 0) << s;
    const kvtest::bytes kept = kvtest::read_file("kept"), made = kvtest::read_file("new");
    seen.insert(std::string(kept.begin(), kept.end()) + "|" +
                (kvtest::file_exists("new") ? std::string(made.begin(), made.end()) : "-"));
  }
  return seen;
}

TEST_F(DosTest, PowerCutLosesWhatNoSyncKept) {
  const std::string log = dir_.path() + ".power";
  const std::string a(600, 'A'), b(600, 'B'), c(4, 'C');
  for (bool holes : {false, true}) {
    for (const char* f : {"kept", "new"}) std::remove(f);
    pid_t pid = fork();
    if (pid == 0) {
      dos_fault_power(dos_op_write, 5, log.c_str(), holes);
      dos_handle h = dos_create("kept");
      dos_write_at(h, 0, a.data(), 600);
      dos_sync(h);
      dos_sync_folder("kept");
      dos_write_at(h, 600, b.data(), 600);  // crosses the sector at 1024
      dos_write_at(h, 0, c.data(), 4);
      dos_handle n = dos_create("new");
      dos_write(n, "N", 1);
      dos_write(n, "X", 1);  // the cut comes first
      _exit(0);
    }
    ASSERT_EQ(child_status(pid), 'k');
    const std::string zeros(596, '\0');
    const std::set<std::string> expected =
        holes ? std::set<std::string>{
                    // Any run of the writes lost, the lengths kept.
                    c + a.substr(4) + b + "|N", c + a.substr(4) + b + std::string("|\0", 2), c + a.substr(4) + b + "|-",
                    c + zeros + b + "|N", a + std::string(600, '\0') + "|N",
                    c + a.substr(4) + std::string(600, '\0') + "|N", a + b + "|N",
                    std::string(1200, '\0') + "|N", c + std::string(1196, '\0') + "|N", "|-"}
              : std::set<std::string>{
                    // Either write lost or both, the first torn at its
                    // sector; the new file's bytes and its folder entry.
                    c + a.substr(4) + b + "|N", c + a.substr(4) + "|N", a + b + "|N", a + "|N",
                    a + b.substr(0, 424) + "|N", c + a.substr(4) + b + "|", c + a.substr(4) + b + "|-"};
    const std::set<std::string> seen = power_states(log);
    for (const std::string& one : expected)
      EXPECT_EQ(seen.count(one), 1u) << holes << " " << one.size();
    if (!holes) {
      EXPECT_EQ(seen.size(), 5u * 3u) << "kept: 5 states, new: 3";
    }
    for (const std::string& one : seen) {
      const size_t bar = one.find('|');
      if (!holes) {
        EXPECT_GE(bar, 600u);  // the synced write stays
      }
      // The length stays, or the file with its folder entry.
      if (holes) {
        EXPECT_TRUE(bar == 1200u || bar == 0u) << bar;
      }
    }
  }
  std::remove(log.c_str());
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
