// recover run as a program against a copy of an installed system: which
// data sets it rebuilds, its drive checks, its reports of failures, the
// password setting, and names on disk that must stay names.
#include "utils/recover/recover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "tests/utils/drive_fixture.h"
#include "utils/common/args.h"

namespace {

namespace fs = std::filesystem;
using kvutiltest::drive_case;
using kvutiltest::index_files;
using kvutiltest::snapshot;

class recover_drive : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    kvutiltest::make_diskette(root_ / "a");
    kvutiltest::make_installation(root_ / "c");
    fs::create_directories(root_ / "d");  // a hard disk without the system
    kvutiltest::map_drives({{'A', root_ / "a"}, {'C', root_ / "c"}, {'D', root_ / "d"}});
    ::unsetenv(rc_password_variable);
  }
  kvtest::run_result recover(const std::vector<std::string>& args, const char* from = "a") {
    return kvutiltest::run_in(root_ / from, RECOVER_PATH, args);
  }
  // kvinfo opens the data file and every index file and checks each entry.
  int check(const std::string& data_set, const char* password = "tuvkeb") {
    const std::string db = (root_ / "c/zul2/data" / data_set).string();
    return kvtest::run_program(KVINFO_PATH, {password, db}, "kvinfo").status;
  }
  fs::path data() const { return root_ / "c/zul2/data"; }
  // Another installation's data set outside the drive, with the same
  // password, whose header any build would rewrite (its record count is
  // wrong, a build recounts).
  void make_canary() {
    fs::create_directories(root_ / "outside");
    kvutiltest::make_data_set(root_ / "outside", "OTHER");
    const std::string dat = (root_ / "outside/OTHER.dat").string();
    kvtest::bytes b = kvtest::read_file(dat);
    const uint8_t ninety_nine[] = {0x80, 0, 0, 99};  // file form: top bit inverted
    std::copy(std::begin(ninety_nine), std::end(ninety_nine), b.begin() + kvtest::dh_at::numrecs);
    kvtest::write_file(dat, b);
  }

  kvtest::scratch_dir dir_;
  fs::path root_;
};

std::vector<std::string> expected_indexes(const std::vector<std::string>& sets) {
  std::vector<std::string> v;
  for (const auto& s : sets) {
    v.push_back("zul2/data/" + s + ".i1");
    v.push_back("zul2/data/" + s + ".i2");
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::string> rebuilt_sets = {"_sys",       "_cols",        "_coac",
                                               "_chka",      "_adr",         "ACME/LEDGER",
                                               "ACME/STOCK", "ACME/PAYROLL", "BETA/CLIENTS"};

// From the diskette, with the hard disk named in lower case: every system
// data set and every company data set whose name begins with a letter gets
// sound index files, the others none.
TEST_F(recover_drive, RebuildsSystemAndCompanyDataSetsOnly) {
  ASSERT_TRUE(index_files(root_ / "c").empty());
  kvtest::run_result r = recover({"c:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Data Recovery Complete"), std::string::npos);
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_EQ(r.out.find("kvgen"), std::string::npos);  // its banner went to NUL
  EXPECT_EQ(sorted(index_files(root_ / "c")), expected_indexes(rebuilt_sets));
  for (const auto& s : rebuilt_sets) EXPECT_EQ(check(s), 0) << s;
  // The password is handed to kvgen only.
  EXPECT_EQ(r.out.find("tuvkeb"), std::string::npos);
  EXPECT_EQ(r.err.find("tuvkeb"), std::string::npos);
}

// A kvgen on the diskette without the ".exe" suffix, as Linux programs are
// named, is the tool too.
TEST_F(recover_drive, TakesTheToolWithoutItsSuffix) {
  fs::rename(root_ / "a/kvgen.exe", root_ / "a/kvgen");
  EXPECT_EQ(recover({"C:"}).status, 0);
  EXPECT_EQ(check("_sys"), 0);
}

// The tool's call: "build", "-a", the password, the base name, in the data
// set's directory; system sets as named, company sets in upper case. A
// script standing in for kvgen notes each call and hands it on (a script's
// own name cannot be seen: the system hands it over as a descriptor).
TEST_F(recover_drive, CallsTheToolPerDataSetInItsDirectory) {
  fs::path log = root_ / "calls.log";
  fs::remove(root_ / "a/kvgen.exe");
  kvutiltest::text(root_ / "a/kvgen.exe", "#!/bin/sh\necho \"$PWD|$*\" >> '" + log.string() +
                                              "'\nexec '" + KVGEN_PATH + "' \"$@\"\n");
  ::chmod((root_ / "a/kvgen.exe").c_str(), 0755);
  fs::rename(data() / "BETA/CLIENTS.dat", data() / "BETA/clients.dat");
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 0) << r.out;
  kvtest::bytes b = kvtest::read_file(log.string());
  std::string calls(b.begin(), b.end());
  std::string expected;
  std::string d = fs::canonical(data()).string();
  for (const char* s : kvutiltest::system_sets) expected += d + "|build -a tuvkeb " + s + "\n";
  for (const char* s : {"ACME|LEDGER", "ACME|PAYROLL", "ACME|STOCK", "BETA|CLIENTS"}) {
    std::string w = s;
    expected +=
        d + "/" + w.substr(0, w.find('|')) + "|build -a tuvkeb " + w.substr(w.find('|') + 1) + "\n";
  }
  EXPECT_EQ(calls, expected);
}

class recover_drive_check : public recover_drive,
                            public ::testing::WithParamInterface<drive_case> {};

// Every refusal shows its message, ends with status 1 (nothing was done)
// and leaves every drive as it was.
TEST_P(recover_drive_check, RefusesAndChangesNothing) {
  auto before = snapshot(root_);
  kvtest::run_result r = recover(GetParam().args, GetParam().from);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(kvutiltest::shows_message(r.out, GetParam().message)) << r.out;
  EXPECT_EQ(r.out.find("Data Recovery System"), std::string::npos);  // no title
  EXPECT_EQ(snapshot(root_), before);
}

const char missing[] = "Destination drive specification missing.";
const char source[] = "Recover source disk drive incorrect.";
const char illegal[] = "Illegal destination drive specification.";
const char not_installed[] = "ZUL not installed on specified disk.";

INSTANTIATE_TEST_SUITE_P(
    Drives, recover_drive_check,
    ::testing::Values(drive_case{"a", {}, missing}, drive_case{"c", {"C:"}, source},
                      drive_case{"c/zul2/data", {"c:"}, source}, drive_case{"a", {"a:"}, source},
                      drive_case{"c", {"A:"}, illegal}, drive_case{"a", {"B:"}, illegal},
                      drive_case{"a", {"C"}, illegal}, drive_case{"a", {"CD:"}, illegal},
                      drive_case{"a", {"C:\\"}, illegal}, drive_case{"a", {"1:"}, illegal},
                      drive_case{"a", {""}, illegal}, drive_case{"a", {"D:"}, not_installed},
                      drive_case{"a", {"E:"}, not_installed}),
    kvutiltest::drive_case_name);

// Outside every mapped drive, with DOS_DRIVE_A set, there is no current
// drive to start from.
TEST_F(recover_drive, WorkingDirectoryOnNoDrive) {
  auto before = snapshot(root_ / "c");
  kvtest::run_result r = recover({"C:"}, ".");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("recover: the working directory is on no drive"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(root_ / "c"), before);
}

TEST_F(recover_drive, DataDirectoryThatIsAFileIsNotAnInstallation) {
  fs::remove_all(data());
  kvutiltest::text(data(), "not a directory");
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(not_installed), std::string::npos);
}

// A drive that Linux does not map, or maps to a folder without the data
// directory: after the screen's message, the error stream names the
// variable to set.
TEST_F(recover_drive, NamesTheDriveMappingThatIsMissing) {
  const struct {
    const char* arg;
    std::string err;
  } cases[] = {
      {"E:", "recover: DOS_DRIVE_E is not set; see recover(1)\n"},
      {"D:", "recover: DOS_DRIVE_D (" + (root_ / "d").string() +
                 ") holds no zul2/data; see recover(1)\n"},
  };
  for (const auto& c : cases) {
    kvtest::run_result r = recover({c.arg});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_TRUE(kvutiltest::shows_message(r.out, not_installed)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

// Sent to a file, the screen is its texts as lines in order: no control
// sequences, no bells, a data set's name after its row's label.
TEST_F(recover_drive, OutputThatIsNoTerminalIsPlainLines) {
  kvutiltest::text(data() / "BETA/CLIENTS.dat", "not a data file at all");
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find_first_of("\x1b\a"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("ZUL Fiscora\nData Recovery System\n" + std::string(30, '-') +
                            "\nRebuilding System Index Files\n" + std::string(29, '-') +
                            "\nCurrent File:  _sys\nCurrent File:  _cols\nCurrent File:  _coac\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nRebuilding Index Files for BETA Company\n" + std::string(43, '-') +
                       "\nCurrent File:  CLIENTS\nData Recovery Complete\n"),
            std::string::npos)
      << r.out;
  // The reason whole, on the next row where it is too long for one.
  EXPECT_NE(r.out.find("\nIndex rebuild failed for:\n\\zul2\\data\\BETA\\CLIENTS  (-302 header, "
                       "record header, record or index\n    header not read in full (file cut "
                       "short or damaged))\n-302: the data file is damaged: run kvutil check, "
                       "then kvutil salvage.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

// A data set whose rebuild fails is named after the completion line and the
// status is 1; the others are rebuilt and the broken file stays as it was.
TEST_F(recover_drive, ListsAFailedRebuildAndEndsWithStatusOne) {
  kvutiltest::text(data() / "BETA/CLIENTS.dat", "not a data file at all");
  kvtest::bytes broken = kvtest::read_file((data() / "BETA/CLIENTS.dat").string());
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  size_t done = r.out.find("Data Recovery Complete");
  size_t listed = r.out.find("\\zul2\\data\\BETA\\CLIENTS  (-302 header, record header");
  ASSERT_NE(done, std::string::npos);
  ASSERT_NE(listed, std::string::npos) << r.out;
  EXPECT_LT(done, listed);
  EXPECT_EQ(r.out.find("LEDGER  ("), std::string::npos);
  EXPECT_EQ(check("ACME/LEDGER"), 0);
  EXPECT_EQ(check("_adr"), 0);
  EXPECT_EQ(kvtest::read_file((data() / "BETA/CLIENTS.dat").string()), broken);
}

// A load journal of no load beside a data set (a file of another program)
// is put aside and the indexes rebuilt; a folder in a journal's place keeps
// its data set from being opened. Both are listed with their codes.
TEST_F(recover_drive, ListsDataSetsWithAJournalOfNoLoad) {
  kvutiltest::text(data() / "ACME/STOCK.jnl", "no journal of a load");
  fs::create_directory(data() / "ACME/LEDGER.jnl");
  const kvtest::bytes ledger = kvtest::read_file((data() / "ACME/LEDGER.dat").string());
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\\zul2\\data\\ACME\\STOCK  (-341 a load journal matched no load"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\\zul2\\data\\ACME\\LEDGER  (-340 the load journal"), std::string::npos)
      << r.out;
  EXPECT_EQ(check("ACME/STOCK"), 0);
  EXPECT_TRUE(fs::exists(data() / "ACME/STOCK.jnl.stale-1"));
  EXPECT_FALSE(fs::exists(data() / "ACME/STOCK.jnl"));
  EXPECT_TRUE(fs::is_directory(data() / "ACME/LEDGER.jnl"));
  EXPECT_EQ(kvtest::read_file((data() / "ACME/LEDGER.dat").string()), ledger);
  EXPECT_EQ(check("ACME/PAYROLL"), 0);
}

// A tool that cannot be run fails every data set: more than rows 16 to 23
// hold, so the screen shows the first ones and the count of the rest, and
// the hard disk's root gets the whole list.
TEST_F(recover_drive, ListsDataSetsWhoseToolCouldNotStart) {
  ::chmod((root_ / "a/kvgen.exe").c_str(), 0644);
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Index rebuild failed for:\n\\zul2\\data\\_sys  (kvgen could not be "
                       "started)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n\\zul2\\data\\ACME\\LEDGER  (kvgen could not be started)\n... and 3 "
                       "more (the whole list is in C:\\RECOVER.TXT,\n    " +
                       (root_ / "c/RECOVER.TXT").string() + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("BETA\\CLIENTS  ("), std::string::npos);
  kvtest::bytes b = kvtest::read_file((root_ / "c/RECOVER.TXT").string());
  std::string list(b.begin(), b.end());
  EXPECT_EQ(
      list.rfind(
          "Index rebuild failed for:\r\n\\zul2\\data\\_sys  (kvgen could not be started)\r\n", 0),
      0u);
  EXPECT_NE(list.find("\r\n\\zul2\\data\\BETA\\CLIENTS  (kvgen could not be started)\r\n"),
            std::string::npos);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 10);
  EXPECT_TRUE(index_files(root_ / "c").empty());
}

// Why a rebuild failed, as kvgen's report gave it: the code, its meaning,
// and once under the list what to do about it.
struct reason_case {
  const char* name;
  void (*arrange)(const fs::path& data);
  const char* line;    // the first failure's line
  const char* advice;  // the line under the list
};
void PrintTo(const reason_case& c, std::ostream* os) { *os << c.name; }

class recover_reason : public recover_drive, public ::testing::WithParamInterface<reason_case> {};

TEST_P(recover_reason, ShowsTheCodeAndWhatToDo) {
  GetParam().arrange(data());
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(std::string("\nIndex rebuild failed for:\n") + GetParam().line),
            std::string::npos)
      << r.out;
  size_t advice = r.out.find(std::string("\n") + GetParam().advice + "\n");
  EXPECT_NE(advice, std::string::npos);
  EXPECT_EQ(r.out.find(GetParam().advice, advice + 2), std::string::npos);  // said once
  EXPECT_FALSE(fs::exists(root_ / "c/RECOVER.TXT"));                        // the list fits
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, recover_reason,
    ::testing::Values(
        reason_case{"wrong_password",
                    [](const fs::path& d) {
                      for (const char* s : kvutiltest::system_sets)
                        kvutiltest::make_data_set(d, s, "qwerty");
                    },
                    "\\zul2\\data\\_sys  (-103 wrong password)\n\\zul2\\data\\_cols  (-103 "
                    "wrong password)",
                    "-103: set RECOVER_PASSWORD to the password the data sets were made with."},
        reason_case{
            "missing_system_data_set", [](const fs::path& d) { fs::remove(d / "_sys.dat"); },
            "\\zul2\\data\\_sys  (-312 data file cannot be opened: not there)\n-312: ",
            "-312: the data file is missing or cannot be read: put it back from a backup."}),
    [](const ::testing::TestParamInfo<reason_case>& p) { return std::string(p.param.name); });

// Without kvgen on the diskette every rebuild would fail: that is said
// before the hard disk is touched.
TEST_F(recover_drive, MissingToolIsReportedBeforeAnythingChanges) {
  fs::remove(root_ / "a/kvgen.exe");
  auto before = snapshot(root_);
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(kvutiltest::shows_message(r.out, "Recovery tool not found.")) << r.out;
  EXPECT_EQ(r.out.find("Data Recovery System"), std::string::npos);
  EXPECT_EQ(snapshot(root_), before);
}

// The password comes from RECOVER_PASSWORD, else the delivered one.
TEST_F(recover_drive, PasswordSetting) {
  fs::remove_all(root_ / "c");
  kvutiltest::make_installation(root_ / "c", "qwerty");
  kvtest::run_result wrong = recover({"C:"});
  EXPECT_EQ(wrong.status, 1);  // tuvkeb opens none of them
  EXPECT_TRUE(index_files(root_ / "c").empty());

  ::setenv(rc_password_variable, "qwerty", 1);
  kvtest::run_result right = recover({"C:"});
  ::unsetenv(rc_password_variable);
  EXPECT_EQ(right.status, 0) << right.out;
  EXPECT_EQ(check("BETA/CLIENTS", "qwerty"), 0);
  for (const auto* r : {&wrong, &right}) {
    EXPECT_EQ(r->out.find("qwerty"), std::string::npos);
    EXPECT_EQ(r->err.find("qwerty"), std::string::npos);
  }
}

// Company and data file names are handed over as names: command characters
// in them do nothing, and the data sets are rebuilt where they are.
TEST_F(recover_drive, NamesFromTheDiskStayNames) {
  const std::string odd = "A B<C>NUL|D&E\\X";
  fs::create_directories(data() / odd);
  kvutiltest::make_data_set(data() / odd, "P Q\\R");
  fs::create_directories(data() / "NUL");
  kvutiltest::make_data_set(data() / "NUL", "CON");
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> sets = rebuilt_sets;
  sets.push_back(odd + "/P Q\\R");
  sets.push_back("NUL/CON");
  EXPECT_EQ(sorted(index_files(root_ / "c")), expected_indexes(sets));
  EXPECT_EQ(check(odd + "/P Q\\R"), 0);
}

// Links are not followed: a linked company directory or data file outside
// the installation is not rebuilt through the link.
TEST_F(recover_drive, DoesNotFollowLinks) {
  fs::create_directories(root_ / "outside");
  kvutiltest::make_data_set(root_ / "outside", "OUT");
  fs::create_directory_symlink(root_ / "outside", data() / "LINKCO");
  fs::create_symlink(root_ / "outside/OUT.dat", data() / "ACME/LINKED.dat");
  auto outside = snapshot(root_ / "outside");
  EXPECT_EQ(recover({"C:"}).status, 0);
  EXPECT_EQ(snapshot(root_ / "outside"), outside);
  EXPECT_EQ(sorted(index_files(root_ / "c")), expected_indexes(rebuilt_sets));
}

// A data file found under one spelling is rebuilt as that file alone: a
// link of another spelling (LEDGER.dat beside LEDGER.DAT, pointing at
// another installation's data set with the same password) is never opened,
// and nothing outside the drive changes.
TEST_F(recover_drive, NeverActsThroughALinkOfAnotherSpelling) {
  make_canary();
  const auto outside = snapshot(root_ / "outside");
  fs::rename(data() / "ACME/LEDGER.dat", data() / "ACME/LEDGER.DAT");
  fs::create_symlink(root_ / "outside/OTHER.dat", data() / "ACME/LEDGER.dat");
  fs::rename(data() / "_sys.dat", data() / "_SYS.DAT");
  fs::create_symlink(root_ / "outside/OTHER.dat", data() / "_sys.dat");
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 1);
  // kvgen refused the names: their data files are not the ones found.
  EXPECT_NE(r.out.find("\\zul2\\data\\ACME\\LEDGER  (-312 data file cannot be opened)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\\zul2\\data\\_sys  (-312 data file cannot be opened)"), std::string::npos)
      << r.out;
  EXPECT_EQ(snapshot(root_ / "outside"), outside);
  EXPECT_EQ(check("ACME/STOCK"), 0);  // the others are rebuilt as ever
}

// The name is swapped for a link to another installation's data set and
// back while recover runs (atomically, so the name always stands for one of
// them): whatever kvgen meets, the data set outside never changes.
TEST_F(recover_drive, ALinkSwappedInDuringTheRunIsNeverFollowed) {
  make_canary();
  const auto outside = snapshot(root_ / "outside");
  // The link waits in a folder of the company's, which recover does not
  // enter, so that a rename can exchange it with the data file.
  fs::create_directories(data() / "ACME/SIDE");
  fs::create_symlink(root_ / "outside/OTHER.dat", data() / "ACME/SIDE/LEDGER.dat");
  const std::string a = (data() / "ACME/LEDGER.dat").string(),
                    b = (data() / "ACME/SIDE/LEDGER.dat").string();
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int run = 0; run < 8; ++run) {
    recover({"C:"});
    ASSERT_EQ(snapshot(root_ / "outside"), outside) << "run " << run;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
}

// Company names with 8-bit control characters (0x9B opens a terminal
// sequence as ESC [ does) are shown with "?" in their place.
TEST_F(recover_drive, EightBitControlCharactersInNamesAreNotSent) {
  const std::string odd =
      "CO\x9b"
      "2J\x85"
      "X";
  fs::create_directories(data() / odd);
  kvutiltest::make_data_set(data() / odd, "ITEMS");
  kvtest::run_result r = recover({"C:"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Rebuilding Index Files for CO?2J?X Company"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x9b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x85'), std::string::npos);
}

TEST(printable_names, ControlCharactersOfEveryKindBecomeQuestionMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\x1b[2Jb", "a?[2Jb"},
      {"del\x7f", "del?"},
      {"csi\x9b"
       "2J",
       "csi?2J"},
      {"\x80\x9f\xa0\xff", "??\xa0\xff"},  // 0xA0 and up are letters in 8-bit sets
      {"M\xc3\xbcller \xc3\x84", "M\xc3\xbcller \xc3\x84"},  // UTF-8 letters pass whole
      {"\xc2\x9b"
       "2J",
       "??2J"},          // U+009B is the same control
      {"\xc3", "\xc3"},  // a cut sequence: a letter of its own
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(ut_printable(name), shown) << name;
}

// After the run the diskette is current again and the hard disk's current
// directory is its root.
TEST_F(recover_drive, LeavesTheDisketteCurrentAndTheHardDiskAtItsRoot) {
  kvutiltest::state_after s =
      kvutiltest::run_main_in_child(root_ / "a", rc_main, {"recover", "C:"}, "", 3);
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.drive, 1);
  EXPECT_EQ(s.cwd, "\\");
}

}  // namespace
