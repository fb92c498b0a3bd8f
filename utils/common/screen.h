// The screen operations of the two utilities, on an 80 x 25 text screen
// (rows 0..24, columns 0..79 from the top left).
//
// On a terminal they are VT100/ANSI control sequences on standard output,
// in order with the text written there, and the whole screen is one device,
// as the console was: text is written in the attribute of cleared windows
// (light grey on black), and the terminal gets its own attributes back, with
// the cursor on a fresh line, when the program ends (scr_close, or a
// Ctrl-C).
//
// Output that is not a terminal (a log file, a pipe) gets the screen's
// texts as plain lines in the order they are written: no control sequences
// and no bells; a text written further along the row its line stands on
// continues that line, one written over the row's end starts a new line
// that repeats what stood left of it, and anything at another row starts a
// new line.
#pragma once

#include <cstdint>
#include <string>

constexpr int scr_rows = 25;
constexpr int scr_cols = 80;

// Set to a non-empty value, lets a program draw on a terminal smaller than
// the screen: rows and columns beyond the terminal's are not written, and
// lists are fitted to the rows there are (scr_height).
constexpr const char* scr_any_size_variable = "KAVEL_ANY_SCREEN";
// The smallest terminal it lets through: the rows of the screen's texts
// before its lists, and room for a list of one line.
constexpr int scr_min_rows = 18;
constexpr int scr_min_cols = 60;

// Starts the screen. A terminal smaller than 80 x 25 (without
// scr_any_size_variable), or smaller than the least it lets through, is
// refused with a message on the error stream naming the program, before
// anything is written: returns false and the program ends with status 1.
// Otherwise true, and on a terminal the screen's attribute is taken.
bool scr_open(const char* program);

// Gives the terminal its attributes back and, when the cursor is not at the
// start of a line, moves it to the start of the next. Plain output gets its
// last line ended.
void scr_close();

// The rows and columns that are shown: the screen's, or fewer on a smaller
// terminal let through by scr_any_size_variable.
int scr_height();
int scr_width();
// row, or a higher one when a text of that many lines would not end above
// the last row shown.
int scr_fit_row(int row, int lines);

// Puts the cursor at row, column (kept inside the screen). Returns 1.
int16_t scr_goto(int row, int col);

// Clears the window from (top, left) to (bottom, right) inclusive with blanks
// of light grey on black; the cursor stays where it was. Returns 1.
int16_t scr_clear(int top, int left, int bottom, int right);

// Writes text where the cursor stands; a line end moves to the start of the
// next row.
void scr_put(const std::string& text);
