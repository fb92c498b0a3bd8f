// One progress line on the error stream, shown only when that stream is a
// terminal (scripts, pipes and files see nothing) and erased when the work
// ends.
#pragma once

#include <cstdint>

struct progress_line {
  bool on;           // the error stream is a terminal
  bool shown;        // a line stands on the screen
  int percent;       // last share shown
  const char* what;  // text in front of the share; must outlive the line
};

void progress_start(progress_line* line, const char* what);
// Shows done / total as a share when it changed; a callback for walks.
void progress_show(void* line, int64_t done, int64_t total);
// Shows what the work does now, without a share, in place of what the line
// said; what (which must outlive the line) is also the text in front of any
// share shown after it.
void progress_phase(progress_line* line, const char* what);
void progress_end(progress_line* line);
