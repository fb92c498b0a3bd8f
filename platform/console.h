// Console keys without echo, and the end of a program by Ctrl-C.
#pragma once

#include <cstdint>

// Reads one key without echo. On a terminal, the terminal is put in a raw
// mode for the read and always put back, on Ctrl-C and on a terminating
// signal too. Returns the key (0..255), or -1 at the end of the input (the
// input closed or at its end). Ctrl-C (3) ends the program: dos_break().
int dos_getch();

// Ends the program as Ctrl-C does: "^C" on the console, then the process
// ends by the interrupt signal (status 130 to a shell).
[[noreturn]] void dos_break();

// Text written after the "^C" line when a break ends the program (a
// program that changed the screen's colours puts them back with it). The
// text must outlive the program's run; null is none.
void dos_break_epilogue(const char* text);

// From now on a Ctrl-C is noted instead of ending the program at once, so
// that it ends at a point where its files are sound: dos_check_break ends
// it there (dos_break) when one was noted. A Ctrl-C while a program started
// by dos_spawn runs ends this one when that program has ended.
void dos_defer_break();
void dos_check_break();

// 1 when the stream (0 input, 1 output, 2 error) is a terminal, else 0.
int16_t dos_is_console(int stream);

// The size of the terminal on standard output: 1 with *rows and *cols set,
// 0 when standard output is not a terminal, -1 when its size is unknown.
int16_t dos_console_size(int* rows, int* cols);

// Reopens standard output (stream 1) or standard error (stream 2) on "NUL"
// or "CON". "CON" is the console the program started with: the stream as it
// was before its first reopen. Returns 1, or -1 (the stream is unchanged).
int16_t dos_reopen(int stream, const char* device);
