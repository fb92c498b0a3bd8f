// Data-dictionary reader: turns name + ".dd" into a field table in storage
// order and the description of each key.
#pragma once

#include <cstdint>

#include "engine/kavel.h"
#include "engine/storage/cv.h"

constexpr int16_t dd_max_fields = 150;
constexpr int16_t dd_max_keylen = 160;

// 1 or a negative code: -201 (no such dictionary, or no memory for its
// stream), -202 (syntax; also names over 19 characters, key numbers, counts
// and lengths over 32767, a key naming more fields than are declared), -213
// (key over 160 bytes), -1 (the file ends in or right after a field name or
// "keys"), -313, a read error, or with write_header the code of txt_create.
// On success the seven results belong to the caller, which releases (vf_free)
// fields, every non-null entry of key_fields and the five arrays; with top -1
// the five arrays are null. A null result place makes the reader release that
// result itself. A failed call hands over nothing and closes the dictionary;
// what it had built is released at the start of the next call.
int16_t dd_read(int16_t write_header, const char* dd_name, const char* struct_name,
                const char* member_prefix, fld** fields, int16_t* top, int16_t*** key_fields,
                int16_t** key_lengths, int16_t** key_compress, int16_t** key_unique,
                char** key_names);

// Releases the seven results of a successful dd_read and sets every
// reference to none (top to -1); references already none are skipped.
void dd_release_results(fld** fields, int16_t* top, int16_t*** key_fields, int16_t** key_lengths,
                        int16_t** key_compress, int16_t** key_unique, char** key_names);

// Next character that is not a blank or part of a comment (LF is returned),
// -1 at the end of the file, or a negative code of the file layer.
int16_t dd_next_char(file_id id);
