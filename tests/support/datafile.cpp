/*
 * Turns a description of a data file into its exact bytes, and reads single values back out of
 * such bytes. The file runs header, field rows, key list, key descriptors, padding, records;
 * everything after the header is built first, because the header stores the positions and counts
 * that come out of it. Asking for a layout and writing a file both go through that one routine, so
 * reported offsets match the bytes.
 */
#include "tests/support/datafile.h"

#include <algorithm>

namespace kvtest {

int16_t df_elem_size(char type) {
  switch (type) {
    case 'b':
    case 'q':
    case 'f':
    case 'd': return 8;
    case 'a':
    case 'l':
    case 't':
    case 'w': return 4;
    case 's': return 2;
    default: return 1;
  }
}

bytes df_scramble(const std::string& password) {
  bytes out(8, 0);
  // Characters past the eighth are dropped, and bytes the password does not reach stay 0. 'a'
  // gives 0x61 ^ 0x5C = 0x3D, plus 1 = 0x3E.
  for (size_t i = 0; i < password.size() && i < 8; ++i)
    out[i] = static_cast<uint8_t>((static_cast<uint8_t>(password[i]) ^ df_pswd_xor) + 1);
  return out;
}

static int16_t field_length(const df_field& f) {
  return f.length != -1 ? f.length : static_cast<int16_t>(f.count * df_elem_size(f.type));
}

bytes df_bytes(const df_desc& d, df_layout* out) {
  df_layout lay;
  int16_t n = static_cast<int16_t>(d.fields.size());
  int16_t reclen = 0;
  for (auto& f : d.fields) reclen = static_cast<int16_t>(reclen + field_length(f));
  if (d.reclen != -1) reclen = d.reclen;

  int16_t top = -1;
  for (auto& k : d.keys) top = std::max(top, k.number);
  if (d.type == 2) top = -1;
  // The override comes last, so it also wins over the type 2 rule. It uses -2 for "not set"
  // because -1 is itself a value to write: no keys.
  if (d.top != -2) top = d.top;

  // Description after the header: rows, key list, descriptors.
  builder desc;
  // Row 0 follows the 4-byte prefix and 98-byte header, and each row takes 8 + 20 = 28 bytes. With
  // the fields id ('l') and name ('c', 30), rows stand at 102, 130 and 158, and the description
  // goes on at 186.
  size_t pos = 102;
  lay.rows.push_back(pos);
  desc.file16(n).file16(reclen).file16(0).file16(0).text(d.dd_name, 20);
  int16_t offset = 0;
  for (auto& f : d.fields) {
    pos += 28;
    lay.rows.push_back(pos);
    int16_t len = field_length(f);
    char type = f.type == 'd' ? 'f' : f.type;
    desc.file16(f.count)
        .file16(len)
        .file16(static_cast<int16_t>(type))
        .file16(f.offset != -1 ? f.offset : offset)
        .text(f.name, 20);
    // An explicit offset changes its own row alone; the running offset still advances by the
    // lengths.
    offset = static_cast<int16_t>(offset + len);
  }
  pos = 102 + 28 * (static_cast<size_t>(n) + 1);
  if (top >= 0) {
    lay.keylist = static_cast<int32_t>(pos);
    // Descriptors start behind the list of 4-byte positions, which has an entry for number 0 too:
    // with the list at 186 and top 2, the first is at 186 + 12 = 198.
    size_t p = pos + 4 * (static_cast<size_t>(top) + 1);
    builder descriptors;
    for (int16_t k = 0; k <= top; ++k) {
      auto it = std::find_if(d.keys.begin(), d.keys.end(),
                             [k](const df_key& key) { return key.number == k; });
      if (it == d.keys.end()) {
        lay.descriptors.push_back(-1);
        desc.file32(-1);
        continue;
      }
      lay.descriptors.push_back(static_cast<int32_t>(p));
      desc.file32(static_cast<int32_t>(p));
      // Rows outside 1..n add no length but are still written below, so a key can name a field
      // that does not exist.
      int16_t len = 0;
      for (int16_t r : it->rows)
        if (r >= 1 && r <= n) len = static_cast<int16_t>(len + field_length(d.fields[r - 1]));
      if (it->length != -1) len = it->length;
      descriptors.file16(len)
          .file16(it->compress)
          .file16(it->unique)
          .file16(it->m != -1 ? it->m : static_cast<int16_t>(it->rows.size()));
      for (int16_t r : it->rows) descriptors.file16(r);
      descriptors.text(it->name, 20);
      // Must match the bytes just appended, or later positions drift: a one-row key at 198 takes
      // 30 bytes, so the next stands at 228.
      p += 8 + 2 * it->rows.size() + 20;
    }
    desc.raw(descriptors.data());
    pos = p;
  }
  lay.end_of_description = static_cast<int32_t>(pos);
  // Rounds the description up to whole 512-byte units, adds one, and counts 2048 bytes for each:
  // 260 gives 1283 / 512 = 2, so 4096; 513 gives 3, so 6144.
  lay.begin = (lay.end_of_description + 1023) / 512 * 2048;

  // Records.
  builder recs;
  int32_t numrecs = 0;
  int32_t at = lay.begin;
  for (auto& r : d.records) {
    lay.records.push_back(at);
    int16_t lng = static_cast<int16_t>(r.body.size());
    if (r.free_block)
      lng = static_cast<int16_t>(-lng);
    else
      ++numrecs;
    // Only the record header changes form here; the file header and description are in file form
    // whatever convert says.
    if (d.convert)
      recs.file16(lng).file16(r.lock).file32(r.tym);
    else
      recs.le16(lng).le16(r.lock).le32(r.tym);
    recs.raw(r.body);
    at += 8 + static_cast<int32_t>(r.body.size());
  }
  lay.end = at;

  builder file;
  file.file32(4);
  file.file32(d.version)
      .file32(d.magic)
      .file32(lay.keylist)
      .file32(lay.begin)
      .file32(-1)
      .file32(lay.end)
      .file32(numrecs)
      .file32(0)
      .file32(102);
  file.file16(n)
      .file16(top)
      .file16(0)
      .file16(d.numuser)
      .file16(d.type)
      .file16(reclen)
      .file16(d.convert)
      .file16(d.stat);
  file.raw(df_scramble(d.password)).zeros(2);
  file.file16(0).file16(0).file32(-1).zeros(28);
  file.raw(desc.data());
  // Without records the file stops at the end of the description, short of the begin and end
  // addresses in its header.
  if (!d.records.empty()) {
    file.pad_to(static_cast<size_t>(lay.begin));
    file.raw(recs.data());
  }
  if (out) *out = lay;
  return file.data();
}

df_layout df_layout_of(const df_desc& d) {
  df_layout lay;
  df_bytes(d, &lay);
  return lay;
}

df_layout df_write(const std::string& name, const df_desc& d) {
  df_layout lay;
  write_file(name + ".dat", df_bytes(d, &lay));
  return lay;
}

// Overwrites in place and never grows b, so both bytes at offset must already exist.
void df_patch16(bytes& b, size_t offset, int16_t v) {
  builder x;
  x.file16(v);
  std::copy(x.data().begin(), x.data().end(), b.begin() + static_cast<long>(offset));
}

void df_patch32(bytes& b, size_t offset, int32_t v) {
  builder x;
  x.file32(v);
  std::copy(x.data().begin(), x.data().end(), b.begin() + static_cast<long>(offset));
}

// Undoes builder::file16: 80 04 reads as 4, and 7F FF as -1.
int16_t df_get16(const bytes& b, size_t offset) {
  return static_cast<int16_t>(
      static_cast<uint16_t>((b.at(offset) ^ 0x80u) << 8 | b.at(offset + 1)));
}

int32_t df_get32(const bytes& b, size_t offset) {
  uint32_t v = (uint32_t{b.at(offset)} << 24 | uint32_t{b.at(offset + 1)} << 16 |
                uint32_t{b.at(offset + 2)} << 8 | b.at(offset + 3)) ^
               0x80000000u;
  return static_cast<int32_t>(v);
}

df_rhd df_get_rhd(const bytes& b, size_t offset, bool convert) {
  if (convert) return {df_get16(b, offset), df_get16(b, offset + 2), df_get32(b, offset + 4)};
  // Starts at the highest address, which holds the most significant byte: 22 00 gives 0x0022 = 34.
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
  };
  return {static_cast<int16_t>(le(offset, 2)), static_cast<int16_t>(le(offset + 2, 2)),
          static_cast<int32_t>(le(offset + 4, 4))};
}

bytes df_records(const bytes& dat) {
  // A negative begin becomes a huge size_t and so also yields no records.
  size_t begin = static_cast<size_t>(df_get32(dat, dh_at::begin));
  return begin < dat.size() ? bytes(dat.begin() + static_cast<long>(begin), dat.end()) : bytes{};
}

}  // namespace kvtest
