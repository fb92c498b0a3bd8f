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

// Positional words and the options of one subcommand, read by getopt_long:
// "--name VALUE", "--name=VALUE", a long name shortened to a beginning no
// other option shares, "-x VALUE" and "-xVALUE", before, between or after
// the words; "--" ends them. An empty value ("--index=") is a usage error.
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

// The variable a password may come from instead of the command line.
constexpr char kv_password_variable[] = "KAVEL_PASSWORD";

// kv_parse for a command whose words begin with PASSWORD DB and number
// `words` in all. The PASSWORD word may be left out when --password-file FILE
// (the file's first line) or KAVEL_PASSWORD gives it: with `words` words the
// first is the password (over KAVEL_PASSWORD; with --password-file a usage
// error), with one fewer it comes from the file, else from the variable.
// positional then holds the words after PASSWORD, DB without a .dat suffix
// (kv_db_name). Returns as kv_parse; 1 after a password file that cannot be
// read (reported).
int kv_parse_db(const char* command, const kv_args& args, size_t words,
                std::vector<kv_option>* options, std::string* password, kv_args* positional);
// A database named by its data file ("ledger.dat", as tab completion gives
// it) is the database: the name without the suffix, in any case.
std::string kv_db_name(const std::string& word);

// "1 record", "2 records"; many when the plural is not one + "s".
std::string kv_counted(int64_t n, const char* one, const char* many = nullptr);

// "kvutil CMD: " + text, and the meaning of code when it is not 0.
void kv_fail(const char* command, const std::string& text, int16_t code = 0);
// A fault of one file in the usual form "kvutil: FILE: reason", and the
// meaning of code when it is not 0.
void kv_fail_file(const std::string& file, const std::string& reason, int16_t code = 0);

// "cannot open the database" with `how` (" for writing"), and the reason
// when it is the name itself: it matches more than one data file without
// regard to case.
std::string kv_cannot_open(const std::string& db, const char* how = "");
// Reports a failed open of database db with code as "kvutil: DB.dat: ...",
// with the system's reason when the data file itself was refused.
void kv_fail_open(const std::string& db, const char* how, int16_t code);

// A database opened to be read: nothing is written while it is open and the
// update lock is held until kv_peek_close. Returns the slot or a negative
// code (reported already by kv_fail_open; command is no part of it).
int16_t kv_peek_open(const char* command, const std::string& password, const std::string& db);
void kv_peek_close(int16_t slot);
