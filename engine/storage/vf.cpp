// File registry and positioned I/O over the DOS services.
//
// Entries sit in a recency list (head = most recently used). Every lookup
// walks from the head and moves the entry found to the head, so the files in
// use are found after a step or two. When an open fails with 15 or more files
// registered, one handle is parked: the park cursor starts at the least
// recently used entry and walks towards the head one entry per park.
#include "engine/storage/vf.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "engine/storage/lru.h"
#include "platform/dos.h"

namespace {

struct file_ent {
  file_id id;
  int16_t handle;  // -1 while parked
  char* name;      // as the caller gave it; used to reopen after a park
  bool read_only;  // opened for reading only, and reopened so
  int64_t pos;     // where the file stands: the next offset -1 transfer
  // A view for reading (vf_set_view): the file seems to end at view_end and
  // to begin with view_head's bytes. Only while viewed is set.
  bool viewed;
  int64_t view_end;
  uint8_t* view_head;
  uint16_t view_head_length;
  // Transfers running outside the lock; a file with one keeps its handle
  // (no park closes it under the transfer).
  int32_t busy;
  lru_link<file_ent> recency;
};

constexpr int16_t first_id = 3;
constexpr int16_t id_wrap = 25000;
// Handles the system leaves a process for files; parking only makes sense
// once that many files are registered.
constexpr int16_t park_threshold = 15;

// The registry is used by one thread at a time: a build's workers read and
// write their index files while another thread reads the records. It is held
// to find or reopen a handle, not across the transfer: positioned transfers
// share no file position.
std::recursive_mutex registry_mutex;
using registry_hold = std::lock_guard<std::recursive_mutex>;
// Transfers under way outside the lock. When every handle is busy with one,
// a file that needs a handle waits for one to end.
int32_t busy_total = 0;  // guarded by: registry_mutex

lru_list<file_ent, &file_ent::recency> recency;  // guarded by: registry_mutex
int16_t entry_count = 0;                         // guarded by: registry_mutex
int16_t next_id = first_id;                      // guarded by: registry_mutex
file_ent* park_cursor = nullptr;                 // guarded by: registry_mutex

file_id draw_id() {
  file_id id = next_id;
  if (++next_id >= id_wrap) next_id = first_id;
  return id;
}

// The registered file of each identifier in use, so that finding a file
// and a free identifier costs no walk of the list (a build of many indexes
// registers thousands of files).
file_ent* by_id[id_wrap] = {};  // guarded by: registry_mutex

file_ent* find(file_id id) { return id >= first_id && id < id_wrap ? by_id[id] : nullptr; }

// Unlinks e; a park cursor standing on it falls back to its older neighbour.
void unlink(file_ent* e) {
  if (park_cursor == e) park_cursor = e->recency.older;
  recency.remove(e);
}

void to_front(file_ent* e) {
  if (e == recency.front) return;
  unlink(e);
  recency.push_front(e);
}

// Takes over a fresh DOS handle. On lack of memory (or of free identifiers)
// the handle is closed again, so a failed open leaves nothing behind.
file_id register_file(int16_t handle, const char* name, bool read_only) {
  // Every identifier in use: the search for a free one would never end.
  auto* e = entry_count < id_wrap - first_id ? static_cast<file_ent*>(vf_alloc(sizeof(file_ent)))
                                             : nullptr;
  if (!e) {
    dos_close(handle);
    return kv_no_mem;
  }
  size_t len = std::strlen(name);
  e->name = static_cast<char*>(vf_alloc(len + 1));
  if (!e->name) {
    vf_free(e);
    dos_close(handle);
    return kv_no_mem;
  }
  std::memcpy(e->name, name, len + 1);
  e->handle = handle;
  e->read_only = read_only;
  e->pos = 0;
  e->busy = 0;
  e->recency = {};
  recency.push_front(e);

  // The entry count is below the number of identifiers: one is free.
  do e->id = draw_id();
  while (by_id[e->id] != nullptr);
  by_id[e->id] = e;
  ++entry_count;
  return e->id;
}

enum class open_how { existing, read, create, create_new, create_exact };

int16_t vf_open_as(const char* name, open_how how, const char* like = nullptr) {
  switch (how) {
    case open_how::create: return dos_create(name);
    case open_how::create_new: return dos_create_new(name, like);
    case open_how::create_exact: return dos_create_exact(name, like);
    case open_how::read: return dos_open_read(name);
    default: return dos_open(name);
  }
}

// The common body of vf_open, vf_open_read and the creates: one retry after
// parking a file.
file_id open_file(const char* name, open_how how, const char* like = nullptr) {
  registry_hold hold(registry_mutex);
  if (!name) return kv_sys;
  const bool making =
      how == open_how::create || how == open_how::create_new || how == open_how::create_exact;
  for (int attempt = 0;; ++attempt) {
    int16_t h = vf_open_as(name, how, like);
    if (h >= 0) {
      file_id id = register_file(h, name, how == open_how::read);
      // A file made here for nothing: the name must be free for the retry.
      if (id < 0 && how == open_how::create_new) dos_remove(name);
      if (id < 0 && how == open_how::create_exact) dos_remove_exact(name);
      return id;
    }
    if (attempt > 0) return kv_sys;
    int16_t parked = vf_park_one();
    if (parked < 0) return making ? parked : kv_sys;
  }
}

// The entry of a registered file with an open handle (reopened if parked);
// vf_handle has made it the most recently used one. Waits (hold is the
// registry's) while no handle can be had because transfers hold them all.
file_ent* entry_for(file_id id, int32_t* status, std::unique_lock<std::recursive_mutex>& hold) {
  for (;;) {
    int16_t h = vf_handle(id);
    if (h >= 0) return recency.front;  // vf_handle moved it there
    if (h != kv_no_park || busy_total == 0) {
      *status = h;
      return nullptr;
    }
    // Rare (every handle in a transfer at once): a short pause, not a
    // condition variable, whose static set-up the sanitizers cannot check
    // when descriptors run out.
    hold.unlock();
    dos_pause(1);
    hold.lock();
  }
}

// Marks e as in a transfer and lets the registry go; its handle.
int16_t begin_transfer(file_ent* e, std::unique_lock<std::recursive_mutex>& hold) {
  ++e->busy;
  ++busy_total;
  hold.unlock();
  return e->handle;
}

void end_transfer(file_ent* e, std::unique_lock<std::recursive_mutex>& hold) {
  hold.lock();
  --e->busy;
  --busy_total;
}

}  // namespace

file_id vf_create(const char* name) { return open_file(name, open_how::create); }

file_id vf_create_new(const char* name, const char* like) {
  return open_file(name, open_how::create_new, like);
}

file_id vf_create_exact(const char* name, const char* like) {
  return open_file(name, open_how::create_exact, like);
}

file_id vf_open(const char* name) { return open_file(name, open_how::existing); }

file_id vf_open_read(const char* name) { return open_file(name, open_how::read); }

int16_t vf_close(file_id id) {
  registry_hold hold(registry_mutex);
  file_ent* e = find(id);
  if (!e) return kv_bad_id;
  unlink(e);
  by_id[id] = nullptr;
  --entry_count;
  int16_t handle = e->handle;
  vf_free(e->name);
  vf_free(e->view_head);
  vf_free(e);
  if (handle < 0) return id;
  if (dos_close(handle) < 0) return kv_write;
  return handle;
}

int16_t vf_handle(file_id id) {
  registry_hold hold(registry_mutex);
  file_ent* e = find(id);
  if (!e) return kv_bad_id;
  to_front(e);
  if (e->handle >= 0) return e->handle;

  const open_how how = e->read_only ? open_how::read : open_how::existing;
  int16_t h = vf_open_as(e->name, how);
  if (h < 0) {
    int16_t parked = vf_park_one();
    if (parked < 0) return parked;
    h = vf_open_as(e->name, how);
  }
  // A sequential reader or writer (offset -1) carries on where it stood
  // before the park, because its position is kept in the entry.
  e->handle = h;
  return h;
}

int16_t vf_park_one() {
  registry_hold hold(registry_mutex);
  if (entry_count < park_threshold) return kv_sys;
  file_ent* candidate;
  if (!park_cursor) {
    candidate = recency.back;
    if (!candidate || candidate->handle < 0) return kv_no_park;
  } else {
    candidate = park_cursor->recency.newer;
    // The cursor stands on the most recently used file: nothing is left to park.
    if (!candidate) return kv_no_park;
  }
  // A file in a transfer keeps its handle; a parked one has none to give.
  while (candidate && (candidate->busy > 0 || candidate->handle < 0))
    candidate = candidate->recency.newer;
  if (!candidate) return kv_no_park;
  park_cursor = candidate;
  if (candidate->handle >= 0) dos_close(candidate->handle);
  candidate->handle = -1;
  return 1;
}

int32_t vf_read(file_id id, int32_t offset, void* buffer, uint16_t length) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return status;
  if (offset < -1) return kv_seek;  // no position to stand on
  const int64_t at = offset == -1 ? e->pos : offset;
  if (at > INT32_MAX) return kv_seek;
  e->pos = at;
  if (e->viewed) {
    if (at >= e->view_end) return 0;
    if (at + length > e->view_end) length = static_cast<uint16_t>(e->view_end - at);
  }
  const int16_t handle = begin_transfer(e, hold);
  int32_t n = dos_read_at(handle, static_cast<int32_t>(at), buffer, length);
  end_transfer(e, hold);
  if (n > 0) {
    if (e->viewed && at < e->view_head_length) {
      const int64_t upto = std::min<int64_t>(at + n, e->view_head_length);
      std::memcpy(buffer, e->view_head + at, static_cast<size_t>(upto - at));
    }
    e->pos = at + n;
  }
  return n;
}

int32_t vf_write(file_id id, int32_t offset, const void* buffer, uint16_t length) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return status;
  if (offset < -1) return kv_seek;
  if (e->viewed) return kv_write;  // a view is only read
  // A write past the end leaves the gap to the system, which reads it as
  // zeros: filling it here would race with another thread's write into the
  // gap, which runs outside the lock.
  const int64_t at = offset == -1 ? e->pos : offset;
  if (at > INT32_MAX) return kv_seek;
  e->pos = at;
  const int16_t handle = begin_transfer(e, hold);
  int32_t n = dos_write_at(handle, static_cast<int32_t>(at), buffer, length);
  end_transfer(e, hold);
  if (n > 0) e->pos = at + n;
  // A write the system carried out only in part (a full disk) is a failure.
  if (n >= 0 && n != length) return kv_write;
  return n;
}

int16_t vf_delete(const char* name) { return dos_delete(name) == 0 ? 0 : kv_sys; }

int16_t vf_rename(const char* old_name, const char* new_name) {
  return dos_rename(old_name, new_name) == 0 ? 1 : kv_rename;
}

int16_t vf_replace(const char* old_name, const char* new_name) {
  return dos_replace(old_name, new_name) == 0 ? 1 : kv_rename;
}

int16_t vf_remove(const char* name) { return dos_remove(name) == 0 ? 1 : kv_sys; }

int16_t vf_replace_exact(const char* old_name, const char* new_name) {
  return dos_replace_exact(old_name, new_name) == 0 ? 1 : kv_rename;
}

int16_t vf_remove_exact(const char* name) { return dos_remove_exact(name) == 0 ? 1 : kv_sys; }

int16_t vf_exists(const char* name) { return dos_exists(name); }

int32_t vf_size(file_id id) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return status;
  int32_t end = dos_seek(e->handle, 0, dos_seek_end);
  if (end < 0) return kv_seek;
  if (e->viewed && end > e->view_end) end = static_cast<int32_t>(e->view_end);
  return end;
}

int16_t vf_identity(file_id id, uint64_t* device, uint64_t* inode) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return static_cast<int16_t>(status);
  return dos_identity(e->handle, device, inode) == 0 ? 1 : kv_sys;
}

int64_t vf_length(file_id id) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return status;
  int64_t end = dos_size(e->handle);
  return end < 0 ? kv_seek : end;
}

int16_t vf_open_failure(int16_t code) {
  return dos_last_error() == dos_err_no_handles ? kv_no_park : code;
}

// A sync is a transfer too: the registry is not held while the disk works.
int16_t vf_sync(file_id id) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return static_cast<int16_t>(status);
  const int16_t handle = begin_transfer(e, hold);
  const int16_t r = dos_sync(handle);
  end_transfer(e, hold);
  return r == 0 ? 1 : kv_write;
}

void vf_sync_start(file_id id) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return;
  const int16_t handle = begin_transfer(e, hold);
  dos_sync_start(handle);
  end_transfer(e, hold);
}

int16_t vf_sync_folder(const char* name) { return dos_sync_folder(name) == 0 ? 1 : kv_write; }

int16_t vf_truncate(file_id id, int32_t size) {
  std::unique_lock<std::recursive_mutex> hold(registry_mutex);
  int32_t status = 0;
  file_ent* e = entry_for(id, &status, hold);
  if (!e) return static_cast<int16_t>(status);
  if (e->viewed) return kv_write;
  if (dos_truncate(e->handle, size) != 0) return kv_write;
  return 1;
}

int16_t vf_set_view(file_id id, int32_t end, const void* head, uint16_t head_length) {
  registry_hold hold(registry_mutex);
  file_ent* e = find(id);
  if (!e) return kv_bad_id;
  vf_release(e->view_head);
  e->viewed = false;
  e->view_head_length = 0;
  if (end < 0) return 1;
  if (head_length > 0) {
    e->view_head = static_cast<uint8_t*>(vf_alloc(head_length));
    if (e->view_head == nullptr) return kv_no_mem;
    std::memcpy(e->view_head, head, head_length);
    e->view_head_length = head_length;
  }
  e->view_end = end;
  e->viewed = true;
  return 1;
}

void* vf_alloc(size_t size) {
  void* block = dos_alloc(size);
  if (block) std::memset(block, 0, size);
  return block;
}

int16_t vf_free(void* block) {
  if (block) dos_free(block);
  return 1;
}

void* vf_alloc_pages(size_t size) { return dos_alloc_pages(size); }

void vf_free_pages(void* area, size_t size) { dos_free_pages(area, size); }

int16_t vf_init() { return 1; }

int16_t vf_count() {
  registry_hold hold(registry_mutex);
  return entry_count;
}

void vf_reset() {
  registry_hold hold(registry_mutex);
  while (recency.front) vf_close(recency.front->id);
  next_id = first_id;
  park_cursor = nullptr;
}
