/*
 * Runs kvgen in the current directory, plainly or under a shell limit, and builds the example
 * ledger from its description file through create, fill and build.
 */
#include "tests/support/dbfolder.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/datafile.h"

namespace kvtest {

run_result kvgen_s(const std::vector<std::string>& words) {
  std::vector<std::string> line = {"-s"};
  line.insert(line.end(), words.begin(), words.end());
  return run_kvgen(line);
}

run_result kvgen_limited(const std::string& limit, const std::vector<std::string>& words) {
  // The shell takes the word after the script as $0 and the rest as $@, so no argument is parsed
  // again. exec puts kvgen in the shell's place, under the limit, and its status is the result.
  std::vector<std::string> line = {"-c", limit + "; exec \"$0\" \"$@\"", KVGEN_PATH, "-s"};
  line.insert(line.end(), words.begin(), words.end());
  return run_program("/bin/sh", line, "sh");
}

bool make_ledger(const std::string& kvfill, int count,
                 const std::vector<std::string>& fill_options) {
  write_file("ledger.dd", read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd"));
  run_result c = kvgen_s({"create", "-ti", "ledger", "secret", "ledger"});
  // EXPECT, since ASSERT cannot return a bool; later steps run even after a failure.
  EXPECT_EQ(c.status, 0) << c.err;
  std::vector<std::string> fill = {"ledger",       "secret", "--count",      std::to_string(count),
                                   "--order",      "random", "--free-every", "7",
                                   "--tail-every", "5"};
  fill.insert(fill.end(), fill_options.begin(), fill_options.end());
  run_result f = run_program(kvfill, fill, "kvfill");
  EXPECT_EQ(f.status, 0) << f.err;
  run_result b = kvgen_s({"build", "-a", "secret", "ledger"});
  EXPECT_EQ(b.status, 0) << b.err;
  return c.status == 0 && f.status == 0 && b.status == 0;
}

}  // namespace kvtest
