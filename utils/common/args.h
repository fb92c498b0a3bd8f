// What the two utilities share besides the screen: the check of their drive
// argument with its messages, and the showing of names found on disk.
#pragma once

#include <string>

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
bool ut_take_drive(int argc, char** argv, int current, const ut_drive_messages& messages, char* letter);

// The bell, then a message, where the cursor stands.
void ut_message(const char* text);

// A name as it may be written to the terminal: control characters, the
// 8-bit ones (0x80-0x9F) included, become "?", so no name on disk can send
// control sequences to the screen. Well-formed UTF-8 letters pass.
std::string ut_printable(const std::string& name);

// Reports, on the error stream, that the working directory lies on no
// mapped drive.
void ut_report_no_drive(const char* program);
