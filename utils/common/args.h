// What the two utilities share besides the screen: the check of their drive
// argument with its messages, and the showing of names found on disk.
#pragma once

#include <string>
#include <vector>

enum ut_drive_check {
  ut_drive_ok,
  ut_drive_missing,  // no argument
  ut_drive_source,   // the named drive is the current one (the diskette)
  ut_drive_illegal,  // not a hard disk drive C: to Z: as "X:"
};

// Checks argv[1] against the current drive (1 = A); on ut_drive_ok *letter
// is the named drive's letter in upper case. Further arguments are ignored.
ut_drive_check ut_check_drive(int argc, char** argv, int current, char* letter);

// A program's three drive messages (the text after the bell).
struct ut_drive_messages {
  const char* missing;
  const char* source;
  const char* illegal;
};

// Checks the drive argument as ut_check_drive does and, when it is refused,
// writes the bell and the matching message. true with *letter set when the
// argument names a hard disk drive.
bool ut_take_drive(int argc, char** argv, int current, const ut_drive_messages& messages,
                   char* letter);

// The bell, then a message, where the cursor stands (utils/common/screen.h).
void ut_message(const char* text);

// A name as it may be written to the terminal: control characters, the
// 8-bit ones (0x80-0x9F) included, become "?", so no name on disk can send
// control sequences to the screen. Well-formed UTF-8 letters pass.
std::string ut_printable(const std::string& name);

// Reports, on the error stream, that the working directory lies on no
// mapped drive.
void ut_report_no_drive(const char* program);

// A line cut to width columns, its end replaced by "..." when it is longer
// (by "...)" when it ends in a parenthesis).
std::string ut_fit(const std::string& line, size_t width);

// line in rows of at most width characters, broken at blanks (where there
// are any); the rows after the first begin with indent blanks.
std::vector<std::string> ut_wrap(const std::string& line, size_t width, size_t indent);

// The host's path of the file name in the root directory of drive letter;
// empty when the drive is not mapped.
std::string ut_host_path(char letter, const char* name);

// A list on the screen: head at (top, head_col), then each line from row
// top + 1 down to bottom at column col, a line too long for the screen's
// width going on in the next rows. When not all fit, the last rows say how
// many more there are and name the file that holds the whole list (head,
// then every line): name in the root directory of drive letter, written
// whole or not at all, by its DOS path and its host's path. Returns the row
// after the last one written.
int ut_show_list(const std::string& head, int head_col, const std::vector<std::string>& lines,
                 int top, int bottom, int col, char letter, const char* name);

// Why a drive named on the command line holds no installation, as Linux
// sees it: "PROGRAM: DOS_DRIVE_C is not set; see PROGRAM(1)", or that the
// variable's folder holds no folder.
std::string ut_drive_note(const char* program, char letter, const char* folder);

// Writes text as the file name in the root directory of drive letter: under
// a temporary name first, then put in place in one step, so a failure leaves
// no half-written list. true when it is in place.
bool ut_write_root_file(char letter, const char* name, const std::string& text);
