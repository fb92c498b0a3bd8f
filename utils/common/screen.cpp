#include "utils/common/screen.h"

#include <algorithm>
#include <cstdio>

namespace {

int clamp(int v, int limit) { return std::clamp(v, 0, limit - 1); }

}  // namespace

int16_t scr_goto(int row, int col) {
  std::printf("\x1b[%d;%dH", clamp(row, scr_rows) + 1, clamp(col, scr_cols) + 1);
  return 1;
}

int16_t scr_clear(int top, int left, int bottom, int right) {
  top = clamp(top, scr_rows);
  bottom = clamp(bottom, scr_rows);
  left = clamp(left, scr_cols);
  right = clamp(right, scr_cols);
  if (top > bottom || left > right) return 1;
  // Blanks are written rather than erased, so the window gets the fill
  // attribute whatever the terminal's own default colours are.
  std::fputs("\x1b" "7\x1b[0;37;40m", stdout);
  for (int row = top; row <= bottom; ++row) {
    std::printf("\x1b[%d;%dH%*s", row + 1, left + 1, right - left + 1, "");
  }
  std::fputs("\x1b[0m\x1b" "8", stdout);
  return 1;
}
