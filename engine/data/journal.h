// The rollback journal of an append: a writer of many records (kvutil load)
// appends them all or none, whatever stops it.
//
// Before the first byte of the data file changes, its journal (NAME.jnl
// beside the file that the data file's name reaches) names the one append
// it guards: which file (device and inode), how long it was, its first
// bytes (the header's position and the header), and where the append ends
// and how many records the header then counts. It is synced with its
// folder. Then the records are appended and synced, the header takes the
// planned end and count (the journal's planned header) and is synced: the
// append is committed. Removing the journal (the folder synced) ends it.
//
// Whoever takes the update lock next to write (any open but a look) and
// finds a journal acts on it only in the states the append itself can have
// left (a header compared apart from dh_numuser and dh_stat, which every
// opener rewrites without writing a record):
//   - the same file, no shorter than it was, its header the journal's old
//     one: stopped before the commit; the file is cut back to its old size
//     (the header left as it is) and the journal removed;
//   - the same file, reaching the planned end, its header the planned one:
//     committed; the journal is only removed.
// Any other state means that someone else changed the file after the load
// stopped (another program's append, a copy put back, another data set in
// its place, an old journal put back) or that the journal contradicts
// itself: the data file is left exactly as it is, and the journal is put
// aside as NAME.jnl.stale-N (the first N free) for the opener to report
// (db_jnlkept of the slot). A look (db_open_peek) writes nothing: it reads
// the database as the writer will leave it, sets db_undo_pending for a cut
// to come and db_jnlmismatch for a journal to be put aside.
//
// Journal file, 142 bytes, numbers most significant byte first:
//   off  size  content
//   0    8     tag "KVJRNL02"
//   8    8     device of the data file
//   16   8     inode of the data file
//   24   4     size of the data file before the append
//   28   4     planned end of the records (dh_end once committed)
//   32   4     planned count of records (dh_numrecs once committed)
//   36   102   bytes 0..101 of the data file before (header position, header)
//   138  4     FNV-1a checksum of bytes 0..137
// A journal cut short while it was written (its bytes the start of a
// journal) or whose checksum fails was never completed, so the data file
// was not yet touched: it is only removed. Anything else under the name
// that is no journal of this form is put aside as above; something that is
// not a regular file (a folder, a pipe, a device, a symbolic link) is
// refused with kv_odd_journal and left where it is.
#pragma once

#include <cstdint>

#include "engine/data/dbfile.h"
#include "engine/data/slots.h"

constexpr int16_t db_journal_head = db_hdr_position + dhd_size;  // 102
constexpr int16_t db_journal_size = 36 + db_journal_head + 4;    // 142
constexpr char db_journal_suffix[] = ".jnl";
// A journal put aside is NAME.jnl + this + a number from 1.
constexpr char db_journal_aside[] = ".stale-";

// What the journal of an append in progress holds.
struct db_journal {
  uint64_t device, inode;
  int32_t size;     // the data file's size before the append
  int32_t end;      // planned dh_end
  int32_t numrecs;  // planned dh_numrecs
  uint8_t head[db_journal_head];
  bool open;  // a journal is on the disk for this append, not yet committed
  bool left;  // committed, but the journal could not be removed
};

// Why a journal matches no load of the data file as it is (db_jnlmismatch).
enum db_journal_mismatch : int16_t {
  jm_none = 0,
  jm_not_journal = 1,  // not a journal of this form (another program's file, an older form)
  jm_contradicts = 2,  // old size below its old end of records, or planned end below it
  jm_other_file = 3,   // it names another data file (another data set in this one's place)
  jm_changed = 4,  // the header is neither the old nor the planned one, or the size fits neither
};
// A few words for the reason, for reports.
const char* db_journal_mismatch_text(int16_t why);

// The journal's name for the data file dat, in a block from vf_alloc: beside
// the file that dat reaches (through a symbolic link, beside its target),
// its name without ".dat" and with ".jnl". 1, kv_open_dat (dat cannot be
// followed), kv_no_mem.
int16_t db_journal_name(const char* dat, char** name);

// Before a data file is made under the name dat (never through a link): a
// journal beside that name (of a data file that is gone) is removed. 1,
// kv_odd_journal when the journal's name is no regular file (left as it
// is), or a code.
int16_t db_journal_clear(const char* dat);

// Starts an append to the current database (its update lock held, opened
// to write) that will end at end with numrecs records: writes the journal
// and syncs it and its folder. Nothing of the data file changes. 1 or a
// code (nothing is left on a failure).
int16_t db_journal_begin(db_journal* journal, int32_t numrecs, int32_t end);
// Commits the appended records: they are written out and synced, the
// planned header written and synced (the commit point), then the journal
// removed and its folder synced. 1 once committed (journal->left when the
// journal could not be removed: the next writer finds the planned header
// and removes it); a code when the commit point was not reached: the append
// is then undone (as db_journal_undo) and the header in memory keeps its
// old counts.
int16_t db_journal_commit(db_journal* journal);
// Undoes the append: unwritten buffers are forgotten, the header's bytes
// put back, the file cut to its old size and synced, the journal removed
// and the header read again (the user count and status in memory kept). 1
// once the data file is as it was (a journal that could not be removed is
// left for the next writer, which finds nothing to change), or a code: the
// journal then stays for the next writer to undo the append.
int16_t db_journal_undo(db_journal* journal);
// At a take of the update lock of db (the current database): see above.
// 1 or a code; kv_odd_journal when the journal's name is not a regular file.
int16_t db_journal_settle(db_slot* db);
