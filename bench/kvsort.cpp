// kvsort: the yardstick of an in-memory sort. Loads the records that kvfill
// wrote as CSV, then, for every CREATE INDEX of the SQL schema, makes the
// (key, row) pairs of that index and sorts them, as a program that holds all
// its keys in memory would.
//
//   kvsort RECORDS.csv SCHEMA.sql
//
// Prints "sort: N pairs, K indexes, S s": S counts making and sorting the
// pairs, not loading the CSV. Exit status 0, 1 on unreadable input, 2 on a
// usage error.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  return out;
}

// The column names of one CREATE INDEX line, in key order.
std::vector<std::string> index_columns(const std::string& line) {
  std::vector<std::string> out;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  for (std::string c : split(line.substr(open + 1, close - open - 1), ',')) {
    c.erase(std::remove_if(c.begin(), c.end(), [](char ch) { return ch == '"' || ch == ' '; }),
            c.end());
    out.push_back(c);
  }
  return out;
}

// A number as 8 bytes that sort as the number does.
void put_number(std::string& key, const std::string& text) {
  const auto v = static_cast<uint64_t>(std::stoll(text)) ^ (uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>(v >> shift));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kvsort RECORDS.csv SCHEMA.sql\n");
    return 2;
  }
  std::ifstream csv(argv[1]);
  std::ifstream sql(argv[2]);
  std::string line;
  if (!csv || !sql || !std::getline(csv, line)) {
    std::fprintf(stderr, "kvsort: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  const std::vector<std::string> names = split(line, ',');
  std::vector<std::vector<std::string>> rows;
  while (std::getline(csv, line)) rows.push_back(split(line, ','));

  // Text columns are the ones kvfill quotes as TEXT in the table.
  std::vector<bool> text(names.size(), false);
  std::vector<std::vector<size_t>> indexes;
  while (std::getline(sql, line)) {
    if (line.rfind("CREATE TABLE", 0) == 0) {
      for (size_t c = 0; c < names.size(); c++)
        text[c] = line.find("\"" + names[c] + "\" TEXT") != std::string::npos;
    } else if (line.rfind("CREATE INDEX", 0) == 0) {
      std::vector<size_t> cols;
      for (const std::string& name : index_columns(line)) {
        auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end()) {
          std::fprintf(stderr, "kvsort: no column %s\n", name.c_str());
          return 1;
        }
        cols.push_back(static_cast<size_t>(at - names.begin()));
      }
      indexes.push_back(cols);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  size_t pairs = 0;
  for (const auto& cols : indexes) {
    std::vector<std::pair<std::string, uint32_t>> keyed;
    keyed.reserve(rows.size());
    for (size_t r = 0; r < rows.size(); r++) {
      std::string key;
      for (size_t c : cols) {
        if (c >= rows[r].size()) continue;
        if (text[c]) {
          key += rows[r][c];
          key.push_back('\0');
        } else {
          put_number(key, rows[r][c]);
        }
      }
      keyed.emplace_back(std::move(key), static_cast<uint32_t>(r));
    }
    std::sort(keyed.begin(), keyed.end());
    pairs += keyed.size();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sort: %zu pairs, %zu indexes, %.3f s\n", pairs, indexes.size(), secs);
  return 0;
}
