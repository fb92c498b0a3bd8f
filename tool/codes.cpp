/*
 * Turns numeric status codes into short texts through one constant table and a lookup that walks
 * it from the top. Nothing here is written after start-up, so lookups need no set-up and no order
 * of calls. The texts are string literals: a returned pointer stays good for the whole run and
 * must not be freed.
 */
#include "tool/codes.h"

// The array's size comes from code_rows, now 46 for 46 rows, so a new row needs that constant
// raised with it. Too small a bound does not compile; too large a one compiles but leaves zeroed
// rows at the end, and code 0 would then match one and return a null meaning.
const code_row code_table[code_rows] = {
    {-1,
     "the system refused an open, create, read, write or delete; or a dictionary ends too early"},
    {-101, "no node buffer could be obtained"},
    {-103, "wrong password"},
    {-108, "the B-tree would need a ninth level"},
    {-110, "the lock file was not taken in 9 attempts (another program holds the database)"},
    {-111, "a unique index already holds this key with this record address"},
    {-119, "update refused: database open for reading only"},
    {-121, "no free database slot"},
    {-130, "no registered file has this identifier"},
    {-132, "no DOS handle can be parked (too many files open)"},
    {-200, "data file or index file exists already"},
    {-201, "the dictionary file cannot be opened"},
    {-202, "syntax error in the dictionary"},
    {-203, "no such database slot, or no current database"},
    {-206, "bad open mode"},
    {-207, "bad share mode"},
    {-211, "search could not step to the next leaf (damaged index)"},
    {-213, "key longer than 160 bytes"},
    {-214, "no index with that number"},
    {-216, "database or dictionary name longer than 50 characters"},
    {-218, "indexed database without a key number above 0"},
    {-223, "malformed node block (damaged index)"},
    {-226, "no index name begins with the given name"},
    {-227, "the system refused a rename"},
    {-300, "a seek did not reach its position"},
    {-301, "node block or index header unreadable or invalid (damaged index)"},
    {-302,
     "header, record header, record or index header not read in full (file cut short or damaged)"},
    {-305, "a write failed (disk full?)"},
    {-306, "data file creation or description write failed"},
    {-307, "index file creation failed"},
    {-309, "no leaf within 8 levels (damaged index)"},
    {-311, "index file cannot be opened"},
    {-312, "data file cannot be opened"},
    {-313, "out of memory"},
    {-314, "data file tag wrong (not a data file)"},
    {-315, "index file tag wrong (not an index file)"},
    {-316, "data file version wrong"},
    {-317, "index file version wrong"},
    {-319, "an overfull node cannot be split to fit"},
    {-320, "a node does not fit its block"},
    {-321, "parent holds no entry for a split node"},
    {-322, "close keeping the user count of a database not opened exclusive"},
    {-324, "dirty node buffer without owner"},
    {-340,
     "the load journal (database name + .jnl) is not a regular file (a folder, pipe, device or "
     "link): move it out of the way, then run again"},
    {-341,
     "a load journal matched no load of the data file as it is (changed since the load stopped, "
     "or another file's): it was kept aside as NAME.jnl.stale-N and nothing was undone"},
    {-903, "the lock file could not be given back"},
};

const char* code_meaning(int16_t code) {
  // The first match wins, so a second row with the same code would never be reached. The scan does
  // not rely on the descending order of the rows.
  for (const code_row& row : code_table)
    if (row.code == code) return row.meaning;
  // Codes without a row end here, 0 and positive ones included, so callers can print the result
  // without a null check.
  return "unknown code";
}
