// Engine state: the 35 database slots, the references to the index slots of
// each open database (ix_slot itself is the index layer's, in ixfile.h), the
// current selection, and the field moves between databases.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

constexpr int16_t db_slot_count = 35;
// A key name as the key descriptor stores it, and as db_keynames holds it.
constexpr int16_t db_key_name_size = 20;

struct ix_slot;

struct db_slot {
  int16_t db_number;
  int16_t db_flags;
  int16_t db_inuse;
  int16_t db_mode;
  uint8_t* db_buf;   // record buffer 1: file form of a fixed part (dh_reclen + 1)
  uint8_t* db_buf2;  // record buffer 2: memory form (dh_reclen + 1)
  char* db_name;     // without ".dat"
  file_id db_file;   // -1 when none
  dhd db_hdr;        // memory form; valid while the update lock is held
  int32_t db_hdrpos;
  int16_t db_held;
  fld* db_fields;     // dh_nflds + 1 rows
  char* db_keynames;  // 20 bytes per index number 0..dh_topind
  int16_t db_flushcnt;
  int16_t db_flushnow;
  ix_slot** db_ix;  // dh_topind + 1 references
  // Entries of db_ix (dh_topind + 1 when the indexes were loaded); 32 bits,
  // since index number 32767 makes 32768 entries.
  int32_t db_ixcount;
  // Locks between processes (platform lock ids, 0 none): the update lock
  // while ds_locked is set, and the counted user's presence while the open
  // is counted in dh_numuser.
  int16_t db_lockid;
  int16_t db_liveid;
  // The data file could only be opened for reading (a read-only medium, or a
  // file the user may only read): nothing is written to it, the header
  // neither, so such an open is not counted.
  int16_t db_rofile;
  // End of the description (the last byte of the field table, key list or a
  // key descriptor, plus one), as far as open has read it.
  int32_t db_descend;
  // Set for every open that may write the data file (all but looks): at
  // each take of the update lock it undoes an append left unfinished (see
  // journal.h). A look reads such a database as undone instead, and sets
  // db_undo_pending.
  int16_t db_writer;
  int16_t db_undo_pending;
  // The load journal's name: beside the file that the data file's name
  // reaches (through a link, beside its target). Owned from open to close.
  char* db_jnlname;
  // A writer's take of the lock found a journal that matches no load of the
  // data file as it is (journal.h) and put it aside under this name; null
  // when none was. Owned from open to close, for the opener to report once.
  char* db_jnlkept;
  // Why the journal matched no load (a db_journal_mismatch), 0 when none
  // was found: a writer put it aside (db_jnlkept), a look left it there.
  int16_t db_jnlmismatch;
};

// Module state. The selections are per thread: the workers of a build each
// work on their own index of the same database. A worker reads the slot of
// its database and writes only the ix_slot records of its own indexes.
extern int16_t db_initialised;        // main thread only
extern db_slot* db_slots;             // db_slot_count records; guarded by: build start/join
extern thread_local db_slot* db_cur;  // current database, or null
extern thread_local ix_slot* ix_cur;  // current index, or null

int16_t db_alloc_slot();
int16_t db_select_slot(int16_t n);
int16_t db_select(int16_t n);
void db_unselect();
// -214 also for k at or above db_ixcount, so a header re-read can never
// reach past db_ix.
int16_t ix_select(int16_t k);
void ix_unselect();
int16_t db_select_ix(int16_t n, int16_t k);
int16_t db_current();
fld* db_field_table(int16_t n);
// null also when k is not an index number of the database.
char* db_key_name(int16_t n, int16_t k);

// -203 also for a row number that is not a field row of its database.
int16_t db_move_fields(int16_t source, int16_t target, const void* source_record,
                       void* target_record, const int16_t* source_rows, const int16_t* target_rows,
                       int16_t pairs);

int16_t db_maybe_flush(db_slot* slot);
