// The screen operations of the two utilities, on an 80 x 25 text screen
// (rows 0..24, columns 0..79 from the top left), driven with VT100/ANSI
// control sequences on standard output, in order with the text written
// there.
#pragma once

#include <cstdint>

constexpr int scr_rows = 25;
constexpr int scr_cols = 80;

// Puts the cursor at row, column (kept inside the screen). Returns 1.
int16_t scr_goto(int row, int col);

// Clears the window from (top, left) to (bottom, right) inclusive with blanks
// of light grey on black; the cursor stays where it was. Returns 1.
int16_t scr_clear(int top, int left, int bottom, int right);
