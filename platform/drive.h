// DOS drives, directories and directory search on a POSIX host.
//
// A drive letter is a host directory named by the environment variable
// DOS_DRIVE_<letter> (DOS_DRIVE_C=/srv/books/c); a letter without a mapping
// is a drive that does not exist. DOS keeps one current drive and one current
// directory per drive; Linux keeps one working directory per process, so this
// layer keeps the DOS ones itself and hands the current one to the programs
// it starts (platform/process.h).
//
// Paths are DOS paths: an optional "X:", "\" separators, "." and "..". They
// resolve component by component from the drive's root, never above it
// ("cd .." at a root stays there), with names matched without regard to case
// as in the file layer. A symbolic link is never entered or searched
// through: each directory is opened relative to the one before it without
// following links, so nothing outside a drive's tree can be reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Drives are numbered as DOS numbers them: 1 = A, 2 = B, ... 26 = Z.
constexpr int dos_drives = 26;

// Starts the drive map from the environment and the working directory: the
// current drive is the mapped drive whose root holds the working directory
// (the deepest such root), its current directory the rest of the path. When
// no root holds it and DOS_DRIVE_A is not set, the working directory becomes
// the root of drive A: (the diskette). Returns 1, or -1 when the working
// directory lies on no drive (the caller reports it). May be called again:
// every call starts afresh (tests).
int16_t dos_drive_init();

int dos_get_drive();               // the current drive, 1 = A
int16_t dos_set_drive(int drive);  // 1, or -1 (no such drive; nothing changes)
bool dos_drive_exists(int drive);
const std::string& dos_drive_root(int drive);  // host directory; empty when not mapped
std::string dos_getcwd(int drive);  // "\ZUL2\DATA" form, in the names' own case; "\" at the root

// The current directory of a drive as the names below its root (empty for
// no such drive), and its change to names that a walk has just found on
// disk (platform/shell.h's cd). 1, or -1 for no such drive.
const std::vector<std::string>& dos_cwd_names(int drive);
int16_t dos_set_cwd(int drive, const std::vector<std::string>& names);

// A resolved DOS path: its drive and the names below the root, one per
// directory level. Names are as typed until a walk matches them on disk.
struct dos_path {
  int drive = 0;
  std::vector<std::string> names;
};

// Lexical resolution against the current drive and directory: 1, or -1 for
// a drive that does not exist or an empty path.
int16_t dos_parse_path(const char* text, dos_path* out);

// The current directory of the current drive.
dos_path dos_here();

// dir with one more level: a name as found on disk, taken as one entry name
// and never parsed, so blanks, "<", ">", "|", "&" or "\" in it change
// nothing. "", "." and ".." are refused (-1): a name never leaves its
// directory.
int16_t dos_path_child(const dos_path& dir, const std::string& name, dos_path* out);

// Opens the directory at path (O_DIRECTORY, close-on-exec), walking from the
// root without following links. On success the names of path are replaced by
// their spelling on disk. Returns the descriptor or -1.
int dos_open_dir(dos_path* path);

// Opens the directory holding path's last name and finds that name in it:
// *leaf receives its spelling on disk (or the name as given when no entry
// matches). Returns the descriptor, or -1 (also for a path at a root).
int dos_open_parent(dos_path* path, std::string* leaf);

// Opens the entry name of the directory dirfd as a file (flags as for
// openat; close-on-exec is added), never through a link and never waiting:
// anything but a regular file (a directory, pipe, socket, device) is refused
// at once. The descriptor, in blocking mode, or -1.
int dos_open_file_at(int dirfd, const std::string& name, int flags);

// The entry called name in the directory dirfd, matched exactly or else
// without regard to case (the first such name in byte order); "" when none.
std::string dos_match_entry(int dirfd, const std::string& name);

// DOS file attributes.
constexpr uint8_t dos_attr_readonly = 0x01;
constexpr uint8_t dos_attr_hidden = 0x02;
constexpr uint8_t dos_attr_system = 0x04;
constexpr uint8_t dos_attr_directory = 0x10;

// One directory search (find first, find next). Each search has a record of
// its own, so searches may nest.
struct dos_find {
  std::string name;  // the entry found, in upper case as DOS returns names
  uint8_t attr = 0;
  int32_t size = 0;
  // Which file it is, so that it can be handed on as that very file
  // (platform/dos.h's dos_pin_file) whatever its name comes to mean later.
  uint64_t device = 0;
  uint64_t inode = 0;
  // The search itself (names in their own case).
  struct entry {
    std::string name;
    uint8_t attr;
    int32_t size;
    uint64_t device;
    uint64_t inode;
  };
  std::vector<entry> found;
  size_t next = 0;
};

// Searches the directory of pattern for the names matching its last part
// ("*.", "*.dat", "zul2"; "*" and "?" as in DOS, the name and extension
// matched apart, without regard to case). Ordinary files always qualify;
// directories, hidden and system entries only when attr has their bit.
// Symbolic links and special files are never found: they are not DOS
// entries. Entries come in byte order of their names, "." and ".." first (in
// subdirectories, as DOS returns them). Returns 1 with the first entry in
// *f, or -1 when nothing matches or the directory cannot be searched.
int16_t dos_find_first(const char* pattern, uint8_t attr, dos_find* f);
int16_t dos_find_next(dos_find* f);  // 1 with the next entry, -1 at the end

// Whether the path names an entry of any kind (links included), without
// following a link at its end.
bool dos_path_exists(const dos_path& path);
bool dos_path_exists(const char* text);

// Whether a name matches a DOS pattern (exposed for tests).
bool dos_name_matches(const std::string& pattern, const std::string& name);
