#include "platform/stamp.h"

#include <sys/stat.h>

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
