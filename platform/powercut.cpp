// The power cut: the record of changes not yet made to last, its log, and
// the states it leaves (see powercut.h and dos.h).
//
// Log: "KVPC", then the holes flag (1 byte), then entries in the order
// made, each a kind byte, two 8-byte numbers and three strings (a 4-byte
// length and the bytes):
//   'w' write      offset, size before  path, bytes replaced, bytes written
//   't' truncate   new size, size before path, -, bytes cut off
//   'c' create     -, -                  path
//   'r' rename     -, target existed     from, to, the target's old bytes
//   'd' delete     -, -                  path, -, the file's bytes
#include "platform/powercut.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dos.h"

namespace {

struct change {
  char kind;
  int64_t a = 0, b = 0;
  std::string path, to, bytes;
};

// The notes come from any thread that writes (a build's workers too), so
// they are taken under the state's own lock; arming happens while no worker
// runs. Made at its first use: the fault settings are read from the
// environment while the program's statics are made.
struct power_state {
  std::mutex lock;
  std::atomic<bool> armed{false};
  bool holes = false;           // guarded by: lock
  std::string log_path;         // guarded by: lock
  std::vector<change> pending;  // guarded by: lock
};
power_state& power() {
  static power_state state;  // guarded by: its own lock (see power_state)
  return state;
}

bool is_file_change(const change& c) { return c.kind == 'w' || c.kind == 't'; }

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_all(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char piece[65536];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) bytes.append(piece, n);
  std::fclose(f);
  return bytes;
}

bool write_all(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string pread_all(int fd, off_t offset, size_t length) {
  std::string bytes(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes.data() + done, length - done, offset + off_t(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

off_t size_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

void put_number(std::string* out, int64_t v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string* out, const std::string& s) {
  const auto n = static_cast<uint32_t>(s.size());
  out->append(reinterpret_cast<const char*>(&n), sizeof n);
  out->append(s);
}

struct cursor {
  const std::string& s;
  size_t at = 0;
  bool ok = true;
  bool take(void* to, size_t n) {
    ok = ok && at + n <= s.size();
    if (ok) std::memcpy(to, s.data() + at, n);
    at += n;
    return ok;
  }
  int64_t number() {
    int64_t v = 0;
    take(&v, sizeof v);
    return v;
  }
  std::string text() {
    uint32_t n = 0;
    if (!take(&n, sizeof n) || at + n > s.size()) return ok = false, std::string();
    at += n;
    return s.substr(at - n, n);
  }
};

bool read_log(const char* path, std::vector<change>* changes, bool* with_holes) {
  const std::string s = read_all(path);
  if (s.size() < 5 || s.compare(0, 4, "KVPC") != 0) return false;
  *with_holes = s[4] != 0;
  cursor c{s, 5};
  while (c.ok && c.at < s.size()) {
    change x;
    c.take(&x.kind, 1);
    x.a = c.number();
    x.b = c.number();
    x.path = c.text();
    x.to = c.text();
    x.bytes = c.text();
    changes->push_back(std::move(x));
  }
  return c.ok;
}

void write_log() {
  std::lock_guard<std::mutex> hold(power().lock);
  power().armed = false;
  std::string out = "KVPC";
  out += power().holes ? '\1' : '\0';
  for (const change& c : power().pending) {
    out += c.kind;
    put_number(&out, c.a);
    put_number(&out, c.b);
    put_text(&out, c.path);
    put_text(&out, c.to);
    put_text(&out, c.bytes);
  }
  write_all(power().log_path, out);
}

// The program ended as it would: its status stays, the notes are written.
void cut_when_exiting() {
  if (power().armed) write_log();
}

// One file's unsynced writes and truncations, in order.
struct file_changes {
  std::string path;
  std::vector<const change*> list;
};

// A file's choices: which of its changes are lost, the last one kept
// perhaps torn. Without holes the system may store a file's writes in any
// order: any of them lost (every subset of a few, else a prefix or a single
// one), the last of a prefix torn at a sector; with holes, one run of them
// lost while the file keeps its length.
struct file_choice {
  std::vector<bool> lost;
  int64_t torn = -1;     // the write kept in part
  int64_t sectors = -1;  // of it, the whole sectors kept
};

// Up to this many changes, every subset of them may be lost.
constexpr int64_t every_subset = 8;

int64_t sector_cuts(const change& c) {
  if (c.kind != 'w') return 0;
  const auto length = static_cast<int64_t>(c.bytes.size());
  const int64_t first = c.a / 512 + 1, last = (c.a + length - 1) / 512;
  return last >= first ? last - first + 1 : 0;
}

std::vector<file_choice> choices_of(const file_changes& f, bool with_holes) {
  const auto n = static_cast<int64_t>(f.list.size());
  std::vector<file_choice> out{{std::vector<bool>(static_cast<size_t>(n)), -1, -1}};
  auto lose = [&](int64_t from, int64_t to) {
    file_choice c{std::vector<bool>(static_cast<size_t>(n)), -1, -1};
    for (int64_t i = from; i < to; i++) c.lost[static_cast<size_t>(i)] = true;
    return c;
  };
  if (with_holes) {
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = i + 1; j <= n; j++) out.push_back(lose(i, j));
    return out;
  }
  if (n <= every_subset) {
    for (uint32_t m = 1; m < (1u << n); m++) {
      file_choice c{std::vector<bool>(static_cast<size_t>(n)), -1, -1};
      for (int64_t i = 0; i < n; i++) c.lost[static_cast<size_t>(i)] = (m >> i) & 1;
      out.push_back(c);
    }
  } else {
    for (int64_t p = n - 1; p >= 0; p--) out.push_back(lose(p, n));
    for (int64_t i = 0; i + 1 < n; i++) out.push_back(lose(i, i + 1));
  }
  for (int64_t p = n; p > 0; p--)
    for (int64_t s = 0; s < sector_cuts(*f.list[static_cast<size_t>(p - 1)]); s++) {
      file_choice c = lose(p, n);
      c.torn = p - 1;
      c.sectors = s;
      out.push_back(c);
    }
  return out;
}

void replay(std::string* file, const change& c, int64_t sectors) {
  if (c.kind == 't') {
    if (static_cast<int64_t>(file->size()) > c.a) file->resize(static_cast<size_t>(c.a));
    return;
  }
  auto length = static_cast<int64_t>(c.bytes.size());
  if (sectors >= 0) length = (c.a / 512 + 1 + sectors) * 512 - c.a;
  if (static_cast<int64_t>(file->size()) < c.a + length)
    file->resize(static_cast<size_t>(c.a + length), '\0');
  file->replace(static_cast<size_t>(c.a), static_cast<size_t>(length), c.bytes, 0,
                static_cast<size_t>(length));
}

// The file as it was at its last sync: its changes taken back, last first.
void take_back(std::string* file, const change& c) {
  if (c.kind == 'w') {
    file->replace(static_cast<size_t>(c.a), c.to.size(), c.to);
  } else {
    file->resize(static_cast<size_t>(c.a), '\0');
    file->append(c.bytes);
  }
  file->resize(static_cast<size_t>(c.b), '\0');
}

bool apply_file(const file_changes& f, const file_choice& ch, bool with_holes) {
  struct stat st;
  if (::stat(f.path.c_str(), &st) != 0) return true;  // gone, its folder entry with it
  std::string file = read_all(f.path);
  const size_t left = file.size();
  for (size_t i = f.list.size(); i-- > 0;) take_back(&file, *f.list[i]);
  for (size_t i = 0; i < f.list.size(); i++)
    if (!ch.lost[i])
      replay(&file, *f.list[i], static_cast<int64_t>(i) == ch.torn ? ch.sectors : -1);
  // The length reached the disk, the bytes of the lost writes did not.
  if (with_holes && file.size() < left) file.resize(left, '\0');
  return write_all(f.path, file);
}

bool undo_entry(const change& c) {
  switch (c.kind) {
    case 'c': return ::unlink(c.path.c_str()) == 0 || errno == ENOENT;
    case 'd': return write_all(c.path, c.bytes);
    case 'r':
      if (::rename(c.to.c_str(), c.path.c_str()) != 0) return false;
      return c.b == 0 || write_all(c.to, c.bytes);
    default: return true;
  }
}

// The log's changes, split into each file's and the folder entries.
bool split(const char* log, std::vector<change>* all, std::vector<file_changes>* files,
           std::vector<const change*>* entries, bool* with_holes) {
  if (!read_log(log, all, with_holes)) return false;
  for (const change& c : *all) {
    if (!is_file_change(c)) {
      entries->push_back(&c);
      continue;
    }
    auto f = std::find_if(files->begin(), files->end(),
                          [&](const file_changes& x) { return x.path == c.path; });
    if (f == files->end()) f = files->insert(files->end(), file_changes{c.path, {}});
    f->list.push_back(&c);
  }
  return true;
}

}  // namespace

bool dos_power_armed() { return power().armed; }

void dos_power_note_write(const std::string& path, int fd, off_t offset, const void* data,
                          size_t length) {
  if (!power().armed || length == 0) return;
  std::lock_guard<std::mutex> hold(power().lock);
  const off_t size = size_of(fd);
  change c{'w', offset, size, path, "", std::string(static_cast<const char*>(data), length)};
  if (offset < size) c.to = pread_all(fd, offset, std::min<size_t>(length, size_t(size - offset)));
  power().pending.push_back(std::move(c));
}

void dos_power_note_truncate(const std::string& path, int fd, off_t size) {
  if (!power().armed) return;
  std::lock_guard<std::mutex> hold(power().lock);
  const off_t before = size_of(fd);
  if (before <= size) return;
  power().pending.push_back(
      {'t', size, before, path, "", pread_all(fd, size, size_t(before - size))});
}

void dos_power_note_sync(const std::string& path) {
  if (!power().armed) return;
  std::lock_guard<std::mutex> hold(power().lock);
  if (power().holes) return;
  std::erase_if(power().pending,
                [&](const change& c) { return is_file_change(c) && c.path == path; });
}

void dos_power_note_folder_sync(const std::string& folder) {
  if (!power().armed) return;
  std::lock_guard<std::mutex> hold(power().lock);
  if (power().holes) return;
  std::erase_if(power().pending, [&](const change& c) {
    return !is_file_change(c) && folder_of(c.kind == 'r' ? c.to : c.path) == folder;
  });
}

void dos_power_note_create(const std::string& path) {
  if (!power().armed) return;
  std::lock_guard<std::mutex> hold(power().lock);
  power().pending.push_back({'c', 0, 0, path, "", ""});
}

void dos_power_note_rename(const std::string& from, const std::string& to) {
  if (!power().armed) return;
  std::lock_guard<std::mutex> hold(power().lock);
  struct stat st;
  const bool existed = ::stat(to.c_str(), &st) == 0;
  power().pending.push_back({'r', 0, existed, from, to, existed ? read_all(to) : ""});
  // The target's own changes went with it; the file's own follow it.
  std::erase_if(power().pending,
                [&](const change& c) { return is_file_change(c) && c.path == to; });
  for (change& c : power().pending)
    if (is_file_change(c) && c.path == from) c.path = to;
}

void dos_power_note_delete(const std::string& path) {
  if (!power().armed) return;
  std::lock_guard<std::mutex> hold(power().lock);
  std::erase_if(power().pending,
                [&](const change& c) { return is_file_change(c) && c.path == path; });
  power().pending.push_back({'d', 0, 0, path, "", read_all(path)});
}

void dos_power_cut() {
  write_log();
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

void dos_fault_power(dos_op op, long nth, const char* log, bool with_holes) {
  {
    std::lock_guard<std::mutex> hold(power().lock);
    power().holes = with_holes;
    power().log_path = log != nullptr ? log : "";
    power().pending.clear();
  }
  power().armed = log != nullptr;
  if (power().armed && nth <= 0) {
    static const bool registered = (std::atexit(cut_when_exiting), true);
    (void)registered;
    dos_fault_stop(op, 0, dos_stop::power);
  } else {
    dos_fault_stop(op, power().armed ? nth : 0, dos_stop::power);
  }
}

int64_t dos_power_states(const char* log) {
  std::vector<change> all;
  std::vector<file_changes> files;
  std::vector<const change*> entries;
  bool with_holes = false;
  if (!split(log, &all, &files, &entries, &with_holes)) return -1;
  int64_t states = static_cast<int64_t>(entries.size()) + 1;
  for (const file_changes& f : files)
    states *= static_cast<int64_t>(choices_of(f, with_holes).size());
  return states;
}

int16_t dos_power_apply(const char* log, int64_t state) {
  std::vector<change> all;
  std::vector<file_changes> files;
  std::vector<const change*> entries;
  bool with_holes = false;
  if (!split(log, &all, &files, &entries, &with_holes) || state < 0) return -1;
  // The state's number in mixed radix: each file's choice, then how many
  // folder entries are lost; 0 in every place keeps everything.
  for (const file_changes& f : files) {
    const std::vector<file_choice> choices = choices_of(f, with_holes);
    const auto n = static_cast<int64_t>(choices.size());
    if (!apply_file(f, choices[static_cast<size_t>(state % n)], with_holes)) return -1;
    state /= n;
  }
  if (state > static_cast<int64_t>(entries.size())) return -1;
  const size_t kept = entries.size() - static_cast<size_t>(state);
  for (size_t i = entries.size(); i-- > kept;)
    if (!undo_entry(*entries[i])) return -1;
  return 0;
}
