/*
 * Hands the command line to kvutil_main and returns its status.
 */
#include "kvutil/kvutil.h"

int main(int argc, char** argv) { return kvutil_main(argc, argv); }
