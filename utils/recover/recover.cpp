#include "utils/recover/recover.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/drive.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "utils/common/args.h"
#include "utils/common/screen.h"

namespace {

const char* const system_sets[] = {"_sys", "_cols", "_coac", "_chka", "_adr"};
const char delivered_password[] = "tuvkeb";

const char source_drive_message[] =
    "\n\n\nERROR:\tRecover source disk drive incorrect.\n\nThe recover program must be executed from the floppy "
    "disk drive.\nIf the diskette containing the recover utility is in drive A:, type:\n\n\tA:  <RETURN>  (NOTE:  "
    "use 'B:' if diskette is in drive B:)\n\trecover DRV <RETURN>\n\n\twhere DRV is the drive on which ZUL is "
    "installed (C:, D:, etc.)\n";
const char missing_drive_message[] =
    "\n\n\nERROR:\tDestination drive specification missing.\n\nYou did not specify the drive on which ZUL Fiscora "
    "is installed.\nThe RECOVER command should be as follows:\n\n\t    recover DRV\n\n\t    where DRV is the drive "
    "on which ZUL is installed (C:,D:, etc.)\n";
const char illegal_drive_message[] =
    "\n\n\nERROR:\tIllegal destination drive specification.\n\nThe drive that you specified on which ZUL Fiscora "
    "is installed\nis invalid.  The specified drive must be a hard disk drive (C: - Z:).\nPlease re-enter the "
    "RECOVER command with the correct drive specification.\n";
const char not_installed_message[] =
    "\n\n\nERROR:\tZUL not installed on specified disk.\n\nThe drive specified to contain the ZUL Fiscora System "
    "does not\ncontain the ZUL Fiscora data set.\tPlease re-enter the RECOVER\ncommand with the correct drive "
    "specification.\n";
// Not among the original's messages: without kvgen every rebuild would
// fail, so this is said before anything is changed.
const char no_tool_message[] =
    "\n\n\nERROR:\tRecovery tool not found.\n\nThe program %s (or kvgen) was not found in the root directory\nof the "
    "drive from which recover was started.  Please check the recover diskette\nand re-enter the RECOVER command.\n";

struct failure {
  std::string data_set;  // as a DOS path below the data directory
  int16_t status;        // kvgen's exit status, or a dos_spawn code; 0: the directory could not be entered
};

struct run_state {
  std::string tool;
  const char* password;
  std::vector<failure> failures;
};

// One data set: its name on row 12, then kvgen with every output discarded.
// kvgen is handed the data file found (file: its device and inode) and
// works on that file alone: never on another spelling of the name, nor
// through a link that took its place meanwhile.
void rebuild(run_state* s, const std::string& name, const std::string& where, const dos_find& file) {
  scr_clear(12, 20, 12, 79);
  scr_goto(12, 20);
  std::fputs(ut_printable(name).c_str(), stdout);
  dos_hand_on_file(file.device, file.inode);
  dos_reopen(1, "NUL");
  dos_reopen(2, "NUL");
  const char* argv[] = {s->tool.c_str(), "build", "-a", s->password, name.c_str(), nullptr};
  int16_t status = dos_spawn(s->tool.c_str(), argv);
  dos_reopen(2, "CON");
  dos_reopen(1, "CON");
  if (status != 0) s->failures.push_back({where + name, status});
}

// The data file of a system set in the current directory, as kvgen would
// take the name: its exact spelling first, else another case of it. When
// none is there the search hands on no file, and kvgen opens none.
dos_find system_file(const std::string& name) {
  dos_find f;
  const std::string dat = name + ".dat";
  if (dos_find_first(dat.c_str(), 0, &f) < 0) return dos_find{};
  for (const dos_find::entry& e : f.found) {
    if (e.name == dat) {
      f.device = e.device;
      f.inode = e.inode;
    }
  }
  return f;
}

void phase(const std::string& title, const std::string& dashes) {
  scr_goto(10, 5);
  std::fputs(title.c_str(), stdout);
  scr_goto(11, 5);
  std::fputs(dashes.c_str(), stdout);
  scr_goto(12, 5);
  std::fputs("Current File: ", stdout);
}

void rebuild_company(run_state* s, const std::string& company) {
  dos_path dir;
  if (dos_path_child(dos_here(), company, &dir) < 0 || dos_chdir(dir) < 0) {
    // Going on from the data directory would rebuild the wrong sets and the
    // "cd .." would leave it: the company is listed instead.
    s->failures.push_back({company, 0});
    return;
  }
  dos_find file;
  if (dos_find_first("*.dat", 0, &file) > 0) {
    scr_clear(10, 0, 20, 79);
    phase("Rebuilding Index Files for " + ut_printable(company) + " Company", std::string(43, '-'));
    do {
      if (!std::isalpha(static_cast<unsigned char>(file.name[0]))) continue;
      rebuild(s, file.name.substr(0, file.name.find('.')), company + "\\", file);
    } while (dos_find_next(&file) > 0);
  }
  dos_command("cd ..");
}

void list_failures(const std::vector<failure>& failures) {
  if (failures.empty()) {
    scr_goto(20, 0);
    return;
  }
  scr_goto(15, 5);
  std::fputs("Index rebuild failed for:", stdout);
  for (size_t i = 0; i < failures.size(); ++i) {
    const failure& f = failures[i];
    std::string why = f.status == 0    ? "directory cannot be entered"
                      : f.status == -1 ? "kvgen could not be started"
                      : f.status == -2 ? "kvgen was ended"
                                       : "kvgen status " + std::to_string(f.status);
    std::string line = "\\zul2\\data\\" + ut_printable(f.data_set) + "  (" + why + ")";
    int row = 16 + static_cast<int>(i);
    if (row < 20) {
      scr_goto(row, 7);
      std::fputs(line.c_str(), stdout);
    } else {
      if (row == 20) scr_goto(20, 0);
      std::printf("       %s\n", line.c_str());
    }
  }
  if (failures.size() <= 4) scr_goto(20, 0);  // the list ended above row 20
}

}  // namespace

int rc_main(int argc, char** argv) {
  if (dos_drive_init() < 0) {
    ut_report_no_drive("recover");
    return 1;
  }
  scr_clear(0, 0, 24, 79);
  int start = dos_get_drive();
  scr_goto(0, 0);
  char letter = 0;
  if (!ut_take_drive(argc, argv, start, {missing_drive_message, source_drive_message, illegal_drive_message}, &letter))
    return 0;
  dos_find found;
  std::string data_dir = std::string(1, letter) + ":\\zul2\\data";
  if (dos_find_first(data_dir.c_str(), dos_attr_directory, &found) < 0 || !(found.attr & dos_attr_directory)) {
    ut_message(not_installed_message);
    return 0;
  }
  run_state s;
  s.tool = std::string(1, static_cast<char>('A' + start - 1)) + ":\\kvgen.exe";
  const char* password = std::getenv(rc_password_variable);
  s.password = password != nullptr && *password != '\0' ? password : delivered_password;
  if (!dos_program_exists(s.tool.c_str())) {
    std::putchar('\a');
    std::printf(no_tool_message, s.tool.c_str());
    return 1;
  }

  dos_command(argv[1]);  // checked above: a drive letter and a colon
  dos_command("cd \\zul2\\data");
  scr_goto(0, 28);
  std::fputs("ZUL Fiscora", stdout);
  scr_goto(1, 30);
  std::fputs("Data Recovery System", stdout);
  scr_goto(2, 25);
  std::fputs(std::string(30, '-').c_str(), stdout);
  phase("Rebuilding System Index Files", std::string(29, '-'));
  for (const char* name : system_sets) rebuild(&s, name, "", system_file(name));

  dos_find company;
  for (int16_t r = dos_find_first("*.", dos_attr_directory, &company); r > 0; r = dos_find_next(&company)) {
    if (!(company.attr & dos_attr_directory) || company.name == "." || company.name == "..") continue;
    rebuild_company(&s, company.name);
  }

  scr_clear(10, 0, 24, 79);
  scr_goto(13, 29);
  std::fputs("Data Recovery Complete", stdout);
  list_failures(s.failures);
  dos_command("cd \\");
  dos_set_drive(start);
  std::fflush(stdout);
  return s.failures.empty() ? 0 : 1;
}
