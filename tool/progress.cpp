/*
 * Keeps one stderr line up to date by rewriting it from a carriage return. Start must come first,
 * since it sets every field the other calls read.
 */
#include "tool/progress.h"

#include <cstdio>

#include "platform/console.h"

void progress_start(progress_line* line, const char* what) {
  line->on = dos_is_console(2) == 1;
  line->shown = false;
  // No clamped share equals -1, so the first one is printed even at 0%.
  line->percent = -1;
  line->what = what;
}

void progress_show(void* context, int64_t done, int64_t total) {
  auto* line = static_cast<progress_line*>(context);
  if (!line->on) return;
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  if (percent > 100) percent = 100;
  if (percent < 0) percent = 0;
  // Calls within the same percent print nothing: 1 and 2 of 300 both give 0.
  if (percent == line->percent) return;
  line->percent = percent;
  line->shown = true;
  std::fprintf(stderr, "\r%s %3d%%", line->what, percent);
  std::fflush(stderr);
}

void progress_phase(progress_line* line, const char* what) {
  line->what = what;
  // Forces the next share out, even an unchanged one, behind the new text.
  line->percent = -1;
  if (!line->on) return;
  line->shown = true;
  // The rest of a longer text before it is cleared.
  std::fprintf(stderr, "\r%s\033[K", what);
  std::fflush(stderr);
}

void progress_end(progress_line* line) {
  if (!line->shown) return;
  // Back to the start of the line and clear it.
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  line->shown = false;
  line->percent = -1;
}
