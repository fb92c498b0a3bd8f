// Every saved input of every fuzz target, seeds and findings alike, through
// the same bodies the fuzzer runs: a finding, once mended, stays mended in
// every build, with or without clang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/fixture.h"

namespace kvfuzz {
// Test names and messages show the target's name.
inline void PrintTo(const target_entry& t, std::ostream* os) { *os << t.name; }
}  // namespace kvfuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> saved_inputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(KAVEL_SOURCE_DIR) / "tests/fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<kvfuzz::target_entry> {};

TEST_P(FuzzReplay, EverySavedInputIsAnsweredSoundly) {
  const kvfuzz::target_entry& t = GetParam();
  const std::vector<fs::path> inputs = saved_inputs(t.name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << t.name;
  kvtest::scratch_dir dir;
  kvfuzz::set_workdir(dir.path());
  for (const fs::path& p : inputs) {
    const kvfuzz::bytes input = kvfuzz::get_file(p.string());
    const char* problem = t.body(input.data(), input.size());
    EXPECT_EQ(problem, nullptr) << p.filename().string() << ": " << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kvfuzz::targets),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
