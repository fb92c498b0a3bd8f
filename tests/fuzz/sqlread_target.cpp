// The SQLite extension's reading target: the input is a whole data file,
// records included, read as the extension's statements read it: in file
// order, and in the order of each key without its index file (the records
// sorted by their keys), every record decoded into its columns.
#include <string>
#include <vector>

#include "columns/columns.h"
#include "sqlext/sxplan.h"
#include "sqlext/sxread.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kvfuzz {

namespace {

// The records a range gives, each checked and decoded; -1 when the
// statement failed (a damaged file is an error, never rows made up).
long read_range(const sx_db& db, const sx_layout& layout, const sx_range& range,
                const char** problem) {
  const std::vector<col_column> columns = col_columns(layout.fields.data());
  col_decoder decoder;
  std::vector<col_value> values;
  sx_cursor c;
  sx_fault fault;
  if (!sx_open(db, layout, range, &c, &fault)) return -1;
  long rows = 0;
  // Chunks of sx_chunk_rows records: a file of 2 GiB holds fewer than this.
  for (int chunks = 0; chunks < 1 << 20; ++chunks) {
    for (const sx_row& row : c.rows.rows) {
      if (row.addr < c.header.dh_begin || row.addr >= c.header.dh_end ||
          row.lng < c.header.dh_reclen)
        *problem = "a row from outside the records, or shorter than the fixed part";
      decoder.texts.clear();
      col_decode(columns, c.rows.bytes.data() + row.at, static_cast<size_t>(row.lng), &decoder,
                 &values);
      ++rows;
    }
    if (c.done) return rows;
    if (!sx_more(db, &c, &fault)) return -1;
  }
  *problem = "a statement that does not end";
  return rows;
}

const char* read_all() {
  const sx_db db("db", "pw");
  sx_layout layout;
  sx_fault fault;
  if (!sx_layout_read(db, &layout, &fault)) {
    sx_close(db);
    return nullptr;
  }
  const char* problem = nullptr;
  const long scanned = read_range(db, layout, sx_range{}, &problem);
  const std::vector<sx_plan_key> keys = sx_plan_keys(layout, col_columns(layout.fields.data()));
  for (const sx_plan_key& key : keys) {
    sx_range all;
    all.index = key.number;
    all.low.assign(static_cast<size_t>(key.keylen) + 1, 0x00);
    all.high.assign(static_cast<size_t>(key.keylen) + 1, 0xFF);
    const long sorted = read_range(db, layout, all, &problem);
    if (scanned >= 0 && sorted >= 0 && sorted != scanned)
      problem = "a key's whole range without its index does not give every record";
  }
  sx_close(db);
  return problem;
}

}  // namespace

const char* fuzz_sqlread(const uint8_t* data, size_t size) {
  begin_input();
  const bytes input(data, data + size);
  put_file("db.dat", input);
  const char* problem = read_all();
  if (problem == nullptr && get_file("db.dat") != input) problem = "reading changed the data file";
  const char* left = end_input();
  return problem ? problem : left;
}

}  // namespace kvfuzz
