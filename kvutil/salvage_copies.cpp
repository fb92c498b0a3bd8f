// Records rescued twice: a duplicated block or a page written to the wrong
// place shows the same records at two places. Of such copies (the same
// bytes, or the same key of a unique index) the one the old index names
// with its key is the record; without such a word the walk's, else the
// first. Every copy left out is listed with the place of the one kept.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "kvutil/salvage.h"

namespace {

// Groups of the records (indexes into the hashes) that have a hash and
// share it, each of two or more, in the order of their hashes.
std::vector<std::vector<size_t>> same(const sv_array<uint64_t>& hashes, const sv_array<bool>& has) {
  // A record's index in the low bits under the top bits of its hash: eight
  // bytes a record, sorted without a look-up per comparison. Records whose
  // top bits meet are then told apart by their whole hashes.
  int bits = 1;
  while (bits < 63 && (size_t{1} << bits) < hashes.size()) ++bits;
  const uint64_t low = (uint64_t{1} << bits) - 1;
  sv_array<uint64_t> order;
  for (size_t i = 0; i < hashes.size(); ++i)
    if (has[i]) order.push_back((hashes[i] & ~low) | i);
  sv_sort_hashes(order.data(), order.size());
  std::vector<std::vector<size_t>> groups;
  std::vector<size_t> run;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && (order[j] & ~low) == (order[i] & ~low)) ++j;
    if (j - i > 1) {
      run.clear();
      for (size_t g = i; g < j; ++g) run.push_back(static_cast<size_t>(order[g] & low));
      std::stable_sort(run.begin(), run.end(),
                       [&](size_t x, size_t y) { return hashes[x] < hashes[y]; });
      for (size_t g = 0; g < run.size();) {
        size_t h = g + 1;
        while (h < run.size() && hashes[run[h]] == hashes[run[g]]) ++h;
        if (h - g > 1)
          groups.emplace_back(run.begin() + static_cast<long>(g),
                              run.begin() + static_cast<long>(h));
        g = h;
      }
    }
    i = j;
  }
  return groups;
}

// Which of a group stay: those an index corroborates when there are any,
// else the walk's, else the first. Records the walk met before any damage
// that no index tells apart are all records (equal records are allowed).
void settle(const std::vector<size_t>& group, const sv_array<sv_found>& found,
            const std::string& why, sv_array<bool>* drop, std::vector<sv_copy>* copies) {
  const bool agreed =
      std::any_of(group.begin(), group.end(), [&](size_t i) { return found[i].agreed; });
  const bool walked = std::all_of(group.begin(), group.end(),
                                  [&](size_t i) { return found[i].witness == sv_by_walk; });
  if (!agreed && walked) return;
  auto stays = [&](size_t i) { return agreed ? found[i].agreed : found[i].witness == sv_by_walk; };
  size_t kept = group.front();
  for (size_t i : group)
    if (stays(i)) {
      kept = i;
      break;
    }
  for (size_t i : group) {
    if (i == kept || stays(i) || (*drop)[i]) continue;
    (*drop)[i] = true;
    copies->push_back({found[kept].at, found[i].at, why});
  }
}

}  // namespace

int16_t sv_sort_copies(sv_reader* r, sv_evidence* ev, sv_keys* keys, sv_outcome* out,
                       std::vector<sv_copy>* copies) {
  sv_array<sv_found>& found = out->records;
  const sv_shape& s = r->shape();
  const size_t n = found.size();
  sv_array<uint64_t> bodies(n);
  sv_array<bool> all(n, true);
  // The bodies hashed in parts side by side; a part that cannot read its
  // records is hashed again here, where the fault is told.
  const int parts = sv_parts_for(n);
  const bool read = sv_in_parts(r->file(), ev->data_name(), parts, [&](int part, sv_file* file) {
    for (size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
      const sv_found& f = found[i];
      const uint8_t* body = file->at(int64_t{f.at} + rhd_size, f.h.lng);
      if (body == nullptr) return false;
      bodies[i] = sv_hash(body, static_cast<size_t>(f.h.lng), static_cast<uint64_t>(f.h.lng));
    }
    return true;
  });
  if (!read) return r->file()->fault() < 0 ? r->file()->fault() : kv_short;
  for (sv_found& f : found) f.suspect = !f.agreed && ev->suspect(f.at);
  sv_array<bool> drop(n, false);
  {
    // The hashes go before the keys are built: one record's eight bytes at
    // a time.
    const std::vector<std::vector<size_t>> groups = same(bodies, all);
    sv_array<uint64_t>().swap(bodies);
    for (const auto& group : groups) settle(group, found, "the same bytes", &drop, copies);
  }
  for (int16_t k = 1; k <= s.top; ++k) {
    if (static_cast<size_t>(k) >= s.unique.size() || !s.unique[static_cast<size_t>(k)]) continue;
    sv_array<uint64_t> key(n);
    sv_array<bool> has(n, false);
    for (size_t i = 0; i < n; ++i) {
      if (drop[i]) continue;
      // The key the index holds beside the record is the one it would build.
      if (found[i].agreed && ev->agreed_key(found[i].at, k, &key[i])) {
        has[i] = true;
        continue;
      }
      const uint8_t* body = r->file()->at(int64_t{found[i].at} + rhd_size, s.reclen);
      if (body == nullptr) return r->file()->fault() < 0 ? r->file()->fault() : kv_short;
      has[i] = keys->hash(k, body, &key[i]);
    }
    for (const auto& group : same(key, has))
      settle(group, found, "the same key of the unique index " + std::to_string(k), &drop, copies);
  }
  size_t w = 0;
  for (size_t i = 0; i < n; ++i)
    if (!drop[i]) found[w++] = found[i];
  found.resize(w);
  std::sort(copies->begin(), copies->end(),
            [](const sv_copy& a, const sv_copy& b) { return a.dropped < b.dropped; });
  return 1;
}

int16_t sv_drop_deleted(sv_reader* r, sv_evidence* ev, sv_outcome* out,
                        std::vector<sv_unknown>* dropped) {
  sv_array<sv_found>& found = out->records;
  const int16_t reclen = r->shape().reclen;
  size_t w = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].witness != sv_by_walk && !found[i].agreed) {
      const uint8_t* body = r->file()->at(int64_t{found[i].at} + rhd_size, reclen);
      if (body == nullptr) return r->file()->fault() < 0 ? r->file()->fault() : kv_short;
      if (const int16_t k = ev->unknown(body); k > 0) {
        dropped->push_back({found[i].at, k});
        continue;
      }
    }
    found[w++] = found[i];
  }
  found.resize(w);
  return 1;
}
