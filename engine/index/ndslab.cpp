#include "engine/index/ndslab.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/storage/vf.h"
#include "platform/dos.h"

#if defined(__SANITIZE_ADDRESS__)
#define KAVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVEL_ASAN 1
#endif
#endif
#ifdef KAVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t line = 64;
#ifdef KAVEL_ASAN
// Under the address checker every record is followed by a line it may not
// touch, and a record is out of bounds while it is not taken (but for the
// word that links it to the next free one), as heap blocks would be.
constexpr size_t guard = line;
void poison(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr size_t guard = 0;
void poison(void*, size_t) {}
void unpoison(void*, size_t) {}
#endif
constexpr size_t first_area = size_t{64} << 10;
constexpr int class_count = 4;  // record sizes at once: one per block size in use

// An area starts with this head, one line long, and the records follow.
struct area_head {
  area_head* next;
  size_t size;
};
static_assert(sizeof(area_head) <= line);

struct size_class {
  size_t size = 0;       // 0: unused
  void* free = nullptr;  // records given back, linked through their first word
  area_head* areas = nullptr;
  uint8_t* carve = nullptr;  // the unused rest of the newest area
  uint8_t* carve_end = nullptr;
  size_t next_area = first_area;
  int64_t live = 0;
};

// The areas are shared by every thread's pool and cache.
std::mutex lock;
size_class classes[class_count];  // guarded by: lock

size_t rounded(size_t size) { return (size + line - 1) / line * line; }

size_class* class_of(size_t size, bool claim) {
  size_class* unused = nullptr;
  for (auto& c : classes) {
    if (c.size == size) return &c;
    if (c.size == 0 && unused == nullptr) unused = &c;
  }
  if (!claim || unused == nullptr) return nullptr;
  unused->size = size;
  return unused;
}

bool grow(size_class* c) {
  size_t size = c->next_area;
  while (size < line + c->size + guard) size *= 2;
  auto* head = static_cast<area_head*>(vf_alloc_pages(size));
  if (head == nullptr) return false;
  head->next = c->areas;
  head->size = size;
  c->areas = head;
  c->carve = reinterpret_cast<uint8_t*>(head) + line;
  c->carve_end = reinterpret_cast<uint8_t*>(head) + size;
  poison(c->carve, static_cast<size_t>(c->carve_end - c->carve));
  if (c->next_area < dos_large_page) c->next_area *= 2;
  return true;
}

}  // namespace

void* nd_slab_take(size_t size) {
  if (size == 0) return nullptr;
  size = rounded(size);
  std::lock_guard<std::mutex> hold(lock);
  size_class* c = class_of(size, true);
  if (c == nullptr) return nullptr;
  void* record = nullptr;
  if (c->free != nullptr) {
    record = c->free;
    std::memcpy(&c->free, record, sizeof c->free);
    unpoison(record, size);
    std::memset(record, 0, size);
  } else {
    if (static_cast<size_t>(c->carve_end - c->carve) < size + guard && !grow(c)) {
      if (c->live == 0 && c->areas == nullptr) c->size = 0;
      return nullptr;
    }
    record = c->carve;  // fresh pages are zeros
    unpoison(record, size);
    c->carve += size + guard;
  }
  ++c->live;
  return record;
}

void nd_slab_give(void* record, size_t size) {
  if (record == nullptr) return;
  size = rounded(size);
  std::lock_guard<std::mutex> hold(lock);
  size_class* c = class_of(size, false);
  if (c == nullptr) return;
  std::memcpy(record, &c->free, sizeof c->free);
  poison(static_cast<uint8_t*>(record) + sizeof c->free, size - sizeof c->free);
  c->free = record;
  if (--c->live > 0) return;
  // The last record of this size is back: so are its areas.
  while (c->areas != nullptr) {
    area_head* next = c->areas->next;
    unpoison(c->areas, c->areas->size);
    vf_free_pages(c->areas, c->areas->size);
    c->areas = next;
  }
  *c = size_class{};
}
