// kvutil salvage: every record of a damaged data file that the file shows
// to be a record, copied into a new database whose indexes are then built
// afresh.
//
// The old files are only read: the data file and the index files through
// read-only handles of their own, the description through a peek open when
// it passes the engine's checks (which also keeps other writers out while
// the files are read), else from the dictionary the database was made from.
// When the walk from the first record reaches the end of the records
// cleanly, its records are the copy, exactly; free space stays free. Only
// past damage are the other witnesses asked (salvage_scan.cpp).
#include "kvutil/salvage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/data/dbcheck.h"
#include "engine/data/dbdesc.h"
#include "engine/data/dbfile.h"
#include "engine/data/journal.h"
#include "engine/data/slots.h"
#include "engine/db/dbcreate.h"
#include "engine/db/dbopen.h"
#include "engine/db/ixbuild.h"
#include "engine/dd/ddread.h"
#include "engine/index/ixfile.h"
#include "engine/index/ndcache.h"
#include "engine/storage/vf.h"
#include "kvutil/kvutil.h"
#include "platform/dos.h"
#include "tool/progress.h"

namespace {

const char* const command = "salvage";

// The key length, compress and unique settings of indexes 0..s->top of an
// open database (slot); 0 for a number that names no index.
void take_keys(int16_t slot, sv_shape* s) {
  s->keylen.clear();
  s->compress.clear();
  s->unique.clear();
  for (int32_t k = 0; k <= s->top; ++k) {
    int16_t len = 0, comp = 0, uniq = 0;
    if (db_select_ix(slot, static_cast<int16_t>(k)) >= 0) {
      len = ix_cur->ix_keylen;
      comp = ix_cur->ix_compress;
      uniq = ix_cur->ix_unique;
    }
    s->keylen.push_back(len);
    s->compress.push_back(comp);
    s->unique.push_back(uniq);
  }
}

// Files a database of this name and top index may have, the index build's
// temporary names with them: salvage makes them all, so none may be there.
std::vector<std::string> database_files(const std::string& name, int16_t top) {
  std::vector<std::string> files = {name + ".dat", name + ".FRE",
                                    name + std::string(db_journal_suffix)};
  for (int16_t k = 1; k <= std::max<int16_t>(top, 1); ++k) {
    char* ix = ix_filename(name.c_str(), k);
    if (ix != nullptr) {
      files.emplace_back(ix);
      files.emplace_back(std::string(ix) + ".tmp");
    }
    vf_free(ix);
  }
  return files;
}

void remove_database(const std::string& name, int16_t top) {
  for (const std::string& f : database_files(name, top)) vf_remove_exact(f.c_str());
}

// Whether a file name (as given, without regard to case) may be one of the
// files of database db: DB.dat, DB.FRE, DB.jnl, DB.iN, DB.iN.tmp.
bool names_database_file(std::string file, std::string db) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (t.compare(0, 2, "./") == 0) t.erase(0, 2);
    return t;
  };
  file = lower(file);
  db = lower(db);
  if (file.size() <= db.size() + 1 || file.compare(0, db.size() + 1, db + ".") != 0) return false;
  std::string rest = file.substr(db.size() + 1);
  if (rest == "dat" || rest == "fre" || rest == std::string(db_journal_suffix).substr(1))
    return true;
  if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, ".tmp") == 0)
    rest.resize(rest.size() - 4);
  return rest.size() > 1 && rest[0] == 'i' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(c) != 0; });
}

// Which part of the description fails the engine's checks, for the message
// that asks for the dictionary. The record words are left out: a salvage
// does without them.
std::string description_damage(sv_file* file, dhd h) {
  h.dh_begin = h.dh_end = h.dh_numrecs = 0;
  if (db_desc_header(h) < 0)
    return "its header's layout words contradict each other (" + std::to_string(h.dh_nflds) +
           " fields, records of " + std::to_string(h.dh_reclen) + " bytes, field table at " +
           std::to_string(h.dh_fld) + ", key list at " + std::to_string(h.dh_keylist) +
           ", top index " + std::to_string(h.dh_topind) + ", type " + std::to_string(h.dh_type) +
           ")";
  std::vector<fld> rows(static_cast<size_t>(h.dh_nflds) + 1);
  for (int32_t r = 0; r <= h.dh_nflds; ++r) {
    const uint8_t* b = file->at(int64_t{h.dh_fld} + fld_size * r, fld_size);
    if (b == nullptr) return "its field table runs past the end of the file";
    cv_convert(b, &rows[static_cast<size_t>(r)], cv_fld_table, nullptr, cv_to_memory, 1);
  }
  if (db_desc_fields(h, rows.data()) < 0) return "its field table contradicts the header or itself";
  return "its key list or key descriptors contradict the field table or run past the file";
}

std::string type_letter(int16_t type) { return type == 3 ? "f" : type == 2 ? "r" : "i"; }

// One salvage: what the command line says, and what is learnt of the old
// database before the records are read.
struct job {
  std::string db, newdb, dict, password, report_name;
  bool with_dd = false;
  sv_shape s;
  dhd old{};
  bool header_read = false;    // old is the data file's header, tag and version right
  bool words_damaged = false;  // the description holds, the record words do not
  std::string damage;          // why the description is not the data file's
  int16_t peek = -1;
  int16_t top = -1;
  int16_t target = -1;
  bool made = false;  // the new database's files are salvage's
  sv_report rep;
};

// Ends a salvage that failed: the message, and every file it made removed.
int give_up(job* j, const std::string& text, int16_t code) {
  ku_fail(command, text, code);
  if (j->target >= 0) db_close(j->target);
  j->target = -1;
  if (j->made) remove_database(j->newdb, j->top);
  if (j->peek >= 0) ku_peek_close(j->peek);
  j->peek = -1;
  j->rep.discard();
  return ku_exit_unreadable;
}

// The description: the old data file's when the engine accepts it, else
// the header as read and the reason. -1 to go on, else the exit status.
int describe(job* j) {
  j->peek = db_open_peek(j->db.c_str(), j->password.c_str());
  if (j->peek == kv_short) {
    const int16_t layout = db_open_peek_layout(j->db.c_str(), j->password.c_str(), &j->old);
    if (layout >= 0) {
      j->peek = layout;
      j->words_damaged = true;
    }
  }
  // Faults of opening (the system's, not the description's) are told as
  // such: with no file handle left the description is not to blame.
  if (j->peek == kv_password || j->peek == kv_open_dat || j->peek == kv_lock_busy ||
      j->peek == kv_no_mem || j->peek == kv_no_park || j->peek == kv_odd_journal) {
    ku_fail_open(j->db, "", j->peek);
    j->peek = -1;
    j->rep.discard();
    return ku_exit_unreadable;
  }
  if (j->peek >= 0) {
    if (!j->words_damaged) j->old = db_slots[j->peek].db_hdr;
    j->header_read = true;
    j->s.reclen = j->old.dh_reclen;
    j->s.convert = j->old.dh_convert;
    j->s.top = j->old.dh_topind;
    take_keys(j->peek, &j->s);
    return -1;
  }
  const int16_t code = j->peek;
  j->peek = -1;
  sv_file f;
  if (f.open(j->db + ".dat") >= 0) {
    if (const uint8_t* b = f.at(db_hdr_position, dhd_size)) {
      cv_convert(b, &j->old, cv_dhd_table, nullptr, cv_to_memory, 1);
      j->header_read =
          j->old.dh_magic == dh_magic_tag && (j->old.dh_version == 3 || j->old.dh_version == 2);
    }
  }
  j->damage = code == kv_bad_magic     ? "its header's tag is wrong"
              : code == kv_bad_version ? "its header's version is wrong"
              : j->header_read         ? description_damage(&f, j->old)
                                       : "its header cannot be read";
  if (j->header_read &&
      std::strncmp(reinterpret_cast<const char*>(db_scramble(j->password.c_str())), j->old.dh_pswd,
                   db_pswd_length) != 0)
    return give_up(j, "cannot open database '" + j->db + "'", kv_password);
  if (!j->with_dd)
    return give_up(j,
                   j->db + ".dat: " + j->damage + " (code " + std::to_string(code) +
                       "); give the dictionary it was created from: --dd DICT",
                   0);
  return -1;
}

// The reason shown before a code: when memory ran out, the system's last
// words are about something else.
std::string reason_of(int16_t code, const std::string& system) {
  return code == kv_no_mem ? "not enough memory" : system;
}

// The new database, empty, with the same description and password, open
// for writing. -1 to go on, else the exit status.
int make_new(job* j) {
  int16_t dd_top = -1;
  if (j->with_dd) {
    dd_result layout;
    int16_t r = dd_read(0, j->dict.c_str(), nullptr, nullptr, &layout);
    if (r < 0) return give_up(j, "cannot read dictionary '" + j->dict + ".dd'", r);
    const int16_t dd_reclen = layout.fields[0].fld_length;
    dd_top = layout.top;
    dd_release(&layout);
    if (j->peek >= 0 && dd_reclen != j->s.reclen)
      return give_up(j,
                     "the dictionary describes records of " + std::to_string(dd_reclen) +
                         " bytes, " + j->db + ".dat records of " + std::to_string(j->s.reclen),
                     0);
  }
  j->top = j->with_dd ? dd_top : j->s.top;
  for (const std::string& f : database_files(j->newdb, j->top))
    if (vf_exists(f.c_str()) != 0)
      return give_up(j, "'" + f + "' exists already; nothing was written", 0);
  j->made = true;
  const int16_t type = j->header_read ? j->old.dh_type : j->top > 0 ? 1 : 2;
  int16_t r = j->with_dd ? db_create(j->newdb.c_str(), type_letter(type).c_str(), j->dict.c_str(),
                                     j->password.c_str())
                         : db_recreate(j->peek, j->newdb.c_str(), j->password.c_str());
  if (r < 0)
    return give_up(j, j->newdb + ".dat: cannot be created: " + reason_of(r, dos_last_reason()), r);
  j->target = db_open(j->newdb.c_str(), "w", j->password.c_str(), "e", "r");
  if (j->target < 0) {
    const int16_t code = j->target;
    j->target = -1;
    return give_up(j, j->newdb + ".dat: cannot be opened: " + reason_of(code, dos_last_reason()),
                   code);
  }
  if (j->peek < 0) {
    const dhd& fresh = db_slots[j->target].db_hdr;
    j->s.reclen = fresh.dh_reclen;
    j->s.top = fresh.dh_topind;
    take_keys(j->target, &j->s);
  }
  return -1;
}

// What the report says of the old header and journal before the records.
void describe_lines(job* j, const sv_file& data, int32_t on_disk, bool undo_pending,
                    int64_t begin) {
  sv_report& rep = j->rep;
  const dhd& old = j->old;
  if (!j->damage.empty())
    rep.line(j->db + ".dat: " + j->damage + "; the description of " + j->dict + ".dd is used");
  if (j->header_read && old.dh_begin != begin)
    rep.line(j->db + ".dat: its header puts the first record at " + std::to_string(old.dh_begin) +
             ", the description ends where records begin at " + std::to_string(begin));
  if (j->header_read && j->s.dh_end < 0 && old.dh_end != begin)
    rep.line(j->db + ".dat: its header says the records end at " + std::to_string(old.dh_end) +
             ", the file is " + std::to_string(data.size()) + " bytes long");
  if (j->words_damaged) {
    if (old.dh_numrecs <= 0)
      rep.line(j->db + ".dat: its header counts " + std::to_string(old.dh_numrecs) + " records");
    rep.line(j->db +
             ".dat: the record words of its header (first record, end, count) fail the "
             "checks; its description is used without them");
  }
  if (j->header_read && old.dh_numuser < 0)
    rep.line(j->db + ".dat: its header counts " + std::to_string(old.dh_numuser) + " users");
  const std::string journal = ku_journal_name(j->db);
  if (undo_pending)
    rep.line(journal + ": a load was stopped before it ended; it is read as undone: the " +
             std::to_string(on_disk - data.size()) + " bytes it appended from offset " +
             std::to_string(data.size()) + " on are not taken");
  else if (j->peek >= 0 && db_slots[j->peek].db_jnlmismatch != 0)
    rep.line(journal + ": " + db_journal_mismatch_text(db_slots[j->peek].db_jnlmismatch) +
             ": the records are taken as " + j->db + ".dat holds them");
  else if (j->peek < 0 && vf_exists(journal.c_str()) > 0)
    rep.line(journal + " is there, but without the description it cannot be judged: the " +
             "records are taken as " + j->db + ".dat holds them");
}

// The old indexes' entries, and a line each for the report.
int16_t read_indexes(const job& j, sv_array<sv_entry>* entries, std::vector<std::string>* lines) {
  std::vector<sv_index_file> files;
  for (int16_t k = 1; k <= j.s.top; ++k) {
    const int16_t keylen = j.s.keylen[static_cast<size_t>(k)];
    if (keylen <= 0) continue;
    char* name = ix_filename(j.db.c_str(), k);
    if (name == nullptr) return kv_no_mem;
    files.push_back({name, k, keylen, j.s.compress[static_cast<size_t>(k)]});
    vf_free(name);
  }
  std::vector<std::string> states;
  sv_read_all_leaves(files, entries, &states);
  for (size_t i = 0; i < files.size(); ++i)
    lines->push_back("index " + std::to_string(files[i].number) + " (" + files[i].name +
                     "): " + states[i]);
  return 1;
}

// The records found, copied behind one another into the new database as
// stored (both files have the same form). 1 or a code.
int16_t write_records(sv_file* data, const sv_array<sv_found>& found, int16_t target,
                      progress_line* progress, int32_t* end) {
  int16_t r = db_select(target);
  if (r < 0) return r;
  int32_t position = db_cur->db_hdr.dh_begin;
  int32_t n = 0;
  for (const sv_found& f : found) {
    if (++n % 4096 == 0) progress_show(progress, f.at, data->size());
    const uint8_t* body = data->at(int64_t{f.at} + rhd_size, f.h.lng);
    if (body == nullptr) return data->fault() < 0 ? data->fault() : kv_short;
    r = db_put_rhd(f.h.lng, &f.h.lock, f.h.tym, 0, position);
    if (r < 0) return r;
    const int32_t wrote =
        db_put_bytes(body, position + rhd_size, static_cast<uint16_t>(f.h.lng), db_cur->db_file);
    if (wrote < 0) return static_cast<int16_t>(wrote);
    position += rhd_size + f.h.lng;
  }
  *end = position;
  return 1;
}

// The budget of the new indexes' build when the user set none: three times
// the new data file. With the whole default the build may
// hold several trees at once to save a little time, which would make the
// salvage's peak a multiple of the file it rescues.
int64_t build_budget(int32_t data_bytes) {
  const int64_t held = std::max<int64_t>(int64_t{data_bytes} * 3, int64_t{16} << 20);
  return std::min(held, nd_cache_default());
}

// Every index of the new database built from its records (data_bytes long).
int16_t build_indexes(int16_t target, int16_t top, int32_t data_bytes, progress_line* progress) {
  if (top <= 0) return 1;
  std::vector<int16_t> list;
  for (int16_t k = 1; k <= top; ++k) list.push_back(k);
  progress_start(progress, "kvutil salvage: indexes built");
  // The build's callback has no context: the line it shows is this one.
  static progress_line* shown = nullptr;  // main thread only
  shown = progress;
  if (progress->on)
    ix_build_progress = [](int32_t position, int32_t size) {
      progress_show(shown, position, size);
    };
  const bool own_budget = !nd_cache_budget_from_setting();
  if (own_budget) nd_cache_set_budget(build_budget(data_bytes));
  const int16_t r = ix_build(target, list.data(), static_cast<int16_t>(list.size()), 1);
  if (own_budget) nd_cache_set_budget(-1);
  ix_build_progress = nullptr;
  progress_end(progress);
  return r;
}

// What the report says of the records: how they were found, what was
// skipped, rescued twice, suspect, or named by an index and not found.
// Whether anything there is damage.
bool outcome_lines(sv_report& rep, const std::string& newdb, const sv_file& data,
                   const sv_outcome& out, const std::vector<sv_copy>& copies, sv_evidence* ev) {
  int32_t by[3] = {0, 0, 0};
  sv_array<int32_t> starts;
  for (const sv_found& f : out.records) {
    by[f.witness]++;
    starts.push_back(f.at);
  }
  rep.line(ku_counted(static_cast<int64_t>(out.records.size()), "record") + " rescued into " +
           newdb + ".dat: " + std::to_string(by[sv_by_walk]) +
           " by the walk from the first record, " + std::to_string(by[sv_by_index]) +
           " at addresses an index names, " + std::to_string(by[sv_by_scan]) +
           " by scanning past damage");
  if (out.clean)
    rep.line(
        "the walk from the first record reached the end of the records: free space stays "
        "free and the old indexes were not needed");
  int64_t skipped_bytes = 0;
  for (const sv_stretch& st : out.skipped) {
    skipped_bytes += st.length;
    rep.line("skipped " + std::to_string(st.length) + " bytes at offset " +
                 std::to_string(st.offset) + ": " + st.why,
             sv_line_skipped);
  }
  rep.hidden(sv_line_skipped, "skipped stretches");
  if (out.torn >= 0)
    rep.line("not taken: " + std::to_string(data.size() - out.torn) + " bytes at offset " +
             std::to_string(out.torn) +
             ", past the end of the records its header names, where an append was cut off (a "
             "torn tail, no damage)");
  for (const sv_copy& c : copies)
    rep.line("second copy: the record at " + std::to_string(c.dropped) + " has " + c.why +
                 " as the record at " + std::to_string(c.kept) + ", which is kept; it is not taken",
             sv_line_copy);
  rep.hidden(sv_line_copy, "second copies");
  int32_t suspects = 0;
  for (const sv_found& f : out.records)
    if (f.suspect) {
      ++suspects;
      rep.line("suspect: the record rescued from " + std::to_string(f.at) +
                   " holds another key than the index that names it there",
               sv_line_suspect);
    }
  rep.hidden(sv_line_suspect, "suspect records");
  int32_t lost = 0;
  const sv_array<int32_t> none;
  // Both ascending: the first start at a or past it moves on with a.
  auto inside = starts.begin();
  for (int32_t a : ev != nullptr ? ev->addresses() : none) {
    while (inside != starts.end() && *inside < a) ++inside;
    if (inside != starts.end() && *inside == a) continue;
    ++lost;
    std::string where;
    const auto in_stretch = std::find_if(
        out.skipped.begin(), out.skipped.end(),
        [&](const sv_stretch& st) { return a >= st.offset && a < st.offset + st.length; });
    const auto copy = std::find_if(copies.begin(), copies.end(),
                                   [&](const sv_copy& c) { return c.dropped == a; });
    if (a < out.data_begin || a >= data.size())
      where = "it lies outside the records of the file";
    else if (copy != copies.end())
      where = "it is a second copy of the record at " + std::to_string(copy->kept);
    else if (in_stretch != out.skipped.end())
      where = "it lies in the stretch skipped at " + std::to_string(in_stretch->offset);
    else if (inside != starts.begin())
      where = "it lies inside the record rescued from " + std::to_string(*(inside - 1));
    else
      where = "no record begins there";
    rep.line("an index names a record at " + std::to_string(a) + " that was not rescued: " + where,
             sv_line_named);
  }
  rep.hidden(sv_line_named, "records the indexes name");
  const bool damaged = !out.skipped.empty() || lost > 0 || !copies.empty() || suspects > 0;
  rep.line(!damaged ? "nothing was skipped"
                    : std::to_string(skipped_bytes) + " bytes skipped in " +
                          std::to_string(out.skipped.size()) + " stretches; " +
                          std::to_string(copies.size()) + " second copies left out; " +
                          std::to_string(suspects) + " suspect records; " + std::to_string(lost) +
                          " records the indexes name were not rescued");
  return damaged;
}

// Finds the records (the clean walk's, or past damage with the old
// indexes' evidence), writes them into the new database and puts the report
// lines of what was found. 1, 0 when no record was found but damage, or a
// code.
int16_t find_and_write(job* j, sv_file* data, int64_t begin, bool* damaged, int32_t* end) {
  sv_shape& s = j->s;
  sv_learn_headers(data, &s, begin, data->size());
  sv_reader reader(data, &s);
  sv_outcome out;
  out.data_begin = begin;
  // Room for every record the file can hold (a header and reclen bytes at
  // least each), as for the index entries.
  out.records.reserve(static_cast<size_t>(std::max<int64_t>(data->size() - begin, 0) /
                                          (rhd_size + std::max<int16_t>(s.reclen, 1))) +
                      1);
  progress_line progress;
  progress_start(&progress, "kvutil salvage: data file read");
  sv_keys keys(j->target, &s);
  sv_array<sv_entry> entries;
  std::vector<std::string> index_lines;
  std::vector<sv_copy> copies;
  int16_t r = 1;
  const bool clean = sv_clean_walk(&reader, begin, &out);
  if (!clean && data->fault() < 0) r = data->fault();
  // Past damage, lengths are held to what the walk met before it.
  if (!clean) sv_learn_headers(data, &s, begin, out.stop);
  if (!clean && r >= 0) r = read_indexes(*j, &entries, &index_lines);
  sv_evidence ev(&reader, &keys, std::move(entries));
  if (!clean && r >= 0) ev.judge(j->db + ".dat");
  // The walk's records before the damage tell which indexes are this
  // file's and whole; the old header's count, when it holds, how many keys
  // a whole index has.
  if (!clean && r >= 0)
    ev.trust(out.records, j->header_read && !j->words_damaged ? j->old.dh_numrecs : -1);
  if (!clean && r >= 0) r = sv_search(&reader, &ev, begin, &out);
  if (!clean && r >= 0) r = sv_sort_copies(&reader, &ev, &keys, &out, &copies);
  std::vector<sv_unknown> deleted;
  if (!clean && r >= 0) r = sv_drop_deleted(&reader, &ev, &out, &deleted);
  if (r >= 0) r = write_records(data, out.records, j->target, &progress, end);
  progress_end(&progress);
  if (r < 0) return r;
  if (out.records.empty() && !out.skipped.empty()) {
    j->rep.line("no record could be read; nothing was written");
    return 0;
  }
  db_slots[j->target].db_hdr.dh_numrecs = static_cast<int32_t>(out.records.size());
  for (const std::string& line : index_lines) j->rep.line(line);
  if (j->header_read && !j->words_damaged && out.clean &&
      j->old.dh_numrecs != static_cast<int32_t>(out.records.size()))
    j->rep.line(j->db + ".dat: its header counts " + std::to_string(j->old.dh_numrecs) +
                " records; the walk from the first record met " +
                std::to_string(out.records.size()));
  for (const sv_unknown& u : deleted)
    j->rep.line("not taken: the record at " + std::to_string(u.at) + " holds a key that index " +
                    std::to_string(u.index) +
                    " does not: a deleted record whose free block's header was lost",
                sv_line_deleted);
  j->rep.hidden(sv_line_deleted, "deleted records");
  *damaged = outcome_lines(j->rep, j->newdb, *data, out, copies, clean ? nullptr : &ev);
  return 1;
}

// Reads the records, writes them into the new database and builds its
// indexes; the report lines on the way. -1 when it succeeded (damaged set
// when anything was damaged), else the exit status.
int salvage_records(job* j, bool* damaged) {
  const int64_t begin = db_slots[j->target].db_hdr.dh_begin;
  sv_file data;
  int16_t r = data.open(j->db + ".dat");
  if (r < 0)
    return give_up(j, j->db + ".dat: cannot be read: " + reason_of(r, dos_last_reason()), r);
  sv_shape& s = j->s;
  if (j->peek < 0) {
    // The form of the records: the header's when it can be read, else the
    // one under which the first record position begins a chain.
    if (j->header_read) {
      s.convert = j->old.dh_convert;
    } else {
      s.convert = 1;
      sv_reader probe(&data, &s);
      sv_verdict v = probe.look(begin, false, false);
      if (v.kind == sv_bad || !probe.chain_holds(sv_reader::end_of(begin, v.h), 2)) s.convert = 0;
    }
  }
  // A look at a database with a load stopped midway sees it undone: so
  // are its records read, as the next writer will leave them.
  const bool undo_pending = j->peek >= 0 && db_slots[j->peek].db_undo_pending;
  const int32_t on_disk = data.size();
  if (undo_pending) data.end_at(vf_size(db_slots[j->peek].db_file));
  if (j->header_read && j->old.dh_end >= begin && j->old.dh_end <= data.size())
    s.dh_end = j->old.dh_end;
  s.end_lost = j->header_read && !j->words_damaged && j->old.dh_end > data.size();
  db_slots[j->target].db_hdr.dh_convert = s.convert;
  describe_lines(j, data, on_disk, undo_pending, begin);

  // What the records are, found with the old indexes' help; the evidence
  // is given up before the new indexes are built, which need the memory.
  int32_t end = 0;
  errno = 0;
  // The large arrays throw when memory runs out (they serve containers):
  // a clear failure, and the new database's files removed.
  try {
    r = find_and_write(j, &data, begin, damaged, &end);
  } catch (const std::bad_alloc&) {
    return give_up(j, j->db + ".dat: cannot be salvaged: not enough memory", kv_no_mem);
  }
  if (r < 0 && data.fault() < 0)
    return give_up(j, j->db + ".dat: cannot be read: " + reason_of(r, std::strerror(errno)), r);
  if (r < 0)
    return give_up(j,
                   j->newdb + ".dat: cannot be written: " +
                       reason_of(r, errno != 0 ? std::strerror(errno) : "the system refused"),
                   r);
  if (r == 0) return give_up(j, j->db + ".dat holds no record that can be rescued", 0);
  db_select(j->target);
  db_cur->db_hdr.dh_end = end;
  db_cur->db_flushnow = 1;
  // The build walks up to the end of the file as the system sees it.
  progress_line progress;
  errno = 0;
  if ((r = db_flush(j->target)) < 0)
    return give_up(j,
                   j->newdb + ".dat: cannot be written: " +
                       (errno != 0 ? std::strerror(errno) : "the system refused"),
                   r);
  if ((r = build_indexes(j->target, s.top, end, &progress)) < 0)
    return give_up(j, "building the indexes of '" + j->newdb + "' failed", r);
  r = db_close(j->target);
  j->target = -1;
  if (r < 0) return give_up(j, "writing '" + j->newdb + "' failed", r);
  if (j->peek >= 0) ku_peek_close(j->peek);
  j->peek = -1;
  return -1;
}

}  // namespace

int ku_salvage(const ku_args& args) {
  std::vector<ku_option> options = {{"dd", 'd', "", false}, {"report", 'r', "", false}};
  ku_args words;
  job j;
  if (int done = ku_parse_db(command, args, 3, &options, &j.password, &words); done >= 0)
    return done;
  j.db = words[0];
  j.newdb = ku_db_name(words[1]);
  j.dict = options[0].value;
  if (j.dict.size() > 3 && j.dict.compare(j.dict.size() - 3, 3, ".dd") == 0)
    j.dict.resize(j.dict.size() - 3);
  j.with_dd = options[0].given;
  j.report_name = options[1].value;
  if (j.db == j.newdb) {
    ku_fail(command, "the new database must have a name of its own");
    return ku_exit_usage;
  }
  if (options[1].given) {
    for (const std::string& name : {j.db, j.newdb})
      if (names_database_file(j.report_name, name)) {
        ku_fail(command, "the report '" + j.report_name + "' would be a file of the database '" +
                             name + "'; give it a name of its own");
        return ku_exit_usage;
      }
    // Made before the update lock is taken, and only where nothing is.
    std::string why;
    if (j.rep.create(j.report_name, &why) < 0) {
      ku_fail(command, "cannot write the report '" + j.report_name + "': " + why);
      return ku_exit_unreadable;
    }
  }
  int done = describe(&j);
  if (done < 0) done = make_new(&j);
  bool damaged = false;
  if (done < 0) done = salvage_records(&j, &damaged);
  if (done >= 0) return done;
  std::string why;
  if (int16_t r = j.rep.finish(&why); r < 0) {
    return give_up(&j, "cannot write the report '" + j.report_name + "': " + why, r);
  }
  return damaged || !j.damage.empty() ? ku_exit_failed : ku_exit_ok;
}
