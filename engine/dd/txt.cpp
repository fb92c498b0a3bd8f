// Buffered text streams over registered files.
//
// One record per open stream, kept in a singly linked registry; a lookup
// moves the record it finds to the head, which is what lets txt_close unlink
// the stream it has just looked up by advancing the head.
#include "engine/dd/txt.h"

#include "engine/storage/vf.h"

namespace {

constexpr int16_t txt_read = 1;
constexpr int16_t txt_write = 2;     // a LF is written as LF CR
constexpr int16_t txt_write_lf = 3;  // bytes as they are

struct txt_stream {
  file_id file;
  int16_t mode;
  uint8_t* next;  // next byte to take (read) or to fill in (write)
  int16_t count;  // read: bytes left; write: free bytes left
  txt_stream* link;
  uint8_t buffer[txt_buffer_size];
  int16_t pushed;      // the pushed-back character
  int16_t has_pushed;  // 1 while it waits
  // Read streams: where the next byte of the buffer stands, where the
  // character last returned stood, and where the pushed one did (lines and
  // columns from 1; dropped bytes take no column).
  int32_t next_line, next_col;
  int32_t last_line, last_col;
  int32_t pushed_line, pushed_col;
};

txt_stream* txt_head = nullptr;  // main thread only

txt_stream* txt_find(file_id id) {
  txt_stream* prev = nullptr;
  for (txt_stream* s = txt_head; s; prev = s, s = s->link) {
    if (s->file != id) continue;
    if (prev) {
      prev->link = s->link;
      s->link = txt_head;
      txt_head = s;
    }
    return s;
  }
  return nullptr;
}

file_id txt_attach(file_id id, int16_t mode) {
  if (id < 0) return id;
  auto* s = static_cast<txt_stream*>(vf_alloc(sizeof(txt_stream)));
  if (!s) {
    // Nobody else knows the file yet: without a stream it would stay open.
    vf_close(id);
    return kv_no_mem;
  }
  s->file = id;
  s->mode = mode;
  s->next = s->buffer;
  s->count = mode == txt_read ? 0 : txt_buffer_size;
  s->has_pushed = 0;
  s->next_line = s->last_line = s->pushed_line = 1;
  s->next_col = s->last_col = s->pushed_col = 1;
  s->link = txt_head;
  txt_head = s;
  return id;
}

// Writes the filled part of a write stream's buffer. On failure the buffer
// keeps its contents, so a later attempt can still write them.
int16_t txt_flush(txt_stream* s) {
  if (s->mode == txt_read) return 1;
  auto used = static_cast<uint16_t>(txt_buffer_size - s->count);
  if (used == 0) return 1;
  int32_t n = vf_write(s->file, -1, s->buffer, used);
  if (n < 0) return static_cast<int16_t>(n);
  if (n != used) return kv_write;
  s->next = s->buffer;
  s->count = txt_buffer_size;
  return 1;
}

int16_t txt_put_byte(txt_stream* s, uint8_t b) {
  if (s->count <= 0) {
    int16_t r = txt_flush(s);
    if (r < 0) return r;
  }
  *s->next++ = b;
  --s->count;
  return 1;
}

void txt_unlink_head_and_free() {
  txt_stream* s = txt_head;
  txt_head = s->link;
  vf_close(s->file);
  vf_free(s);
}

}  // namespace

// A stream that is only read opens its file for reading only, so a dictionary
// the user may only read (or one on a read-only medium) opens.
file_id txt_open(const char* name) { return txt_attach(vf_open_read(name), txt_read); }

file_id txt_create(const char* name) { return txt_attach(vf_create(name), txt_write); }

file_id txt_create_exact(const char* name, const char* like, bool lf_only) {
  return txt_attach(vf_create_exact(name, like), lf_only ? txt_write_lf : txt_write);
}

int16_t txt_getc(file_id id) {
  txt_stream* s = txt_find(id);
  if (!s || s->mode != txt_read) return kv_sys;
  if (s->has_pushed) {
    s->has_pushed = 0;
    s->last_line = s->pushed_line;
    s->last_col = s->pushed_col;
    return s->pushed;
  }
  s->last_line = s->next_line;
  s->last_col = s->next_col;
  for (;;) {
    if (s->count <= 0) {
      int32_t n = vf_read(s->file, -1, s->buffer, txt_buffer_size);
      if (n < 0) return static_cast<int16_t>(n);
      if (n == 0) return kv_sys;
      s->next = s->buffer;
      s->count = static_cast<int16_t>(n);
    }
    uint8_t b = *s->next++;
    --s->count;
    // NUL, CR and Ctrl-Z never reach the reader: CR LF line ends and a DOS
    // end-of-file mark read as if absent.
    if (b == 0 || b == 13 || b == 26) continue;
    if (b == 10) {
      ++s->next_line;
      s->next_col = 1;
    } else {
      ++s->next_col;
    }
    return b;
  }
}

int16_t txt_ungetc(int16_t ch, file_id id) {
  txt_stream* s = txt_find(id);
  if (!s) return kv_sys;
  // One character of look-ahead is all a stream holds; a second one would
  // silently lose the first.
  if (s->has_pushed) return kv_dd_syntax;
  s->pushed = static_cast<int16_t>(ch & 0xFF);
  s->has_pushed = 1;
  s->pushed_line = s->last_line;
  s->pushed_col = s->last_col;
  return ch;
}

void txt_where(file_id id, int32_t* line, int32_t* col) {
  txt_stream* s = txt_find(id);
  *line = s ? s->last_line : 0;
  *col = s ? s->last_col : 0;
}

int16_t txt_putc(int16_t ch, file_id id) {
  txt_stream* s = txt_find(id);
  if (!s || s->mode == txt_read) return kv_sys;
  int16_t r = txt_put_byte(s, static_cast<uint8_t>(ch));
  if (r < 0) return r;
  // Line ends on disk are LF followed by CR.
  if ((ch & 0xFF) == 10 && s->mode == txt_write) {
    r = txt_put_byte(s, 13);
    if (r < 0) return r;
  }
  return ch;
}

int16_t txt_puts(const char* text, file_id id) {
  for (const char* p = text; *p; ++p) {
    int16_t r = txt_putc(static_cast<uint8_t>(*p), id);
    if (r < 0) return r;
  }
  return 1;
}

int16_t txt_putnum(int32_t value, file_id id) {
  // 64-bit magnitude so that the most negative value has one too.
  int64_t v = value;
  if (v < 0) {
    int16_t r = txt_putc('-', id);
    if (r < 0) return r;
    v = -v;
  }
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    int16_t r = txt_putc(digits[--n], id);
    if (r < 0) return r;
  }
  return 1;
}

int16_t txt_close(file_id id) {
  txt_stream* s = txt_find(id);
  if (!s) return kv_sys;
  int16_t r = txt_flush(s);
  if (r < 0) return r;
  txt_unlink_head_and_free();
  return 0;
}

int16_t txt_discard(file_id id) {
  if (!txt_find(id)) return kv_sys;
  txt_unlink_head_and_free();
  return 0;
}
