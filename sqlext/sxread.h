// Reading a database for SQL statements, in short looks under the update
// lock, never while SQL waits for its caller.
//
// A look is db_open_peek (or db_peek_resume of the look kept from the
// statement before, while its data file is the same file) .. db_peek_pause:
// the update lock is taken, the header read afresh, a load left unfinished
// is read as undone (as kvutil dump reads it), nothing is written, and the
// lock is given back at its end. A statement reads in chunks of at most
// sx_chunk_rows records, one look each.
//
// One state per statement: its first look notes the header. Every later
// look compares the header it reads with that one. The same, or grown by
// appends alone (dh_end and dh_numrecs larger, the description, dh_begin
// and dh_free alike; the user count and status bits that every open moves
// are not looked at), and the statement reads on, but only the records that
// lie before the end it noted: records appended meanwhile are none of them
// seen, and a record whose header the writer has not yet counted is never
// read. Anything else ends the statement with a busy fault.
//
// An index answers a statement only while it agrees with the data file:
// it is checked entry for entry against the records (kvutil check's test of
// one index) the first time a state of the two files is met, and the
// verdict is kept for as long as neither file changes (platform/stamp.h:
// identity, size, modification and status change times, and the data
// file's header; a verdict is kept only when both files had last changed
// long enough before their stamps were taken that any later change must
// move them, see dos_stamp_settled). The check, and a range read without its index, give the
// lock back for a while every fifth of a second (longer than a waiting
// writer pauses between its tries); a change found when it is taken again
// has the check begin again in the new state (a few times, then the index
// is not used), and the statement reads the state the check ended in.
// An index that disagrees, is missing or cannot be read is not used: the
// statement reads the data file in file order, keeps the records of the
// range and puts them in the index's order itself.
//
// The engine is one per process: every sx_ function enters it under one
// mutex of this module, so SQLite may call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/cv.h"
#include "platform/stamp.h"

constexpr size_t sx_chunk_rows = 4096;

struct sx_db {
  sx_db() = default;
  sx_db(std::string name_, std::string password_)
      : name(std::move(name_)), password(std::move(password_)) {}
  std::string name;  // as the engine opens it: the path without ".dat"
  std::string password;
  // The look kept open between statements, its update lock given back
  // (db_peek_pause), and the identity of its data file; guarded by the
  // module's mutex. -1: none.
  mutable int16_t slot = -1;
  mutable uint64_t device = 0, inode = 0;
  mutable dos_stamp stamp{};     // of the data file, at the latest look's start
  mutable int64_t stamp_at = 0;  // the clock just before it was taken
  // Index number -> identity (device, inode) of the file the look's index
  // stands open on; another file in its place has it closed first.
  mutable std::map<int16_t, std::pair<uint64_t, uint64_t>> index_files;
};

struct sx_key {
  int16_t number;
  int16_t keylen;
  int16_t unique;
  std::vector<int16_t> list;  // {m, r1..rm}: the key's field rows, as cv_convert takes them
  std::string name;
};

struct sx_layout {
  std::vector<fld> fields;  // rows 0..n, memory-form offsets
  std::vector<sx_key> keys;
  dhd header;  // as the first look read it
};

struct sx_fault {
  int16_t code = 0;   // the engine's code, 0 for none
  bool busy = false;  // locked by another program, or changed under the statement
  bool damaged = false;
  std::string text;
};

struct sx_row {
  int32_t addr;
  int32_t at;  // of the body in sx_rows::bytes
  int16_t lng;
};
// Records of one chunk: bodies with the fixed part in memory form, then
// the tail.
struct sx_rows {
  std::vector<uint8_t> bytes;
  std::vector<sx_row> rows;
  const uint8_t* body(size_t i) const { return bytes.data() + rows[i].at; }
};

// Entries of index `index` whose keys lie between low and high (both
// included, key bytes of the key's length); index 0 is file order.
struct sx_range {
  int16_t index = 0;
  std::vector<uint8_t> low, high;
};

struct sx_cursor {
  dhd header;  // the state the statement reads
  bool pending = false;
  bool by_address = false;  // rows come from addresses, else from file order
  bool index_used = false;  // the index answered (else it was not usable)
  std::string index_fault;  // why it was not
  std::vector<int32_t> addresses;
  size_t next = 0;
  int64_t position = 0;  // file order: where the next chunk starts
  bool done = false;     // no chunk after rows
  sx_rows rows;
};

// The layout of the database: one look. false with the fault.
bool sx_layout_read(const sx_db& db, sx_layout* layout, sx_fault* fault);
// A statement's first look: the state, the range (or none) and the first
// chunk of rows.
bool sx_open(const sx_db& db, const sx_layout& layout, const sx_range& range, sx_cursor* cursor,
             sx_fault* fault);
// The next chunk into cursor->rows (empty and done at the end).
bool sx_more(const sx_db& db, sx_cursor* cursor, sx_fault* fault);
// Gives back the look kept for db.
void sx_close(const sx_db& db);
// Tests: a long read (the first check of an index, a range read without
// its index) gives the lock back after holding it hold ns (-1: as usual),
// and calls gap(context) while it is given back in place of the pause
// (null: the pause).
void sx_set_pace(int64_t hold, void (*gap)(void*), void* context);

// The key of index key from a body in memory form (key.keylen bytes).
void sx_key_of(const sx_layout& layout, const sx_key& key, const uint8_t* body, uint8_t* out);
