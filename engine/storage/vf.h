// File registry and positioned I/O.
//
// The engine never holds a DOS handle itself: every file it opens is entered
// in a registry and known by a file_id until it is closed. When an open fails
// while 15 or more files are registered, the registry parks a little-used file
// (closes its handle, keeps its entry) and reopens it by name at its next use,
// so callers never notice that the system has only a few handles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kavel.h"

// New file_id, or -1 (refused by the system), -132 (no handle to park), -313.
file_id vf_create(const char* name);
// New file_id, or -1, -313. Never creates.
file_id vf_open(const char* name);
// The same for a file that is only read: it opens when the user may only
// read it (or the medium is read-only); writes to it fail.
file_id vf_open_read(const char* name);
// A positive value (the handle number, or the id for a parked file), -130,
// or -305 when the system says writes through the handle were not kept
// (the file is closed all the same).
int16_t vf_close(file_id id);

// offset -1 means "where the file stands". Results: bytes transferred, or a
// negative code (-1, -130, -132, -300; for writes also -305 when the write
// was carried out only in part). A write beyond the end leaves the bytes
// before it to the system, which reads them as zeros; no byte of the gap is
// written, so a write into it from another thread is never overwritten.
int32_t vf_read(file_id id, int32_t offset, void* buffer, uint16_t length);
int32_t vf_write(file_id id, int32_t offset, const void* buffer, uint16_t length);

int16_t vf_delete(const char* name);                            // 0 or -1
int16_t vf_rename(const char* old_name, const char* new_name);  // 1 or -227

// Files replaced whole: a new file that must not exist yet (never through a
// symbolic link), with the permissions and, where allowed, the owner and
// group of the file `like` (null: those of any new file). New file_id, or
// -1 (it exists, or the system refused), -132, -313.
file_id vf_create_new(const char* name, const char* like);
// old_name takes the place of new_name in one step, replacing it. 1 or -227.
int16_t vf_replace(const char* old_name, const char* new_name);
// 1 when the file is gone (or never was), -1 when it cannot be removed.
int16_t vf_remove(const char* name);
// 1 exists, 0 does not, -1 cannot be told.
int16_t vf_exists(const char* name);
// The same for a writer's own temporary files, whose last name component is
// taken exactly as written (dos_create_exact): no file of another spelling
// is ever met. vf_remove_exact removes only a regular file of that name; 1
// when it is gone (or never was), -1 when something stays there.
file_id vf_create_exact(const char* name, const char* like);
int16_t vf_replace_exact(const char* old_name, const char* new_name);
int16_t vf_remove_exact(const char* name);
// The size of a registered file, or a negative code.
int32_t vf_size(file_id id);
// The same in full, also past the 2 GiB that file offsets reach (for
// reports only: no offset of the engine goes there).
int64_t vf_length(file_id id);

// The device and inode of a registered file (what tells it from every
// other file, whatever its names). 1, -1 or -130.
int16_t vf_identity(file_id id, uint64_t* device, uint64_t* inode);

// The code for an open (or a lock take) of this thread that has just failed:
// -132 when the system had no handle left, whatever the registry could
// park, else the caller's own code for the failure.
int16_t vf_open_failure(int16_t code);

// Making writes last (see dos_sync): everything written to the file so far
// reaches the disk; a failed sync is a failed write. 1 or -305 (or -130).
int16_t vf_sync(file_id id);
// Starts writing the file's bytes out without waiting (see dos_sync_start).
void vf_sync_start(file_id id);
// The same for the folder that holds name: files made, removed or renamed
// there stay so. 1 or -305.
int16_t vf_sync_folder(const char* name);
// Cuts the file to size bytes (never lengthens it). 1 or -305 (or -130).
int16_t vf_truncate(file_id id, int32_t size);
// A registered file read as if it ended at end (when it is longer) and
// began with head_length bytes of head (copied): reads and vf_size see the
// view, writes and cuts are refused (-305). end -1 takes the view away.
// 1, -130, -313.
int16_t vf_set_view(file_id id, int32_t end, const void* head, uint16_t head_length);

// A zero-filled block, or null when memory is exhausted (callers make -313).
void* vf_alloc(size_t size);
// Gives a block back; null is allowed. Returns 1.
int16_t vf_free(void* block);
// Zero-filled whole pages for areas that are carved up by their user (large
// ones in large pages), or null; vf_free_pages takes the size given.
void* vf_alloc_pages(size_t size);
void vf_free_pages(void* area, size_t size);
int16_t vf_init();

// Frees through a reference and sets the reference to none, so that a second
// release does nothing.
template <class T>
inline void vf_release(T*& block) {
  vf_free(static_cast<void*>(block));
  block = nullptr;
}

// Internal, exposed for tests: the DOS handle of a registered file (reopening
// it if parked), and parking one file.
int16_t vf_handle(file_id id);
int16_t vf_park_one();
// Number of registered files.
int16_t vf_count();
// Tests only: closes every registered file and starts identifiers at 3 again,
// as in a fresh process.
void vf_reset();
