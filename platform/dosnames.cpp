// Case-blind name lookup with cached directory listings.
#include "platform/dosnames.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/stamp.h"

namespace {

struct listing {
  // The directory as it was when the names were read or last updated by
  // this layer: any change by anyone else moves its change times.
  timespec mtime;
  timespec ctime;
  off_t size;
  // Whether the listing may outlive a lock between processes: it was read
  // from a folder whose times come from this machine's clock, so long after
  // the folder's latest change that any later change must move them.
  bool settled;
  // Lower-case name -> spellings in directory order.
  std::unordered_map<std::string, std::vector<std::string>> names;
};

// Every thread looks names up (a build's workers open and make their index
// files), so the listings have a lock of their own: the registry's lock does
// not cover removes, renames and existence tests, and the platform's own
// callers hold no lock of the engine's. A lookup holds it from its first
// listing to its result, since a listing found may be read afresh, and so
// replaced, by another thread's lookup.
std::recursive_mutex listings_mutex;
using listings_hold = std::lock_guard<std::recursive_mutex>;

// Keyed by the directory's device and inode, so a change of the current
// directory or another path to the same directory meets the right listing.
std::map<std::pair<dev_t, ino_t>, listing> listings;  // guarded by: listings_mutex
long scans = 0;                                       // guarded by: listings_mutex

// A change stamps the folder with the clock's time, rounded down to the
// file system's tick, and a stamp within the tick of a listing's reading
// would not tell a later change from an earlier one: a listing read sooner
// than its folder's settling time after the folder's latest change is
// trusted only until a lock is taken.
int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::string lower(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The directory part of a path as dos_find_name builds it ("" is ".").
std::string dir_of(const std::string& path, std::string* base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *base = path;
    return ".";
  }
  *base = path.substr(slash + 1);
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The listing of dir, read afresh when the directory changed since.
listing* listing_of(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = listings.find(key);
  if (it != listings.end() && same_time(it->second.mtime, st.st_mtim) &&
      same_time(it->second.ctime, st.st_ctim) && it->second.size == st.st_size)
    return &it->second;
  // The clock before the folder is read: the names are those of that time
  // or later.
  const int64_t read_at = dos_clock_ns();
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  key = std::make_pair(st.st_dev, st.st_ino);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return nullptr;
  ++scans;
  listing fresh;
  fresh.mtime = st.st_mtim;
  fresh.ctime = st.st_ctim;
  fresh.size = st.st_size;
  const int64_t settling = dos_settling_ns(dir.c_str());
  fresh.settled =
      settling >= 0 && read_at - std::max(ns_of(st.st_mtim), ns_of(st.st_ctim)) > settling;
  while (dirent* e = readdir(d)) fresh.names[lower(e->d_name)].emplace_back(e->d_name);
  closedir(d);
  return &(listings[key] = std::move(fresh));
}

// After a change made here: the listing follows it and takes the directory's
// new times, so the change itself does not make it stale.
void update(const std::string& path, bool added) {
  std::string base;
  std::string dir = dir_of(path, &base);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;
  auto it = listings.find(std::make_pair(st.st_dev, st.st_ino));
  if (it == listings.end()) return;
  std::vector<std::string>& spellings = it->second.names[lower(base)];
  std::erase(spellings, base);
  if (added) spellings.push_back(base);
  it->second.mtime = st.st_mtim;
  it->second.ctime = st.st_ctim;
  it->second.size = st.st_size;
  // Another process may have changed the folder within the tick of this
  // change.
  it->second.settled = false;
}

}  // namespace

std::string dos_find_name(const char* name, bool making) {
  listings_hold hold(listings_mutex);
  std::string given(name);
  if (given.empty() || exists(given)) return given;
  std::string result;
  size_t pos = 0;
  if (given[0] == '/') {
    result = '/';  // a one-character literal assign trips a false GCC 12 -Wrestrict
    pos = 1;
  }
  while (pos <= given.size()) {
    size_t slash = given.find('/', pos);
    const bool last = slash == std::string::npos;
    size_t end = last ? given.size() : slash;
    std::string part = given.substr(pos, end - pos);
    std::string candidate = result + part;
    if (!part.empty() && !exists(candidate)) {
      if (listing* l = listing_of(result.empty() ? "." : result)) {
        auto it = l->names.find(lower(part));
        if (it != l->names.end()) {
          // A file of some spelling wins over a link of another, whatever the
          // directory's order: under DOS there would be one entry only, and
          // the file is the one that the engine made.
          const std::string* link = nullptr;
          const std::string* file = nullptr;
          for (const std::string& spelling : it->second) {
            if (!is_link(result + spelling)) {
              file = &spelling;
              break;
            }
            if (link == nullptr) link = &spelling;
          }
          if (file == nullptr && !(making && last)) file = link;
          if (file != nullptr) candidate = result + *file;
        }
      }
    }
    result = candidate;
    if (last) break;
    result += '/';
    pos = slash + 1;
  }
  return result;
}

namespace {

// The folder part of name found without regard to case, with its slash ("" for
// a name without folder), and the last component as written.
std::string folder_of(const std::string& given, std::string* base) {
  const size_t slash = given.rfind('/');
  if (slash == std::string::npos) {
    *base = given;
    return "";
  }
  *base = given.substr(slash + 1);
  if (slash == 0) return "/";
  return dos_find_name(given.substr(0, slash).c_str(), false) + '/';
}

}  // namespace

std::string dos_exact_name(const char* name) {
  listings_hold hold(listings_mutex);
  std::string base;
  std::string folder = folder_of(name, &base);
  return folder + base;
}

bool dos_find_spellings(const char* name, std::vector<std::string>* paths) {
  listings_hold hold(listings_mutex);
  paths->clear();
  std::string base;
  const std::string folder = folder_of(name, &base);
  listing* l = listing_of(folder.empty() ? "." : folder);
  if (l == nullptr) return false;
  auto it = l->names.find(lower(base));
  if (it != l->names.end())
    for (const std::string& spelling : it->second) paths->push_back(folder + spelling);
  return true;
}

void dos_names_added(const std::string& path) {
  listings_hold hold(listings_mutex);
  update(path, true);
}

void dos_names_removed(const std::string& path) {
  listings_hold hold(listings_mutex);
  update(path, false);
}

void dos_names_forget() {
  listings_hold hold(listings_mutex);
  listings.clear();
}

void dos_names_doubt() {
  listings_hold hold(listings_mutex);
  std::erase_if(listings, [](const auto& entry) { return !entry.second.settled; });
}

long dos_names_scans() {
  listings_hold hold(listings_mutex);
  return scans;
}
