// Fuzz targets over the engine's readers of outside input: the dictionary
// reader, the node decoder and the tree reads above it, the data file open,
// the record walk of an index build, and the SQLite extension's reading;
// and over the two ways of building an index, which must write the same
// file.
//
// Each target takes one input, answers it through the engine's public entry
// points in the current directory (kvfuzz_workdir, private to the process),
// and returns null when the engine dealt with it soundly, or a short text
// naming the broken promise: a slot or file left open, a record changed, a
// result that contradicts itself. Memory faults, undefined behaviour and
// leaks are the sanitizers' to report. Between inputs the engine is put back
// into the state of a fresh process, so that every input stands alone.
//
// The same bodies run under libFuzzer (tests/fuzz/entry.cpp) and, for every
// saved input, as GoogleTest cases (tests/fuzz/replay.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvfuzz {

using target_fn = const char* (*)(const uint8_t* data, size_t size);

// Input: the text of a dictionary. Read it; when it reads, check the tables
// and make a database from it, then open and close that.
const char* fuzz_dd(const uint8_t* data, size_t size);
// Input: one flag byte, then an index file of the fixed database node_dd
// describes (flag bit 0: index 2, compressed 16-byte keys, else index 1,
// plain 4-byte keys; bit 1: open for writing and insert, else search only).
// The first node block is also decoded directly.
const char* fuzz_node(const uint8_t* data, size_t size);
// Input: a data file, password "pw". Open it for reading shared and for
// writing exclusive, look at its tables, close.
const char* fuzz_open(const uint8_t* data, size_t size);
// Input: a data file, password "pw". Open it exclusive and rebuild every
// index, once with the record form the header gives and once with the other.
const char* fuzz_build(const uint8_t* data, size_t size);
// Input: a data file, password "pw". Read it as the SQLite extension's
// statements do, in file order and in each key's order without its index.
const char* fuzz_sqlread(const uint8_t* data, size_t size);

// Input: the shape of one index and its records (ranges_target.cpp). Build
// it record by record and by ranges; the files must be the same.
const char* fuzz_ranges(const uint8_t* data, size_t size);

struct target_entry {
  const char* name;  // corpus folder name
  target_fn body;
};
extern const target_entry targets[6];

// The dictionary of the database the node target searches.
extern const char* const node_dd;

// Makes dir the folder the targets work in (they use short relative names
// and clear the folder's files between inputs) and enters it.
void set_workdir(const std::string& dir);
// A fresh private folder under $TMPDIR, else /dev/shm, else /tmp, entered
// and removed again when the process ends normally.
void enter_private_dir();

}  // namespace kvfuzz
