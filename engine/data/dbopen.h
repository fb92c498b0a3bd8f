// Engine start-up, database open and close, the update lock and flushing.
#pragma once

#include <cstdint>

#include "engine/kavel.h"

int16_t db_init();  // 0 on success (also when done already)

// Returns the slot number, or a negative code. mode "w"/"r", share "s"/"e",
// split "s" sets ix_seqsplit of index 1. Any name length is accepted.
// -302: the description is cut short or contradicts itself (field or index
// counts, field rows outside the record, key fields that are not rows 1..n,
// a key length that is not the sum of its fields or is above 160).
// A refused or failed open writes nothing to the data file and leaves no
// slot in use and no file open. The close of an uncounted open leaves
// dh_numuser alone.
int16_t db_open(const char* name, const char* mode, const char* password, const char* share,
                const char* split);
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
int16_t db_close_peek(int16_t n);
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

// Lock-file primitives on database name + ".FRE".
int16_t db_try_lockfile(const char* name);
int16_t db_free_lockfile(const char* name);
void db_lock_wait();
