// Shared test helpers: a scratch directory per test, whole-file reads and
// writes, a byte builder for laying out files from the format tables, and a
// runner for the kvgen program.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// Whether this run is a CI run (CI=true): there a test whose tool is
// missing fails instead of skipping, so nothing is left out without a word.
bool in_ci();

// Skips the test (or, in a CI run, fails it) saying what is missing.
#define KV_SKIP_WITHOUT(what)                                     \
  do {                                                            \
    if (::kvtest::in_ci()) FAIL() << "missing in CI: " << (what); \
    GTEST_SKIP() << (what);                                       \
  } while (0)

using bytes = std::vector<uint8_t>;

// Creates a fresh directory, makes it the current directory, and on
// destruction goes back and removes it.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

bytes read_file(const std::string& name);
void write_file(const std::string& name, const bytes& content);
void write_text(const std::string& name, const std::string& text);
bool file_exists(const std::string& name);
long file_size(const std::string& name);
// Every regular file of the current directory, by name, and the way back to
// such a state: files not in it are removed, the others written again.
std::map<std::string, bytes> dir_files();
void restore_dir(const std::map<std::string, bytes>& files);

// stem followed by the decimal n ("f12"). Built by appending: GCC 12 at -O3
// raises a false -Wrestrict inside the library for "f" + std::to_string(n).
std::string numbered(const char* stem, long n);

// text as a part of a test name, which GoogleTest allows only letters, digits
// and '_': every other byte becomes '_'. Parameterised cases are named so,
// never by their parameter's bytes, so every build lists the same tests.
inline std::string name_part(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// Unsigned byte order, then shorter first. A plain loop: GCC 12 at -O3
// raises a false -Wstringop-overread on the memcmp of vector's own operator<
// when std::sort inlines it.
inline bool key_less(const bytes& a, const bytes& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return a.size() < b.size();
}

// Builds byte strings field by field. "file" forms are the data file's
// (most significant byte first, top bit of the first byte inverted); "le"
// forms are the index file's.
class builder {
 public:
  builder& file16(int16_t v);
  builder& file32(int32_t v);
  builder& le16(int16_t v);
  builder& le32(int32_t v);
  builder& raw(const bytes& b);
  builder& text(const std::string& s, size_t width);  // NUL-padded to width
  builder& zeros(size_t n);
  builder& pad_to(size_t size);  // zeros up to an absolute size
  size_t size() const { return data_.size(); }
  const bytes& data() const { return data_; }

 private:
  bytes data_;
};

struct run_result {
  int status;
  std::string out;
  std::string err;
};

// Runs kvgen with the given arguments (not including argv[0]) in the
// current directory; argv[0] is the string "kvgen".
run_result run_kvgen(const std::vector<std::string>& args, const std::string& input = "");
// Same for any program path.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::string& argv0, const std::string& input = "");

// Limits a run is made under: a program still running after seconds is
// ended by SIGALRM (status 128 + 14: it hung); open_files caps its
// descriptors (RLIMIT_NOFILE). 0 leaves either as it is.
struct run_limits {
  unsigned seconds = 0;
  unsigned open_files = 0;
};
constexpr int run_hung = 128 + 14;
run_result run_program_limited(const std::string& path, const std::vector<std::string>& args,
                               const std::string& argv0, const run_limits& limits,
                               const std::string& input = "");

}  // namespace kvtest
