#include "utils/uninstall/uninstall.h"

#include <algorithm>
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
    "\n\n\nERROR:\tDe-Installation disk drive incorrect.\n\nThe de-installation program must be "
    "executed from the "
    "floppy disk drive.\nIf the de-installation diskette is in drive A:, type the following "
    "commands to\nde-install "
    "ZUL Level 2:\n\n\tA:  <RETURN>  (NOTE:  use 'B:' if installing from drive B:)\n\tinstall- DRV "
    "<RETURN>\n\n\twhere "
    "DRV is the drive on which ZUL is installed (C:, D:, etc.)\n";
const char missing_drive_message[] =
    "\n\n\nERROR:\tDestination drive specification missing.\n\nYou did not specify the drive on "
    "which ZUL Fiscora "
    "Level 2 DOS is\ninstalled.  The de-installation command should be as follows:\n\n\t    "
    "install- DRV\n\n\t    "
    "where DRV is the drive on which ZUL is installed (C:,D:, etc.)\n";
const char illegal_drive_message[] =
    "\n\n\nERROR:\tIllegal destination drive specification.\n\nThe drive you specified on which "
    "ZUL Fiscora Level 2 "
    "DOS is\ninstalled is invalid.  The specified drive must be a hard disk drive (C: - "
    "Z:).\nPlease re-enter the "
    "de-installation command with the correct drive.\n";
const char warning[] =
    "This program will remove the ZUL Fiscora Level 2 DOS system from\nyour hard disk.  All "
    "accounting information "
    "will be lost, and, unless you have\nbacked up your data, this information cannot be "
    "recovered.";
// Not among the original's messages: without the answer file every DEL of a
// directory is refused, and the removal would end half done.
const char no_answer_file_message[] =
    "\n\n\nERROR:\tAnswer file yes.dat not found.\n\nThe file yes.dat must be in the current "
    "directory of drive %c:, "
    "the drive\nfrom which install- is run (the de-installation diskette).  Without it the\nfiles "
    "of the system "
    "cannot be deleted.  Nothing has been removed.\n\nPlease check the de-installation diskette "
    "and re-enter the "
    "command.\n";
// Where the whole list of what remains goes when the screen cannot show
// it: the root directory of the hard disk.
const char list_file[] = "INSTALL-.TXT";
const char success[] =
    "ZUL Fiscora Level 2 DOS has been successfully\nremoved from your hard disk.\n";

enum removal { removed, absent, incomplete };

// Rings the bell and reads keys until Y or N; the end of the input is N.
int ask() {
  for (;;) {
    scr_put("\a");
    int key = dos_getch();
    if (key < 0) return 'N';
    key = std::toupper(key);
    if (key == 'Y' || key == 'N') return key;
  }
}

void progress(const std::string& text) {
  scr_clear(10, 0, 10, 79);
  scr_goto(10, 5);
  scr_put(ut_fit(text, 75));
}

// What is still on the disk after a removal: every entry left in the data
// directory (companies and files), then each directory of the system that
// remains, its own folders before it, then the root files.
std::vector<std::string> remains() {
  std::vector<std::string> left;
  dos_find e;
  for (int16_t r = dos_find_first("\\zul2\\data\\*.*",
                                  dos_attr_directory | dos_attr_hidden | dos_attr_system, &e);
       r > 0; r = dos_find_next(&e)) {
    if (e.name != "." && e.name != "..") left.push_back("\\zul2\\data\\" + ut_printable(e.name));
  }
  for (const char* dir : {"\\zul2\\data", "\\zul2\\prog", "\\zul2"}) {
    if (dos_path_exists(dir)) left.push_back(dir);
  }
  for (const char* f : {"\\zultempl.exe", "\\zul2.bat"}) {
    if (dos_path_exists(f)) left.push_back(f);
  }
  return left;
}

void not_installed(char letter) {
  scr_goto(10, 0);
  scr_put(std::string("\aZUL Level 2 is not installed on the current disk (") + letter + ":).");
}

removal remove_system(char letter, char source, std::string* note) {
  scr_clear(3, 0, 24, 79);
  // A drive that cannot be made current must not leave the removal to run
  // on the drive that is current instead (the diskette).
  if (dos_set_drive(letter - 'A' + 1) < 0 || dos_command("cd \\") < 0) {
    not_installed(letter);
    *note = ut_drive_note("install-", letter, "zul2");
    return absent;
  }
  dos_find found;
  if (dos_find_first("\\zul2", dos_attr_directory, &found) < 0 ||
      !(found.attr & dos_attr_directory)) {
    not_installed(letter);
    *note = ut_drive_note("install-", letter, "zul2");
    return absent;
  }
  const std::string answers = std::string(1, source) + ":yes.dat";
  // Only from inside the data directory: a failed cd must not turn the
  // company search onto the root.
  if (dos_command("cd \\zul2\\data") == 0) {
    dos_find company;
    for (int16_t r = dos_find_first("*.", dos_attr_directory, &company); r > 0;
         r = dos_find_next(&company)) {
      if (company.name[0] == '.') continue;
      progress("Removing accounting data files for " + ut_printable(company.name) + " company...");
      dos_path p;
      if (dos_path_child(dos_here(), company.name, &p) > 0) {
        dos_del(p, answers.c_str(), "NUL");
        dos_rmdir(p);
      }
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

  std::vector<std::string> left = remains();
  if (left.empty()) return removed;
  // Rows 15 to 23, as recover's list: a long list is cut, never scrolled.
  std::string head =
      std::string("ZUL Fiscora Level 2 DOS was not completely removed.  Still on drive ") + letter +
      ":";
  const int bottom = std::min(23, scr_height() - 2);
  scr_goto(ut_show_list(head, 0, left, 15, bottom, 4, letter, list_file), 0);
  return incomplete;
}

// The whole dialogue; *note gets a line for the error stream after the
// screen.
int run(int argc, char** argv, int start, std::string* note) {
  char letter = 0;
  // A message means nothing was done: a script must not go on as if it had.
  if (!ut_take_drive(argc, argv, start,
                     {missing_drive_message, source_drive_message, illegal_drive_message}, &letter))
    return 1;
  char source = static_cast<char>('A' + start - 1);
  // The answer file is looked for as DOS finds files: a link, a directory or
  // a device of that name is not one.
  dos_find answers;
  if (dos_find_first((std::string(1, source) + ":yes.dat").c_str(), 0, &answers) < 0) {
    char text[sizeof no_answer_file_message];
    std::snprintf(text, sizeof text, no_answer_file_message, source);
    ut_message(text);
    return 1;
  }
  scr_goto(0, 9);
  scr_put("ZUL Fiscora Level 2 DOS:  De-installation Program");
  scr_goto(1, 9);
  scr_put(std::string(62, '-'));
  scr_goto(4, 0);
  scr_put(warning);
  scr_goto(9, 5);
  scr_put("Do you want to de-install ZUL Level 2 DOS (Y/N)?");
  if (ask() == 'N') {
    scr_put("  No, I don't\n");
    return 1;
  }
  scr_put("  Yes, I do\n");
  scr_put("\nAre you SURE you want to do this ?  ");
  if (ask() == 'N') {
    scr_put("No, I am not sure.\n");
    return 1;
  }
  scr_put("Yes, I am sure.\n");
  if (remove_system(letter, source, note) != removed) return 1;
  scr_goto(scr_fit_row(20, 3), 0);
  scr_put(success);
  return 0;
}

}  // namespace

int un_main(int argc, char** argv) {
  if (dos_drive_init() < 0) {
    ut_report_no_drive("install-");
    return 1;
  }
  if (!scr_open("install-")) return 1;
  dos_reopen(2, "NUL");
  int start = dos_get_drive();
  scr_clear(0, 0, 24, 79);
  scr_goto(0, 0);
  std::string note;
  int status = run(argc, argv, start, &note);
  scr_close();
  std::fflush(stdout);
  dos_reopen(2, "CON");
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  return status;
}
