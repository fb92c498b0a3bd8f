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

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at p
// (n bytes left), or 0.
size_t utf8_length(const unsigned char* p, size_t n) {
  const size_t len = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
  if (len == 0 || len > n || p[0] > 0xf4) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  return len;
}

}  // namespace

std::string ut_printable(const std::string& name) {
  std::string s = name;
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const unsigned char u = p[i];
    // A letter of another script passes whole; the C1 controls (0x80-0x9F,
    // alone or as U+0080-U+009F) are controls: 0x9B alone opens a terminal
    // sequence as ESC [ does.
    const size_t len = u >= 0x80 ? utf8_length(p + i, s.size() - i) : 0;
    if (len > 0) {
      if (u == 0xc2 && p[i + 1] <= 0x9f) p[i] = p[i + 1] = '?';
      i += len;
      continue;
    }
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) p[i] = '?';
    ++i;
  }
  return s;
}

void ut_report_no_drive(const char* program) {
  std::fprintf(stderr,
               "%s: the working directory is on no drive: it lies under no DOS_DRIVE_<letter> "
               "directory, and DOS_DRIVE_A is set\n",
               program);
}
