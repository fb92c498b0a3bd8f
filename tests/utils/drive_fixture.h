// A copy of an installed accounting system for the utilities' tests: a
// diskette (drive A: with kvgen and yes.dat) and a hard disk (drive C: with
// \zul2\data, its five system data sets and its companies, \zul2\prog and
// the two root files), mapped through DOS_DRIVE_<letter>.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/drive.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace kvutiltest {

namespace fs = std::filesystem;

inline const char* const system_sets[] = {"_sys", "_cols", "_coac", "_chka", "_adr"};

// A small database with two indexes, records laid out by hand.
inline void make_data_set(const fs::path& dir, const std::string& name,
                          const std::string& password = "tuvkeb") {
  kvtest::df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 8}};
  d.keys = {{1, {1}, 0, 1, "byid"}, {2, {2, 1}, 1, 0, "byname"}};
  d.password = password;
  for (int32_t id : {4, 2, 7, 1}) {
    kvtest::bytes body(12, 0);
    std::memcpy(body.data(), &id, 4);
    body[4] = static_cast<uint8_t>('a' + id);
    d.records.push_back({body});
  }
  kvtest::write_file((dir / (name + ".dat")).string(), kvtest::df_bytes(d));
}

inline void text(const fs::path& file, const std::string& content) {
  kvtest::write_text(file.string(), content);
}

// The hard disk: the system data sets; ACME with three data sets and two
// files that are not rebuilt (1NOTES, _WORK); BETA with one; NEWCO with no
// data file; the program modules and the root files. No index file exists.
inline void make_installation(const fs::path& c, const std::string& password = "tuvkeb") {
  fs::path data = c / "zul2" / "data";
  fs::create_directories(data);
  for (const char* s : system_sets) make_data_set(data, s, password);
  fs::create_directories(data / "ACME");
  for (const char* s : {"LEDGER", "STOCK", "PAYROLL", "1NOTES", "_WORK"})
    make_data_set(data / "ACME", s, password);
  fs::create_directories(data / "BETA");
  make_data_set(data / "BETA", "CLIENTS", password);
  fs::create_directories(data / "NEWCO");
  text(data / "NEWCO" / "README.TXT", "no data sets yet\r\n");
  fs::create_directories(c / "zul2" / "prog");
  text(c / "zul2" / "prog" / "ZUL2.EXE", "program\r\n");
  text(c / "zul2" / "prog" / "ZULREP.EXE", "program\r\n");
  text(c / "zultempl.exe", "template\r\n");
  text(c / "zul2.bat", "cd \\zul2\\prog\r\nzul2\r\n");
}

// The diskette: kvgen as kvgen.exe (or without the suffix, as a Linux
// program is named) and the answer file DEL's question reads.
inline void make_diskette(const fs::path& a, const char* tool = "kvgen.exe", bool yes = true) {
  fs::create_directories(a);
  if (tool != nullptr) fs::copy_file(KVGEN_PATH, a / tool);
  if (yes) text(a / "yes.dat", "Y\r\n");
}

// Maps exactly the given drives.
inline void map_drives(const std::map<char, fs::path>& drives) {
  for (char l = 'A'; l <= 'Z'; ++l) ::unsetenv((std::string("DOS_DRIVE_") + l).c_str());
  for (const auto& [letter, dir] : drives)
    ::setenv((std::string("DOS_DRIVE_") + letter).c_str(), dir.c_str(), 1);
}

// Runs a program with cwd as its working directory (and limits, if any).
inline kvtest::run_result run_in(const fs::path& cwd, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const std::string& input = "",
                                 const kvtest::run_limits& limits = {}) {
  fs::path back = fs::current_path();
  fs::current_path(cwd);
  kvtest::run_result r = kvtest::run_program_limited(
      program, args, fs::path(program).filename().string(), limits, input);
  fs::current_path(back);
  return r;
}

// Every entry below root (links not followed) with the content of files and
// the target of links: what "nothing changed" compares.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> s;
  if (!fs::exists(fs::symlink_status(root))) return s;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      s[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      s[rel] = "/";
    } else {
      kvtest::bytes b = kvtest::read_file(it->path().string());
      s[rel] = std::string(b.begin(), b.end());
    }
  }
  return s;
}

// The index files below root, as paths relative to it.
inline std::vector<std::string> index_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string ext = e.path().extension().string();
    if (e.is_regular_file() && ext.size() >= 3 && ext[1] == 'i' &&
        std::isdigit(static_cast<unsigned char>(ext[2])))
      found.push_back(fs::relative(e.path(), root).string());
  }
  return found;
}

// A test name for a case run from a directory with arguments.
inline std::string test_name(const std::string& from, const std::vector<std::string>& args) {
  std::string n = "from_" + from + (args.empty() ? "_none" : "");
  for (const auto& a : args) n += "_" + a;
  return kvtest::name_part(n);
}

// A drive check: the working directory below the fixture, the arguments,
// and the message the program must answer with.
struct drive_case {
  const char* from;
  std::vector<std::string> args;
  const char* message;
};
inline void PrintTo(const drive_case& c, std::ostream* os) {
  *os << c.from << ", " << c.args.size() << " argument(s)";
}
inline std::string drive_case_name(const ::testing::TestParamInfo<drive_case>& p) {
  return std::to_string(p.index) + "_" + test_name(p.param.from, p.param.args);
}

// Whether out, the plain lines the utilities write when their output is no
// terminal, shows the message first, without its bell.
inline bool shows_message(const std::string& out, const std::string& message) {
  return out.rfind("\n\n\nERROR:\t" + message, 0) == 0;
}

// The program's own drive state after a run of its main: the run happens in
// a child process, which reports what its DOS layer holds at the end.
struct state_after {
  int status = -1;
  int drive = 0;    // current drive, 1 = A
  std::string cwd;  // current directory of the drive asked about
  std::string out;  // standard output
};

inline state_after run_main_in_child(const fs::path& cwd, int (*main_fn)(int, char**),
                                     const std::vector<std::string>& args, const std::string& input,
                                     int drive) {
  char out_name[] = "/tmp/kavel-uout-XXXXXX";
  char in_name[] = "/tmp/kavel-uin-XXXXXX";
  int out_fd = ::mkstemp(out_name);
  int in_fd = ::mkstemp(in_name);
  int report[2];
  state_after r;
  if (out_fd < 0 || in_fd < 0 || ::pipe(report) != 0) return r;
  if (::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return r;
  ::lseek(in_fd, 0, SEEK_SET);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    if (::chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int status = main_fn(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    std::string line =
        std::to_string(status) + " " + std::to_string(dos_get_drive()) + " " + dos_getcwd(drive);
    if (::write(report[1], line.data(), line.size()) < 0) _exit(121);
    _exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // "status drive cwd"
  size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b != std::string::npos) {
    r.status = std::atoi(line.substr(0, a).c_str());
    r.drive = std::atoi(line.substr(a + 1, b - a - 1).c_str());
    r.cwd = line.substr(b + 1);
  }
  ::lseek(out_fd, 0, SEEK_SET);
  while ((n = ::read(out_fd, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out_fd);
  ::close(in_fd);
  ::unlink(out_name);
  ::unlink(in_name);
  return r;
}

}  // namespace kvutiltest
