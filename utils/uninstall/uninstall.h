// install- DRV: removes the accounting system from drive DRV after two
// confirmations: every company's data, the system data, the program
// modules, their directories and the two files in the root directory.
#pragma once

// The whole program; returns the exit status: 0 after a complete removal; 1
// after the three drive messages (nothing was done), when yes.dat is not on the diskette
// (nothing is asked or removed), when the user answers N (or the input ends)
// at either question, when the system is not installed on the drive, when
// something of it is still there after the removal, when the terminal is
// smaller than the screen, or when the program runs on no drive.
int un_main(int argc, char** argv);
