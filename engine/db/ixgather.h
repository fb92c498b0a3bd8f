// The pairs of a walk for fills by ranges, their keys made on several
// threads: the walking thread reads each record's fixed part as the file
// holds it into a part of the records and keeps room for its pairs
// (ixr_next, in record order); helpers make the keys of one part while it
// reads the next. The pairs are the ones the walk would make itself.
//
// Threads: the helpers (dos_thread_start) take slices of a handed-out part
// through its atomic counter; the parts, what was handed out and done, and
// the end are under the crew's lock. A part's raw records and the key slots
// of its records are the helpers' from its hand-out until it is done; the
// walking thread moves the pair arrays (ixr_next growing them, or giving
// them up) only once every part handed out is done. A helper sets its own
// db_cur and ix_cur (thread_local) and reads the slots' field tables.
#pragma once

#include <cstdint>

#include "engine/data/slots.h"
#include "engine/db/ixranges.h"

struct ixg_crew;

// Bytes of raw records a part holds: large enough that handing one out is
// rare beside making its keys, small beside the pairs.
constexpr int32_t ixg_part_bytes = 2 << 20;

// A crew for the walk of db into the pairs keys[i] of the indexes ixs[i]
// (count of them), with up to threads - 1 helpers, in parts of part_bytes
// (at least a record); the walking thread makes the keys itself when no
// helper can start. Null when memory is short or one thread is all there
// is: the walk then makes the keys as it goes.
ixg_crew* ixg_start(db_slot* db, ix_slot* const* ixs, ixr_keys* keys, int16_t count,
                    int16_t threads, int32_t part_bytes);
// The next record: its fixed part as the file holds it (the record length
// of db), at recaddr.
void ixg_add(ixg_crew* c, const uint8_t* fixed, int32_t recaddr);
// Every record's keys made, the helpers joined, the crew freed.
void ixg_end(ixg_crew* c);
