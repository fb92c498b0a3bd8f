/*
 * Hands the command line to rc_main, whose result becomes the exit status.
 */
#include "utils/recover/recover.h"

int main(int argc, char** argv) { return rc_main(argc, argv); }
