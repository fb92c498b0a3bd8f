// install- run as a program against a copy of an installed system, its keys
// fed on standard input: the answers, what is removed and what stays, and
// what is reported when something stays.
#include "utils/uninstall/uninstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/utils/drive_fixture.h"

namespace {

namespace fs = std::filesystem;
using kvutiltest::drive_case;
using kvutiltest::snapshot;

// Its output is no terminal here: the screen's texts come as plain lines,
// without bells (the terminal test rings them).
const char success[] =
    "\nZUL Fiscora Level 2 DOS has been successfully\nremoved from your hard disk.\n";
const char first_question[] = "\nDo you want to de-install ZUL Level 2 DOS (Y/N)?";
const char second_question[] = "\nAre you SURE you want to do this ?  ";

class uninstall_drive : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    kvutiltest::make_diskette(root_ / "a", nullptr);
    kvutiltest::make_installation(root_ / "c");
    kvutiltest::map_drives({{'A', root_ / "a"}, {'C', root_ / "c"}});
  }
  kvtest::run_result uninstall(const std::string& keys,
                               const std::vector<std::string>& args = {"C:"}) {
    return kvutiltest::run_in(root_ / "a", UNINSTALL_PATH, args, keys);
  }
  fs::path c() const { return root_ / "c"; }
  fs::path data() const { return root_ / "c/zul2/data"; }

  kvtest::scratch_dir dir_;
  fs::path root_;
};

struct answer_case {
  std::string keys;
  std::string shown;  // what follows the first question
};
void PrintTo(const answer_case& c, std::ostream* os) { *os << c.keys.size() << " key(s)"; }

class uninstall_answers : public uninstall_drive,
                          public ::testing::WithParamInterface<answer_case> {};

// A no to either question, or the end of the input at one, removes nothing
// and ends with status 1.
TEST_P(uninstall_answers, NoRemovesNothing) {
  auto before = snapshot(root_);
  kvtest::run_result r = uninstall(GetParam().keys);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(std::string(first_question) + GetParam().shown), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("successfully"), std::string::npos);
  EXPECT_EQ(snapshot(root_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, uninstall_answers,
    ::testing::Values(answer_case{"N", "  No, I don't\n"}, answer_case{"n", "  No, I don't\n"},
                      answer_case{"", "  No, I don't\n"},
                      answer_case{"YN", std::string("  Yes, I do\n") + second_question +
                                            "No, I am not sure.\n"},
                      answer_case{"yn", "  Yes, I do\n"}, answer_case{"Y", "  Yes, I do\n"},
                      answer_case{"q1 \r\nN", "  No, I don't\n"}),
    [](const ::testing::TestParamInfo<answer_case>& p) {
      return std::to_string(p.index) + "_" + kvutiltest::test_name("keys", {p.param.keys});
    });

class uninstall_drive_check : public uninstall_drive,
                              public ::testing::WithParamInterface<drive_case> {};

// The drive checks come before any question: status 1, nothing touched.
TEST_P(uninstall_drive_check, RefusesWithoutAsking) {
  auto before = snapshot(root_);
  kvtest::run_result r =
      kvutiltest::run_in(root_ / GetParam().from, UNINSTALL_PATH, GetParam().args, "YY");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(kvutiltest::shows_message(r.out, GetParam().message)) << r.out;
  EXPECT_EQ(r.out.find("(Y/N)"), std::string::npos);
  EXPECT_EQ(snapshot(root_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, uninstall_drive_check,
    ::testing::Values(drive_case{"a", {}, "Destination drive specification missing."},
                      drive_case{"c", {"c:"}, "De-Installation disk drive incorrect."},
                      drive_case{"a", {"B:"}, "Illegal destination drive specification."},
                      drive_case{"a", {"C:\\"}, "Illegal destination drive specification."}),
    kvutiltest::drive_case_name);

// Other keys are passed over; lower-case answers count.
TEST_F(uninstall_drive, OtherKeysRingTheBellUntilYesOrNo) {
  kvtest::run_result r = uninstall(
      "x?\ny"
      "\x1b"
      "zy");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string(first_question) + "  Yes, I do\n" + second_question +
                       "Yes, I am sure.\n"),
            std::string::npos)
      << r.out;
}

// The whole removal: the progress lines in the order of the commands, the
// success text, status 0, an empty drive and nothing on the error stream.
TEST_F(uninstall_drive, RemovesTheWholeSystem) {
  kvtest::run_result r = uninstall("YY");
  EXPECT_EQ(r.status, 0) << r.out;
  size_t at = 0;
  for (const char* line :
       {"Removing accounting data files for ACME company...",
        "Removing accounting data files for BETA company...",
        "Removing accounting data files for NEWCO company...", "Removing system data files...",
        "Removing ZUL Fiscora program modules...", success}) {
    size_t found = r.out.find(std::string("\n") + line + "\n", at);
    if (line == success) found = r.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_TRUE(snapshot(c()).empty());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find_first_of("\x1b\a"), std::string::npos) << r.out;  // plain lines
}

TEST_F(uninstall_drive, LeavesTheHardDiskCurrentAtItsRoot) {
  kvutiltest::state_after s =
      kvutiltest::run_main_in_child(root_ / "a", un_main, {"install-", "C:"}, "YY", 3);
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.drive, 3);
  EXPECT_EQ(s.cwd, "\\");
}

TEST_F(uninstall_drive, DriveWithoutTheSystem) {
  fs::remove_all(c() / "zul2");
  auto before = snapshot(root_);
  kvtest::run_result r = uninstall("YY");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nZUL Level 2 is not installed on the current disk (C:).\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "install-: DOS_DRIVE_C (" + c().string() + ") holds no zul2; see install-(1)\n");
  EXPECT_EQ(r.out.find("successfully"), std::string::npos);
  EXPECT_EQ(snapshot(root_), before);  // the root files too
}

// A letter that maps to no directory is no drive to remove from.
TEST_F(uninstall_drive, DriveThatDoesNotExist) {
  auto before = snapshot(root_);
  kvtest::run_result r = uninstall("YY", {"E:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nZUL Level 2 is not installed on the current disk (E:).\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "install-: DOS_DRIVE_E is not set; see install-(1)\n");
  EXPECT_EQ(snapshot(root_), before);
}

// Without \zul2\data only the system, program and root steps run, and
// nothing else on the drive is touched.
TEST_F(uninstall_drive, SystemWithoutDataDirectory) {
  fs::remove_all(data());
  kvutiltest::text(c() / "KEEP.TXT", "mine\r\n");
  fs::create_directories(c() / "OTHER/DATA");
  kvutiltest::text(c() / "OTHER/DATA/F.DAT", "mine\r\n");
  kvtest::run_result r = uninstall("YY");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("for "), std::string::npos);  // no company line
  EXPECT_NE(r.out.find(success), std::string::npos);
  EXPECT_EQ(snapshot(c()), (std::map<std::string, std::string>{{"KEEP.TXT", "mine\r\n"},
                                                               {"OTHER", "/"},
                                                               {"OTHER/DATA", "/"},
                                                               {"OTHER/DATA/F.DAT", "mine\r\n"}}));
}

// A company directory with a subdirectory survives its RD: the rest goes,
// and what remains is reported instead of the success text, the folders of
// the system that hold it too.
TEST_F(uninstall_drive, ReportsWhatRemains) {
  fs::create_directories(data() / "ACME/ARCHIVE");
  kvutiltest::text(data() / "ACME/ARCHIVE/OLD.DAT", "old\r\n");
  kvtest::run_result r = uninstall("YY");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("successfully"), std::string::npos);
  EXPECT_NE(r.out.find("\nZUL Fiscora Level 2 DOS was not completely removed.  Still on drive C:\n"
                       "\\zul2\\data\\ACME\n\\zul2\\data\n\\zul2\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(snapshot(c()),
            (std::map<std::string, std::string>{{"zul2", "/"},
                                                {"zul2/data", "/"},
                                                {"zul2/data/ACME", "/"},
                                                {"zul2/data/ACME/ARCHIVE", "/"},
                                                {"zul2/data/ACME/ARCHIVE/OLD.DAT", "old\r\n"}}));
}

// A root "file" that is a directory is neither emptied nor waited on.
TEST_F(uninstall_drive, RootNameThatIsADirectory) {
  fs::remove(c() / "zul2.bat");
  fs::create_directories(c() / "zul2.bat");
  kvutiltest::text(c() / "zul2.bat/MINE.TXT", "mine");
  kvtest::run_result r = uninstall("YYYYYYYY\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Still on drive C:\n\\zul2.bat\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(c() / "zul2.bat/MINE.TXT"));
  EXPECT_FALSE(fs::exists(c() / "zultempl.exe"));
}

// Without the answer file (or with a link, a directory or a device in its
// place) the removal could not finish: it is refused before the first
// question, and nothing changes.
TEST_F(uninstall_drive, RefusesWithoutTheAnswerFile) {
  const char* const kinds[] = {"missing", "link", "directory"};
  for (const char* kind : kinds) {
    fs::remove_all(root_ / "a/yes.dat");
    if (std::string(kind) == "link") {
      kvutiltest::text(root_ / "answers", "Y\r\n");
      fs::create_symlink(root_ / "answers", root_ / "a/yes.dat");
    } else if (std::string(kind) == "directory") {
      fs::create_directories(root_ / "a/yes.dat");
    }
    auto before = snapshot(root_);
    kvtest::run_result r = uninstall("YY");
    EXPECT_EQ(r.status, 1) << kind;
    EXPECT_TRUE(kvutiltest::shows_message(
        r.out,
        "Answer file yes.dat not found.\n\nThe file yes.dat must be in the "
        "current directory of drive A:"))
        << kind << r.out;
    EXPECT_EQ(r.out.find("(Y/N)"), std::string::npos) << kind;
    EXPECT_EQ(snapshot(root_), before) << kind;
  }
}

// An answer file that says no: DEL keeps every file, and what is left is
// listed, the data directory's own files too; more than rows 16 to 23 hold,
// so the rest is counted and the whole list is in the hard disk's root.
TEST_F(uninstall_drive, ListsWhatRemainsWhenTheAnswerIsNo) {
  kvutiltest::text(root_ / "a/yes.dat", "N\r\n");
  kvtest::run_result r = uninstall("YY");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("successfully"), std::string::npos);
  std::vector<std::string> left = {"\\zul2\\data\\ACME",
                                   "\\zul2\\data\\BETA",
                                   "\\zul2\\data\\NEWCO",
                                   "\\zul2\\data\\_ADR.DAT",
                                   "\\zul2\\data\\_CHKA.DAT",
                                   "\\zul2\\data\\_COAC.DAT",
                                   "\\zul2\\data\\_COLS.DAT",
                                   "\\zul2\\data\\_SYS.DAT",
                                   "\\zul2\\data",
                                   "\\zul2\\prog",
                                   "\\zul2"};
  std::string shown = "\nZUL Fiscora Level 2 DOS was not completely removed.  Still on drive C:\n";
  for (int i = 0; i < 6; ++i) shown += left[static_cast<size_t>(i)] + "\n";
  shown += "... and 5 more (the whole list is in C:\\INSTALL-.TXT,\n    " +
           (c() / "INSTALL-.TXT").string() + ")\n";
  EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
  std::string list = "ZUL Fiscora Level 2 DOS was not completely removed.  Still on drive C:\r\n";
  for (const auto& l : left) list += l + "\r\n";
  kvtest::bytes b = kvtest::read_file((c() / "INSTALL-.TXT").string());
  EXPECT_EQ(std::string(b.begin(), b.end()), list);
  EXPECT_TRUE(fs::exists(data() / "ACME/LEDGER.dat"));
  EXPECT_TRUE(fs::exists(c() / "zul2/prog/ZUL2.EXE"));
}

// An answer file that is a pipe, or a directory, gives DEL no answer and
// is never waited on: as without one, the directories keep their files.
TEST_F(uninstall_drive, AnswerFileThatIsNoFile) {
  for (const char* kind : {"fifo", "dir"}) {
    SCOPED_TRACE(kind);
    fs::remove(root_ / "a/yes.dat");
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo((root_ / "a/yes.dat").c_str(), 0600), 0);
    } else {
      fs::create_directory(root_ / "a/yes.dat");
    }
    kvtest::run_result r =
        kvutiltest::run_in(root_ / "a", UNINSTALL_PATH, {"C:"}, "YY", kvtest::run_limits{20, 0});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(fs::exists(data() / "ACME/LEDGER.dat"));
    EXPECT_TRUE(fs::exists(c() / "zul2/prog/ZUL2.EXE"));
    fs::remove(root_ / "a/yes.dat");
  }
}

// A link inside a company directory is removed as the entry it is; what it
// points to, outside the system, stays as it was.
TEST_F(uninstall_drive, LinksAreRemovedNeverFollowed) {
  fs::create_directories(root_ / "outside/DIR");
  kvutiltest::text(root_ / "outside/FILE.DAT", "keep\r\n");
  kvutiltest::text(root_ / "outside/DIR/INNER.DAT", "keep\r\n");
  fs::create_symlink(root_ / "outside/FILE.DAT", data() / "ACME/FILE.DAT");
  fs::create_directory_symlink(root_ / "outside/DIR", data() / "ACME/DIR");
  fs::create_directory_symlink(root_ / "outside", data() / "LINKCO");
  auto outside = snapshot(root_ / "outside");
  kvtest::run_result r = uninstall("YY");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(snapshot(root_ / "outside"), outside);
  EXPECT_TRUE(snapshot(c()).empty());
}

// Company names are handed over as names, whatever characters they hold;
// an ordinary file without extension in the data directory is deleted too.
TEST_F(uninstall_drive, NamesFromTheDiskStayNames) {
  for (const char* odd : {"A B<C>NUL|D&E\\X", "NUL", "CON",
                          "CSI\x9b"
                          "2J"}) {
    fs::create_directories(data() / odd);
    kvutiltest::text(data() / odd / "F.DAT", "x");
  }
  kvutiltest::text(data() / "NOEXT", "x");
  kvtest::run_result r = uninstall("YY");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Removing accounting data files for A B<C>NUL|D&E\\X company..."),
            std::string::npos);
  // 0x9B alone is a terminal's control sequence introducer: shown as "?".
  EXPECT_NE(r.out.find("Removing accounting data files for CSI?2J company..."), std::string::npos);
  EXPECT_EQ(r.out.find('\x9b'), std::string::npos);
  EXPECT_TRUE(snapshot(c()).empty());
  EXPECT_TRUE(fs::exists(root_ / "a/yes.dat"));
}

}  // namespace
