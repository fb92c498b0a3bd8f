// kvgen's dispatcher: leading options, the banner line, the command table,
// and the two exits the commands share (usage error and fatal report).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/cmd.h"

const cmd_row cmd_table[] = {
    {"build", cmd_build, "build a database"},
    {"create", cmd_create, "create a new kavel database"},
    {nullptr, nullptr, nullptr},
};

// The program name in the prefix is fixed: usage is the same whatever path
// the tool was started by.
const char* const cmd_usage[] = {
    "Usage: kvgen %s",
    "build {[indexnumber ...] | -a} password database\n",
    "create -t{irf} ddfile password database\n",
};

msg_lookup_fn cmd_messages = msg_lookup;

namespace {

constexpr int16_t msg_illegal_command = 84;
constexpr int16_t msg_fatal_head = 85;

// What the unrecognised-command report names when the line holds options
// but no command word.
constexpr const char* missing_word = "(no command word)";

bool banner_off = false;

void print_banner(const char* program) { std::printf("%s: %s\n", program, cmd_banner()); }

}  // namespace

const char* cmd_banner() {
  return "KAVEL database maintenance tool, version " KAVEL_VERSION
         "\n"
         "Keep a copy of a database before rebuilding its indexes.";
}

int16_t cmd_dispatch(int16_t count, char** words) {
  const char* program = words[0];

  if (count < 2) {
    print_banner(program);
    for (int16_t i = 0; cmd_table[i].word != nullptr; i++) {
      std::fprintf(stderr, "%s\t-\t%s\nUsage: %s %s|\n", cmd_table[i].word,
                   cmd_table[i].description, program, cmd_usage[i + 1]);
    }
    return -1;
  }

  // Options only in front of the command word; only their second character
  // counts, and only -s does anything.
  int16_t at = 1;
  while (at < count && words[at][0] == '-') {
    if (words[at][1] == 's') banner_off = true;
    at++;
  }

  if (!banner_off) print_banner(program);

  const char* word = at < count ? words[at] : nullptr;
  if (word != nullptr) {
    for (int16_t i = 0; cmd_table[i].word != nullptr; i++) {
      if (std::strcmp(cmd_table[i].word, word) == 0) {
        return cmd_table[i].handler(static_cast<int16_t>(count - at), words + at, i);
      }
    }
  }

  std::fprintf(stderr, cmd_messages(msg_illegal_command), word != nullptr ? word : missing_word);
  for (int16_t i = 0; cmd_table[i].word != nullptr; i++) {
    std::fprintf(stderr, "%s\t-\t%s\n", cmd_table[i].word, cmd_table[i].description);
  }
  return -2;
}

int16_t cmd_dispatch_line(int count, char** words) {
  if (count <= INT16_MAX) return cmd_dispatch(static_cast<int16_t>(count), words);
  // More words than the 16-bit counts hold: a usage error of the command
  // named, never a shorter or another command line.
  int at = 1;
  while (at < count && words[at][0] == '-') at++;
  if (at < count) {
    for (int16_t i = 0; cmd_table[i].word != nullptr; i++)
      if (std::strcmp(cmd_table[i].word, words[at]) == 0) cmd_usage_exit(i);
  }
  return cmd_dispatch(INT16_MAX, words);
}

void cmd_usage_exit(int16_t index) {
  std::fprintf(stderr, cmd_usage[0], cmd_usage[index + 1]);
  std::exit(255);
}

void cmd_fatal(const char* format, ...) {
  std::fputs(cmd_messages(msg_fatal_head), stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  std::exit(255);
}
