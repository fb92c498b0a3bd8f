// Every saved input of every fuzz target, seeds and findings alike, through
// the same bodies the fuzzer runs: a finding, once mended, stays mended in
// every build, with or without clang. Each input is a test of its own, named
// by target, kind and file (Saved/FuzzReplay.Input/node_regressions_NAME).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;

struct saved_input {
  const kvfuzz::target_entry* target;
  std::string kind;  // corpus or regressions
  fs::path path;
};

std::vector<saved_input> saved_inputs() {
  std::vector<saved_input> all;
  for (const kvfuzz::target_entry& t : kvfuzz::targets)
    for (const char* kind : {"corpus", "regressions"}) {
      const fs::path dir = fs::path(KAVEL_SOURCE_DIR) / "tests/fuzz" / kind / t.name;
      if (!fs::is_directory(dir)) continue;
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
          files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const fs::path& p : files) all.push_back({&t, kind, p});
    }
  return all;
}

std::string test_name(const saved_input& in) {
  return kvtest::name_part(std::string(in.target->name) + "_" + in.kind + "_" +
                           in.path.filename().string());
}

// Messages show the file.
void PrintTo(const saved_input& in, std::ostream* os) { *os << in.path.string(); }

class FuzzReplay : public ::testing::TestWithParam<saved_input> {};

TEST_P(FuzzReplay, Input) {
  const saved_input& in = GetParam();
  kvtest::scratch_dir dir;
  kvfuzz::set_workdir(dir.path());
  const kvfuzz::bytes input = kvfuzz::get_file(in.path.string());
  const char* problem = in.target->body(input.data(), input.size());
  EXPECT_EQ(problem, nullptr) << in.path.filename().string() << ": " << problem;
}

INSTANTIATE_TEST_SUITE_P(Saved, FuzzReplay, ::testing::ValuesIn(saved_inputs()),
                         [](const auto& p) { return test_name(p.param); });

// Without seeds a target would start the fuzzer from nothing.
TEST(FuzzReplay, EveryTargetHasSeeds) {
  for (const kvfuzz::target_entry& t : kvfuzz::targets) {
    const std::vector<saved_input> all = saved_inputs();
    EXPECT_TRUE(
        std::any_of(all.begin(), all.end(),
                    [&](const saved_input& in) { return in.target == &t && in.kind == "corpus"; }))
        << "no seeds for " << t.name;
  }
}

}  // namespace
