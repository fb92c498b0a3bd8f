// The index side of the database check: one index file read block by block
// through the file layer and the node codec (never through the node pool, so
// nothing is cached or written), its tree checked level by level, and its
// leaf entries compared with the records of the data file.
//
// Checked: the header (tag, version, block size, key length against the key
// descriptor, first and end block), every node on every level (inside the
// file and below ih_end, reached once, decodable, nd_size equal to its
// entries, not empty, links both ways, the root alone on its level), order of
// (key, record address) along each level, leaves and inner nodes not mixed,
// inner entries naming the next level's nodes in order with a copy of each
// one's first pair, at most 8 levels, the free chain (inside the file, no
// loop, no node of the tree), and, with compare set, exactly one entry per
// record in use carrying the key built from that record. Also with compare,
// equal keys in a unique index are a note (calls_for 0) with their count: a
// unique key never refused them, and stored files hold them.
#pragma once

#include <cstdint>

#include "engine/data/dbcheck.h"

struct ix_check_info {
  int16_t exists;  // the file could be opened
  int16_t why;     // else the reason (platform/dos.h's dos_err_*)
  int32_t bytes;   // size of the file
  int16_t depth;   // levels, 0 for an empty tree
  int32_t nodes;
  int32_t leaves;
  int32_t entries;  // entries on the leaf level
};

// Index k of an open database (slot). Returns 0 (sound), ck_rebuild (the
// findings have been reported), or a negative code when the check could not
// run: -214 no index k, -313 no memory, -132 no handle left to open the
// index file, or a code of reading the data file.
// leaf, when set, is called with context and the record address of every
// leaf entry in tree order (also on a tree that turns out unsound: the
// caller looks at the result before trusting them).
using ix_leaf_fn = void (*)(void* context, int32_t recaddr);
int16_t ix_check(int16_t slot, int16_t k, int16_t compare, ck_report_fn report, void* context,
                 db_progress_fn progress, void* progress_context, ix_leaf_fn leaf,
                 ix_check_info* info);
