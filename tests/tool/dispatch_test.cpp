// kvgen run as a user runs it: options, banner, command lookup, listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tool/cmd.h"

namespace {

const std::string banner_line = "kvgen: " + std::string(cmd_banner()) + "\n";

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
      {{"-s"}, false},       {{"-d"}, true},        {{"-x"}, true},   {{"-"}, true},
      {{"-s", "-d"}, false}, {{"-d", "-s"}, false}, {{"-sd"}, false}, {{"-ds"}, true},
      {{"-S"}, true},        {{"-d", "-x"}, true},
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

// More words than the 16-bit counts hold: a usage error of the command
// named, never a shorter line (65,541 words would wrap to 5, making an index
// word the database name) nor a call without arguments (40,000 wrap below 0).
TEST(Dispatch, LineLongerThanTheCountsHoldIsAUsageError) {
  kvtest::scratch_dir dir;
  kvtest::write_text("cust.dd", "id l\nkeys\n1: id\n");
  ASSERT_EQ(kvtest::run_kvgen({"-s", "create", "-ti", "cust", "pw", "1"}).status, 0);
  const kvtest::bytes before = kvtest::read_file("1.dat");
  struct line_case {
    const char* command;
    int words;  // with the program name
    int status;
    std::string err;
  };
  const line_case cases[] = {
      {"build", 65541, 255, "Usage: kvgen build {[indexnumber ...] | -a} password database\n"},
      {"build", 40000, 255, "Usage: kvgen build {[indexnumber ...] | -a} password database\n"},
      {"create", 40000, 255, create_usage},
      {"nosuch", 65541, 254, "Illegal command: nosuch\n" + command_list},
  };
  for (const line_case& c : cases) {
    std::vector<std::string> words = {"-s", c.command};
    while (static_cast<int>(words.size()) < c.words - 3) words.push_back("1");
    words.insert(words.end(), {"pw", "1"});
    ASSERT_EQ(static_cast<int>(words.size()) + 1, c.words);
    auto r = kvtest::run_kvgen(words);
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.words;
    EXPECT_EQ(r.err, c.err) << c.command << " " << c.words;
    EXPECT_EQ(kvtest::read_file("1.dat"), before);
  }
}

}  // namespace
