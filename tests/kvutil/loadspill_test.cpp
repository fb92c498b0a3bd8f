// kvutil load's bounded stores, past their memory (256 KiB each here): the
// records come back as they went in with their lines, and the repeated keys
// found by the merge of the spilled runs are those a plain count finds.
#include "kvutil/loadspill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/support/fixture.h"

namespace {

TEST(load_spool, RecordsAndTheirLinesComeBackInOrder) {
  kvtest::scratch_dir dir;
  ku_body_spool spool;
  spool.file.db = "ledger";
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<long> lines;
  long line = 1;
  // Gaps of one line (the rule), of 7-bit steps and beyond; bodies of every
  // length up to the largest a record has, well past the memory.
  const long gaps[] = {1, 1, 127, 128, 1, 16384, 2, 1L << 40};
  for (int i = 0; i < 400; ++i) {
    const size_t length = i == 0 ? 0 : i == 1 ? 32767 : random() % 16000;
    std::vector<uint8_t> body(length);
    for (uint8_t& b : body) b = static_cast<uint8_t>(random());
    line += gaps[i % 8];
    ASSERT_EQ(ku_spool_add(&spool, body.data(), body.size(), line), 0);
    bodies.push_back(body);
    lines.push_back(line);
  }
  EXPECT_GE(spool.file.handle, 0);           // it spilled
  EXPECT_TRUE(kvtest::dir_files().empty());  // and left no name
  size_t n = 0;
  EXPECT_EQ(ku_spool_each(&spool,
                          [&](const uint8_t* body, size_t count, long at) -> int16_t {
                            EXPECT_TRUE(n < bodies.size() && count == bodies[n].size() &&
                                        std::equal(body, body + count, bodies[n].begin()) &&
                                        at == lines[n])
                                << n;
                            ++n;
                            return 1;
                          }),
            1);
  EXPECT_EQ(n, bodies.size());
  // A take that stops ends the reading with its result.
  n = 0;
  EXPECT_EQ(
      ku_spool_each(&spool,
                    [&](const uint8_t*, size_t, long) -> int16_t { return ++n == 300 ? 0 : 1; }),
      0);
  ku_temp_close(&spool.file);
}

TEST(load_keys, RepeatedKeysOfSpilledRunsAreThoseOfAPlainCount) {
  kvtest::scratch_dir dir;
  std::mt19937 random(11);
  // 4-byte keys (compared by their prefix alone) and 12-byte ones that
  // differ only past it, many repeated within and across runs.
  for (const size_t keylen : {size_t{4}, size_t{12}}) {
    SCOPED_TRACE(keylen);
    ku_temp_file file;
    file.db = "ledger";
    ku_key_runs runs;
    runs.keylen = keylen;
    std::map<std::string, int> seen;
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 500000; ++i) {
      std::vector<uint8_t> key(keylen, 0x5A);
      const uint32_t value = random() % 300000;
      for (size_t b = 0; b < 4; ++b) key[keylen - 1 - b] = static_cast<uint8_t>(value >> (8 * b));
      ASSERT_EQ(ku_keys_add(&runs, &file, key.data()), 0);
      if (seen[std::string(key.begin(), key.end())]++ > 0) expected.push_back(i);
    }
    EXPECT_GT(runs.spilled.size(), 2u);
    std::vector<int32_t> found;
    ASSERT_EQ(ku_keys_repeated(&runs, &file, [&](int32_t place) { found.push_back(place); }), 0);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    ku_temp_close(&file);
  }
}

}  // namespace
