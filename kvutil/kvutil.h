// kvutil: the companion program of kvgen on the same engine. Each
// subcommand is a function of its arguments (without the program and
// subcommand words) that returns the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses shared by every subcommand; check has its own three.
constexpr int kv_exit_ok = 0;
constexpr int kv_exit_failed = 1;
constexpr int kv_exit_usage = 2;
constexpr int kv_exit_interrupted = 130;  // Ctrl-C, after the work was undone
constexpr int kv_exit_sound = 0;
constexpr int kv_exit_rebuild = 1;
constexpr int kv_exit_unreadable = 2;

using kv_args = std::vector<std::string>;

int kv_load(const kv_args& args);
int kv_dump(const kv_args& args);
int kv_check(const kv_args& args);
int kv_info(const kv_args& args);
int kv_header(const kv_args& args);
int kv_salvage(const kv_args& args);

// The whole program: argv as main receives it.
int kvutil_main(int argc, char** argv);

// ---- Shared by the subcommands ----

// Positional words and the options of one subcommand. Options are given as
// "--name VALUE", "--name=VALUE" or "-x VALUE"; "--" ends them.
struct kv_option {
  const char* long_name;
  char short_name;
  std::string value;
  bool given = false;
};
// Fills positional and options from args. -1 when the command is to run;
// otherwise the exit status it ends with: 0 after --help/-h (which wins over
// every fault), 2 after a message on stderr (unknown option, missing value,
// wrong number of words).
int kv_parse(const char* command, const kv_args& args, size_t min_words, size_t max_words,
             std::vector<kv_option>* options, kv_args* positional);

// "kvutil CMD: " + text, and the meaning of code when it is not 0.
void kv_fail(const char* command, const std::string& text, int16_t code = 0);

// "cannot open database 'DB'" with `how` ("for writing"), and the reason
// when it is the name itself: it matches more than one data file without
// regard to case.
std::string kv_cannot_open(const std::string& db, const char* how = "");

// A database opened to be read: nothing is written while it is open and the
// update lock is held until kv_peek_close. Returns the slot or a negative
// code (reported already).
int16_t kv_peek_open(const char* command, const std::string& password, const std::string& db);
void kv_peek_close(int16_t slot);
