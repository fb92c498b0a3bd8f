#include "platform/stamp.h"

#include <sys/stat.h>

#include <string>

#include "platform/dosnames.h"

int16_t dos_file_stamp(const char* name, dos_stamp* stamp) {
  if (name == nullptr || stamp == nullptr) return -1;
  const std::string path = dos_find_name(name, false);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  *stamp = dos_stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size),
                     int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
  return 0;
}
