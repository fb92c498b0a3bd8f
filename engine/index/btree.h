// B-tree search and insert on the current index.
//
// The tree is sorted on (key, record address): keys compared as unsigned
// bytes, record addresses as signed 32-bit numbers. Level 0 is the root; all
// leaves are at one level; at most 8 levels.
#pragma once

#include <cstdint>

#include "engine/index/ixfile.h"

// Per thread, as the selections are. ix_build_mode: set by a build around
// its search and insert of a pair, into a file nothing else reads until it
// is complete (the search reads blocks in place, a split of a level's last
// node is made in that node).
extern thread_local int16_t ix_build_mode;
extern thread_local int16_t ix_stepping;

// Out-parameters may be null.
int16_t nd_search(const uint8_t* key, int32_t recaddr, const node_buf* node, int16_t* position,
                  int32_t* child, uint8_t** key_ref, int32_t* recaddr_out);
// How ix_search_level searches a node that no pool buffer holds: read into
// the pool, or where it lies in its cached block (a build's search for a
// whole pair; position, child and recaddr_out set, key_ref null), falling
// back to the pool when the block cannot be searched there.
enum class ix_node_search : int16_t { pool, in_block };
// Out-parameters may be null, but for what in_block needs.
int16_t ix_search_level(int32_t block, const uint8_t* key, int32_t recaddr, int16_t level,
                        ix_node_search how, int16_t* position, int32_t* child, uint8_t** key_ref,
                        int32_t* recaddr_out);
// A status (0 and above) or a code (below 0); sets the current
// position (ix_level, ix_pos, ix_recaddr, ix_status, ix_path). A record
// address of no_addr compares keys only and ends on the leftmost equal key.
int16_t ix_search(const uint8_t* key, int32_t recaddr);
// Inserts at the position left by the ix_search for the same pair; ix_pos
// follows the new entry across splits. 1 or a negative code; -301 when no
// search has left a position. The caller holds the update lock: without it
// the pool trusts no cached node, and a split would re-read its own
// overfull node.
int16_t ix_insert(const uint8_t* key, int32_t recaddr);

// Entry changes keep nd_size equal to the encoded size and set nd_dirty.
// nd_insert: 1, -313 (no memory for the key copy), -320 (no free entry slot,
// only on a node whose block lied about its size), -223 (position outside
// 0..nd_count). nd_delete: 1, or -223 for a position outside the entries.
int16_t nd_insert(node_buf* node, int16_t position, const uint8_t* key, int32_t child,
                  int32_t recaddr);
int16_t nd_delete(node_buf* node, int16_t position);
void nd_set_entry(node_buf* node, int16_t position, const uint8_t* key, int32_t recaddr);
int16_t nd_find_child(const node_buf* node, int32_t block);
int16_t nd_entry_size(const uint8_t* key, const uint8_t* previous);
void nd_size_delta(node_buf* node, int16_t position, int16_t sign);

int16_t ix_fix_parent(int16_t level);
int16_t ix_split(int16_t level, int16_t position);
int16_t nd_move_upper(node_buf* source, node_buf* target, int16_t position);
int16_t ix_insert_parent(int16_t level, const uint8_t* right_key, int32_t right_recaddr,
                         int32_t right_block, const uint8_t* left_key, int32_t left_recaddr,
                         int32_t left_block);
