/*
 * Gives a test its own current directory, reads and writes whole files there, lays out bytes field
 * by field and runs programs. Names passed to the file helpers are resolved against the process's
 * current directory, which scratch_dir changes, so a snapshot by dir_files covers whatever
 * directory is current at that moment. The program runners all end in run_with, which passes input
 * and output through temporary files and folds the child's end into one status number.
 */
#include "tests/support/fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvtest {

bool in_ci() {
  const char* ci = std::getenv("CI");
  // The match is exact: CI=1 or CI=TRUE counts as not being in CI.
  return ci != nullptr && std::string(ci) == "true";
}

scratch_dir::scratch_dir() {
  // A writable array, because mkdtemp puts the chosen name over the X's.
  char tmpl[] = "/tmp/kavel-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  // Leave the directory before removing it; the error_code forms keep a failure from throwing out
  // of a destructor.
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

bytes read_file(const std::string& name) {
  // In one read where the size is known: byte by byte, files of many
  // megabytes cost seconds in the sanitizers' builds.
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  // An empty file, a missing one and one that tells no size all come here; a missing file yields
  // empty bytes, not an error.
  if (size <= 0) {
    in.clear();
    in.seekg(0);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bytes out(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), size);
  // If the file shrank after it was measured, drop the part that was never read.
  out.resize(static_cast<size_t>(in.gcount()));
  // Bytes the file gained since its size was taken.
  out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

void write_file(const std::string& name, const bytes& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
}

void write_text(const std::string& name, const std::string& text) {
  write_file(name, bytes(text.begin(), text.end()));
}

std::string numbered(const char* stem, long n) {
  std::string s(stem);
  s += std::to_string(n);
  return s;
}

bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

std::map<std::string, bytes> dir_files() {
  std::map<std::string, bytes> files;
  // is_regular_file follows symbolic links, so a link to a file is listed with its target's
  // content, while directories and dangling links are left out.
  for (const auto& e : std::filesystem::directory_iterator("."))
    if (e.is_regular_file()) files[e.path().filename().string()] = read_file(e.path().string());
  return files;
}

void restore_dir(const std::map<std::string, bytes>& files) {
  // dir_files returns a finished snapshot, so removing files inside the loop disturbs no open
  // directory walk.
  for (const auto& [name, content] : dir_files())
    if (!files.count(name)) std::remove(name.c_str());
  for (const auto& [name, content] : files) write_file(name, content);
}

long file_size(const std::string& name) {
  std::error_code ec;
  auto n = std::filesystem::file_size(name, ec);
  // -1 tells a missing file from an empty one, which gives 0.
  return ec ? -1 : static_cast<long>(n);
}

builder& builder::file16(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  // Inverting the sign bit makes unsigned byte order agree with numeric order: -1 becomes 7F FF, 0
  // becomes 80 00 and 1 becomes 80 01.
  data_.push_back(static_cast<uint8_t>((u >> 8) ^ 0x80));
  data_.push_back(static_cast<uint8_t>(u));
  return *this;
}

builder& builder::file32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  data_.push_back(static_cast<uint8_t>((u >> 24) ^ 0x80));
  data_.push_back(static_cast<uint8_t>(u >> 16));
  data_.push_back(static_cast<uint8_t>(u >> 8));
  data_.push_back(static_cast<uint8_t>(u));
  return *this;
}

builder& builder::le16(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  data_.push_back(static_cast<uint8_t>(u));
  data_.push_back(static_cast<uint8_t>(u >> 8));
  return *this;
}

builder& builder::le32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(u >> (8 * i)));
  return *this;
}

builder& builder::raw(const bytes& b) {
  data_.insert(data_.end(), b.begin(), b.end());
  return *this;
}

builder& builder::text(const std::string& s, size_t width) {
  // Text longer than width is cut, and text of exactly width bytes gets no NUL: "abc" gives 61 62
  // at width 2 and 61 62 63 00 at width 4.
  for (size_t i = 0; i < width; ++i) data_.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  return *this;
}

builder& builder::zeros(size_t n) {
  data_.insert(data_.end(), n, 0);
  return *this;
}

builder& builder::pad_to(size_t size) {
  // Never shortens: data already past size stays as it is.
  if (data_.size() < size) data_.resize(size, 0);
  return *this;
}

static std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

namespace {

run_result run_with(const std::string& path, const std::vector<std::string>& args,
                    const std::string& argv0, const std::string& input, const run_limits& limits) {
  // Files instead of pipes let the child write any amount before the parent reads; a full pipe
  // would block it while the parent waits.
  char out_name[] = "/tmp/kavel-out-XXXXXX";
  char err_name[] = "/tmp/kavel-err-XXXXXX";
  char in_name[] = "/tmp/kavel-in-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  int in_fd = mkstemp(in_name);
  if (out_fd < 0 || err_fd < 0 || in_fd < 0) throw std::runtime_error("mkstemp failed");
  if (!input.empty() &&
      write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write failed");
  // The child inherits this file offset, so without the rewind it would start reading behind the
  // input.
  lseek(in_fd, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Under a limit of descriptors the ones above the standard streams go,
    // so that the limit is what the program has. An alarm outlives the exec.
    if (limits.open_files > 0) {
      // Must follow the dup2 calls, since the original descriptors of the three temporary files
      // are closed here too.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      struct rlimit rl = {limits.open_files, limits.open_files};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (limits.seconds > 0) alarm(limits.seconds);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The child's writes moved the offsets it shares with the parent, so go back to the start before
  // reading.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  // An exit code is passed on as it is, a signal as 128 plus its number: exit 3 gives 3, SIGALRM
  // (14) gives 142, which is run_hung.
  run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp_fd(out_fd),
               slurp_fd(err_fd)};
  close(out_fd);
  close(err_fd);
  close(in_fd);
  unlink(out_name);
  unlink(err_name);
  unlink(in_name);
  return r;
}

}  // namespace

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::string& argv0, const std::string& input) {
  return run_with(path, args, argv0, input, run_limits{});
}

run_result run_program_limited(const std::string& path, const std::vector<std::string>& args,
                               const std::string& argv0, const run_limits& limits,
                               const std::string& input) {
  return run_with(path, args, argv0, input, limits);
}

run_result run_kvgen(const std::vector<std::string>& args, const std::string& input) {
  return run_program(KVGEN_PATH, args, "kvgen", input);
}

}  // namespace kvtest
