// A database's folder as the tests of the programs see it: every file of
// the current directory byte for byte, and the example ledger filled by
// kvfill (header fields and records: df_get16, df_get32 and df_records of
// datafile.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace kvtest {

using folder = std::map<std::string, bytes>;

// kvgen -s with these words, in the current directory.
run_result kvgen_s(const std::vector<std::string>& words);
// kvgen -s run by the shell after a limit (ulimit) is set.
run_result kvgen_limited(const std::string& limit, const std::vector<std::string>& words);

// The example ledger (indexes entry 1 unique, byname 2, statement 3) as
// ledger.*, password "secret", filled by the program kvfill with count
// records and built once, so that every index file exists; fill_options go
// to kvfill after the usual ones (--convert, --seed). False on a failed step
// (reported as a test failure).
bool make_ledger(const std::string& kvfill, int count,
                 const std::vector<std::string>& fill_options = {});

}  // namespace kvtest
