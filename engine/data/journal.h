// The rollback journal of an append: a writer of many records (kvutil load)
// appends them all or none, whatever stops it.
//
// Before the first byte of the data file NAME.dat changes, NAME.jnl beside
// it records where the data file ended and its first bytes (the header's
// position and the header), and is synced with its folder. Then the records
// are appended and synced, the header takes the new counts and is synced,
// and removing the journal (the folder synced) commits the append. Whoever
// takes the update lock next to write (any open but a look) and finds a
// journal undoes the append first: the header's bytes back, the file cut to
// its old size, synced, the journal removed. A look (db_open_peek) writes
// nothing: it reads the database as the undo will leave it and reports the
// undo as pending.
//
// Journal file, 118 bytes, numbers most significant byte first:
//   off  size  content
//   0    8     tag "KVJRNL01"
//   8    4     size of the data file before the append
//   12   102   bytes 0..101 of the data file then (header position, header)
//   114  4     FNV-1a checksum of bytes 0..113
// A journal that is shorter, longer, or fails its tag or checksum was never
// completed, so the data file was not yet touched: it is only removed.
#pragma once

#include <cstdint>

#include "engine/data/dbfile.h"
#include "engine/data/slots.h"

constexpr int16_t db_journal_head = db_hdr_position + dhd_size;   // 102
constexpr int16_t db_journal_size = 8 + 4 + db_journal_head + 4;  // 118
constexpr char db_journal_suffix[] = ".jnl";

// What the journal of an append in progress holds.
struct db_journal {
  int32_t size;
  uint8_t head[db_journal_head];
  bool open;  // a journal is on the disk for this append
};

// Starts an append to the current database (its update lock held, opened
// to write): writes the journal and syncs it and its folder. Nothing of the
// data file changes. 1 or a code (nothing is left on a failure).
int16_t db_journal_begin(db_journal* journal);
// Commits the appended records with the header's new counts: the records
// are written out and synced, the header written and synced, the journal
// removed and its folder synced. On a failure the append is undone (as
// db_journal_undo) and the code returned; the header in memory keeps its
// old counts either way.
int16_t db_journal_commit(db_journal* journal, int32_t numrecs, int32_t end);
// Undoes the append: unwritten buffers are forgotten, the header's bytes
// put back, the file cut to its old size and synced, the journal removed
// and the header read again. 1 once the data file is as it was (a journal
// that could not be removed is left for the next writer, which finds
// nothing to change), or a code: the journal then stays for the next
// writer to undo the append.
int16_t db_journal_undo(db_journal* journal);
// At a take of the update lock of db (the current database): a writer
// undoes an unfinished append and removes a journal never completed; a look
// reads the data file through a view of it undone and sets db_undo_pending.
// 1 or a code.
int16_t db_journal_settle(db_slot* db);
