// Buffered text streams over registered files: read streams for the
// dictionary reader, text-write streams (LF written as LF CR) for the record
// header generator. Streams are found by their file_id.
#pragma once

#include <cstdint>

#include "engine/kavel.h"

constexpr int16_t txt_buffer_size = 512;

// file_id, or the code of vf_open / vf_create, or -313.
file_id txt_open(const char* name);
file_id txt_create(const char* name);
// A new file under exactly that name (vf_create_exact), with the
// permissions of `like` (null: those of any new file); with lf_only a LF
// stays a LF alone instead of LF CR.
file_id txt_create_exact(const char* name, const char* like, bool lf_only = false);
// Next byte 0..255 (NUL, CR and Ctrl-Z are dropped), -1 at the end of the
// file, or a negative code of the file layer. -1 too for an unknown stream.
int16_t txt_getc(file_id id);
// Pushes ch back; returns ch. A second push before the first is taken again
// is refused with -202. ch is taken to be the character txt_getc returned
// last, and comes back with its place (txt_where).
int16_t txt_ungetc(int16_t ch, file_id id);
// Where the character txt_getc returned last stands in a read stream (after
// the end of the file when that was what it returned): line and column
// from 1, counted over the bytes the stream returns. 0 and 0 for an
// unknown stream.
void txt_where(file_id id, int32_t* line, int32_t* col);
int16_t txt_putc(int16_t ch, file_id id);
int16_t txt_puts(const char* text, file_id id);
int16_t txt_putnum(int32_t value, file_id id);
// 0, or a negative code when writing out fails (the stream then stays open).
int16_t txt_close(file_id id);
// Closes the file and releases the stream without writing out what its buffer
// still holds: the way out for a writer whose txt_close failed. 0, or -1 for an
// unknown stream.
int16_t txt_discard(file_id id);
