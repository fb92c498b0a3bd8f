// Record header generator: writes dd_name + ".h", a C structure declaration
// whose members are the fields of a field table in storage order.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

// 1, or the negative code of txt_create (-313 also when the file name cannot
// be formed). Write errors are not reported. An existing dd_name + ".h" is
// deleted first, so no tail of a longer old file survives.
int16_t dd_write_header(const fld* fields, const char* struct_name, const char* member_prefix,
                        const char* dd_name);
int16_t dd_write_member(const fld* row, const char* member_prefix, file_id id);

// The same declaration in fixed-width types (int32_t, int16_t), packed and
// with LF line ends, then a static assertion that it is the record's length:
// a header that compiles to the record on today's compilers. The same
// results.
int16_t dd_write_header_stdint(const fld* fields, const char* struct_name,
                               const char* member_prefix, const char* dd_name);
