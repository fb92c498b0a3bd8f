// kvutil check, info and header: reading a database and its dictionary.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/data/dbcheck.h"
#include "engine/data/dbfile.h"
#include "engine/data/slots.h"
#include "engine/db/ixcheck.h"
#include "engine/dd/ddread.h"
#include "engine/index/ixfile.h"
#include "engine/index/ndcache.h"
#include "engine/storage/vf.h"
#include "kvutil/kvutil.h"
#include "platform/dos.h"
#include "tool/messages.h"
#include "tool/progress.h"

namespace {

// The dictionary reader refuses nothing longer itself; the creator keeps
// names to this length too.
constexpr size_t dd_name_limit = 50;

// Prints the text alone. In ku_check it serves both db_check and ix_check; ix_check hands it the
// lost_count as context, so it must go on ignoring that pointer or treat it as that type.
void print_finding(void*, int16_t, int32_t, const char* text) { std::printf("%s\n", text); }

// Index entries that name records at or after the end of what the data
// file still holds: records lost from its end.
struct lost_count {
  // An offset in the data file, set once from the walk and the same for all indexes.
  int64_t from;
  // Belongs to one index at a time: ku_check sets it back to 0 before each ix_check.
  int32_t count;
};
// The bound itself counts as lost: with from at 1000, an entry for 1000 is counted and one for 999
// is not.
void count_lost(void* context, int32_t recaddr) {
  auto* lost = static_cast<lost_count*>(context);
  if (recaddr >= lost->from) ++lost->count;
}

// Index numbers of the database with a key descriptor.
std::vector<int16_t> index_numbers(int16_t slot) {
  std::vector<int16_t> numbers;
  // A slot that cannot be selected gives an empty list, so the callers' loops do nothing.
  if (db_select(slot) < 0) return numbers;
  // Numbers start at 1 and may have gaps: with db_ixcount 4 and no descriptor at 2, the result is
  // 1, 3.
  for (int32_t k = 1; k < db_cur->db_ixcount; ++k)
    if (db_cur->db_ix[k] != nullptr) numbers.push_back(static_cast<int16_t>(k));
  return numbers;
}

// Builds a text such as "index 2 (byname, cust.ix)"; without a key name it is "index 2 (cust.ix)".
// It also selects the index, so ix_cur may have changed for the caller.
std::string index_label(int16_t slot, int16_t k) {
  const char* name = db_key_name(slot, k);
  std::string label = "index " + std::to_string(k) + " (";
  if (name != nullptr && name[0] != '\0') label += std::string(name) + ", ";
  if (db_select_ix(slot, k) >= 0) label += ix_cur->ix_name;
  return label + ")";
}

const char* yes_no(int16_t flag) { return msg_lookup(flag ? 79 : 80); }

}  // namespace

// Gathers result bits from the data file and then from each index in calls_for, and picks one
// verdict at the end. The order of the tests decides: no access comes first, then missing records,
// then a rebuild, then sound. A negative code from either check ends the command at once as
// unreadable.
int ku_check(const ku_args& args) {
  std::vector<ku_option> options;
  ku_args words;
  std::string password;
  // A password file that cannot be read leaves the database unread.
  if (int done = ku_parse_db("check", args, 2, &options, &password, &words); done >= 0)
    return done == ku_exit_failed ? ku_exit_unreadable : done;
  const std::string& db = words[0];
  int16_t slot = ku_peek_open("check", password, db);
  if (slot < 0) {
    std::printf("verdict: the database cannot be read\n");
    return ku_exit_unreadable;
  }
  progress_line progress;
  progress_start(&progress, "kvutil check: data file walked");
  db_walk_state walk;
  int16_t calls_for = 0;
  int16_t r = db_check(slot, print_finding, nullptr, progress_show, &progress, &walk);
  progress_end(&progress);
  // Negative is an error code; zero or more is a set of ck_ bits, which must not be mixed with
  // codes in calls_for.
  if (r < 0) {
    ku_fail_file(db + ".dat", "cannot be read", r);
    ku_peek_close(slot);
    std::printf("verdict: the database cannot be read\n");
    return ku_exit_unreadable;
  }
  calls_for = r;
  // A copy, because the verdict on missing records needs the header after the slot is closed.
  const dhd h = db_cur->db_hdr;
  if (r == 0)
    std::printf("data file %s.dat: sound, %s, %" PRId32 " bytes\n", db.c_str(),
                ku_counted(walk.records, "record").c_str(), walk.size);

  // After a clean walk only addresses past the file's size are lost. After a walk that stopped on
  // damage, all from the stop on are: in a file of 4000 bytes with a stop at 2500, counting starts
  // at 2500.
  lost_count lost{walk.end == db_walk_clean ? walk.size : walk.stop, 0};
  // The highest count of one index, not the sum, since several indexes can name the same record: 3
  // lost records named by two indexes are told as 3, not 6.
  int32_t most_lost = 0;
  // Index files this user may not read: a rebuild would be refused as well.
  std::vector<std::string> denied;
  for (int16_t k : index_numbers(slot)) {
    std::string label = index_label(slot, k);
    // The line keeps a pointer to its text: the text lives as long.
    const std::string what = "kvutil check: " + label;
    progress_start(&progress, what.c_str());
    ix_check_info info;
    lost.count = 0;
    // Both callbacks get the same context, &lost; only count_lost uses it.
    r = ix_check(slot, k, 1, print_finding, &lost, progress_show, &progress, count_lost, &info);
    progress_end(&progress);
    if (r < 0) {
      ku_fail("check", "cannot check " + label, r);
      ku_peek_close(slot);
      std::printf("verdict: the database cannot be read\n");
      return ku_exit_unreadable;
    }
    if (lost.count > most_lost) most_lost = lost.count;
    // Selects the index again so that ix_cur is surely index k when its file name is taken.
    if (info.exists == 0 && info.why == dos_err_access && db_select_ix(slot, k) >= 0)
      denied.push_back(ix_cur->ix_name);
    if (r == 0)
      std::printf("%s: sound, %s, depth %d, %" PRId32 " bytes\n", label.c_str(),
                  ku_counted(info.entries, "entry", "entries").c_str(), info.depth, info.bytes);
    // Bits only add up, so a sound index does not clear what the data file or an earlier index
    // reported.
    calls_for = static_cast<int16_t>(calls_for | r);
  }
  // What follows uses only copies and local values, nothing reached through the slot.
  ku_peek_close(slot);

  // Tested before the other bits because their advice, a rebuild, would fail for this user too.
  if (!denied.empty()) {
    std::string files;
    for (const std::string& f : denied) files += (files.empty() ? "" : ", ") + f;
    std::printf(
        "verdict: the database cannot be read by this user: no access to %s.\n"
        "  Give this user read and write access to the database's files (or run as their\n"
        "  owner) and check again; kvgen build -a needs the same access.\n",
        files.c_str());
    return ku_exit_unreadable;
  }
  // Tested before ck_rebuild: when both bits are set, restoring the data file has to come before
  // making indexes from it.
  if (calls_for & ck_missing) {
    std::printf("verdict: records are missing: the data file holds %s in %" PRId32 " bytes",
                ku_counted(walk.records, "record").c_str(), walk.size);
    if (db_records_lost(h, walk))
      std::printf(", its header says the records end at %" PRId32, h.dh_end);
    // Stays 0 when no index names a record past the bound; the clause is then left out.
    if (most_lost > 0)
      std::printf("; the indexes name %s at or after offset %" PRId64 " that %s gone",
                  ku_counted(most_lost, "record").c_str(), lost.from,
                  most_lost == 1 ? "is" : "are");
    // A walk that ended on damage stops a build too: only a salvage reads on.
    if (walk.end == db_walk_clean)
      std::printf(
          ".\n  Restore %s.dat from a copy if there is one; kvgen build -a then makes the"
          " indexes match the records that are left.\n",
          db.c_str());
    else
      std::printf(
          ".\n  Restore %s.dat from a copy if there is one; kvgen build refuses it as it is,"
          " kvutil salvage PASSWORD %s NEWDB takes out the records that are left.\n",
          db.c_str(), db.c_str());
    return ku_exit_rebuild;
  }
  if (calls_for & ck_rebuild) {
    std::printf("verdict: a rebuild is needed: kvgen build -a PASSWORD %s\n", db.c_str());
    return ku_exit_rebuild;
  }
  std::printf("verdict: sound\n");
  return ku_exit_sound;
}

// Reports without judging: a missing or damaged index gets a line of its own and the status is
// still ku_exit_ok. Only a failed parse or open ends it otherwise.
int ku_info(const ku_args& args) {
  std::vector<ku_option> options;
  ku_args words;
  std::string password;
  if (int done = ku_parse_db("info", args, 2, &options, &password, &words); done >= 0) return done;
  const std::string& db = words[0];
  int16_t slot = ku_peek_open("info", password, db);
  if (slot < 0) return ku_exit_failed;
  const dhd h = db_cur->db_hdr;
  const fld* fields = db_field_table(slot);
  const int64_t size = vf_length(db_cur->db_file);

  // Message texts serve as printf formats here, so their conversions must match the arguments in
  // number and type. This one is used from its third character on.
  std::printf(msg_lookup(63) + 2, db.c_str());
  std::printf(msg_lookup(71), (db + ".dat").c_str(), h.dh_reclen, h.dh_nflds);
  std::printf(msg_lookup(72), static_cast<long>(h.dh_numrecs));
  std::printf("Data file: version %" PRId32 ", %" PRId64 " bytes, records from %" PRId32
              " to %" PRId32 ", %s form\n",
              h.dh_version, size, h.dh_begin, h.dh_end, h.dh_convert ? "file" : "memory");
  std::printf("Users counted: %d\n", h.dh_numuser);
  // What the budget of a build here came to, and where it came from.
  if (nd_cache_budget_from_setting())
    std::printf("Block cache: %" PRId64 " MiB (KAVEL_CACHE_MB)\n", nd_cache_budget() >> 20);
  else
    std::printf("Block cache: %" PRId64 " MiB (default: a quarter of memory, at least %" PRId64
                " MiB)\n",
                nd_cache_budget() >> 20, nd_cache_least_default_mb);
  std::printf("%s", msg_lookup(73));
  // Row 0 describes the whole record, so the fields are rows 1 to dh_nflds.
  for (int r = 1; r <= h.dh_nflds; ++r)
    std::printf(msg_lookup(59), r, fields[r].fld_name, fields[r].fld_type, fields[r].fld_length,
                fields[r].fld_count);
  std::printf(msg_lookup(74), h.dh_topind);
  for (int16_t k : index_numbers(slot)) {
    const char* name = db_key_name(slot, k);
    if (db_select_ix(slot, k) < 0) continue;
    // A copy, so that the file name printed after ix_check does not depend on what ix_cur points
    // at by then.
    const ix_slot ix = *ix_cur;
    std::printf(msg_lookup(75), name ? name : "", k);
    std::printf(msg_lookup(76), ix.ix_keylen);
    std::printf(msg_lookup(78), yes_no(ix.ix_unique));
    std::printf(msg_lookup(81), yes_no(ix.ix_compress));
    std::printf("%s", msg_lookup(83));
    // Element 0 is the count and the rest are rows of the field table: 2, 5, 1 prints the names of
    // fields 5 and 1.
    for (int i = 1; i <= ix.ix_fields[0]; ++i)
      std::printf("\t\t%s\n", fields[ix.ix_fields[i]].fld_name);
    ix_check_info info;
    // Runs without callbacks: findings are not shown, only the totals in info and whether r is 0.
    int16_t r = ix_check(slot, k, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &info);
    if (!info.exists && info.why == dos_err_not_found) {
      std::printf("\tFile: %s, missing\n", ix.ix_name);
    } else if (!info.exists) {
      std::printf("\tFile: %s, cannot be opened (%s)\n", ix.ix_name, dos_error_text(info.why));
    } else {
      std::printf("\tFile: %s, %" PRId32 " bytes\n", ix.ix_name, info.bytes);
      if (r == 0)
        std::printf("\tEntries: %" PRId32 ", depth %d, %" PRId32 " nodes\n", info.entries,
                    info.depth, info.nodes);
      else
        std::printf("\tDamaged: see kvutil check\n");
    }
  }
  ku_peek_close(slot);
  return ku_exit_ok;
}

// Cleans up the dictionary name, lets dd_read make the header, and sorts its failures into two
// kinds: those of writing NAME.h and those of reading NAME.dd.
int ku_header(const ku_args& args) {
  std::vector<ku_option> options = {{"stdint", 0, "", false, true}};
  ku_args words;
  if (int done = ku_parse("header", args, 1, 3, &options, &words); done >= 0) return done;
  const int16_t form = options[0].given ? dd_header_stdint : dd_header_original;
  std::string name = words[0];
  // "cust.dd" and "cust" mean the same dictionary. A name that is just ".dd" is not cut, which
  // would leave it empty.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".dd") == 0) name.resize(name.size() - 3);
  // Measured after the cut, so 50 characters followed by ".dd" still pass.
  if (name.size() > dd_name_limit) {
    ku_fail("header", "dictionary name longer than 50 characters", kv_name_long);
    return ku_exit_failed;
  }
  // Null stands for a word not given. The pointers lead into words, which must stay unchanged
  // until dd_read returns.
  const char* struct_name = words.size() > 1 ? words[1].c_str() : nullptr;
  const char* prefix = words.size() > 2 ? words[2].c_str() : nullptr;
  int16_t r = dd_read(form, name.c_str(), struct_name, prefix, nullptr);
  // Only the header's writes fail so; the old header is left as it was.
  if (r == kv_write || r == kv_rename) {
    ku_fail_write(name + ".h", r == kv_rename ? "cannot be put in place" : "", r);
    return ku_exit_failed;
  }
  if (r < 0) {
    // Where the text is wrong, as a compiler says it: FILE:LINE:COLUMN.
    const dd_failure& why = dd_last_failure();
    if (why.line > 0)
      ku_fail_file(name + ".dd:" + std::to_string(why.line) + ":" + std::to_string(why.column),
                   why.reason, r);
    else
      ku_fail_file(name + ".dd", "cannot read the dictionary", r);
    return ku_exit_failed;
  }
  std::fprintf(stderr, "wrote %s.h\n", name.c_str());
  return ku_exit_ok;
}
