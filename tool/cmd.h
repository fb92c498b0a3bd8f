// kvgen's front end: dispatcher, usage table, fatal exit and the commands.
#pragma once

#include <cstdint>

#include "tool/messages.h"

using cmd_handler = int16_t (*)(int16_t count, char** words, int16_t index);

struct cmd_row {
  const char* word;
  cmd_handler handler;
  const char* description;
};

extern const cmd_row cmd_table[];      // ends with a row whose word is null
extern const char* const cmd_usage[];  // row 0: prefix; row index+1: usage line

int16_t cmd_dispatch(int16_t count, char** words);
// The entry's call: a line longer than the 16-bit counts hold is a usage
// error of its command.
int16_t cmd_dispatch_line(int count, char** words);
// A build that succeeded after it put a load journal aside (it matched no
// load of the data file as it is) ends with this: exit status 253.
constexpr int16_t cmd_journal_kept = -3;
int16_t cmd_build(int16_t count, char** words, int16_t index);
int16_t cmd_create(int16_t count, char** words, int16_t index);

// Prints the usage prefix with the command's usage line and exits with 255.
[[noreturn]] void cmd_usage_exit(int16_t index);
// Message 85, the formatted message, a line end; exits with 255.
[[noreturn]] void cmd_fatal(const char* format, ...);

const char* cmd_banner();

// The catalogue lookup the entry obtained with msg_open; every message the
// tool prints is fetched through it. Starts out as msg_lookup.
extern msg_lookup_fn cmd_messages;
