// Lays out data files byte by byte for tests, straight from the format
// tables and independently of the engine's writers, so that a mistake made
// the same way in a writer and its reader cannot hide.
//
//   kvtest::df_desc d;
//   d.fields = {{"id", 'l'}, {"name", 'c', 30}};
//   d.keys = {{1, {1}}, {2, {2, 1}, 1, 0, "byname"}};
//   d.password = "secret";
//   kvtest::df_write("cust", d);          // writes cust.dat
//
// Bad files: change a field of df_desc (magic, version, an override), or lay
// the file out with df_layout_of and patch it with df_patch16 / df_patch32 at
// the offsets below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace kvtest {

// The one-byte constant passwords are scrambled with (fixed forever).
constexpr uint8_t df_pswd_xor = 0x5C;

// File offsets of header fields (the header starts at offset 4).
namespace dh_at {
constexpr size_t version = 4, magic = 8, keylist = 12, begin = 16, free = 20, end = 24,
                 numrecs = 28, loktime = 32, fld = 36, nflds = 40, topind = 42, loker = 44,
                 numuser = 46, type = 48, reclen = 50, convert = 52, stat = 54, pswd = 56,
                 rlkid = 66, rlkst = 68, hddchn = 70, fillr = 74;
}

struct df_field {
  std::string name;
  char type = 'c';
  int16_t count = 1;
  int16_t length = -1;  // fld_length; -1: count x element size
  int16_t offset = -1;  // fld_offset; -1: the running offset
};

struct df_key {
  int16_t number = 1;
  std::vector<int16_t> rows;  // field rows 1..n, in key order
  int16_t compress = 0;
  int16_t unique = 0;
  std::string name;
  int16_t length = -1;  // key length; -1: the sum of the rows' fld_length
  int16_t m = -1;       // count written before the rows; -1: rows.size()
};

// One record or free block as it stands in the file. body is stored as
// given (the caller supplies file or memory form to match `convert`).
struct df_record {
  bytes body;
  int16_t lock = 0;
  int32_t tym = 0;
  bool free_block = false;  // rhd_lng = -body.size()
};

struct df_desc {
  std::string dd_name = "test";  // row 0's fld_name
  std::vector<df_field> fields;
  std::vector<df_key> keys;  // any order; gaps in numbers give -1 entries
  int16_t type = 1;          // 1 or 3: key list and descriptors; 2: none
  int16_t top = -2;          // dh_topind; -2: the highest key number (-1 for none / type 2)
  std::string password;
  int16_t convert = 0;
  int32_t version = 3;
  int32_t magic = 0x55555555;
  int16_t numuser = 0;
  int16_t stat = 0;
  int16_t reclen = -1;  // dh_reclen and row 0's length; -1: the sum of the fields
  std::vector<df_record> records;
};

// Where things went.
struct df_layout {
  std::vector<size_t> rows;          // file offset of field row r (0..n)
  int32_t keylist = -1;              // dh_keylist
  std::vector<int32_t> descriptors;  // per index number 0..top: position, -1 none
  int32_t end_of_description = 0;    // P
  int32_t begin = 0;                 // dh_begin
  std::vector<int32_t> records;      // address of each record's rhd
  int32_t end = 0;                   // dh_end
};

// Element size of a type letter: b q f d 8, a l t w 4, s 2, others 1.
int16_t df_elem_size(char type);
// The 8 scrambled password bytes stored in dh_pswd.
bytes df_scramble(const std::string& password);

bytes df_bytes(const df_desc& d, df_layout* layout = nullptr);
df_layout df_layout_of(const df_desc& d);
// Writes name + ".dat" and returns its layout.
df_layout df_write(const std::string& name, const df_desc& d);

// Overwrite a value in file form at an absolute offset.
void df_patch16(bytes& b, size_t offset, int16_t v);
void df_patch32(bytes& b, size_t offset, int32_t v);
// The 16- or 32-bit value at offset, in the data file's form (most
// significant byte first, top bit inverted): the tests' one reader of that
// form. Past the end of b they throw std::out_of_range, which fails the
// test; a caller fed arbitrary bytes checks the range first.
int16_t df_get16(const bytes& b, size_t offset);
int32_t df_get32(const bytes& b, size_t offset);

// A record header as it stands at offset: in file form when the data file
// converts (dh_convert not 0), else in memory form (least significant byte
// first, as df_bytes lays it out).
struct df_rhd {
  int16_t lng;  // body length; 0 or below: a free block of -lng bytes
  int16_t lock;
  int32_t tym;
};
df_rhd df_get_rhd(const bytes& b, size_t offset, bool convert);
// A data file from dh_begin on: its records (empty when dh_begin lies beyond
// the end).
bytes df_records(const bytes& dat);

}  // namespace kvtest
