// Helpers the fuzz targets share: files of the work folder, and the engine
// put back into a fresh process's state between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvfuzz {

using bytes = std::vector<uint8_t>;

// Removes every file of the work folder, disarms the platform's faults and
// starts the engine. Call first.
void begin_input();
// Null when no slot is in use, no file registered, no handle open and no node
// buffer owned; else what was left. Then resets the file registry and the
// block cache as a fresh process has them, whatever was found.
const char* end_input();

void put_file(const std::string& name, const uint8_t* data, size_t size);
inline void put_file(const std::string& name, const bytes& b) {
  put_file(name, b.data(), b.size());
}
bytes get_file(const std::string& name);  // empty when missing
bool has_file(const std::string& name);

// 16- and 32-bit numbers in the data file's form (most significant byte
// first, top bit inverted); 0 past the end of b.
int16_t file16(const bytes& b, size_t at);
int32_t file32(const bytes& b, size_t at);
void put_file16(bytes& b, size_t at, int16_t v);

// With KAVEL_FUZZ_TRACE set, prints what an engine call answered (to read
// what a target does with an input).
void trace(const char* what, int code);

// The bytes of b after `from` (empty when b is shorter).
bytes tail(const bytes& b, size_t from);

}  // namespace kvfuzz
