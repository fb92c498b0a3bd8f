// Structure descriptors and byte-order conversion.
//
// Every structure the engine stores has a memory form (native values at fixed
// offsets) and a file form (fields packed in table order, numbers most
// significant byte first, with the top bit of the first byte inverted, so that
// signed numbers compare in numeric order as unsigned byte strings).
// Conversion is driven by descriptor tables of fld rows; row 0 is a header row
// whose fld_count is the number of field rows.
#pragma once

#include <cstddef>
#include <cstdint>

// Descriptor row, 28 bytes, the same layout in memory and in file form.
struct fld {
  int16_t fld_count;   // elements (1 for a scalar)
  int16_t fld_length;  // size in bytes (element size in the built-in tables)
  int16_t fld_type;    // type letter
  int16_t fld_offset;  // byte offset in the memory form
  char fld_name[20];   // NUL-terminated
};
static_assert(sizeof(fld) == 28);
static_assert(offsetof(fld, fld_count) == 0 && offsetof(fld, fld_length) == 2 &&
              offsetof(fld, fld_type) == 4 && offsetof(fld, fld_offset) == 6 &&
              offsetof(fld, fld_name) == 8);

// Data file header, 98 bytes; memory and file layouts coincide byte for byte.
#pragma pack(push, 1)
struct dhd {
  int32_t dh_version;  // 0
  int32_t dh_magic;    // 4
  int32_t dh_keylist;  // 8
  int32_t dh_begin;    // 12
  int32_t dh_free;     // 16
  int32_t dh_end;      // 20
  int32_t dh_numrecs;  // 24
  int32_t dh_loktime;  // 28
  int32_t dh_fld;      // 32
  int16_t dh_nflds;    // 36
  int16_t dh_topind;   // 38
  int16_t dh_loker;    // 40
  int16_t dh_numuser;  // 42
  int16_t dh_type;     // 44
  int16_t dh_reclen;   // 46
  int16_t dh_convert;  // 48
  int16_t dh_stat;     // 50
  char dh_pswd[10];    // 52
  int16_t dh_rlkid;    // 62
  int16_t dh_rlkst;    // 64
  int32_t dh_hddchn;   // 66
  char dh_fillr[28];   // 70
};
#pragma pack(pop)
static_assert(sizeof(dhd) == 98);
static_assert(offsetof(dhd, dh_fld) == 32 && offsetof(dhd, dh_nflds) == 36 &&
              offsetof(dhd, dh_stat) == 50 && offsetof(dhd, dh_pswd) == 52 &&
              offsetof(dhd, dh_rlkid) == 62 && offsetof(dhd, dh_rlkst) == 64 &&
              offsetof(dhd, dh_hddchn) == 66 && offsetof(dhd, dh_fillr) == 70);

// Record header, 8 bytes.
struct rhd {
  int16_t rhd_lng;   // body length; 0 or negative marks a free block
  int16_t rhd_lock;  // lock word
  int32_t rhd_tym;   // time stamp
};
static_assert(sizeof(rhd) == 8);
static_assert(offsetof(rhd, rhd_lng) == 0 && offsetof(rhd, rhd_lock) == 2 &&
              offsetof(rhd, rhd_tym) == 4);

// Built-in tables (row 0 plus 22, 3 and 5 rows).
extern const fld cv_dhd_table[23];
extern const fld cv_rhd_table[4];
extern const fld cv_fld_table[6];

// f values have their four 16-bit words reversed on the way to and from the
// file form (always on).
constexpr int16_t cv_f_reverse = 1;

constexpr int16_t cv_to_file = 1;
constexpr int16_t cv_to_memory = 0;

// Element size of a type letter (8, 4, 2 or 1).
int16_t cv_elem_size(int16_t type);

// Converts one structure (or only the rows named by list = {n, r1..rn}) from
// one form into the other. direction: cv_to_file (source is memory form) or
// cv_to_memory (source is file form). convert 0 copies bytes unchanged, except
// that f elements still have their words reversed.
void cv_convert(const void* source, void* destination, const fld* table, const int16_t* list,
                int16_t direction, int16_t convert);

void cv_put_short(const void* source, void* destination);  // memory -> file, 2 bytes
void cv_get_short(const void* source, void* destination);  // file -> memory
void cv_put_long(const void* source, void* destination);   // 4 bytes
void cv_get_long(const void* source, void* destination);

// Reverses the four 16-bit words of an 8-byte value, in place when scratch is
// null, else into scratch.
void cv_swap_words(void* value, void* scratch);
