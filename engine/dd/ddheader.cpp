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

namespace {

// The first failure of a run of writes; the rest are still tried, and fail
// the same way once the disk is full.
struct first_failure {
  int16_t code = 1;
  void operator()(int16_t r) {
    if (r < 0 && code > 0) code = r;
  }
};

}  // namespace

int16_t dd_write_member(const fld* row, const char* member_prefix, file_id id) {
  first_failure w;
  w(txt_putc('\t', id));
  w(txt_puts(dd_type_word(row->fld_type), id));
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

namespace {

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
int16_t write_header_under(const char* temp, const char* like, const fld* fields,
                           const char* struct_name, const char* member_prefix,
                           const char* dd_name) {
  // A temporary file left by a writer that was stopped is no one else's.
  vf_remove_exact(temp);
  file_id id = txt_create_exact(temp, like);
  if (id < 0) return id;
  first_failure w;
  w(txt_puts("struct ", id));
  w(txt_puts(struct_name ? struct_name : dd_name, id));
  w(txt_puts(" {\n", id));
  for (int32_t i = 1; i <= fields[0].fld_count; ++i)
    w(dd_write_member(&fields[i], member_prefix, id));
  w(txt_puts("};\n\n", id));
  const int16_t closed = txt_close(id);
  if (closed < 0) txt_discard(id);
  w(closed);
  if (w.code > 0) return 1;
  vf_remove_exact(temp);
  return kv_write;  // whatever the system said of the write
}

}  // namespace

int16_t dd_write_header(const fld* fields, const char* struct_name, const char* member_prefix,
                        const char* dd_name) {
  char* path = header_name(dd_name, ".h");
  char* temp = header_name(dd_name, ".h.tmp");
  int16_t r = path && temp ? 1 : kv_no_mem;
  // Written whole under a temporary name, then put in the place of the old
  // header in one step: a failed write leaves the old one as it was.
  if (r > 0) r = write_header_under(temp, path, fields, struct_name, member_prefix, dd_name);
  if (r > 0 && vf_replace_exact(temp, path) < 0) {
    vf_remove_exact(temp);
    r = kv_rename;
  }
  vf_free(path);
  vf_free(temp);
  return r < 0 ? r : 1;
}
