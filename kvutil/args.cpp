// Command line of kvutil: the subcommand table, usage texts and option
// parsing, in the manner of Linux tools (--help and --version everywhere,
// errors on stderr with a hint, exit status 2 for a usage error).
#include <cstdio>
#include <cstring>

#include "engine/data/journal.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "kvutil/kvutil.h"
#include "platform/dos.h"
#include "tool/codes.h"

#ifndef KAVEL_VERSION
#define KAVEL_VERSION "unknown"
#endif

namespace {

struct command_row {
  const char* name;
  int (*run)(const kv_args&);
  const char* synopsis;
  const char* help;
};

const command_row commands[] = {
    {"load", kv_load, "load PASSWORD DB FILE.csv",
     "Appends the records of FILE.csv to database DB. The first row names the\n"
     "fields (any order, every field once); each value is written as its field's\n"
     "type expects, or as 0x and hexadecimal bytes. The whole file is checked\n"
     "before anything is written; a fault names its line and column and nothing\n"
     "is written. The indexes are out of date afterwards: run kvgen build.\n"},
    {"dump", kv_dump, "dump PASSWORD DB [--index K|NAME]",
     "Writes the records in use to standard output as CSV that load reads back\n"
     "to the same bytes: in file order, or in the order of index K (a number or\n"
     "the start of a key name), walked through its leaves.\n"
     "\n"
     "  -i, --index K|NAME   order of this index (it must be sound)\n"},
    {"check", kv_check, "check PASSWORD DB",
     "Reads the data file and every index file, changes nothing, and reports\n"
     "one line per finding and a verdict.\n"
     "\n"
     "Exit status: 0 sound; 1 a rebuild is needed (kvgen build -a), or records\n"
     "are missing; 2 the database cannot be read (or a usage error).\n"},
    {"info", kv_info, "info PASSWORD DB",
     "Shows the header, the fields, the keys and the index files (entries,\n"
     "depth, size) of database DB.\n"},
    {"header", kv_header, "header DDFILE [STRUCT [PREFIX]]",
     "Writes the record header DDFILE.h from dictionary DDFILE(.dd): one C\n"
     "structure named STRUCT (default: the dictionary's name) whose members are\n"
     "the fields in storage order, each name after PREFIX_ when PREFIX is given.\n"},
};

const command_row* find_command(const std::string& name) {
  for (const command_row& c : commands)
    if (name == c.name) return &c;
  return nullptr;
}

void program_usage(std::FILE* out) {
  std::fputs(
      "Usage: kvutil COMMAND ARGUMENTS...\n"
      "       kvutil COMMAND --help | --help | --version\n\nCommands:\n",
      out);
  for (const command_row& c : commands) std::fprintf(out, "  kvutil %s\n", c.synopsis);
  std::fputs("\nDB is the database name without .dat. See kvutil(1).\n", out);
}

}  // namespace

namespace {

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

}  // namespace

int kv_parse(const char* command, const kv_args& args, size_t min_words, size_t max_words,
             std::vector<kv_option>* options, kv_args* positional) {
  bool help = false;
  positional->clear();
  std::string fault;
  bool words_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (words_only || a.size() < 2 || a[0] != '-') {
      positional->push_back(a);
      continue;
    }
    if (a == "--") {
      words_only = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      help = true;
      continue;
    }
    kv_option* match = nullptr;
    std::string value;
    bool has_value = false;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      for (kv_option& o : *options)
        if (name == o.long_name) match = &o;
    } else if (a.size() == 2) {
      for (kv_option& o : *options)
        if (a[1] == o.short_name) match = &o;
    }
    if (match == nullptr) {
      if (fault.empty()) fault = "unknown option '" + a + "'";
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        if (fault.empty()) fault = "option '" + a + "' needs a value";
        continue;
      }
      value = args[++i];
    }
    match->value = value;
    match->given = true;
  }
  if (help) {
    usage(command, false);
    return kv_exit_ok;
  }
  if (fault.empty() && positional->size() < min_words) fault = "missing arguments";
  if (fault.empty() && positional->size() > max_words)
    fault = "unexpected argument '" + (*positional)[max_words] + "'";
  if (!fault.empty()) {
    std::fprintf(stderr, "kvutil %s: %s\n", command, fault.c_str());
    usage(command, true);
    return kv_exit_usage;
  }
  return -1;
}

void kv_fail(const char* command, const std::string& text, int16_t code) {
  if (code == 0)
    std::fprintf(stderr, "kvutil %s: %s\n", command, text.c_str());
  else
    std::fprintf(stderr, "kvutil %s: %s: code %d (%s)\n", command, text.c_str(), code,
                 code_meaning(code));
}

std::string kv_cannot_open(const std::string& db, const char* how) {
  std::string text = "cannot open database '" + db + "'" + how;
  if (db_data_files(db.c_str()) > 1)
    text += ": its name matches more than one data file (names that differ only in case); "
            "rename or move all but one";
  return text;
}

int16_t kv_peek_open(const char* command, const std::string& password, const std::string& db) {
  int16_t slot = db_open_peek(db.c_str(), password.c_str());
  if (slot == kv_open_dat) {
    // Why the system refused the data file (missing, not a regular file...),
    // unless the name itself is at fault.
    const std::string why = std::string(" (") + dos_error_text(dos_last_error()) + ")";
    kv_fail(command, kv_cannot_open(db, db_data_files(db.c_str()) > 1 ? "" : why.c_str()), slot);
  } else if (slot < 0) {
    kv_fail(command, kv_cannot_open(db), slot);
  }
  // A load's own look comes before the open that undoes it.
  if (slot >= 0 && db_slots[slot].db_undo_pending && std::strcmp(command, "load") != 0)
    kv_fail(command, "a load of " + db + " was stopped before it ended (" + db +
                         std::string(db_journal_suffix) +
                         "): it is read here as undone, and the next kvgen build or kvutil load "
                         "undoes it");
  return slot;
}

void kv_peek_close(int16_t slot) { db_close_peek(slot); }

int kvutil_main(int argc, char** argv) {
  // The file-size limit makes a write fail (and a load undo itself) instead
  // of ending the program in the middle of it.
  dos_ignore_file_limit();
  kv_args words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (words.empty()) {
    program_usage(stderr);
    return kv_exit_usage;
  }
  const std::string& first = words[0];
  if (first == "--help" || first == "-h") {
    program_usage(stdout);
    return kv_exit_ok;
  }
  if (first == "--version") {
    std::printf("kvutil (kavel) %s\n", KAVEL_VERSION);
    return kv_exit_ok;
  }
  const command_row* c = find_command(first);
  if (c == nullptr) {
    std::fprintf(stderr,
                 "kvutil: unknown command '%s'\nTry 'kvutil --help' for more information.\n",
                 first.c_str());
    return kv_exit_usage;
  }
  return c->run(kv_args(words.begin() + 1, words.end()));
}
