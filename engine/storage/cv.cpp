// Conversion between the memory form and the file form of structures.
//
// Type letters and their file form:
//
//   letters     size  file byte i = memory byte p[i]    top bit of byte 0
//   a l t w      4    {3, 2, 1, 0}                       inverted
//   s            2    {1, 0}                             inverted
//   b q          8    {1, 0, 3, 2, 5, 4, 7, 6}           inverted
//   f            8    words reversed, then as b          inverted
//   other        1    {0}                                unchanged
//
// b and q swap the bytes of each 16-bit word but keep the words in memory
// order. f reverses the words first, so its file form is the eight bytes in
// reverse memory order: sign and exponent first, and doubles sort as bytes.
// All work is on bytes (memcpy and indexing): structures in file form are
// packed, so nothing here may be read through a wider pointer.
#include "engine/storage/cv.h"

#include <cstring>

namespace {

const uint8_t cv_perm1[1] = {0};
const uint8_t cv_perm2[2] = {1, 0};
const uint8_t cv_perm4[4] = {3, 2, 1, 0};
const uint8_t cv_perm8[8] = {1, 0, 3, 2, 5, 4, 7, 6};

struct elem_kind {
  int16_t size;
  const uint8_t* perm;
  bool flip;
};

elem_kind kind_of(int16_t type) {
  switch (type) {
    case 'a':
    case 'l':
    case 't':
    case 'w': return {4, cv_perm4, true};
    case 's': return {2, cv_perm2, true};
    case 'b':
    case 'q':
    case 'f': return {8, cv_perm8, true};
    default: return {1, cv_perm1, false};
  }
}

// Both converters take a copy of the element first, so they also work in place.
void put_elem(const uint8_t* source, uint8_t* out, const uint8_t* perm, int16_t size, bool flip) {
  uint8_t in[8];
  std::memcpy(in, source, static_cast<size_t>(size));
  for (int16_t i = 0; i < size; ++i) out[i] = in[perm[i]];
  if (flip) out[0] ^= 0x80;
}

void get_elem(const uint8_t* source, uint8_t* out, const uint8_t* perm, int16_t size, bool flip) {
  uint8_t in[8];
  std::memcpy(in, source, static_cast<size_t>(size));
  for (int16_t i = 0; i < size; ++i) {
    out[i] = in[perm[i]];
    if (flip && perm[i] == 0) out[i] ^= 0x80;  // the byte that came from file byte 0
  }
}

void reverse_words(const uint8_t* in, uint8_t* out) {
  uint8_t v[8];
  std::memcpy(v, in, 8);
  for (int w = 0; w < 4; ++w) {
    out[2 * w] = v[2 * (3 - w)];
    out[2 * w + 1] = v[2 * (3 - w) + 1];
  }
}

constexpr fld row(int16_t count, int16_t length, char type, int16_t offset, const char* name) {
  fld f{count, length, type, offset, {}};
  for (int i = 0; name[i] && i < 19; ++i) f.fld_name[i] = name[i];
  return f;
}

}  // namespace

// Row 0: field count, structure size, the structure's name. Offsets are the
// running sums, so memory form and file form coincide byte for byte.
// clang-format off
const fld cv_dhd_table[23] = {
    row(22, 98, 'c', 0, "dhd"),
    row(1, 4, 'l', 0, "dh_version"),
    row(1, 4, 'l', 4, "dh_magic"),
    row(1, 4, 'l', 8, "dh_keylist"),
    row(1, 4, 'l', 12, "dh_begin"),
    row(1, 4, 'l', 16, "dh_free"),
    row(1, 4, 'l', 20, "dh_end"),
    row(1, 4, 'l', 24, "dh_numrecs"),
    row(1, 4, 'l', 28, "dh_loktime"),
    row(1, 4, 'l', 32, "dh_fld"),
    row(1, 2, 's', 36, "dh_nflds"),
    row(1, 2, 's', 38, "dh_topind"),
    row(1, 2, 's', 40, "dh_loker"),
    row(1, 2, 's', 42, "dh_numuser"),
    row(1, 2, 's', 44, "dh_type"),
    row(1, 2, 's', 46, "dh_reclen"),
    row(1, 2, 's', 48, "dh_convert"),
    row(1, 2, 's', 50, "dh_stat"),
    row(10, 1, 'c', 52, "dh_pswd"),
    row(1, 2, 's', 62, "dh_rlkid"),
    row(1, 2, 's', 64, "dh_rlkst"),
    row(1, 4, 'l', 66, "dh_hddchn"),
    row(28, 1, 'c', 70, "dh_fillr"),
};

const fld cv_rhd_table[4] = {
    row(3, 8, 'c', 0, "rhd"),
    row(1, 2, 's', 0, "rhd_lng"),
    row(1, 2, 's', 2, "rhd_lock"),
    row(1, 4, 'l', 4, "rhd_tym"),
};

const fld cv_fld_table[6] = {
    row(5, 28, 'c', 0, "fld"),
    row(1, 2, 's', 0, "fld_count"),
    row(1, 2, 's', 2, "fld_length"),
    row(1, 2, 's', 4, "fld_type"),
    row(1, 2, 's', 6, "fld_offset"),
    row(20, 1, 'c', 8, "fld_name"),
};
// clang-format on

int16_t cv_elem_size(int16_t type) { return kind_of(type).size; }

void cv_convert(const void* source, void* destination, const fld* table, const int16_t* list,
                int16_t direction, int16_t convert) {
  const bool to_file = direction == cv_to_file;
  const uint8_t* src = static_cast<const uint8_t*>(source);
  uint8_t* dst = static_cast<uint8_t*>(destination);
  const int16_t rows = table[0].fld_count;
  const int16_t n = list ? list[0] : rows;
  size_t file_pos = 0;

  for (int32_t i = 1; i <= n; ++i) {
    int16_t r = list ? list[i] : i;
    // A row number outside the table names no field; skip it rather than
    // read past the table.
    if (r < 1 || r > rows) continue;
    const fld& f = table[r];
    if (f.fld_count <= 0) continue;
    const elem_kind k = kind_of(f.fld_type);
    const bool words = f.fld_type == 'f' && cv_f_reverse;
    const bool plain = !convert || (k.size == 1 && !k.flip);
    const size_t bytes = static_cast<size_t>(f.fld_count) * static_cast<size_t>(k.size);

    if (to_file) {
      const uint8_t* mem = src + f.fld_offset;
      uint8_t* file = dst + file_pos;
      if (!words && plain) {
        std::memcpy(file, mem, bytes);
      } else {
        for (int16_t e = 0; e < f.fld_count; ++e) {
          const uint8_t* in = mem + static_cast<size_t>(e) * k.size;
          uint8_t* out = file + static_cast<size_t>(e) * k.size;
          uint8_t scratch[8];
          if (words) {
            reverse_words(in, scratch);
            in = scratch;
          }
          if (plain)
            std::memcpy(out, in, static_cast<size_t>(k.size));
          else
            put_elem(in, out, k.perm, k.size, k.flip);
        }
      }
    } else {
      const uint8_t* file = src + file_pos;
      uint8_t* mem = dst + f.fld_offset;
      if (plain) {
        std::memcpy(mem, file, bytes);
      } else {
        for (int16_t e = 0; e < f.fld_count; ++e)
          get_elem(file + static_cast<size_t>(e) * k.size, mem + static_cast<size_t>(e) * k.size,
                   k.perm, k.size, k.flip);
      }
      if (words)
        for (int16_t e = 0; e < f.fld_count; ++e)
          cv_swap_words(mem + static_cast<size_t>(e) * 8, nullptr);
    }
    file_pos += bytes;
  }
}

void cv_put_short(const void* source, void* destination) {
  put_elem(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), cv_perm2, 2,
           true);
}

void cv_get_short(const void* source, void* destination) {
  get_elem(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), cv_perm2, 2,
           true);
}

void cv_put_long(const void* source, void* destination) {
  put_elem(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), cv_perm4, 4,
           true);
}

void cv_get_long(const void* source, void* destination) {
  get_elem(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), cv_perm4, 4,
           true);
}

void cv_swap_words(void* value, void* scratch) {
  reverse_words(static_cast<const uint8_t*>(value),
                static_cast<uint8_t*>(scratch ? scratch : value));
}
