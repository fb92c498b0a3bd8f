// Data-file cache: seven write-back buffers of 1024 bytes in front of the
// data files (only files entered with bc_enable are cached; everything else
// passes straight to vf_read / vf_write). Index files have a cache of their
// own, the index cache (ndcache.h).
//
// Buffers hold byte ranges, not pages: a buffer starts where the transfer that
// loaded it started and grows by writes that continue it; buffers of one file
// never overlap. Writes never read the file.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/lru.h"

constexpr int bc_buffers = 7;
constexpr int16_t bc_block_size = 1024;

struct cache_blk {
  file_id file;   // -1 when free
  int32_t start;  // file offset of the first byte
  lru_link<cache_blk> recency;
  int16_t length;  // valid bytes, from start on
  int32_t limit;   // the buffer may grow up to here (exclusive)
  int16_t dirty;
  uint8_t* data;  // bc_block_size bytes
};

int16_t bc_enable(file_id id);   // 1; 0 when no memory (the file is then simply not cached)
int16_t bc_disable(file_id id);  // 1
int16_t bc_is_cached(file_id id);
// Whether a buffer of the file holds bytes not yet written out: while none
// does, reading the file past the cache gives what bc_read would.
bool bc_holds_changes(file_id id);
// Same contracts as vf_read / vf_write; offsets are real offsets, never -1.
int32_t bc_read(file_id id, int32_t offset, void* buffer, uint16_t length);
int32_t bc_write(file_id id, int32_t offset, const void* buffer, uint16_t length);
int16_t bc_flush_file(file_id id);  // 1 or a negative code
int16_t bc_drop_file(file_id id);   // 1 or a negative code
// Every operation above except enable/disable/is_cached first sets the cache up
// at its first use; out of memory there gives -313, and the next operation
// tries again. A write-out that fails or is short leaves its buffer dirty.
int16_t bc_close(file_id id);  // drop, then vf_close
// Closes a file whose contents no longer matter (one about to be removed):
// its buffers are freed unwritten, so a failing write cannot keep it open.
int16_t bc_abandon(file_id id);
// Forgets the file's buffers unwritten and keeps it open and cached: what
// was written to them since their last write-out is lost (an undone change).
int16_t bc_forget_file(file_id id);

// Exposed for tests: the buffers in recency order (most recent first).
const cache_blk* bc_mru();
// Tests only: forgets the buffers (writing nothing) and the cached-file set,
// as in a fresh process; the next operation sets the cache up again.
void bc_reset();
