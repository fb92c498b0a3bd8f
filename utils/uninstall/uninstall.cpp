#include "utils/uninstall/uninstall.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/drive.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "utils/common/args.h"
#include "utils/common/screen.h"

namespace {

const char source_drive_message[] =
    "\n\n\nERROR:\tDe-Installation disk drive incorrect.\n\nThe de-installation program must be executed from the "
    "floppy disk drive.\nIf the de-installation diskette is in drive A:, type the following commands to\nde-install "
    "ZUL Level 2:\n\n\tA:  <RETURN>  (NOTE:  use 'B:' if installing from drive B:)\n\tinstall- DRV <RETURN>\n\n\twhere "
    "DRV is the drive on which ZUL is installed (C:, D:, etc.)\n";
const char missing_drive_message[] =
    "\n\n\nERROR:\tDestination drive specification missing.\n\nYou did not specify the drive on which ZUL Fiscora "
    "Level 2 DOS is\ninstalled.  The de-installation command should be as follows:\n\n\t    install- DRV\n\n\t    "
    "where DRV is the drive on which ZUL is installed (C:,D:, etc.)\n";
const char illegal_drive_message[] =
    "\n\n\nERROR:\tIllegal destination drive specification.\n\nThe drive you specified on which ZUL Fiscora Level 2 "
    "DOS is\ninstalled is invalid.  The specified drive must be a hard disk drive (C: - Z:).\nPlease re-enter the "
    "de-installation command with the correct drive.\n";
const char warning[] =
    "This program will remove the ZUL Fiscora Level 2 DOS system from\nyour hard disk.  All accounting information "
    "will be lost, and, unless you have\nbacked up your data, this information cannot be recovered.";
const char success[] = "ZUL Fiscora Level 2 DOS has been successfully\nremoved from your hard disk.\n";

enum removal { removed, not_installed, incomplete };

// Rings the bell and reads keys until Y or N; the end of the input is N.
int ask() {
  for (;;) {
    std::putchar('\a');
    int key = dos_getch();
    if (key < 0) return 'N';
    key = std::toupper(key);
    if (key == 'Y' || key == 'N') return key;
  }
}

void progress(const std::string& text) {
  scr_clear(10, 0, 10, 79);
  scr_goto(10, 5);
  std::fputs(text.c_str(), stdout);
}

// What is still on the disk after a removal, deepest first: a directory is
// named only when nothing below it is.
std::vector<std::string> remains(const std::vector<std::string>& companies) {
  std::vector<std::string> left;
  dos_path data;
  dos_parse_path("\\zul2\\data", &data);
  for (const auto& c : companies) {
    dos_path p;
    if (dos_path_child(data, c, &p) > 0 && dos_path_exists(p)) left.push_back("\\zul2\\data\\" + ut_printable(c));
  }
  if (left.empty() && dos_path_exists("\\zul2\\data")) left.push_back("\\zul2\\data");
  bool below = !left.empty();
  if (dos_path_exists("\\zul2\\prog")) {
    left.push_back("\\zul2\\prog");
    below = true;
  }
  if (!below && dos_path_exists("\\zul2")) left.push_back("\\zul2");
  for (const char* f : {"\\zultempl.exe", "\\zul2.bat"}) {
    if (dos_path_exists(f)) left.push_back(f);
  }
  return left;
}

removal remove_system(char letter, char source) {
  scr_clear(3, 0, 24, 79);
  // A drive that cannot be made current must not leave the removal to run
  // on the drive that is current instead (the diskette).
  if (dos_set_drive(letter - 'A' + 1) < 0 || dos_command("cd \\") < 0) {
    scr_goto(10, 0);
    std::printf("\aZUL Level 2 is not installed on the current disk (%c:).", letter);
    return not_installed;
  }
  dos_find found;
  if (dos_find_first("\\zul2", dos_attr_directory, &found) < 0 || !(found.attr & dos_attr_directory)) {
    scr_goto(10, 0);
    std::printf("\aZUL Level 2 is not installed on the current disk (%c:).", letter);
    return not_installed;
  }
  const std::string answers = std::string(1, source) + ":yes.dat";
  std::vector<std::string> companies;
  // Only from inside the data directory: a failed cd must not turn the
  // company search onto the root.
  if (dos_command("cd \\zul2\\data") == 0) {
    dos_find company;
    for (int16_t r = dos_find_first("*.", dos_attr_directory, &company); r > 0; r = dos_find_next(&company)) {
      if (company.name[0] == '.') continue;
      progress("Removing accounting data files for " + ut_printable(company.name) + " company...");
      dos_path p;
      if (dos_path_child(dos_here(), company.name, &p) > 0) {
        dos_del(p, answers.c_str(), "NUL");
        dos_rmdir(p);
      }
      companies.push_back(company.name);
    }
  }
  dos_command("cd\\");
  progress("Removing system data files...");
  dos_command(("del \\zul2\\data < " + answers + " > NUL").c_str());
  progress("Removing ZUL Fiscora program modules...");
  dos_command(("del \\zul2\\prog < " + answers + " > NUL").c_str());
  dos_command("rd \\zul2\\data");
  dos_command("rd \\zul2\\prog");
  dos_command("rd \\zul2");
  // The root files as files: were one of them a directory, DEL would ask
  // its question of the keyboard, unseen with its output on NUL; given no
  // answer, it deletes nothing and waits for nothing.
  for (const char* file : {"zultempl.exe", "zul2.bat"}) {
    dos_path p;
    if (dos_parse_path(file, &p) > 0) dos_del(p, "NUL", "NUL");
  }

  std::vector<std::string> left = remains(companies);
  if (left.empty()) return removed;
  scr_goto(20, 0);
  std::printf("ZUL Fiscora Level 2 DOS was not completely removed.  Still on drive %c:\n", letter);
  for (const auto& l : left) std::printf("    %s\n", l.c_str());
  return incomplete;
}

int run(int argc, char** argv, int start) {
  char letter = 0;
  if (!ut_take_drive(argc, argv, start, {missing_drive_message, source_drive_message, illegal_drive_message}, &letter))
    return 0;
  scr_goto(0, 9);
  std::fputs("ZUL Fiscora Level 2 DOS:  De-installation Program", stdout);
  scr_goto(1, 9);
  std::fputs(std::string(62, '-').c_str(), stdout);
  scr_goto(4, 0);
  std::fputs(warning, stdout);
  scr_goto(9, 5);
  std::fputs("Do you want to de-install ZUL Level 2 DOS (Y/N)?", stdout);
  if (ask() == 'N') {
    std::fputs("  No, I don't\n", stdout);
    return 1;
  }
  std::fputs("  Yes, I do\n", stdout);
  std::fputs("\nAre you SURE you want to do this ?  ", stdout);
  if (ask() == 'N') {
    std::fputs("No, I am not sure.\n", stdout);
    return 1;
  }
  std::fputs("Yes, I am sure.\n", stdout);
  char source = static_cast<char>('A' + start - 1);
  if (remove_system(letter, source) != removed) return 1;
  scr_goto(20, 0);
  std::fputs(success, stdout);
  return 0;
}

}  // namespace

int un_main(int argc, char** argv) {
  if (dos_drive_init() < 0) {
    ut_report_no_drive("install-");
    return 1;
  }
  dos_reopen(2, "NUL");
  int start = dos_get_drive();
  scr_clear(0, 0, 24, 79);
  scr_goto(0, 0);
  int status = run(argc, argv, start);
  std::fflush(stdout);
  dos_reopen(2, "CON");
  return status;
}
