/*
 * Chooses how to read the records for a query's constraints and ordering, and later turns that
 * choice into a range of index key bytes. sx_plan_keys lays out the keys, sx_plan_choose weighs
 * each against reading the whole file, and sx_plan_code writes the winner's uses as text.
 * sx_plan_range takes that text back together with the actual values, which must come in the order
 * of the plan's uses. Index 0 stands for reading in file order.
 */
#include "sqlext/sxplan.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Costs in units of one record read in file order.
constexpr double fetch_cost = 3.0;  // a record read where an index entry points
// Fixed guesses, multiplied for each constraint used: of 10000 records one equality leaves 100, a
// lower and an upper bound together 625.
constexpr double eq_share = 0.01;   // of the rows an equality leaves
constexpr double bound_share = 0.25;

double sort_cost(double rows) { return rows > 1 ? rows * std::log2(rows) * 0.5 : 0; }

bool is_lower(unsigned char op) { return op == sx_op_gt || op == sx_op_ge; }
bool is_upper(unsigned char op) { return op == sx_op_lt || op == sx_op_le; }

// Returns the first usable constraint on the part's column whose operator passes wanted, or -1.
// Text needs a binary comparison, because the key range is made of raw bytes and another collation
// could match rows outside it.
int find(const std::vector<sx_plan_constraint>& constraints, const sx_plan_part& part,
         bool (*wanted)(unsigned char)) {
  for (size_t i = 0; i < constraints.size(); ++i) {
    const sx_plan_constraint& c = constraints[i];
    if (c.usable && c.column == part.column && wanted(c.op) &&
        (part.type != col_type::text || c.binary))
      return static_cast<int>(i);
  }
  return -1;
}

bool is_eq(unsigned char op) { return op == sx_op_eq; }

// Whether the ORDER BY terms are the key's parts from `from` on, ascending,
// all integers.
bool orders(const sx_plan_key& key, size_t from, const std::vector<sx_plan_order>& order) {
  if (order.empty() || from + order.size() > key.parts.size()) return false;
  for (size_t i = 0; i < order.size(); ++i) {
    const sx_plan_part& p = key.parts[from + i];
    if (order[i].desc || order[i].column != p.column || p.type != col_type::integer) return false;
  }
  return true;
}

// The plan of one key, cost 0 when it serves nothing.
sx_plan plan_of(const sx_plan_key& key, double n,
                const std::vector<sx_plan_constraint>& constraints,
                const std::vector<sx_plan_order>& order) {
  sx_plan plan;
  plan.index = key.number;
  double rows = n;
  size_t fixed = 0;  // leading integer equalities
  bool all_eq = true;
  for (size_t p = 0; p < key.parts.size(); ++p) {
    const sx_plan_part& part = key.parts[p];
    if (int i = find(constraints, part, is_eq); i >= 0) {
      plan.uses.push_back({i, static_cast<int>(p), sx_op_eq});
      rows *= eq_share;
      if (part.type == col_type::integer) {
        if (fixed == p) fixed = p + 1;
        continue;
      }
      // A text equality becomes a range over the padded forms of the text, so later fields cannot
      // narrow the key behind it.
      break;
    }
    all_eq = false;
    int lo = find(constraints, part, is_lower);
    const int hi = find(constraints, part, is_upper);
    // A blob meets a lower bound on text wherever its bytes lie.
    if (part.type == col_type::text && hi < 0) lo = -1;
    if (lo >= 0) {
      plan.uses.push_back({lo, static_cast<int>(p), constraints[static_cast<size_t>(lo)].op});
      rows *= bound_share;
    }
    if (hi >= 0) {
      plan.uses.push_back({hi, static_cast<int>(p), constraints[static_cast<size_t>(hi)].op});
      rows *= bound_share;
    }
    // Behind a range, the next field is in order only within each single value of this one, so
    // later parts cannot narrow further.
    break;
  }
  // A single row is certain only when equalities cover every field of a unique key.
  if (all_eq && key.unique && plan.uses.size() == static_cast<size_t>(key.fields) &&
      plan.uses.size() == key.parts.size())
    rows = 1;
  // Leading integer equalities hold their fields constant, so entries run in the order of the
  // fields behind them: with key (a, b) and a = 5, ORDER BY b needs no sort.
  plan.ordered = orders(key, 0, order) || (fixed > 0 && orders(key, fixed, order));
  if (plan.uses.empty() && !plan.ordered) return sx_plan{};
  if (rows < 1) rows = 1;
  plan.rows = rows;
  // With 1000 records and one equality leaving 10, this is about 10 + 30 = 40, against 1000 for
  // the whole file.
  plan.cost =
      std::log2(n + 1) + rows * fetch_cost + (plan.ordered ? 0 : sort_cost(rows) * !order.empty());
  return plan;
}

// Flips the sign bit and writes the high byte first, so that byte order is number order: in two
// bytes -1 becomes 7F FF and 1 becomes 80 01.
void put_integer(int64_t v, const sx_plan_part& part, std::vector<uint8_t>* key) {
  const auto bits = static_cast<uint64_t>(v) ^ (uint64_t{1} << (8 * part.length - 1));
  for (int16_t i = 0; i < part.length; ++i)
    (*key)[static_cast<size_t>(part.offset + i)] =
        static_cast<uint8_t>(bits >> (8 * (part.length - 1 - i)));
}

// Cuts the text to the part's length or fills it up. Fill 00 gives the lowest key that starts with
// the text and FF the highest, so values padded with blanks or NULs lie between them.
void put_text(const std::string& text, uint8_t fill, const sx_plan_part& part,
              std::vector<uint8_t>* key) {
  for (int16_t i = 0; i < part.length; ++i)
    (*key)[static_cast<size_t>(part.offset + i)] =
        static_cast<size_t>(i) < text.size() ? static_cast<uint8_t>(text[static_cast<size_t>(i)])
                                             : fill;
}

// The integer bound a value makes for op, in the field's range. false: no
// row can meet it; *bounded false: it does not narrow.
bool integer_bound(const sx_plan_value& v, unsigned char op, int16_t length, int64_t* out,
                   bool* bounded) {
  const int64_t most = length == 2 ? INT16_MAX : INT32_MAX;
  const int64_t least = length == 2 ? INT16_MIN : INT32_MIN;
  *bounded = false;
  if (v.kind == sx_plan_value::is::null) return false;
  double x = 0;
  if (v.kind == sx_plan_value::is::integer)
    x = static_cast<double>(v.integer);
  else if (v.kind == sx_plan_value::is::real)
    x = v.real;
  else
    return true;  // text: SQLite's affinity decides; no narrowing here
  if (std::isnan(x)) return true;
  // Beyond the field's range the bound is all or nothing.
  const bool integer = v.kind == sx_plan_value::is::integer;
  double bound;
  if (op == sx_op_eq) {
    if (integer ? (v.integer < least || v.integer > most)
                : (x != std::floor(x) || x < least || x > most))
      return false;
    *out = integer ? v.integer : static_cast<int64_t>(x);
    *bounded = true;
    return true;
  }
  if (is_lower(op)) {
    // Strict and fractional bounds move to the nearest integer that meets them: > 2.5 and >= 2.5
    // both give 3, and > 7 gives 8.
    bound = integer ? (op == sx_op_gt ? x + 1 : x)
                    : (op == sx_op_gt ? std::floor(x) + 1 : std::ceil(x));
    if (integer && op == sx_op_gt && v.integer == std::numeric_limits<int64_t>::max()) return false;
    // On a 2-byte field, > 40000 can hold for no value, while > -40000 holds for every value and
    // leaves the range as it was.
    if (bound > static_cast<double>(most)) return false;
    if (bound <= static_cast<double>(least)) return true;
    *out = integer ? (op == sx_op_gt ? v.integer + 1 : v.integer) : static_cast<int64_t>(bound);
  } else {
    bound = integer ? (op == sx_op_lt ? x - 1 : x)
                    : (op == sx_op_lt ? std::ceil(x) - 1 : std::floor(x));
    if (integer && op == sx_op_lt && v.integer == std::numeric_limits<int64_t>::min()) return false;
    if (bound < static_cast<double>(least)) return false;
    if (bound >= static_cast<double>(most)) return true;
    *out = integer ? (op == sx_op_lt ? v.integer - 1 : v.integer) : static_cast<int64_t>(bound);
  }
  *bounded = true;
  return true;
}

}  // namespace

std::vector<sx_plan_key> sx_plan_keys(const sx_layout& layout,
                                      const std::vector<col_column>& columns) {
  std::vector<sx_plan_key> keys;
  for (const sx_key& k : layout.keys) {
    sx_plan_key key{k.number, k.unique != 0, k.keylen, k.list.empty() ? int16_t{0} : k.list[0], {}};
    int16_t offset = 0;
    bool serving = true;
    for (size_t i = 1; i < k.list.size(); ++i) {
      const int16_t r = k.list[i];
      if (r < 1 || static_cast<size_t>(r) >= layout.fields.size()) {
        serving = false;
        break;
      }
      const fld& f = layout.fields[static_cast<size_t>(r)];
      if (serving) {
        int column = -1;
        for (size_t c = 0; c < columns.size(); ++c)
          if (columns[c].row == r && (columns[c].type == col_type::text || f.fld_count == 1) &&
              (columns[c].type == col_type::integer || columns[c].type == col_type::text))
            column = static_cast<int>(c);
        if (column < 0)
          serving = false;
        else
          key.parts.push_back(
              {column, columns[static_cast<size_t>(column)].type, offset, f.fld_length});
      }
      // The offset also moves past fields that do not serve, so that the sum can still be checked
      // against keylen.
      offset = static_cast<int16_t>(offset + f.fld_length);
    }
    // A key whose fields do not make its length is not to be searched.
    if (offset != k.keylen || !serving) key.parts.clear();
    // One field without a matching column has emptied all the parts, so such a key stays listed
    // but plan_of finds no use for it.
    if (offset == k.keylen) keys.push_back(key);
  }
  return keys;
}

sx_plan sx_plan_choose(const std::vector<sx_plan_key>& keys, int32_t records,
                       const std::vector<sx_plan_constraint>& constraints,
                       const std::vector<sx_plan_order>& order) {
  const double n = records > 0 ? records : 1;
  sx_plan best;
  best.rows = n;
  best.cost = n + (order.empty() ? 0 : sort_cost(n));
  for (const sx_plan_key& key : keys) {
    sx_plan plan = plan_of(key, n, constraints, order);
    // On equal cost the earlier plan stays, so file order wins a tie.
    if (plan.index != 0 && plan.cost < best.cost) best = plan;
  }
  return best;
}

std::string sx_plan_code(const sx_plan& plan) {
  std::string code;
  // Part 0 with operator 2 and part 1 with operator 4 give "0:2;1:4;". Constraint numbers are left
  // out, as the values arrive in this same order.
  for (const sx_plan_use& u : plan.uses)
    code += std::to_string(u.part) + ":" + std::to_string(u.op) + ";";
  return code;
}

// Starts from the key's full range and narrows it field by field. With two 2-byte integers, a = 5
// and b > 7 give low 80 05 80 08 and high 80 05 FF FF. False means that no row can match; a true
// result may still cover rows that fail a condition, as < and <= on text give the same bytes.
bool sx_plan_range(const std::vector<sx_plan_key>& keys, int16_t index, const std::string& code,
                   const std::vector<sx_plan_value>& values, sx_range* range) {
  *range = sx_range{};
  if (index == 0) return true;
  const sx_plan_key* key = nullptr;
  for (const sx_plan_key& k : keys)
    if (k.number == index) key = &k;
  if (key == nullptr) return true;  // a plan of another table: read in file order
  range->index = index;
  range->low.assign(static_cast<size_t>(key->keylen) + 1, 0x00);
  range->high.assign(static_cast<size_t>(key->keylen) + 1, 0xFF);
  range->low.back() = range->high.back() = 0;
  struct use {
    int part;
    unsigned char op;
    const sx_plan_value* value;
  };
  std::vector<use> uses;
  size_t at = 0;
  // Each value takes the next entry of the code; an entry for a part outside this key is dropped
  // together with its value.
  for (const sx_plan_value& v : values) {
    int part = 0, op = 0;
    if (std::sscanf(code.c_str() + at, "%d:%d;", &part, &op) != 2) break;
    at = code.find(';', at);
    if (at == std::string::npos) break;
    ++at;
    if (part >= 0 && static_cast<size_t>(part) < key->parts.size())
      uses.push_back({part, static_cast<unsigned char>(op), &v});
  }
  for (size_t p = 0; p < key->parts.size(); ++p) {
    const sx_plan_part& part = key->parts[p];
    bool equal = false, narrowed = false;
    for (const use& u : uses) {
      if (u.part != static_cast<int>(p)) continue;
      const sx_plan_value& v = *u.value;
      if (part.type == col_type::integer) {
        int64_t bound = 0;
        bool bounded = false;
        if (!integer_bound(v, u.op, part.length, &bound, &bounded)) return false;
        if (!bounded) continue;
        if (u.op == sx_op_eq || is_lower(u.op)) put_integer(bound, part, &range->low);
        if (u.op == sx_op_eq || is_upper(u.op)) put_integer(bound, part, &range->high);
        equal = equal || u.op == sx_op_eq;
      } else {
        if (v.kind == sx_plan_value::is::null) return false;
        if (v.kind != sx_plan_value::is::text) continue;
        // As in plan_of, a lower bound on text counts only beside an upper one; here the values
        // are known, so the upper one must be text too.
        bool upper_too = false;
        // (A blob bound could let a blob through.)
        for (const use& w : uses)
          upper_too = upper_too || (w.part == u.part && is_upper(w.op) &&
                                    w.value->kind == sx_plan_value::is::text);
        if (u.op == sx_op_eq || (is_lower(u.op) && upper_too))
          put_text(v.text, 0x00, part, &range->low);
        // A stored AB padded with blanks has the bytes 41 42 20 20. An upper bound of AB and a
        // byte 01 would end at 41 42 01 FF and lose that row, though its trimmed text sorts below
        // the bound. With a byte under hex 20 the high end therefore stays open.
        bool blank_or_above = true;
        for (char ch : v.text) blank_or_above = blank_or_above && static_cast<uint8_t>(ch) >= 0x20;
        if (u.op == sx_op_eq || (is_upper(u.op) && blank_or_above))
          put_text(v.text, 0xFF, part, &range->high);
      }
      narrowed = true;
    }
    // Only an integer equality fixes its bytes for the next field.
    if (!narrowed || !equal || part.type != col_type::integer) break;
  }
  return true;
}
