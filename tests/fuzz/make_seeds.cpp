// Writes the fuzz targets' seed inputs into DIR/<target>/ (DIR is usually
// tests/fuzz/corpus): small dictionaries, data files of every shape the
// format allows, with records in both forms, and index files of the node
// target's database as builds leave them.
//   fuzz_make_seeds DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::string out_dir;

// Creates the target's folder on demand. A build seed is written a second time by a recursive
// call, which ends there because its target is then sqlread.
void seed(const std::string& target, const std::string& name, const bytes& b) {
  const fs::path dir = fs::path(out_dir) / target;
  fs::create_directories(dir);
  write_file((dir / name).string(), b);
  // The extension reads the same data files as the build walks.
  if (target == "build") seed("sqlread", name, b);
}

void seed_text(const std::string& target, const std::string& name, const std::string& s) {
  seed(target, name, bytes(s.begin(), s.end()));
}

// The fixed part of a record: a 4-byte id, then the name padded with blanks or cut to width.
// file_form has to agree with the convert flag of the description the record goes into, or the id
// is read in the wrong byte order.
bytes body(int32_t id, const std::string& name, size_t width, bool file_form) {
  builder b;
  if (file_form)
    b.file32(id);
  else
    b.le32(id);
  std::string n = name;
  n.resize(width, ' ');
  b.raw(bytes(n.begin(), n.end()));
  return b.data();
}

// Repeats and the empty name are wanted: they give equal keys and an all-blank key.
const char* const names[] = {"adams", "brown", "adams", "zeta", "miller", "", "brown", "a"};

// Records of an "id l, name c<width>" database: some free, some with tails.
std::vector<df_record> records(int count, size_t width, bool file_form) {
  std::vector<df_record> r;
  for (int i = 0; i < count; ++i) {
    // The remainder is taken before the subtraction: i = 6 gives 18 % 17 = 1 and so id 999. The
    // ids run out of order but stay distinct for the first 17 records.
    bytes b = body(1000 - i * 3 % 17, names[i % 8], width, file_form);
    // Records 2, 7, 12 and so on are four bytes longer than the fixed part.
    if (i % 5 == 2) b.insert(b.end(), {'t', 'a', 'i', 'l'});
    r.push_back({b, static_cast<int16_t>(i % 3), i});
    // A free block follows records 1, 5, 9 and so on, so a walk has to step over it between
    // records in use.
    if (i % 4 == 1) r.push_back({bytes(6, 0), 0, 0, true});
  }
  return r;
}

df_desc base(size_t width) {
  df_desc d;
  d.dd_name = "db";
  d.fields = {{"id", 'l'}, {"name", 'c', static_cast<int16_t>(width)}};
  // Key fields are numbered from 1, so {2, 1} is the name followed by the id.
  d.keys = {{1, {1}, 0, 1, "ident"}, {2, {2, 1}, 1, 0, "byname"}};
  d.password = "pw";
  return d;
}

// The same file with the records right behind the description, so that
// mutations fall on bytes that matter.
bytes compact(const df_desc& d) {
  df_layout lay;
  bytes b = df_bytes(d, &lay);
  if (d.records.empty()) return b;
  const size_t p = static_cast<size_t>(lay.end_of_description);
  const size_t begin = static_cast<size_t>(lay.begin);
  bytes c(b.begin(), b.begin() + static_cast<long>(p));
  c.insert(c.end(), b.begin() + static_cast<long>(begin), b.end());
  // Dropping the gap moves the records down, so both offsets in the header fall by its length.
  // With a description ending at 300, begin 512 and end 900, the shift is 212 and they become 300
  // and 688.
  const int32_t shift = static_cast<int32_t>(begin - p);
  df_patch32(c, dh_at::begin, lay.begin - shift);
  df_patch32(c, dh_at::end, lay.end - shift);
  return c;
}

void dd_seeds() {
  seed_text("dd", "customer",
            "/* customer master */\nid      l\nname    c 30\nflag    s\namount  d\n"
            "code    q\nkeys\nuy 1: id\nbyname 2: name id\ncn 3: code\n");
  seed_text("dd", "minimal", "a c\n");
  seed_text("dd", "alltypes",
            "b1 b\nq1 q 2\na1 a\nl1 l\nt1 t\nw1 w /* c */ 3\nf1 f\nd1 d\ns1 s 4\nc1 c 19\n");
  // Carriage returns and a closing 0x1a, the DOS end-of-file mark.
  seed_text("dd", "crlf", "id l\r\nname c 12\r\nkeys\r\n1: id\r\n\x1a");
  seed_text("dd", "options",
            "id l\nname c 12\nqty s\nkeys\ncy uy first 1: id name\nun cn second 2: name\n"
            "7: qty qty\nthird 3:\n");
  seed_text("dd", "comments",
            "/* a\n comment */ id /* x */ l /**/\n\nname c/* n */12\nkeys /* k */\n"
            "1 /* y */ : id\n");
  seed_text("dd", "keysonly", "x s\nkeys\n");
  seed_text("dd", "longkey", "big c 160\nid l\nkeys\n1: big\n2: id big\n");
}

void open_seeds() {
  df_desc d = base(10);
  d.fields.push_back({"qty", 's'});
  seed("open", "indexed", df_bytes(d));
  df_desc plain = d;
  plain.type = 2;
  plain.keys.clear();
  seed("open", "plain", df_bytes(plain));
  df_desc gaps = d;
  // Keys 1, 2, 4 and 6 leave holes at 3 and 5; key 4 uses one field twice and key 6 has no fields.
  gaps.keys.push_back({4, {3, 3, 1}, 0, 0, "qtyqty"});
  gaps.keys.push_back({6, {}, 0, 0, "none"});
  seed("open", "gaps", df_bytes(gaps));
  df_desc old = d;
  old.version = 2;
  old.convert = 1;
  old.type = 3;
  old.numuser = 2;
  old.stat = 1 | 16;
  seed("open", "version2", df_bytes(old));
  df_desc all;
  all.password = "pw";
  for (char t : std::string("bqaltwfdsc")) all.fields.push_back({std::string(1, t) + "f", t, 2});
  // Field 10 is the last of the ten made above, one for each type letter.
  all.keys = {{0, {10}, 0, 0, "zero"}, {1, {1, 2, 3}, 1, 1, "multi"}, {2, {10, 9}, 1, 0, ""}};
  seed("open", "alltypes", df_bytes(all));
}

void build_seeds() {
  for (bool file_form : {false, true}) {
    df_desc d = base(12);
    d.convert = file_form ? 1 : 0;
    d.records = records(12, 12, file_form);
    const std::string form = file_form ? "file" : "memory";
    seed("build", "compact-" + form, compact(d));
    df_desc few = d;
    few.records = records(3, 12, file_form);
    seed("build", "standard-" + form, df_bytes(few));
    df_desc three = d;
    three.fields.push_back({"qty", 's'});
    three.keys.push_back({3, {3, 2}, 0, 0, "qty"});
    // The copied records lack the qty field, so they are replaced by ones that carry it.
    three.records.clear();
    for (int i = 0; i < 6; ++i) {
      bytes b = body(i, names[i], 12, file_form);
      // The same two bytes serve both forms and differ in value: 0, 1 is 256 with the low byte
      // first, but -32767 in the file form, whose top bit is inverted.
      b.insert(b.end(), {0, static_cast<uint8_t>(i % 2)});
      three.records.push_back({b});
    }
    seed("build", "threekeys-" + form, compact(three));
  }
  df_desc empty = base(12);
  // With no record in use, the count in fuzz_build stays 0 and its recount comparison is skipped.
  empty.records = {{bytes(10, 0), 0, 0, true}};
  seed("build", "onlyfree", compact(empty));
}

// Index files of the node target's database, built by the engine.
void node_seeds() {
  for (int count : {3, 40, 300}) {
    scratch_dir dir;
    df_desc d = base(12);
    d.keys[1].compress = 1;
    d.keys[0].name.clear();
    // As 101 is prime, ids are distinct for the first 101 records and then start over, so only the
    // 300-record tree holds repeated ids. The longest name, miller12, fits the 12 bytes.
    for (int i = 0; i < count; ++i)
      d.records.push_back({body(i * 7 % 101, names[i % 8] + std::to_string(i % 13), 12, false)});
    df_write("db", d);
    const int16_t slot = db_open("db", "w", "pw", "e", "r");
    const int16_t all[] = {1, 2};
    // The order matters: a failed open must not reach ix_build, and the index files are read below
    // only after the database has closed.
    if (slot < 0 || ix_build(slot, all, 2, 1) != 1 || db_close(slot) != 1) {
      std::fprintf(stderr, "make_seeds: the node seed build failed\n");
      std::exit(1);
    }
    for (int k = 1; k <= 2; ++k) {
      const bytes ix = read_file("db.i" + std::to_string(k));
      for (uint8_t write = 0; write <= 2; write += 2) {
        builder s;
        // The flag byte that fuzz_node expects in front of the index: bit 0 picks index 2, bit 1
        // asks for inserts. Index 2 with write 2 gives 3, named for example tree40-i2-insert.
        s.raw(bytes(1, static_cast<uint8_t>((k == 2 ? 1 : 0) | write))).raw(ix);
        seed("node",
             "tree" + std::to_string(count) + "-i" + std::to_string(k) +
                 (write ? "-insert" : "-search"),
             s.data());
      }
    }
  }
}

// Shapes of the ranges target: key length, compression, split rule, key
// order, record form, threads, budget and records (read_shape's bytes), then
// key bytes with shared prefixes and runs.
void ranges_seeds() {
  struct shape {
    const char* name;
    uint8_t keylen_less_one, flags, threads, budget;
    uint16_t records;
  };
  const shape shapes[] = {{"short-scattered", 3, 0, 3, 0, 2000},
                          {"packed-scattered", 13, 1, 4, 0, 1500},
                          {"rising-sequential", 7, 2 | 4, 2, 0, 1200},
                          {"falling-file", 9, 1 | 8 | 16, 3, 0, 1500},
                          {"few-keys-streamed", 11, 1 | 12, 5, 2, 2500},
                          {"long-streamed", 159, 1, 4, 2, 600},
                          {"one-byte", 0, 1, 2, 0, 800},
                          {"scattered-sequential", 5, 1 | 2, 3, 0, 2000},
                          {"falling-sequential", 3, 2 | 8, 2, 3, 2200}};
  const std::string keys = "aaaab001zzzzkey-aaab0002yyyyzzzz  ledger";
  for (const shape& h : shapes) {
    builder s;
    // Six header bytes come before the key text. The key length is stored less one, so 159 means
    // 160, and the record count goes high byte first: 2000 becomes 7, 208.
    s.raw(bytes{h.keylen_less_one, h.flags, h.threads, h.budget,
                static_cast<uint8_t>(h.records >> 8), static_cast<uint8_t>(h.records)});
    s.raw(bytes(keys.begin(), keys.end()));
    seed("ranges", h.name, s.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
    return 2;
  }
  // Seeds are written at different points of the run, so a relative DIR is fixed here, before any
  // directory change could alter its meaning.
  out_dir = fs::absolute(argv[1]).string();
  dd_seeds();
  open_seeds();
  build_seeds();
  node_seeds();
  ranges_seeds();
  return 0;
}
