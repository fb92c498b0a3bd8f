// Fill by ranges against the record-by-record build: the input picks the
// shape of one index and its records, the index is built both ways, and the
// files must be the same, byte for byte, as must the codes.
//
// Input: six bytes of shape, then key bytes.
//   0  key length - 1 (1 to 160)
//   1  bit 0 compressed, bit 1 sequential split, bits 2-3 key order (0 the
//      key bytes of the input, 1 rising, 2 falling, 3 five keys in turn),
//      bit 4 file form
//   2  threads of the fill by ranges (1 to 8)
//   3  its budget: 0 the default (pairs in memory), else that many 16 KiB
//      blocks of cache (a streamed fill once the pairs do not fit)
//   4, 5  records (big-endian, at most 3000)
//   6...  key bytes, taken in turn, record after record
#include <algorithm>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/index/ndcache.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/datafile.h"

namespace kvfuzz {

namespace {

constexpr size_t shape_bytes = 6;
constexpr int most_records = 3000;

struct fill_shape {
  int16_t keylen = 1;
  int16_t compress = 0;
  bool sequential = false;
  int order = 0;
  bool file_form = false;
  int16_t threads = 1;
  int64_t budget = -1;
  int records = 0;
};

fill_shape read_shape(const uint8_t* data) {
  fill_shape s;
  s.keylen = static_cast<int16_t>(data[0] % 160 + 1);
  s.compress = static_cast<int16_t>(data[1] & 1);
  s.sequential = (data[1] & 2) != 0;
  s.order = (data[1] >> 2) & 3;
  s.file_form = (data[1] & 16) != 0;
  s.threads = static_cast<int16_t>(data[2] % 8 + 1);
  s.budget = data[3] == 0 ? -1 : int64_t{data[3]} << 14;
  s.records = ((data[4] << 8) | data[5]) % (most_records + 1);
  return s;
}

// Record i's key: the input's key bytes, taken in a stride of its own for
// each of seven records in turn, or a number in the last bytes (as many as
// the key has, most significant first) behind the input's first key bytes.
bytes key_of(const fill_shape& s, const uint8_t* keys, size_t nkeys, int i) {
  bytes key(static_cast<size_t>(s.keylen), 0);
  const auto at = static_cast<size_t>(i);
  for (size_t j = 0; j < key.size() && nkeys > 0; j++)
    key[j] = keys[(s.order == 0 ? at + j * (at % 7 + 1) : j) % nkeys];
  if (s.order == 0) return key;
  const uint32_t n = s.order == 1   ? static_cast<uint32_t>(i)
                     : s.order == 2 ? static_cast<uint32_t>(s.records - i)
                                    : static_cast<uint32_t>(i * 37 % 5);
  for (size_t j = 0; j < 4 && j < key.size(); j++)
    key[key.size() - 1 - j] = static_cast<uint8_t>(n >> (8 * j));
  return key;
}

// One build of index 1: its code, and the files after it.
int16_t build_with(const fill_shape& s, int16_t ranges, int16_t threads, int64_t budget, bytes* dat,
                   bytes* index) {
  ix_set_ranges(ranges);
  ix_set_workers(threads);
  nd_cache_set_budget(budget);
  int16_t r = db_open("r", "w", "pw", "e", s.sequential ? "s" : "r");
  trace("db_open", r);
  if (r >= 0) {
    const int16_t slot = r;
    const int16_t list[] = {1};
    r = ix_build(slot, list, 1, 0);
    trace("ix_build", r);
    const int16_t closed = db_close(slot);
    if (r == 1 && closed < 0) r = closed;
  }
  ix_set_ranges(0);
  ix_set_workers(0);
  nd_cache_set_budget(-1);
  *dat = get_file("r.dat");
  *index = get_file("r.i1");
  return r;
}

}  // namespace

const char* fuzz_ranges(const uint8_t* data, size_t size) {
  if (size < shape_bytes) return nullptr;
  const fill_shape s = read_shape(data);
  begin_input();
  kvtest::df_desc d;
  d.fields = {{"k", 'c', s.keylen}};
  d.keys = {{1, {1}, s.compress, 0, "k"}};
  d.password = "pw";
  d.convert = s.file_form ? 1 : 0;
  for (int i = 0; i < s.records; i++)
    d.records.push_back(kvtest::df_record{key_of(s, data + shape_bytes, size - shape_bytes, i)});
  kvtest::df_write("r", d);
  const bytes fresh = get_file("r.dat");

  bytes one_dat, one_index, ranged_dat, ranged_index;
  const int16_t one = build_with(s, -1, 1, -1, &one_dat, &one_index);
  put_file("r.dat", fresh);
  const int16_t ranged = build_with(s, 1, s.threads, s.budget, &ranged_dat, &ranged_index);
  trace("index bytes", static_cast<int>(one_index.size()));
  const char* problem = nullptr;
  if (one != ranged)
    problem = "the fill by ranges gave another code";
  else if (ranged_dat != one_dat)
    problem = "the fill by ranges left another data file";
  else if (ranged_index != one_index)
    problem = "the fill by ranges wrote another index file";
  const char* left = end_input();
  return problem ? problem : left;
}

}  // namespace kvfuzz
