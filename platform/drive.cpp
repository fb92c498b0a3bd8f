// Drive map, per-drive current directories and directory search.
#include "platform/drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The host directory a drive currently stands in is root followed by the names in cwd, so an empty
// cwd means the drive's root itself.
struct drive_state {
  std::string root;              // canonical host directory; empty: no such drive
  std::vector<std::string> cwd;  // current directory, names as on disk
};

drive_state drives[dos_drives + 1];  // index 1 = A; main thread only
int current = 0;                     // main thread only

// dos_drive_root returns a reference, so the answer for an unmapped drive must be an object that
// outlives the call.
const std::string no_root;

// The range test comes first because it guards the index into drives; 0, the value of current
// before a drive is chosen, fails here too.
bool valid(int drive) { return drive >= 1 && drive <= dos_drives && !drives[drive].root.empty(); }

// Empty pieces are dropped: "/srv//books/" gives {srv, books} and "/" gives an empty list.
std::vector<std::string> split_host(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name that cannot be one directory entry on the host.
bool bad_name(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos;
}

int open_root(int drive) {
  if (!valid(drive)) return -1;
  return ::open(drives[drive].root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Walks names[0..count) from the root; each level is opened without
// following a link. Replaces the names walked by their spelling on disk.
int walk(dos_path* path, size_t count) {
  // One descriptor is held at a time and the last one passes to the caller, who closes it; a count
  // of 0 yields the root itself. On failure the names already walked keep their disk spelling.
  int fd = open_root(path->drive);
  for (size_t i = 0; fd >= 0 && i < count; ++i) {
    std::string& name = path->names[i];
    std::string found = bad_name(name) ? "" : dos_match_entry(fd, name);
    int next = found.empty()
                   ? -1
                   : ::openat(fd, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd >= 0) name = found;
  }
  return fd;
}

// Splits a DOS name at its first "." into name and extension; "." and ".."
// are names without extension.
void split_ext(const std::string& s, std::string* base, std::string* ext) {
  // The extension may hold further dots: "A.B.C" gives "A" and "B.C", while ".profile" gives an
  // empty name and "profile".
  size_t dot = s == "." || s == ".." ? std::string::npos : s.find('.');
  *base = dot == std::string::npos ? s : s.substr(0, dot);
  *ext = dot == std::string::npos ? "" : s.substr(dot + 1);
}

// One part of a name against one part of a pattern: "*" takes the rest, "?"
// one character or nothing at the end.
bool part_matches(const std::string& pat, const std::string& s) {
  size_t i = 0;
  for (size_t p = 0; p < pat.size(); ++p) {
    char c = pat[p];
    if (c == '*') return true;
    if (c == '?') {
      if (i < s.size()) ++i;
      continue;
    }
    if (i >= s.size() || std::toupper(static_cast<unsigned char>(c)) !=
                             std::toupper(static_cast<unsigned char>(s[i])))
      return false;
    ++i;
  }
  return i == s.size();
}

}  // namespace

int16_t dos_drive_init() {
  for (auto& d : drives) d = drive_state{};
  current = 0;
  char var[] = "DOS_DRIVE_A";
  for (int k = 1; k <= dos_drives; ++k) {
    // sizeof counts the terminating zero, so index 10 of these 12 bytes is the drive letter.
    var[sizeof var - 2] = static_cast<char>('A' + k - 1);
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    // Resolving links here gives an absolute path in the same form as getcwd's, which the
    // comparison of components below relies on.
    char* real = ::realpath(value, nullptr);
    if (real == nullptr) continue;  // a mapping to nothing is no drive
    struct stat st;
    if (::stat(real, &st) == 0 && S_ISDIR(st.st_mode)) drives[k].root = real;
    std::free(real);
  }
  char* wd = ::getcwd(nullptr, 0);
  if (wd == nullptr) return -1;
  std::vector<std::string> here = split_host(wd);
  std::free(wd);
  size_t deepest = 0;
  for (int k = 1; k <= dos_drives; ++k) {
    if (!valid(k)) continue;
    std::vector<std::string> root = split_host(drives[k].root);
    // The size test must come first, as std::equal reads root.size() elements of here. Comparing
    // whole components keeps /srv/c from counting as a parent of /srv/cd.
    if (root.size() > here.size() || !std::equal(root.begin(), root.end(), here.begin())) continue;
    // The test for 0 lets a root of "/" with depth 0 be chosen; the strict comparison gives the
    // lower letter the win when two drives share a root.
    if (current == 0 || root.size() > deepest) {
      current = k;
      deepest = root.size();
    }
  }
  if (current != 0) {
    // With root /srv/c and working directory /srv/c/ZUL2/DATA, deepest is 2 and the current
    // directory becomes {ZUL2, DATA}.
    drives[current].cwd.assign(here.begin() + static_cast<long>(deepest), here.end());
    return 1;
  }
  // A variable set to nothing counts as unset, as in the loop above; a value that names no
  // directory still counts as set and ends in -1.
  if (std::getenv("DOS_DRIVE_A") != nullptr && *std::getenv("DOS_DRIVE_A") != '\0') return -1;
  std::string root = "/";
  for (size_t i = 0; i < here.size(); ++i) root += (i ? "/" : "") + here[i];
  drives[1].root = root;
  current = 1;
  return 1;
}

int dos_get_drive() { return current; }

int16_t dos_set_drive(int drive) {
  if (!valid(drive)) return -1;
  current = drive;
  return 1;
}

bool dos_drive_exists(int drive) { return valid(drive); }

const std::string& dos_drive_root(int drive) { return valid(drive) ? drives[drive].root : no_root; }

std::string dos_getcwd(int drive) {
  if (!valid(drive)) return "";
  std::string s;
  for (const auto& n : drives[drive].cwd) s += "\\" + n;
  return s.empty() ? "\\" : s;
}

const std::vector<std::string>& dos_cwd_names(int drive) {
  // Static because a reference is returned. For a valid drive the reference is to the live list,
  // so a later dos_set_cwd changes what the caller sees.
  static const std::vector<std::string> none;
  return valid(drive) ? drives[drive].cwd : none;
}

int16_t dos_set_cwd(int drive, const std::vector<std::string>& names) {
  if (!valid(drive)) return -1;
  drives[drive].cwd = names;
  return 1;
}

int16_t dos_parse_path(const char* text, dos_path* out) {
  if (text == nullptr) return -1;
  std::string t(text);
  // The result is built apart and moved to *out at the end, so a failure leaves *out untouched.
  dos_path p;
  p.drive = current;
  size_t pos = 0;
  if (t.size() >= 2 && t[1] == ':' && std::isalpha(static_cast<unsigned char>(t[0]))) {
    p.drive = std::toupper(static_cast<unsigned char>(t[0])) - 'A' + 1;
    pos = 2;
  }
  if (!valid(p.drive)) return -1;
  if (pos < t.size() && t[pos] == '\\') {
    ++pos;
  } else {
    // Without a leading backslash the path continues from that drive's own current directory:
    // "C:DATA" with C: in \ZUL2 gives {ZUL2, DATA}.
    p.names = drives[p.drive].cwd;
  }
  if (t.empty()) return -1;
  // pos may equal the size, after "C:" or a trailing backslash; that pass yields an empty name,
  // which is skipped.
  while (pos <= t.size()) {
    size_t sep = t.find('\\', pos);
    size_t end = sep == std::string::npos ? t.size() : sep;
    std::string name = t.substr(pos, end - pos);
    // ".." is resolved on the text alone: "A\..\B" becomes {B} whether or not A exists.
    if (name == "..") {
      if (!p.names.empty()) p.names.pop_back();  // never above the root
    } else if (!name.empty() && name != ".") {
      p.names.push_back(name);
    }
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  *out = std::move(p);
  return 1;
}

dos_path dos_here() {
  dos_path p;
  p.drive = current;
  if (valid(current)) p.names = drives[current].cwd;
  return p;
}

int16_t dos_path_child(const dos_path& dir, const std::string& name, dos_path* out) {
  if (bad_name(name)) return -1;
  // Working on a copy lets out point to dir itself.
  dos_path p = dir;
  p.names.push_back(name);
  *out = std::move(p);
  return 1;
}

int dos_open_dir(dos_path* path) { return walk(path, path->names.size()); }

int dos_open_parent(dos_path* path, std::string* leaf) {
  // A root has no last name, and size() - 1 below would wrap round for an empty list.
  if (path->names.empty()) return -1;
  int fd = walk(path, path->names.size() - 1);
  if (fd < 0) return -1;
  std::string& name = path->names.back();
  if (bad_name(name)) {
    ::close(fd);
    return -1;
  }
  std::string found = dos_match_entry(fd, name);
  if (!found.empty()) name = found;
  *leaf = name;
  return fd;
}

int dos_open_file_at(int dirfd, const std::string& name, int flags) {
  if (bad_name(name)) return -1;
  // A pipe opened for reading would wait for a writer, some devices for
  // their unit: the kind is known only once it is open.
  int fd;
  do {
    fd =
        ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  // O_NONBLOCK is cleared only once the file is known to be regular; reading the flags first keeps
  // the others, such as O_APPEND.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

std::string dos_match_entry(int dirfd, const std::string& name) {
  struct stat st;
  if (bad_name(name)) return "";
  // An exact match wins even when other spellings exist, and a link counts as an entry because it
  // is not followed.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  // fdopendir takes over its descriptor and closedir closes it, so the listing gets one of its
  // own, with its own read position; dirfd stays the caller's.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return "";
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return "";
  }
  std::string best;
  while (dirent* e = ::readdir(d)) {
    // Keeping the smallest spelling makes the result independent of readdir's order: for "Data",
    // "DATA" is chosen over "data".
    if (strcasecmp(e->d_name, name.c_str()) == 0 && (best.empty() || best > e->d_name))
      best = e->d_name;
  }
  ::closedir(d);
  return best;
}

bool dos_name_matches(const std::string& pattern, const std::string& name) {
  std::string pb, pe, nb, ne;
  split_ext(pattern, &pb, &pe);
  split_ext(name, &nb, &ne);
  // The dot entries answer to their own name, "*", "*." and "*.*", but not to a pattern such as
  // "*.DAT".
  if (name == "." || name == "..") return pb == name || (pb == "*" && (pe.empty() || pe == "*"));
  // A pattern without extension needs a name without one: "*" finds "zul2" but not "zul2.dat".
  return part_matches(pb, nb) && part_matches(pe, ne);
}

int16_t dos_find_first(const char* pattern, uint8_t attr, dos_find* f) {
  // Cleared before any check, so after a failed search dos_find_next reports the end instead of
  // old entries.
  f->found.clear();
  f->next = 0;
  if (pattern == nullptr) return -1;
  std::string t(pattern);
  size_t cut = t.rfind('\\');
  std::string dir_text, pat;
  if (cut != std::string::npos) {
    // The backslash stays with the directory, so "\X" searches the root rather than the current
    // directory.
    dir_text = t.substr(0, cut + 1);
    pat = t.substr(cut + 1);
  } else if (t.size() >= 2 && t[1] == ':') {
    dir_text = t.substr(0, 2) + ".";
    pat = t.substr(2);
  } else {
    dir_text = ".";
    pat = t;
  }
  if (pat.empty()) return -1;
  dos_path dir;
  if (dos_parse_path(dir_text.c_str(), &dir) < 0) return -1;
  int fd = dos_open_dir(&dir);
  if (fd < 0) return -1;
  // From here the stream owns fd, and closedir releases both.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -1;
  }
  std::vector<dos_find::entry> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    bool dots = name == "." || name == "..";
    if (dots && dir.names.empty()) continue;  // a root has no "." or ".."
    if (!dos_name_matches(pat, name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    uint8_t a = 0;
    if (S_ISDIR(st.st_mode)) {
      a = dos_attr_directory;
    } else if (!S_ISREG(st.st_mode)) {
      continue;  // links, devices, pipes: nothing DOS could name
    }
    if ((st.st_mode & S_IWUSR) == 0) a |= dos_attr_readonly;
    // An entry is dropped when it has one of these bits and attr does not: a directory (0x10) with
    // attr 0 is skipped, with attr 0x10 it is kept. Read-only is not in the mask and never
    // excludes.
    if ((a & (dos_attr_directory | dos_attr_hidden | dos_attr_system) & ~attr) != 0) continue;
    int32_t size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    found.push_back(
        {name, a, size, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const dos_find::entry& x, const dos_find::entry& y) {
    bool xd = x.name == "." || x.name == "..", yd = y.name == "." || y.name == "..";
    // Byte order alone would put a name beginning with "!" before ".".
    if (xd != yd) return xd;
    return x.name < y.name;
  });
  f->found = std::move(found);
  return dos_find_next(f);
}

int16_t dos_find_next(dos_find* f) {
  // At the end the record keeps the last entry's fields, and further calls go on returning -1.
  if (f->next >= f->found.size()) return -1;
  const dos_find::entry& e = f->found[f->next++];
  f->name = upper(e.name);
  f->attr = e.attr;
  f->size = e.size;
  f->device = e.device;
  f->inode = e.inode;
  return 1;
}

bool dos_path_exists(const char* text) {
  dos_path p;
  return dos_parse_path(text, &p) > 0 && dos_path_exists(p);
}

bool dos_path_exists(const dos_path& path) {
  // dos_open_parent rewrites names to their disk spelling, so it works on a copy of the caller's
  // path.
  dos_path p = path;
  if (!valid(p.drive)) return false;
  if (p.names.empty()) return true;  // a drive's root
  std::string leaf;
  int fd = dos_open_parent(&p, &leaf);
  if (fd < 0) return false;
  struct stat st;
  // When nothing matched, leaf is the name as given and this test fails, which is the answer for a
  // missing entry.
  bool there = ::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(fd);
  return there;
}
