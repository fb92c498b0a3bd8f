// Engine start-up, database open and close, the update lock and flushing.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

int16_t db_init();  // 0 on success (also when done already)

// Returns the slot number, or a negative code. mode "w"/"r", share "s"/"e",
// split "s" sets ix_seqsplit of index 1. Any name length is accepted.
// -302: the description is cut short or fails a check of dbdesc.h (counts,
// positions, field rows, key descriptors, or the first record position
// against the description and the file).
// A refused or failed open writes nothing to the data file and leaves no
// slot in use and no file open. The close of an uncounted open leaves
// dh_numuser alone. -312 also when the name matches more than one data file
// without regard to case (db.dat and DB.dat): such databases would share
// their index files while their locks stay apart.
int16_t db_open(const char* name, const char* mode, const char* password, const char* share,
                const char* split);
// The number of distinct data files that the database name matches without
// regard to case (more than one: every open refuses it), or -1 when that
// cannot be told.
int16_t db_data_files(const char* name);
int16_t db_open_uncounted(const char* name, const char* mode, const char* password,
                          const char* share, const char* split);
// A look that changes nothing: opens for reading without counting the
// opener and keeps the update lock (so no other process changes the files
// while they are read) until db_close_peek, which gives everything back
// without writing the header or any other byte. Returns the slot number.
// An append left unfinished (see journal.h) is read as undone, and
// db_undo_pending of the slot tells so; every other open undoes it when it
// takes the update lock.
int16_t db_open_peek(const char* name, const char* password);
// The same look at a database whose record words may be damaged, for a
// salvage: dh_begin, dh_end and dh_numrecs are not judged, only the
// description (header, field table, keys). The slot's header says no record
// was ever counted (dh_begin = dh_end = db_records_begin of the
// description's end, dh_numrecs 0); *as_read gets the header as it was read
// (the undone one when an append is pending). -302 when the description
// fails; -206 without as_read.
int16_t db_open_peek_layout(const char* name, const char* password, dhd* as_read);
int16_t db_close_peek(int16_t n);
// A look that lets go of the update lock between two reads: pause gives
// it back (every cached block and node forgotten, nothing written; the
// index files stay open, so whoever pauses sees to it that a file put in an
// index's place meanwhile is closed with ix_close), resume takes it again as
// db_lock does (the header read afresh, an unfinished append seen as
// undone). The description stays as the open read it. 1 or a code; -322
// for a slot that is no look.
int16_t db_peek_pause(int16_t n);
int16_t db_peek_resume(int16_t n);
int16_t db_open_indexes(int16_t seq);
// An index that cannot be written back is still closed and released; its
// code is returned once the rest of the close is done (the slot is free).
int16_t db_close(int16_t n);
int16_t db_close_keep(int16_t n);

int16_t db_lock();  // current database
int16_t db_unlock(int16_t n);
int16_t db_hold(int16_t n);
int16_t db_release(int16_t n);
int16_t db_begin_update(int16_t lock);

int16_t db_flush(int16_t n);
int16_t ix_maybe_flush();
int16_t db_write_header(int16_t no_flush);

int16_t ix_close(int16_t n, int16_t k);
// -301 also when the header's key length is not the descriptor's.
int16_t ix_open_index(int16_t slot, int16_t number);
int16_t ix_ready(int16_t k);
int16_t db_ready_ix(int16_t n, int16_t k);
// Find result 0..4, or a negative code. record is in memory form.
int16_t ix_find(int16_t slot, int16_t index, const void* record);

// Lock-file primitives on database name + ".FRE". A take reports -110 only
// for a lock another open holds, the one failure worth waiting out.
int16_t db_try_lockfile(const char* name);
int16_t db_free_lockfile(const char* name);
void db_lock_wait();
// The pause of db_lock_wait in milliseconds: 200, or what was set (tests of
// the attempts set 0; -1 puts the 200 back). Set only while no worker runs.
void db_set_lock_pause(int32_t ms);
