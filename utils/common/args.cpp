#include "utils/common/args.h"

#include <cctype>
#include <cstdio>
#include <cstring>

ut_drive_check ut_check_drive(int argc, char** argv, int current, char* letter) {
  if (argc < 2 || argv[1] == nullptr) return ut_drive_missing;
  const char* arg = argv[1];
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
  if (c == 'A' + current - 1) return ut_drive_source;
  // The length first: an empty argument has no second character to look at.
  if (std::strlen(arg) != 2 || c < 'C' || c > 'Z' || arg[1] != ':') return ut_drive_illegal;
  *letter = c;
  return ut_drive_ok;
}

bool ut_take_drive(int argc, char** argv, int current, const ut_drive_messages& messages, char* letter) {
  switch (ut_check_drive(argc, argv, current, letter)) {
    case ut_drive_missing: ut_message(messages.missing); return false;
    case ut_drive_source: ut_message(messages.source); return false;
    case ut_drive_illegal: ut_message(messages.illegal); return false;
    case ut_drive_ok: break;
  }
  return true;
}

void ut_message(const char* text) {
  std::putchar('\a');
  std::fputs(text, stdout);
}

std::string ut_printable(const std::string& name) {
  std::string s = name;
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return s;
}

void ut_report_no_drive(const char* program) {
  std::fprintf(stderr,
               "%s: the working directory is on no drive: it lies under no DOS_DRIVE_<letter> "
               "directory, and DOS_DRIVE_A is set\n",
               program);
}
