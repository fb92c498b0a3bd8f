// Console keys without echo, and the end of a program by Ctrl-C.
#pragma once

// Reads one key without echo. On a terminal, the terminal is put in a raw
// mode for the read and always put back, on Ctrl-C and on a terminating
// signal too. Returns the key (0..255), or -1 at the end of the input (the
// input closed or at its end). Ctrl-C (3) ends the program: dos_break().
int dos_getch();

// Ends the program as Ctrl-C does: "^C" on the console, then the process
// ends by the interrupt signal (status 130 to a shell).
[[noreturn]] void dos_break();
