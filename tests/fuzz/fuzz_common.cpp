/*
 * Gives the fuzz targets a private folder and an engine in its starting state for each input. The
 * process first enters a folder through set_workdir or enter_private_dir. An input is then
 * bracketed by begin_input, which empties that folder and starts the engine, and end_input, which
 * reports the first leftover and resets the engine. The path kept in workdir guards the deletion:
 * begin_input aborts unless it is the current directory.
 */
#include "tests/fuzz/fuzz_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/data/slots.h"
#include "engine/db/dbopen.h"
#include "engine/index/btree.h"
#include "engine/index/ndpool.h"
#include "engine/storage/bc.h"
#include "engine/storage/vf.h"
#include "platform/dos.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/datafile.h"

namespace kvfuzz {

namespace {

std::string workdir;  // absolute; files are cleared only in here
std::string private_dir;

// Runs from atexit. It steps out to / so that the process does not stand in the folder it deletes,
// and takes errors in ec because an exception leaving an exit handler ends in std::terminate.
void remove_private_dir() {
  if (private_dir.empty()) return;
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(private_dir, ec);
}

}  // namespace

const target_entry targets[6] = {{"dd", fuzz_dd},         {"node", fuzz_node},
                                 {"open", fuzz_open},     {"build", fuzz_build},
                                 {"ranges", fuzz_ranges}, {"sqlread", fuzz_sqlread}};

void set_workdir(const std::string& dir) {
  // Resolved before the directory changes, or a relative dir would be taken from the wrong place.
  // begin_input compares this string with current_path(), so the two spellings must agree.
  workdir = std::filesystem::absolute(dir).string();
  std::filesystem::current_path(workdir);
}

void enter_private_dir() {
  std::string base;
  if (const char* t = std::getenv("TMPDIR"); t && *t && access(t, W_OK) == 0)
    base = t;
  else if (access("/dev/shm", W_OK) == 0)
    base = "/dev/shm";
  else
    base = "/tmp";
  std::string tmpl = base + "/kavel-fuzz-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, which from here on holds the folder's real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("kvfuzz: mkdtemp");
    std::abort();
  }
  private_dir = tmpl;
  set_workdir(private_dir);
  // std::abort skips exit handlers, so the folder survives a finding.
  std::atexit(remove_private_dir);
}

void begin_input() {
  if (workdir.empty() || std::filesystem::current_path().string() != workdir) {
    std::fprintf(stderr, "kvfuzz: not in the work folder\n");
    std::abort();
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(workdir, ec))
    std::filesystem::remove_all(e.path(), ec);
  dos_fault_reset();
  db_init();
  ix_build_mode = 0;
  ix_stepping = 0;
}

const char* end_input() {
  // The checks stop at the first problem and must come before the reset below, which wipes the
  // state they look at.
  const char* problem = nullptr;
  for (int16_t n = 0; n < db_slot_count && problem == nullptr; ++n)
    if (db_slots[n].db_inuse) problem = "a database slot was left in use";
  if (problem == nullptr && vf_count() != 0) problem = "a file was left registered";
  if (problem == nullptr && dos_open_handles() != 0) problem = "a handle was left open";
  for (int16_t i = 0; i < nd_pool_size && problem == nullptr; ++i)
    if (nd_pool[i].nd_owner != nullptr) problem = "a node buffer kept an owner";
  if (problem == nullptr && (db_cur != nullptr || ix_cur != nullptr))
    problem = "a selection was left";
  // Whatever was found, the next input meets a fresh process's engine.
  for (int16_t i = 0; i < nd_pool_size; ++i)
    if (nd_pool[i].nd_owner != nullptr) {
      // The dirty mark goes first, so the buffer is released as one with nothing left to write.
      nd_pool[i].nd_dirty = 0;
      nd_release(&nd_pool[i]);
    }
  for (int16_t n = 0; n < db_slot_count; ++n) db_slots[n].db_inuse = 0;
  db_unselect();
  vf_reset();
  bc_reset();
  nd_key_trim();
  return problem;
}

void put_file(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

bytes get_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool has_file(const std::string& name) { return std::filesystem::exists(name); }

int16_t file16(const bytes& b, size_t at) {
  // In a 10-byte buffer, offset 8 is the last that reads; offset 9 answers 0.
  return at + 2 > b.size() ? 0 : kvtest::df_get16(b, at);
}

int32_t file32(const bytes& b, size_t at) {
  return at + 4 > b.size() ? 0 : kvtest::df_get32(b, at);
}

void put_file16(bytes& b, size_t at, int16_t v) {
  if (at + 2 <= b.size()) kvtest::df_patch16(b, at, v);
}

void trace(const char* what, int code) {
  static const bool on = std::getenv("KAVEL_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "kvfuzz: %s %d\n", what, code);
}

bytes tail(const bytes& b, size_t from) {
  // When two files both end at or before from, their tails are both empty and compare equal.
  return from < b.size() ? bytes(b.begin() + static_cast<long>(from), b.end()) : bytes();
}

}  // namespace kvfuzz
