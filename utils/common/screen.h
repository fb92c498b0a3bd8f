// The screen operations of the two utilities, on an 80 x 25 text screen
// (rows 0..24, columns 0..79 from the top left), driven with VT100/ANSI
// control sequences on standard output, in order with the text written
// there.
//
// On a terminal the whole screen is one device, as the console was: text is
// written in the attribute of cleared windows (light grey on black), and the
// terminal gets its own attributes back, with the cursor on a fresh line,
// when the program ends (scr_close, or a Ctrl-C). Output that is not a
// terminal carries only the positions and the clears.
#pragma once

#include <cstdint>
#include <string>

constexpr int scr_rows = 25;
constexpr int scr_cols = 80;

// Set to a non-empty value, lets a program draw on a terminal smaller than
// the screen (rows and columns beyond it are lost).
constexpr const char* scr_any_size_variable = "KAVEL_ANY_SCREEN";

// Starts the screen. A terminal smaller than 80 x 25 is refused with a
// message on the error stream naming the program, before anything is
// written: returns false and the program ends with status 1. Otherwise
// true, and on a terminal the screen's attribute is taken.
bool scr_open(const char* program);

// Gives the terminal its attributes back and, when the cursor is not at the
// start of a line, moves it to the start of the next. Nothing when standard
// output is not a terminal.
void scr_close();

// Puts the cursor at row, column (kept inside the screen). Returns 1.
int16_t scr_goto(int row, int col);

// Clears the window from (top, left) to (bottom, right) inclusive with blanks
// of light grey on black; the cursor stays where it was. Returns 1.
int16_t scr_clear(int top, int left, int bottom, int right);

// Writes text where the cursor stands.
void scr_put(const std::string& text);
