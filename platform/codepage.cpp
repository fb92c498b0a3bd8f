#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <new>

struct dos_codepage {
  iconv_t cd;
  // The page maps the 128 ASCII characters to themselves (most pages do):
  // text of ASCII alone is then copied without the converter.
  bool ascii_same;
};

dos_codepage* dos_codepage_open(const char* name, bool to_utf8) {
  iconv_t cd = to_utf8 ? iconv_open("UTF-8", name) : iconv_open(name, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  auto* page = new (std::nothrow) dos_codepage{cd, false};
  if (page == nullptr) {
    iconv_close(cd);
    return nullptr;
  }
  char ascii[128];
  for (int i = 0; i < 128; ++i) ascii[i] = static_cast<char>(i);
  std::string out;
  size_t at = 0;
  page->ascii_same = false;
  page->ascii_same = dos_codepage_convert(page, ascii, sizeof ascii, &out, &at) == 0 &&
                     out == std::string(ascii, sizeof ascii);
  return page;
}

void dos_codepage_close(dos_codepage* page) {
  if (page == nullptr) return;
  iconv_close(page->cd);
  delete page;
}

int16_t dos_codepage_convert(dos_codepage* page, const char* text, size_t size, std::string* out,
                             size_t* fault_at) {
  if (page->ascii_same) {
    size_t i = 0;
    while (i < size && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == size) {
      out->assign(text, size);
      return 0;
    }
  }
  iconv(page->cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
  // Four bytes of UTF-8 (or of a wide page) at most for each byte read.
  out->resize(size * 4 + 8);
  char* in = const_cast<char*>(text);
  size_t in_left = size;
  char* to = out->data();
  size_t to_left = out->size();
  while (in_left > 0) {
    if (iconv(page->cd, &in, &in_left, &to, &to_left) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      const size_t used = static_cast<size_t>(to - out->data());
      out->resize(out->size() * 2);
      to = out->data() + used;
      to_left = out->size() - used;
      continue;
    }
    // EILSEQ: no place in the target or not a character; EINVAL: cut short.
    *fault_at = static_cast<size_t>(in - text);
    out->clear();
    return -1;
  }
  if (iconv(page->cd, nullptr, nullptr, &to, &to_left) == static_cast<size_t>(-1)) {
    *fault_at = size;
    out->clear();
    return -1;
  }
  out->resize(static_cast<size_t>(to - out->data()));
  return 0;
}
