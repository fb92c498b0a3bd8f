// DOS services layer: the only place where the engine meets the host system.
//
// The engine was written against the MS-DOS file services, so this layer gives
// it exactly those: small integer handles, files always opened for reading and
// writing in raw mode, open-or-create that never truncates, seek from the
// start or to the end, delete and rename by name, and heap memory.
//
// It also imitates the limits of DOS that the engine relies on:
//   * A process has 20 handles and the standard streams take 5, so at most 15
//     files are open through this layer at once; a 16th open fails (-1) at
//     once, whatever the host would allow.  Tests may lower or raise the limit.
//   * File names do not depend on case: when a name does not exist as given, a
//     directory entry matching it without regard to case is used. Creating a
//     file that exists under no spelling uses the name as given.
//
// Fault injection (for tests; off by default and free when off): the Nth call
// of a kind can be made to fail, the Nth write can be made short (a full disk),
// and an observer can record every write.
#pragma once

#include <cstddef>
#include <cstdint>

// Handles are 5..19 as under DOS; -1 reports a failure.
using dos_handle = int16_t;

constexpr int dos_max_handles = 20;
constexpr int dos_std_handles = 5;

dos_handle dos_open(const char* name);    // existing file only
dos_handle dos_create(const char* name);  // open, or create when absent; never truncates
int16_t dos_close(dos_handle h);          // 0, or -1 for a handle that is not open

// Transfers return the byte count (0 at the end of the file) or -1.
int32_t dos_read(dos_handle h, void* buffer, uint16_t length);
int32_t dos_write(dos_handle h, const void* buffer, uint16_t length);

// Positioned transfers: at offset from the start of the file, leaving the
// file's own position where it was (one system call instead of a seek and a
// transfer). Counted, failed, cut short and observed exactly as dos_read and
// dos_write: the same fault kinds and the same count of writes for short
// writes. A negative offset is refused (-1).
int32_t dos_read_at(dos_handle h, int32_t offset, void* buffer, uint16_t length);
int32_t dos_write_at(dos_handle h, int32_t offset, const void* buffer, uint16_t length);

constexpr int16_t dos_seek_set = 0;
constexpr int16_t dos_seek_end = 2;
// Returns the new position, or -1.
int32_t dos_seek(dos_handle h, int32_t offset, int16_t whence);

int16_t dos_delete(const char* name);                      // 0 or -1
int16_t dos_rename(const char* old_name, const char* new_name);  // 0 or -1

// Heap memory; dos_alloc returns null when memory is exhausted (or a fault
// says so). Blocks are not cleared here.
void* dos_alloc(size_t size);
void dos_free(void* block);

// Ctrl-C and Ctrl-Break are ignored from this call until the process ends.
void dos_ignore_interrupt();

// Number of handles this layer currently has open, and the limit on them
// (15 by default: 20 DOS handles less the 5 standard streams).
int dos_open_handles();
void dos_set_handle_limit(int limit);
int dos_handle_limit();

// ---- Fault injection -------------------------------------------------------

enum dos_op : int {
  dos_op_open,    // dos_open
  dos_op_create,  // dos_create
  dos_op_read,
  dos_op_write,
  dos_op_seek,
  dos_op_delete,
  dos_op_rename,
  dos_op_alloc,
  dos_op_count
};

// The nth call of kind op from now on (1 = the next one) fails as the system
// would fail it; with persistent set, every call from the nth on fails.
// nth 0 disarms the kind.
void dos_fault_fail(dos_op op, long nth, bool persistent = false);

// The nth write from now on transfers only `written` bytes (fewer than asked,
// as on a full disk) and reports that count; with persistent set, every write
// from the nth on does.
void dos_fault_short_write(long nth, uint16_t written, bool persistent = false);

// Disarms everything and zeroes the call counters.
void dos_fault_reset();

// Calls of kind op since the last reset (counted whether or not they failed).
long dos_calls(dos_op op);

// Called after every write that transferred bytes, with the name the file was
// opened under, the offset written at and the byte count.
using dos_write_observer = void (*)(const char* name, int32_t offset, uint16_t length, void* context);
void dos_set_write_observer(dos_write_observer observer, void* context);

// ---- Settings --------------------------------------------------------------

// The value of an environment variable, or null when it is not set.
const char* dos_getenv(const char* name);
