// Record header generator.
//
// dd_name + ".h" holds one declaration, written through a text-write stream
// (so every line ends LF CR on disk):
//
//   struct NAME {
//   <tab>TYPE<tab>[PREFIX_]FIELD[[COUNT]][[4]];     one line per row 1..n
//   };
//   <empty line>
//
// TYPE by letter: a l t w long, b q short (with "[4]": four 16-bit words),
// c char, f double, s short. "[COUNT]" only when the count is not 1.
//
// The fixed-width form (dd_write_header_stdint) is that declaration as
// today's compilers lay it out to the record's bytes, with LF line ends:
//
//   /* NAME: the record of DD_NAME.dd, LENGTH bytes, fields in storage order */
//   #include <stdint.h>
//   <empty line>
//   #pragma pack(push, 1)
//   struct NAME {
//   <tab>TYPE<tab>[PREFIX_]FIELD[[COUNT]][[4]];     TYPE: int32_t, int16_t,
//   };                                              double or char
//   #pragma pack(pop)
//   <empty line>
//   static_assert(sizeof(struct NAME) == LENGTH, ...)  (_Static_assert in C)
#include "engine/dd/ddheader.h"

#include <cstring>
#include <initializer_list>

#include "engine/dd/txt.h"
#include "engine/storage/vf.h"

namespace {

// The type words of the original form, and of the fixed-width one.
const char* dd_type_word(int16_t type, bool fixed) {
  switch (type) {
    case 'a':
    case 'l':
    case 't':
    case 'w': return fixed ? "int32_t" : "long";
    case 'b':
    case 'q':
    case 's': return fixed ? "int16_t" : "short";
    case 'f': return "double";
    default: return "char";
  }
}

void dd_put_member(const fld* row, const char* member_prefix, bool fixed, file_id id) {
  txt_putc('\t', id);
  txt_puts(dd_type_word(row->fld_type, fixed), id);
  txt_putc('\t', id);
  if (member_prefix) {
    txt_puts(member_prefix, id);
    txt_putc('_', id);
  }
  // The name is NUL-terminated within its 20 bytes, whatever the row holds.
  char name[sizeof row->fld_name + 1];
  std::memcpy(name, row->fld_name, sizeof row->fld_name);
  name[sizeof row->fld_name] = 0;
  txt_puts(name, id);
  if (row->fld_count != 1) {
    txt_putc('[', id);
    txt_putnum(row->fld_count, id);
    txt_putc(']', id);
  }
  if (row->fld_type == 'b' || row->fld_type == 'q') txt_puts("[4]", id);
  txt_puts(";\n", id);
}

// Creates dd_name + ".h" afresh: the stream's file_id or a negative code.
file_id dd_create_header(const char* dd_name, bool lf_only) {
  size_t len = std::strlen(dd_name);
  auto* path = static_cast<char*>(vf_alloc(len + 3));
  if (!path) return kv_no_mem;
  std::memcpy(path, dd_name, len);
  std::memcpy(path + len, ".h", 3);
  // Creating keeps an old file's bytes; removing it first means a shorter
  // header leaves no tail of the previous one behind.
  vf_delete(path);
  file_id id = lf_only ? txt_create_lf(path) : txt_create(path);
  vf_free(path);
  return id;
}

void dd_put_struct(const fld* fields, const char* name, const char* member_prefix, bool fixed,
                   file_id id) {
  txt_puts("struct ", id);
  txt_puts(name, id);
  txt_puts(" {\n", id);
  for (int32_t i = 1; i <= fields[0].fld_count; ++i)
    dd_put_member(&fields[i], member_prefix, fixed, id);
  txt_puts("};\n", id);
}

// Write errors are not reported, but a stream whose last write-out failed
// must not stay open with its file.
void dd_close_header(file_id id) {
  if (txt_close(id) < 0) txt_discard(id);
}

}  // namespace

int16_t dd_write_member(const fld* row, const char* member_prefix, file_id id) {
  dd_put_member(row, member_prefix, false, id);
  return 1;
}

int16_t dd_write_header(const fld* fields, const char* struct_name, const char* member_prefix,
                        const char* dd_name) {
  file_id id = dd_create_header(dd_name, false);
  if (id < 0) return id;
  dd_put_struct(fields, struct_name ? struct_name : dd_name, member_prefix, false, id);
  txt_puts("\n", id);
  dd_close_header(id);
  return 1;
}

int16_t dd_write_header_stdint(const fld* fields, const char* struct_name,
                               const char* member_prefix, const char* dd_name) {
  file_id id = dd_create_header(dd_name, true);
  if (id < 0) return id;
  const char* name = struct_name ? struct_name : dd_name;
  const int32_t length = fields[0].fld_length;
  txt_puts("/* ", id);
  txt_puts(name, id);
  txt_puts(": the record of ", id);
  txt_puts(dd_name, id);
  txt_puts(".dd, ", id);
  txt_putnum(length, id);
  txt_puts(" bytes, fields in storage order */\n#include <stdint.h>\n\n#pragma pack(push, 1)\n",
           id);
  dd_put_struct(fields, name, member_prefix, true, id);
  txt_puts("#pragma pack(pop)\n\n", id);
  // C++ and C spell the assertion differently.
  for (const char* line : {"#ifdef __cplusplus\nstatic_assert", "#else\n_Static_assert"}) {
    txt_puts(line, id);
    txt_puts("(sizeof(struct ", id);
    txt_puts(name, id);
    txt_puts(") == ", id);
    txt_putnum(length, id);
    txt_puts(", \"struct ", id);
    txt_puts(name, id);
    txt_puts(" is the record's ", id);
    txt_putnum(length, id);
    txt_puts(" bytes\");\n", id);
  }
  txt_puts("#endif\n", id);
  dd_close_header(id);
  return 1;
}
