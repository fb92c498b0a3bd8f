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
#include "engine/dd/ddheader.h"

#include <cstring>

#include "engine/dd/txt.h"
#include "engine/storage/vf.h"

namespace {

const char* dd_type_word(int16_t type) {
  switch (type) {
    case 'a':
    case 'l':
    case 't':
    case 'w': return "long";
    case 'b':
    case 'q':
    case 's': return "short";
    case 'f': return "double";
    default: return "char";
  }
}

}  // namespace

int16_t dd_write_member(const fld* row, const char* member_prefix, file_id id) {
  txt_putc('\t', id);
  txt_puts(dd_type_word(row->fld_type), id);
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
  return 1;
}

int16_t dd_write_header(const fld* fields, const char* struct_name, const char* member_prefix,
                        const char* dd_name) {
  size_t len = std::strlen(dd_name);
  auto* path = static_cast<char*>(vf_alloc(len + 3));
  if (!path) return kv_no_mem;
  std::memcpy(path, dd_name, len);
  std::memcpy(path + len, ".h", 3);
  // Creating keeps an old file's bytes; removing it first means a shorter
  // header leaves no tail of the previous one behind.
  vf_delete(path);
  file_id id = txt_create(path);
  vf_free(path);
  if (id < 0) return id;

  txt_puts("struct ", id);
  txt_puts(struct_name ? struct_name : dd_name, id);
  txt_puts(" {\n", id);
  for (int32_t i = 1; i <= fields[0].fld_count; ++i) dd_write_member(&fields[i], member_prefix, id);
  txt_puts("};\n\n", id);
  // Write errors are not reported, but a stream whose last write-out failed
  // must not stay open with its file.
  if (txt_close(id) < 0) txt_discard(id);
  return 1;
}
