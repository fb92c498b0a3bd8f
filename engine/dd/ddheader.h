// Record header generator: writes dd_name + ".h", a C structure declaration
// whose members are the fields of a field table in storage order.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

// The file is written whole under dd_name + ".h.tmp" and then takes the
// place of an existing dd_name + ".h" (keeping its permissions) in one
// step, so a failure leaves the old file as it was and no part of the new
// one. 1, or the negative code of the create, -305 when a write or the
// close failed (a full disk, or refused), -227 when it could not be put in place,
// -313 (also when the file names cannot be formed).
int16_t dd_write_header(const fld* fields, const char* struct_name, const char* member_prefix,
                        const char* dd_name);
// 1, or the first failure of its writes.
int16_t dd_write_member(const fld* row, const char* member_prefix, file_id id);

// The same declaration in fixed-width types (int32_t, int16_t), packed and
// with LF line ends, then a static assertion that it is the record's length:
// a header that compiles to the record on today's compilers. The same
// results.
int16_t dd_write_header_stdint(const fld* fields, const char* struct_name,
                               const char* member_prefix, const char* dd_name);
