// kvutil: the companion program of kvgen on the same engine. Each
// subcommand is a function of its arguments (without the program and
// subcommand words) that returns the exit status. The program's own names
// carry ku_; kv_ is the engine's (its status codes in engine/kavel.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit statuses shared by every subcommand; check has its own three.
constexpr int ku_exit_ok = 0;
constexpr int ku_exit_failed = 1;
constexpr int ku_exit_usage = 2;
constexpr int ku_exit_interrupted = 130;  // Ctrl-C, after the work was undone
constexpr int ku_exit_sound = 0;
constexpr int ku_exit_rebuild = 1;
constexpr int ku_exit_unreadable = 2;

using ku_args = std::vector<std::string>;

int ku_load(const ku_args& args);
int ku_dump(const ku_args& args);
int ku_check(const ku_args& args);
int ku_info(const ku_args& args);
int ku_header(const ku_args& args);
int ku_salvage(const ku_args& args);
int ku_schema(const ku_args& args);
int ku_export(const ku_args& args);

// The whole program: argv as main receives it. Standard output is written
// out and checked, and closed unless close_output is false (a caller that
// goes on using it, as the tests that run commands in their own process).
int kvutil_main(int argc, char** argv, bool close_output = true);

// ---- Shared by the subcommands ----

// Positional words and the options of one subcommand, read by getopt_long:
// "--name VALUE", "--name=VALUE" (a flag: "--name" alone), a long name shortened to a beginning no
// other option shares, "-x VALUE" and "-xVALUE", before, between or after
// the words; "--" ends them. An empty value ("--index=") is a usage error.
struct ku_option {
  const char* long_name;
  char short_name;
  std::string value;
  bool given = false;
  bool flag = false;  // takes no value ("--no-header"): given or not
};
// Fills positional and options from args. -1 when the command is to run;
// otherwise the exit status it ends with: 0 after --help/-h (which wins over
// every fault), 2 after a message on stderr (unknown option, missing value,
// wrong number of words).
int ku_parse(const char* command, const ku_args& args, size_t min_words, size_t max_words,
             std::vector<ku_option>* options, ku_args* positional);

// The variable a password may come from instead of the command line.
constexpr char ku_password_variable[] = "KAVEL_PASSWORD";

// ku_parse for a command whose words begin with PASSWORD DB and number
// `words` in all. The PASSWORD word may be left out when --password-file FILE
// (the file's first line) or KAVEL_PASSWORD gives it: with `words` words the
// first is the password (over KAVEL_PASSWORD; with --password-file a usage
// error), with one fewer it comes from the file, else from the variable.
// positional then holds the words after PASSWORD, DB without a .dat suffix
// (ku_db_name). Returns as ku_parse; 1 after a password file that cannot be
// read (reported).
int ku_parse_db(const char* command, const ku_args& args, size_t words,
                std::vector<ku_option>* options, std::string* password, ku_args* positional);
// A database named by its data file ("ledger.dat", as tab completion gives
// it) is the database: the name without the suffix, in any case.
std::string ku_db_name(const std::string& word);

// "1 record", "2 records"; many when the plural is not one + "s".
std::string ku_counted(int64_t n, const char* one, const char* many = nullptr);

// "kvutil CMD: " + text, and the meaning of code when it is not 0.
void ku_fail(const char* command, const std::string& text, int16_t code = 0);
// A fault of one file in the usual form "kvutil: FILE: reason", and the
// meaning of code when it is not 0.
void ku_fail_file(const std::string& file, const std::string& reason, int16_t code = 0);

// Writes out, checks and (with close) closes an output stream: false after
// reporting "kvutil: SHOWN: reason" when any write, the flush or the close
// failed.
bool ku_output_closed(std::FILE* out, const std::string& shown, bool close = true);
// A failed write of file: "kvutil: FILE: [WHAT: ]REASON: code N" with the
// system's words for a write that it refused or cut short (a full disk, the
// file-size limit), else as ku_fail_file with WHAT (or "cannot be written").
void ku_fail_write(const std::string& file, const std::string& what, int16_t code);

// "cannot open the database" with `how` (" for writing"), and the reason
// when it is the name itself: it matches more than one data file without
// regard to case.
std::string ku_cannot_open(const std::string& db, const char* how = "");
// Reports a failed open of database db with code as "kvutil: DB.dat: ...",
// with the system's reason when the data file itself was refused.
void ku_fail_open(const std::string& db, const char* how, int16_t code);

// A database opened to be read: nothing is written while it is open and the
// update lock is held until ku_peek_close. Returns the slot or a negative
// code (reported already by ku_fail_open; command is no part of it).
int16_t ku_peek_open(const char* command, const std::string& password, const std::string& db);
void ku_peek_close(int16_t slot);
// The load journal's name for database db: beside the file that DB.dat
// reaches (engine/data/journal.h).
std::string ku_journal_name(const std::string& db);
// A writer's open that put a load journal aside (it matched no load of the
// data file as it is) says so, once: "kvutil: DB.jnl: kept aside as ...".
void ku_tell_kept_journal(int16_t slot);
