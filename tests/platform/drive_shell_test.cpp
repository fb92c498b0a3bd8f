// The drive map, per-drive current directories, directory search and the
// interpreter's commands, on a small tree mapped as drive C:.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/drive.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;

void map_only(const std::map<char, fs::path>& drives) {
  for (char l = 'A'; l <= 'Z'; ++l) ::unsetenv((std::string("DOS_DRIVE_") + l).c_str());
  for (const auto& [l, d] : drives) ::setenv((std::string("DOS_DRIVE_") + l).c_str(), d.c_str(), 1);
}

class drive_tree : public ::testing::Test {
 protected:
  // c/Zul2/Data/ACME holds two data files, a subdirectory and a link to a
  // file outside the drive.
  void SetUp() override {
    root_ = dir_.path();
    acme_ = root_ / "c/Zul2/Data/ACME";
    fs::create_directories(acme_ / "SUB");
    fs::create_directories(root_ / "outside");
    kvtest::write_text((acme_ / "F1.DAT").string(), "1");
    kvtest::write_text((acme_ / "f2.dat").string(), "2");
    kvtest::write_text((acme_ / "SUB/KEEP.DAT").string(), "k");
    kvtest::write_text((root_ / "outside/T.DAT").string(), "target");
    fs::create_symlink(root_ / "outside/T.DAT", acme_ / "LINK.DAT");
    fs::create_directory_symlink(root_ / "outside", root_ / "c/Zul2/OUT");
    kvtest::write_text((root_ / "c/yes.dat").string(), "Y\r\n");
    kvtest::write_text((root_ / "c/no.dat").string(), "n\r\n");
    kvtest::write_text((root_ / "c/empty.dat").string(), "");
    map_only({{'C', root_ / "c"}});
    start_in("c/Zul2");
  }
  void start_in(const fs::path& below) {
    fs::current_path(root_ / below);
    ASSERT_EQ(dos_drive_init(), 1);
  }
  std::vector<std::string> find(const char* pattern, uint8_t attr) {
    std::vector<std::string> names;
    dos_find f;
    for (int16_t r = dos_find_first(pattern, attr, &f); r > 0; r = dos_find_next(&f))
      names.push_back(f.name);
    return names;
  }

  kvtest::scratch_dir dir_;
  fs::path root_, acme_;
};

TEST_F(drive_tree, CurrentDriveIsTheDeepestRootHoldingTheWorkingDirectory) {
  EXPECT_EQ(dos_get_drive(), 3);
  EXPECT_EQ(dos_getcwd(3), "\\Zul2");
  map_only({{'C', root_ / "c"}, {'D', root_ / "c/Zul2/Data"}});
  start_in("c/Zul2/Data/ACME");
  EXPECT_EQ(dos_get_drive(), 4);
  EXPECT_EQ(dos_getcwd(4), "\\ACME");
  EXPECT_EQ(dos_getcwd(3), "\\");
  // A mapping to nothing is no drive.
  map_only({{'C', root_ / "c"}, {'E', root_ / "nothing"}});
  ASSERT_EQ(dos_drive_init(), 1);
  EXPECT_FALSE(dos_drive_exists(5));
}

TEST_F(drive_tree, OutsideEveryDriveTheWorkingDirectoryIsTheDiskette) {
  start_in("outside");
  EXPECT_EQ(dos_get_drive(), 1);
  EXPECT_EQ(dos_getcwd(1), "\\");
  EXPECT_EQ(find("*.dat", 0), std::vector<std::string>{"T.DAT"});
  // With A: mapped elsewhere there is no drive to start on.
  map_only({{'A', root_ / "c/Zul2"}, {'C', root_ / "c"}});
  EXPECT_EQ(dos_drive_init(), -1);
}

struct cd_case {
  const char* command;
  int16_t result;
  const char* cwd;  // of C: afterwards
};

class drive_tree_cd : public drive_tree, public ::testing::WithParamInterface<cd_case> {};

TEST_P(drive_tree_cd, ChangesTheDirectoryOfItsDrive) {
  EXPECT_EQ(dos_command(GetParam().command), GetParam().result);
  EXPECT_EQ(dos_getcwd(3), GetParam().cwd);
  EXPECT_EQ(dos_get_drive(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, drive_tree_cd,
    ::testing::Values(cd_case{"cd\\", 0, "\\"}, cd_case{"cd \\", 0, "\\"}, cd_case{"cd..", 0, "\\"},
                      cd_case{"cd ..\\..\\..\\..", 0, "\\"},
                      cd_case{"CD \\ZUL2\\DATA", 0, "\\Zul2\\Data"},
                      cd_case{"chdir data\\acme\\sub", 0, "\\Zul2\\Data\\ACME\\SUB"},
                      cd_case{"cd C:\\zul2\\data\\..\\data", 0, "\\Zul2\\Data"},
                      cd_case{"cd nosuch", -1, "\\Zul2"}, cd_case{"cd OUT", -1, "\\Zul2"},
                      cd_case{"cd data\\acme\\f1.dat", -1, "\\Zul2"},
                      cd_case{"cd D:\\", -1, "\\Zul2"}, cd_case{"D:", -1, "\\Zul2"},
                      cd_case{"format c:", -1, "\\Zul2"}, cd_case{"cd a b", -1, "\\Zul2"},
                      cd_case{"cd <", -1, "\\Zul2"}),
    [](const auto& p) {
      return std::to_string(p.index) + "_" + kvtest::name_part(p.param.command);
    });

TEST_F(drive_tree, FindReturnsUpperCaseNamesOfTheAskedKinds) {
  dos_command("cd data\\acme");
  EXPECT_EQ(find("*.dat", 0), (std::vector<std::string>{"F1.DAT", "F2.DAT"}));  // no link
  EXPECT_EQ(find("f?.DAT", 0), (std::vector<std::string>{"F1.DAT", "F2.DAT"}));
  EXPECT_EQ(find("*.", dos_attr_directory), (std::vector<std::string>{".", "..", "SUB"}));
  EXPECT_TRUE(find("*.", 0).empty());
  EXPECT_EQ(find("C:\\zul2\\DATA", dos_attr_directory), std::vector<std::string>{"DATA"});
  EXPECT_TRUE(find("C:\\zul2\\DATA", 0).empty());
  EXPECT_TRUE(find("\\zul2\\out\\*.dat", 0).empty());  // never searched through a link
  // A root has no "." or "..".
  EXPECT_EQ(find("C:\\*.*", dos_attr_directory),
            (std::vector<std::string>{"ZUL2", "EMPTY.DAT", "NO.DAT", "YES.DAT"}));
}

// DEL of a directory deletes its files, and links as entries, only on a Y
// read from its input; its subdirectories and every link's target stay.
TEST_F(drive_tree, DelOfADirectoryNeedsAYes) {
  for (const char* refused :
       {"del data\\acme < C:\\no.dat", "del data\\acme < C:\\empty.dat",
        "del data\\acme < C:\\missing.dat > NUL", "del data\\nosuch < C:\\yes.dat"}) {
    EXPECT_EQ(dos_command(refused), -1) << refused;
    EXPECT_TRUE(fs::exists(acme_ / "F1.DAT")) << refused;
  }
  EXPECT_EQ(dos_command("del data\\ACME < \\yes.dat > \\out.txt"), 0);
  EXPECT_NE(kvtest::read_file((root_ / "c/out.txt").string()).size(),
            0u);  // the question went there
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(acme_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"SUB"});
  EXPECT_TRUE(fs::exists(acme_ / "SUB/KEEP.DAT"));
  EXPECT_EQ(kvtest::read_file((root_ / "outside/T.DAT").string()).size(), 6u);
}

// Redirections and programs that are pipes are refused at once: opened to
// be read, a pipe would wait for a writer for ever (the alarm ends the test
// if one does). A search hands on which file it found.
TEST_F(drive_tree, PipesAreNeitherAnswersNorPrograms) {
  ASSERT_EQ(::mkfifo((root_ / "c/pipe.dat").c_str(), 0600), 0);
  ::alarm(20);
  EXPECT_EQ(dos_command("del data\\acme < C:\\pipe.dat > NUL"), -1);
  EXPECT_EQ(dos_command("cd > C:\\pipe.dat"), -1);  // no reader: refused, not waited on
  EXPECT_FALSE(dos_program_exists("C:\\pipe.dat"));
  ::alarm(0);
  EXPECT_TRUE(fs::exists(acme_ / "F1.DAT"));
  dos_command("cd data\\acme");
  dos_find f;
  ASSERT_EQ(dos_find_first("f1.dat", 0, &f), 1);
  struct stat st;
  ASSERT_EQ(::stat((acme_ / "F1.DAT").c_str(), &st), 0);
  EXPECT_EQ(f.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(f.inode, static_cast<uint64_t>(st.st_ino));
}

TEST_F(drive_tree, DelOfAFileAndOfALink) {
  EXPECT_EQ(dos_command("del data\\acme\\f2.DAT"), 0);
  EXPECT_FALSE(fs::exists(acme_ / "f2.dat"));
  EXPECT_EQ(dos_command("del data\\acme\\link.dat"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(acme_ / "LINK.DAT")));
  EXPECT_TRUE(fs::exists(root_ / "outside/T.DAT"));
  EXPECT_EQ(dos_command("del OUT\\T.DAT"), -1);  // not through a link
  EXPECT_TRUE(fs::exists(root_ / "outside/T.DAT"));
}

TEST_F(drive_tree, RdRemovesOnlyAnEmptyDirectoryThatIsNotCurrent) {
  EXPECT_EQ(dos_command("rd data\\acme"), -1);
  EXPECT_EQ(dos_command("rd OUT"), -1);
  EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / "c/Zul2/OUT")));
  fs::remove(acme_ / "SUB/KEEP.DAT");
  dos_command("cd data\\acme\\sub");
  EXPECT_EQ(dos_command("rd \\zul2\\data\\acme\\sub"), -1);  // current
  dos_command("cd ..");
  EXPECT_EQ(dos_command("rd sub"), 0);
  EXPECT_FALSE(fs::exists(acme_ / "SUB"));
  EXPECT_EQ(dos_command("rd \\"), -1);
}

// A name found on disk is one entry: handed over, it is never parsed.
TEST_F(drive_tree, ChildNamesAreNeverParsed) {
  const std::string odd = "X <Y> ..\\..";
  fs::create_directories(acme_ / odd);
  dos_command("cd data\\acme");
  dos_path p;
  ASSERT_EQ(dos_path_child(dos_here(), odd, &p), 1);
  EXPECT_EQ(dos_chdir(p), 0);
  EXPECT_EQ(dos_getcwd(3), "\\Zul2\\Data\\ACME\\" + odd);
  for (const char* bad : {"", ".", ".."}) EXPECT_EQ(dos_path_child(dos_here(), bad, &p), -1) << bad;
}

// A started program's error stream, when asked for: its first bytes are
// kept, the wait ends with the program even while something it left
// running holds the stream, and its exit status is still the result.
TEST_F(drive_tree, SpawnKeepsTheErrorStream) {
  struct spawn_case {
    const char* script;
    int16_t status;
    std::string errors;
  };
  const spawn_case cases[] = {
      {"echo 'Cannot open database: code -103' >&2; exit 255", 255,
       "Cannot open database: code -103\n"},
      {"head -c 10000 /dev/zero | tr '\\0' x >&2; exit 3", 3,
       std::string(dos_spawn_error_limit, 'x')},
      {"(exec >/dev/null; sleep 1; echo late >&2) & echo early >&2; exit 4", 4, "early\n"},
      {"exit 0", 0, ""},
  };
  for (const auto& c : cases) {
    kvtest::write_text((root_ / "c/tool").string(), std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod((root_ / "c/tool").c_str(), 0755);
    const char* argv[] = {"C:\\tool", nullptr};
    std::string errors = "stale";
    EXPECT_EQ(dos_spawn("C:\\tool", argv, &errors), c.status) << c.script;
    EXPECT_EQ(errors, c.errors) << c.script;
  }
  const char* argv[] = {"C:\\none", nullptr};
  std::string errors = "stale";
  EXPECT_EQ(dos_spawn("C:\\none", argv, &errors), -1);
  EXPECT_EQ(errors, "");
}

}  // namespace
