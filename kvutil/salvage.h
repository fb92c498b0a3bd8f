// kvutil salvage's parts, each a rule of its own: the old data file read
// through a window (salvage_chain.cpp), the old index files as evidence
// (salvage_index.cpp), the search for records past damage
// (salvage_scan.cpp), second copies and suspects (salvage_copies.cpp), and
// the report file (salvage_report.cpp). The command itself is salvage.cpp.
// Names carry sv_; positions are byte offsets of the old data file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "engine/data/dbfile.h"
#include "engine/kavel.h"
#include "engine/storage/cv.h"
#include "platform/dos.h"

// ---- Large arrays ---------------------------------------------------------------

// Salvage's arrays that grow with the file (records found, index entries,
// keys) take whole pages of their own, given back to the system when freed.
// Had they come from the C heap, freeing arrays of many MiB before the new
// indexes are built would raise the heap's size for blocks it maps apart,
// and the build's threads would then keep their spent blocks in their own
// heaps: a quarter of the data file more at the peak. They are filled in
// order and read in passes, so small pages serve. Small arrays stay on the
// heap, where the threshold is not moved.
template <class T>
struct sv_pages {
  using value_type = T;
  static constexpr size_t paged = size_t{128} << 10;
  sv_pages() = default;
  template <class U>
  sv_pages(const sv_pages<U>&) {}  // NOLINT: converts as allocators do
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    void* p = bytes >= paged ? dos_alloc_small_pages(bytes) : dos_alloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= paged)
      dos_free_pages(p, bytes);
    else
      dos_free(p);
  }
  template <class U>
  bool operator==(const sv_pages<U>&) const {
    return true;
  }
};

template <class T>
using sv_array = std::vector<T, sv_pages<T>>;

// ---- The old data file --------------------------------------------------------

// The file read through a window of 1 MiB; nothing is ever written to it.
class sv_file {
 public:
  ~sv_file() { close(); }
  int16_t open(const std::string& name);
  void close();
  int32_t size() const { return size_; }
  // Read as if the file ended at size (when it is longer).
  void end_at(int32_t size) { size_ = size < size_ ? size : size_; }
  // n bytes at pos, or null when they lie beyond the end or cannot be read
  // (fault() then tells which).
  const uint8_t* at(int64_t pos, int32_t n);
  int16_t fault() const { return fault_; }

 private:
  static constexpr int32_t window_size = 1 << 20;
  file_id id_ = -1;
  int32_t size_ = 0;
  sv_array<uint8_t> window_;
  int64_t start_ = 0;
  int32_t filled_ = 0;
  int16_t fault_ = 0;
};

// What the records of the file look like.
struct sv_shape {
  int16_t reclen = 0;
  int16_t convert = 0;
  int16_t top = -1;
  int32_t dh_end = -1;          // the old header's, when it can be believed; -1 not
  bool end_lost = false;        // the old header, sound, puts the end past the file
  std::vector<int16_t> keylen;  // per index number; 0 none
  std::vector<int16_t> compress;
  std::vector<int16_t> unique;
  // Lock words and time stamps the writers put: 0 or 1, and a positive
  // stamp (the engine's clock or the writer's time), widened by what the
  // sound start of the file shows.
  std::vector<int16_t> locks{0, 1};
  bool zero_time = false;
  bool negative_time = false;
  bool free_stamped = false;  // free blocks with a stamp other than 0
  // The longest body a record found past damage may have: what the sound
  // start of the file allows, or any length when it shows too few records.
  int32_t longest = 32767;
  int32_t longest_free = 32768;  // the same for a free block's body
};

struct sv_header {
  int16_t lng;
  int16_t lock;
  int32_t tym;
};

enum sv_kind { sv_bad, sv_record, sv_free };

// What the bytes at a position are, and why not a header (with explain).
struct sv_verdict {
  sv_kind kind;
  sv_header h;
  std::string why;
};

// Headers followed when a chain is asked to confirm a position.
constexpr int sv_chain_links = 64;

class sv_reader {
 public:
  sv_reader(sv_file* file, const sv_shape* s) : file_(file), s_(s) {}
  bool read_header(int64_t pos, sv_header* h);
  // A header whose fields are ones the writers put and whose extent lies in
  // the file; bounded also holds a record to the longest the shape allows.
  sv_verdict look(int64_t pos, bool explain = false, bool bounded = true);
  bool lock_ok(const sv_header& h) const;
  bool time_ok(const sv_header& h) const;
  static int64_t end_of(int64_t pos, const sv_header& h) {
    return pos + rhd_size + (h.lng > 0 ? h.lng : -int64_t{h.lng});
  }
  // From pos the headers go on to the end of the file exactly or through
  // `records` more records. Two empty free blocks in a row end a chain:
  // that is a run of zero bytes, not free space. With a path, the link
  // positions are listed (the end of the file counts as one).
  bool chain_holds(int64_t pos, int records, std::vector<int64_t>* path = nullptr);
  // The chain from a, which holds, outlasts the chain from b, which breaks
  // without ever meeting it.
  bool outlasts(int64_t a, int64_t b);
  sv_file* file() const { return file_; }
  const sv_shape& shape() const { return *s_; }

 private:
  sv_file* file_;
  const sv_shape* s_;
};

// Widens the shape by the lock words, stamps and lengths of the first
// records of the walk from begin, which no damage has reached, up to limit
// (where the walk is known to break) at most.
void sv_learn_headers(sv_file* file, sv_shape* s, int64_t begin, int64_t limit);

// ---- Records found ---------------------------------------------------------------

enum sv_witness : uint8_t { sv_by_walk, sv_by_index, sv_by_scan };

struct sv_found {
  int32_t at;
  sv_header h;
  sv_witness witness;
  bool agreed = false;   // an index names it with the key it holds (set by the search)
  bool suspect = false;  // an index names it with another key
};

struct sv_stretch {
  int64_t offset;
  int64_t length;
  std::string why;
};

struct sv_outcome {
  sv_array<sv_found> records;  // ascending by position
  std::vector<sv_stretch> skipped;
  int64_t data_begin = 0;
  int64_t torn = -1;   // where a torn tail begins (an append cut off), -1 none
  bool clean = false;  // the walk from the first record reached the end
  int64_t stop = -1;   // where it broke when not
};

// The walk from begin when it reaches the end of the records cleanly: every
// header sound, no run of zero bytes, landing on dh_end (or the end of the
// file when dh_end cannot be believed) and from there on free space, whole
// records or a torn tail up to the end of the file. Fills out (clean set)
// and returns true then; false at the first fault (out then undefined).
bool sv_clean_walk(sv_reader* r, int64_t begin, sv_outcome* out);

// ---- The old index files -------------------------------------------------------

// One leaf entry: the record address and a hash of the key it holds, and
// what the record there says to it (sv_said bits, once judged).
struct sv_entry {
  int32_t addr;
  int16_t index;
  uint8_t said = 0;
  uint64_t key;
};
static_assert(sizeof(sv_entry) == 16, "an entry of a large index file costs 16 bytes");

enum sv_said : uint8_t {
  sv_judged = 1,  // the record at addr was read (or lies outside the file)
  sv_hashed = 2,  // the record's key of the entry's index was built
  sv_same = 4,    // that key is the entry's
  sv_known = 8,   // that key, another than the entry's, is in the index elsewhere
};

// Runs fn(part, file) for the parts 0..parts-1 side by side, each on a
// thread of its own with a view of its own of the file name (opened here,
// read as if it ended where own ends); a part whose thread or view cannot be
// had, or whose fn returns false (a read that failed), runs here on own.
// Whether every part's fn returned true at last.
bool sv_in_parts(sv_file* own, const std::string& name, int parts,
                 const std::function<bool(int part, sv_file* file)>& fn);

// The parts for n pieces of work: one for a small file, a few for a large.
inline int sv_parts_for(size_t n) { return n > 65536 ? 4 : 1; }

uint64_t sv_hash(const uint8_t* bytes, size_t n, uint64_t seed = 0);

// Sorts values whose top bits are spread evenly (hashes, or words led by
// one), in place: dealt into buckets by their top byte, each bucket by the
// next byte while it is large, so the work is a few passes over the values
// and small sorts in the cache rather than a comparison sort of them all.
void sv_sort_hashes(uint64_t* values, size_t n);

// One old index file to read.
struct sv_index_file {
  std::string name;
  int16_t number;
  int16_t keylen;
  int16_t compress;
};

// Appends the entries of every block of the index files that decodes as a
// leaf (compressed keys decoded), in the order of the files: the trees'
// links are not trusted, so a damaged block costs only its own entries. The
// files are read side by side. Puts what was read of each, for the report.
void sv_read_all_leaves(const std::vector<sv_index_file>& files, sv_array<sv_entry>* entries,
                        std::vector<std::string>* states);

// The keys records would have, built with the description of an open
// database (slot) from bodies in the file's form. The description's tables
// are taken once, so a copy of its own serves another thread.
class sv_keys {
 public:
  sv_keys(int16_t slot, const sv_shape* s);
  // Takes body (at least reclen bytes) for the keys that follow.
  void take(const uint8_t* body);
  // The hash of index k's key of the body taken; false when k names no index.
  bool hash(int16_t k, uint64_t* out);
  bool hash(int16_t k, const uint8_t* body, uint64_t* out) {
    take(body);
    return hash(k, out);
  }

 private:
  const sv_shape* s_;
  const fld* fields_ = nullptr;
  std::vector<const int16_t*> lists_;  // per index number: its key's fields, or null
  std::vector<uint8_t> record_, key_;
};

enum sv_say { sv_unnamed, sv_agrees, sv_disagrees };

// What the old indexes say of a record at a position: nothing (no entry
// names it), that its key agrees with one that names it, or that every
// entry naming it holds another key.
class sv_evidence {
 public:
  sv_evidence(sv_reader* r, sv_keys* keys, sv_array<sv_entry> entries);
  // Reads the record at every address named and notes what it says to each
  // entry there, in parts side by side (views of their own of data_name):
  // the questions below are then look-ups. An entry left unjudged (a read
  // that failed) is asked as before, through the reader.
  void judge(const std::string& data_name);
  sv_say say(int64_t pos);
  // The hash of index k's key of the record at pos, when an entry of k names
  // it there with that key.
  bool agreed_key(int64_t pos, int16_t k, uint64_t* key) const;
  bool agrees(int64_t pos) { return say(pos) == sv_agrees; }
  // Addresses named, ascending, each once.
  const sv_array<int32_t>& addresses() const { return addresses_; }
  // The first of them past pos.
  sv_array<int32_t>::const_iterator named_after(int64_t pos) const;
  // Look-ups search within stretches of 4 KiB of addresses.
  static constexpr int stretch_bits = 12;
  // Trusts the indexes that hold a key for every record (count: the old
  // header's) and corroborate nearly all the records of the walk before
  // any damage: theirs are the keys of the records in use.
  void trust(const sv_array<sv_found>& walked, int32_t count);
  // The first trusted index that holds no such key as body's (in the file's
  // form, reclen bytes at least): a deleted record, whose entries left the
  // index with it. 0 when every trusted index holds its key.
  int16_t unknown(const uint8_t* body);
  bool trusting() const {
    return std::find(trusted_.begin(), trusted_.end(), true) != trusted_.end();
  }
  // An index names pos with a key that the record there does not hold, nor
  // is the record's own key anywhere in that index: its key bytes were
  // damaged. (A record that moved holds a key the index has elsewhere.)
  bool suspect(int64_t pos);
  const std::string& data_name() const { return data_name_; }

 private:
  sv_reader* r_;
  sv_keys* keys_;
  // The first entry at pos or after it, in pos's stretch of addresses
  // (or the end of that stretch).
  sv_array<sv_entry>::const_iterator first_at(int64_t pos) const;

  sv_array<sv_entry> entries_;  // ascending by address
  sv_array<uint32_t> stretch_;  // per 4 KiB of addresses: its first entry
  sv_array<int32_t> addresses_;
  sv_array<uint32_t> named_stretch_;          // per 4 KiB of addresses: its first address
  std::vector<sv_array<uint64_t>> key_sets_;  // per index number: its keys, sorted
  std::vector<bool> trusted_;                 // per index number
  std::string data_name_;                     // the data file judge read
};

// ---- Past damage -----------------------------------------------------------------

// Finds the records from begin on when the walk does not reach the end
// cleanly. 1, or a code of reading.
int16_t sv_search(sv_reader* r, sv_evidence* ev, int64_t begin, sv_outcome* out);

// ---- Second copies and suspects ----------------------------------------------

struct sv_copy {
  int32_t kept;
  int32_t dropped;
  std::string why;
};

// Of records rescued twice (the same bytes at two places, or the same key
// of a unique index), the one an index corroborates stays, else the first;
// the others leave out->records and are listed. The records an index names
// with another key are marked suspect. 1, or a code of reading.
int16_t sv_sort_copies(sv_reader* r, sv_evidence* ev, sv_keys* keys, sv_outcome* out,
                       std::vector<sv_copy>* copies);

// A record found past damage whose key a trusted index does not hold.
struct sv_unknown {
  int32_t at;
  int16_t index;
};

// Records found past damage that the trusted indexes do not know are
// deleted records whose header outlived their free block's: they leave
// out->records and are listed. 1, or a code of reading.
int16_t sv_drop_deleted(sv_reader* r, sv_evidence* ev, sv_outcome* out,
                        std::vector<sv_unknown>* dropped);

// ---- The report ---------------------------------------------------------------------

// The report file, made anew as a regular file (never through a link,
// never over a file that is there), and the error stream: every line goes
// to the file, up to sv_shown_lines of a kind to the stream.
constexpr size_t sv_shown_lines = 20;
enum sv_line_kind {
  sv_line_skipped,
  sv_line_named,
  sv_line_copy,
  sv_line_suspect,
  sv_line_deleted,
  sv_line_kinds
};

class sv_report {
 public:
  ~sv_report();
  // Creates the file; 1, or a negative code with the system's reason in why.
  int16_t create(const std::string& name, std::string* why);
  void line(const std::string& text, int kind = -1);
  void hidden(int kind, const char* what);
  // Writes, syncs and closes the file: 1, or a code with the reason in why.
  int16_t finish(std::string* why);
  // Removes the file it made (after a failure).
  void discard();

 private:
  std::string name_;
  file_id id_ = -1;
  std::string text_;
  size_t shown_[sv_line_kinds] = {};
  size_t hidden_[sv_line_kinds] = {};
};
