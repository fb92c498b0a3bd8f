// kvutil salvage: filled databases (records with tails, free blocks between
// them, both record forms, several dictionaries, and deleted records whose
// free blocks keep their old bytes and headers) damaged in many ways at
// positions drawn with a fixed seed. For every case: each record the damage
// did not touch is in the new database with its header's lock word and
// stamp and its body byte for byte, no record there is one the old file
// never held or had deleted, none is there twice, kvutil check calls the
// new database sound, and the old files are unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kvutil/kvutil.h"
#include "platform/dos.h"
#include "tests/kvutil/kvutil_support.h"
#include "tests/support/datafile.h"
#include "tests/support/dbfolder.h"

namespace {
using namespace kvtest;

constexpr int ledger_records = 3000;
constexpr int cases_per_kind = 30;
// Fewer for the many dictionary, form and damage combinations of the
// databases with deleted records.
constexpr int cases_per_deleted_kind = 10;

// kvutil run in this process, its output streams captured: the sweep's
// cases need no child processes.
run_result run_here(const std::vector<std::string>& words) {
  std::vector<std::string> line = {"kvutil"};
  line.insert(line.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& w : line) argv.push_back(w.data());
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  const int status = kvutil_main(static_cast<int>(argv.size()), argv.data(), false);
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  auto text = [](std::FILE* f) {
    std::string t;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) t += static_cast<char>(c);
    std::fclose(f);
    return t;
  };
  return {status, text(out), text(err)};
}

enum class damage {
  header_flip,
  header_zero,
  garbage,
  cut_out,
  cut_short,
  begin_end,
  field_table,
  index_files,
  none,
  zero_sector,
  misdirected_page,
  duplicated_block,
  inserted,
  foreign_index,
  torn_free_end,
  garbage_without_index
};

const char* damage_name(damage d) {
  switch (d) {
    case damage::header_flip: return "record header byte flipped";
    case damage::header_zero: return "record header byte zeroed";
    case damage::garbage: return "stretch overwritten with garbage";
    case damage::cut_out: return "stretch cut out";
    case damage::cut_short: return "file cut short";
    case damage::begin_end: return "dh_begin or dh_end damaged";
    case damage::field_table: return "field table damaged (--dd)";
    case damage::index_files: return "index files damaged or missing";
    case damage::none: return "no damage";
    case damage::zero_sector: return "sector zeroed";
    case damage::misdirected_page: return "page written to another page";
    case damage::duplicated_block: return "block duplicated";
    case damage::inserted: return "bytes inserted (stale index)";
    case damage::foreign_index: return "index files of another database";
    case damage::torn_free_end: return "file cut in the last free block";
    case damage::garbage_without_index: return "garbage, index files removed";
  }
  return "";
}

// The damages after which the file holds exactly its records: the copy is
// exact and the status 0.
bool sound_after(damage d) {
  return d == damage::none || d == damage::foreign_index || d == damage::torn_free_end;
}

// Dictionaries of records of 10, 94 and 860 bytes.
enum class dictionary { ledger, tiny, wide };

const char* dictionary_name(dictionary d) {
  return d == dictionary::ledger ? "ledger" : d == dictionary::tiny ? "tiny" : "wide";
}

std::string dictionary_text(dictionary d) {
  switch (d) {
    case dictionary::ledger:
      return std::string(
          reinterpret_cast<const char*>(
              read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd").data()),
          read_file(std::string(KAVEL_SOURCE_DIR) + "/examples/ledger.dd").size());
    case dictionary::tiny: return "id l\nkind s\ncode c 4\nkeys\nid 1: id\ncy un bycode 2: code\n";
    case dictionary::wide:
      return "id l\nowner c 8\nnotes c 840\namount d\nkeys\nid 1: id\nun byowner 2: owner "
             "amount\n";
  }
  return "";
}

struct base_key {
  bool convert;
  unsigned seed;  // 0: kvfill's own
  dictionary dict;
  bool deleted;  // 4% of the records deleted into free blocks that keep their bytes
  auto tie() const { return std::tie(convert, seed, dict, deleted); }
  bool operator<(const base_key& o) const { return tie() < o.tie(); }
};

struct base_files {
  folder files;
  std::set<bytes, bool (*)(const bytes&, const bytes&)> deleted{key_less};
};

// A record header written into a data file, in either form.
void put_rhd(bytes& b, size_t at, int16_t lng, int16_t lock, int32_t tym, bool convert) {
  if (convert) {
    const bytes h = builder().file16(lng).file16(lock).file32(tym).data();
    std::copy(h.begin(), h.end(), b.begin() + static_cast<long>(at));
  } else {
    const bytes h = builder().le16(lng).le16(lock).le32(tym).data();
    std::copy(h.begin(), h.end(), b.begin() + static_cast<long>(at));
  }
}

// Deletes about one record in 25 as a writer does: the header becomes a free
// block's, the body's bytes stay; one in five spans its deleted neighbour,
// whose old header stays inside. The indexes are built again.
void delete_records(bytes* dat, std::set<bytes, bool (*)(const bytes&, const bytes&)>* deleted,
                    unsigned seed) {
  const bool convert = df_get16(*dat, dh_at::convert) != 0;
  const std::vector<stored_record> records = stored_records(*dat);
  std::mt19937 rng(seed + 77);
  for (size_t i = 0; i + 2 < records.size(); ++i) {
    if (rng() % 25 != 0) continue;
    const size_t start = records[i].addr;
    size_t span = 8 + records[i].body.size();
    deleted->insert(records[i].body);
    if (rng() % 5 == 0 && records[i + 1].addr == start + span) {
      span += 8 + records[i + 1].body.size();
      deleted->insert(records[i + 1].body);
      ++i;
    }
    put_rhd(*dat, start, static_cast<int16_t>(8 - static_cast<long>(span)), 0, 0, convert);
  }
}

// A filled and built database of the dictionary as ledger.*, password
// "secret"; made once per process and key.
const base_files& ledger_base(const base_key& key) {
  static std::map<base_key, base_files> made;
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  scratch_dir dir;
  base_files& b = made[key];
  if (key.dict == dictionary::ledger && !key.deleted) {
    std::vector<std::string> options;
    if (key.convert) options.push_back("--convert");
    if (key.seed != 0) options.insert(options.end(), {"--seed", std::to_string(key.seed)});
    EXPECT_TRUE(make_ledger(KVFILL_PATH, ledger_records, options));
  } else {
    write_text("ledger.dd", dictionary_text(key.dict));
    EXPECT_EQ(kvgen_s({"create", "-ti", "ledger", "secret", "ledger"}).status, 0);
    std::vector<std::string> fill = {
        "ledger",       "secret", std::string("--count"), std::to_string(ledger_records),
        "--order",      "random", "--free-every",         "7",
        "--tail-every", "5"};
    if (key.convert) fill.push_back("--convert");
    if (key.seed != 0) fill.insert(fill.end(), {"--seed", std::to_string(key.seed)});
    EXPECT_EQ(run_program(KVFILL_PATH, fill, "kvfill").status, 0);
    if (key.deleted) {
      bytes dat = read_file("ledger.dat");
      delete_records(&dat, &b.deleted, key.seed);
      write_file("ledger.dat", dat);
    }
    EXPECT_EQ(kvgen_s({"build", "-a", "secret", "ledger"}).status, 0);
  }
  b.files = dir_files();
  return b;
}

struct damaged {
  folder files;
  std::vector<bool> touched;  // per record of the undamaged file
  bool needs_dd = false;
};

// Records whose header or body lie (partly) in [from, to), or across from
// when the two are equal.
void touch(const std::vector<stored_record>& records, size_t from, size_t to,
           std::vector<bool>* touched) {
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t a = records[i].addr, e = a + 8 + records[i].body.size();
    if (from == to ? a < from && from < e : a < to && from < e) (*touched)[i] = true;
  }
}

damaged damage_ledger(const base_key& key, const std::vector<stored_record>& records, damage kind,
                      std::mt19937* rng) {
  const folder& base = ledger_base(key).files;
  damaged d{base, std::vector<bool>(records.size(), false), false};
  bytes& dat = d.files["ledger.dat"];
  const size_t begin = static_cast<size_t>(kvtest::df_get32(dat, dh_at::begin));
  const size_t size = dat.size();
  auto below = [&](size_t n) { return static_cast<size_t>((*rng)() % n); };
  auto stretch = [&](size_t* from, size_t* to) {
    *from = begin + below(size - begin);
    // Mostly within a record or two, now and then over many.
    *to = std::min(size, *from + 1 + below(below(4) == 0 ? 6000 : 300));
  };
  switch (kind) {
    case damage::header_flip:
    case damage::header_zero: {
      const size_t i = below(records.size());
      const size_t at = records[i].addr + below(8);
      if (kind == damage::header_flip)
        dat[at] = static_cast<uint8_t>(dat[at] ^ (1 + below(255)));
      else
        dat[at] = 0;
      d.touched[i] = true;
      break;
    }
    case damage::garbage:
    case damage::garbage_without_index: {
      size_t from, to;
      stretch(&from, &to);
      for (size_t p = from; p < to; ++p) dat[p] = static_cast<uint8_t>((*rng)());
      touch(records, from, to, &d.touched);
      // Without the indexes only the headers tell where records are, and
      // nothing tells the end of a record whose next header the damage hit
      // from a damaged length: such a record counts as touched.
      if (kind == damage::garbage_without_index) {
        touch(records, from >= 8 ? from - 8 : 0, to, &d.touched);
        for (auto it = d.files.begin(); it != d.files.end();)
          it = it->first.compare(0, 8, "ledger.i") == 0 ? d.files.erase(it) : std::next(it);
      }
      break;
    }
    case damage::cut_out: {
      size_t from, to;
      stretch(&from, &to);
      dat.erase(dat.begin() + static_cast<long>(from), dat.begin() + static_cast<long>(to));
      touch(records, from, to, &d.touched);
      break;
    }
    case damage::cut_short: {
      const size_t at = begin + below(size - begin);
      dat.resize(at);
      touch(records, at, size, &d.touched);
      break;
    }
    case damage::begin_end:
      df_patch32(dat, below(2) ? dh_at::begin : dh_at::end, static_cast<int32_t>(below(2 * size)));
      break;
    case damage::field_table: {
      // A row the engine refuses: a field outside the record, a length that
      // is not count x element size, or row 0 disagreeing with the header.
      const int16_t n = kvtest::df_get16(dat, dh_at::nflds);
      const size_t row = 102 + 28 * (1 + below(static_cast<size_t>(n)));
      switch (below(3)) {
        case 0: df_patch16(dat, row + 6, 30000); break;
        case 1: df_patch16(dat, row + 2, 30001); break;
        default:
          df_patch16(dat, 102 + 2, static_cast<int16_t>(kvtest::df_get16(dat, dh_at::reclen) + 1));
      }
      d.needs_dd = true;
      break;
    }
    case damage::index_files: {
      const std::string name = numbered("ledger.i", static_cast<long>(1 + below(2)));
      bytes& ix = d.files[name];
      switch (below(3)) {
        case 0: d.files.erase(name); break;
        case 1: ix.resize(below(ix.size())); break;
        default: {
          const size_t from = below(ix.size()), to = std::min(ix.size(), from + 1 + below(3000));
          for (size_t p = from; p < to; ++p) ix[p] = static_cast<uint8_t>((*rng)());
        }
      }
      break;
    }
    case damage::none: break;
    case damage::zero_sector: {
      const size_t at = (begin + below(size - begin)) / 512 * 512;
      const size_t to = std::min(size, at + 512);
      std::fill(dat.begin() + static_cast<long>(at), dat.begin() + static_cast<long>(to), 0);
      touch(records, at, to, &d.touched);
      break;
    }
    case damage::misdirected_page: {
      // A page written where another page of the file belongs.
      const size_t pages = size / 4096, first = (begin + 4095) / 4096;
      if (pages <= first + 1) break;
      const size_t from = 4096 * (first + below(pages - first));
      size_t to = from;
      while (to == from) to = 4096 * (first + below(pages - first));
      std::copy(base.at("ledger.dat").begin() + static_cast<long>(from),
                base.at("ledger.dat").begin() + static_cast<long>(from + 4096),
                dat.begin() + static_cast<long>(to));
      touch(records, to, to + 4096, &d.touched);
      break;
    }
    case damage::duplicated_block: {
      size_t from, to;
      stretch(&from, &to);
      const bytes block(dat.begin() + static_cast<long>(from), dat.begin() + static_cast<long>(to));
      dat.insert(dat.begin() + static_cast<long>(to), block.begin(), block.end());
      touch(records, to, to, &d.touched);
      break;
    }
    case damage::inserted: {
      const size_t at = begin + below(size - begin);
      bytes junk(1 + below(below(4) == 0 ? 3000 : 200));
      for (uint8_t& b : junk) b = static_cast<uint8_t>((*rng)());
      dat.insert(dat.begin() + static_cast<long>(at), junk.begin(), junk.end());
      touch(records, at, at, &d.touched);
      break;
    }
    case damage::foreign_index: {
      base_key other = key;
      other.seed = key.seed + 99;
      for (const auto& [name, content] : ledger_base(other).files)
        if (name.compare(0, 8, "ledger.i") == 0) d.files[name] = content;
      break;
    }
    case damage::torn_free_end: {
      // The fill ends with a free block: the file cut inside it.
      size_t last = begin;
      for (size_t at = begin; at + 8 <= size;) {
        last = at;
        const int16_t lng = df_get_rhd(dat, at, df_get16(dat, dh_at::convert) != 0).lng;
        at += 8 + static_cast<size_t>(lng < 0 ? -lng : lng);
      }
      if (df_get_rhd(dat, last, df_get16(dat, dh_at::convert) != 0).lng < 0 && size - last > 1)
        dat.resize(last + 1 + below(size - last - 1));
      break;
    }
  }
  return d;
}

struct tally {
  int cases = 0;
  long untouched = 0, rescued = 0, kept_damaged = 0, invented = 0, resurrected = 0;
  long twice = 0;                               // records the new database holds twice
  long copies = 0, suspects = 0;                // as the report lists them
  long by_walk = 0, by_index = 0, by_scan = 0;  // as the report counts them
};

std::map<std::string, tally>& sweep_table() {
  static std::map<std::string, tally> table;
  return table;
}

// The table of a suite's sweeps, shown when it ends.
template <typename param>
class sweep_suite : public ::testing::TestWithParam<param> {
 protected:
  static void TearDownTestSuite() {
    std::printf("%-64s %5s %9s %8s %7s %8s %6s %6s %6s %7s %8s %6s %6s\n", "damage (form)", "cases",
                "untouched", "rescued", "damaged", "invented", "resurr", "twice", "copies",
                "suspect", "walk", "index", "scan");
    for (const auto& [name, t] : sweep_table())
      std::printf("%-64s %5d %9ld %8ld %7ld %8ld %6ld %6ld %6ld %7ld %8ld %6ld %6ld\n",
                  name.c_str(), t.cases, t.untouched, t.rescued, t.kept_damaged, t.invented,
                  t.resurrected, t.twice, t.copies, t.suspects, t.by_walk, t.by_index, t.by_scan);
    sweep_table().clear();
  }
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every case of one kind of damage to one base database.
void sweep(const base_key& key, damage kind, int cases = cases_per_kind) {
  const base_files& base = ledger_base(key);
  ASSERT_TRUE(base.files.count("ledger.dat"));
  const std::vector<stored_record> records = stored_records(base.files.at("ledger.dat"));
  ASSERT_EQ(records.size(), static_cast<size_t>(ledger_records) - base.deleted.size());
  struct body_less {
    bool operator()(const bytes& a, const bytes& b) const { return key_less(a, b); }
  };
  std::map<bytes, size_t, body_less> original;  // body -> record (unique: entry is)
  for (size_t i = 0; i < records.size(); ++i) original[records[i].body] = i;
  tally& t = sweep_table()[std::string(damage_name(kind)) + " (" + dictionary_name(key.dict) +
                           (key.convert ? ", file" : ", memory") +
                           (key.seed != 0 ? ", seed " + std::to_string(key.seed) : "") +
                           (key.deleted ? ", deleted" : "") + ")"];

  std::mt19937 rng(static_cast<unsigned>(1000 * static_cast<int>(kind) + key.convert));
  for (int c = 0; c < cases; ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    damaged d = damage_ledger(key, records, kind, &rng);
    scratch_dir dir;
    restore_dir(d.files);
    if (d.needs_dd) {
      run_result refused = run_here({"salvage", "secret", "ledger", "saved"});
      EXPECT_EQ(refused.status, 2);
      EXPECT_NE(refused.err.find("--dd"), std::string::npos) << refused.err;
      EXPECT_FALSE(file_exists("saved.dat"));
    }
    std::vector<std::string> line = {"salvage", "secret", "ledger", "saved", "--report", "rep.txt"};
    if (d.needs_dd) line.insert(line.end(), {"--dd", "ledger"});
    run_result r = run_here(line);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    if (sound_after(kind)) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    long walk = 0, index = 0, scan = 0;
    const size_t counts = r.err.find("rescued into saved.dat: ");
    ASSERT_NE(counts, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + counts,
                          "rescued into saved.dat: %ld by the walk from the first record, "
                          "%ld at addresses an index names, %ld by scanning",
                          &walk, &index, &scan),
              3);
    t.by_walk += walk;
    t.by_index += index;
    t.by_scan += scan;
    const bytes report_bytes = read_file("rep.txt");
    const std::string report(report_bytes.begin(), report_bytes.end());
    EXPECT_NE(report.size(), 0u);
    t.copies += static_cast<long>(count_of(report, "second copy:"));
    t.suspects += static_cast<long>(count_of(report, "suspect:"));
    for (const auto& [name, content] : d.files) EXPECT_EQ(read_file(name), content) << name;
    run_result check = run_here({"check", "secret", "saved"});
    EXPECT_EQ(check.status, 0) << check.out;

    std::set<size_t> found;
    std::set<size_t> damaged_lengths;
    std::set<bytes, body_less> seen;
    for (size_t i = 0; i < records.size(); ++i)
      if (d.touched[i]) damaged_lengths.insert(records[i].body.size());
    const std::vector<stored_record> saved = stored_records(read_file("saved.dat"));
    if (sound_after(kind)) {
      EXPECT_EQ(saved.size(), records.size()) << r.err;
    }
    for (const stored_record& got : saved) {
      if (!seen.insert(got.body).second) {
        ++t.twice;
        ADD_FAILURE() << "a record of " << got.body.size() << " bytes is there twice";
      }
      auto it = original.find(got.body);
      if (it != original.end() && (d.touched[it->second] || (got.lock == records[it->second].lock &&
                                                             got.tym == records[it->second].tym))) {
        found.insert(it->second);
      } else if (base.deleted.count(got.body)) {
        ++t.resurrected;
        ADD_FAILURE() << "a deleted record of " << got.body.size() << " bytes came back";
      } else if (damaged_lengths.count(got.body.size())) {
        // A record whose header held while the damage hit its body: its place
        // and length are the original's, its bytes are what the file holds.
        ++t.kept_damaged;
      } else {
        ++t.invented;
        ADD_FAILURE() << "a record of " << got.body.size() << " bytes that the file never held";
      }
    }
    for (size_t i = 0; i < records.size(); ++i) {
      if (d.touched[i]) continue;
      ++t.untouched;
      if (found.count(i))
        ++t.rescued;
      else
        ADD_FAILURE() << "untouched record at " << records[i].addr << " not rescued\n" << r.err;
    }
    ++t.cases;
  }
}

const std::vector<damage> classic = {
    damage::header_flip, damage::header_zero, damage::garbage,
    damage::cut_out,     damage::cut_short,   damage::begin_end,
    damage::field_table, damage::index_files, damage::garbage_without_index};
const std::vector<damage> shifts_and_copies = {
    damage::none,     damage::zero_sector,   damage::misdirected_page, damage::duplicated_block,
    damage::inserted, damage::foreign_index, damage::torn_free_end,    damage::garbage,
    damage::cut_out};

std::string kind_name(damage d) {
  static const char* const kinds[] = {
      "HeaderFlip", "HeaderZero",   "Garbage",         "CutOut",
      "CutShort",   "BeginEnd",     "FieldTable",      "IndexFiles",
      "None",       "ZeroSector",   "MisdirectedPage", "DuplicatedBlock",
      "Inserted",   "ForeignIndex", "TornFreeEnd",     "GarbageWithoutIndex"};
  return kinds[static_cast<int>(d)];
}

class salvage_sweep : public sweep_suite<std::tuple<bool, damage>> {};

TEST_P(salvage_sweep, EveryUntouchedRecordAndNothingElse) {
  const auto [convert, kind] = GetParam();
  sweep({convert, 0, dictionary::ledger, false}, kind);
}

std::string sweep_name(const ::testing::TestParamInfo<std::tuple<bool, damage>>& param) {
  return kind_name(std::get<1>(param.param)) +
         (std::get<0>(param.param) ? "FileForm" : "MemoryForm");
}

INSTANTIATE_TEST_SUITE_P(Damage, salvage_sweep,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(classic)),
                         sweep_name);

// Other fill data puts other bytes beside the cut: headers that pass inside
// whole records, blanks a walk runs into, headers cut after their length.
class salvage_seed_sweep : public sweep_suite<std::tuple<bool, unsigned>> {};

TEST_P(salvage_seed_sweep, CutOutKeepsEveryUntouchedRecord) {
  const auto [convert, seed] = GetParam();
  sweep({convert, seed, dictionary::ledger, false}, damage::cut_out);
}

INSTANTIATE_TEST_SUITE_P(Fill, salvage_seed_sweep,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(4u, 6u, 12u)));

// Databases with deleted records, of three dictionaries: free space stays
// free, copies are taken once, stale and foreign indexes mislead nothing.
class salvage_deleted_sweep : public sweep_suite<std::tuple<dictionary, bool, damage>> {};

TEST_P(salvage_deleted_sweep, NothingDeletedComesBack) {
  const auto [dict, convert, kind] = GetParam();
  sweep({convert, 3, dict, true}, kind, cases_per_deleted_kind);
}

INSTANTIATE_TEST_SUITE_P(
    Deleted, salvage_deleted_sweep,
    ::testing::Combine(::testing::Values(dictionary::ledger, dictionary::tiny, dictionary::wide),
                       ::testing::Bool(), ::testing::ValuesIn(shifts_and_copies)),
    [](const ::testing::TestParamInfo<std::tuple<dictionary, bool, damage>>& param) {
      std::string dict = dictionary_name(std::get<0>(param.param));
      dict[0] = static_cast<char>(dict[0] - 'a' + 'A');
      return dict + kind_name(std::get<2>(param.param)) +
             (std::get<1>(param.param) ? "FileForm" : "MemoryForm");
    });

// ---- The command's edges ----------------------------------------------------

class salvage_command : public ::testing::Test {
 protected:
  void SetUp() override { restore_dir(ledger_base({false, 0, dictionary::ledger, false}).files); }
  scratch_dir dir_;
};

TEST_F(salvage_command, SoundDatabaseCopiesEveryRecordAndExitsZero) {
  run_result r = run_kvutil({"salvage", "secret", "ledger", "saved"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("3000 records rescued"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was skipped"), std::string::npos) << r.err;
  EXPECT_EQ(stored_bodies("saved.dat"), stored_bodies("ledger.dat"));
  // The same password opens it; another does not.
  EXPECT_EQ(run_kvutil({"check", "secret", "saved"}).status, 0);
  EXPECT_EQ(run_kvutil({"check", "other", "saved"}).status, 2);
}

TEST_F(salvage_command, RefusalsLeaveNoNewDatabase) {
  const folder before = dir_files();
  struct row {
    std::vector<std::string> words;
    std::string existing;  // a file of NEWDB made before the run
    std::string says;
  };
  const std::vector<row> rows = {
      {{"salvage", "secret", "ledger", "saved"}, "saved.dat", "exists already"},
      {{"salvage", "secret", "ledger", "saved"}, "saved.i3", "exists already"},
      {{"salvage", "wrong", "ledger", "saved"}, "", "code -103"},
      {{"salvage", "secret", "nosuch", "saved"}, "", "nosuch.dat: No such file or directory"},
      {{"salvage", "secret", "ledger", "ledger"}, "", "a name of its own"},
      {{"salvage", "secret", "ledger", "saved", "--report", "no/such/dir/rep"},
       "",
       "cannot write the report"},
      {{"salvage", "secret", "ledger", "saved", "--dd", "nosuch"}, "", "cannot read dictionary"},
      {{"salvage", "secret", "ledger", "no/such/saved"},
       "",
       "no/such/saved.dat: cannot be created: No such file or directory"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.says);
    restore_dir(before);
    if (!c.existing.empty()) write_text(c.existing, "mine");
    run_result r = run_kvutil(c.words);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    folder after = dir_files();
    if (!c.existing.empty()) {
      EXPECT_EQ(read_file(c.existing), bytes({'m', 'i', 'n', 'e'}));
      after.erase(c.existing);
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(salvage_command, DictionaryOfAnotherLayoutIsRefused) {
  write_text("other.dd", "id l\nname c 10\nkeys\nid 1: id\n");
  run_result r = run_kvutil({"salvage", "secret", "ledger", "saved", "--dd", "other"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the dictionary describes records of"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists("saved.dat"));
}

TEST_F(salvage_command, ReportNamesTheSkippedStretchAndTheLostRecords) {
  bytes dat = read_file("ledger.dat");
  const std::vector<stored_record> records = stored_records(dat);
  // The header of record 10 damaged: its lock word is no writer's.
  const size_t at = records[10].addr;
  dat[at + 2] = 0x77;
  write_file("ledger.dat", dat);
  run_result r = run_kvutil({"salvage", "secret", "ledger", "saved", "--report", "rep.txt"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string report(reinterpret_cast<const char*>(read_file("rep.txt").data()),
                           read_file("rep.txt").size());
  const std::string skipped = "skipped " + std::to_string(8 + records[10].body.size()) +
                              " bytes at offset " + std::to_string(at) +
                              ": record header: lock word";
  EXPECT_NE(report.find(skipped), std::string::npos) << report;
  EXPECT_NE(
      report.find("an index names a record at " + std::to_string(at) + " that was not rescued"),
      std::string::npos)
      << report;
  EXPECT_NE(report.find("2999 records rescued"), std::string::npos) << report;
  // The error stream carries the same lines.
  for (const std::string& line : text_lines(report))
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
}

// Record words the engine refuses, with the description intact: salvage
// needs no dictionary, takes every record and names the word in the report.
TEST_F(salvage_command, DamagedRecordWordsNeedNoDictionary) {
  const folder before = dir_files();
  const bytes& dat = before.at("ledger.dat");
  const int32_t begin = kvtest::df_get32(dat, dh_at::begin),
                size = static_cast<int32_t>(dat.size());
  const std::vector<bytes> bodies = stored_bodies("ledger.dat");
  struct row {
    size_t word;
    int32_t value;
    std::string says;
    bool refused = true;  // the engine refuses the word (else only the count is wrong)
  };
  const std::vector<row> rows = {
      {dh_at::begin, -5, "its header puts the first record at -5"},
      {dh_at::begin, 10, "its header puts the first record at 10"},
      {dh_at::begin, size + 100, "first record at " + std::to_string(size + 100)},
      {dh_at::end, begin - 1, "its header says the records end at " + std::to_string(begin - 1)},
      {dh_at::numrecs, -3, "its header counts -3 records"},
      {dh_at::numrecs, 0, "its header counts 0 records; the walk from the first record met 3000",
       false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.says);
    restore_dir(before);
    bytes damaged = dat;
    df_patch32(damaged, c.word, c.value);
    write_file("ledger.dat", damaged);
    run_result r = run_kvutil({"salvage", "secret", "ledger", "saved"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_EQ(has(r.err, "record words of its header"), c.refused) << r.err;
    EXPECT_TRUE(has(r.err, "3000 records rescued")) << r.err;
    EXPECT_TRUE(stored_bodies("saved.dat") == bodies);
    EXPECT_TRUE(read_file("ledger.dat") == damaged);
    EXPECT_EQ(run_kvutil({"check", "secret", "saved"}).status, 0);
  }
}

// A description that fails the checks: the refusal says which part.
TEST_F(salvage_command, DamagedDescriptionIsNamedInTheRefusal) {
  const folder before = dir_files();
  const bytes& dat = before.at("ledger.dat");
  struct row {
    size_t at;
    int32_t value;
    bool wide;
    std::string says;
  };
  const std::vector<row> rows = {
      {dh_at::nflds, 0, false, "its header's layout words contradict each other"},
      {102 + 28 + 6, 30000, false, "its field table contradicts"},
      // Key 1's descriptor placed inside the field table.
      {static_cast<size_t>(kvtest::df_get32(dat, dh_at::keylist)) + 4, 110, true, "its key list"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.says);
    restore_dir(before);
    bytes damaged = dat;
    if (c.wide)
      df_patch32(damaged, c.at, c.value);
    else
      df_patch16(damaged, c.at, static_cast<int16_t>(c.value));
    write_file("ledger.dat", damaged);
    run_result r = run_kvutil({"salvage", "secret", "ledger", "saved"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_TRUE(has(r.err, "--dd")) << r.err;
    EXPECT_FALSE(file_exists("saved.dat"));
  }
}

// The tail of an append cut off behind dh_end is no damage; a load stopped
// before its commit (its journal there) is read as the undo leaves it.
TEST_F(salvage_command, TornTailAndPendingLoadAreNotTaken) {
  const folder before = dir_files();
  const bytes& dat = before.at("ledger.dat");
  ASSERT_LE(static_cast<size_t>(kvtest::df_get32(dat, dh_at::end)), dat.size());
  const std::vector<stored_record> records = stored_records(dat);
  const std::vector<bytes> bodies = stored_bodies("ledger.dat");

  // A record header whose body runs past the end, and a header cut short.
  const bytes torn = builder()
                         .le16(static_cast<int16_t>(records[0].body.size()))
                         .le16(0)
                         .le32(12345)
                         .raw(bytes(10, 'x'))
                         .data();
  for (size_t cut : {torn.size(), size_t{5}}) {
    SCOPED_TRACE(cut);
    restore_dir(before);
    bytes grown = dat;
    grown.insert(grown.end(), torn.begin(), torn.begin() + static_cast<long>(cut));
    write_file("ledger.dat", grown);
    run_result r = run_kvutil({"salvage", "secret", "ledger", "saved"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "not taken: " + std::to_string(cut) + " bytes at offset " +
                               std::to_string(dat.size())))
        << r.err;
    EXPECT_TRUE(has(r.err, "nothing was skipped")) << r.err;
    EXPECT_TRUE(stored_bodies("saved.dat") == bodies);
  }

  // Three records appended, not yet counted, the journal of the append
  // still there.
  restore_dir(before);
  bytes loaded = dat;
  const size_t appended = records[3].addr - records[0].addr;
  loaded.insert(loaded.end(), dat.begin() + static_cast<long>(records[0].addr),
                dat.begin() + static_cast<long>(records[3].addr));
  write_file("ledger.dat", loaded);
  struct stat st;
  ASSERT_EQ(stat("ledger.dat", &st), 0);
  builder journal;
  journal.text("KVJRNL02", 8);
  auto put = [&journal](uint64_t v, int bytes_long) {
    for (int i = 8 * (bytes_long - 1); i >= 0; i -= 8) journal.raw({static_cast<uint8_t>(v >> i)});
  };
  put(st.st_dev, 8);
  put(st.st_ino, 8);
  put(dat.size(), 4);
  put(loaded.size(), 4);
  put(static_cast<uint32_t>(kvtest::df_get32(dat, dh_at::numrecs) + 3), 4);
  journal.raw(bytes(dat.begin(), dat.begin() + 102));
  uint32_t fnv = 2166136261u;
  for (uint8_t b : journal.data()) fnv = (fnv ^ b) * 16777619u;
  for (int i = 24; i >= 0; i -= 8) journal.raw({static_cast<uint8_t>(fnv >> i)});
  write_file("ledger.jnl", journal.data());
  run_result r = run_kvutil({"salvage", "secret", "ledger", "saved", "--report", "rep.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "ledger.jnl: a load was stopped before it ended")) << r.err;
  EXPECT_TRUE(has(r.err, "the " + std::to_string(appended) + " bytes it appended from offset " +
                             std::to_string(dat.size())))
      << r.err;
  EXPECT_TRUE(stored_bodies("saved.dat") == bodies);
  EXPECT_TRUE(read_file("ledger.dat") == loaded);
  EXPECT_TRUE(file_exists("ledger.jnl"));
  EXPECT_FALSE(file_exists("saved.jnl"));
  EXPECT_EQ(run_kvutil({"check", "secret", "saved"}).status, 0);
}

// A small database of an id and a name, keyed by the id, password "pw".
df_desc id_name_desc() {
  df_desc d;
  d.fields = {{"id", 'l'}, {"name", 'c', 12}};
  d.keys = {{1, {1}, 0, 1, "id"}};
  d.password = "pw";
  return d;
}

bytes id_name_body(int i) { return builder().le32(i).text("name" + std::to_string(i), 12).data(); }

// A cut that begins inside the header of a free block, after its length
// and lock word, and runs into the next record: the record before the free
// block is whole, and the index still names the record the free block's
// length leads to.
TEST(salvage_cut, RecordBeforeAFreeBlockCutInItsHeaderIsRescued) {
  scratch_dir dir;
  df_desc d = id_name_desc();
  for (int i = 0; i < 12; ++i) {
    d.records.push_back({id_name_body(i), 0, 100 + i, false});
    if (i == 5) d.records.push_back({bytes(40, 0xE5), 0, 0, true});
  }
  df_write("cut", d);
  ASSERT_EQ(kvgen_s({"build", "-a", "pw", "cut"}).status, 0);
  bytes dat = read_file("cut.dat");
  const std::vector<stored_record> records = stored_records(dat);
  ASSERT_EQ(records.size(), 12u);
  const size_t free_at = records[5].addr + 8 + records[5].body.size();
  ASSERT_EQ(records[6].addr, free_at + 8 + 40);
  dat.erase(dat.begin() + static_cast<long>(free_at + 5),
            dat.begin() + static_cast<long>(records[6].addr + 13));
  write_file("cut.dat", dat);
  run_result r = run_kvutil({"salvage", "pw", "cut", "saved"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "11 records rescued")) << r.err;
  std::vector<bytes> want;
  for (size_t i = 0; i < records.size(); ++i)
    if (i != 6) want.push_back(records[i].body);
  EXPECT_TRUE(stored_bodies("saved.dat") == want) << r.err;
  EXPECT_EQ(run_kvutil({"check", "pw", "saved"}).status, 0);
}

// Lock words and stamps other than the writers' usual ones are taken when
// the file's own records carry them often: a file written elsewhere is
// salvaged as well.
TEST(salvage_learning, LockWordsTheRecordsCarryOftenAreTaken) {
  scratch_dir dir;
  df_desc d = id_name_desc();
  for (int i = 0; i < 60; ++i) d.records.push_back({id_name_body(i), 7, 0, false});
  const df_layout lay = df_write("odd", d);
  ASSERT_EQ(kvgen_s({"build", "-a", "pw", "odd"}).status, 0);
  bytes dat = read_file("odd.dat");
  dat[static_cast<size_t>(lay.records[30]) + 2] = 0x55;  // lock word 0x55 in memory form
  write_file("odd.dat", dat);
  run_result r = run_kvutil({"salvage", "pw", "odd", "saved"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("59 records rescued"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lock word 85 is not one a writer puts"), std::string::npos) << r.err;
  std::vector<stored_record> got = stored_records(read_file("saved.dat"));
  ASSERT_EQ(got.size(), 59u);
  EXPECT_EQ(got[30].body, d.records[31].body);
  EXPECT_EQ(got[30].lock, 7);
  EXPECT_EQ(run_kvutil({"check", "pw", "saved"}).status, 0);
}

// ---- The report file ----------------------------------------------------------

// The report is made anew as a regular file: never over a file that is
// there (the database's own, one behind a link, a pipe that would wait for a
// reader while the lock is held), never as a file of either database.
TEST_F(salvage_command, ReportIsMadeOnlyWhereNothingIs) {
  const folder before = dir_files();
  struct row {
    std::string report;
    std::string make;  // what stands there before: "", "file", "link", "dangling", "fifo", "dir"
    std::string says;
  };
  const std::vector<row> rows = {
      {"ledger.dat", "", "would be a file of the database 'ledger'"},
      {"./LEDGER.I2", "", "would be a file of the database 'ledger'"},
      {"saved.dat", "", "would be a file of the database 'saved'"},
      {"saved.i1.tmp", "", "would be a file of the database 'saved'"},
      {"rep.txt", "file", "cannot write the report 'rep.txt': "},
      {"rep.txt", "link", "cannot write the report 'rep.txt': "},
      {"rep.txt", "dangling", "cannot write the report 'rep.txt': "},
      {"rep.txt", "fifo", "cannot write the report 'rep.txt': "},
      {"rep.txt", "dir", "cannot write the report 'rep.txt': "},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.report + " " + c.make);
    restore_dir(before);
    std::remove("rep.txt");
    std::remove("target.txt");
    if (c.make == "file") write_text("rep.txt", "mine");
    if (c.make == "link") {
      write_text("target.txt", "mine");
      ASSERT_EQ(symlink("target.txt", "rep.txt"), 0);
    }
    if (c.make == "dangling") {
      ASSERT_EQ(symlink("target.txt", "rep.txt"), 0);
    }
    if (c.make == "fifo") {
      ASSERT_EQ(mkfifo("rep.txt", 0600), 0);
    }
    if (c.make == "dir") {
      ASSERT_EQ(mkdir("rep.txt", 0700), 0);
    }
    // A child with a time limit: a report that waited for a reader hangs.
    run_result r = run_program_limited(
        KVUTIL_PATH, {"salvage", "secret", "ledger", "saved", "--report", c.report}, "kvutil",
        {20, 0});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_FALSE(file_exists("saved.dat"));
    for (const auto& [name, content] : before) EXPECT_EQ(read_file(name), content) << name;
    if (c.make == "file" || c.make == "link") {
      EXPECT_EQ(read_file(c.make == "file" ? "rep.txt" : "target.txt"),
                bytes({'m', 'i', 'n', 'e'}));
    }
    if (c.make == "dangling") {
      EXPECT_FALSE(file_exists("target.txt"));
    }
    if (c.make == "dir") rmdir("rep.txt");
  }
}

// A report that cannot be written whole fails the salvage: status 2 with
// the reason, and neither the report nor the new database is left.
TEST_F(salvage_command, ReportNotWrittenFailsTheSalvage) {
  const folder before = dir_files();
  dos_fault_reset();
  run_result first = run_here({"salvage", "secret", "ledger", "saved", "--report", "rep.txt"});
  ASSERT_EQ(first.status, 0) << first.err;
  const long writes = dos_calls(dos_op_write);
  restore_dir(before);
  std::remove("rep.txt");
  dos_fault_reset();
  // The last write is the report's, on a disk that is full.
  dos_fault_short_write(writes, 0);
  run_result r = run_here({"salvage", "secret", "ledger", "saved", "--report", "rep.txt"});
  dos_fault_reset();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has(r.err, "cannot write the report 'rep.txt': ")) << r.err;
  EXPECT_EQ(dir_files(), before);
}

// Past damage, with the old indexes read and judged: memory refused at any
// allocation is a clear failure that leaves no new database, never a
// crash; a thread refused at any start changes nothing.
TEST_F(salvage_command, MemoryOrThreadRefusedAnywhereFailsCleanlyOrChangesNothing) {
  bytes dat = read_file("ledger.dat");
  const std::vector<stored_record> records = stored_records(dat);
  std::fill(dat.begin() + static_cast<long>(records[1200].addr),
            dat.begin() + static_cast<long>(records[1240].addr), 0);
  write_file("ledger.dat", dat);
  const folder before = dir_files();
  for (const dos_op op : {dos_op_alloc, dos_op_thread}) {
    restore_dir(before);
    dos_fault_reset();
    const run_result first = run_here({"salvage", "secret", "ledger", "saved"});
    const long calls = dos_calls(op);
    ASSERT_EQ(first.status, 1) << first.err;
    const bytes saved = read_file("saved.dat");
    int failed = 0;
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::to_string(op) + " call " + std::to_string(n));
      restore_dir(before);
      dos_fault_reset();
      dos_fault_fail(op, n);
      const run_result r = run_here({"salvage", "secret", "ledger", "saved"});
      dos_fault_reset();
      if (r.status == 2) {
        ++failed;
        EXPECT_EQ(op, dos_op_alloc);
        EXPECT_TRUE(has(r.err, ": code -")) << r.err;
        // No stale words of the system beside memory that ran out.
        if (has(r.err, "code -313")) {
          for (const char* stale : {"No such file", "no error", "Inappropriate"})
            EXPECT_FALSE(has(r.err, stale)) << r.err;
        }
        EXPECT_EQ(dir_files(), before);
      } else {
        ASSERT_EQ(r.status, first.status) << r.err;
        EXPECT_EQ(read_file("saved.dat"), saved);
      }
    }
    if (op == dos_op_alloc) {
      EXPECT_GE(failed, 10);
    }
  }
}

// A temporary name of the new database's index build that stands there
// already is no file salvage made: it refuses and leaves it.
TEST_F(salvage_command, TemporaryNameThereBeforeStays) {
  write_text("saved.i1.tmp", "mine");
  run_result r = run_here({"salvage", "secret", "ledger", "saved"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has(r.err, "'saved.i1.tmp' exists already")) << r.err;
  EXPECT_EQ(read_file("saved.i1.tmp"), bytes({'m', 'i', 'n', 'e'}));
  EXPECT_FALSE(file_exists("saved.dat"));
}

// ---- Each rule on a small database ----------------------------------------------

// The id-name database with records 0..n-1 (stamps 100 + i), built; a
// free block (the body of a record deleted with its neighbour, old header
// and all) after record `deleted_after`, when it is not -1.
struct small_db {
  df_layout layout;
  std::vector<bytes> live;
  bytes dat;
};

small_db make_small(int n, int deleted_after = -1) {
  df_desc d = id_name_desc();
  small_db db;
  for (int i = 0; i < n; ++i) {
    d.records.push_back({id_name_body(i), 0, 100 + i, false});
    db.live.push_back(id_name_body(i));
    if (i == deleted_after) {
      // Two deleted records: the first header became the free block's, the
      // second's stays inside it with the old body.
      const bytes gone = builder()
                             .raw(id_name_body(1000))
                             .le16(16)
                             .le16(0)
                             .le32(777)
                             .raw(id_name_body(1001))
                             .data();
      d.records.push_back({gone, 0, 0, true});
    }
  }
  db.layout = df_write("small", d);
  EXPECT_EQ(kvgen_s({"build", "-a", "pw", "small"}).status, 0);
  db.dat = read_file("small.dat");
  return db;
}

TEST(salvage_rules, FreeSpaceWithOldHeadersStaysFree) {
  scratch_dir dir;
  small_db db = make_small(40, 10);
  run_result r = run_here({"salvage", "pw", "small", "saved"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "40 records rescued")) << r.err;
  EXPECT_TRUE(has(r.err, "free space stays free")) << r.err;
  EXPECT_TRUE(stored_bodies("saved.dat") == db.live);
}

// Past damage too: the old header inside the free block is no record, and a
// record the indexes do not know that outlived its free block's header is
// left out and named.
TEST(salvage_rules, DeletedRecordsStayDeletedPastDamage) {
  scratch_dir dir;
  small_db db = make_small(60, 30);
  const size_t free_at = static_cast<size_t>(db.layout.records[31]);
  struct row {
    size_t at;  // the byte damaged
    std::string says;
  };
  const std::vector<row> rows = {
      // A record before the free block: the walk breaks, the free block
      // header holds.
      {static_cast<size_t>(db.layout.records[20]) + 2, ""},
      // The free block's own header: the old header inside is all that is
      // left of it.
      {free_at + 2, "a deleted record whose free block's header was lost"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.at);
    bytes dat = db.dat;
    dat[c.at] = 0x77;
    write_file("small.dat", dat);
    std::remove("saved.dat");
    std::remove("saved.i1");
    run_result r = run_here({"salvage", "pw", "small", "saved"});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const bytes& got : stored_bodies("saved.dat"))
      EXPECT_FALSE(got == id_name_body(1000) || got == id_name_body(1001)) << r.err;
    if (!c.says.empty()) {
      EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
  }
}

// An index of another database names places where no record of its key
// begins: past damage none of them splits a record or breaks a chain.
TEST(salvage_rules, IndexOfAnotherDatabaseMisleadsNothing) {
  scratch_dir dir;
  df_desc other = id_name_desc();
  for (int i = 0; i < 80; ++i)
    other.records.push_back({builder().le32(500 + i).text("x", 14).data(), 0, 1, false});
  df_write("other", other);
  ASSERT_EQ(kvgen_s({"build", "-a", "pw", "other"}).status, 0);
  small_db db = make_small(60);
  write_file("small.i1", read_file("other.i1"));
  bytes dat = db.dat;
  dat[static_cast<size_t>(db.layout.records[5]) + 2] = 0x77;  // record 5's lock word
  write_file("small.dat", dat);
  run_result r = run_here({"salvage", "pw", "small", "saved", "--report", "rep.txt"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<bytes> want = db.live;
  want.erase(want.begin() + 5);
  EXPECT_TRUE(stored_bodies("saved.dat") == want) << r.err;
  EXPECT_TRUE(has(r.err, "0 at addresses an index names")) << r.err;
}

// A block written twice gives its records twice: each is kept once, the
// one the index corroborates, and the other named with both places; a record
// whose key the damage changed while its header held is kept as suspect.
TEST(salvage_rules, CopiesAndSuspectsAreNamed) {
  scratch_dir dir;
  small_db db = make_small(60);
  const size_t a = static_cast<size_t>(db.layout.records[10]),
               b = static_cast<size_t>(db.layout.records[13]);
  bytes dat = db.dat;
  dat[static_cast<size_t>(db.layout.records[5]) + 8] ^= 0x40;  // record 5's id, now 69
  dat.insert(dat.begin() + static_cast<long>(b), db.dat.begin() + static_cast<long>(a),
             db.dat.begin() + static_cast<long>(b));
  write_file("small.dat", dat);
  run_result r = run_here({"salvage", "pw", "small", "saved"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (int i = 10; i < 13; ++i) {
    const size_t copy = b + static_cast<size_t>(db.layout.records[i]) - a;
    EXPECT_TRUE(has(r.err, "second copy: the record at " + std::to_string(copy) +
                               " has the same bytes as the record at " +
                               std::to_string(db.layout.records[i])))
        << r.err;
  }
  const std::vector<bytes> got = stored_bodies("saved.dat");
  EXPECT_EQ(got.size(), 60u) << r.err;
  EXPECT_TRUE(
      has(r.err, "suspect: the record rescued from " + std::to_string(db.layout.records[5])))
      << r.err;
}

// Zeros inside records are damage, not free space: the stretch is skipped
// and named whole.
TEST(salvage_rules, ZerosAreASkippedStretch) {
  scratch_dir dir;
  small_db db = make_small(60);
  const size_t from = static_cast<size_t>(db.layout.records[20]) + 4,
               to = static_cast<size_t>(db.layout.records[24]) + 4;
  bytes dat = db.dat;
  std::fill(dat.begin() + static_cast<long>(from), dat.begin() + static_cast<long>(to), 0);
  write_file("small.dat", dat);
  run_result r = run_here({"salvage", "pw", "small", "saved"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<bytes> want = db.live;
  want.erase(want.begin() + 20, want.begin() + 25);
  EXPECT_TRUE(stored_bodies("saved.dat") == want) << r.err;
  EXPECT_TRUE(has(r.err, "skipped " +
                             std::to_string(db.layout.records[25] - db.layout.records[20]) +
                             " bytes at offset " + std::to_string(db.layout.records[20])))
      << r.err;
}

}  // namespace
