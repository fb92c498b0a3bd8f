#include "utils/common/screen.h"

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/dos.h"

namespace {

int clamp(int v, int limit) { return std::clamp(v, 0, limit - 1); }

const char attribute[] = "\x1b[0;37;40m";
const char reset[] = "\x1b[0m";

bool terminal = false;
bool line_start = true;  // the cursor is at column 0

}  // namespace

bool scr_open(const char* program) {
  int rows = 0, cols = 0;
  int16_t size = dos_console_size(&rows, &cols);
  terminal = size != 0;
  line_start = true;
  const char* any = dos_getenv(scr_any_size_variable);
  if (size > 0 && (rows < scr_rows || cols < scr_cols) && (any == nullptr || *any == '\0')) {
    std::fprintf(stderr,
                 "%s: this terminal is %d x %d; the screen needs %d x %d.\n"
                 "Enlarge the window, or set %s=1 to go on anyway.\n",
                 program, cols, rows, scr_cols, scr_rows, scr_any_size_variable);
    terminal = false;
    return false;
  }
  if (terminal) {
    // A Ctrl-C that ends the program gives the terminal back as well.
    dos_break_epilogue(reset);
    std::fputs(attribute, stdout);
  }
  return true;
}

void scr_close() {
  if (!terminal) return;
  std::fputs(line_start ? reset : "\r\n\x1b[0m", stdout);
  std::fflush(stdout);
}

int16_t scr_goto(int row, int col) {
  col = clamp(col, scr_cols);
  std::printf("\x1b[%d;%dH", clamp(row, scr_rows) + 1, col + 1);
  line_start = col == 0;
  return 1;
}

int16_t scr_clear(int top, int left, int bottom, int right) {
  top = clamp(top, scr_rows);
  bottom = clamp(bottom, scr_rows);
  left = clamp(left, scr_cols);
  right = clamp(right, scr_cols);
  if (top > bottom || left > right) return 1;
  // Blanks are written rather than erased, so the window gets the fill
  // attribute whatever the terminal's own default colours are. The cursor
  // is saved with the attribute: on a terminal that is the screen's one.
  std::fputs(
      "\x1b"
      "7",
      stdout);
  std::fputs(attribute, stdout);
  for (int row = top; row <= bottom; ++row) {
    std::printf("\x1b[%d;%dH%*s", row + 1, left + 1, right - left + 1, "");
  }
  if (!terminal) std::fputs(reset, stdout);
  std::fputs(
      "\x1b"
      "8",
      stdout);
  return 1;
}

void scr_put(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (!text.empty()) line_start = text.back() == '\n';
}
