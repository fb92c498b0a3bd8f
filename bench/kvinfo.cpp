// kvinfo: what a database holds, read straight from its files without
// opening it (so the user count and the header stay as they are).
//
//   kvinfo DATABASE
//
// Prints the data file's record count and, per index, its file, size, tree
// depth, leaf count and the number of entries on the leaf level. Every leaf
// entry is decoded and checked: ascending by (key, record address), each
// address inside the records. Exit status 0 when every index is sound and
// holds one entry per record, 3 when an index disagrees with the record
// count, 1 when a file is missing or malformed, 2 on a usage error.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/index/ixfile.h"
#include "engine/kavel.h"
#include "engine/storage/cv.h"

namespace {

constexpr int exit_bad_file = 1;
constexpr int exit_usage = 2;
constexpr int exit_mismatch = 3;
constexpr int max_levels = 8;

struct file_reader {
  std::FILE* f = nullptr;
  long size = 0;
  explicit file_reader(const std::string& name) {
    f = std::fopen(name.c_str(), "rb");
    if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  }
  ~file_reader() {
    if (f != nullptr) std::fclose(f);
  }
  file_reader(const file_reader&) = delete;
  file_reader& operator=(const file_reader&) = delete;
  // true only when all count bytes were there.
  bool read(long offset, void* buffer, size_t count) {
    if (f == nullptr || offset < 0 || offset > size || count > static_cast<size_t>(size - offset))
      return false;
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(buffer, 1, count, f) == count;
  }
};

int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}
int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

struct key_info {
  int16_t number;
  int16_t length;
  int16_t compress;
  int16_t unique;
  std::string name;
};

struct index_report {
  bool sound = false;
  std::string problem;
  long bytes = 0;
  int depth = 0;
  int64_t leaves = 0;
  int64_t entries = 0;
};

// Compares (key, record address) pairs as the tree orders them.
int compare_entries(const std::vector<uint8_t>& a, int32_t a_addr, const std::vector<uint8_t>& b,
                    int32_t b_addr) {
  int c = std::memcmp(a.data(), b.data(), a.size());
  if (c != 0) return c < 0 ? -1 : 1;
  if (a_addr != b_addr) return a_addr < b_addr ? -1 : 1;
  return 0;
}

index_report inspect_index(const std::string& name, const key_info& key, const dhd& h) {
  index_report rep;
  file_reader in(name);
  if (in.f == nullptr) {
    rep.problem = "missing";
    return rep;
  }
  rep.bytes = in.size;
  uint8_t head[ix_header_size];
  if (!in.read(0, head, sizeof head)) {
    rep.problem = "header not readable";
    return rep;
  }
  ix_header ih;
  ix_header_decode(head, &ih);
  if (ih.ih_magic != ih_magic_tag) {
    rep.problem = "not an index file (tag)";
    return rep;
  }
  if (ih.ih_version != ih_current_version) {
    rep.problem = "unknown index version";
    return rep;
  }
  const int16_t bs = ih.ih_blksize;
  if (bs < nd_header_size || bs > nd_max_blksize) {
    rep.problem = "block size out of range";
    return rep;
  }
  if (ih.ih_keylen != key.length) {
    rep.problem = "key length differs from the key descriptor";
    return rep;
  }
  if (ih.ih_root == no_addr) {
    rep.sound = true;
    return rep;
  }
  const int64_t blocks = in.size / bs;
  std::vector<uint8_t> block(static_cast<size_t>(bs));
  auto load = [&](int32_t number) {
    return number >= 1 && number < blocks &&
           in.read(static_cast<long>(number) * bs, block.data(), block.size());
  };
  const int16_t keylen = ih.ih_keylen;
  std::vector<uint8_t> first(static_cast<size_t>(keylen) + 1);

  // Down the leftmost path to the first leaf.
  int32_t at = ih.ih_root;
  int32_t leaf = no_addr;
  for (int level = 0; level < max_levels && leaf == no_addr; ++level) {
    if (!load(at)) {
      rep.problem = "node block " + std::to_string(at) + " outside the file";
      return rep;
    }
    int16_t count = le16(&block[10]);
    if (count < 1 || count > nd_max_entries) {
      rep.problem = "node on the leftmost path with " + std::to_string(count) + " entries";
      return rep;
    }
    const uint8_t* cursor = block.data() + nd_header_size;
    if (nd_decode_key(&cursor, block.data(), nullptr, first.data(), keylen, ih.ih_compress, bs) < 0 ||
        block.data() + bs - cursor < 8) {
      rep.problem = "malformed node block " + std::to_string(at);
      return rep;
    }
    int32_t child = le32(cursor);
    rep.depth = level + 1;
    if (child == no_addr) leaf = at;
    at = child;
  }
  if (leaf == no_addr) {
    rep.problem = "no leaf within 8 levels";
    return rep;
  }

  // Along the leaf level, decoding every entry.
  std::vector<uint8_t> key_a(static_cast<size_t>(keylen) + 1), key_b(key_a.size());
  std::vector<uint8_t>* cur = &key_a;
  std::vector<uint8_t>* prev = &key_b;
  bool have_prev = false;
  int32_t prev_addr = 0;
  int32_t left = no_addr;
  for (int32_t b = leaf; b != no_addr;) {
    if (rep.leaves >= blocks) {
      rep.problem = "leaf chain runs in a circle";
      return rep;
    }
    if (!load(b)) {
      rep.problem = "leaf block " + std::to_string(b) + " outside the file";
      return rep;
    }
    if (le32(&block[4]) != left) {
      rep.problem = "leaf " + std::to_string(b) + " does not point back to its left neighbour";
      return rep;
    }
    int16_t count = le16(&block[10]);
    if (count < 0 || count > nd_max_entries) {
      rep.problem = "leaf " + std::to_string(b) + " with " + std::to_string(count) + " entries";
      return rep;
    }
    const uint8_t* cursor = block.data() + nd_header_size;
    const uint8_t* in_node = nullptr;  // previous key within this node
    for (int16_t e = 0; e < count; ++e) {
      if (nd_decode_key(&cursor, block.data(), in_node, cur->data(), keylen, ih.ih_compress, bs) < 0 ||
          block.data() + bs - cursor < 8) {
        rep.problem = "malformed leaf block " + std::to_string(b);
        return rep;
      }
      int32_t child = le32(cursor);
      int32_t addr = le32(cursor + 4);
      cursor += 8;
      if (child != no_addr) {
        rep.problem = "leaf " + std::to_string(b) + " has a child";
        return rep;
      }
      if (addr < h.dh_begin || addr >= h.dh_end) {
        rep.problem = "record address " + std::to_string(addr) + " outside the records";
        return rep;
      }
      if (have_prev && compare_entries(*cur, addr, *prev, prev_addr) < 0) {
        rep.problem = "entries out of order in leaf " + std::to_string(b);
        return rep;
      }
      have_prev = true;
      prev_addr = addr;
      std::swap(cur, prev);
      in_node = prev->data();
      ++rep.entries;
    }
    ++rep.leaves;
    left = b;
    b = le32(&block[0]);
  }
  rep.sound = true;
  return rep;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == 0) {
    std::fprintf(stderr, "usage: kvinfo DATABASE\n");
    return exit_usage;
  }
  const std::string base = argv[1];
  const std::string dat = base + ".dat";
  file_reader data(dat);
  if (data.f == nullptr) {
    std::fprintf(stderr, "kvinfo: cannot open '%s'\n", dat.c_str());
    return exit_bad_file;
  }
  uint8_t raw[dhd_size];
  dhd h;
  if (!data.read(db_hdr_position, raw, sizeof raw)) {
    std::fprintf(stderr, "kvinfo: '%s' is too short for a data file header\n", dat.c_str());
    return exit_bad_file;
  }
  cv_convert(raw, &h, cv_dhd_table, nullptr, cv_to_memory, 1);
  if (h.dh_magic != dh_magic_tag || (h.dh_version != 2 && h.dh_version != 3)) {
    std::fprintf(stderr, "kvinfo: '%s' is not a data file of a known version\n", dat.c_str());
    return exit_bad_file;
  }

  std::printf("database    %s\n", base.c_str());
  std::printf("records     %" PRId32 "\n", h.dh_numrecs);
  std::printf("data file   %ld bytes, records %" PRId32 "..%" PRId32 ", record length %d, %s form\n",
              data.size, h.dh_begin, h.dh_end, h.dh_reclen, h.dh_convert ? "file" : "memory");

  std::vector<key_info> keys;
  bool readable = true;
  if (h.dh_keylist != no_addr && h.dh_topind > 0) {
    for (int16_t k = 1; k <= h.dh_topind; ++k) {
      uint8_t b[8];
      int32_t pos = 0;
      if (!data.read(h.dh_keylist + 4L * k, b, 4)) {
        readable = false;
        break;
      }
      cv_get_long(b, &pos);
      if (pos == no_addr) continue;
      uint8_t d[8];
      key_info ki{k, 0, 0, 0, ""};
      int16_t m = 0;
      if (!data.read(pos, d, 8)) {
        readable = false;
        break;
      }
      cv_get_short(d, &ki.length);
      cv_get_short(d + 2, &ki.compress);
      cv_get_short(d + 4, &ki.unique);
      cv_get_short(d + 6, &m);
      char name[db_keyname_size + 1] = {};
      if (m < 0 || !data.read(pos + 8L + 2L * m, name, db_keyname_size)) {
        readable = false;
        break;
      }
      name[db_keyname_size - 1] = 0;
      ki.name = name;
      keys.push_back(ki);
    }
  }
  if (!readable) {
    std::fprintf(stderr, "kvinfo: the key descriptors of '%s' are not readable\n", dat.c_str());
    return exit_bad_file;
  }
  if (keys.empty()) {
    std::printf("indexes     none\n");
    return 0;
  }

  int status = 0;
  std::printf("\n%-5s %-19s %-24s %12s %5s %8s %10s  %s\n", "index", "name", "file", "bytes",
              "depth", "leaves", "entries", "key");
  for (const key_info& k : keys) {
    std::string file = base + ".i" + std::to_string(k.number);
    index_report r = inspect_index(file, k, h);
    char key[48];
    std::snprintf(key, sizeof key, "%d bytes%s%s", k.length, k.compress ? ", compressed" : "",
                  k.unique ? ", unique" : "");
    if (!r.sound) {
      std::printf("%-5d %-19s %-24s %12ld %5s %8s %10s  %s\n", k.number, k.name.c_str(),
                  file.c_str(), r.bytes, "-", "-", "-", key);
      std::printf("      ! %s\n", r.problem.c_str());
      status = exit_bad_file;
      continue;
    }
    std::printf("%-5d %-19s %-24s %12ld %5d %8" PRId64 " %10" PRId64 "  %s\n", k.number,
                k.name.c_str(), file.c_str(), r.bytes, r.depth, r.leaves, r.entries, key);
    if (r.entries != h.dh_numrecs) {
      std::printf("      ! %" PRId64 " entries for %" PRId32 " records\n", r.entries, h.dh_numrecs);
      if (status == 0) status = exit_mismatch;
    }
  }
  return status;
}
