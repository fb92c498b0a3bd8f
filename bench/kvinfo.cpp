// kvinfo: what a database holds and whether it is sound, for the benchmark
// and its tests: kvutil info followed by kvutil check, on the engine's one
// checker. Opening reads only, so the user count and the header stay as
// they are.
//
//   kvinfo PASSWORD DATABASE
//
// Exit status as kvutil check: 0 sound, 1 an index or the data file needs a
// rebuild or has lost records, 2 the database cannot be read or a usage
// error.
#include <cstdio>
#include <string>

#include "kvutil/kvutil.h"

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    std::fprintf(stderr, "usage: kvinfo PASSWORD DATABASE\n");
    return ku_exit_usage;
  }
  const ku_args args = {argv[1], argv[2]};
  if (ku_info(args) != ku_exit_ok) return ku_exit_unreadable;
  std::printf("\n");
  return ku_check(args);
}
