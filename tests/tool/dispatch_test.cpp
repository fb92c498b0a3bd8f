// kvgen run as a user runs it: options, banner, command lookup, listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tool/cmd.h"

namespace {

const std::string banner_line = "kvgen: " + std::string(db_banner()) + "\n";

const std::string create_usage = "Usage: kvgen create -t{irf} ddfile password database\n";

const std::string command_list =
    "build\t-\tbuild a database\n"
    "create\t-\tcreate a new kavel database\n";

TEST(Dispatch, NoArgumentPrintsBannerAndEveryCommandWithItsUsage) {
  kvtest::scratch_dir dir;
  auto r = kvtest::run_kvgen({});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner_line);
  EXPECT_EQ(r.err,
            "build\t-\tbuild a database\n"
            "Usage: kvgen build {[indexnumber ...] | -a} password database\n"
            "|\n"
            "create\t-\tcreate a new kavel database\n"
            "Usage: kvgen create -t{irf} ddfile password database\n"
            "|\n");
}

// The create command with too few words is a quick probe: it answers with its
// usage line whatever is on disk, so only the options make the difference.
TEST(Dispatch, OnlyDashSInSecondPlaceSuppressesTheBanner) {
  struct row {
    std::vector<std::string> options;
    bool banner;
  };
  const row rows[] = {
      {{"-s"}, false},       {{"-d"}, true},        {{"-x"}, true},
      {{"-"}, true},         {{"-s", "-d"}, false}, {{"-d", "-s"}, false},
      {{"-sd"}, false},      {{"-ds"}, true},       {{"-S"}, true},
      {{"-d", "-x"}, true},
  };
  kvtest::scratch_dir dir;
  for (const row& c : rows) {
    std::vector<std::string> args = c.options;
    args.push_back("create");
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = kvtest::run_kvgen(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.banner ? banner_line : "");
    EXPECT_EQ(r.err, create_usage);
  }
}

TEST(Dispatch, CommandWordsMatchWholeAndWithCase) {
  kvtest::scratch_dir dir;
  for (const char* word : {"Build", "builds", "buil", "CREATE", "", "kvgen"}) {
    SCOPED_TRACE(word);
    auto r = kvtest::run_kvgen({word, "1", "pw", "db"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, banner_line);
    EXPECT_EQ(r.err, "Illegal command: " + std::string(word) + "\n" + command_list);
  }
}

TEST(Dispatch, UnknownCommandAfterDashSHasNoBanner) {
  kvtest::scratch_dir dir;
  auto r = kvtest::run_kvgen({"-s", "Build"});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Illegal command: Build\n" + command_list);
}

TEST(Dispatch, OptionsWithoutCommandWordAreAnIllegalCommand) {
  kvtest::scratch_dir dir;
  auto r = kvtest::run_kvgen({"-d"});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.out, banner_line);
  EXPECT_EQ(r.err, "Illegal command: (no command word)\n" + command_list);

  r = kvtest::run_kvgen({"-s", "-d"});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Illegal command: (no command word)\n" + command_list);
}

TEST(Dispatch, DashWordsAfterTheCommandBelongToTheCommand) {
  kvtest::scratch_dir dir;
  // "-s" is build's index argument here: the banner stays, and with four
  // words build goes on to open the (missing) database.
  auto r = kvtest::run_kvgen({"build", "-s", "pw", "nodb"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner_line);
  EXPECT_EQ(r.err.rfind("Fatal problem:\n Cannot open database 'nodb': code ", 0), 0u) << r.err;
}

}  // namespace
