// The checks of a data file's description: the header, the field table, the
// key list and the key descriptors (layout in dbfile.h). Every open runs
// them, in the order below, as it reads the parts, and refuses with -302
// whatever fails one, before it allocates by a count or writes a byte. The
// build and the check see a database only through an open, so no file is
// refused by one and worked with by the other.
//
// What each word may hold:
//   header      dh_nflds >= 1, dh_reclen >= 1, dh_topind >= -1, dh_type 1..3;
//               dh_fld at or after the header's end (102); with indexes, the
//               key list at or after the end of the field table
//   field rows  row 0: n and dh_reclen; rows 1..n: count >= 1, length =
//               count x element size, inside the fixed part
//   key list    each entry -1 (no index) or a descriptor at or after the key
//               list's end
//   descriptor  m <= 0: no index (only the four words count); otherwise m
//               <= 160, the fields rows 1..n, the key length their sum and at
//               most 160, compress and unique each 0 or 1
//   records     P, the end of the last part above, <= dh_begin <= dh_end;
//               dh_begin inside the file unless no record was ever counted
//               (dh_end = dh_begin: a database without records may end at P);
//               dh_numrecs >= 0, and records counted in use leave room for
//               one record (header and fixed part) from dh_begin on
// Files that other programs made may leave a gap of any size between P and
// dh_begin; create puts dh_begin at db_records_begin(P).
#pragma once

#include <cstdint>

#include "engine/storage/cv.h"

// The header's own words, before anything is read by them. 1 or -302.
int16_t db_desc_header(const dhd& h);
// The field table's rows 0..dh_nflds. 1 or -302.
int16_t db_desc_fields(const dhd& h, const fld* rows);
// The end of the field table and, with indexes, of the key list: where the
// description ends at the least.
int32_t db_desc_tables_end(const dhd& h);
// A key list entry at (not -1) and the four words read there. 1 or -302.
int16_t db_desc_key_place(const dhd& h, int32_t at);
// A descriptor with m >= 1: its words and its field rows list[1..m]
// (list[0] = m). 1 or -302.
int16_t db_desc_key(const dhd& h, const fld* rows, int16_t keylen, int16_t compress, int16_t unique,
                    const int16_t* list);
// The end of the descriptor at `at` with m key fields.
int32_t db_desc_key_end(int32_t at, int16_t m);
// The record words against the description's end and the data file's size.
// 1 or -302.
int16_t db_desc_records(const dhd& h, int32_t description_end, int32_t size);
// The record words that hold whatever the file's size: for a header read
// again under the lock. 1 or -302.
int16_t db_desc_counts(const dhd& h);

// Current database: reads db_hdr again and checks it (-302, -314, -316).
int16_t db_check_header();
