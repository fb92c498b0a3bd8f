// Shared by the kvutil tests: the program runner, the example ledger
// database in a scratch directory, CSV text for it, and the record bodies of
// a data file read straight from its bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace kvtest {

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline run_result run_kvutil(const std::vector<std::string>& args) {
  return run_program(KVUTIL_PATH, args, "kvutil");
}

// kvutil with KAVEL_FAULT set (empty: none), through the shell; limit is a
// shell command run first (a ulimit).
inline run_result kvutil_with(const std::string& fault, const std::vector<std::string>& words,
                              const std::string& limit = "") {
  std::string line = limit.empty() ? "" : limit + "; ";
  if (!fault.empty()) line += "KAVEL_FAULT=" + fault + " ";
  line += "exec \"$0\" \"$@\"";
  std::vector<std::string> args = {"-c", line, KVUTIL_PATH};
  args.insert(args.end(), words.begin(), words.end());
  return run_program("/bin/sh", args, "sh");
}

// The ledger's fields in dictionary order (not the order they are stored in).
inline std::string ledger_header() {
  return "entry,account,date,period,journal,amount,vat,vatcode,reference,text,flags\n";
}

// count rows with entry numbers in a scrambled order, accounts repeating,
// negative and fractional amounts, text with commas, quotes and UTF-8.
inline std::string ledger_rows(int count) {
  std::string csv = ledger_header();
  for (int i = 0; i < count; ++i) {
    int entry = (i * 7919) % count + 1;
    char line[400];
    std::snprintf(line, sizeof line, "%d,ACC%03d,%d,%d,SAL,%.2f,%.3f,%d,0x%016llx,%s,%d\n", entry,
                  (i * 37) % 13, 20240101 + (i * 11) % 28, 1 + i % 13, -1234.5 + i * 0.25,
                  i * 0.125, i % 3, static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull,
                  i % 5 == 0 ? "\"Müller, \"\"quoted\"\"\"" : "plain text", i % 4);
    csv += line;
  }
  return csv;
}

// Scratch directory holding an empty ledger database (password "secret").
class ledger_db : public ::testing::Test {
 protected:
  void SetUp() override { make_ledger("ledger"); }
  static void make_ledger(const std::string& name) {
    write_file(name + ".dd", read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd"));
    run_result r = run_kvgen({"create", "-ti", name, "secret", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  scratch_dir dir_;
};

// One record in use of a data file as stored: where its header is, the
// header's lock word and stamp, and its body.
struct stored_record {
  size_t addr;
  int16_t lock;
  int32_t tym;
  bytes body;
};

// The records in use of the data file bytes b, in file order, as stored.
inline std::vector<stored_record> stored_records(const bytes& b) {
  const bool convert = df_get16(b, dh_at::convert) != 0;
  std::vector<stored_record> records;
  for (size_t at = static_cast<size_t>(df_get32(b, dh_at::begin)); at + 8 <= b.size();) {
    const df_rhd h = df_get_rhd(b, at, convert);
    const int16_t lng = h.lng;
    if (lng <= 0) {
      at += 8 + static_cast<size_t>(-lng);
      continue;
    }
    records.push_back({at, h.lock, h.tym,
                       bytes(b.begin() + static_cast<long>(at + 8),
                             b.begin() + static_cast<long>(std::min(b.size(), at + 8 + lng)))});
    at += 8 + static_cast<size_t>(lng);
  }
  return records;
}

// The bodies of the records in use of a data file, in file order, as stored.
inline std::vector<bytes> stored_bodies(const std::string& dat) {
  std::vector<bytes> bodies;
  for (stored_record& r : stored_records(read_file(dat))) bodies.push_back(std::move(r.body));
  return bodies;
}

// Cells of one CSV line (quotes undone), for looking at dump output.
inline std::vector<std::string> csv_cells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

// Lines of a text without their LF; no empty line for a final LF.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kvtest
