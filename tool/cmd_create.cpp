// kvgen create -t{irf} ddfile password database
#include <cstdio>

#include "engine/data/dbfile.h"
#include "engine/db/dbcreate.h"
#include "tool/cmd.h"

namespace {
constexpr int16_t msg_cannot_create = 29;
}

int16_t cmd_create(int16_t count, char** words, int16_t index) {
  if (count != 5 || words[1][0] != '-' || words[1][1] != 't') cmd_usage_exit(index);
  if (!db_pswd_storable(words[3])) {
    std::fputs(
        "kvgen create: a password must not hold the byte 0xA3 (it would end the stored password)\n",
        stderr);
    cmd_usage_exit(index);
  }

  // The type is whatever follows "-t", possibly nothing; the engine reads
  // only its first letter.
  int16_t result = db_create(words[4], words[1] + 2, words[2], words[3]);
  if (result < 0) cmd_fatal(cmd_messages(msg_cannot_create), result);
  return 0;
}
