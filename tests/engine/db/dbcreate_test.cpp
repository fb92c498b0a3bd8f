/*
 * Creates databases from dictionary text files and compares the files on disk, byte for byte, with
 * images built from a df_desc. db_create reads the dictionary, writes the data file and, for an
 * indexed type, the file of index 1. ix_create_file and db_recreate start from a database that is
 * already open instead. Injected faults and a write observer check the order of the writes, the
 * code returned for each stage and the removal of files a failed call had made. The fixture gives
 * every test its own directory with the customer dictionary in it.
 */
#include "engine/db/dbcreate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "platform/dos.h"
#include "tests/engine/dd/dd_support.h"
#include "tests/support/datafile.h"
#include "tests/support/fixture.h"

namespace {

using kvtest::builder;
using kvtest::bytes;

using kvtest::customer_dd;

// The customer database as the format tables lay it out, fields in storage
// order.
kvtest::df_desc customer_desc(const std::string& password) {
  kvtest::df_desc d;
  d.dd_name = "cust";
  d.fields = {{"code", 'q'}, {"id", 'l'}, {"amount", 'f'}, {"flag", 's'}, {"name", 'c', 30}};
  // The key field numbers count from 1 in the storage order above. {5, 2} is name followed by id,
  // a key of 30 + 4 = 34 bytes, and {1} is the 8-byte code; the index headers checked further down
  // carry these lengths.
  d.keys = {{1, {2}, 0, 1, ""}, {2, {5, 2}, 1, 0, "byname"}, {3, {1}, 0, 0, ""}};
  d.password = password;
  return d;
}

// A fresh index header: empty tree, first node in block 1.
bytes fresh_ix_header(int16_t keylen, int16_t compress) {
  // These 34 bytes are in memory form, low byte first, unlike the data file's header, which is in
  // file form. Only the key length and the compress word differ from one index to another.
  return builder()
      .le32(1)
      .le32(static_cast<int32_t>(0xCCCCCCCC))
      .le32(-1)
      .le32(1)
      .le32(-1)
      .le32(1)
      .le16(1024)
      .le16(keylen)
      .le16(compress)
      .le32(0)
      .data();
}

// The vectors run in parallel: the same position in each belongs to the same write, in the order
// the writes were made.
struct write_log {
  std::vector<std::string> names;
  std::vector<int32_t> offsets;
  std::vector<uint16_t> lengths;
};

void record_write(const char* name, int32_t offset, uint16_t length, void* context) {
  // The observer gets its context as an untyped pointer, so it must be registered together with a
  // write_log that outlives the registration.
  auto* log = static_cast<write_log*>(context);
  log->names.push_back(name);
  log->offsets.push_back(offset);
  log->lengths.push_back(length);
}

class DbCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    dos_fault_reset();
    kvtest::write_text("cust.dd", customer_dd);
  }
  void TearDown() override {
    dos_fault_reset();
    // A failed ASSERT leaves a test before it can remove its own observer. The context points to a
    // local of that test, so the observer has to go before another write happens.
    dos_set_write_observer(nullptr, nullptr);
  }

  // Writing the same name again replaces the dictionary, which lets a test retry with corrected
  // text.
  std::string dictionary(const std::string& name, const std::string& text) {
    kvtest::write_text(name + ".dd", text);
    return name;
  }

  // As a member it is built before SetUp writes the dictionary and destroyed only after TearDown.
  kvtest::scratch_dir dir;
};

TEST_F(DbCreate, CustomerExampleWritesItsDescriptionByteForByte) {
  ASSERT_EQ(db_create("cust", "i", "cust", "secret"), 1);
  EXPECT_EQ(kvtest::read_file("cust.dat"), kvtest::df_bytes(customer_desc("secret")));
  EXPECT_EQ(kvtest::read_file("cust.i1"), fresh_ix_header(4, 0));
  // Keys 2 and 3 are described in the data file, but their index files are left for ix_create_file
  // to make.
  EXPECT_FALSE(kvtest::file_exists("cust.i2"));
  EXPECT_FALSE(kvtest::file_exists("cust.i3"));
  EXPECT_FALSE(kvtest::file_exists("cust.h"));
}

TEST_F(DbCreate, HeaderValuesOfANewDatabase) {
  ASSERT_EQ(db_create("cust", "i", "cust", "pw"), 1);
  const bytes b = kvtest::read_file("cust.dat");
  kvtest::df_layout lay = kvtest::df_layout_of(customer_desc("pw"));
  // The file stops where the description ends. The space up to lay.begin is not written, so the
  // first record position lies beyond the end of a new file.
  ASSERT_EQ(b.size(), static_cast<size_t>(lay.end_of_description));
  auto at32 = [&](size_t o) { return bytes(b.begin() + o, b.begin() + o + 4); };
  // Offset 0 holds the position of the header, which is 4 because it follows directly.
  EXPECT_EQ(at32(0), builder().file32(4).data());
  EXPECT_EQ(at32(kvtest::dh_at::version), builder().file32(3).data());
  EXPECT_EQ(at32(kvtest::dh_at::begin), builder().file32(lay.begin).data());
  // With no records yet, the end of the records is also their beginning.
  EXPECT_EQ(at32(kvtest::dh_at::end), builder().file32(lay.begin).data());
  EXPECT_EQ(at32(kvtest::dh_at::numrecs), builder().file32(0).data());
  EXPECT_EQ(bytes(b.begin() + kvtest::dh_at::convert, b.begin() + kvtest::dh_at::convert + 2),
            builder().file16(0).data());
  // Bytes 8 and 9 of the password, dh_rlkid, dh_rlkst and the filler are zero.
  EXPECT_EQ(bytes(b.begin() + kvtest::dh_at::pswd + 8, b.begin() + kvtest::dh_at::pswd + 10),
            bytes(2, 0));
  EXPECT_EQ(bytes(b.begin() + kvtest::dh_at::fillr, b.begin() + kvtest::dh_at::fillr + 28),
            bytes(28, 0));
}

TEST_F(DbCreate, TypeRHasNoKeyListAndNoIndexFile) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += kvtest::numbered("f", i) + " c\n";
  text += "keys\n1: f0\n";  // ignored for this type
  dictionary("ten", text);
  ASSERT_EQ(db_create("ten", "r", "ten", "pw"), 1);

  kvtest::df_desc d;
  d.dd_name = "ten";
  for (int i = 0; i < 10; ++i) d.fields.push_back({kvtest::numbered("f", i), 'c'});
  d.type = 2;
  d.password = "pw";
  kvtest::df_layout lay;
  const bytes expected = kvtest::df_bytes(d, &lay);
  // The header ends at 102, and the row for the whole record plus ten field rows take 11 * 28 =
  // 308 bytes, which makes 410. No key list follows for this type.
  EXPECT_EQ(lay.end_of_description, 410);
  EXPECT_EQ(lay.begin, 4096);
  EXPECT_EQ(kvtest::read_file("ten.dat"), expected);
  EXPECT_FALSE(kvtest::file_exists("ten.i1"));
}

TEST_F(DbCreate, TypeLetters) {
  EXPECT_EQ(db_type_of("f"), 3);
  EXPECT_EQ(db_type_of("r"), 2);
  EXPECT_EQ(db_type_of("i"), 1);
  // Letters it does not know, and a null pointer, fall back to type 1, so db_type_of never reports
  // an error for them.
  EXPECT_EQ(db_type_of("x"), 1);
  EXPECT_EQ(db_type_of(""), 1);
  EXPECT_EQ(db_type_of(nullptr), 1);
}

TEST_F(DbCreate, TypeFIsIndexedLikeTypeI) {
  ASSERT_EQ(db_create("cust", "f", "cust", "pw"), 1);
  kvtest::df_desc d = customer_desc("pw");
  // The type number is the only difference in the description; the keys and the index file are the
  // same as for type 1.
  d.type = 3;
  EXPECT_EQ(kvtest::read_file("cust.dat"), kvtest::df_bytes(d));
  EXPECT_TRUE(kvtest::file_exists("cust.i1"));
}

TEST_F(DbCreate, CreatingTwiceGives200AndLeavesTheFirstUntouched) {
  ASSERT_EQ(db_create("cust", "i", "cust", "one"), 1);
  const bytes dat = kvtest::read_file("cust.dat");
  const bytes ix = kvtest::read_file("cust.i1");
  // The second call uses another password, so a data file written over the first would differ from
  // the saved bytes.
  EXPECT_EQ(db_create("cust", "i", "cust", "two"), -200);
  EXPECT_EQ(kvtest::read_file("cust.dat"), dat);
  EXPECT_EQ(kvtest::read_file("cust.i1"), ix);
}

TEST_F(DbCreate, KeysOneAndFiveOnlyCreateOnlyIndexOne) {
  dictionary("k15", "id l\nname c 3\nkeys\n1: id\nnm 5: name\n");
  ASSERT_EQ(db_create("k15", "i", "k15", ""), 1);
  kvtest::df_desc d;
  d.dd_name = "k15";
  d.fields = {{"id", 'l'}, {"name", 'c', 3}};
  d.keys = {{1, {1}, 0, 1, ""}, {5, {2}, 0, 0, "nm"}};
  kvtest::df_layout lay;
  EXPECT_EQ(kvtest::read_file("k15.dat"), kvtest::df_bytes(d, &lay));
  // The list is indexed by key number, so it has six entries, 0 to 5, even though only 1 and 5 are
  // in use. Gaps in the numbering take up room in it but get no index file.
  EXPECT_EQ(lay.descriptors.size(), 6u);
  EXPECT_EQ(kvtest::read_file("k15.i1"), fresh_ix_header(4, 0));
  for (int k : {0, 2, 3, 4, 5}) EXPECT_FALSE(kvtest::file_exists("k15.i" + std::to_string(k)));
}

TEST_F(DbCreate, OnlyKeyZeroGives218AndCreatesNothing) {
  // An indexed type needs at least one key with a number above 0. A dictionary with key 0 alone is
  // treated like one without keys, and the refusal comes before any file is made.
  dictionary("k0", "id l\nkeys\nzero 0: id\n");
  EXPECT_EQ(db_create("k0", "i", "k0", ""), -218);
  dictionary("none", "id l\n");
  EXPECT_EQ(db_create("none", "i", "none", ""), -218);
  EXPECT_FALSE(kvtest::file_exists("k0.dat"));
  EXPECT_FALSE(kvtest::file_exists("none.dat"));
}

TEST_F(DbCreate, NoKeyOneGives214AndLeavesNoFileSoTheRetryWorks) {
  dictionary("k23", "id l\nname c 3\nkeys\n2: id\n3: name id\n");
  // There are keys here, so the check for -218 passes, but index 1 is the one db_create has to
  // make and this dictionary does not define it.
  EXPECT_EQ(db_create("k23", "i", "k23", ""), -214);
  for (const char* f : {"k23.dat", "k23.i1", "k23.i2"}) EXPECT_FALSE(kvtest::file_exists(f)) << f;
  dictionary("k23", "id l\nname c 3\nkeys\n1: id\n3: name id\n");
  // A data file left behind by the failed call would make this one return -200.
  EXPECT_EQ(db_create("k23", "i", "k23", ""), 1);
}

TEST_F(DbCreate, FilesThatWereThereBeforeAreNeverTouched) {
  // An index 1 file of the name already stands: creation fails with -200 and
  // takes away only the data file it made itself.
  kvtest::write_text("cust.i1", "someone's file");
  EXPECT_EQ(db_create("cust", "i", "cust", ""), -200);
  EXPECT_FALSE(kvtest::file_exists("cust.dat"));
  EXPECT_EQ(kvtest::read_file("cust.i1"),
            kvtest::bytes({'s', 'o', 'm', 'e', 'o', 'n', 'e', '\'', 's', ' ', 'f', 'i', 'l', 'e'}));
  // A data file that exists is refused before anything is written.
  kvtest::write_text("other.dat", "x");
  EXPECT_EQ(db_create("other", "i", "cust", ""), -200);
  EXPECT_EQ(kvtest::read_file("other.dat"), kvtest::bytes({'x'}));
}

TEST_F(DbCreate, NamesLongerThanFiftyGive216BeforeReading) {
  const std::string n50(50, 'n');
  const std::string n51(51, 'n');
  EXPECT_EQ(db_create(n51.c_str(), "i", "cust", ""), -216);
  // A missing dictionary gives -201, so -216 here shows that the length is checked before the file
  // is looked for.
  EXPECT_EQ(db_create("cust", "i", n51.c_str(), ""), -216);  // no such dictionary either
  EXPECT_FALSE(kvtest::file_exists(n51 + ".dat"));
  dictionary(n50, customer_dd);
  // Exactly 50 characters is still allowed, for the database name and the dictionary name alike.
  EXPECT_EQ(db_create(n50.c_str(), "r", n50.c_str(), ""), 1);
}

TEST_F(DbCreate, DictionaryErrorsPassThroughAndCreateNothing) {
  EXPECT_EQ(db_create("cust", "i", "absent", ""), -201);
  dictionary("bad", "id x\n");
  EXPECT_EQ(db_create("cust", "i", "bad", ""), -202);
  // The two fields add up to a key of 161 bytes, which is refused while the dictionary is read,
  // before any file is created.
  dictionary("long", "a c 100\nb c 61\nkeys\n1: a b\n");
  EXPECT_EQ(db_create("cust", "i", "long", ""), -213);
  EXPECT_FALSE(kvtest::file_exists("cust.dat"));
}

TEST_F(DbCreate, PasswordIsKeptToItsFirstEightCharacters) {
  ASSERT_EQ(db_create("cust", "i", "cust", "abcdefghij"), 1);
  EXPECT_EQ(kvtest::read_file("cust.dat"), kvtest::df_bytes(customer_desc("abcdefgh")));
  // Opening cuts the password in the same way, so anything after the eighth character is ignored.
  // In the second attempt the eighth character itself differs, which gives -103.
  int16_t slot = db_open("cust", "r", "abcdefghXYZ", "s", "r");
  ASSERT_GE(slot, 0);
  db_close(slot);
  EXPECT_EQ(db_open("cust", "r", "abcdefgX", "s", "r"), -103);
}

TEST_F(DbCreate, FailedDataFileCreateOrWriteGives306) {
  dos_fault_fail(dos_op_create, 1);
  EXPECT_EQ(db_create("cust", "i", "cust", ""), -306);
  EXPECT_FALSE(kvtest::file_exists("cust.dat"));

  dos_fault_reset();
  dos_fault_fail(dos_op_write, 1);
  EXPECT_EQ(db_create("a", "i", "cust", ""), -306);
  // Once the data file has failed, the index file must not be started.
  EXPECT_FALSE(kvtest::file_exists("a.i1"));

  dos_fault_reset();
  // Three bytes of the first write reach the disk, and a partial write has to count as a failure
  // just like an outright one.
  dos_fault_short_write(1, 3);
  EXPECT_EQ(db_create("b", "i", "cust", ""), -306);
  EXPECT_FALSE(kvtest::file_exists("b.i1"));
}

// Watches the data file on disk after every write to it: offset 0 may hold
// the header position only once the rest of the description is complete.
struct position_watch {
  bytes expected;
  int valid_early = 0;
  bool saw_position = false;
};

void watch_position(const char* name, int32_t, uint16_t, void* context) {
  auto* w = static_cast<position_watch*>(context);
  // Only the data file matters here, and only up to the first time the position shows up; later
  // writes are not examined.
  if (std::string(name) != "cust.dat" || w->saw_position) return;
  bytes now = kvtest::read_file("cust.dat");
  // Until offset 0 reads 4, the description counts as unfinished, and whatever else the file holds
  // is accepted.
  if (now.size() < 4 || bytes(now.begin(), now.begin() + 4) != builder().file32(4).data()) return;
  w->saw_position = true;
  // At the moment the position appears, the whole file must already match. Any difference means
  // that a reader could have found a header position leading to an incomplete description.
  if (now != w->expected) ++w->valid_early;
}

// Makes every write fail from the moment the data file holds the whole
// description with -1 at offset 0.
void fail_when_complete(const char* name, int32_t, uint16_t, void* context) {
  auto* w = static_cast<position_watch*>(context);
  if (std::string(name) != "cust.dat" || w->saw_position) return;
  if (kvtest::read_file("cust.dat") != w->expected) return;
  w->saw_position = true;
  // The fault is armed from inside the observer, after the current write is done, so it strikes
  // the next one. It stays in force, so no later write can complete the file.
  dos_fault_fail(dos_op_write, 1, true);
}

TEST_F(DbCreate, HeaderPositionReachesTheDiskAfterTheRestOfTheDescription) {
  position_watch w;
  w.expected = kvtest::df_bytes(customer_desc(""));
  dos_set_write_observer(watch_position, &w);
  ASSERT_EQ(db_create("cust", "i", "cust", ""), 1);
  dos_set_write_observer(nullptr, nullptr);
  EXPECT_TRUE(w.saw_position);
  EXPECT_EQ(w.valid_early, 0);

  // Once everything but the header position is on disk, writes fail: the
  // creation fails and offset 0 still reads -1.
  ASSERT_EQ(dos_delete("cust.dat"), 0);
  ASSERT_EQ(dos_delete("cust.i1"), 0);
  position_watch arm;
  arm.expected = w.expected;
  // The image to wait for is the finished file with -1 at offset 0, the state just before the last
  // step of the description.
  kvtest::df_patch32(arm.expected, 0, -1);
  dos_set_write_observer(fail_when_complete, &arm);
  EXPECT_EQ(db_create("cust", "i", "cust", ""), -306);
  dos_set_write_observer(nullptr, nullptr);
  // The fault armed by the observer is a lasting one and would also break the retry below.
  dos_fault_reset();
  // This shows that the expected state was really reached. Without it, -306 could have come from
  // some earlier failure.
  EXPECT_TRUE(arm.saw_position);
  // The unfinished file is gone again, so the retry works.
  EXPECT_FALSE(kvtest::file_exists("cust.dat"));
  EXPECT_FALSE(kvtest::file_exists("cust.i1"));
  EXPECT_EQ(db_create("cust", "i", "cust", ""), 1);
}

TEST_F(DbCreate, FailedIndexFileCreateOrHeaderWriteGives307) {
  // The data file is the first file created, the index file the second.
  dos_fault_fail(dos_op_create, 2);
  EXPECT_EQ(db_create("cust", "i", "cust", ""), -307);
  EXPECT_FALSE(kvtest::file_exists("cust.dat"));
  EXPECT_FALSE(kvtest::file_exists("cust.i1"));
  dos_fault_reset();

  // A trial run finds out which write is the first to go to the index file. The number carries
  // over to cust2 because both calls use the same dictionary and type and so make the same
  // sequence of writes.
  write_log log;
  dos_set_write_observer(record_write, &log);
  ASSERT_EQ(db_create("probe", "i", "cust", ""), 1);
  dos_set_write_observer(nullptr, nullptr);
  size_t nth = 0;
  while (nth < log.names.size() && log.names[nth] != "probe.i1") ++nth;
  // If no write went to the index file, nth would equal the size of the log and the fault below
  // would hit nothing.
  ASSERT_LT(nth, log.names.size());

  // nth counts from 0 and the fault from 1, starting when it is armed, hence the + 1. Ten bytes
  // are fewer than the 34 of the header, so the write is incomplete.
  dos_fault_short_write(static_cast<long>(nth) + 1, 10);
  EXPECT_EQ(db_create("cust2", "i", "cust", ""), -307);
  dos_fault_reset();
  EXPECT_FALSE(kvtest::file_exists("cust2.dat"));
  EXPECT_FALSE(kvtest::file_exists("cust2.i1"));
  EXPECT_EQ(db_create("cust2", "i", "cust", ""), 1);
}

TEST_F(DbCreate, NothingStaysOpenAfterCreation) {
  // The count is compared with its starting value, after a success, a refusal because the files
  // exist, and a failure halfway. Each of these leaves by a different path and must close what it
  // opened.
  const int handles = dos_open_handles();
  EXPECT_EQ(db_create("cust", "i", "cust", ""), 1);
  EXPECT_EQ(db_create("cust", "i", "cust", ""), -200);
  dos_fault_fail(dos_op_create, 2);
  EXPECT_EQ(db_create("c2", "i", "cust", ""), -307);
  dos_fault_reset();
  EXPECT_EQ(dos_open_handles(), handles);
  // Creation must not leave a database selected either, and -203 is the answer when none is.
  EXPECT_EQ(db_current(), -203);
}

TEST_F(DbCreate, IndexFileCreation) {
  ASSERT_EQ(db_create("cust", "i", "cust", ""), 1);
  int16_t slot = db_open("cust", "w", "", "e", "r");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(ix_create_file(slot, 1), -200);  // exists already
  EXPECT_EQ(ix_create_file(slot, 0), -214);  // no such index
  EXPECT_EQ(ix_create_file(slot, 2), 1);
  EXPECT_EQ(ix_create_file(slot, 3), 1);
  // 34 is a valid slot number but holds no open database, which is reported before the index is
  // considered.
  EXPECT_EQ(ix_create_file(34, 1), -203);
  db_close(slot);
  // Key 2 is 30 bytes of name plus 4 of id with the compress word set; key 3 is the 8-byte code
  // without it.
  EXPECT_EQ(kvtest::read_file("cust.i2"), fresh_ix_header(34, 1));
  EXPECT_EQ(kvtest::read_file("cust.i3"), fresh_ix_header(8, 0));

  slot = db_open("cust", "r", "", "s", "r");
  ASSERT_GE(slot, 0);
  // The file is deleted first so that -119 can only come from the database being open for reading;
  // with the file in place, -200 would be possible too.
  ASSERT_EQ(dos_delete("cust.i2"), 0);
  EXPECT_EQ(ix_create_file(slot, 2), -119);
  EXPECT_FALSE(kvtest::file_exists("cust.i2"));
  db_close(slot);
}

TEST_F(DbCreate, IndexFileCreationClearsTheMissingMark) {
  dictionary("two", "id l\nkeys\n1: id\n2: id\n");
  ASSERT_EQ(db_create("two", "i", "two", ""), 1);
  int16_t slot = db_open("two", "w", "", "e", "r");
  ASSERT_GE(slot, 0);
  // Opening succeeds although the file of index 2 was never made. The gap is reported only when
  // that index is asked for.
  EXPECT_EQ(db_ready_ix(slot, 2), -311);
  EXPECT_EQ(ix_create_file(slot, 2), 1);
  // The index is usable at once, without closing and reopening the database.
  EXPECT_EQ(db_ready_ix(slot, 2), 1);
  db_close(slot);
}

TEST_F(DbCreate, RecreateCopiesTheLayoutUnderANewPassword) {
  ASSERT_EQ(db_create("cust", "i", "cust", "old"), 1);
  int16_t slot = db_open("cust", "w", "old", "e", "r");
  ASSERT_GE(slot, 0);
  // The layout comes from the open slot, so no dictionary is named. The new password replaces the
  // old one in the copy.
  EXPECT_EQ(db_recreate(slot, "copy", "new"), 1);
  EXPECT_EQ(db_recreate(slot, "copy", "new"), -200);
  db_close(slot);
  // The expected image still carries the name "cust": the copy keeps the dictionary name of its
  // source, whatever the new file is called.
  EXPECT_EQ(kvtest::read_file("copy.dat"), kvtest::df_bytes(customer_desc("new")));
  EXPECT_EQ(kvtest::read_file("copy.i1"), fresh_ix_header(4, 0));
  EXPECT_EQ(db_recreate(slot, "again", "new"), -203);  // closed
}

TEST_F(DbCreate, RecreateOfAnUnindexedDatabase) {
  dictionary("plain", "a c 3\nb s\n");
  ASSERT_EQ(db_create("plain", "r", "plain", ""), 1);
  int16_t slot = db_open("plain", "w", "", "s", "r");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(db_recreate(slot, "plain2", "x"), 1);
  db_close(slot);
  kvtest::df_desc d;
  d.dd_name = "plain";
  // The dictionary lists a before b, but the short is stored first. The copy has to keep this
  // storage order rather than go back to the dictionary's.
  d.fields = {{"b", 's'}, {"a", 'c', 3}};
  d.type = 2;
  d.password = "x";
  EXPECT_EQ(kvtest::read_file("plain2.dat"), kvtest::df_bytes(d));
}

TEST_F(DbCreate, RecreateWithALongNameDoesNotOverrun) {
  ASSERT_EQ(db_create("cust", "r", "cust", ""), 1);
  int16_t slot = db_open("cust", "w", "", "e", "r");
  ASSERT_GE(slot, 0);
  // 200 characters is four times what db_create accepts, but db_recreate does not apply that
  // limit.
  const std::string name(200, 'L');
  EXPECT_EQ(db_recreate(slot, name.c_str(), ""), 1);
  db_close(slot);
  kvtest::df_desc d = customer_desc("");
  // The source was made with type r, so its description has no keys for the copy to take over.
  d.type = 2;
  d.keys.clear();
  EXPECT_EQ(kvtest::read_file(name + ".dat"), kvtest::df_bytes(d));
}

}  // namespace

namespace {

// Key numbers run up to 32767, so the key list can have 32768 entries: every
// walk over the indexes must end (a 16-bit counter would wrap and never do).
TEST_F(DbCreate, HighestKeyNumberCreatesOpensRecreatesAndCloses) {
  dictionary("top", "id l\nkeys\nuy first 1: id\nlast 32767: id\n");
  ASSERT_EQ(db_create("top", "i", "top", "pw"), 1);
  EXPECT_TRUE(kvtest::file_exists("top.i1"));
  for (const char* share : {"s", "e"}) {
    // This adds the share mode to any failure message, since the same checks run once for "s" and
    // once for "e".
    SCOPED_TRACE(share);
    int16_t slot = db_open("top", "w", "pw", share, "r");
    ASSERT_GE(slot, 0);
    EXPECT_EQ(db_select_ix(slot, 32767), 1);
    // 32766 lies inside the list, one below the highest key, but is not defined. The unused
    // entries between 1 and 32767 must be reported as missing.
    EXPECT_EQ(ix_select(32766), kv_no_index);
    EXPECT_STREQ(db_key_name(slot, 32767), "last");
    EXPECT_EQ(db_flush(slot), 1);
    // The copy is made in one pass only, because a second attempt under the same name would return
    // -200.
    if (share[0] == 'e') {
      EXPECT_EQ(db_recreate(slot, "copy", "pw"), 1);
    }
    EXPECT_EQ(db_close(slot), 1);
  }
  // The password and the layout are the same and no records were added, so the two data files must
  // match byte for byte, including the long list with its unused entries.
  EXPECT_EQ(kvtest::read_file("copy.dat"), kvtest::read_file("top.dat"));
}

}  // namespace
