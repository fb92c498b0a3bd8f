// Inline pieces of the node codec that the block decoder (ixfile.cpp) and
// the in-block search and insert (ndblock.cpp) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nd_codec {

// Copies and fills of a few bytes, as the parts of a key are. Whole words,
// the last one overlapping the one before, never touch a byte outside the
// n; the library calls or string instructions the compiler would otherwise
// use cost more than the bytes themselves at these lengths.
inline void copy_few(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(d + i, s + i, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    const uint8_t first = s[0], mid = s[n / 2], last = s[n - 1];
    d[0] = first;
    d[n / 2] = mid;
    d[n - 1] = last;
  }
}

inline void fill_few(uint8_t* d, uint8_t v, size_t n) {
  const uint64_t word = 0x0101010101010101ULL * v;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(d + i, &word, 8);
    std::memcpy(d + n - 8, &word, 8);
  } else if (n >= 4) {
    const auto half = static_cast<uint32_t>(word);
    std::memcpy(d, &half, 4);
    std::memcpy(d + n - 4, &half, 4);
  } else if (n > 0) {
    d[0] = v;
    d[n / 2] = v;
    d[n - 1] = v;
  }
}

// One key at c into out; the cursor past its stored bytes, or null when the
// key is malformed. Inlined into the block loop, which calls it per entry.
inline const uint8_t* decode_key_at(const uint8_t* c, const uint8_t* end, const uint8_t* previous,
                                    uint8_t* out, int32_t length, bool compressed, int32_t& p,
                                    int32_t& l, int32_t& t) {
  p = 0;
  l = 0;
  t = 0;
  if (compressed) {
    if (end - c < 3) return nullptr;
    p = c[0];
    l = c[1];
    t = c[2];
    c += 3;
    if (p + l + t > length) return nullptr;
    if (p > 0 && previous == nullptr) return nullptr;
    if ((l > 0 || t > 0) && c >= end) return nullptr;
  }
  const int32_t s = length - p - l - t;
  if (end - c < s) return nullptr;
  uint8_t* o = out;
  copy_few(o, previous, static_cast<size_t>(p));
  o += p;
  // *c lies inside the block whenever there is a lead (checked above).
  if (l > 0) fill_few(o, *c, static_cast<size_t>(l));
  o += l;
  copy_few(o, c, static_cast<size_t>(s));
  o += s;
  c += s;
  // The last stored byte; with nothing stored it is the trail count itself,
  // which a sound encoder never produces but which stays inside the block.
  if (t > 0) fill_few(o, c[-1], static_cast<size_t>(t));
  return c;
}

}  // namespace nd_codec
