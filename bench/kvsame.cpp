// kvsame: do two index files mean the same? Compares what a reader of the
// file sees: the 34-byte header, the length of the file, and bytes 0 to
// nd_size - 1 of every node block. The bytes of a block behind nd_size and
// the unused rest of block 0 are left out: no reader looks at them.
//
//   kvsame FILE_A FILE_B
//
// Exit status 0 when both files mean the same, 1 when they differ (the first
// difference is printed), 2 on a usage error or an unreadable file.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr long header_size = 34;
constexpr long node_header = 12;

bool slurp(const char* name, std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

int differ(const char* what, long block, long offset) {
  std::printf("differ: %s (block %ld, offset %ld)\n", what, block, offset);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kvsame FILE_A FILE_B\n");
    return 2;
  }
  std::vector<uint8_t> a, b;
  if (!slurp(argv[1], a) || !slurp(argv[2], b)) {
    std::fprintf(stderr, "kvsame: cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  if (a.size() != b.size()) return differ("length", -1, static_cast<long>(a.size()));
  const long size = static_cast<long>(a.size());
  for (long i = 0; i < header_size && i < size; ++i)
    if (a[i] != b[i]) return differ("header", 0, i);
  if (size < header_size) return 0;
  const long blksize = a[24] | a[25] << 8;
  if (blksize < node_header) return differ("block size", 0, 24);
  for (long block = 1; block * blksize < size; ++block) {
    const long at = block * blksize;
    const long room = size - at < blksize ? size - at : blksize;
    if (room < node_header) return differ("short block", block, 0);
    const long used = a[at + 8] | a[at + 9] << 8;
    // The 12 bytes of links, size and count always count, whatever the size.
    long end = used < room ? used : room;
    if (end < node_header) end = node_header;
    for (long i = 0; i < end; ++i)
      if (a[at + i] != b[at + i]) return differ("node bytes", block, i);
  }
  return 0;
}
