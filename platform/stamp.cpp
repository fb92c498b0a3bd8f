#include "platform/stamp.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/dosnames.h"

int16_t dos_file_stamp(const char* name, dos_stamp* stamp) {
  if (name == nullptr || stamp == nullptr) return -1;
  struct stat st;
  // A name that exists as written is that file, as for every open here;
  // another is looked for without regard to case.
  if (::stat(name, &st) != 0 && ::stat(dos_find_name(name, false).c_str(), &st) != 0) return -1;
  *stamp = dos_stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size),
                     int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
  return 0;
}

namespace {
std::atomic<int64_t> clock_ahead{0};  // any thread: set by tests only
}  // namespace

int64_t dos_clock_ns() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec + clock_ahead.load();
}

void dos_clock_ahead(int64_t ns) { clock_ahead.store(ns); }

int64_t dos_settling_ns(const char* path) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) return -1;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:       // ext2, ext3, ext4
    case 0x58465342UL:   // XFS
    case 0x9123683EUL:   // Btrfs
    case 0x01021994UL:   // tmpfs
    case 0xF2F52010UL:   // F2FS
      return 100000000;  // stamped at the kernel's clock tick (at most 10 ms)
    case 0x6969UL:       // NFS
    case 0x517BUL:       // SMB
    case 0xFF534D42UL:   // CIFS
    case 0xFE534D42UL:   // SMB2
    case 0x65735546UL:   // FUSE
    case 0x01021997UL:   // 9P
    case 0x00C36400UL:   // Ceph
    case 0x5346414FUL:   // AFS
    case 0x73757245UL:   // Coda
      return -1;
    default: return 3000000000;  // FAT's two seconds, and more to spare
  }
}

bool dos_stamp_settled(const char* name, const dos_stamp& stamp, int64_t at_ns) {
  const std::string found = dos_find_name(name, false);
  const int64_t settling = dos_settling_ns(found.c_str());
  return settling >= 0 && at_ns - std::max(stamp.modified_ns, stamp.changed_ns) > settling;
}
