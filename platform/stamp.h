// What a file is and when it last changed, for readers that keep what they
// learned of a file between two looks at it.
#pragma once

#include <cstdint>

// The identity of a file and its change times. Any write to the file, by
// any process, moves its status change time (which no user can set back),
// and a file put in its place has another identity or another change time.
struct dos_stamp {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t modified_ns;
  int64_t changed_ns;
};

inline bool dos_same_stamp(const dos_stamp& a, const dos_stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// The stamp of the file a DOS name names (found as the layer finds names,
// without regard to case): 0, or -1 when it cannot be looked at (the reason
// in dos_last_error).
int16_t dos_file_stamp(const char* name, dos_stamp* stamp);
