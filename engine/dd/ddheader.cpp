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

// The first failure of a run of writes; the rest are still tried, and fail
// the same way once the disk is full.
struct first_failure {
  int16_t code = 1;
  void operator()(int16_t r) {
    if (r < 0 && code > 0) code = r;
  }
};

int16_t dd_put_member(const fld* row, const char* member_prefix, bool fixed, file_id id) {
  first_failure w;
  w(txt_putc('\t', id));
  w(txt_puts(dd_type_word(row->fld_type, fixed), id));
  w(txt_putc('\t', id));
  if (member_prefix) {
    w(txt_puts(member_prefix, id));
    w(txt_putc('_', id));
  }
  // The name is NUL-terminated within its 20 bytes, whatever the row holds.
  char name[sizeof row->fld_name + 1];
  std::memcpy(name, row->fld_name, sizeof row->fld_name);
  name[sizeof row->fld_name] = 0;
  w(txt_puts(name, id));
  if (row->fld_count != 1) {
    w(txt_putc('[', id));
    w(txt_putnum(row->fld_count, id));
    w(txt_putc(']', id));
  }
  if (row->fld_type == 'b' || row->fld_type == 'q') w(txt_puts("[4]", id));
  w(txt_puts(";\n", id));
  return w.code;
}

int16_t dd_put_struct(const fld* fields, const char* name, const char* member_prefix, bool fixed,
                      file_id id) {
  first_failure w;
  w(txt_puts("struct ", id));
  w(txt_puts(name, id));
  w(txt_puts(" {\n", id));
  for (int32_t i = 1; i <= fields[0].fld_count; ++i)
    w(dd_put_member(&fields[i], member_prefix, fixed, id));
  w(txt_puts("};\n", id));
  return w.code;
}

// The original form's body: the declaration and an empty line.
int16_t dd_put_original(const fld* fields, const char* name, const char* member_prefix, const char*,
                        file_id id) {
  first_failure w;
  w(dd_put_struct(fields, name, member_prefix, false, id));
  w(txt_puts("\n", id));
  return w.code;
}

// The fixed-width form's body, as drawn at the top.
int16_t dd_put_stdint(const fld* fields, const char* name, const char* member_prefix,
                      const char* dd_name, file_id id) {
  first_failure w;
  const int32_t length = fields[0].fld_length;
  w(txt_puts("/* ", id));
  w(txt_puts(name, id));
  w(txt_puts(": the record of ", id));
  w(txt_puts(dd_name, id));
  w(txt_puts(".dd, ", id));
  w(txt_putnum(length, id));
  w(txt_puts(" bytes, fields in storage order */\n#include <stdint.h>\n\n#pragma pack(push, 1)\n",
             id));
  w(dd_put_struct(fields, name, member_prefix, true, id));
  w(txt_puts("#pragma pack(pop)\n\n", id));
  // C++ and C spell the assertion differently.
  for (const char* line : {"#ifdef __cplusplus\nstatic_assert", "#else\n_Static_assert"}) {
    w(txt_puts(line, id));
    w(txt_puts("(sizeof(struct ", id));
    w(txt_puts(name, id));
    w(txt_puts(") == ", id));
    w(txt_putnum(length, id));
    w(txt_puts(", \"struct ", id));
    w(txt_puts(name, id));
    w(txt_puts(" is the record's ", id));
    w(txt_putnum(length, id));
    w(txt_puts(" bytes\");\n", id));
  }
  w(txt_puts("#endif\n", id));
  return w.code;
}

using header_body = int16_t (*)(const fld*, const char*, const char*, const char*, file_id);

// "NAME.h", and the temporary name the header is written under: null when
// memory is exhausted.
char* header_name(const char* dd_name, const char* suffix) {
  const size_t len = std::strlen(dd_name);
  const size_t more = std::strlen(suffix) + 1;
  auto* path = static_cast<char*>(vf_alloc(len + more));
  if (!path) return nullptr;
  std::memcpy(path, dd_name, len);
  std::memcpy(path + len, suffix, more);
  return path;
}

// The header under temp, with the permissions of `like` where it exists.
int16_t write_header_under(const char* temp, const char* like, bool lf_only, header_body put,
                           const fld* fields, const char* name, const char* member_prefix,
                           const char* dd_name) {
  // A temporary file left by a writer that was stopped is no one else's.
  vf_remove_exact(temp);
  file_id id = txt_create_exact(temp, like, lf_only);
  if (id < 0) return id;
  first_failure w;
  w(put(fields, name, member_prefix, dd_name, id));
  const int16_t closed = txt_close(id);
  if (closed < 0) txt_discard(id);
  w(closed);
  if (w.code > 0) return 1;
  vf_remove_exact(temp);
  return kv_write;  // whatever the system said of the write
}

// Written whole under a temporary name, then put in the place of the old
// header in one step: a failed write leaves the old one as it was.
int16_t write_header(const fld* fields, const char* struct_name, const char* member_prefix,
                     const char* dd_name, bool lf_only, header_body put) {
  char* path = header_name(dd_name, ".h");
  char* temp = header_name(dd_name, ".h.tmp");
  int16_t r = path && temp ? 1 : kv_no_mem;
  if (r > 0)
    r = write_header_under(temp, path, lf_only, put, fields, struct_name ? struct_name : dd_name,
                           member_prefix, dd_name);
  if (r > 0 && vf_replace_exact(temp, path) < 0) {
    vf_remove_exact(temp);
    r = kv_rename;
  }
  vf_free(path);
  vf_free(temp);
  return r < 0 ? r : 1;
}

}  // namespace

int16_t dd_write_member(const fld* row, const char* member_prefix, file_id id) {
  return dd_put_member(row, member_prefix, false, id);
}

int16_t dd_write_header(const fld* fields, const char* struct_name, const char* member_prefix,
                        const char* dd_name) {
  return write_header(fields, struct_name, member_prefix, dd_name, false, dd_put_original);
}

int16_t dd_write_header_stdint(const fld* fields, const char* struct_name,
                               const char* member_prefix, const char* dd_name) {
  return write_header(fields, struct_name, member_prefix, dd_name, true, dd_put_stdint);
}
