// Engine state: the 35 database slots, the index slots of each open database,
// the current selection, and the conversions that work on it.
#pragma once

#include <cstdint>

#include "engine/index/ixfile.h"
#include "engine/kavel.h"
#include "engine/storage/cv.h"

constexpr int16_t db_slot_count = 35;
constexpr int16_t ix_path_levels = 8;
constexpr int16_t db_keyname_size = 20;

struct db_slot;
struct nd_cix;

struct ix_path_row {
  int16_t buffer;  // nd_id of the buffer holding the node, -1 none
  int32_t block;   // block number, no_addr when the level is not in use
};

struct ix_slot {
  int16_t ix_number;
  db_slot* ix_db;
  file_id ix_file;      // -1 while not open
  char* ix_name;        // ix_filename(db_name, ix_number)
  int16_t ix_keylen;
  int16_t ix_unique;
  int16_t ix_blksize;   // 1024 at open, then the header's value
  int32_t ix_root;
  int16_t ix_level;     // level of the current leaf, -1 none
  int32_t ix_recaddr;   // record address of the current entry
  int16_t ix_status;    // result of the last search
  uint8_t* ix_keybuf;   // ix_keylen + 1 bytes while the file is open
  uint8_t* ix_keybuf2;
  int16_t* ix_fields;   // {m, r1..rm}
  int16_t ix_pos;
  ix_path_row ix_path[ix_path_levels];
  int16_t ix_flushcnt;
  ix_header ix_hdr;
  int16_t ix_open;
  int16_t ix_missing;
  int16_t ix_flushnow;
  int16_t ix_hdrdirty;
  int16_t ix_compress;
  int16_t ix_seqsplit;
  int16_t ix_hdrloaded;
  nd_cix* ix_cache;     // this index's blocks in the block cache, or null
};

struct db_slot {
  int16_t db_number;
  int16_t db_flags;
  int16_t db_inuse;
  int16_t db_mode;
  uint8_t* db_buf;      // record buffer 1: file form of a fixed part (dh_reclen + 1)
  uint8_t* db_buf2;     // record buffer 2: memory form (dh_reclen + 1)
  char* db_name;        // without ".dat"
  file_id db_file;      // -1 when none
  dhd db_hdr;           // memory form; valid while the update lock is held
  int32_t db_hdrpos;
  int16_t db_held;
  fld* db_fields;       // dh_nflds + 1 rows
  char* db_keynames;    // 20 bytes per index number 0..dh_topind
  int16_t db_flushcnt;
  int16_t db_flushnow;
  ix_slot** db_ix;      // dh_topind + 1 references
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
};

// Module state. The selections are per thread: the workers of a build each
// work on their own index of the same database. A worker reads the slot of
// its database and writes only the ix_slot records of its own indexes.
extern int16_t db_initialised;          // main thread only
extern db_slot* db_slots;               // db_slot_count records; guarded by: build start/join
extern thread_local db_slot* db_cur;    // current database, or null
extern thread_local ix_slot* ix_cur;    // current index, or null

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

int16_t db_put_key(const void* record, void* key, int16_t convert);
int16_t db_get_key(const void* key, void* record, int16_t convert);
// -203 also for a row number that is not a field row of its database.
int16_t db_move_fields(int16_t source, int16_t target, const void* source_record,
                       void* target_record, const int16_t* source_rows,
                       const int16_t* target_rows, int16_t pairs);

int16_t db_maybe_flush(db_slot* slot);
