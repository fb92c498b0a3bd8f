// kvutil salvage: a filled ledger (records with tails, free blocks between
// them, both record forms) damaged in many ways at positions drawn with a
// fixed seed. For every case: each record the damage did not touch is in the
// new database with its header's lock word and stamp and its body byte for
// byte, no record there is one the old file never held, kvutil check calls
// the new database sound, and the old files are unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/kvutil/kvutil_support.h"
#include "tests/support/datafile.h"
#include "tests/support/dbfolder.h"

namespace {

using namespace kvtest;

constexpr int ledger_records = 3000;
constexpr int cases_per_kind = 30;

enum class damage {
  header_flip,
  header_zero,
  garbage,
  cut_out,
  cut_short,
  begin_end,
  field_table,
  index_files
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
  }
  return "";
}

// The example ledger, filled and built, as files; made once per process,
// form and fill seed (0: kvfill's own).
const folder& ledger_files(bool convert, unsigned seed = 0) {
  static std::map<std::pair<bool, unsigned>, folder> made;
  auto it = made.find({convert, seed});
  if (it != made.end()) return it->second;
  scratch_dir dir;
  std::vector<std::string> options;
  if (convert) options.push_back("--convert");
  if (seed != 0) options.insert(options.end(), {"--seed", std::to_string(seed)});
  EXPECT_TRUE(make_ledger(KVFILL_PATH, ledger_records, options));
  return made[{convert, seed}] = dir_files();
}

struct damaged {
  folder files;
  std::vector<bool> touched;  // per record of the undamaged file
  bool needs_dd = false;
};

// Records whose header or body lie (partly) in [from, to).
void touch(const std::vector<stored_record>& records, size_t from, size_t to,
           std::vector<bool>* touched) {
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t a = records[i].addr, e = a + 8 + records[i].body.size();
    if (a < to && from < e) (*touched)[i] = true;
  }
}

damaged damage_ledger(const folder& base, const std::vector<stored_record>& records, damage kind,
                      std::mt19937* rng) {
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
    case damage::garbage: {
      size_t from, to;
      stretch(&from, &to);
      for (size_t p = from; p < to; ++p) dat[p] = static_cast<uint8_t>((*rng)());
      touch(records, from, to, &d.touched);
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
      const std::string name = numbered("ledger.i", static_cast<long>(1 + below(3)));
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
  }
  return d;
}

struct tally {
  int cases = 0;
  long untouched = 0, rescued = 0, kept_damaged = 0, invented = 0;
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
    std::printf("%-42s %5s %9s %8s %7s %8s %8s %6s %6s\n", "damage (form)", "cases", "untouched",
                "rescued", "damaged", "invented", "walk", "index", "scan");
    for (const auto& [name, t] : sweep_table())
      std::printf("%-42s %5d %9ld %8ld %7ld %8ld %8ld %6ld %6ld\n", name.c_str(), t.cases,
                  t.untouched, t.rescued, t.kept_damaged, t.invented, t.by_walk, t.by_index,
                  t.by_scan);
    sweep_table().clear();
  }
};

class salvage_sweep : public sweep_suite<std::tuple<bool, damage>> {};

// Every case of one kind of damage to the ledger of one form and seed.
void sweep(bool convert, damage kind, unsigned seed) {
  const folder& base = ledger_files(convert, seed);
  ASSERT_TRUE(base.count("ledger.dat"));
  const std::vector<stored_record> records = stored_records(base.at("ledger.dat"));
  ASSERT_EQ(records.size(), static_cast<size_t>(ledger_records));
  struct body_less {
    bool operator()(const bytes& a, const bytes& b) const { return key_less(a, b); }
  };
  std::map<bytes, size_t, body_less> original;  // body -> record (unique: entry is)
  for (size_t i = 0; i < records.size(); ++i) original[records[i].body] = i;
  tally& t = sweep_table()[std::string(damage_name(kind)) + (convert ? " (file" : " (memory") +
                           (seed != 0 ? ", seed " + std::to_string(seed) : "") + ")"];

  std::mt19937 rng(static_cast<unsigned>(1000 * static_cast<int>(kind) + convert));
  for (int c = 0; c < cases_per_kind; ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    damaged d = damage_ledger(base, records, kind, &rng);
    scratch_dir dir;
    restore_dir(d.files);
    if (d.needs_dd) {
      run_result refused = run_kvutil({"salvage", "secret", "ledger", "saved"});
      EXPECT_EQ(refused.status, 2);
      EXPECT_NE(refused.err.find("--dd"), std::string::npos) << refused.err;
      EXPECT_FALSE(file_exists("saved.dat"));
    }
    std::vector<std::string> line = {"salvage", "secret", "ledger", "saved", "--report", "rep.txt"};
    if (d.needs_dd) line.insert(line.end(), {"--dd", "ledger"});
    run_result r = run_kvutil(line);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    long walk = 0, index = 0, scan = 0;
    const size_t counts = r.err.find("records rescued into saved.dat: ");
    ASSERT_NE(counts, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + counts,
                          "records rescued into saved.dat: %ld by the walk from the first record, "
                          "%ld at addresses an index names, %ld by scanning",
                          &walk, &index, &scan),
              3);
    t.by_walk += walk;
    t.by_index += index;
    t.by_scan += scan;
    EXPECT_NE(read_file("rep.txt").size(), 0u);
    for (const auto& [name, content] : d.files) EXPECT_EQ(read_file(name), content) << name;
    run_result check = run_kvutil({"check", "secret", "saved"});
    EXPECT_EQ(check.status, 0) << check.out;

    std::set<size_t> found;
    std::set<size_t> damaged_lengths;
    for (size_t i = 0; i < records.size(); ++i)
      if (d.touched[i]) damaged_lengths.insert(records[i].body.size());
    for (const stored_record& got : stored_records(read_file("saved.dat"))) {
      auto it = original.find(got.body);
      if (it != original.end() && (d.touched[it->second] || (got.lock == records[it->second].lock &&
                                                             got.tym == records[it->second].tym))) {
        found.insert(it->second);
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

TEST_P(salvage_sweep, EveryUntouchedRecordAndNothingElse) {
  const auto [convert, kind] = GetParam();
  sweep(convert, kind, 0);
}

std::string sweep_name(const ::testing::TestParamInfo<std::tuple<bool, damage>>& param) {
  static const char* const kinds[] = {"HeaderFlip", "HeaderZero", "Garbage",    "CutOut",
                                      "CutShort",   "BeginEnd",   "FieldTable", "IndexFiles"};
  return std::string(kinds[static_cast<int>(std::get<1>(param.param))]) +
         (std::get<0>(param.param) ? "FileForm" : "MemoryForm");
}

INSTANTIATE_TEST_SUITE_P(
    Damage, salvage_sweep,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(damage::header_flip, damage::header_zero, damage::garbage,
                                         damage::cut_out, damage::cut_short, damage::begin_end,
                                         damage::field_table, damage::index_files)),
    sweep_name);

// Other fill data puts other bytes beside the cut: headers that pass inside
// whole records, blanks a walk runs into, headers cut after their length.
class salvage_seed_sweep : public sweep_suite<std::tuple<bool, unsigned>> {};

TEST_P(salvage_seed_sweep, CutOutKeepsEveryUntouchedRecord) {
  const auto [convert, seed] = GetParam();
  sweep(convert, damage::cut_out, seed);
}

INSTANTIATE_TEST_SUITE_P(Fill, salvage_seed_sweep,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(4u, 6u, 12u)));

// ---- The command's edges ----------------------------------------------------

class salvage_command : public ::testing::Test {
 protected:
  void SetUp() override { restore_dir(ledger_files(false)); }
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
  };
  const std::vector<row> rows = {
      {dh_at::begin, -5, "its header puts the first record at -5"},
      {dh_at::begin, 10, "its header puts the first record at 10"},
      {dh_at::begin, size + 100, "first record at " + std::to_string(size + 100)},
      {dh_at::end, begin - 1, "its header says the records end at " + std::to_string(begin - 1)},
      {dh_at::numrecs, -3, "its header counts -3 records"},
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
    EXPECT_TRUE(has(r.err, "record words of its header")) << r.err;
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

}  // namespace
