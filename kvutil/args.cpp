// Command line of kvutil: the subcommand table, usage texts and option
// parsing, in the manner of Linux tools (--help and --version everywhere,
// errors on stderr with a hint, exit status 2 for a usage error).
#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/data/journal.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/storage/vf.h"
#include "kvutil/kvutil.h"
#include "platform/dos.h"
#include "tool/codes.h"

#ifndef KAVEL_VERSION
#define KAVEL_VERSION "unknown"
#endif

// The option every command on a database takes (ku_parse_db); a macro, as
// it is joined to the literals of each help text.
#define PASSWORD_FILE_HELP \
  "      --password-file FILE  the password is the first line of FILE (-: standard input)\n"

// The options of the table's columns (kvutil/table.h) in the help texts.
#define TABLE_HELP                                                           \
  "      --table NAME          the table's name (default: the database's)\n" \
  "      --keep-padding        keep the blanks that pad text\n"              \
  "      --encoding CODEPAGE   text is in this code page (iconv's names)\n"
#define FIELDS_HELP "      --fields A,B,...      only these fields or columns, in this order\n"

namespace {

struct command_row {
  const char* name;
  int (*run)(const ku_args&);
  const char* synopsis;
  const char* help;
  // The least exit status once standard output could not be written.
  int unwritten = ku_exit_failed;
};

const command_row commands[] = {
    {"load", ku_load, "load PASSWORD DB FILE.csv [--delimiter C] [--format csv]",
     "Appends the records of FILE.csv to database DB. The first row names the\n"
     "fields (any order, every field once); each value is written as its field's\n"
     "type expects, or as 0x and hexadecimal bytes. The whole file is checked\n"
     "before anything is written; a fault names its line and column and nothing\n"
     "is written. A FILE.csv of - is standard input. The indexes are out of\n"
     "date afterwards: run kvgen build.\n"
     "\n"
     "      --delimiter C         values separated by C instead of a comma (such\n"
     "                            as ';', or tab)\n"
     "      --format csv          the columns' CSV of dump --format csv: shorter\n"
     "                            text is padded with blanks, not NULs\n"
     "      --keep-padding        (with --format) pad with NULs, as dumped with it\n"
     "      --encoding CODEPAGE   write text in this code page (iconv's "
     "names)\n" PASSWORD_FILE_HELP},
    {"dump", ku_dump, "dump PASSWORD DB [--index K|NAME] [--format csv|jsonl|sql]",
     "Writes the records in use to standard output as CSV that load reads back\n"
     "to the same bytes: in file order, or in the order of index K (a number or\n"
     "the start of a key name), walked through its leaves. --format (or any of\n"
     "the options after it) writes the columns of kvutil schema instead: CSV that\n"
     "load --format csv reads back, JSON lines, or SQL INSERT statements.\n"
     "\n"
     "  -i, --index K|NAME        order of this index (it must be sound)\n"
     "      --format FORM         csv, jsonl or sql: the columns' form\n"
     "      --sql DIALECT         sqlite (the default) or postgres, of the SQL form\n"
     "      --no-header           no header row, no CREATE statements\n" FIELDS_HELP TABLE_HELP
         PASSWORD_FILE_HELP},
    {"check", ku_check, "check PASSWORD DB",
     "Reads the data file and every index file, changes nothing, and reports\n"
     "one line per finding and a verdict.\n"
     "\n"
     "Exit status: 0 sound; 1 a rebuild is needed (kvgen build -a), or records\n"
     "are missing; 2 the database cannot be read, the report cannot be written\n"
     "(or a usage error).\n"
     "\n" PASSWORD_FILE_HELP,
     ku_exit_unreadable},
    {"info", ku_info, "info PASSWORD DB",
     "Shows the header, the fields, the keys and the index files (entries,\n"
     "depth, size) of database DB.\n"
     "\n" PASSWORD_FILE_HELP},
    {"header", ku_header, "header [--stdint] DDFILE [STRUCT [PREFIX]]",
     "Writes the record header DDFILE.h from dictionary DDFILE(.dd): one C\n"
     "structure named STRUCT (default: the dictionary's name) whose members are\n"
     "the fields in storage order, each name after PREFIX_ when PREFIX is given.\n"
     "A dictionary it cannot read is shown as FILE:LINE:COLUMN: reason, so the\n"
     "command also checks a dictionary.\n"
     "\n"
     "  --stdint   fixed-width types (int32_t, int16_t), a packed layout, LF line\n"
     "             ends and a static assertion on the record's length, for\n"
     "             today's compilers; without it the original's declarations\n"
     "             (long, short) with LF CR line ends\n"},
    {"salvage", ku_salvage, "salvage PASSWORD DB NEWDB [--dd DICT] [--report FILE]",
     "Copies every record of database DB that is still whole into a new\n"
     "database NEWDB (which must not exist) and builds its indexes. DB is only\n"
     "read. Records are found by the walk from the first record, at the\n"
     "addresses the old index files name, and by scanning past damaged bytes.\n"
     "The records rescued, every stretch skipped and the records the indexes\n"
     "name that were not rescued are reported on standard error.\n"
     "\n"
     "  -d, --dd DICT       the dictionary DB was created from: needed when the\n"
     "                      description in DB.dat is damaged; NEWDB is made from it\n"
     "  -r, --report FILE   the whole report in FILE as well\n"
     "\n"
     "Exit status: 0 nothing was skipped; 1 something was; 2 nothing could be\n"
     "read (or a usage error). On a failure no part of NEWDB is left.\n",
     ku_exit_unreadable},
    {"schema", ku_schema,
     "schema PASSWORD DB [--sql sqlite|postgres] [--table NAME] [--keep-padding]",
     "Prints the SQL that makes database DB one table: a column per field (an\n"
     "array field a column per element, NAME_1 ...), the tail as the last column\n"
     "\"+tail\" (NULL for none), and an index per key, UNIQUE when the key is\n"
     "unique and the records hold no two equal keys. Text columns hold the text\n"
     "without the blanks and NULs that pad it.\n"
     "\n"
     "      --sql DIALECT         sqlite (the default) or postgres\n" TABLE_HELP FIELDS_HELP
         PASSWORD_FILE_HELP},
    {"export", ku_export, "export PASSWORD DB --sqlite FILE [--table NAME]",
     "Writes the records of database DB into a new SQLite database FILE (which\n"
     "must not exist), as the table kvutil schema shows, with its indexes. DB is\n"
     "only read. FILE is written as FILE.part and renamed when it is whole; on a\n"
     "failure nothing is left.\n"
     "\n"
     "      --sqlite FILE         the new database file\n" TABLE_HELP PASSWORD_FILE_HELP},
};

// Matches the whole name with regard to case; a shortened command is unknown. The pointer leads
// into the static table and stays valid. kvutil_main tests for null, usage() does not.
const command_row* find_command(const std::string& name) {
  for (const command_row& c : commands)
    if (name == c.name) return &c;
  return nullptr;
}

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was empty.
void program_usage(std::FILE* out) {
  std::fputs(
      "Usage: kvutil COMMAND ARGUMENTS...\n"
      "       kvutil COMMAND --help | --help | --version\n\nCommands:\n",
      out);
  for (const command_row& c : commands) std::fprintf(out, "  kvutil %s\n", c.synopsis);
  std::fputs(
      "\nDB is the database name (a .dat behind it is left out). PASSWORD may be\n"
      "left out when --password-file FILE or KAVEL_PASSWORD gives it. See kvutil(1).\n",
      out);
}

}  // namespace

namespace {

// command must be the name of a row in commands, as the lookup is not tested. After a fault only
// the synopsis and a hint are printed, so that the message above them stays in sight; the full
// help goes to standard output on request.
void usage(const char* command, bool to_stderr) {
  const command_row* c = find_command(command);
  std::FILE* out = to_stderr ? stderr : stdout;
  if (to_stderr) {
    std::fprintf(out, "Usage: kvutil %s\nTry 'kvutil %s --help' for more information.\n",
                 c->synopsis, c->name);
    return;
  }
  std::fprintf(out, "Usage: kvutil %s\n\n%s", c->synopsis, c->help);
}

// A long option without a short one answers with its row + 256.
constexpr int long_only = 256;

// What getopt_long answers when it meets option row i.
int option_value(const ku_option& o, size_t i) {
  return o.short_name != 0 ? o.short_name : long_only + static_cast<int>(i);
}

// getopt_long wants argv as main has it: copies it may permute, behind a
// program name its messages would use (they are turned off: ours say it).
// argv points into words, which must outlive it.
void copy_words(const char* command, const ku_args& args, std::vector<std::string>* words,
                std::vector<char*>* argv) {
  words->reserve(args.size() + 1);
  words->push_back(std::string("kvutil ") + command);
  words->insert(words->end(), args.begin(), args.end());
  for (std::string& w : *words) argv->push_back(w.data());
  argv->push_back(nullptr);
}

// The short options' letters and the long options' table of getopt_long,
// --help/-h added to both; a leading ':' tells a missing value from an
// unknown option.
void option_table(const std::vector<ku_option>& options, std::string* shorts,
                  std::vector<struct option>* table) {
  *shorts = ":h";
  for (size_t i = 0; i < options.size(); ++i) {
    const ku_option& o = options[i];
    table->push_back(
        {o.long_name, o.flag ? no_argument : required_argument, nullptr, option_value(o, i)});
    if (o.short_name != 0) (*shorts += o.short_name) += o.flag ? "" : ":";
  }
  table->push_back({"help", no_argument, nullptr, 'h'});
  table->push_back({nullptr, 0, nullptr, 0});
}

// An option as a message names it: its long name, else its letter.
std::string spelled(const std::vector<ku_option>& options, int val) {
  for (size_t i = 0; i < options.size(); ++i) {
    const ku_option& o = options[i];
    if (val == o.short_name || val == long_only + static_cast<int>(i))
      return std::string("--") + o.long_name;
  }
  return std::string("-") + static_cast<char>(val);
}

// The first fault is the one reported.
void note(std::string* fault, const std::string& text) {
  if (fault->empty()) *fault = text;
}

// The message for an option getopt_long did not accept ('?').
std::string refused_option(const std::vector<ku_option>& options, char* const* argv) {
  // A flag given a value ("--no-header=yes") answers with the flag's own.
  bool flag = false;
  for (size_t i = 0; i < options.size(); ++i)
    flag = flag || (optopt == long_only + static_cast<int>(i) && options[i].flag);
  if (flag) return "option '" + spelled(options, optopt) + "' takes no value";
  // An unknown or ambiguous long option is the word itself; a short one
  // only its letter (it may stand in a group like -xv).
  return optopt == 0 ? "unknown option '" + std::string(argv[optind - 1]) + "'"
                     : "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
}

// Marks the option getopt_long answered with c as given, with its value.
void take_option(int c, std::vector<ku_option>* options, std::string* fault) {
  for (size_t i = 0; i < options->size(); ++i) {
    ku_option& o = (*options)[i];
    if (c != option_value(o, i)) continue;
    // --index= names no value: an empty one would quietly mean the default.
    if (!o.flag && (optarg == nullptr || optarg[0] == '\0')) {
      note(fault, "option '" + spelled(*options, c) + "' needs a value");
      break;
    }
    if (!o.flag) o.value = optarg;
    o.given = true;
  }
}

// Reads every option of argv (ending in a null) into options; the first
// fault into fault. Returns whether --help was asked for. optind then
// indexes the first positional word.
bool read_options(std::vector<char*>* argv, std::vector<ku_option>* options, std::string* fault) {
  std::string shorts;
  std::vector<struct option> table;
  option_table(*options, &shorts, &table);
  bool help = false;
  opterr = 0;
  optind = 0;  // 0, not 1: glibc starts over, also after an earlier parse
  for (;;) {
    const int c = getopt_long(static_cast<int>(argv->size() - 1), argv->data(), shorts.c_str(),
                              table.data(), nullptr);
    if (c == -1) break;
    if (c == 'h')
      help = true;
    else if (c == '?')
      note(fault, refused_option(*options, argv->data()));
    else if (c == ':')
      note(fault, "option '" + spelled(*options, optopt) + "' needs a value");
    else
      take_option(c, options, fault);
  }
  return help;
}

// The fault of too few or too many positional words, or "".
std::string word_count_fault(const ku_args& positional, size_t min_words, size_t max_words) {
  if (positional.size() < min_words) return "missing arguments";
  if (positional.size() > max_words) return "unexpected argument '" + positional[max_words] + "'";
  return "";
}

}  // namespace

int ku_parse(const char* command, const ku_args& args, size_t min_words, size_t max_words,
             std::vector<ku_option>* options, ku_args* positional) {
  positional->clear();
  std::vector<std::string> words;
  std::vector<char*> argv;
  copy_words(command, args, &words, &argv);
  std::string fault;
  const bool help = read_options(&argv, options, &fault);
  for (int i = optind; i < static_cast<int>(argv.size() - 1); ++i) positional->push_back(argv[i]);
  if (help) {
    usage(command, false);
    return ku_exit_ok;
  }
  if (fault.empty()) fault = word_count_fault(*positional, min_words, max_words);
  if (!fault.empty()) {
    std::fprintf(stderr, "kvutil %s: %s\n", command, fault.c_str());
    usage(command, true);
    return ku_exit_usage;
  }
  return -1;
}

// Only exactly 1 takes the singular: "0 records", "1 record", "2 records". A word like "entry"
// needs its plural in many.
std::string ku_counted(int64_t n, const char* one, const char* many) {
  std::string text = std::to_string(n);
  text += ' ';
  if (n == 1)
    text += one;
  else if (many != nullptr)
    text += many;
  else
    (text += one) += 's';
  return text;
}

// One suffix is taken off, in any case: "LEDGER.DAT" gives "LEDGER", "a.dat.dat" gives "a.dat". A
// word that is nothing but ".dat" is kept, since no name would be left.
std::string ku_db_name(const std::string& word) {
  if (word.size() > 4 && strcasecmp(word.c_str() + word.size() - 4, ".dat") == 0)
    return word.substr(0, word.size() - 4);
  return word;
}

namespace {

// The first line of a password file ("-": standard input, as a password
// manager pipes it), without its line end. 1, or 0 after the message.
int read_password_file(const std::string& file, std::string* password) {
  const bool piped = file == "-";
  const std::string shown = piped ? "standard input" : file;
  std::FILE* in = piped ? stdin : dos_open_stream(file.c_str());
  if (in == nullptr) {
    ku_fail_file(shown, dos_last_reason());
    return 0;
  }
  password->clear();
  // A last line without a line end counts as well, and an empty file gives an empty password,
  // which is not an error here.
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) *password += static_cast<char>(c);
  const bool failed = std::ferror(in) != 0;
  // Saved before fclose, which may change errno.
  const int read_errno = errno;
  if (!piped) std::fclose(in);
  if (failed) {
    ku_fail_file(shown, std::strerror(read_errno));
    return 0;
  }
  // Takes off the carriage return of a line that ended in CR LF; just one, so an earlier one stays
  // part of the password.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return 1;
}

}  // namespace

// The number of words decides where the password comes from. For check, with words 2, "pw ledger"
// holds it in front, while "ledger" alone sends the search to the file and then to the variable.
// words must be at least 2, so that DB is there in either case.
int ku_parse_db(const char* command, const ku_args& args, size_t words,
                std::vector<ku_option>* options, std::string* password, ku_args* positional) {
  std::vector<ku_option> all = *options;
  // Added last, so that the caller's rows keep their places and their answers, and taken off again
  // before the rows are handed back.
  all.push_back({"password-file", 0, "", false});
  // One word fewer is let through, as only the parsed options tell whether the password comes from
  // elsewhere.
  int done = ku_parse(command, args, words - 1, words, &all, positional);
  // A copy, because pop_back destroys the row.
  const ku_option from_file = all.back();
  all.pop_back();
  *options = all;
  if (done >= 0) return done;
  const char* from_env = dos_getenv(ku_password_variable);
  if (positional->size() == words) {
    if (from_file.given) {
      std::fprintf(stderr, "kvutil %s: a PASSWORD word and --password-file both given\n", command);
      usage(command, true);
      return ku_exit_usage;
    }
    *password = positional->front();
    positional->erase(positional->begin());
  } else if (from_file.given) {
    // Standard input can be read for one purpose only: a "-" among the words claims it for data,
    // and the password line would be taken out of that data.
    if (from_file.value == "-" &&
        std::find(positional->begin(), positional->end(), "-") != positional->end()) {
      std::fprintf(stderr, "kvutil %s: standard input cannot give both the password and a file\n",
                   command);
      usage(command, true);
      return ku_exit_usage;
    }
    // Not a usage error: the command line was well formed and only the reading failed.
    if (!read_password_file(from_file.value, password)) return ku_exit_failed;
  } else if (from_env != nullptr) {
    *password = from_env;
  } else {
    // One word short and no other source for the password. The text is that of ku_parse for too
    // few words, as it cannot be told which word was left out.
    std::fprintf(stderr, "kvutil %s: missing arguments\n", command);
    usage(command, true);
    return ku_exit_usage;
  }
  // In every branch that gets here the password is out of positional, so its front is DB.
  positional->front() = ku_db_name(positional->front());
  return -1;
}

namespace {

// Code 0 means that there is no code to show, and the line then ends after the text.
void report(const std::string& who, const std::string& text, int16_t code) {
  if (code == 0)
    std::fprintf(stderr, "%s: %s\n", who.c_str(), text.c_str());
  else
    std::fprintf(stderr, "%s: %s: code %d (%s)\n", who.c_str(), text.c_str(), code,
                 code_meaning(code));
}

}  // namespace

void ku_fail(const char* command, const std::string& text, int16_t code) {
  report(std::string("kvutil ") + command, text, code);
}

void ku_fail_file(const std::string& file, const std::string& reason, int16_t code) {
  report("kvutil: " + file, reason, code);
}

// how is joined on without a space, so it brings its own, as in " for writing".
std::string ku_cannot_open(const std::string& db, const char* how) {
  std::string text = std::string("cannot open the database") + how;
  if (db_data_files(db.c_str()) > 1)
    text +=
        ": its name matches more than one data file (names that differ only in case); "
        "rename or move all but one";
  return text;
}

std::string ku_journal_name(const std::string& db) {
  char* name = nullptr;
  const std::string dat = db + ".dat";
  std::string shown = db_journal_name(dat.c_str(), &name) >= 0 ? name : db + db_journal_suffix;
  vf_free(name);
  return shown;
}

void ku_fail_open(const std::string& db, const char* how, int16_t code) {
  if (code == kv_odd_journal) {
    const std::string journal = ku_journal_name(db);
    ku_fail_file(journal, std::string(dos_kind_text(dos_kind_of(journal.c_str()))) +
                              ": it stands where the journal of a stopped load would, so " + db +
                              " is not opened; move it out of the way, then run again");
    return;
  }
  // The system's reason for a data file it refused (missing, read-only, a
  // directory), unless the name itself is at fault.
  const std::string reason = dos_last_reason();
  std::string text = ku_cannot_open(db, how);
  if (code == kv_open_dat && db_data_files(db.c_str()) <= 1) text = reason;
  ku_fail_file(db + ".dat", text, code);
}

int16_t ku_peek_open(const char* command, const std::string& password, const std::string& db) {
  int16_t slot = db_open_peek(db.c_str(), password.c_str());
  if (slot < 0) ku_fail_open(db, "", slot);
  // A load's own look comes before the open that undoes it.
  if (slot >= 0 && db_slots[slot].db_undo_pending && std::strcmp(command, "load") != 0)
    ku_fail_file(db + ".dat", "a load was stopped before it ended (" +
                                  std::string(db_slots[slot].db_jnlname) +
                                  "): it is read here as undone, and the next kvgen build or "
                                  "kvutil load undoes it");
  const int16_t mismatch = slot >= 0 ? db_slots[slot].db_jnlmismatch : 0;
  if (mismatch != 0 && std::strcmp(command, "load") != 0)
    ku_fail_file(db_slots[slot].db_jnlname,
                 std::string("note: ") + db_journal_mismatch_text(mismatch) + "; " + db +
                     ".dat is read as it is, and the next kvgen build or kvutil load keeps the "
                     "journal aside, undoing nothing");
  return slot;
}

void ku_tell_kept_journal(int16_t slot) {
  const db_slot& s = db_slots[slot];
  if (s.db_jnlkept == nullptr) return;
  ku_fail_file(s.db_jnlname, std::string("kept aside as ") + s.db_jnlkept + ": " +
                                 db_journal_mismatch_text(s.db_jnlmismatch) +
                                 "; the data file is left as it is, nothing was undone");
}

void ku_peek_close(int16_t slot) { db_close_peek(slot); }

bool ku_output_closed(std::FILE* out, const std::string& shown, bool close) {
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  int why = errno;
  const bool written = flushed && std::ferror(out) == 0;
  errno = 0;
  // A stream never open (">&-") that nothing was written to lost nothing.
  const bool closed = !close || std::fclose(out) == 0 || (written && errno == EBADF);
  if (written && closed) return true;
  if (written) why = errno;  // only the close failed
  ku_fail_file(shown, why != 0 ? std::strerror(why) : "a write failed");
  return false;
}

void ku_fail_write(const std::string& file, const std::string& what, int16_t code) {
  const char* reason = code == kv_write ? dos_last_write_reason() : nullptr;
  if (reason == nullptr) {
    ku_fail_file(file, what.empty() ? "cannot be written" : what, code);
    return;
  }
  const std::string text = what.empty() ? reason : what + ": " + reason;
  std::fprintf(stderr, "kvutil: %s: %s: code %d\n", file.c_str(), text.c_str(), code);
}

namespace {

// The program without the check of its standard output.
int run_words(const ku_args& words, int* unwritten) {
  if (words.empty()) {
    program_usage(stderr);
    return ku_exit_usage;
  }
  const std::string& first = words[0];
  if (first == "--help" || first == "-h") {
    program_usage(stdout);
    return ku_exit_ok;
  }
  if (first == "--version") {
    std::printf("kvutil (kavel) %s\n", KAVEL_VERSION);
    return ku_exit_ok;
  }
  const command_row* c = find_command(first);
  if (c == nullptr) {
    std::fprintf(stderr,
                 "kvutil: unknown command '%s'\nTry 'kvutil --help' for more information.\n",
                 first.c_str());
    return ku_exit_usage;
  }
  *unwritten = c->unwritten;
  return c->run(ku_args(words.begin() + 1, words.end()));
}

}  // namespace

int kvutil_main(int argc, char** argv, bool close_output) {
  // No database file may take the number of a closed standard stream.
  dos_hold_standard_streams();
  // The file-size limit makes a write fail (and a load undo itself) instead
  // of ending the program in the middle of it.
  dos_ignore_file_limit();
  int unwritten = ku_exit_failed;
  const int status =
      run_words(ku_args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)), &unwritten);
  // Output that never arrived is no success, whatever the command found.
  if (!ku_output_closed(stdout, "standard output", close_output))
    return std::max(status, unwritten);
  return status;
}
