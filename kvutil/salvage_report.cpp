// The report: the lines of a salvage, kept until the end and written to a
// file made anew. The file is created only where no file of that name is
// (so never over the database's own files, never through a link, never
// into a pipe that would wait for a reader while the update lock is held),
// and its writing is part of the salvage: a report that cannot be written
// whole fails the salvage.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/storage/vf.h"
#include "kvutil/salvage.h"
#include "platform/dos.h"

sv_report::~sv_report() {
  if (id_ >= 0) vf_close(id_);
}

int16_t sv_report::create(const std::string& name, std::string* why) {
  const file_id id = vf_create_new(name.c_str(), nullptr);
  if (id < 0) {
    *why = dos_last_reason();
    return id;
  }
  id_ = id;
  name_ = name;
  return 1;
}

void sv_report::line(const std::string& text, int kind) {
  if (!name_.empty()) text_ += text + "\n";
  if (kind >= 0 && ++shown_[kind] > sv_shown_lines) {
    ++hidden_[kind];
    return;
  }
  std::fprintf(stderr, "kvutil salvage: %s\n", text.c_str());
}

void sv_report::hidden(int kind, const char* what) {
  if (hidden_[kind] > 0)
    std::fprintf(stderr, "kvutil salvage: ... and %zu more %s%s\n", hidden_[kind], what,
                 !name_.empty() ? " (see the report file)" : " (see --report)");
}

int16_t sv_report::finish(std::string* why) {
  if (id_ < 0) return 1;
  int32_t done = 0;
  const auto size = static_cast<int32_t>(std::min<size_t>(text_.size(), 0x7fffffff));
  while (done < size) {
    const auto part = static_cast<uint16_t>(std::min<int32_t>(32768, size - done));
    errno = 0;
    const int32_t wrote = vf_write(id_, done, text_.data() + done, part);
    if (wrote != part) {
      *why = errno != 0 ? std::strerror(errno) : "not written in full";
      return wrote < 0 ? static_cast<int16_t>(wrote) : kv_write;
    }
    done += wrote;
  }
  int16_t r = vf_sync(id_);
  if (r < 0) {
    *why = errno != 0 ? std::strerror(errno) : "not written in full";
    return r;
  }
  r = vf_close(id_);
  id_ = -1;
  if (r < 0) {
    *why = "cannot be closed";
    return r;
  }
  return 1;
}

void sv_report::discard() {
  if (id_ >= 0) vf_close(id_);
  id_ = -1;
  if (!name_.empty()) vf_remove_exact(name_.c_str());
  name_.clear();
}
