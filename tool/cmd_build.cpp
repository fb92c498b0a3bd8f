// kvgen build {[indexnumber ...] | -a} password database
#include <cstddef>
#include <cstdio>

#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "tool/cmd.h"
#include "tool/progress.h"

namespace {

constexpr int16_t msg_out_of_space = 1;
constexpr int16_t msg_cannot_open = 2;
constexpr int16_t msg_cannot_form = 3;
// Not in the catalogue: the fallback text is what the user sees.
constexpr int16_t msg_no_such_index = 86;

constexpr int16_t all_fixed = 30;
constexpr int16_t all_indexes[all_fixed] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

progress_line build_progress;
void show_build_progress(int32_t position, int32_t size) {
  progress_show(&build_progress, position, size);
}
// The steps after the walk, on the same line: a ranged build spends most of
// its time there.
void show_build_phase(int16_t step) {
  const char* what = step == ix_phase_fill    ? "kvgen build: filling the indexes"
                     : step == ix_phase_write ? "kvgen build: writing the index files"
                                              : "kvgen build: syncing to the disk";
  progress_phase(&build_progress, what);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal number: optional blanks, an optional sign, at least one
// digit; anything after the digits is ignored. The value is kept modulo 2^16,
// so an overlong number wraps as a 16-bit value instead of overflowing.
bool read_number(const char* text, int16_t* value) {
  const char* p = text;
  while (is_blank(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  uint16_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(*p - '0'));
  if (negative) v = static_cast<uint16_t>(0u - v);
  *value = static_cast<int16_t>(v);
  return true;
}

}  // namespace

int16_t cmd_build(int16_t count, char** words, int16_t index) {
  if (count < 4) cmd_usage_exit(index);

  // One entry per word is always enough for the listed indexes, however many
  // there are.
  auto* list = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * static_cast<size_t>(count)));
  if (list == nullptr) cmd_fatal(cmd_messages(msg_out_of_space));

  const bool all = words[1][0] == '-' && words[1][1] == 'a';
  const char* password = all ? words[2] : words[count - 2];
  const char* name = all ? words[3] : words[count - 1];

  // Started by recover, the data file is the one it found: no other file of
  // that name is opened, nor one through a link (-312 before any lock).
  if (char* dat = db_join(name, ".dat")) {
    dos_pin_handed_file(dat);
    vf_free(dat);
  }
  int16_t slot = db_open(name, "w", password, "e", "r");
  if (slot < 0) {
    vf_release(list);
    cmd_fatal(cmd_messages(msg_cannot_open), name, slot);
  }
  // A load journal that matched no load was put aside, the data file left
  // as it is: said once, here, and in the status of a build that succeeds.
  const bool kept = db_slots[slot].db_jnlkept != nullptr;
  if (kept)
    std::fprintf(stderr, "Load journal %s kept aside as %s: code %d\n", db_slots[slot].db_jnlname,
                 db_slots[slot].db_jnlkept, kv_journal_kept);

  const int16_t* entries = list;
  int16_t used = 0;
  int16_t* longer = nullptr;  // the all-indexes list, when 30 are not enough
  if (all) {
    int16_t top = db_slots[slot].db_hdr.dh_topind;
    if (top > all_fixed) {
      longer = static_cast<int16_t*>(vf_alloc(sizeof(int16_t) * static_cast<size_t>(top)));
      if (longer == nullptr) {
        db_close(slot);
        vf_release(list);
        cmd_fatal(cmd_messages(msg_out_of_space));
      }
      for (int16_t k = 0; k < top; k++) longer[k] = static_cast<int16_t>(k + 1);
      entries = longer;
    } else {
      entries = all_indexes;
    }
    used = top > 0 ? top : 0;
  } else {
    for (int16_t w = 1; w < count - 2; w++) {
      int16_t number;
      if (!read_number(words[w], &number)) {
        number = ix_by_name(slot, words[w]);
        if (number < 0) {
          db_close(slot);
          vf_release(list);
          cmd_fatal(cmd_messages(msg_no_such_index), words[w]);
        }
      }
      list[used++] = number;
    }
  }

  // Only a terminal sees a progress line: what scripts read stays the same.
  progress_start(&build_progress, "kvgen build: data file walked");
  if (build_progress.on) {
    ix_build_progress = show_build_progress;
    ix_build_phase = show_build_phase;
  }
  int16_t result = ix_build(slot, entries, used, all ? 1 : 0);
  ix_build_progress = nullptr;
  ix_build_phase = nullptr;
  progress_end(&build_progress);
  vf_release(longer);
  vf_release(list);
  if (result < 0) {
    db_close(slot);
    cmd_fatal(cmd_messages(msg_cannot_form), result);
  }
  db_close(slot);
  return kept ? cmd_journal_kept : 0;
}
