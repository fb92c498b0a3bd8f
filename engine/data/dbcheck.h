// Walking the records of a data file, and the data file's side of the
// database check.
//
// The walk reads what the index build reads, through the same typed I/O: from
// dh_begin, a record header, then rhd_lng bytes of body (free space when
// rhd_lng <= 0), up to the end of the file, whose size tells a clean end from
// a record cut short.
//
// The build's walk and this one take every record header by one rule,
// db_judge, so that whatever a build accepts the check calls sound, and what
// the check calls damaged the build refuses:
//   * Before dh_end the records are committed: a header cut short, a block
//     that runs past the end of the file, a record shorter than the fixed
//     part, or a run of zeros (two record headers' worth, which no writer
//     leaves: a file system lost writes there) is damage.
//   * At or after dh_end lies an append that was not committed (the writers
//     move dh_end only behind whole records). Its records are taken while
//     they are whole; the first header that is not (cut short, too short,
//     running past the end, or zeros where a lost write left a hole) ends the
//     records: the rest is a torn tail, whose size the walk gives. The build
//     indexes the records before it and sets dh_end behind the last of them,
//     so the next append overwrites it. Walking on through zeros, eight bytes
//     at a time, would land inside the records behind the hole and take their
//     bytes for records.
//
// The check reports findings through a callback, one text each, and returns
// what they call for: 0 sound, else ck_rebuild and/or ck_missing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

// What a finding calls for.
constexpr int16_t ck_rebuild = 1;  // kvgen build puts it right
constexpr int16_t ck_missing = 2;  // records are lost or damaged: only a copy helps

// How a walk ended.
constexpr int16_t db_walk_clean = 1;       // at the end of the file
constexpr int16_t db_walk_cut_header = 2;  // 1..7 bytes left, not a whole record header
constexpr int16_t db_walk_cut_body = 3;    // a body or free block runs past the end
constexpr int16_t db_walk_short_body = 4;  // a record shorter than the fixed part
constexpr int16_t db_walk_stopped = 5;     // the visitor stopped it (its code is returned)
constexpr int16_t db_walk_zeros = 6;       // a run of zeros where a record header belongs

// One record in use. body: rhd_lng bytes, the fixed part in memory form
// (whatever dh_convert says), then the unformatted tail; valid during the call.
struct db_rec {
  int32_t addr;  // position of the record header
  int16_t lng;
  int16_t lock;
  int32_t tym;
  const uint8_t* body;
};

struct db_walk_state {
  int32_t records;  // records in use met
  int32_t free_blocks;
  int32_t size;      // size of the data file
  int64_t last_end;  // end of the last record in use; dh_begin when none
  int64_t stop;      // where the walk ended
  int32_t torn;      // bytes of a torn tail from stop on (the end is clean)
  int16_t end;       // db_walk_*
};

// Whether a record header or block at position that the end of the file
// cuts short is a torn tail.
inline bool db_torn_tail(const dhd& h, int64_t position) { return position >= h.dh_end; }

// What the walk makes of the place where a record header belongs.
enum class db_step : int16_t {
  record,  // a record in use, whole
  free,    // a free block, whole
  end,     // the end of the records: the end of the file, or a torn tail from here
  damaged  // a committed record cut short or destroyed (db_walk_* in *how)
};

// Bytes of a file at a header's place that db_judge looks at: a record header
// and the 8 bytes after it (a run of zeros is told by both).
constexpr int32_t db_judge_bytes = 16;

// The one rule for the header at position of a data file of size bytes
// whose header is h. raw: the file's bytes from position, have of them (at
// most db_judge_bytes; fewer only at the end of the file). The record header
// in memory form goes to *header (zeros when it is not whole); with
// db_step::damaged, *how says which damage (db_walk_cut_header, _cut_body,
// _short_body, _zeros).
db_step db_judge(const dhd& h, int64_t position, int64_t size, const uint8_t* raw, int32_t have,
                 rhd* header, int16_t* how);

// The position after the whole block or record whose header is header.
inline int64_t db_step_over(int64_t position, const rhd& header) {
  return position + int64_t{sizeof(rhd)} +
         (header.rhd_lng <= 0 ? -int64_t{header.rhd_lng} : header.rhd_lng);
}

// Room for the body of any record: rhd_lng is at most 32767.
constexpr size_t db_body_room = 32768;

// The record in use at addr of an open database (slot) whose data file is
// size bytes long, into body (db_body_room bytes; the fixed part in memory
// form). 1, 0 when no record in use lies there in full (free space, a
// body shorter than the fixed part, or one that runs past size), or a code
// of the file layer.
int16_t db_read_at(int16_t slot, int32_t addr, int32_t size, uint8_t* body, db_rec* rec);

// Reading a data file front to back in large pieces, past the data-file cache:
// one transfer per piece instead of a cached one per record header and body.
// A piece starts where the bytes asked for start, so a transfer fails at the
// record whose bytes it would bring, as record by record reading would.
struct db_reader {
  file_id file = -1;
  int64_t size = 0;    // of the file: no piece reads past it
  int64_t start = 0;   // file offset of data[0]
  int32_t length = 0;  // valid bytes from start
  uint8_t* data = nullptr;
};
constexpr uint16_t db_reader_piece = 61440;

// 1 when the reader is set up for the file of `size` bytes, 0 when the walk
// must read through the cache (no memory, or the cache holds changes of
// the file).
int16_t db_reader_open(db_reader* reader, file_id file, int64_t size);
// The n bytes (at most db_reader_piece) at position, valid until the next
// call; null with *code set (a code of the file layer, kv_short for fewer
// bytes than asked) when they cannot be had.
// The next piece read in: what db_reader_at does when the bytes are not in
// the piece it holds.
const uint8_t* db_reader_next(db_reader* reader, int64_t position, int32_t n, int32_t* code);
// Inline: a walk asks for every record's header and fixed part, nearly
// always within the piece at hand.
inline const uint8_t* db_reader_at(db_reader* reader, int64_t position, int32_t n, int32_t* code) {
  if (n >= 0 && position >= reader->start && position + n <= reader->start + reader->length)
    return reader->data + (position - reader->start);
  return db_reader_next(reader, position, n, code);
}
void db_reader_close(db_reader* reader);

// The bytes db_judge looks at, from position of a file of size bytes, into
// raw (db_judge_bytes), through reader (null: through the block cache).
// 1 with their count in *have, or a code (kv_short when the file gave fewer).
int16_t db_header_bytes(db_reader* reader, file_id file, int64_t position, int64_t size,
                        uint8_t* raw, int32_t* have);

// Negative stops the walk; the code is what db_walk returns. Every callback
// may be null.
using db_visit_fn = int16_t (*)(void* context, const db_rec* record);
// Called now and then with the position reached and the file's size.
using db_progress_fn = void (*)(void* context, int64_t position, int64_t size);
// Text of one finding; index is -1 for the data file. calls_for 0 is a note
// that calls for nothing (a torn tail).
using ck_report_fn = void (*)(void* context, int16_t calls_for, int32_t index, const char* text);

// Walks the records of an open database (slot). 1 when the walk ended (see
// state->end; a damaged file is not a failure of the walk), the visitor's
// negative code, or a code of the file layer (-313 with no memory for the
// body buffer). The current database is slot again after every visit.
int16_t db_walk(int16_t slot, db_visit_fn visit, void* context, db_progress_fn progress,
                void* progress_context, db_walk_state* state);

// The data file ends before the end of the records its header records
// (records have been lost, as after a copy cut short). A database without
// records has its first record position beyond its short file.
inline bool db_records_lost(const dhd& h, const db_walk_state& walk) {
  return h.dh_end > walk.size && h.dh_end > h.dh_begin;
}

// The data file of an open database: the walk, the file against dh_end, and
// dh_numrecs / dh_end against the records. A torn tail is reported as a note
// (calls_for 0). Returns 0, ck_* bits, or a negative code when the file
// could not be read.
int16_t db_check(int16_t slot, ck_report_fn report, void* context, db_progress_fn progress,
                 void* progress_context, db_walk_state* state);
