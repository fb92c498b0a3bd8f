// Database creation from a data dictionary, and fresh index files.
#pragma once

#include <cstdint>

#include "engine/storage/cv.h"

int16_t db_create(const char* name, const char* type, const char* dd_name, const char* password);
int16_t db_recreate(int16_t n, const char* name, const char* password);
int16_t db_make(const char* name, int16_t type, const char* password, const fld* fields,
                int16_t top, int16_t* const* key_fields, const int16_t* key_lengths,
                const int16_t* key_compress, const int16_t* key_unique, const char* key_names,
                int16_t convert, int32_t version);
int16_t ix_create_file(int16_t slot, int16_t number);

// Type letter of the create command's -t option: f 3, r 2, anything else 1.
int16_t db_type_of(const char* type);
