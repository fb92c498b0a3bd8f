// Types, constants and status codes shared by every layer of the engine.
//
// Every engine operation returns a signed 16-bit status: 1 (or a count, a
// slot number, an identifier) on success and one of the negative codes below
// on failure. A caller passes a negative code on unchanged unless it has a
// code of its own for the failure.
#pragma once

#include <cstdint>

// Identifier of a file registered with the file layer (3..24999).
using file_id = int16_t;

// "No position, no block, no record" in data files, index files and slots.
constexpr int32_t no_addr = -1;

// Status bits kept in db_flags and in the header's dh_stat.
constexpr int16_t ds_open = 1;
constexpr int16_t ds_read = 2;
constexpr int16_t ds_locked = 4;
constexpr int16_t ds_excl = 8;
constexpr int16_t ds_counted = 16;

// Status codes.
// kv_sys: the system refused an operation; also the early end of a dictionary.
constexpr int16_t kv_sys = -1;
constexpr int16_t kv_no_node = -101;        // no node buffer could be obtained
constexpr int16_t kv_password = -103;       // wrong password
constexpr int16_t kv_too_deep = -108;       // the tree would need a ninth level
constexpr int16_t kv_lock_busy = -110;      // the lock file was not taken in 9 attempts
constexpr int16_t kv_duplicate = -111;      // unique index holds this key and record address
constexpr int16_t kv_read_only = -119;      // update refused: opened for reading only
constexpr int16_t kv_no_slot = -121;        // no free database slot
constexpr int16_t kv_bad_id = -130;         // no registered file has this identifier
constexpr int16_t kv_no_park = -132;        // no handle can be parked
constexpr int16_t kv_exists = -200;         // data file or index file exists already
constexpr int16_t kv_dd_open = -201;        // dictionary cannot be opened
constexpr int16_t kv_dd_syntax = -202;      // syntax error in the dictionary
constexpr int16_t kv_bad_slot = -203;       // no such slot, or no current database
constexpr int16_t kv_bad_mode = -206;       // open mode is neither w nor r
constexpr int16_t kv_bad_share = -207;      // share is neither s nor e
constexpr int16_t kv_step = -211;           // search could not step to the next leaf
constexpr int16_t kv_key_long = -213;       // key longer than 160 bytes
constexpr int16_t kv_no_index = -214;       // no index with that number
constexpr int16_t kv_name_long = -216;      // database or dictionary name too long
constexpr int16_t kv_no_keys = -218;        // indexed database without a key above 0
constexpr int16_t kv_bad_node = -223;       // malformed node block
constexpr int16_t kv_no_name = -226;        // no index name begins with the given name
constexpr int16_t kv_rename = -227;         // the system refused a rename
constexpr int16_t kv_seek = -300;           // a seek did not reach its position
constexpr int16_t kv_bad_ixhdr = -301;      // node block or index header unreadable or invalid
constexpr int16_t kv_short = -302;          // a structure was not read in full
constexpr int16_t kv_write = -305;          // a write failed
constexpr int16_t kv_make_dat = -306;       // data file creation or description write failed
constexpr int16_t kv_make_ix = -307;        // index file creation failed
constexpr int16_t kv_no_leaf = -309;        // no leaf within 8 levels
constexpr int16_t kv_open_ix = -311;        // index file cannot be opened
constexpr int16_t kv_open_dat = -312;       // data file cannot be opened
constexpr int16_t kv_no_mem = -313;         // out of memory
constexpr int16_t kv_bad_magic = -314;      // data file tag wrong
constexpr int16_t kv_bad_ixmagic = -315;    // index file tag wrong
constexpr int16_t kv_bad_version = -316;    // data file version wrong
constexpr int16_t kv_bad_ixversion = -317;  // index file version wrong
constexpr int16_t kv_no_split = -319;       // an overfull node cannot be split to fit
constexpr int16_t kv_node_fit = -320;       // a node does not fit its block
constexpr int16_t kv_no_parent = -321;      // parent holds no entry for a split node
constexpr int16_t kv_not_excl = -322;       // close-keep of a database not opened exclusive
constexpr int16_t kv_no_owner = -324;       // dirty node buffer without owner
constexpr int16_t kv_odd_journal = -340;    // the load journal's name is no regular file
constexpr int16_t kv_journal_kept = -341;   // a load journal matched no load and was put aside
constexpr int16_t kv_unlock = -903;         // the lock file could not be given back
