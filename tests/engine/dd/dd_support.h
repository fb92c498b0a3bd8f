// Reading a dictionary in a test: owns the tables and releases them, and
// renders them as short text so that a table of cases can compare them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/dd/ddread.h"
#include "engine/storage/vf.h"

namespace kvtest {

// The customer master dictionary that the examples of the format notes use.
inline constexpr const char* customer_dd =
    "/* customer master */\n"
    "id      l\n"
    "name    c 30\n"
    "flag    s\n"
    "amount  d\n"
    "code    q\n"
    "keys\n"
    "uy 1: id\n"
    "byname 2: name id\n"
    "cn 3: code\n";

// The engine's tables of one read, with its code, released when it goes.
struct dd_reading : dd_result {
  int16_t code = 0;

  dd_reading() = default;
  dd_reading(const dd_reading&) = delete;
  dd_reading& operator=(const dd_reading&) = delete;
  ~dd_reading() { dd_release(this); }

  void read(const char* dd_name, int16_t write_header = 0, const char* struct_name = nullptr,
            const char* prefix = nullptr) {
    dd_release(this);
    code = dd_read(write_header, dd_name, struct_name, prefix, this);
  }

  // "name:type:count:length@offset ..." for rows 1..n.
  std::string field_text() const {
    std::string s;
    for (int r = 1; fields && r <= fields[0].fld_count; ++r) {
      const fld& f = fields[r];
      if (!s.empty()) s += ' ';
      s += std::string(f.fld_name) + ':' + static_cast<char>(f.fld_type) + ':' +
           std::to_string(f.fld_count) + ':' + std::to_string(f.fld_length) + '@' +
           std::to_string(f.fld_offset);
    }
    return s;
  }

  // "k{r1,r2}L<length>c<compress>u<unique>[:name] ..." for each declared key.
  std::string key_text() const {
    std::string s;
    for (int k = 0; k <= top; ++k) {
      if (!key_fields[k]) continue;
      if (!s.empty()) s += ' ';
      s += std::to_string(k) + '{';
      for (int i = 1; i <= key_fields[k][0]; ++i) {
        if (i > 1) s += ',';
        s += std::to_string(key_fields[k][i]);
      }
      s += "}L" + std::to_string(key_lengths[k]) + 'c' + std::to_string(key_compress[k]) + 'u' +
           std::to_string(key_unique[k]);
      std::string name(key_names + 20 * k);
      if (!name.empty()) s += ':' + name;
    }
    return s;
  }
};

}  // namespace kvtest
