#include "utils/common/args.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/drive.h"
#include "utils/common/screen.h"

ut_drive_check ut_check_drive(int argc, char** argv, int current, char* letter) {
  if (argc < 2 || argv[1] == nullptr) return ut_drive_missing;
  const char* arg = argv[1];
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
  // Compares the first letter alone, before the form is checked: with current 1, "a:" and "A" both
  // give ut_drive_source, not ut_drive_illegal.
  if (c == 'A' + current - 1) return ut_drive_source;
  // The length first: an empty argument has no second character to look at.
  if (std::strlen(arg) != 2 || c < 'C' || c > 'Z' || arg[1] != ':') return ut_drive_illegal;
  *letter = c;
  return ut_drive_ok;
}

bool ut_take_drive(int argc, char** argv, int current, const ut_drive_messages& messages,
                   char* letter) {
  switch (ut_check_drive(argc, argv, current, letter)) {
    case ut_drive_missing: ut_message(messages.missing); return false;
    case ut_drive_source: ut_message(messages.source); return false;
    case ut_drive_illegal: ut_message(messages.illegal); return false;
    case ut_drive_ok: break;
  }
  return true;
}

void ut_message(const char* text) { scr_put(std::string("\a") + text); }

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at p
// (n bytes left), or 0.
size_t utf8_length(const unsigned char* p, size_t n) {
  // Bytes 0x80 to 0xC1 start no sequence: they are continuation bytes or would begin an overlong
  // form.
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
    // Only single bytes get here. A stray byte from 0xA0 up is left as it is.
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

std::string ut_fit(const std::string& line, size_t width) {
  if (line.size() <= width) return line;
  // A closing parenthesis stays, so a cut reason still reads as one.
  std::string end = line.back() == ')' ? "...)" : "...";
  // Keeps the subtraction below from wrapping around when the width is smaller than the ending;
  // width 2 gives "..".
  if (width <= end.size()) return std::string(width, '.');
  return line.substr(0, width - end.size()) + end;
}

std::vector<std::string> ut_wrap(const std::string& line, size_t width, size_t indent) {
  std::vector<std::string> rows;
  std::string rest = line;
  const std::string lead(indent, ' ');
  while (rest.size() > width && width > indent + 1) {
    // The last blank that ends a row within the width, else a hard break.
    size_t cut = rest.rfind(' ', width);
    if (cut == std::string::npos || cut <= indent) cut = width;
    rows.push_back(rest.substr(0, cut));
    size_t next = rest.find_first_not_of(' ', cut);
    rest = lead + (next == std::string::npos ? "" : rest.substr(next));
  }
  rows.push_back(rest);
  return rows;
}

std::string ut_host_path(char letter, const char* name) {
  const std::string& root = dos_drive_root(letter - 'A' + 1);
  return root.empty() ? "" : root + "/" + name;
}

namespace {

// The last row of a cut list: how many more there are and where all of
// them are, by the drive's path and the host's.
std::string more_line(size_t more, const std::string& where, const std::string& host,
                      bool written) {
  std::string text = "... and " + std::to_string(more) + " more ";
  if (!written) return text + "(" + where + " could not be written)";
  text += "(the whole list is in " + where;
  return text + (host.empty() ? ")" : ", " + host + ")");
}

}  // namespace

int ut_show_list(const std::string& head, int head_col, const std::vector<std::string>& lines,
                 int top, int bottom, int col, char letter, const char* name) {
  const size_t screen_width = static_cast<size_t>(scr_width());
  scr_goto(top, head_col);
  scr_put(ut_fit(head, screen_width - static_cast<size_t>(head_col)));
  const size_t width = screen_width - static_cast<size_t>(col);
  const std::string where = std::string(1, letter) + ":\\" + name;
  const std::string host = ut_host_path(letter, name);
  // A line too long for its row goes on in the next ones, so no reason is
  // cut; when not all fit, the last rows are kept for the count.
  const int rows = std::max(bottom - top, 1);
  const int reserve =
      static_cast<int>(ut_wrap(more_line(lines.size(), where, host, true), width, 4).size());
  std::vector<std::vector<std::string>> parts;
  for (const std::string& l : lines) parts.push_back(ut_wrap(l, width, 4));
  size_t shown = 0;
  for (int total = 0; shown < parts.size(); ++shown) {
    total += static_cast<int>(parts[shown].size());
    if (total > rows) break;
  }
  if (shown < parts.size()) {
    // Room for the count as well.
    int used = 0;
    for (shown = 0; shown < parts.size(); ++shown) {
      if (used + static_cast<int>(parts[shown].size()) > rows - reserve) break;
      used += static_cast<int>(parts[shown].size());
    }
  }
  int row = top + 1;
  for (size_t i = 0; i < shown; ++i) {
    for (const std::string& part : parts[i]) {
      scr_goto(row++, col);
      scr_put(ut_fit(part, width));
    }
  }
  if (shown < lines.size()) {
    std::string text = head + "\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    const bool written = ut_write_root_file(letter, name, text);
    for (const std::string& part :
         ut_wrap(more_line(lines.size() - shown, where, host, written), width, 4)) {
      scr_goto(row++, col);
      scr_put(ut_fit(part, width));
    }
  }
  return row;
}

std::string ut_drive_note(const char* program, char letter, const char* folder) {
  const std::string variable = std::string("DOS_DRIVE_") + letter;
  const std::string& root = dos_drive_root(letter - 'A' + 1);
  if (root.empty())
    return std::string(program) + ": " + variable + " is not set; see " + program + "(1)";
  return std::string(program) + ": " + variable + " (" + root + ") holds no " + folder + "; see " +
         program + "(1)";
}

bool ut_write_root_file(char letter, const char* name, const std::string& text) {
  // Drive numbers start at 1 for A, so 'C' becomes 3.
  const std::string& root = dos_drive_root(letter - 'A' + 1);
  if (root.empty()) return false;
  const std::string final_name = root + "/" + name;
  const std::string temp = final_name + ".new";
  dos_remove(temp.c_str());  // left by a run that was cut short
  dos_handle h = dos_create_new(temp.c_str(), nullptr);
  if (h < 0) return false;
  bool ok = true;
  // The length passed to dos_write is 16 bits wide, so the text goes out in pieces of at most
  // 32768 bytes: 100000 bytes take three full pieces and one of 1696.
  for (size_t at = 0; ok && at < text.size();) {
    uint16_t part = static_cast<uint16_t>(std::min<size_t>(text.size() - at, 0x8000));
    int32_t n = dos_write(h, text.data() + at, part);
    // A short write counts as a failure and ends the loop.
    ok = n == part;
    at += part;
  }
  // The close stands first so that it runs even after a failed write; with the operands swapped,
  // && would skip it and leave the handle open.
  ok = dos_close(h) == 0 && ok;
  if (ok && dos_replace(temp.c_str(), final_name.c_str()) == 0) return true;
  dos_remove(temp.c_str());
  return false;
}
