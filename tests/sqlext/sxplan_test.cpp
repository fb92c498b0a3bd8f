// The key ranges constraints make: always every row the constraints admit
// (SQLite checks each row again), narrower where the key's bytes allow.
#include "sqlext/sxplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using value = sx_plan_value;

// The initialisers are positional: kind, then integer, real and text payload, with the payloads
// the kind doesn't use left zero or empty.
value integer(int64_t v) { return {value::is::integer, v, 0, ""}; }
value real(double v) { return {value::is::real, 0, v, ""}; }
value text(const std::string& v) { return {value::is::text, 0, 0, v}; }
// Relies on a value-initialised value counting as NULL; the row "NULL meets nothing" depends on
// it.
value null() { return {}; }
// Carries no bytes, only the fact that the value is neither a number, text nor NULL.
value blob() { return {value::is::other, 0, 0, ""}; }

// Key 1: a 16-bit field (column 0), then a 32-bit one (column 1); key 2:
// an 8-byte text field (column 2).
const std::vector<sx_plan_key> keys = {
    {1, true, 6, 2, {{0, col_type::integer, 0, 2}, {1, col_type::integer, 2, 4}}},
    {2, false, 8, 1, {{2, col_type::text, 0, 8}}}};

// One constraint on the key under test. part is the position within that key, not the column: part
// 0 of key 2 is column 2.
struct use {
  int part;
  unsigned char op;
  value v;
};

// The range as hexadecimal "low-high", or "none" when no row can meet it.
std::string range_of(int16_t index, const std::vector<use>& uses) {
  sx_plan plan;
  plan.index = index;
  std::vector<value> values;
  // Uses and values grow in step, so the value at position i belongs to the use at position i.
  for (const use& u : uses) {
    plan.uses.push_back({0, u.part, u.op});
    values.push_back(u.v);
  }
  sx_range range;
  // The plan is handed over only in its coded form, so a fault in sx_plan_code shows up here as a
  // wrong range too.
  if (!sx_plan_range(keys, index, sx_plan_code(plan), values, &range)) return "none";
  auto hex = [](const std::vector<uint8_t>& b) {
    std::string out;
    char two[3];
    // Written as i + 1 < size because size() - 1 would wrap round on an empty vector.
    for (size_t i = 0; i + 1 < b.size(); ++i) {  // the last byte ends the key
      std::snprintf(two, sizeof two, "%02x", b[i]);
      out += two;
    }
    return out;
  };
  return hex(range.low) + "-" + hex(range.high);
}

TEST(KeyRange, ConstraintsMakeTheRangeTheKeysBytesAllow) {
  struct row {
    const char* what;
    int16_t index;
    std::vector<use> uses;
    const char* range;
  };
  // Integers stand in the key high byte first with the top bit inverted, so byte order is numeric
  // order: 5 is 8005 and -2 is 7ffe. An equality fixes its field and lets the next one narrow: 7,
  // then below 0, ends at 8007 7fffffff, which is 7 and -1. After a bound the later fields stay
  // open, since a larger first field may go with any second one. Text is filled with 00 below and
  // ff above. SQLite sorts blobs after all text, so a lower text bound narrows only beside an
  // upper text bound.
  const row rows[] = {
      {"equality, then the next field open",
       1,
       {{0, sx_op_eq, integer(5)}},
       "800500000000-8005ffffffff"},
      {"equality, then a bound on the next field",
       1,
       {{0, sx_op_eq, integer(7)}, {1, sx_op_lt, integer(0)}},
       "800700000000-80077fffffff"},
      {"a bound ends the key",
       1,
       {{0, sx_op_ge, integer(-2)}, {1, sx_op_eq, integer(1)}},
       "7ffe00000000-ffffffffffff"},
      {"equality beyond the field's range", 1, {{0, sx_op_eq, integer(40000)}}, "none"},
      {"a lower bound below the range narrows nothing",
       1,
       {{0, sx_op_ge, integer(-40000)}},
       "000000000000-ffffffffffff"},
      {"a lower bound above the range", 1, {{0, sx_op_gt, integer(32767)}}, "none"},
      {"an upper bound below the range", 1, {{0, sx_op_lt, integer(-32768)}}, "none"},
      {"the largest integer", 1, {{0, sx_op_gt, integer(INT64_MAX)}}, "none"},
      {"a fraction equals no integer", 1, {{0, sx_op_eq, real(2.5)}}, "none"},
      {"a fraction bound rounds inwards",
       1,
       {{0, sx_op_ge, real(2.5)}, {0, sx_op_le, real(9.5)}},
       "800300000000-8009ffffffff"},
      {"text against an integer narrows nothing",
       1,
       {{0, sx_op_eq, text("5")}},
       "000000000000-ffffffffffff"},
      {"NULL meets nothing", 1, {{0, sx_op_eq, null()}}, "none"},
      {"text equality opens the padding",
       2,
       {{0, sx_op_eq, text("AB")}},
       "4142000000000000-4142ffffffffffff"},
      {"text longer than the field",
       2,
       {{0, sx_op_eq, text("ABCDEFGHIJ")}},
       "4142434445464748-4142434445464748"},
      {"a lower bound on text alone: a blob meets it anywhere",
       2,
       {{0, sx_op_ge, text("AB")}},
       "0000000000000000-ffffffffffffffff"},
      {"a lower bound beside an upper bound",
       2,
       {{0, sx_op_ge, text("AB")}, {0, sx_op_le, text("AC")}},
       "4142000000000000-4143ffffffffffff"},
      {"a lower bound beside a blob's upper bound",
       2,
       {{0, sx_op_ge, text("AB")}, {0, sx_op_le, blob()}},
       "0000000000000000-ffffffffffffffff"},
      {"an upper bound with a byte below a blank",
       2,
       {{0, sx_op_le, text("A\x01")}},
       "0000000000000000-ffffffffffffffff"},
      {"a blob narrows nothing", 2, {{0, sx_op_eq, blob()}}, "0000000000000000-ffffffffffffffff"},
  };
  for (const row& r : rows) EXPECT_EQ(range_of(r.index, r.uses), r.range) << r.what;
}

// Constraints and order name columns here, not key parts: a constraint on column 1 alone gets
// index 0, because key 1 has column 0 in front of it.
TEST(KeyPlan, TheIndexThatServesIsChosenAndOrderIsTakenOnlyWhereItHolds) {
  using c = sx_plan_constraint;
  struct row {
    const char* what;
    // Column, operator, whether SQLite can use the constraint now, and whether its collation suits
    // the key.
    std::vector<c> constraints;
    // Column, then true for descending.
    std::vector<sx_plan_order> order;
    // The expected key number; 0 when no key serves.
    int16_t index;
    // True when the index already delivers the requested order. With column 0 fixed by equality,
    // key 1 runs in column 1's order; for text the index may serve the equality while the order is
    // not claimed.
    bool ordered;
  };
  const row rows[] = {
      {"equality on key 1", {{0, sx_op_eq, true, true}}, {}, 1, false},
      {"a constraint SQLite cannot use now", {{0, sx_op_eq, false, true}}, {}, 0, false},
      {"text under another collation", {{2, sx_op_eq, true, false}}, {}, 0, false},
      {"text equality", {{2, sx_op_eq, true, true}}, {}, 2, false},
      {"text lower bound alone", {{2, sx_op_gt, true, true}}, {}, 0, false},
      {"a field no key leads with", {{1, sx_op_eq, true, true}}, {}, 0, false},
      {"ORDER BY the key's first field", {}, {{0, false}}, 1, true},
      {"ORDER BY after the key's equality", {{0, sx_op_eq, true, true}}, {{1, false}}, 1, true},
      {"ORDER BY descending", {}, {{0, true}}, 0, false},
      {"ORDER BY text", {{2, sx_op_eq, true, true}}, {{2, false}}, 2, false},
  };
  for (const row& r : rows) {
    // The size argument is the same for every row, so only constraints and order decide between
    // the outcomes.
    const sx_plan plan = sx_plan_choose(keys, 100000, r.constraints, r.order);
    EXPECT_EQ(plan.index, r.index) << r.what;
    EXPECT_EQ(plan.ordered, r.ordered) << r.what;
  }
}

}  // namespace
