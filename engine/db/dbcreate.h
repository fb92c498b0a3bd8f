// Database creation from a data dictionary, and fresh index files.
#pragma once

#include <cstdint>

#include "engine/dd/ddread.h"
#include "engine/storage/cv.h"

// 1, or -216 (a name over 50 characters, or none), the codes of db_init and
// dd_read, or those of db_make.
int16_t db_create(const char* name, const char* type, const char* dd_name, const char* password);
// A new empty database with the layout of open database n. 1, -313, the codes
// of db_init, db_select and db_make. Any length of name is accepted; file
// names are built on the heap.
int16_t db_recreate(int16_t n, const char* name, const char* password);
// The database `name` laid out as `layout` says (read, never taken over). A
// failure after the data file was made removes it (and an index 1 file it
// made), so that a retry finds the names free.
// 1, -200 (the data file exists), -218 (indexed without a key above 0, or
// without key arrays), -306 (no layout or field table, the data file could
// not be created, or its description not written: write errors the cache
// defers count too), the codes of the key list and descriptor writes,
// db_open and ix_create_file; -313.
int16_t db_make(const char* name, int16_t type, const char* password, const dd_result* layout,
                int16_t convert, int32_t version);
// 1, -200 (the index file exists), -307 (not created, or its header not
// written in full), or the codes of db_select_ix, db_begin_update, ix_select.
int16_t ix_create_file(int16_t slot, int16_t number);
// The same, made with the permissions (and, where allowed, the owner and
// group) of the file `like`; null: those of any new file. The file must not
// exist yet and is never made through a symbolic link.
int16_t ix_create_like(int16_t slot, int16_t number, const char* like);
// The same under ix_name taken exactly as written (vf_create_exact), for a
// writer's own temporary file: a file of another spelling is never met. 1,
// -307 (something stands under that very name, or not created, or its header
// not written in full), or the codes of db_select_ix, db_begin_update,
// ix_select.
int16_t ix_create_exact(int16_t slot, int16_t number, const char* like);

// Type letter of the create command's -t option: f 3, r 2, anything else 1.
int16_t db_type_of(const char* type);
