// DOS file and memory services on a POSIX host.
//
// Handles are numbered as under DOS (the standard streams take 0..4, files get
// 5 and up) and map onto host descriptors. The handle limit is enforced here,
// not by the host, so that the engine meets the same scarcity it met on DOS.
#include "platform/dos.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/dosnames.h"
#include "platform/powercut.h"

namespace {

struct open_file {
  int fd = -1;  // -1: the handle is free
  std::string name;
};

// Index i holds DOS handle dos_std_handles + i. The table, and the short-write
// count, are used by one thread at a time (a build's workers reach files too).
std::vector<open_file> handles;  // guarded by: table_mutex
std::recursive_mutex table_mutex;
// Changed under table_mutex; the limit test before an open reads it without.
std::atomic<int> open_count{0};
int handle_limit = dos_max_handles - dos_std_handles;  // guarded by: build start/join

// Counted from any thread: the counts are atomic, arming happens between calls.
struct fault_state {
  std::atomic<long> calls{0};
  std::atomic<long> fail_at{0};  // 0: disarmed
  std::atomic<bool> persistent{false};
  std::atomic<long> stop_at{0};  // 0: disarmed
};
fault_state faults[dos_op_count];  // atomic members
std::atomic<bool> any_fault{false};

long short_at = 0;               // guarded by: table_mutex
bool short_persistent = false;   // guarded by: table_mutex
uint16_t short_bytes = 0;        // guarded by: table_mutex
long write_calls_for_short = 0;  // guarded by: table_mutex

// Set by a test before the writes it watches.
dos_write_observer observer = nullptr;  // guarded by: build start/join
void* observer_context = nullptr;       // guarded by: build start/join

std::atomic<dos_stop> stop_how{dos_stop::kill};

void refresh_any_fault() {
  bool any = short_at != 0;
  for (const auto& f : faults) any = any || f.fail_at != 0 || f.stop_at != 0;
  any_fault = any;
}

// An armed stop of this call: the kill ends the process before the call
// reaches the system; the interrupt is delivered and the call goes on.
void stop_here(fault_state& f) {
  f.stop_at = 0;
  if (stop_how == dos_stop::power) dos_power_cut();
  if (stop_how == dos_stop::kill) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached: SIGKILL cannot be caught
  }
  ::kill(::getpid(), SIGINT);
}

// Counts the call and tells whether an armed fault makes it fail.
bool should_fail(dos_op op) {
  fault_state& f = faults[op];
  const long calls = ++f.calls;
  if (!any_fault) return false;
  if (f.stop_at != 0 && calls == f.stop_at) stop_here(f);
  const long at = f.fail_at;
  return at != 0 && (calls == at || (f.persistent && calls > at));
}

void power_from_environment(dos_op op, long nth) {
  const char* log = std::getenv("KAVEL_POWER_LOG");
  const char* holes = std::getenv("KAVEL_POWER_HOLES");
  if (log != nullptr) dos_fault_power(op, nth, log, holes != nullptr && *holes == '1');
}

// KAVEL_FAULT=HOW:KIND:N, read once at start-up (see dos.h).
void arm_from_environment() {
  const char* text = std::getenv("KAVEL_FAULT");
  if (text == nullptr) return;
  static const char* const kinds[] = {"open",   "create", "read", "write",  "seek", "delete",
                                      "rename", "alloc",  "lock", "thread", "sync", "truncate"};
  static_assert(std::size(kinds) == dos_op_count, "a name for every kind, in dos_op order");
  std::string how, kind, rest = text;
  for (std::string* part : {&how, &kind}) {
    size_t colon = rest.find(':');
    if (colon == std::string::npos) return;
    *part = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  char* end = nullptr;
  const long nth = std::strtol(rest.c_str(), &end, 10);
  if (rest.empty() || *end != '\0' || nth <= 0) return;
  for (int k = 0; k < dos_op_count; ++k) {
    if (kind != kinds[k]) continue;
    const auto op = static_cast<dos_op>(k);
    if (how == "kill") dos_fault_stop(op, nth, dos_stop::kill);
    if (how == "interrupt") dos_fault_stop(op, nth, dos_stop::interrupt);
    if (how == "fail") dos_fault_fail(op, nth);
    if (how == "full" && op == dos_op_write) dos_fault_short_write(nth, 0);
    if (how == "power") power_from_environment(op, nth);
  }
  if (how == "power" && kind == "exit") power_from_environment(dos_op_write, 0);
}

[[maybe_unused]] const bool armed_at_start = (arm_from_environment(), true);

open_file* lookup(dos_handle h) {
  int i = h - dos_std_handles;
  if (i < 0 || i >= static_cast<int>(handles.size()) || handles[i].fd < 0) return nullptr;
  return &handles[i];
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

dos_handle enter(int fd, std::string name) {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  size_t i = 0;
  while (i < handles.size() && handles[i].fd >= 0) ++i;
  if (i == handles.size()) handles.emplace_back();
  handles[i].fd = fd;
  handles[i].name = std::move(name);
  ++open_count;
  return static_cast<dos_handle>(dos_std_handles + static_cast<int>(i));
}

// The reason of this thread's last failed open or lock take; the engine's
// workers open files too, each for its own caller.
thread_local int16_t last_error = dos_err_none;
// The system's errno behind it, 0 when the refusal was this layer's own (an
// injected fault, the handle limit, a file that is not a regular one).
thread_local int last_errno = 0;

int16_t fail_with(int16_t reason, int e = 0) {
  last_error = reason;
  last_errno = e;
  return -1;
}

// This thread's last write, sync or cut that failed or fell short: the
// system's errno, 0 for a failure this layer made (an injected fault).
thread_local bool write_failed = false;
thread_local int write_errno = 0;

int32_t write_failure(int e, int32_t result) {
  write_failed = true;
  write_errno = e;
  return result;
}

int16_t reason_of(int e) {
  switch (e) {
    case ENOENT: return dos_err_not_found;
    case ENOTDIR: return dos_err_no_path;
    case EMFILE:
    case ENFILE: return dos_err_no_handles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY: return dos_err_access;
    case ELOOP:  // a link where none may be followed
    case ENXIO:  // a pipe without a reader, a device without its unit
    case EISDIR:
    case ENODEV: return dos_err_not_file;
    default: return dos_err_refused;
  }
}

// The file an open under pinned_name must reach (dos_pin_file); while one is
// pinned no open follows a link. Set before any file is opened, so the
// workers of a build only read it.
std::string pinned_name;  // guarded by: build start/join
bool pinned = false;      // guarded by: build start/join
dev_t pinned_device = 0;  // guarded by: build start/join
ino_t pinned_inode = 0;   // guarded by: build start/join

bool is_pinned_name(const char* name) {
  return pinned && strcasecmp(name, pinned_name.c_str()) == 0;
}

// Opens path without blocking and keeps it only when it is a regular file:
// an open of a pipe, or of some devices, would wait for ever for the other
// end, and none of them is a file. The descriptor, or -1 with last_error.
int open_regular_file(const char* name, const std::string& path, int flags) {
  if (pinned) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_with(reason_of(errno), errno);
  struct stat st;
  int16_t refused = dos_err_none;
  int refused_errno = 0;
  if (fstat(fd, &st) != 0) {
    refused_errno = errno;
    refused = reason_of(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = dos_err_not_file;
    if (S_ISDIR(st.st_mode)) refused_errno = EISDIR;
  } else if (is_pinned_name(name) && (st.st_dev != pinned_device || st.st_ino != pinned_inode)) {
    refused = dos_err_not_pinned;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    refused_errno = errno;
    refused = reason_of(errno);
  }
  if (refused != dos_err_none) {
    ::close(fd);
    return fail_with(refused, refused_errno);
  }
  return fd;
}

dos_handle open_with(dos_op op, const char* name, int flags) {
  if (should_fail(op) || name == nullptr) return fail_with(dos_err_refused);
  if (open_count >= handle_limit) return fail_with(dos_err_no_handles);
  const bool making = flags & O_CREAT;
  std::string path = dos_find_name(name, making);
  // A file is never made through a symbolic link: the link, or a dangling
  // one, could point anywhere, also outside the database's folder. Opening an
  // existing file follows links, so a data file the user linked opens.
  if (making) flags |= O_NOFOLLOW;
  const bool was_there = making && exists(path);
  int fd = open_regular_file(name, path, flags);
  if (fd < 0) return -1;
  if (making && !was_there) {
    dos_names_added(path);
    dos_power_note_create(path);
  }
  return enter(fd, path);
}

}  // namespace

dos_handle dos_open(const char* name) { return open_with(dos_op_open, name, O_RDWR); }

dos_handle dos_create(const char* name) { return open_with(dos_op_create, name, O_RDWR | O_CREAT); }

dos_handle dos_open_read(const char* name) { return open_with(dos_op_open, name, O_RDONLY); }

int16_t dos_close(dos_handle h) {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  open_file* f = lookup(h);
  if (!f) return -1;
  // The descriptor is gone whatever close says; an error (EINTR aside, after
  // which it is closed all the same) is a write the system could not keep.
  const bool failed = ::close(f->fd) != 0 && errno != EINTR;
  f->fd = -1;
  f->name.clear();
  --open_count;
  return failed ? -1 : 0;
}

namespace {

// Reads until length bytes, the end of the file or an error; offset -1 reads
// at the file's position and moves it.
//
// A positioned transfer shares no file position, so the table is held only
// to find the descriptor: the caller keeps the handle open until the
// transfer returns (the file registry pins it), and transfers of several
// threads run side by side.
int32_t read_from(dos_handle h, int64_t offset, void* buffer, uint16_t length) {
  std::unique_lock<std::recursive_mutex> hold(table_mutex);
  if (should_fail(dos_op_read)) return -1;
  open_file* f = lookup(h);
  if (!f) return -1;
  const int fd = f->fd;
  if (offset >= 0) hold.unlock();
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < length) {
    ssize_t n = offset < 0
                    ? ::read(fd, p + done, length - done)
                    : ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

// As read_from, for writes: the fault and short-write counts are shared by
// both kinds of write, as they are one kind of call to the system.
int32_t write_to(dos_handle h, int64_t offset, const void* buffer, uint16_t length) {
  std::unique_lock<std::recursive_mutex> hold(table_mutex);
  bool fail = should_fail(dos_op_write);
  open_file* f = lookup(h);
  if (fail || !f) return write_failure(0, -1);
  size_t want = length;
  if (short_at != 0) {
    ++write_calls_for_short;
    if (write_calls_for_short == short_at || (short_persistent && write_calls_for_short > short_at))
      want = short_bytes < length ? short_bytes : length;
  }
  int32_t at = static_cast<int32_t>(offset);
  const bool watched = observer || dos_power_armed();
  if (watched && offset < 0) at = static_cast<int32_t>(::lseek(f->fd, 0, SEEK_CUR));
  const int fd = f->fd;
  if (!f->name.empty()) dos_power_note_write(f->name, fd, at, buffer, want);
  // The observer and the power cut (tests) see the writes in the order they
  // happen.
  if (offset >= 0 && !watched) hold.unlock();
  size_t done = 0;
  bool full = false;  // a full disk or the file-size limit
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < want) {
    ssize_t n = offset < 0 ? ::write(fd, p + done, want - done)
                           : ::pwrite(fd, p + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    full = n < 0 && (errno == ENOSPC || errno == EFBIG);
    if (n < 0) write_failure(errno, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Cut short by a fault: as a full disk would.
  if (done == want && want < length) write_failure(ENOSPC, 0);
  // DOS reports a full disk as a write of fewer bytes, here none at all.
  if (done == 0 && want > 0) return full ? 0 : -1;
  if (observer && done > 0)
    observer(f->name.c_str(), at, static_cast<uint16_t>(done), observer_context);
  return static_cast<int32_t>(done);
}

}  // namespace

int32_t dos_read(dos_handle h, void* buffer, uint16_t length) {
  return read_from(h, -1, buffer, length);
}

int32_t dos_write(dos_handle h, const void* buffer, uint16_t length) {
  return write_to(h, -1, buffer, length);
}

int32_t dos_read_at(dos_handle h, int32_t offset, void* buffer, uint16_t length) {
  if (offset < 0) {
    should_fail(dos_op_read);  // counted like any other read
    return -1;
  }
  return read_from(h, offset, buffer, length);
}

int32_t dos_write_at(dos_handle h, int32_t offset, const void* buffer, uint16_t length) {
  if (offset < 0) {
    should_fail(dos_op_write);
    return -1;
  }
  return write_to(h, offset, buffer, length);
}

int32_t dos_seek(dos_handle h, int32_t offset, int16_t whence) {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  if (should_fail(dos_op_seek)) return -1;
  open_file* f = lookup(h);
  if (!f) return -1;
  int how = whence == dos_seek_end ? SEEK_END : SEEK_SET;
  off_t r = ::lseek(f->fd, offset, how);
  if (r < 0 || r > INT32_MAX) return -1;
  return static_cast<int32_t>(r);
}

int16_t dos_delete(const char* name) {
  if (should_fail(dos_op_delete) || name == nullptr) return -1;
  std::string path = dos_find_name(name, false);
  dos_power_note_delete(path);
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0) return -1;
  dos_names_removed(path);
  return 0;
}

int16_t dos_rename(const char* old_name, const char* new_name) {
  if (should_fail(dos_op_rename) || old_name == nullptr || new_name == nullptr) return -1;
  std::string from = dos_find_name(old_name, false);
  std::string to = dos_find_name(new_name, true);
  // DOS refuses to rename onto an existing file.
  if (exists(to)) return -1;
  dos_power_note_rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return -1;
  dos_names_removed(from);
  dos_names_added(to);
  return 0;
}

namespace {

// Open descriptors of the locks held; index i is lock id i + 1, -1 free.
// Locks are taken and given by the thread that opens the database.
std::vector<int> lock_fds;  // main thread only

// The lock's place: past every offset a 32-bit position can name.
off_t lock_offset(int32_t byte) { return (off_t{1} << 32) + byte; }

int open_for_lock(const char* name, int flags) {
  return open_regular_file(name, dos_find_name(name, false), flags);
}

}  // namespace

int16_t dos_lock_take(const char* name, int32_t byte, bool exclusive) {
  if (name == nullptr) return fail_with(dos_err_refused);
  if (should_fail(dos_op_lock)) return -2;
  int fd = exclusive ? open_for_lock(name, O_RDWR) : -1;
  // Only a descriptor open for writing can take an exclusive lock.
  if (fd < 0) {
    exclusive = false;
    fd = open_for_lock(name, O_RDONLY);
  }
  if (fd < 0) return -1;
  struct flock fl = {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = lock_offset(byte);
  fl.l_len = 1;
  // Locks of the open file description, not of the process: a second open
  // in this process conflicts, and no close of another handle drops it.
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return -2;
    return fail_with(e == ENOLCK ? dos_err_no_handles : reason_of(e), e);
  }
  size_t i = 0;
  while (i < lock_fds.size() && lock_fds[i] >= 0) ++i;
  if (i == lock_fds.size()) lock_fds.push_back(-1);
  lock_fds[i] = fd;
  // Whoever held the lock before may have made, removed or renamed files.
  dos_names_doubt();
  return static_cast<int16_t>(i + 1);
}

int16_t dos_lock_give(int16_t id) {
  if (id < 1 || id > static_cast<int>(lock_fds.size()) || lock_fds[id - 1] < 0) return -1;
  ::close(lock_fds[id - 1]);  // closing the description drops its lock
  lock_fds[id - 1] = -1;
  return 0;
}

int16_t dos_lock_probe(const char* name, int32_t byte) {
  if (name == nullptr) return -1;
  int fd = open_for_lock(name, O_RDONLY);
  if (fd < 0) return -1;
  struct flock fl = {};
  fl.l_type = F_WRLCK;  // conflicts with a lock of either kind
  fl.l_whence = SEEK_SET;
  fl.l_start = lock_offset(byte);
  fl.l_len = 1;
  int r = fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  if (r != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

int dos_locks_held() {
  int n = 0;
  for (int fd : lock_fds) n += fd >= 0;
  return n;
}

void dos_pause(uint16_t ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void* dos_alloc(size_t size) {
  if (should_fail(dos_op_alloc)) return nullptr;
  return std::malloc(size ? size : 1);
}

void dos_free(void* block) { std::free(block); }

void* dos_alloc_small_pages(size_t size) {
  if (should_fail(dos_op_alloc) || size == 0) return nullptr;
  void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return area == MAP_FAILED ? nullptr : area;
}

void* dos_alloc_pages(size_t size) {
  if (size < dos_large_page) return dos_alloc_small_pages(size);
  if (should_fail(dos_op_alloc)) return nullptr;
  // Mapped with a large page's worth to spare, and trimmed to start on one.
  const size_t span = size + dos_large_page;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + dos_large_page - 1) & ~(uintptr_t{dos_large_page} - 1);
  if (start > base) munmap(raw, start - base);
  const uintptr_t tail = base + span - (start + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(start + size), tail);
  auto* area = reinterpret_cast<void*>(start);
  madvise(area, size, MADV_HUGEPAGE);  // only a hint: small pages serve as well
  return area;
}

void dos_free_pages(void* area, size_t size) {
  if (area != nullptr && size > 0) munmap(area, size);
}

namespace {

struct thread_start {
  dos_thread_fn fn;
  void* arg;
};

void* thread_main(void* start) {
  thread_start what = *static_cast<thread_start*>(start);
  delete static_cast<thread_start*>(start);
  what.fn(what.arg);
  return nullptr;
}

// Started threads not yet joined; index i is id i + 1, and a slot whose
// flag is false is free.
std::vector<std::pair<pthread_t, bool>> threads;  // guarded by: threads_mutex
std::mutex threads_mutex;

}  // namespace

namespace {

// A thread's heap grows by mprotect, under the address-space lock that
// every page fault of every thread takes too; by the default step a build's
// threads, each making many small nodes and freeing large buffers (which
// hands the top of its heap back), grew and shrank their heaps thousands of
// times and spent a tenth of their time waiting on that lock. Heaps that
// grow and keep this much at a time do it a few dozen times; untouched
// pages of the step take no memory.
constexpr int heap_step = 16 << 20;
std::once_flag heap_step_set;

}  // namespace

int16_t dos_thread_start(dos_thread_fn fn, void* arg, size_t stack) {
  if (should_fail(dos_op_thread) || fn == nullptr) return -1;
#ifdef M_TOP_PAD
  std::call_once(heap_step_set, [] { mallopt(M_TOP_PAD, heap_step); });
#endif
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  if (stack > 0) {
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
    if (pthread_attr_setstacksize(&attr, stack) != 0) {
      pthread_attr_destroy(&attr);
      return -1;
    }
  }
  auto* start = new (std::nothrow) thread_start{fn, arg};
  pthread_t thread;
  const bool made = start != nullptr && pthread_create(&thread, &attr, thread_main, start) == 0;
  pthread_attr_destroy(&attr);
  if (!made) {
    delete start;
    return -1;
  }
  std::lock_guard<std::mutex> hold(threads_mutex);
  size_t i = 0;
  while (i < threads.size() && threads[i].second) ++i;
  if (i == threads.size()) threads.emplace_back();
  threads[i] = {thread, true};
  return static_cast<int16_t>(i + 1);
}

int16_t dos_thread_join(int16_t id) {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> hold(threads_mutex);
    if (id < 1 || id > static_cast<int>(threads.size()) || !threads[id - 1].second) return -1;
    thread = threads[id - 1].first;
    threads[id - 1].second = false;
  }
  return pthread_join(thread, nullptr) == 0 ? 0 : -1;
}

void dos_ignore_interrupt() { std::signal(SIGINT, SIG_IGN); }

namespace {

volatile std::sig_atomic_t interrupt_seen = 0;  // atomic: set by the signal handler

void note_interrupt(int) { interrupt_seen = 1; }

}  // namespace

void dos_catch_interrupt() {
  interrupt_seen = 0;
  struct sigaction sa = {};
  sa.sa_handler = note_interrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

bool dos_interrupted() { return interrupt_seen != 0; }

void dos_default_interrupt() { std::signal(SIGINT, SIG_DFL); }

int dos_open_handles() { return open_count; }

void dos_set_handle_limit(int limit) { handle_limit = limit; }

int dos_handle_limit() { return handle_limit; }

void dos_fault_fail(dos_op op, long nth, bool persistent) {
  if (op < 0 || op >= dos_op_count) return;
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  faults[op].fail_at = nth > 0 ? faults[op].calls + nth : 0;
  faults[op].persistent = persistent;
  refresh_any_fault();
}

void dos_fault_stop(dos_op op, long nth, dos_stop how) {
  if (op < 0 || op >= dos_op_count) return;
  for (auto& f : faults) f.stop_at = 0;
  stop_how = how;
  faults[op].stop_at = nth > 0 ? faults[op].calls + nth : 0;
  refresh_any_fault();
}

void dos_fault_short_write(long nth, uint16_t written, bool persistent) {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  write_calls_for_short = 0;
  short_at = nth > 0 ? nth : 0;
  short_bytes = written;
  short_persistent = persistent;
  refresh_any_fault();
}

void dos_fault_reset() {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  for (auto& f : faults) {
    f.calls = 0;
    f.fail_at = 0;
    f.persistent = false;
    f.stop_at = 0;
  }
  short_at = 0;
  short_persistent = false;
  write_calls_for_short = 0;
  refresh_any_fault();
}

long dos_calls(dos_op op) {
  if (op < 0 || op >= dos_op_count) return 0;
  return faults[op].calls;
}

void dos_set_write_observer(dos_write_observer obs, void* context) {
  observer = obs;
  observer_context = context;
}

const char* dos_getenv(const char* name) { return std::getenv(name); }

int16_t dos_last_error() { return last_error; }

const char* dos_last_reason() {
  return last_errno != 0 ? std::strerror(last_errno) : dos_error_text(last_error);
}

const char* dos_last_write_reason() {
  if (!write_failed) return nullptr;
  return write_errno != 0 ? std::strerror(write_errno) : dos_error_text(dos_err_refused);
}

const char* dos_error_text(int16_t reason) {
  switch (reason) {
    case dos_err_none: return "no error";
    case dos_err_not_found: return "file not found";
    case dos_err_no_path: return "path not found";
    case dos_err_no_handles: return "too many open files";
    case dos_err_access: return "access denied";
    case dos_err_not_file: return "not a regular file";
    case dos_err_not_pinned: return "not the file that was found";
    default: return "the system refused";
  }
}

void dos_pin_file(const char* name, uint64_t device, uint64_t inode) {
  pinned = name != nullptr;
  if (!pinned) return;
  pinned_name = name;
  pinned_device = static_cast<dev_t>(device);
  pinned_inode = static_cast<ino_t>(inode);
}

int16_t dos_pin_handed_file(const char* name) {
  const char* value = std::getenv(dos_handed_file_variable);
  if (value == nullptr) return 0;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // Inode 0 is no file's: a malformed value leaves it so.
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &end) != 2) device = inode = 0;
  dos_pin_file(name, device, inode);
  return 1;
}

int64_t dos_size(dos_handle h) {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  open_file* f = lookup(h);
  struct stat st;
  if (!f || fstat(f->fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::FILE* dos_open_stream(const char* path) {
  if (path == nullptr) return nullptr;
  int fd = open_regular_file(path, path, O_RDONLY);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    fail_with(reason_of(errno), errno);
    ::close(fd);
  }
  return f;
}

// ---- Replacing files whole -------------------------------------------------

namespace {

// Mode, owner and group of `like` onto the open file fd. The owner can only
// be given away by a privileged process; the group alone may still be set.
void take_attributes(int fd, const char* like) {
  struct stat st;
  if (like == nullptr || ::stat(dos_find_name(like, false).c_str(), &st) != 0) return;
  if (fchown(fd, st.st_uid, st.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  // After the owner: a change of owner may clear set-id bits.
  (void)!fchmod(fd, st.st_mode & 07777);
}

}  // namespace

namespace {

dos_handle create_new_at(const std::string& path, const char* like) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_with(reason_of(errno), errno);
  dos_names_added(path);
  dos_power_note_create(path);
  take_attributes(fd, like);
  return enter(fd, path);
}

int16_t replace_from(const std::string& from, const char* new_name) {
  std::string to = dos_find_name(new_name, true);
  dos_power_note_rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return -1;
  dos_names_removed(from);
  dos_names_added(to);
  return 0;
}

}  // namespace

dos_handle dos_create_new(const char* name, const char* like) {
  if (should_fail(dos_op_create) || name == nullptr) return fail_with(dos_err_refused);
  if (open_count >= handle_limit) return fail_with(dos_err_no_handles);
  return create_new_at(dos_find_name(name, true), like);
}

dos_handle dos_create_exact(const char* name, const char* like) {
  if (should_fail(dos_op_create) || name == nullptr) return fail_with(dos_err_refused);
  if (open_count >= handle_limit) return fail_with(dos_err_no_handles);
  return create_new_at(dos_exact_name(name), like);
}

dos_handle dos_create_unnamed(const char* name) {
  if (should_fail(dos_op_create) || name == nullptr) return fail_with(dos_err_refused);
  if (open_count >= handle_limit) return fail_with(dos_err_no_handles);
  const std::string path = dos_find_name(name, true);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_with(reason_of(errno), errno);
  // No name: a power cut has nothing of it to leave behind.
  return enter(fd, "");
}

int16_t dos_replace(const char* old_name, const char* new_name) {
  if (should_fail(dos_op_rename) || old_name == nullptr || new_name == nullptr) return -1;
  return replace_from(dos_find_name(old_name, false), new_name);
}

int16_t dos_replace_exact(const char* old_name, const char* new_name) {
  if (should_fail(dos_op_rename) || old_name == nullptr || new_name == nullptr) return -1;
  return replace_from(dos_exact_name(old_name), new_name);
}

int16_t dos_exists(const char* name) {
  if (name == nullptr) return -1;
  struct stat st;
  if (lstat(dos_find_name(name, false).c_str(), &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

int16_t dos_remove(const char* name) {
  if (should_fail(dos_op_delete) || name == nullptr) return -1;
  std::string path = dos_find_name(name, false);
  dos_power_note_delete(path);
  if (::unlink(path.c_str()) == 0) {
    dos_names_removed(path);
    return 0;
  }
  return errno == ENOENT ? 0 : -1;
}

int16_t dos_remove_exact(const char* name) {
  if (should_fail(dos_op_delete) || name == nullptr) return -1;
  const std::string path = dos_exact_name(name);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  if (!S_ISREG(st.st_mode)) return -1;
  dos_power_note_delete(path);
  if (::unlink(path.c_str()) != 0) return -1;
  dos_names_removed(path);
  return 0;
}

int16_t dos_name_files(const char* name) {
  if (name == nullptr) return -1;
  std::vector<std::string> paths;
  if (!dos_find_spellings(name, &paths)) return -1;
  std::vector<std::pair<dev_t, ino_t>> files;
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const auto file = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return static_cast<int16_t>(files.size() > 32767 ? 32767 : files.size());
}

int16_t dos_identity(dos_handle h, uint64_t* device, uint64_t* inode) {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  open_file* f = lookup(h);
  struct stat st;
  if (f == nullptr || ::fstat(f->fd, &st) != 0) return -1;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

dos_kind dos_kind_of(const char* name) {
  if (name == nullptr) return dos_kind::other;
  struct stat st;
  if (lstat(dos_find_name(name, false).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? dos_kind::none : dos_kind::other;
  if (S_ISREG(st.st_mode)) return dos_kind::regular;
  if (S_ISDIR(st.st_mode)) return dos_kind::directory;
  if (S_ISFIFO(st.st_mode)) return dos_kind::pipe;
  if (S_ISLNK(st.st_mode)) return dos_kind::link;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return dos_kind::device;
  if (S_ISSOCK(st.st_mode)) return dos_kind::socket;
  return dos_kind::other;
}

const char* dos_kind_text(dos_kind kind) {
  switch (kind) {
    case dos_kind::none: return "No such file or directory";
    case dos_kind::regular: return "Is a regular file";
    case dos_kind::directory: return "Is a directory";
    case dos_kind::pipe: return "Is a named pipe";
    case dos_kind::link: return "Is a symbolic link";
    case dos_kind::device: return "Is a device";
    case dos_kind::socket: return "Is a socket";
    case dos_kind::other: break;
  }
  return "Is not a regular file";
}

int32_t dos_reached_name(const char* name, char* out, int32_t size) {
  if (name == nullptr || out == nullptr || size <= 0) return -1;
  const std::string path = dos_find_name(name, false);
  std::string reached = name;
  struct stat st;
  if (!pinned && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return -1;
    reached = real;
    std::free(real);
  }
  if (reached.size() + 1 > static_cast<size_t>(size)) return -1;
  std::memcpy(out, reached.c_str(), reached.size() + 1);
  return static_cast<int32_t>(reached.size());
}

void dos_ignore_file_limit() { std::signal(SIGXFSZ, SIG_IGN); }

void dos_hold_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below are open.
    const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// ---- Making writes last ----------------------------------------------------

// As a positioned transfer, a sync holds the table only to find the
// descriptor (the caller keeps the handle open until it returns).
int16_t dos_sync(dos_handle h) {
  std::unique_lock<std::recursive_mutex> hold(table_mutex);
  if (should_fail(dos_op_sync)) return static_cast<int16_t>(write_failure(0, -1));
  open_file* f = lookup(h);
  if (!f) return -1;
  const int fd = f->fd;
  if (dos_power_armed() && !f->name.empty()) dos_power_note_sync(f->name);
  hold.unlock();
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : static_cast<int16_t>(write_failure(errno, -1));
}

void dos_sync_start(dos_handle h) {
  std::unique_lock<std::recursive_mutex> hold(table_mutex);
  open_file* f = lookup(h);
  if (!f) return;
  const int fd = f->fd;
  hold.unlock();
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void dos_forget_cached(const char* name) {
  if (name == nullptr) return;
  const std::string path = dos_find_name(name, false);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

int16_t dos_sync_folder(const char* name) {
  if (should_fail(dos_op_sync) || name == nullptr) return -1;
  const std::string path = dos_find_name(name, false);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  // A folder that cannot be synced at all (some file systems) keeps what it
  // is told as well as it can: only a failure of the disk is one here.
  const bool failed = r != 0 && errno != EINVAL && errno != EROFS;
  ::close(fd);
  if (!failed) dos_power_note_folder_sync(dir);
  return failed ? -1 : 0;
}

int16_t dos_truncate(dos_handle h, int32_t size) {
  std::lock_guard<std::recursive_mutex> hold(table_mutex);
  if (should_fail(dos_op_truncate) || size < 0) return -1;
  open_file* f = lookup(h);
  if (!f) return -1;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return -1;
  if (st.st_size <= size) return 0;
  if (!f->name.empty()) dos_power_note_truncate(f->name, f->fd, size);
  int r;
  do {
    r = ::ftruncate(f->fd, size);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}
