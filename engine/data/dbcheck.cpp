/*
 * Walks a data file block by block from dh_begin, judges each header against the file size and the
 * file header, and turns what it finds into messages and a mask of needed actions. db_walk asks
 * db_judge about each position, reads the body and calls the visitor; db_check runs the walk
 * without a visitor and compares its counts with the header's. The current database is shared
 * state: db_select sets db_cur, and the code after it works on that. The reader functions fetch
 * larger pieces of the file for callers that judge headers through db_header_bytes.
 */
#include "engine/data/dbcheck.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/storage/assert.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"

namespace {

// Counted in blocks, records and free ones together. The count starts at 0, so a file with any
// blocks reports before its first one.
constexpr int32_t progress_every = 4096;

// The body of the record at addr, lng bytes, into body. 1 or a code.
int16_t read_body(int32_t addr, uint16_t lng, uint8_t* body) {
  // Works on db_cur, so the slot must be selected first. A byte count other than lng becomes
  // kv_short, so a partly filled body does not pass for success.
  int32_t got = db_cur->db_hdr.dh_convert ? db_get_record(body, lng, addr + rhd_size)
                                          : bc_read(db_cur->db_file, addr + rhd_size, body, lng);
  if (got >= 0 && got != lng) got = kv_short;
  return got < 0 ? static_cast<int16_t>(got) : 1;
}

bool all_zero(const uint8_t* raw, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (raw[i] != 0) return false;
  return true;
}

}  // namespace

// The order of the tests matters: the header must be whole before it is read, and the block must
// fit in the file before its length is taken to mean a free block or a record.
db_step db_judge(const dhd& h, int64_t position, int64_t size, const uint8_t* raw, int32_t have,
                 rhd* header, int16_t* how) {
  *header = rhd{};
  *how = db_walk_clean;
  if (position >= size) return db_step::end;
  // The same fault means two things: in committed data it is damage, while in a torn tail it is
  // just the end of the records. how names the fault in both cases.
  const bool committed = !db_torn_tail(h, position);
  auto fault = [&](int16_t kind) {
    *how = kind;
    return committed ? db_step::damaged : db_step::end;
  };
  if (have < rhd_size) return fault(db_walk_cut_header);
  if (h.dh_convert)
    cv_convert(raw, header, cv_rhd_table, nullptr, cv_to_memory, 1);
  else
    std::memcpy(header, raw, rhd_size);
  // A hole: an empty free block is 8 zero bytes in memory form, but no
  // writer puts two of them in a row.
  if (have >= db_judge_bytes && all_zero(raw, db_judge_bytes)) return fault(db_walk_zeros);
  // Tested before the free-block case, so a free block that runs past the end of the file is a
  // fault too.
  if (db_step_over(position, *header) > size) return fault(db_walk_cut_body);
  // A length of 0 or below marks a free block, so the comparison with the record length below sees
  // only positive lengths.
  if (header->rhd_lng <= 0) return db_step::free;
  if (header->rhd_lng < h.dh_reclen) return fault(db_walk_short_body);
  return db_step::record;
}

// have becomes the bytes left in the file, at most db_judge_bytes, and 0 at or past the end, where
// nothing is read and the result is still 1. db_judge handles the shorter counts.
int16_t db_header_bytes(db_reader* reader, file_id file, int64_t position, int64_t size,
                        uint8_t* raw, int32_t* have) {
  *have = static_cast<int32_t>(
      std::min<int64_t>(db_judge_bytes, std::max<int64_t>(0, size - position)));
  if (*have == 0) return 1;
  int32_t got = 0;
  if (reader != nullptr) {
    const uint8_t* at = db_reader_at(reader, position, *have, &got);
    // When the reader returns null, got holds the code and not a count.
    if (at == nullptr) return static_cast<int16_t>(got);
    std::memcpy(raw, at, static_cast<size_t>(*have));
    return 1;
  }
  got = bc_read(file, static_cast<int32_t>(position), raw, static_cast<uint16_t>(*have));
  if (got >= 0 && got != *have) got = kv_short;
  return got < 0 ? static_cast<int16_t>(got) : 1;
}

// Returns 1 when the reader is ready and 0 when it cannot be used, which includes a failed
// allocation. It reads with vf_read and not through bc_read, hence the refusal while
// bc_holds_changes is true for the file.
int16_t db_reader_open(db_reader* reader, file_id file, int64_t size) {
  *reader = db_reader{};
  if (bc_holds_changes(file)) return 0;
  auto* data = static_cast<uint8_t*>(vf_alloc(db_reader_piece));
  if (data == nullptr) return 0;
  *reader = db_reader{file, size, 0, 0, data};
  return 1;
}

// Loads the piece that starts at position and returns its first byte, or null with a code when
// fewer than n bytes can be had. The pointer leads into the reader's buffer, so the next load
// overwrites what it shows.
const uint8_t* db_reader_next(db_reader* reader, int64_t position, int32_t n, int32_t* code) {
  KV_ASSERT(n >= 0 && n <= db_reader_piece && position >= 0);
  const int64_t left = reader->size - position;
  const auto want =
      static_cast<uint16_t>(left < db_reader_piece ? left < 0 ? 0 : left : db_reader_piece);
  // The piece is marked empty before the read, so a failure does not leave old bytes recorded
  // under the new start.
  reader->start = position;
  reader->length = 0;
  const int32_t got =
      want < n ? 0 : vf_read(reader->file, static_cast<int32_t>(position), reader->data, want);
  if (got < 0) {
    *code = got;
    return nullptr;
  }
  reader->length = got;
  if (got < n) {
    *code = kv_short;
    return nullptr;
  }
  return reader->data;
}

// The reset after the free clears the data pointer, so the reader does not keep the freed buffer.
void db_reader_close(db_reader* reader) {
  vf_free(reader->data);
  *reader = db_reader{};
}

// Returns 1 with the record read, 0 when no record can stand at addr, and a negative code on
// failure. body must have room for whatever length the header gives.
int16_t db_read_at(int16_t slot, int32_t addr, int32_t size, uint8_t* body, db_rec* rec) {
  int16_t r = db_select(slot);
  if (r < 0) return r;
  *rec = db_rec{addr, 0, 0, 0, body};
  // The sum is made in 64 bits, since an addr near the top of int32_t would overflow.
  if (addr < db_cur->db_hdr.dh_begin || int64_t{addr} + rhd_size > size) return 0;
  r = db_get_rhd(&rec->lng, &rec->lock, &rec->tym, addr);
  if (r < 0) return r;
  // The test for 0 or less keeps free blocks out even when the record length is 0.
  if (rec->lng < db_cur->db_hdr.dh_reclen || rec->lng <= 0 ||
      int64_t{addr} + rhd_size + rec->lng > size)
    return 0;
  r = read_body(addr, static_cast<uint16_t>(rec->lng), body);
  return r < 0 ? r : 1;
}

// Damage is not a failure here: the result stays 1 and state->end tells what stopped the walk.
// Negative results come from reading, memory, the slot or the visitor.
int16_t db_walk(int16_t slot, db_visit_fn visit, void* context, db_progress_fn progress,
                void* progress_context, db_walk_state* state) {
  *state = {};
  state->end = db_walk_clean;
  int16_t r = db_select(slot);
  if (r < 0) return r;
  const int32_t size = vf_size(db_cur->db_file);
  if (size < 0) return static_cast<int16_t>(size);
  state->size = size;
  // One buffer serves the whole walk, so a visitor must copy what it wants to keep beyond its
  // call.
  auto* body = static_cast<uint8_t*>(vf_alloc(db_body_room));
  if (body == nullptr) return kv_no_mem;

  // 64-bit positions: a damaged length cannot wrap around.
  int64_t position = db_cur->db_hdr.dh_begin;
  state->last_end = position;
  int16_t result = 1;
  while (true) {
    const auto addr = static_cast<int32_t>(position);
    if (progress != nullptr && (state->records + state->free_blocks) % progress_every == 0 &&
        position < size)
      progress(progress_context, position, size);
    uint8_t raw[db_judge_bytes];
    int32_t have = 0;
    r = db_header_bytes(nullptr, db_cur->db_file, position, size, raw, &have);
    if (r < 0) {
      result = r;
      break;
    }
    rhd header;
    int16_t how = 0;
    const db_step step = db_judge(db_cur->db_hdr, position, size, raw, have, &header, &how);
    if (step == db_step::damaged) {
      state->end = how;
      break;
    }
    if (step == db_step::end) {
      // What is left becomes torn and end stays clean: in a file of 5000 bytes, stopping at 4960
      // gives 40.
      if (position < size) state->torn = static_cast<int32_t>(size - position);
      break;
    }
    const int64_t after = db_step_over(position, header);
    if (step == db_step::free) {
      // last_end is left alone, so it stays at the end of the last record even when free blocks
      // follow.
      state->free_blocks++;
      // An empty free block still moves on by its header.
      position = after;
      continue;
    }
    db_rec rec{addr, header.rhd_lng, header.rhd_lock, header.rhd_tym, body};
    // The body is read even without a visitor, so db_check also meets bodies that cannot be read.
    r = read_body(addr, static_cast<uint16_t>(rec.lng), body);
    if (r < 0) {
      result = r;
      break;
    }
    state->records++;
    position = after;
    state->last_end = after;
    if (visit != nullptr) {
      r = visit(context, &rec);
      // The visitor may have selected another slot, and the loop goes on using db_cur. If the slot
      // can no longer be selected, the walk ends with kv_bad_slot, unless the visitor returned a
      // code of its own.
      if (db_select(slot) < 0 && r >= 0) r = kv_bad_slot;
      if (r < 0) {
        state->end = db_walk_stopped;
        result = r;
        break;
      }
    }
  }
  state->stop = position;
  // The closing call reports the full size even when damage ended the walk early; after a failure
  // it is left out.
  if (progress != nullptr && result >= 0) progress(progress_context, size, size);
  vf_free(body);
  db_select(slot);
  return result;
}

// Returns the ck_ bits of all findings joined together, 0 when nothing is called for, or the
// walk's negative code. It uses db_cur right after the walk, which db_walk selects again before it
// returns.
int16_t db_check(int16_t slot, ck_report_fn report, void* context, db_progress_fn progress,
                 void* progress_context, db_walk_state* state) {
  int16_t r = db_walk(slot, nullptr, nullptr, progress, progress_context, state);
  if (r < 0) return r;
  const dhd& h = db_cur->db_hdr;
  int16_t calls_for = 0;
  char text[200];
  // Sends whatever text holds, so each message must be formatted before the call. The bits add up
  // even when there is no report function.
  auto say = [&](int16_t kind) {
    calls_for = static_cast<int16_t>(calls_for | kind);
    if (report != nullptr) report(context, kind, -1, text);
  };

  switch (state->end) {
    case db_walk_cut_header:
      std::snprintf(text, sizeof text,
                    "data file: ends with %" PRId64 " bytes at offset %" PRId64
                    " that are not a whole record header (records cut off)",
                    int64_t{state->size} - state->stop, state->stop);
      say(ck_missing);
      break;
    case db_walk_cut_body:
      std::snprintf(text, sizeof text,
                    "data file: the record or free block at offset %" PRId64
                    " runs past the end of the file (%" PRId32 " bytes)",
                    state->stop, state->size);
      say(ck_missing);
      break;
    case db_walk_zeros:
      std::snprintf(text, sizeof text,
                    "data file: zeros at offset %" PRId64
                    ", where a record header belongs (writes were lost there; damaged)",
                    state->stop);
      say(ck_missing);
      break;
    case db_walk_short_body:
      std::snprintf(text, sizeof text,
                    "data file: the record at offset %" PRId64
                    " is shorter than the record length %d (damaged)",
                    state->stop, h.dh_reclen);
      say(ck_missing);
      break;
    default: break;
  }
  if (state->torn > 0) {
    std::snprintf(text, sizeof text,
                  "data file: note: %" PRId32 " bytes at offset %" PRId64
                  ", after the end of the records, are an append that did not finish;"
                  " the next record written takes their place",
                  state->torn, state->stop);
    // Kind 0 passes the note on without changing the result.
    say(0);
  }
  if (db_records_lost(h, *state)) {
    std::snprintf(text, sizeof text,
                  "data file: %" PRId32
                  " bytes long, but its header says the records end at %" PRId32
                  " (records missing)",
                  state->size, h.dh_end);
    say(ck_missing);
  }
  // The counts are compared only after a walk that met no damage, since one cut short has not seen
  // all the records. A header count of 10 against 8 found asks for ck_rebuild, against none for
  // ck_missing.
  if (state->end == db_walk_clean) {
    // With no record in use the build keeps the counts as they are, so only
    // a copy can bring back the records the header counts.
    if (state->records == 0 && h.dh_numrecs > 0) {
      std::snprintf(text, sizeof text,
                    "data file: the header counts %" PRId32
                    " records, the file holds none (records missing)",
                    h.dh_numrecs);
      say(ck_missing);
    } else if (h.dh_numrecs != state->records) {
      std::snprintf(text, sizeof text,
                    "data file: the header counts %" PRId32 " records, the file holds %" PRId32,
                    h.dh_numrecs, state->records);
      say(ck_rebuild);
    }
    // Without records last_end is still dh_begin and says nothing about dh_end, so that case is
    // left out.
    if (state->records > 0 && h.dh_end != state->last_end && h.dh_end <= state->size) {
      std::snprintf(text, sizeof text,
                    "data file: the header says the records end at %" PRId32
                    ", the last record ends at %" PRId64,
                    h.dh_end, state->last_end);
      say(ck_rebuild);
    }
  }
  return calls_for;
}
