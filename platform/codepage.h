// Text in a code page of the host's converter (iconv), to and from UTF-8.
// A character that has no place in the target is refused, never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct dos_codepage;  // one direction of one code page; owned by the opener

// name is any code page the host knows ("CP437", "CP1252", "ISO-8859-1");
// to_utf8 chooses the direction. Null when the host knows no such page.
dos_codepage* dos_codepage_open(const char* name, bool to_utf8);
void dos_codepage_close(dos_codepage* page);

// Converts size bytes at text into *out (replaced). 0 on success; -1 when a
// byte sequence has no place in the target or is no character of the
// source, with *fault_at its offset in text.
int16_t dos_codepage_convert(dos_codepage* page, const char* text, size_t size, std::string* out,
                             size_t* fault_at);
