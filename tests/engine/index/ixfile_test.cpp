/*
 * Checks the stored forms of an index file (name, header, compressed keys and node blocks) and the
 * node edits that must keep keys, sizes and cached counts in step with them. Blocks come either
 * from hand-laid bytes or from encoding a node built in memory, and are then compared byte for
 * byte or read back with nd_load. The functions under test work on a current index that they are
 * not handed, so a hand_index has to be set up before they are called. The node pool is shared as
 * well, which is why buffers are released between rounds and the pool is reset around each test.
 * Injected disk and memory failures drive the error paths, where the result code and what is left
 * behind both matter.
 */
#include "engine/index/ixfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/ndpool.h"
#include "platform/dos.h"
#include "tests/engine/index/ixpool_support.h"
#include "tests/support/fixture.h"

namespace {

using kvix::hand_index;
using kvix::hdr_desc;
using kvix::key_of;
using kvix::raw_entry;
using kvtest::bytes;

class IxFileTest : public ::testing::Test {
 protected:
  // The pool outlives a test, and a failed ASSERT returns before the nd_release calls that follow
  // it, so buffers may still be in use when a test ends.
  void SetUp() override { kvix::pool_reset(); }
  void TearDown() override {
    // Faults go first, so that none still armed can reach the pool reset or the next test.
    dos_fault_reset();
    kvix::pool_reset();
  }
  kvtest::scratch_dir dir_;
};

// The name belongs to the caller and goes back through vf_free. A null result becomes "<null>",
// because building a std::string from a null pointer is undefined.
std::string name_of(const char* database, int16_t number) {
  char* n = ix_filename(database, number);
  std::string s = n ? n : "<null>";
  vf_free(n);
  return s;
}

// The number is written in plain decimal with its sign and no padding, down to -32768, the lowest
// int16_t.
TEST_F(IxFileTest, FileNameIsDatabaseDotINumber) {
  const std::string base51(51, 'd');
  const struct {
    std::string database;
    int16_t number;
    std::string expect;
  } cases[] = {
      {"ledger", 3, "ledger.i3"},
      {"ledger", 12, "ledger.i12"},
      {"ledger", 0, "ledger.i0"},
      {"x", -4, "x.i-4"},
      {"x", -32768, "x.i-32768"},
      // No name buffer of fixed size: long database names keep their index files.
      {base51, 12, base51 + ".i12"},
      {base51 + base51, 1, base51 + base51 + ".i1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_of(c.database.c_str(), c.number), c.expect) << c.database;
}

TEST_F(IxFileTest, FileNameOutOfMemoryIsNull) {
  // The 1 picks the next allocation, which is the one for the name.
  dos_fault_fail(dos_op_alloc, 1);
  EXPECT_EQ(ix_filename("ledger", 1), nullptr);
}

TEST_F(IxFileTest, FreshHeaderBytesAndBack) {
  // No root, and a growth point equal to the first node block: the header of an index that has no
  // nodes. In the bytes 1024 becomes 00 04, lowest byte first, and no_addr becomes four FF bytes.
  const ix_header fresh{1, ih_magic_tag, no_addr, 1, no_addr, 1, 1024, 12, 1, 0};
  uint8_t out[ix_header_size];
  ix_header_encode(&fresh, out);
  const bytes expect = {0x01, 0x00, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xFF, 0xFF, 0xFF, 0xFF,
                        0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00,
                        0x00, 0x04, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes(out, out + ix_header_size), expect);

  // Values at the edges of their types, including a key length of -2, must come back unchanged:
  // the decoder does not judge them, ix_read_header does.
  const ix_header odd{1,          ih_magic_tag, 0x12345678, 1, no_addr,
                      0x7FFFFFFF, 512,          -2,         1, static_cast<int32_t>(0x80000001)};
  ix_header_encode(&odd, out);
  ix_header back{};
  ix_header_decode(out, &back);
  EXPECT_EQ(std::memcmp(&odd, &back, sizeof back), 0);
  EXPECT_EQ(out[8], 0x78);
  EXPECT_EQ(out[11], 0x12);
}

// The rows also fix the order of the checks: with tag and version both wrong the answer is
// kv_bad_ixmagic. Version 0x101 has a low byte of 1 and is still refused, so the whole number
// counts.
TEST_F(IxFileTest, ReadHeaderChecksTagVersionAndSizes) {
  // A block must hold two entries of full size. With 8-byte keys that is 12 + 2 * 16 = 44 bytes
  // plain, so 43 fails, and 12 + 2 * 19 = 50 compressed, so 49 fails. The growth point must lie
  // past the 34 header bytes: with 30-byte blocks, block 1 starts at byte 30, inside the header,
  // while block 2 starts at byte 60.
  const struct {
    const char* what;
    // Fields a row does not name keep hdr_desc's defaults, which make a valid header, so a refusal
    // comes from the named fields alone.
    hdr_desc h;
    int length;  // bytes of the file, -1 the whole header
    int16_t expect;
  } cases[] = {
      {"fresh", {}, -1, 1},
      {"wrong tag", {.magic = static_cast<int32_t>(0xCCCCCCCD)}, -1, kv_bad_ixmagic},
      {"wrong tag and version", {.version = 2, .magic = 0}, -1, kv_bad_ixmagic},
      {"version 2", {.version = 2}, -1, kv_bad_ixversion},
      {"version 0x101", {.version = 0x101}, -1, kv_bad_ixversion},
      {"block 2048", {.blksize = 2048}, -1, kv_bad_ixhdr},
      {"block 4", {.blksize = 4}, -1, kv_bad_ixhdr},
      {"block negative", {.blksize = -1024}, -1, kv_bad_ixhdr},
      {"block below two entries", {.blksize = 43, .keylen = 8, .compress = 0}, -1, kv_bad_ixhdr},
      {"block of two entries", {.blksize = 44, .keylen = 8, .compress = 0}, -1, 1},
      {"compressed needs more", {.blksize = 49, .keylen = 8, .compress = 1}, -1, kv_bad_ixhdr},
      {"key length 0", {.keylen = 0}, -1, kv_bad_ixhdr},
      {"growth point on the header", {.end = 0}, -1, kv_bad_ixhdr},
      // A block below 34 bytes leaves block 1 on the header as well.
      {"growth point on a small block's header",
       {.first = 2, .end = 1, .blksize = 30, .keylen = 1},
       -1,
       kv_bad_ixhdr},
      {"small block after its header", {.first = 2, .end = 2, .blksize = 30, .keylen = 1}, -1, 1},
      {"cut short", {}, 33, kv_short},
      {"empty file", {}, 0, kv_short},
  };
  for (const auto& c : cases) {
    bytes file = kvix::header_bytes(c.h);
    if (c.length >= 0) file.resize(static_cast<size_t>(c.length));
    kvtest::write_file("t.i1", file);
    hand_index t("t.i1");
    // A marker value: an accepted header replaces it with the file's root, and a refused one must
    // leave it alone.
    t.ix.ix_root = 77;
    EXPECT_EQ(ix_read_header(), c.expect) << c.what;
    if (c.expect == 1) {
      EXPECT_EQ(t.ix.ix_hdrloaded, 1) << c.what;
      EXPECT_EQ(t.ix.ix_root, no_addr) << c.what;
      // The unary plus makes a plain int, so EXPECT_EQ does not bind a reference to the header
      // field itself.
      EXPECT_EQ(+t.ix.ix_hdr.ih_blksize, c.h.blksize) << c.what;
    } else {
      EXPECT_EQ(t.ix.ix_hdrloaded, 0) << c.what;
      EXPECT_EQ(t.ix.ix_root, 77) << c.what;
    }
  }
}

TEST_F(IxFileTest, ReadHeaderFailedReadIsShort) {
  kvtest::write_file("t.i1", kvix::header_bytes({}));
  hand_index t("t.i1");
  // The file is whole, yet a read that fails gives the same code as a file cut short.
  dos_fault_fail(dos_op_read, 1);
  EXPECT_EQ(ix_read_header(), kv_short);
  EXPECT_EQ(t.ix.ix_hdrloaded, 0);
}

TEST_F(IxFileTest, WriteHeaderStoresRootInPlace) {
  // Two empty nodes fill blocks 1 and 2, so the growth point is 3 and the root set below names a
  // block that exists.
  bytes file = kvix::index_file({.end = 3}, {kvix::node_bytes({}), kvix::node_bytes({})});
  kvtest::write_file("t.i1", file);
  {
    hand_index t("t.i1");
    ASSERT_EQ(ix_read_header(), 1);
    // The new root goes into the slot, and the file bytes at offset 8 show that ix_write_header
    // takes it from there.
    t.ix.ix_root = 2;
    t.ix.ix_hdr.ih_end = 3;
    ASSERT_EQ(ix_write_header(), 1);
  }
  bytes after = kvtest::read_file("t.i1");
  ASSERT_EQ(after.size(), file.size());
  const bytes root = {0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes(after.begin() + 8, after.begin() + 12), root);
  // Nothing but the root changed.
  std::copy(root.begin(), root.end(), file.begin() + 8);
  EXPECT_EQ(after, file);
}

TEST_F(IxFileTest, WriteHeaderFailureIsWriteError) {
  kvtest::write_file("t.i1", kvix::header_bytes({}));
  hand_index t("t.i1");
  ASSERT_EQ(ix_read_header(), 1);
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(ix_write_header(), kv_write);
  // Clears the failure armed above, so that the next error can come from the short write alone.
  dos_fault_reset();
  // Storing 20 of the 34 bytes is a failure too, so the number of bytes written has to be checked
  // and not just an error result.
  dos_fault_short_write(1, 20);
  EXPECT_EQ(ix_write_header(), kv_write);
}

// p bytes are shared with the previous key, l repeats of the first stored byte go before the
// stored part and t repeats of its last byte after it. The counts and the stored length add up to
// the key length: for "AAAB    " that is 0 + 2 + 3 + 3 = 8.
struct counts_case {
  const char* key;
  const char* previous;  // null: first entry
  int16_t p, l, t;
  const char* stored;
};

TEST_F(IxFileTest, CompressionCounts) {
  const counts_case cases[] = {
      {"ABCDXXXY", "ABCDEFGH", 4, 2, 0, "XY"},
      {"AAAB    ", nullptr, 0, 2, 3, "AB "},
      {"ABCDEFGH", "ABCDEFGH", 8, 0, 0, ""},
      {"QQQQQQQQ", nullptr, 0, 7, 0, "Q"},
      {"ABCDEFGZ", "ABCDEFGH", 7, 0, 0, "Z"},
      {"ABCDEFYY", "ABCDEFGH", 6, 1, 0, "Y"},  // two left: no trail
      {"ABCDEXYY", "ABCDEFGH", 5, 0, 1, "XY"},
      {"ABCDEFGH", nullptr, 0, 0, 0, "ABCDEFGH"},
  };
  for (const auto& c : cases) {
    // Starting at -1 exposes a count that nd_compress fails to set.
    int16_t p = -1, l = -1, t = -1;
    const auto* prev = reinterpret_cast<const uint8_t*>(c.previous);
    const auto* key = reinterpret_cast<const uint8_t*>(c.key);
    const int16_t s = nd_compress(key, prev, 8, &p, &l, &t);
    EXPECT_EQ(p, c.p) << c.key;
    EXPECT_EQ(l, c.l) << c.key;
    EXPECT_EQ(t, c.t) << c.key;
    ASSERT_EQ(s, static_cast<int16_t>(std::strlen(c.stored))) << c.key;
    // The stored part is not copied out: it is the stretch of s bytes in the key itself, starting
    // after the prefix and the lead.
    EXPECT_EQ(std::memcmp(key + p + l, c.stored, static_cast<size_t>(s)), 0) << c.key;

    // And the stored form decodes back to the key.
    bytes block(64, 0xEE);
    block[0] = static_cast<uint8_t>(p);
    block[1] = static_cast<uint8_t>(l);
    block[2] = static_cast<uint8_t>(t);
    std::memcpy(block.data() + 3, c.stored, static_cast<size_t>(s));
    // The decoder moves the cursor past what it has read. For ABCDXXXY that is three counts and
    // XY, so it must stop at offset 5, where the child number would follow.
    const uint8_t* cursor = block.data();
    uint8_t out[9] = {};
    ASSERT_EQ(nd_decode_key(&cursor, block.data(), prev, out, 8, 1, 64), 1) << c.key;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), c.key);
    EXPECT_EQ(cursor, block.data() + 3 + s);
  }
}

// A node of the hand-made index with the given keys, sized as it encodes.
struct test_node {
  node_buf node{};
  // The entries of node point into these buffers, so they must live as long as node and keep their
  // length. A copied test_node would still point into the one it was copied from.
  std::vector<bytes> keys;

  test_node(ix_slot* ix, const std::vector<std::string>& texts) {
    node.nd_owner = ix;
    node.nd_next = 5;
    node.nd_prev = no_addr;
    node.nd_size = nd_header_size;
    for (const auto& s : texts) {
      bytes k = key_of(s);
      // Nodes keep a zero byte after the key, outside the key length.
      k.push_back(0);
      keys.push_back(k);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      nd_entry& e = node.nd_entries[i];
      e.nd_key = keys[i].data();
      e.nd_child = static_cast<int32_t>(100 + i);
      // Gives -7, -1007, -2007 and so on: negative and different in several bytes, so a lost sign
      // or swapped bytes would show.
      e.nd_recaddr = static_cast<int32_t>(-7 - static_cast<int32_t>(i) * 1000);
      int16_t s = ix->ix_keylen;
      // Compressed size depends on the key to the left. ABCDXXXY after ABCDEFGH stores 3 counts
      // and 2 bytes, 13 bytes with child and address; without compression it takes 16.
      if (ix->ix_compress)
        s = static_cast<int16_t>(nd_compress(e.nd_key, i ? keys[i - 1].data() : nullptr,
                                             ix->ix_keylen, nullptr, nullptr, nullptr) +
                                 3);
      node.nd_size = static_cast<int16_t>(node.nd_size + s + 8);
    }
    node.nd_count = static_cast<int16_t>(keys.size());
  }
};

TEST_F(IxFileTest, EmptyNodeEncodesAsLinksSizeAndCount) {
  hand_index t("none");
  test_node n(&t.ix, {});
  // Four different bytes, so the expected 04 03 02 01 proves the byte order.
  n.node.nd_next = 0x01020304;
  n.node.nd_prev = no_addr;
  // Ten bytes longer than a 1024-byte block and filled with 0xEE, so a write beyond the encoded
  // bytes can be seen.
  std::vector<uint8_t> buf(1034, 0xEE);
  ASSERT_EQ(nd_encode(&n.node, buf.data()), 1);
  const bytes expect = {0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + 12), expect);
  EXPECT_EQ(buf[12], 0xEE);
}

TEST_F(IxFileTest, CompressedEntryBytes) {
  hand_index t("none", 8, 1);
  test_node n(&t.ix, {"ABCDEFGH", "ABCDXXXY", "ABCDXXXY"});
  // The first entry stores all of its key, 3 + 8 + 8 bytes. The second stores XY, 3 + 2 + 8, and
  // the third equals its neighbour and stores no key bytes, 3 + 0 + 8.
  ASSERT_EQ(n.node.nd_size, 12 + 19 + 13 + 11);
  std::vector<uint8_t> buf(1034, 0xEE);
  ASSERT_EQ(nd_encode(&n.node, buf.data()), 1);
  kvtest::builder expect;
  expect.le32(5).le32(no_addr).le16(55).le16(3);
  expect.raw({0, 0, 0}).raw(key_of("ABCDEFGH")).le32(100).le32(-7);
  expect.raw({4, 2, 0}).raw(key_of("XY")).le32(101).le32(-1007);
  expect.raw({8, 0, 0}).le32(102).le32(-2007);
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + 55), expect.data());
}

TEST_F(IxFileTest, NodesSurviveEncodeAndDecode) {
  // The first key has a lead and a trail, the second equals it and is all prefix, and the last two
  // carry bytes above 0x7F, which a signed char would turn negative.
  const std::vector<std::string> keys = {
      "AAAB    ", "AAAB    ", "AAAC    ",    "ABCDEFGH",
      "ABCDXXXY", "QQQQQQQQ", "\x80QQQQQQZ", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"};
  for (int16_t compress : {0, 1}) {
    hand_index t("none", 8, compress);
    test_node n(&t.ix, keys);
    std::vector<uint8_t> buf(1034, 0);
    ASSERT_EQ(nd_encode(&n.node, buf.data()), 1) << compress;
    // nd_load returns an index into nd_pool, or a negative code. The buffer stays in use until
    // nd_release, so each round gives its own back.
    const int16_t id = nd_load(buf.data());
    ASSERT_GE(id, 0) << compress;
    const node_buf& d = nd_pool[id];
    EXPECT_EQ(d.nd_owner, &t.ix);
    EXPECT_EQ(d.nd_next, 5);
    EXPECT_EQ(d.nd_prev, no_addr);
    EXPECT_EQ(d.nd_size, n.node.nd_size);
    ASSERT_EQ(d.nd_count, static_cast<int16_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(std::memcmp(d.nd_entries[i].nd_key, keys[i].data(), 8), 0) << compress << " " << i;
      EXPECT_EQ(d.nd_entries[i].nd_key[8], 0);
      EXPECT_EQ(d.nd_entries[i].nd_child, n.node.nd_entries[i].nd_child);
      EXPECT_EQ(d.nd_entries[i].nd_recaddr, n.node.nd_entries[i].nd_recaddr);
    }
    nd_release(&nd_pool[id]);
  }
}

TEST_F(IxFileTest, EncodeRefusesWrongSizeAndOverfullNodes) {
  hand_index t("none", 8, 0);
  {
    test_node n(&t.ix, {"ABCDEFGH", "ABCDEFGI"});
    // One more than the entries encode to. The encoder compares its own total with nd_size instead
    // of trusting it.
    n.node.nd_size = static_cast<int16_t>(n.node.nd_size + 1);
    std::vector<uint8_t> buf(1034, 0);
    EXPECT_EQ(nd_encode(&n.node, buf.data()), kv_node_fit);
  }
  // 64 entries of 16 bytes need 1036: the encoder stops at the block's end.
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i) many.push_back("KEY" + std::to_string(10000 + i));
  // Counting from 10000 keeps the digits at five, so the keys are all eight bytes long.
  test_node n(&t.ix, many);
  // The size is right for 64 entries, so the refusal below comes from the end of the block and not
  // from a mismatch.
  ASSERT_EQ(n.node.nd_size, 12 + 64 * 16);
  std::vector<uint8_t> buf(1034, 0xEE);
  EXPECT_EQ(nd_encode(&n.node, buf.data()), kv_node_fit);
  for (size_t i = 1024; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  // One fewer fits exactly: 12 + 63 * 16 = 1020.
  n.node.nd_count = 63;
  n.node.nd_size = 12 + 63 * 16;
  EXPECT_EQ(nd_encode(&n.node, buf.data()), 1);
}

TEST_F(IxFileTest, MalformedBlocksAreRefusedWithNothingLeftInUse) {
  const bytes k8 = key_of("ABCDEFGH");
  auto counts = [](uint8_t p, uint8_t l, uint8_t t, const std::string& stored) {
    // Sized up front: GCC 12 at -O3 falsely flags an insert at the end of a
    // three-byte vector as out of bounds.
    bytes b(3 + stored.size());
    b[0] = p;
    b[1] = l;
    b[2] = t;
    std::copy(stored.begin(), stored.end(), b.begin() + 3);
    return b;
  };
  const raw_entry first{counts(0, 0, 0, "ABCDEFGH")};
  // Block sizes below 1024 put the block's end right where an entry runs
  // over it.
  struct mcase {
    const char* what;
    int16_t compress;
    int16_t blksize;
    bytes block;
  };
  // Cuts or pads with zeros to exactly the block size of the case.
  auto tail = [](bytes b, size_t blksize) {
    b.resize(blksize, 0);
    return b;
  };
  // The sums behind some rows: counts 4 + 3 + 2 exceed the key length of 8. In the 40-byte block
  // the second entry's stored key would run from 34 to 42. In the 52-byte block two entries end at
  // 50, leaving two bytes for three counts. In the 24-byte block the key and child end exactly at
  // 24, with no room for the address. In the last row 63 entries of 16 bytes reach 1020, and the
  // next key would need bytes up to 1028.
  const std::vector<mcase> cases = {
      {"count 129", 1, 1024, kvix::node_bytes({first}, no_addr, no_addr, -1, 129)},
      {"negative count", 1, 1024,
       [&] {
         // Bytes 10 and 11 hold the count, and FF FF reads as -1.
         bytes b = kvix::node_bytes({first});
         b[10] = b[11] = 0xFF;
         return b;
       }()},
      {"counts larger than the key", 1, 1024, kvix::node_bytes({first, {counts(4, 3, 2, "")}})},
      {"prefix without previous key", 1, 1024, kvix::node_bytes({{counts(1, 0, 0, "BCDEFGH")}})},
      {"size not that of the entries", 1, 1024,
       kvix::node_bytes({first}, no_addr, no_addr, 12 + 19 + 1)},
      {"stored bytes past the end", 1, 40,
       tail(kvix::node_bytes({first, {counts(0, 0, 0, "")}}, no_addr, no_addr, -1, -1, 0), 40)},
      {"counts past the end", 1, 52,
       tail(kvix::node_bytes({first, first}, no_addr, no_addr, -1, 3, 0), 52)},
      {"lead with no byte after the counts", 1, 53,
       [&] {
         bytes b = kvix::node_bytes({first, first}, no_addr, no_addr, -1, 3, 0);
         // 50 is 12 + 19 + 19, the end of two full entries. The added counts then end at 53, and a
         // lead of 1 would make a careless decoder read byte 53, one past the block.
         b.resize(50);
         b.insert(b.end(), {1, 1, 0});  // counts end exactly at the block's end
         return b;
       }()},
      {"record address past the end", 0, 24,
       tail(kvix::node_bytes({{k8}}, no_addr, no_addr, -1, -1, 0), 24)},
      {"key past the end", 0, 1024, kvix::node_bytes({}, no_addr, no_addr, 12, 113)},
  };
  for (const auto& c : cases) {
    hand_index t("none", 8, c.compress);
    // The slot's block size sets where the decoder stops, so it has to match the shortened block.
    t.ix.ix_blksize = c.blksize;
    ASSERT_GE(c.block.size(), static_cast<size_t>(c.blksize)) << c.what;
    // The block alone, so that a read past its end shows under the sanitizer.
    std::vector<uint8_t> exact(c.block.begin(), c.block.begin() + c.blksize);
    EXPECT_EQ(nd_load(exact.data()), kv_bad_node) << c.what;
    // The pool buffer that received the entries before the fault must have been given back.
    EXPECT_TRUE(kvix::pool_idle()) << c.what;
  }
}

TEST_F(IxFileTest, CountAbove128IsRefusedBeforeAnyKeyIsRead) {
  hand_index t("none", 1, 0);
  // 112 one-byte entries fill 1020 bytes; a count of 128 reads them all and
  // stops at the 113th, which runs past the block.
  std::vector<raw_entry> entries;
  for (int i = 0; i < 112; ++i) entries.push_back({{static_cast<uint8_t>(i)}, no_addr, i});
  for (int16_t count : {128, 129}) {
    bytes block = kvix::node_bytes(entries, no_addr, no_addr, 1020, count);
    // Also clears the call counts, so the allocation made for count 128 is not counted again for
    // 129.
    dos_fault_reset();
    EXPECT_EQ(nd_load(block.data()), kv_bad_node) << count;
    // The keys go into the buffer's key area, made with the first of them.
    EXPECT_EQ(dos_calls(dos_op_alloc), count == 128 ? 1 : 0) << count;
    EXPECT_TRUE(kvix::pool_idle());
  }
  // The same entries with their true count load, which shows that the count alone caused the
  // refusals above.
  bytes block = kvix::node_bytes(entries, no_addr, no_addr, 1020, 112);
  const int16_t id = nd_load(block.data());
  ASSERT_GE(id, 0);
  EXPECT_EQ(nd_pool[id].nd_count, 112);
  EXPECT_EQ(nd_pool[id].nd_entries[111].nd_recaddr, 111);
}

TEST_F(IxFileTest, DecodeOutOfKeyMemoryFreesEverything) {
  hand_index t("none", 8, 1);
  test_node n(&t.ix, {"ABCDEFGH", "ABCDXXXY", "ABCDXXXZ"});
  std::vector<uint8_t> buf(1034, 0);
  ASSERT_EQ(nd_encode(&n.node, buf.data()), 1);
  // The buffer's key area, made with the first key.
  dos_fault_fail(dos_op_alloc, 1);
  // The block is sound, so the answer must name the memory and not a bad node.
  EXPECT_EQ(nd_load(buf.data()), kv_no_mem);
  EXPECT_TRUE(kvix::pool_idle());
}

TEST_F(IxFileTest, HeapKeyBlocksEndInAZeroByteAndAreNullWithoutMemory) {
  uint8_t* a = nd_key_alloc(8);
  ASSERT_NE(a, nullptr);
  // A block for 8 key bytes has a ninth, already zero when it is handed out.
  EXPECT_EQ(a[8], 0);
  nd_key_free(a, 8);
  // Freeing null must be harmless, and a negative length gives null instead of a block.
  nd_key_free(nullptr, 8);
  EXPECT_EQ(nd_key_alloc(-1), nullptr);
  dos_fault_fail(dos_op_alloc, 1);
  EXPECT_EQ(nd_key_alloc(8), nullptr);
}

TEST_F(IxFileTest, InsertOutOfKeyMemoryIsNoMemAndLeavesTheNode) {
  hand_index t("none", 8, 1);
  node_buf* b = nd_get();
  ASSERT_NE(b, nullptr);
  const bytes k = key_of("ABCDEFGH");
  // The first key of a buffer without a key area makes one.
  dos_fault_fail(dos_op_alloc, 1, true);
  // The key memory has to be secured before count, size or dirty flag change. Otherwise the node
  // would list an entry without a key, or be written for a change that never happened.
  EXPECT_EQ(nd_insert(b, 0, k.data(), no_addr, 1), kv_no_mem);
  EXPECT_EQ(b->nd_count, 0);
  EXPECT_EQ(b->nd_size, nd_header_size);
  EXPECT_EQ(b->nd_dirty, 0);
  dos_fault_reset();
  EXPECT_EQ(nd_insert(b, 0, k.data(), no_addr, 1), 1);
  nd_release(b);
}

TEST_F(IxFileTest, KeysStayApartWhenABufferTurnsToALongerKey) {
  // Makes a different key for each i used here: the letter follows i % 26 and the first character
  // i / 26, so with length 4, 1 gives 0bbb and 27 gives 1bbb.
  auto key_text = [](int i, int length) {
    std::string s(static_cast<size_t>(length), static_cast<char>('a' + i % 26));
    s[0] = static_cast<char>('0' + i / 26);
    return s;
  };
  node_buf* b = nullptr;
  // Lengths go up, down and up again, because a buffer keeps its place in the pool while the room
  // a key needs changes with the index.
  for (int16_t keylen : {4, 16, 4, 40}) {
    hand_index t("none", keylen, 0);
    b = nd_get();
    ASSERT_EQ(b, &nd_pool[0]) << keylen;  // the same buffer every time
    // An uncompressed entry takes keylen + 8 bytes, so these counts stay inside a block: 83
    // entries at length 4, 41 at 16 and 20 at 40.
    const int n = 1000 / (keylen + 8);
    for (int i = 0; i < n; ++i) {
      const bytes k = key_of(key_text(i, keylen));
      ASSERT_EQ(nd_insert(b, static_cast<int16_t>(i), k.data(), no_addr, i), 1) << keylen;
    }
    // Some keys given back and taken again, in another order.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(nd_delete(b, 2), 1);
    // Deleting at 2 five times removed the old entries 2 to 6, since the later ones move down.
    // This puts the same keys back in their places.
    for (int i = 2; i < 7; ++i) {
      const bytes k = key_of(key_text(i, keylen));
      ASSERT_EQ(nd_insert(b, static_cast<int16_t>(i), k.data(), no_addr, i), 1) << keylen;
    }
    for (int i = 0; i < n; ++i) {
      const uint8_t* key = b->nd_entries[i].nd_key;
      // The zero byte is compared as well, so a neighbour's key that overlaps by a single byte is
      // noticed.
      EXPECT_EQ(bytes(key, key + keylen + 1), key_of(key_text(i, keylen) + '\0'))
          << keylen << " " << i;
    }
    nd_release(b);
  }
}

// The counts an entry caches must be the ones a fresh count gives against
// its left neighbour, nd_size the encoded size, and the encoded bytes those
// of the same node with nothing cached.
void expect_counts_current(const node_buf& node, const std::string& where) {
  // Key length comes from the current index, so node has to belong to it. The index must be
  // compressed, as the sizes below include the counts.
  const int16_t keylen = ix_cur->ix_keylen;
  int32_t size = nd_header_size;
  for (int16_t i = 0; i < node.nd_count; ++i) {
    const nd_entry& e = node.nd_entries[i];
    int16_t p, l, t;
    const int16_t s =
        nd_compress(e.nd_key, i ? node.nd_entries[i - 1].nd_key : nullptr, keylen, &p, &l, &t);
    // 11 is three count bytes plus four each for child and address.
    size += s + 11;
    ASSERT_EQ(e.nd_counted, 1) << where << " entry " << i;
    EXPECT_EQ(e.nd_prefix, p) << where << " entry " << i;
    EXPECT_EQ(e.nd_lead, l) << where << " entry " << i;
    EXPECT_EQ(e.nd_trail, t) << where << " entry " << i;
  }
  EXPECT_EQ(node.nd_size, size) << where;
  // The copy's nd_key pointers still refer to node's own keys, so it is encoded here but never
  // released.
  node_buf bare = node;
  for (nd_entry& e : bare.nd_entries) e.nd_counted = 0;
  nd_image_drop(&bare);
  // Both buffers start as zeros, so comparing them whole also covers the bytes past the encoded
  // node.
  std::vector<uint8_t> a(1034, 0), b(1034, 0);
  ASSERT_EQ(nd_encode(&node, a.data()), 1) << where;
  ASSERT_EQ(nd_encode(&bare, b.data()), 1) << where;
  EXPECT_EQ(a, b) << where;
}

TEST_F(IxFileTest, DecodedCountsAreThoseOfAFreshCountEvenWhenTheBlockHeldOthers) {
  auto entry = [](uint8_t p, uint8_t l, uint8_t t, const std::string& stored) {
    bytes b = {p, l, t};
    b.insert(b.end(), stored.begin(), stored.end());
    return raw_entry{b};
  };
  // ABBBCDDD after ABCDEFGH counts as 2, 1, 2 with BCD stored; AAAAAAAA
  // first in a node as 0, 7, 0 with one A. Other counts decode to the same
  // keys.
  const raw_entry first = entry(0, 0, 0, "ABCDEFGH");
  struct dcase {
    const char* what;
    std::vector<raw_entry> entries;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> abbb = {"ABCDEFGH", "ABBBCDDD", "ABBBCDDD"};
  // Different counts can spell one key: 1, 2, 2 with BCD is A + BB + BCD + DD, and 2, 1, 1 with
  // BCDD is AB + B + BCDD + D, both ABBBCDDD. An entry of 8, 0, 0 repeats the key before it.
  const std::vector<dcase> cases = {
      {"as counted", {first, entry(2, 1, 2, "BCD"), entry(8, 0, 0, "")}, abbb},
      {"shorter prefix", {first, entry(1, 2, 2, "BCD"), entry(8, 0, 0, "")}, abbb},
      {"no prefix", {first, entry(0, 0, 2, "ABBBCD"), entry(8, 0, 0, "")}, abbb},
      {"shorter lead", {first, entry(2, 0, 2, "BBCD"), entry(8, 0, 0, "")}, abbb},
      {"shorter trail", {first, entry(2, 1, 1, "BCDD"), entry(8, 0, 0, "")}, abbb},
      {"nothing compressed", {first, entry(0, 0, 0, "ABBBCDDD"), entry(0, 0, 0, "ABBBCDDD")}, abbb},
      {"equal bytes as counted", {entry(0, 7, 0, "A")}, {"AAAAAAAA"}},
      {"equal bytes as a trail", {entry(0, 0, 7, "A")}, {"AAAAAAAA"}},
      {"equal bytes with a trail after the lead", {entry(0, 6, 1, "A")}, {"AAAAAAAA"}},
      // Nothing stored: the lead repeats the child's first byte, the trail
      // the trail count itself.
      {"trail with nothing stored", {entry(0, 7, 1, "")}, {std::string(7, '\xFF') + '\x01'}},
  };
  for (const auto& c : cases) {
    hand_index t("none", 8, 1);
    const bytes block = kvix::node_bytes(c.entries);
    const int16_t id = nd_load(block.data());
    ASSERT_GE(id, 0) << c.what;
    node_buf& n = nd_pool[id];
    ASSERT_EQ(n.nd_count, static_cast<int16_t>(c.keys.size())) << c.what;
    // Adds up the size from fresh counts over the decoded keys and takes nothing from the block's
    // own nd_size.
    int16_t size = nd_header_size;
    for (int16_t i = 0; i < n.nd_count; ++i) {
      const uint8_t* k = n.nd_entries[i].nd_key;
      EXPECT_EQ(bytes(k, k + 8), key_of(c.keys[static_cast<size_t>(i)])) << c.what;
      size = static_cast<int16_t>(
          size + 11 +
          nd_compress(k, i ? n.nd_entries[i - 1].nd_key : nullptr, 8, nullptr, nullptr, nullptr));
    }
    // A block written with other counts is longer than its node encodes to;
    // the node takes the size it will be written with, so it encodes.
    EXPECT_EQ(n.nd_size, size) << c.what;
    std::vector<uint8_t> out(1024 + 10);
    EXPECT_EQ(nd_encode(&n, out.data()), 1) << c.what;
    expect_counts_current(n, c.what);
    nd_release(&n);
  }
}

TEST_F(IxFileTest, CachedCountsFollowInsertsDeletesKeyChangesAndSplits) {
  hand_index t("none", 8, 1);
  // A fixed seed repeats the same steps on each run, so the step number in a failure message leads
  // back to the same state.
  std::mt19937 rng(11);
  // Few distinct bytes, so prefixes, leads and trails of every length occur.
  auto random_key = [&] {
    // A is listed twice and so comes up half of the time, which makes runs and shared prefixes
    // more frequent.
    static const char alphabet[] = "AAB ";
    std::string s(8, ' ');
    for (char& ch : s) ch = alphabet[rng() % 4];
    return key_of(s);
  };
  node_buf* a = nd_get();
  ASSERT_NE(a, nullptr);
  for (int step = 0; step < 1500; ++step) {
    const int16_t count = a->nd_count;
    const unsigned op = rng() % 4;
    const std::string where = "step " + std::to_string(step) + " op " + std::to_string(op);
    // An entry takes at most 19 bytes, so 45 of them need 12 + 45 * 19 = 867 and an insert always
    // has room. An empty node always gets an insert, which keeps the modulo by count below from
    // dividing by zero.
    if (count < 45 && (op <= 1 || count == 0)) {
      const bytes k = random_key();
      const auto at = static_cast<int16_t>(rng() % (count + 1));
      ASSERT_EQ(nd_insert(a, at, k.data(), no_addr, step), 1) << where;
    } else if (op == 2) {
      ASSERT_EQ(nd_delete(a, static_cast<int16_t>(rng() % count)), 1) << where;
    } else {
      const bytes k = random_key();
      // A new key changes the entry's own counts and also those of its right neighbour, whose
      // prefix is measured against it.
      nd_set_entry(a, static_cast<int16_t>(rng() % count), k.data(), step);
    }
    expect_counts_current(*a, where);
    // An ASSERT inside the helper leaves just the helper, so without this the loop would go on
    // with a broken node.
    if (HasFailure()) return;
  }
  // A split moves the upper entries one by one to the front of a new node.
  node_buf* b = nd_get();
  ASSERT_NE(b, nullptr);
  // The entry that becomes first in b loses its left neighbour, so its prefix must be counted anew
  // as 0, and both sizes have to follow.
  ASSERT_EQ(nd_move_upper(a, b, static_cast<int16_t>(a->nd_count / 2)), 1);
  ASSERT_GT(b->nd_count, 0);
  expect_counts_current(*a, "left half");
  expect_counts_current(*b, "right half");
  nd_release(b);
  nd_release(a);
}

// A node read from its block and given one entry is written by splicing the
// entry into the old bytes; that must give the bytes of a full encode,
// wherever the entry goes and whether or not the index is compressed.
TEST_F(IxFileTest, OneInsertIntoAReadNodeEncodesAsAFullEncode) {
  const std::vector<std::string> keys = {"AAAAAAAB", "AAAABBBB", "AAAABBBC",
                                         "ABCCCCCC", "ABCDDDDD", "BBBBBBBB"};
  for (int16_t compress : {0, 1})
    for (int16_t at : {0, 1, 3, 6}) {
      const std::string where =
          "compress " + std::to_string(compress) + " at " + std::to_string(at);
      hand_index t("none", 8, compress);
      node_buf* made = nd_get();
      ASSERT_NE(made, nullptr);
      for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(nd_insert(made, static_cast<int16_t>(i), key_of(keys[i]).data(), no_addr,
                            static_cast<int32_t>(i)),
                  1);
      std::vector<uint8_t> block(1034, 0);
      ASSERT_EQ(nd_encode(made, block.data()), 1);
      nd_release(made);

      const int16_t id = nd_load(block.data());
      ASSERT_GE(id, 0) << where;
      node_buf& n = nd_pool[id];
      // Positions 0 and 3 put the key out of order on purpose or not, nd_insert takes the position
      // as given, and only the bytes are compared here. Position 6 is the end of the node.
      ASSERT_EQ(nd_insert(&n, at, key_of(at == 6 ? "BBBBBBBC" : "AAAABBBB").data(), no_addr, 99),
                1);
      EXPECT_GE(n.nd_imgsize, 0) << where;  // kept, so the splice is what is checked
      // Dropping the kept block bytes from a copy forces the full encode that the splice is
      // measured against.
      node_buf bare = n;
      nd_image_drop(&bare);
      std::vector<uint8_t> spliced(1034, 0), full(1034, 0);
      ASSERT_EQ(nd_encode(&n, spliced.data()), 1) << where;
      ASSERT_EQ(nd_encode(&bare, full.data()), 1) << where;
      EXPECT_EQ(spliced, full) << where;
      // A second change is beyond a splice: the node is encoded whole.
      ASSERT_EQ(nd_insert(&n, 0, key_of("AAAAAAAA").data(), no_addr, 100), 1);
      // A negative nd_imgsize means that no old block bytes are kept.
      EXPECT_LT(n.nd_imgsize, 0) << where;
      nd_release(&n);
    }
}

TEST_F(IxFileTest, KeysOfEveryLengthSurviveEncodeAndDecode) {
  std::mt19937 rng(7);
  for (int16_t compress : {0, 1}) {
    for (int16_t keylen : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 24, 33, 160}) {
      const std::string what = std::to_string(compress) + " " + std::to_string(keylen);
      hand_index t("none", keylen, compress);
      node_buf* b = nd_get();
      ASSERT_NE(b, nullptr);
      // Runs of equal bytes and keys that share a part with the one before,
      // so that prefixes, leads, trails and stored parts of every length
      // from 0 to the key length occur.
      std::vector<bytes> keys;
      bytes k(static_cast<size_t>(keylen), 'A');
      // Leaves room for the largest possible entry, three counts, the whole key and 8 bytes, so
      // the insert cannot fail for lack of space. At length 160 that is 171 bytes, and the loop
      // goes on while nd_size is 853 or less.
      while (b->nd_count < nd_max_entries && b->nd_size + keylen + 11 <= 1024) {
        // Bytes before from stay as in the previous key and become the shared prefix. When from
        // equals the key length, the key is an exact repeat.
        const size_t from = rng() % (k.size() + 1);
        const uint8_t fill = static_cast<uint8_t>("AB \xFF"[rng() % 4]);
        // One byte in three is drawn afresh and the others take the fill, which yields runs broken
        // at random places.
        for (size_t i = from; i < k.size(); ++i)
          k[i] = rng() % 3 == 0 ? static_cast<uint8_t>("AB \xFF"[rng() % 4]) : fill;
        ASSERT_EQ(nd_insert(b, b->nd_count, k.data(), no_addr, b->nd_count), 1) << what;
        keys.push_back(k);
      }
      std::vector<uint8_t> buf(1034, 0);
      ASSERT_EQ(nd_encode(b, buf.data()), 1) << what;
      const int16_t id = nd_load(buf.data());
      ASSERT_GE(id, 0) << what;
      const node_buf& d = nd_pool[id];
      ASSERT_EQ(d.nd_count, static_cast<int16_t>(keys.size())) << what;
      for (size_t i = 0; i < keys.size(); ++i) {
        const uint8_t* key = d.nd_entries[i].nd_key;
        EXPECT_EQ(bytes(key, key + keylen), keys[i]) << what << " entry " << i;
        // Checked at every length, since the zero byte sits right behind the key and moves with
        // keylen.
        EXPECT_EQ(key[keylen], 0) << what << " entry " << i;
      }
      nd_release(&nd_pool[id]);
      nd_release(b);
    }
  }
}

// The codec fills the buffer and keys it is given: with no pool buffer to be
// had and every allocation failing, a sound block still decodes and a bad
// one is only ever -223.
TEST_F(IxFileTest, DecodeTakesNothingFromThePoolOrTheHeap) {
  hand_index t("none", 8, 1);
  for (int16_t i = 0; i < nd_pool_size; ++i) {
    node_buf* b = nd_get();
    ASSERT_NE(b, nullptr);
    b->nd_dirty = 1;  // its block number is not a node block: no write-back
  }
  test_node n(&t.ix, {"ABCDEFGH", "ABCDXXXY", "ABCDXXXZ"});
  std::vector<uint8_t> buf(1034, 0);
  ASSERT_EQ(nd_encode(&n.node, buf.data()), 1);
  // The dots are placeholders: their nine-byte buffers are the key memory that nd_decode writes
  // into, one for each entry of the block.
  test_node into(&t.ix, {"........", "........", "........"});
  dos_fault_fail(dos_op_alloc, 1, true);
  // Reads just the count, so a caller can learn how many key buffers to supply before decoding.
  ASSERT_EQ(nd_block_count(buf.data(), 8, 1024), 3);
  ASSERT_EQ(nd_decode(&into.node, buf.data(), 8, 1024, true), 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(into.keys[static_cast<size_t>(i)], n.keys[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(into.node.nd_size, n.node.nd_size);
  // Byte 8 is the low byte of nd_size. The size is 12 + 19 + 13 + 12 = 56, so adding one gives 57
  // without a carry.
  buf[8] = static_cast<uint8_t>(buf[8] + 1);  // nd_size off by one
  EXPECT_EQ(nd_decode(&into.node, buf.data(), 8, 1024, true), kv_bad_node);
  dos_fault_reset();
}

TEST_F(IxFileTest, DecodeWithoutAFreeBufferIsNoNode) {
  hand_index t("none", 8, 0);
  // Every buffer holds a dirty node that cannot be written: its block number
  // is not a node block.
  for (int16_t i = 0; i < nd_pool_size; ++i) {
    node_buf* b = nd_get();
    ASSERT_NE(b, nullptr);
    b->nd_dirty = 1;
  }
  // An empty node is valid, so the lack of a buffer is the one reason left for a refusal.
  bytes block = kvix::node_bytes({});
  EXPECT_EQ(nd_load(block.data()), kv_no_node);
}

}  // namespace
