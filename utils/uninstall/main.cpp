/*
 * Passes the command line to un_main, whose result becomes the exit status.
 */
#include "utils/uninstall/uninstall.h"

int main(int argc, char** argv) { return un_main(argc, argv); }
