// kvutil load's stores that keep its memory bounded whatever the file's
// size: the records read from the file to load (so that it is read once,
// standard input too) and the keys of the unique indexes in sorted runs (so
// that repeated keys are found by a merge). Each holds a set amount in
// memory and spills the rest to a temporary file beside the database,
// which has no name (or, where the file system makes no such files, loses
// its name as soon as it is made): only the open handle keeps it, so no
// exit, kill or power cut leaves it behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"

// What each store holds in memory before it spills (the unique indexes'
// keys share theirs): KAVEL_LOAD_KB (at least 4), else 256 KiB.
size_t ku_load_memory();

// A temporary file of a load, made on first use in the folder of the file
// that DB.dat reaches: without a name, else as DB.kvload-N (N from 1, the
// first free), created new and never through a link, its name then removed.
struct ku_temp_file {
  std::string db;
  std::string name;  // DB.kvload[-N], for messages
  dos_handle handle = -1;
  int32_t size = 0;  // bytes written
};
// Appends count bytes; 0 or a code (reported).
int16_t ku_temp_append(ku_temp_file* file, const uint8_t* bytes, size_t count);
// Reads count bytes at offset; 0 or a code (reported).
int16_t ku_temp_read(ku_temp_file* file, int32_t offset, uint8_t* bytes, size_t count);
void ku_temp_close(ku_temp_file* file);

// The records of the file loaded in order: each its length, the lines
// from the row before to its own (one byte as a rule) and its bytes.
struct ku_body_spool {
  ku_temp_file file;
  std::vector<uint8_t> held;  // rows not yet in the file (all of them while it is unused)
  long last_line = 0;         // of the body added last
  bool full = false;          // past what a data file can take: the rest only counted
};
// Adds a body that begins on line (after those added before); 0 or a code
// (reported).
int16_t ku_spool_add(ku_body_spool* spool, const uint8_t* body, size_t count, long line);
// What is handed each body: its bytes, their count, its line; 1 goes on.
using ku_spool_take = std::function<int16_t(const uint8_t*, size_t, long)>;
// Hands each body to take in order: 1 after all of them, else the first
// result of take that is not 1, or a code of the reading (reported).
int16_t ku_spool_each(ku_body_spool* spool, const ku_spool_take& take);

// The keys of one index, each numbered by its place (0 and up), in runs
// sorted by key and place; the last run is still in memory.
struct ku_key_runs {
  size_t keylen = 0;
  size_t memory = 0;               // what the gathering may hold; 0: ku_load_memory()
  std::vector<uint8_t> gathering;  // unsorted: key, then the place (4 bytes)
  int32_t count = 0;               // keys added
  std::vector<std::pair<int32_t, int32_t>> spilled;  // (offset in file, keys) of each run
};
// Adds the next key (keylen bytes); 0 or a code (reported).
int16_t ku_keys_add(ku_key_runs* runs, ku_temp_file* file, const uint8_t* key);
// Calls repeated with the place of each key that a key of a lower place
// holds too, in key order. 0 or a code (reported).
int16_t ku_keys_repeated(ku_key_runs* runs, ku_temp_file* file,
                         const std::function<void(int32_t)>& repeated);
