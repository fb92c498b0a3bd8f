// Node decoder target: the input is a flag byte and an index file of a fixed
// small database. Searches read the blocks through the node pool and the
// codec; with the write flag, inserts split and rewrite what they read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbcreate.h"
#include "engine/db/dbopen.h"
#include "engine/index/btree.h"
#include "engine/index/ixfile.h"
#include "engine/index/ndblock.h"
#include "engine/index/ndpool.h"
#include "tests/engine/index/ix_walk.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kvfuzz {

// id l (row 1, offset 0), name c 12 (row 2, offset 4): index 1 on id, plain
// 4-byte keys; index 2 on name and id, compressed 16-byte keys.
const char* const node_dd = "id l\nname c 12\nkeys\n1: id\ncy byname 2: name id\n";

namespace {

constexpr int inserts = 40;

// A record in memory form.
struct probe_record {
  uint8_t b[16];
};

probe_record record_of(int32_t id, const char* name) {
  probe_record r{};
  std::memcpy(r.b, &id, 4);
  std::memset(r.b + 4, ' ', 12);
  std::memcpy(r.b + 4, name, std::min<size_t>(std::strlen(name), 12));
  return r;
}

const char* const names[] = {"", "adams", "brown", "miller", "zeta", "\xff\xff\xff", "a", "mm"};

// The bytes of the fixed database, made once by creation itself.
const bytes& pristine_dat() {
  static bytes dat;
  if (dat.empty()) {
    put_file("f.dd", reinterpret_cast<const uint8_t*>(node_dd), std::strlen(node_dd));
    if (db_create("db", "i", "f", "pw") == 1) dat = get_file("db.dat");
    std::remove("db.i1");
    std::remove("f.dd");
  }
  return dat;
}

// Whether the tree in the file is one inserts must keep sound: sound itself,
// nothing on the free chain, and every block in use below the growth point.
bool insertable(const std::string& file, int16_t keylen, size_t* entries) {
  // The walker reads only what the engine would open (the descriptor's key
  // length, whole blocks of 1024 bytes), and takes nodes only from ih_first
  // on, which the engine never reads: it must be the value a fresh file has.
  const kvtest::walk_header h = kvtest::walk_read_header(kvtest::read_file(file));
  if (h.keylen != keylen || h.blksize != 1024 || (h.compress & ~1) != 0 || h.first != 1)
    return false;
  kvtest::walk_result w = kvtest::ix_walk(file);
  if (!w.error.empty() || w.hdr.free != 0 || w.hdr.blksize != 1024) return false;
  for (const auto& level : w.levels)
    for (const auto& n : level)
      if (n.block >= w.hdr.end) return false;
  *entries = w.leaf_entries().size();
  return true;
}

// A build searches and fills blocks where they lie in the cache: for every
// probe, the in-block search (without hints, then with the hints it leaves)
// must find what the search of the decoded node finds, and an insert in the
// block must give the bytes the pool's insert and encoding give, for a block
// the decoder took as it stands. Any block at all must be read safely.
const char* compare_in_block(const uint8_t* block, node_buf* node) {
  ix_slot* ix = ix_cur;
  // Halving and reading in turn find the same entry only in a sorted node.
  for (int16_t j = 1; node != nullptr && j < node->nd_count; ++j) {
    const nd_entry& a = node->nd_entries[j - 1];
    const nd_entry& b = node->nd_entries[j];
    const int d = ix_compare(a.nd_key, b.nd_key, ix->ix_keylen);
    if (d > 0 || (d == 0 && a.nd_recaddr >= b.nd_recaddr)) node = nullptr;
  }
  std::vector<uint8_t> hints(static_cast<size_t>(nd_hints_size(ix->ix_keylen)), 0);
  uint8_t key[nd_max_blksize + 1] = {};
  for (int i = 0; i < 12; ++i) {
    const probe_record rec = record_of(i * 11 - 20, names[i % 8]);
    ix_put_key(rec.b, key, 1);
    const int32_t addr = i % 3 == 0 ? no_addr : 0x100 * i - 0x300;
    int16_t bpos = 0;
    int32_t bchild = 0, baddr = 0;
    nd_block_hit hit;
    for (int round = 0; round < 2; ++round) {
      const int16_t bs = nd_block_search(ix, block, ix->ix_compress ? hints.data() : nullptr, key,
                                         addr, &bpos, &bchild, &baddr, &hit);
      if (node == nullptr) continue;
      int16_t pos = 0;
      int32_t child = 0, raddr = 0;
      const int16_t s = nd_search(key, addr, node, &pos, &child, nullptr, &raddr);
      if (bs != s || bpos != pos || bchild != child || baddr != raddr)
        return "the in-block search and the node search disagree";
    }
    if (node == nullptr || node->nd_imgsize < 0 || addr == no_addr) continue;
    // The pool's way on a copy of the node, the block's way on a copy of it.
    uint8_t copy[nd_max_blksize];
    std::memcpy(copy, block, sizeof copy);
    if (nd_block_insert(ix, copy, ix->ix_compress ? hints.data() : nullptr, &hit, key, addr) != 1)
      continue;
    if (nd_insert(node, bpos, key, no_addr, addr) != 1)
      return "the pool refused an insert that fit";
    uint8_t encoded[nd_max_blksize + 10] = {};
    const int16_t e = nd_encode(node, encoded);
    const size_t n = static_cast<size_t>(ix_get16(copy + 8));
    if (e != 1 || node->nd_size != static_cast<int16_t>(n) || std::memcmp(encoded, copy, n) != 0)
      return "an insert in the block gave other bytes than the pool's";
    return nullptr;  // the node holds the new entry now
  }
  return nullptr;
}

// Decodes the input's first node block straight, whatever the header says.
const char* decode_first_block(const bytes& file, int16_t slot, int16_t k) {
  if (db_ready_ix(slot, k) != 1) return nullptr;
  uint8_t block[nd_max_blksize] = {};
  const size_t at = static_cast<size_t>(ix_cur->ix_blksize);
  if (at < file.size())
    std::memcpy(block, file.data() + at, std::min<size_t>(file.size() - at, sizeof block));
  const int16_t id = nd_load(block);
  trace("nd_load", id);
  const char* problem = nullptr;
  if (id >= 0) {
    node_buf* node = &nd_pool[id];
    const bool sound = node->nd_count >= 0 && node->nd_count <= nd_max_entries;
    if (!sound) problem = "a decoded node with an impossible count";
    if (problem == nullptr) problem = compare_in_block(block, node);
    nd_release(node);
  } else if (id != kv_bad_node && id != kv_no_node && id != kv_no_mem) {
    problem = "nd_load gave an unknown code";
  } else {
    problem = compare_in_block(block, nullptr);
  }
  ix_unselect();
  db_unselect();
  return problem;
}

const char* search_all(int16_t slot, int16_t k) {
  for (int i = 0; i < 16; ++i) {
    const probe_record rec = record_of(i * 7 - 3, names[i % 8]);
    const int16_t r = ix_find(slot, k, rec.b);
    if (i < 2) trace("ix_find", r);
    if (r == -1 || r > 4) return "a search gave a status outside its codes";
  }
  return nullptr;
}

// Inserts as the build does, under the exclusive open's lock. The number of
// entries that went in, or -1 when one failed.
int insert_some(int16_t slot, int16_t k) {
  for (int i = 0; i < inserts; ++i) {
    if (db_ready_ix(slot, k) != 1) return -1;
    const probe_record rec = record_of(i * 37 % 101, names[i % 8]);
    ix_put_key(rec.b, ix_cur->ix_keybuf, 1);
    const int32_t addr = 0x70000000 + i;
    const int16_t s = ix_search(ix_cur->ix_keybuf, addr);
    trace("ix_search", s);
    if (s < -1) return -1;
    const int16_t r = ix_insert(ix_cur->ix_keybuf, addr);
    trace("ix_insert", r);
    if (r != 1) return -1;
  }
  return inserts;
}

}  // namespace

const char* fuzz_node(const uint8_t* data, size_t size) {
  begin_input();
  if (size < 1) return end_input();
  const bool second = data[0] & 1;
  const bool write = data[0] & 2;
  const int16_t k = second ? 2 : 1;
  const std::string ixname = second ? "db.i2" : "db.i1";
  const bytes file(data + 1, data + size);
  const bytes& dat = pristine_dat();
  if (dat.empty()) {
    end_input();
    return "the fixed database could not be made";
  }
  put_file("db.dat", dat);
  put_file(ixname, file);
  size_t before = 0;
  const bool check_tree = write && insertable(ixname, second ? 16 : 4, &before);

  const char* problem = nullptr;
  const int16_t slot = db_open("db", write ? "w" : "r", "pw", write ? "e" : "s", "r");
  trace("db_open", slot);
  if (slot < 0) {
    problem = "the fixed database does not open";
  } else {
    problem = decode_first_block(file, slot, k);
    if (problem == nullptr) problem = search_all(slot, k);
    int inserted = -1;
    if (problem == nullptr && write) inserted = insert_some(slot, k);
    trace("inserted", inserted);
    const int16_t closed = db_close(slot);
    trace("db_close", closed);
    if (problem == nullptr && check_tree && inserted == inserts) {
      if (closed != 1) problem = "a sound tree did not close after inserts";
      kvtest::walk_result w = kvtest::ix_walk(ixname);
      if (problem == nullptr && !w.error.empty()) problem = "inserts broke a sound tree";
      if (problem == nullptr && w.leaf_entries().size() != before + inserts)
        problem = "inserts lost or doubled entries";
    }
  }
  if (problem == nullptr && tail(get_file("db.dat"), 102) != tail(dat, 102))
    problem = "the data file changed beyond its header";
  const char* left = end_input();
  return problem ? problem : left;
}

}  // namespace kvfuzz
