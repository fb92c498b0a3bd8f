// Index build: renews the listed indexes of an open database and fills them
// from one scan of its records; index names resolve to numbers.
#pragma once

#include <cstdint>

// 1 or a negative code.
int16_t ix_build(int16_t slot, const int16_t* list, int16_t count, int16_t all);
// The number of threads that fill the indexes of a build: count > 0 sets it,
// 0 goes back to the setting KAVEL_WORKERS or, without it, one per core.
// Never more than the indexes being built; 1 builds them all on the calling
// thread, record by record and index by index. The files and the code are
// the same whatever the number.
void ix_set_workers(int16_t count);
// Shares of `spare` bytes of block cache for `count` workers whose indexes
// need needs[w] each (small weights: bytes an entry takes, say), in
// proportion to the need; evenly when none is known. They never add up to
// more than spare.
void ix_share_out(int64_t spare, const int64_t* needs, int16_t count, int64_t* shares);
// The lowest index number 1..dh_topind whose name begins with name, or -226.
int16_t ix_by_name(int16_t slot, const char* name);

// When set, the walk calls it every ix_build_progress_every records with the
// position reached and the size of the data file (for a progress display).
using ix_progress_fn = void (*)(int32_t position, int32_t size);
extern ix_progress_fn ix_build_progress;
constexpr int32_t ix_build_progress_every = 4096;
