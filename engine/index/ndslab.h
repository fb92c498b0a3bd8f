// Records of the index cache, carved from large areas of whole pages rather
// than taken from the heap one by one: a build reads its cached blocks all
// over, and blocks that lie together in large pages cost fewer address
// translations than blocks spread over the heap.
//
// The records of one size come from areas that grow from 64 KiB to 2 MiB,
// so a small index takes little; a record given back is kept for the next
// one of its size, and the areas go back to the system when the last record
// of their size has. Any thread may take and give back.
#pragma once

#include <cstddef>

// A zero-filled record of `size` bytes (rounded up to a cache line), or
// null when there is no area for it (the caller then takes heap memory).
void* nd_slab_take(size_t size);
// Gives back a record nd_slab_take made for the same size.
void nd_slab_give(void* record, size_t size);
