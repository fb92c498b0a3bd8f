#include "utils/common/screen.h"

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/dos.h"

namespace {

int clamp(int v, int limit) { return std::clamp(v, 0, limit - 1); }

const char attribute[] = "\x1b[0;37;40m";
const char reset[] = "\x1b[0m";

// The screen's state, the program's main thread's alone.
bool terminal = false;
int height = scr_rows;  // the rows and columns shown on the terminal
int width = scr_cols;
// Where the cursor stands: on a terminal, the row and column the next
// character goes to; in plain output, the row and column where the current
// line's text began (line holding that text).
int row_at = 0;
int col_at = 0;
std::string line;

bool whole_screen() { return height == scr_rows && width == scr_cols; }

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A terminal smaller than the screen: only what falls on its rows and
// columns is written, so nothing scrolls and nothing wraps.
void put_clipped(const std::string& text) {
  std::string shown;
  for (char c : text) {
    const bool visible = row_at < height && col_at < width;
    if (c == '\n') {
      if (row_at + 1 < height) shown += c;
      ++row_at;
      col_at = 0;
    } else if (c == '\r') {
      shown += c;
      col_at = 0;
    } else if (c == '\a') {
      shown += c;
    } else if (c == '\t') {
      if (visible) shown += c;
      col_at = (col_at / 8 + 1) * 8;
    } else {
      if (visible) shown += c;
      // The bytes after the first of a UTF-8 letter take no column.
      if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++col_at;
    }
  }
  out(shown);
}

// Plain output: the text as lines, without bells.
void put_plain(const std::string& text) {
  for (char c : text) {
    if (c == '\n') {
      out("\n");
      line.clear();
      ++row_at;
      col_at = 0;
    } else if (c != '\a' && c != '\r') {
      line += c;
      std::fputc(c, stdout);
    }
  }
}

void goto_plain(int row, int col) {
  const size_t offset = static_cast<size_t>(col - col_at);
  if (!line.empty() && row == row_at && col >= col_at) {
    if (offset >= line.size()) {
      put_plain(std::string(offset - line.size(), ' '));
      return;
    }
    // Written over the row's text: a line of its own, with what stays of
    // the row before it.
    out("\n");
    line.resize(offset);
    out(line);
    return;
  }
  if (!line.empty()) out("\n");
  line.clear();
  row_at = row;
  col_at = col;
}

}  // namespace

bool scr_open(const char* program) {
  int rows = 0, cols = 0;
  int16_t size = dos_console_size(&rows, &cols);
  terminal = size != 0;
  height = scr_rows;
  width = scr_cols;
  row_at = col_at = 0;
  line.clear();
  const bool small = size > 0 && (rows < scr_rows || cols < scr_cols);
  if (small) {
    const char* any = dos_getenv(scr_any_size_variable);
    if (any == nullptr || *any == '\0') {
      std::fprintf(stderr,
                   "%s: this terminal is %d x %d; the screen needs %d x %d.\n"
                   "Enlarge the window, or set %s=1 to go on anyway.\n",
                   program, cols, rows, scr_cols, scr_rows, scr_any_size_variable);
      terminal = false;
      return false;
    }
    if (rows < scr_min_rows || cols < scr_min_cols) {
      std::fprintf(stderr, "%s: this terminal is %d x %d; even with %s the screen needs %d x %d.\n",
                   program, cols, rows, scr_any_size_variable, scr_min_cols, scr_min_rows);
      terminal = false;
      return false;
    }
    height = std::min(rows, scr_rows);
    width = std::min(cols, scr_cols);
  }
  if (terminal) {
    // A Ctrl-C that ends the program gives the terminal back as well.
    dos_break_epilogue(reset);
    std::fputs(attribute, stdout);
  }
  return true;
}

void scr_close() {
  if (!terminal) {
    if (!line.empty()) out("\n");
    line.clear();
  } else {
    std::fputs(col_at == 0 ? reset : "\r\n\x1b[0m", stdout);
  }
  std::fflush(stdout);
}

int scr_height() { return height; }
int scr_fit_row(int row, int lines) { return std::max(0, std::min(row, height - lines)); }
int scr_width() { return width; }

int16_t scr_goto(int row, int col) {
  row = clamp(row, scr_rows);
  col = clamp(col, scr_cols);
  if (!terminal) {
    goto_plain(row, col);
    return 1;
  }
  row_at = row;
  col_at = col;
  if (row < height) std::printf("\x1b[%d;%dH", row + 1, std::min(col, width - 1) + 1);
  return 1;
}

int16_t scr_clear(int top, int left, int bottom, int right) {
  if (!terminal) return 1;
  top = clamp(top, scr_rows);
  bottom = std::min(clamp(bottom, scr_rows), height - 1);
  left = clamp(left, scr_cols);
  right = std::min(clamp(right, scr_cols), width - 1);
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
  std::fputs(
      "\x1b"
      "8",
      stdout);
  return 1;
}

void scr_put(const std::string& text) {
  if (text.empty()) return;
  if (!terminal) {
    put_plain(text);
    return;
  }
  if (whole_screen()) {
    out(text);
    // Only whether the cursor is at a line's start matters here.
    col_at = text.back() == '\n' ? 0 : col_at + 1;
    return;
  }
  put_clipped(text);
}
