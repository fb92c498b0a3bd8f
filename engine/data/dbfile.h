// Data file format and typed I/O.
//
// Layout of a data file (n = dh_nflds, t = dh_topind):
//   off              size          content
//   0                4             header position (4), 32-bit file form
//   4                98            header dhd, file form
//   102              28 * (n+1)    field table, fld rows in file form (dh_fld)
//   102+28*(n+1)     4 * (t+1)     key list: position of descriptor k, or -1
//   following        varies        key descriptors, in index order
//   P                -             end of the description
//   dh_begin         -             first record: (P + 1023) / 512 * 2048 as
//                                  create puts it, at or after P in any file
//                                  (what open accepts: dbdesc.h)
//   dh_begin..dh_end varies        records, back to back
//
// Header dhd at offset 4, 98 bytes, every number in file form (struct dhd in
// cv.h mirrors it byte for byte):
//   0 dh_version l  3 (2 accepted)      46 dh_reclen  s  fixed part of a record
//   4 dh_magic   l  0x55555555          48 dh_convert s  rhd and fixed parts in file form
//   8 dh_keylist l  key list, -1 none   50 dh_stat    s  ds_* bits
//  12 dh_begin   l  first record        52 dh_pswd    c10 scrambled password, 8 used
//  16 dh_free    l  -1, carried         62 dh_rlkid   s  0, carried
//  20 dh_end     l  next record goes    64 dh_rlkst   s  0, carried
//  24 dh_numrecs l  records in use      66 dh_hddchn  l  -1, carried
//  28 dh_loktime l  0, carried          70 dh_fillr   c28 zero
//  32 dh_fld     l  field table (102)
//  36 dh_nflds   s  n                   40 dh_loker   s  0, carried
//  38 dh_topind  s  t, -1 none          42 dh_numuser s  counted users
//                                       44 dh_type    s  1/3 indexed, 2 not
//
// Field table row 0: fld_count n, fld_length dh_reclen, type 0, offset 0,
// the dictionary name. Rows 1..n: the record's fields, fld_length = count x
// element size, each inside the fixed part.
//
// Key descriptor (16-bit values in file form): key length, compress flag,
// unique flag, m, m field row numbers, then a 20-byte NUL-padded name.
//
// Record: rhd (rhd_lng s, rhd_lock s, rhd_tym l; 8 bytes) then rhd_lng bytes
// of body: dh_reclen bytes of fixed part, then an unformatted tail. The rhd
// and the fixed part are in file form when dh_convert is non-zero, else in
// memory form. rhd_lng <= 0 marks a free block of -rhd_lng bytes.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

constexpr int32_t dh_magic_tag = 0x55555555;
constexpr int32_t dh_current_version = 3;
constexpr int32_t db_hdr_position = 4;
constexpr int32_t db_fld_position = 102;
constexpr int16_t dhd_size = 98;
constexpr int16_t fld_size = 28;
constexpr int16_t rhd_size = 8;
constexpr int16_t db_pswd_length = 8;
constexpr int16_t db_key_fixed = 8;  // key length, compress, unique, m
constexpr int16_t db_key_max = 160;  // longest key in bytes

// dh_begin for a description that ends at p.
constexpr int32_t db_records_begin(int32_t p) { return (p + 1023) / 512 * 2048; }

// Every operation returns the byte count on success or a negative code; a
// structure that is not read in full is -302. The forms with a file_id work
// on that file; the others on the current database's data file.
int16_t db_get_header(file_id file, dhd* header, int32_t position);
int16_t db_put_header(file_id file, const dhd* header, int32_t position);
int16_t db_get_header();  // db_hdr from db_hdrpos
int16_t db_put_header();  // db_hdr at db_hdrpos

int16_t db_get_fld(file_id file, fld* row, int32_t position);
int16_t db_put_fld(file_id file, const fld* row, int32_t position);
int16_t db_get_fld(fld* row, int32_t position);
int16_t db_put_fld(const fld* row, int32_t position);

int16_t db_get_long(file_id file, int32_t* value, int32_t position);
int16_t db_put_long(file_id file, int32_t value, int32_t position);
int16_t db_get_long(int32_t* value, int32_t position);
int16_t db_put_long(int32_t value, int32_t position);

int16_t db_get_short(file_id file, int16_t* value, int32_t position);
int16_t db_put_short(file_id file, int16_t value, int32_t position);
int16_t db_get_short(int16_t* value, int32_t position);
int16_t db_put_short(int16_t value, int32_t position);

int32_t db_get_bytes(void* buffer, int32_t position, uint16_t count, file_id file);
int32_t db_put_bytes(const void* buffer, int32_t position, uint16_t count, file_id file);

// Current database. lock may be null (0 is written).
int16_t db_get_rhd(int16_t* lng, int16_t* lock, int32_t* tym, int32_t position);
int16_t db_put_rhd(int16_t lng, const int16_t* lock, int32_t tym, int16_t clock, int32_t position);
// record in memory form, at least max(total, dh_reclen) bytes; total = fixed
// part + tail; position of the body. A short read (fixed part or tail) is
// -302, a short write -305. The put writes through the cache only while
// db_held, else straight to the file.
int32_t db_get_record(void* record, uint16_t total, int32_t position);
int32_t db_put_record(const void* record, uint16_t total, int32_t position);

// name + suffix in a fresh block from vf_alloc (file names of any length are
// built this way), or null when memory is short.
char* db_join(const char* name, const char* suffix);

// The 9-byte scrambled form of a password, in a static buffer overwritten by
// the next call.
const uint8_t* db_scramble(const char* password);
// False when a byte of the password's stored part scrambles to 0 (0xA3 with
// the constant 0x5C): the comparison would end there, so every password
// sharing the bytes before it would open the database.
bool db_pswd_storable(const char* password);
int32_t db_now();
