#include "utils/recover/recover.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/drive.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tool/codes.h"
#include "utils/common/args.h"
#include "utils/common/screen.h"

namespace {

const char* const system_sets[] = {"_sys", "_cols", "_coac", "_chka", "_adr"};
const char delivered_password[] = "tuvkeb";

const char source_drive_message[] =
    "\n\n\nERROR:\tRecover source disk drive incorrect.\n\nThe recover program must be executed "
    "from the floppy "
    "disk drive.\nIf the diskette containing the recover utility is in drive A:, type:\n\n\tA:  "
    "<RETURN>  (NOTE:  "
    "use 'B:' if diskette is in drive B:)\n\trecover DRV <RETURN>\n\n\twhere DRV is the drive on "
    "which ZUL is "
    "installed (C:, D:, etc.)\n";
const char missing_drive_message[] =
    "\n\n\nERROR:\tDestination drive specification missing.\n\nYou did not specify the drive on "
    "which ZUL Fiscora "
    "is installed.\nThe RECOVER command should be as follows:\n\n\t    recover DRV\n\n\t    where "
    "DRV is the drive "
    "on which ZUL is installed (C:,D:, etc.)\n";
const char illegal_drive_message[] =
    "\n\n\nERROR:\tIllegal destination drive specification.\n\nThe drive that you specified on "
    "which ZUL Fiscora "
    "is installed\nis invalid.  The specified drive must be a hard disk drive (C: - Z:).\nPlease "
    "re-enter the "
    "RECOVER command with the correct drive specification.\n";
const char not_installed_message[] =
    "\n\n\nERROR:\tZUL not installed on specified disk.\n\nThe drive specified to contain the ZUL "
    "Fiscora System "
    "does not\ncontain the ZUL Fiscora data set.\tPlease re-enter the RECOVER\ncommand with the "
    "correct drive "
    "specification.\n";
// Not among the original's messages: without kvgen every rebuild would
// fail, so this is said before anything is changed.
const char no_tool_message[] =
    "\n\n\nERROR:\tRecovery tool not found.\n\nThe program %s (or kvgen) was not found in the root "
    "directory\nof the "
    "drive from which recover was started.  Please check the recover diskette\nand re-enter the "
    "RECOVER command.\n";

// Where the whole failure list goes when the screen cannot show it: the
// root directory of the hard disk.
const char list_file[] = "RECOVER.TXT";

struct failure {
  std::string data_set;  // as a DOS path below the data directory
  int16_t
      status;    // kvgen's exit status, or a dos_spawn code; 0: the directory could not be entered
  int code = 0;  // the code of kvgen's fatal report; 0 when it gave none
  bool missing = false;  // the data file is not there
};

struct run_state {
  std::string tool;
  const char* password;
  std::vector<failure> failures;
};

// The code of kvgen's fatal report ("Cannot open database '_sys': code
// -103"): the number after the last "code ", which is the report's own even
// when the data set's name holds those words. 0 when there is none.
int report_code(const std::string& report) {
  size_t at = report.rfind("code ");
  if (at == std::string::npos) return 0;
  const char* p = report.c_str() + at + 5;
  char* end = nullptr;
  long code = std::strtol(p, &end, 10);
  if (end == p || code >= 0 || code < -32768) return 0;
  return static_cast<int>(code);
}

// One data set: its name on row 12, then kvgen with its output discarded
// and its error stream kept, to tell why a rebuild failed. kvgen is handed
// the data file found (file: its device and inode) and works on that file
// alone: never on another spelling of the name, nor through a link that
// took its place meanwhile.
void rebuild(run_state* s, const std::string& name, const std::string& where,
             const dos_find& file) {
  dos_check_break();
  scr_clear(12, 20, 12, 79);
  scr_goto(12, 20);
  scr_put(ut_fit(ut_printable(name), 60));  // row 12 ends at column 79
  dos_check_break();                        // a Ctrl-C while the name was drawn starts no rebuild
  dos_hand_on_file(file.device, file.inode);
  dos_reopen(1, "NUL");
  dos_reopen(2, "NUL");
  const char* argv[] = {s->tool.c_str(), "build", "-a", s->password, name.c_str(), nullptr};
  std::string report;
  int16_t status = dos_spawn(s->tool.c_str(), argv, &report);
  dos_reopen(2, "CON");
  dos_reopen(1, "CON");
  if (status == 0) return;
  failure f{where + name, status};
  // 253: rebuilt, but a load journal that matched no load was put aside.
  if (status == 255 || status == 253) f.code = report_code(report);
  if (f.code != 0) {
    // The name as found on disk, never read as a pattern or a path.
    dos_path dat;
    f.missing = dos_path_child(dos_here(), name + ".dat", &dat) > 0 && !dos_path_exists(dat);
  }
  s->failures.push_back(f);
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
  scr_put(title);
  scr_goto(11, 5);
  scr_put(dashes);
  scr_goto(12, 5);
  scr_put("Current File: ");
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
    phase(ut_fit("Rebuilding Index Files for " + ut_printable(company) + " Company", 75),
          std::string(43, '-'));
    do {
      if (!std::isalpha(static_cast<unsigned char>(file.name[0]))) continue;
      rebuild(s, file.name.substr(0, file.name.find('.')), company + "\\", file);
    } while (dos_find_next(&file) > 0);
  }
  dos_command("cd ..");
}

std::string reason(const failure& f) {
  if (f.status == 0) return "directory cannot be entered";
  if (f.status == -1) return "kvgen could not be started";
  if (f.status == -2) return "kvgen was ended";
  if (f.code == 0) return "kvgen status " + std::to_string(f.status);
  std::string why = std::to_string(f.code) + " " + code_meaning(static_cast<int16_t>(f.code));
  return f.missing ? why + ": not there" : why;
}

// What to do about the codes met most often, said once under the list.
struct advice {
  int code;
  const char* text;
};
const advice advices[] = {
    {-103, "-103: set RECOVER_PASSWORD to the password the data sets were made with."},
    {-302, "-302: the data file is damaged: run kvutil check, then kvutil salvage."},
    {-312, "-312: the data file is missing or cannot be read: put it back from a backup."},
    {-110, "-110: another program is using the data set; end it and run recover again."},
};

// Rows 15 to 23 hold the list; a list too long for them is cut, and its
// whole in the list file, so the title stays and nothing scrolls.
void list_failures(run_state* s, char letter) {
  const std::vector<failure>& failures = s->failures;
  if (failures.empty()) {
    scr_goto(scr_fit_row(20, 1), 0);
    return;
  }
  std::vector<std::string> lines;
  for (const failure& f : failures)
    lines.push_back("\\zul2\\data\\" + ut_printable(f.data_set) + "  (" + reason(f) + ")");
  std::vector<const char*> said;
  for (const advice& a : advices) {
    for (const failure& f : failures) {
      if (f.code != a.code) continue;
      said.push_back(a.text);
      break;
    }
  }
  // The list ends above the advice and the row the prompt comes back on.
  const int last = std::min(23, scr_height() - 2) - static_cast<int>(said.size());
  int row = ut_show_list("Index rebuild failed for:", 5, lines, 15, last, 7, letter, list_file);
  for (const char* text : said) {
    scr_goto(row++, 5);
    scr_put(text);
  }
  scr_goto(std::max(row, scr_fit_row(20, 1)), 0);
}

// The whole run; *note gets a line for the error stream after the screen.
int run(int argc, char** argv, std::string* note) {
  scr_clear(0, 0, 24, 79);
  int start = dos_get_drive();
  scr_goto(0, 0);
  char letter = 0;
  // A message means nothing was done: a script must not go on as if it had.
  if (!ut_take_drive(argc, argv, start,
                     {missing_drive_message, source_drive_message, illegal_drive_message}, &letter))
    return 1;
  dos_find found;
  std::string data_dir = std::string(1, letter) + ":\\zul2\\data";
  if (dos_find_first(data_dir.c_str(), dos_attr_directory, &found) < 0 ||
      !(found.attr & dos_attr_directory)) {
    ut_message(not_installed_message);
    *note = ut_drive_note("recover", letter, "zul2/data");
    return 1;
  }
  run_state s;
  s.tool = std::string(1, static_cast<char>('A' + start - 1)) + ":\\kvgen.exe";
  const char* password = dos_getenv(rc_password_variable);
  s.password = password != nullptr && *password != '\0' ? password : delivered_password;
  if (!dos_program_exists(s.tool.c_str())) {
    char text[sizeof no_tool_message + 64];
    std::snprintf(text, sizeof text, no_tool_message, ut_fit(s.tool, 60).c_str());
    ut_message(text);
    return 1;
  }

  dos_command(argv[1]);  // checked above: a drive letter and a colon
  dos_command("cd \\zul2\\data");
  scr_goto(0, 28);
  scr_put("ZUL Fiscora");
  scr_goto(1, 30);
  scr_put("Data Recovery System");
  scr_goto(2, 25);
  scr_put(std::string(30, '-'));
  phase("Rebuilding System Index Files", std::string(29, '-'));
  for (const char* name : system_sets) rebuild(&s, name, "", system_file(name));

  dos_find company;
  for (int16_t r = dos_find_first("*.", dos_attr_directory, &company); r > 0;
       r = dos_find_next(&company)) {
    if (!(company.attr & dos_attr_directory) || company.name == "." || company.name == "..")
      continue;
    rebuild_company(&s, company.name);
  }
  dos_check_break();

  scr_clear(10, 0, 24, 79);
  scr_goto(13, 29);
  scr_put("Data Recovery Complete");
  list_failures(&s, letter);
  dos_command("cd \\");
  dos_set_drive(start);
  std::fflush(stdout);
  return s.failures.empty() ? 0 : 1;
}

}  // namespace

int rc_main(int argc, char** argv) {
  if (dos_drive_init() < 0) {
    ut_report_no_drive("recover");
    return 1;
  }
  if (!scr_open("recover")) return 1;
  // A Ctrl-C ends the run between two rebuilds, never inside one.
  dos_defer_break();
  std::string note;
  int status = run(argc, argv, &note);
  scr_close();
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  return status;
}
