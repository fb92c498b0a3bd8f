// recover DRV: rebuilds every index of an installed copy of the accounting
// system on drive DRV by running "kvgen build -a" for each of its data sets,
// with kvgen taken from the root of the drive current at start (the
// diskette).
#pragma once

// The database password handed to kvgen comes from this environment
// variable; without it (or when it is empty) the delivered installation's
// password is used. It is never shown or logged.
constexpr const char* rc_password_variable = "RECOVER_PASSWORD";

// The whole program; returns the exit status: 0 when every rebuild
// succeeded, 1 when anything else happened: a message that refuses the
// drive or finds no installation (then nothing was done), a rebuild that
// failed or could not be started, kvgen not on the diskette, a terminal
// smaller than the screen, a program that runs on no drive. A Ctrl-C ends it, once the
// running rebuild has finished, with status 130.
int rc_main(int argc, char** argv);
