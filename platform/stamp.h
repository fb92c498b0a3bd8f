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

// The host's clock, in nanoseconds since 1970, as file systems stamp files.
int64_t dos_clock_ns();
// Tests: dos_clock_ns runs ns ahead of the host's clock, so that files and
// folders changed just now count as settled (below).
void dos_clock_ahead(int64_t ns);

// How long after a change a file's times must lie in the past, in
// nanoseconds, before they are sure to move at the next change (a change
// stamps with the clock rounded down to the file system's tick): -1 when
// never, for a file served by another machine, whose clock is not ours.
// path is a host path.
int64_t dos_settling_ns(const char* path);

// Whether any change made to the file from clock time at_ns on must move
// its stamp (the stamp's times lie further back than the settling time).
bool dos_stamp_settled(const char* name, const dos_stamp& stamp, int64_t at_ns);
