// The interpreter's cd, del, rd and drive change on the drive map.
#include "platform/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const char* text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

bool is_device(const char* name, const char* device) {
  std::string n(name);
  if (!n.empty() && n.back() == ':') n.pop_back();
  return strcasecmp(n.c_str(), device) == 0;
}

// Opens a redirection target. Returns the descriptor, fallback for the
// console, or -1. Files are opened without following a link.
int open_redirect(const char* name, bool write, int fallback) {
  if (name == nullptr || is_device(name, "CON")) return fallback;
  if (is_device(name, "NUL")) return ::open("/dev/null", (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  dos_path p;
  if (dos_parse_path(name, &p) < 0) return -1;
  std::string leaf;
  int dir = dos_open_parent(&p, &leaf);
  if (dir < 0) return -1;
  int fd = dos_open_file_at(dir, leaf, write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
  ::close(dir);
  return fd;
}

void close_redirect(int fd, int fallback) {
  if (fd >= 0 && fd != fallback) ::close(fd);
}

// DEL's question: yes when the first non-blank character of the line read
// is Y. The end of the input, or an input that cannot be read, is a no.
bool answered_yes(int in, int out) {
  static const char question[] = "Are you sure (Y/N)?";
  std::fflush(stdout);
  if (::write(out, question, sizeof question - 1) < 0) {
    // the question is shown where it can be; the answer still decides
  }
  char c;
  bool first = true, yes = false;
  while (::read(in, &c, 1) == 1 && c != '\n') {
    if (first && (c == ' ' || c == '\t')) continue;
    if (first) yes = c == 'Y' || c == 'y';
    first = false;
  }
  if (::write(out, "\n", 1) < 0) {
  }
  return yes;
}

// Deletes every entry of dirfd that is not a directory (files, and links
// themselves). 0, or -1 when one of them stayed.
int16_t delete_files(int dirfd) {
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return -1;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(e->d_name);
  }
  ::closedir(d);
  int16_t result = 0;
  for (const auto& n : names) {
    if (::unlinkat(dirfd, n.c_str(), 0) != 0) result = -1;
  }
  return result;
}

// The words of a command line and its redirections.
struct command_line {
  std::vector<std::string> words;
  const char* input = nullptr;
  const char* output = nullptr;
  std::string in_name, out_name;
};

bool parse(const char* line, command_line* c) {
  std::string t(line);
  size_t i = 0;
  auto blank = [&](size_t k) {
    return t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n';
  };
  auto word = [&]() {
    size_t start = i;
    while (i < t.size() && !blank(i) && t[i] != '<' && t[i] != '>') ++i;
    return t.substr(start, i - start);
  };
  while (i < t.size()) {
    if (blank(i)) {
      ++i;
      continue;
    }
    if (t[i] == '<' || t[i] == '>') {
      bool in = t[i] == '<';
      ++i;
      while (i < t.size() && blank(i)) ++i;
      std::string target = word();
      if (target.empty()) return false;
      (in ? c->in_name : c->out_name) = target;
      continue;
    }
    c->words.push_back(word());
  }
  if (!c->in_name.empty()) c->input = c->in_name.c_str();
  if (!c->out_name.empty()) c->output = c->out_name.c_str();
  // "cd\" and "cd..": the command word is its leading letters.
  if (!c->words.empty()) {
    std::string& first = c->words[0];
    size_t n = 0;
    while (n < first.size() && std::isalpha(static_cast<unsigned char>(first[n]))) ++n;
    if (n > 0 && n < first.size() && (first[n] == '\\' || first[n] == '.')) {
      std::string rest = first.substr(n);
      first.resize(n);
      c->words.insert(c->words.begin() + 1, rest);
    }
  }
  return true;
}

bool is(const std::string& word, const char* a, const char* b) {
  return strcasecmp(word.c_str(), a) == 0 || strcasecmp(word.c_str(), b) == 0;
}

}  // namespace

int16_t dos_chdir(const dos_path& path) {
  dos_path p = path;
  int fd = dos_open_dir(&p);
  if (fd < 0) {
    say("Invalid directory");
    return -1;
  }
  ::close(fd);
  // Only that drive's directory changes; which drive is current stays.
  dos_set_cwd(p.drive, p.names);
  return 0;
}

int16_t dos_del(const dos_path& path, const char* input, const char* output) {
  int in = open_redirect(input, false, 0);
  if (in < 0) {
    say("File not found");
    return -1;
  }
  int out = open_redirect(output, true, 1);
  if (out < 0) {
    close_redirect(in, 0);
    say("File creation error");
    return -1;
  }
  int16_t result = -1;
  dos_path p = path;
  int dir = -1;
  std::string leaf;
  if (p.names.empty()) {
    dir = dos_open_dir(&p);  // the root: its files
  } else {
    int parent = dos_open_parent(&p, &leaf);
    struct stat st;
    if (parent >= 0 && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        dir = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        result = ::unlinkat(parent, leaf.c_str(), 0) == 0 ? 0 : -1;
        if (result < 0) say("Access denied");
        leaf.clear();
      }
    }
    if (parent >= 0) ::close(parent);
    if (dir < 0 && !leaf.empty()) say("File not found");
  }
  if (dir >= 0) {
    if (answered_yes(in, out)) result = delete_files(dir);
    ::close(dir);
  } else if (p.names.empty()) {
    say("File not found");
  }
  close_redirect(in, 0);
  close_redirect(out, 1);
  return result;
}

int16_t dos_rmdir(const dos_path& path) {
  dos_path p = path;
  std::string leaf;
  int parent = dos_open_parent(&p, &leaf);
  int16_t result = -1;
  if (parent >= 0) {
    // A directory that is current on its drive, or holds the current one,
    // stays: DOS refuses to remove it.
    const std::vector<std::string>& cwd = dos_cwd_names(p.drive);
    bool current =
        cwd.size() >= p.names.size() && std::equal(p.names.begin(), p.names.end(), cwd.begin());
    if (!current && ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0) result = 0;
    ::close(parent);
  }
  if (result < 0) say("Invalid path, not directory,\nor directory not empty");
  return result;
}

int16_t dos_command(const char* line) {
  command_line c;
  if (line == nullptr || !parse(line, &c)) {
    say("Syntax error");
    return -1;
  }
  if (c.words.empty()) return 0;
  const std::string& verb = c.words[0];
  if (verb.size() == 2 && verb[1] == ':' && std::isalpha(static_cast<unsigned char>(verb[0]))) {
    if (dos_set_drive(std::toupper(static_cast<unsigned char>(verb[0])) - 'A' + 1) < 0) {
      say("Invalid drive specification");
      return -1;
    }
    return 0;
  }
  bool cd = is(verb, "cd", "chdir"), del = is(verb, "del", "erase"), rd = is(verb, "rd", "rmdir");
  if (!cd && !del && !rd) {
    say("Bad command or file name");
    return -1;
  }
  if (c.words.size() > 2 || (!cd && c.words.size() < 2)) {
    say("Invalid number of parameters");
    return -1;
  }
  if (cd && c.words.size() == 1) {
    int out = open_redirect(c.output, true, 1);
    if (out < 0) return -1;
    std::string text = std::string(1, static_cast<char>('A' + dos_get_drive() - 1)) + ":" +
                       dos_getcwd(dos_get_drive()) + "\n";
    std::fflush(stdout);
    bool ok = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close_redirect(out, 1);
    return ok ? 0 : -1;
  }
  dos_path p;
  if (dos_parse_path(c.words[1].c_str(), &p) < 0) {
    say("Invalid drive specification");
    return -1;
  }
  if (cd) return dos_chdir(p);
  if (del) return dos_del(p, c.input, c.output);
  return dos_rmdir(p);
}
