// stage_children.cpp: the partitions stage (PostgreSQL): a table
// partitioned by range or list is read partition by partition, each
// partition's rows by conditions that name its bounds (which the server
// prunes to that partition alone), split inside it by a plan of its own
// sized from its own statistics; a table others inherit from, which no
// condition confines to one of them, is sized from all of them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/blocks.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"

namespace vyn::read_plan {
namespace {

// A partition's bounds as pg_get_expr writes them: DEFAULT, FOR VALUES
// FROM (a) TO (b), FOR VALUES IN (a, b, ...), each value a quoted literal
// ('...', quotes doubled) or a bare word (a number, true, MINVALUE,
// MAXVALUE, NULL).  Anything else (hash bounds, keys of several columns)
// is not read.
struct Bound {
  enum class Kind { kDefault, kRange, kList } kind = Kind::kDefault;
  std::vector<Ref> values;  // of str; a range's lower and upper (null: open)
  bool nulls = false;       // a list that takes NULL
};

struct Node {
  int64_t oid = -1, parent = -1;  // parent: the table it is a partition of
  bool root = false;
  Ref schema, name, relkind, strategy, key;
  double rows = -1;  // the estimate (< 0: unknown)
  double bytes = 0;
  bool bounded = false;   // its bounds were read
  bool portable = false;  // their text reads the same in another session
  Bound bound;
  std::vector<size_t> children;  // its partitions
};

// Values between parentheses from text[i] (just past the "("), separated
// by ", ", up to the ")"; i left past it.  False where the text is not
// of that form.
bool read_values(std::string_view text, size_t& i, std::vector<Ref>* out,
                 std::vector<bool>* bare) {
  for (;;) {
    if (i >= text.size()) return false;
    std::string value;
    bool quoted = text[i] == '\'';
    if (quoted) {
      for (++i;; ++i) {
        if (i >= text.size()) return false;
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            value += '\'';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        value += text[i];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ')' &&
             text[i] != '\'') {
        value += text[i++];
      }
      if (value.empty()) return false;
    }
    Ref v = Ref::steal(PyUnicode_DecodeUTF8(
        value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
    if (!v) {
      PyErr_Clear();
      return false;
    }
    out->push_back(std::move(v));
    bare->push_back(!quoted);
    if (i < text.size() && text[i] == ')') {
      ++i;
      return true;
    }
    if (text.substr(i, 2) != ", ") return false;
    i += 2;
  }
}

bool is_word(PyObject* v, bool bare, const char* word) {
  return bare && PyUnicode_CompareWithASCIIString(v, word) == 0;
}

bool read_bound(PyObject* text_of, Bound* b) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text_of, &n);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view text(utf8, static_cast<size_t>(n));
  if (text == "DEFAULT") {
    b->kind = Bound::Kind::kDefault;
    return true;
  }
  std::vector<Ref> values;
  std::vector<bool> bare;
  size_t i = 0;
  constexpr std::string_view from = "FOR VALUES FROM (", to = " TO (",
                             in = "FOR VALUES IN (";
  if (text.substr(0, from.size()) == from) {
    i = from.size();
    if (!read_values(text, i, &values, &bare) || values.size() != 1 ||
        text.substr(i, to.size()) != to) {
      return false;
    }
    i += to.size();
    if (!read_values(text, i, &values, &bare) || values.size() != 2 ||
        i != text.size()) {
      return false;
    }
    b->kind = Bound::Kind::kRange;
    for (size_t k = 0; k < 2; ++k) {
      const bool open = is_word(values[k].get(), bare[k], "MINVALUE") ||
                        is_word(values[k].get(), bare[k], "MAXVALUE");
      b->values.push_back(open ? Ref() : std::move(values[k]));
    }
    return true;
  }
  if (text.substr(0, in.size()) != in) return false;
  i = in.size();
  if (!read_values(text, i, &values, &bare) || i != text.size()) return false;
  b->kind = Bound::Kind::kList;
  for (size_t k = 0; k < values.size(); ++k) {
    if (is_word(values[k].get(), bare[k], "NULL")) {
      b->nulls = true;
    } else {
      b->values.push_back(std::move(values[k]));
    }
  }
  return true;
}

// ---- conditions
// ---------------------------------------------------------------

// The values a bound takes other than NULL: key >= lower AND key < upper,
// or key = a OR key = b ...; null without an error for none (a list of
// NULL alone).  Each value an untyped literal, which takes the key's type.
Ref values_condition(Dialect d, PyObject* key, const Bound& b) {
  Sql sql(d);
  if (b.kind == Bound::Kind::kRange) {
    const Ref& lower = b.values[0];
    const Ref& upper = b.values[1];
    if (!lower && !upper) return sql.ident(key).text(" IS NOT NULL").build();
    if (lower) sql.ident(key).op(sql::Op::kGe).string(lower.get());
    if (lower && upper) sql.text(" AND ");
    if (upper) sql.ident(key).op(sql::Op::kLt).string(upper.get());
    return sql.build();
  }
  if (b.values.empty()) return {};
  for (size_t i = 0; i < b.values.size(); ++i) {
    if (i > 0) sql.text(" OR ");
    sql.ident(key).op(sql::Op::kEq).string(b.values[i].get());
  }
  return sql.build();
}

// (a) AND (b), either null for none.
Ref both(Dialect d, const Ref& a, const Ref& b) {
  if (!a) return Ref::borrow(b.get());
  if (!b) return Ref::borrow(a.get());
  return Sql(d)
      .text("(")
      .statement(a.get())
      .text(") AND (")
      .statement(b.get())
      .text(")")
      .build();
}

// The rows of partition `child` of `parent`: its values, or for the
// default partition those of no other partition: NOT ((key IS NOT NULL
// AND (theirs)) OR key IS NULL), the last where another takes NULL (the
// form the server prunes to the default partition alone).  *c null for
// all of them (a default partition alone).  0, or -1 with an error set.
int bound_condition(Dialect d, const std::vector<Node>& nodes,
                    const Node& parent, const Node& child, Ref* c) {
  PyObject* key = parent.key.get();
  const Bound& b = child.bound;
  if (b.kind != Bound::Kind::kDefault) {
    Ref values = values_condition(d, key, b);
    if (!values && PyErr_Occurred()) return -1;
    if (!b.nulls) {
      *c = std::move(values);
      return *c ? 0 : -1;
    }
    Sql sql(d);
    if (values) sql.text("(").statement(values.get()).text(") OR ");
    *c = sql.ident(key).text(" IS NULL").build();
    return *c ? 0 : -1;
  }
  std::vector<Ref> theirs;
  bool nulls = false;
  for (size_t i : parent.children) {
    const Bound& other = nodes[i].bound;
    if (other.kind == Bound::Kind::kDefault) continue;
    nulls = nulls || other.nulls;
    Ref v = values_condition(d, key, other);
    if (!v && PyErr_Occurred()) return -1;
    if (v) theirs.push_back(std::move(v));
  }
  if (theirs.empty() && !nulls) return 0;
  Sql sql(d);
  sql.text("NOT (");
  if (!theirs.empty()) {
    sql.text("(").ident(key).text(" IS NOT NULL AND (");
    for (size_t i = 0; i < theirs.size(); ++i) {
      sql.text(i > 0 ? " OR (" : "(").statement(theirs[i].get()).text(")");
    }
    sql.text("))");
    if (nulls) sql.text(" OR ");
  }
  if (nulls) sql.ident(key).text(" IS NULL");
  *c = sql.text(")").build();
  return *c ? 0 : -1;
}

// ---- the tree
// ---------------------------------------------------------------

// A text cell (None: null Ref), or false with an error set.
bool text_cell(PyObject* row, Py_ssize_t i, Ref* out) {
  Ref cell = catalog::item_at(row, i);
  if (!cell) return false;
  if (cell.get() != Py_None) {
    if (!PyUnicode_Check(cell.get())) {
      PyErr_Format(PyExc_TypeError, "expected str in the catalog, got %.200s",
                   Py_TYPE(cell.get())->tp_name);
      return false;
    }
    *out = std::move(cell);
  }
  return true;
}

// A number cell (None: -1), or false with an error set.
bool number_cell(PyObject* row, Py_ssize_t i, double* out) {
  Ref cell = catalog::item_at(row, i);
  if (!cell) return false;
  *out = -1;
  if (cell.get() == Py_None) return true;
  const double v = PyFloat_AsDouble(cell.get());
  if (v == -1 && PyErr_Occurred()) return false;
  if (std::isfinite(v)) *out = v;
  return true;
}

// The table and every one that inherits from it, from the rows of
// tree_statement.  0, or -1 with an error set.
int read_tree(Request& rq, PyObject* rows, std::vector<Node>* nodes) {
  Ref all = Ref::borrow(rows);
  // Held while their cells are read, the length read again each time.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all.get()); ++i) {
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), i));
    // (A row of the pages alone tells no tree.)
    const Py_ssize_t cells = PyObject_Length(row.get());
    if (cells < 0) {
      rq.wrap_failure();
      return -1;
    }
    if (cells < 13) return 0;
    Node n;
    double live, relpages, reltuples, oid, parent, root, portable = -1;
    Ref bound;
    if (!number_cell(row.get(), 0, &live) ||
        !number_cell(row.get(), 1, &relpages) ||
        !number_cell(row.get(), 2, &reltuples) ||
        !number_cell(row.get(), 3, &n.bytes) ||
        !number_cell(row.get(), 4, &oid) || !number_cell(row.get(), 5, &root) ||
        !number_cell(row.get(), 6, &parent) ||
        !text_cell(row.get(), 7, &n.schema) ||
        !text_cell(row.get(), 8, &n.name) ||
        !text_cell(row.get(), 9, &n.relkind) ||
        !text_cell(row.get(), 10, &bound) ||
        !text_cell(row.get(), 11, &n.strategy) ||
        !text_cell(row.get(), 12, &n.key) ||
        (cells > 13 && !number_cell(row.get(), 13, &portable))) {
      rq.wrap_failure();
      return -1;
    }
    n.oid = static_cast<int64_t>(oid);
    n.parent = static_cast<int64_t>(parent);
    n.root = root > 0;
    n.bytes = std::max(n.bytes, 0.0);
    // As the size statement and PostgreSQL's planner: the rows per page
    // of the last ANALYZE or VACUUM over the pages there are now.
    if (std::max(live, relpages) < 1) {
      n.rows = reltuples >= 0 ? reltuples : -1;
    } else if (relpages > 0 && reltuples >= 0) {
      n.rows = reltuples / relpages * std::max(live, 0.0);
    }
    // Bounds written in this session's date style or float digits could
    // name other values in the reader's session: not read.
    n.portable = portable > 0;
    n.bounded = n.portable && bound && read_bound(bound.get(), &n.bound);
    if (!n.schema || !n.name || !n.relkind) continue;
    nodes->push_back(std::move(n));
  }
  for (size_t i = 0; i < nodes->size(); ++i) {
    for (size_t j = 0; j < nodes->size(); ++j) {
      if ((*nodes)[j].parent == (*nodes)[i].oid) {
        (*nodes)[i].children.push_back(j);
      }
    }
  }
  return 0;
}

bool is_kind(const Ref& kind, const char* k) {
  return kind && PyUnicode_CompareWithASCIIString(kind.get(), k) == 0;
}

// Whether the partitions of a partitioned table can each be read by a
// condition on its key that the server prunes to it: a key of one column
// (read_tree checks its ordering and collation), partitions by range or
// list, every bound read.
bool confined(const std::vector<Node>& nodes, const Node& n) {
  if (!is_kind(n.relkind, "p") || !n.key || n.children.empty()) return false;
  const bool range = is_kind(n.strategy, "r");
  if (!range && !is_kind(n.strategy, "l")) return false;
  for (size_t i : n.children) {
    const Node& c = nodes[i];
    if (!c.bounded) return false;
    if (c.bound.kind != Bound::Kind::kDefault &&
        (c.bound.kind == Bound::Kind::kRange) != range) {
      return false;
    }
  }
  return true;
}

// What one part of the plan reads: a partition (or a partitioned table
// whose partitions no condition confines) and its condition.
struct Unit {
  Ref schema, name;  // the table its plan reads
  Ref condition;     // null: no condition (the whole table)
  double rows = 0, bytes = 0;
  bool rows_known = true;
  bool leaf = true;     // a table of no partitions of its own
  bool inside = false;  // its plan reads the table inside the condition
};

double sum_rows(const std::vector<Node>& nodes, const Node& n, bool* known) {
  double rows = 0;
  if (!is_kind(n.relkind, "p")) {
    if (n.rows < 0) *known = false;
    return std::max(n.rows, 0.0);
  }
  for (size_t i : n.children) rows += sum_rows(nodes, nodes[i], known);
  return rows;
}

double sum_bytes(const std::vector<Node>& nodes, const Node& n) {
  double bytes = n.bytes;
  for (size_t i : n.children) bytes += sum_bytes(nodes, nodes[i]);
  return bytes;
}

// The units under node i, whose rows `condition` selects.  0 or -1.
int units_of(Dialect d, const std::vector<Node>& nodes, size_t i, Ref condition,
             std::vector<Unit>* out) {
  const Node& n = nodes[i];
  if (!confined(nodes, n)) {
    Unit u{Ref::borrow(n.schema.get()), Ref::borrow(n.name.get()),
           std::move(condition)};
    u.leaf = !is_kind(n.relkind, "p");
    u.rows = sum_rows(nodes, n, &u.rows_known);
    u.bytes = sum_bytes(nodes, n);
    out->push_back(std::move(u));
    return 0;
  }
  for (size_t c : n.children) {
    Ref own;
    if (bound_condition(d, nodes, n, nodes[c], &own) < 0) return -1;
    Ref path = both(d, condition, own);
    if (!path && PyErr_Occurred()) return -1;
    if (units_of(d, nodes, c, std::move(path), out) < 0) return -1;
  }
  return 0;
}

// "%.2f" of v, for a note.
struct Figure {
  char text[32];
  explicit Figure(double v) noexcept {
    std::snprintf(text, sizeof text, "%.2f", v);
  }
};

// Partitions of about `piece` rows: for each unit (of weight w[i]) k >= 1
// of its own, or 0 where it has less than half a piece and a condition
// (gather[i]), gathered with the small ones beside it up to a piece.
// *count is the partitions made, *skew the largest over their mean.
std::vector<int64_t> allocate(const std::vector<double>& w,
                              const std::vector<bool>& gather, double piece,
                              int64_t* count, double* skew) {
  std::vector<int64_t> k(w.size());
  double most = 0, all = 0, small = 0;
  *count = 0;
  auto flush = [&] {
    if (small <= 0) return;
    most = std::max(most, small);
    ++*count;
    small = 0;
  };
  for (size_t i = 0; i < w.size(); ++i) {
    all += w[i];
    k[i] = static_cast<int64_t>(std::floor(w[i] / piece + 0.5));
    if (k[i] < 1 && gather[i] && small + w[i] <= piece) {
      k[i] = 0;
      small += w[i];
      continue;
    }
    flush();
    k[i] = std::max<int64_t>(k[i], 1);
    most = std::max(most, w[i] / static_cast<double>(k[i]));
    *count += k[i];
  }
  flush();
  *skew = all > 0 ? most * static_cast<double>(*count) / all : 1;
  return k;
}

// The plan by partitions: each unit read by k partitions of its own plan,
// or gathered with the small ones beside it (their conditions ORed), k as
// allocate() makes them for pieces small enough that the largest stays
// within kEvenEnough of the mean where that takes at most twice the
// partitions asked.  Step::kDone, or kError.
Step plan_by_units(PlanState& s, const char* by, PyObject* key,
                   std::vector<Unit>& units) {
  Request& rq = s.rq;
  Plan& p = s.p;
  bool known = true;
  double rows = 0, bytes = 0;
  for (const Unit& u : units) {
    known = known && u.rows_known;
    rows += u.rows;
    bytes += u.bytes;
  }
  auto weight = [&](const Unit& u) {
    return known ? u.rows : u.bytes / kAssumedRowBytes;
  };
  const double all = known ? rows : bytes / kAssumedRowBytes;
  const int64_t parts = partitions_for(s.o, known ? rows : -1, bytes);
  std::vector<double> w;
  std::vector<bool> gather;
  for (const Unit& u : units) {
    w.push_back(weight(u));
    gather.push_back(static_cast<bool>(u.condition));
  }
  double mean = all > 0 ? all / static_cast<double>(parts) : 1;
  int64_t made_count = 0;
  double made_skew = 1;
  std::vector<int64_t> ks = allocate(w, gather, mean, &made_count, &made_skew);
  for (double piece = mean * 0.9; all > 0 && made_skew > kEvenEnough;
       piece *= 0.9) {
    int64_t count = 0;
    double skew = 1;
    std::vector<int64_t> finer = allocate(w, gather, piece, &count, &skew);
    if (count > std::max<int64_t>(2 * parts, 1)) break;
    if (skew < made_skew) {
      ks = std::move(finer);
      made_skew = skew;
      mean = piece;
    }
  }
  std::vector<Ref> conditions;
  std::vector<double> estimates;  // of each condition's rows
  // The partitions' own estimates where each has one (its plan's, or the
  // catalog's for one read whole).
  double estimated = 0;
  bool estimate_known = true;
  // Small units gathered so far, and their rows.
  std::vector<Ref> small;
  double small_rows = 0;
  auto flush = [&]() -> int {
    if (small.empty()) return 0;
    Ref c;
    if (small.size() == 1) {
      c = std::move(small[0]);
    } else {
      Sql sql(rq.dialect);
      for (size_t i = 0; i < small.size(); ++i) {
        sql.text(i > 0 ? " OR (" : "(").statement(small[i].get()).text(")");
      }
      c = sql.build();
    }
    if (!c) return -1;
    if (p.window_only) {
      c = both(rq.dialect, c, p.window_only);
      if (!c) return -1;
    }
    conditions.push_back(std::move(c));
    estimates.push_back(small_rows);
    small.clear();
    small_rows = 0;
    return 0;
  };
  // Block ranges (asked for, or a snapshot's where no column can be split)
  // inside each partition too.
  const bool blocks = p.kind == plan_names().block;
  PyObject* column = blocks          ? plan_names().ctid
                     : p.column.name ? p.column.name.get()
                                     : Py_None;
  for (size_t i = 0; i < units.size(); ++i) {
    Unit& u = units[i];
    const int64_t k = ks[i];
    if (k == 0) {
      small.push_back(std::move(u.condition));
      small_rows += w[i];
      estimated += u.rows;
      estimate_known = estimate_known && u.rows_known;
      continue;
    }
    if (flush() < 0) return Step::kError;
    // (Held: the partition's plan runs Python code.)
    Ref schema = Ref::borrow(u.schema.get()), name = Ref::borrow(u.name.get());
    PlanState part{};
    if (plan_part(s, schema.get(), name.get(), k, u.leaf, column,
                  u.inside ? u.condition.get() : nullptr, &part) < 0) {
      return Step::kError;
    }
    const Plan& q = part.p;
    if (q.estimated_rows) {
      const double e = PyFloat_AsDouble(q.estimated_rows.get());
      if (e == -1 && PyErr_Occurred()) return Step::kError;
      estimated += e;
    } else {
      estimate_known = false;
    }
    const Py_ssize_t made =
        q.predicates ? PyTuple_GET_SIZE(q.predicates.get()) : 0;
    const double skew = q.estimated_skew > 0 ? q.estimated_skew : 1;
    if (made == 0) {
      Ref c = q.window_only ? both(rq.dialect, u.condition, q.window_only)
                            : Ref::borrow(u.condition.get());
      if (!c && PyErr_Occurred()) return Step::kError;
      if (!c) {
        // The whole table: no unit but this one.
        c = Ref::steal(PyUnicode_FromString("true"));
        if (!c) return Step::kError;
      }
      conditions.push_back(std::move(c));
      estimates.push_back(w[i]);
      continue;
    }
    for (Py_ssize_t j = 0; j < made; ++j) {
      Ref own = Ref::borrow(PyTuple_GET_ITEM(q.predicates.get(), j));
      Ref c = both(rq.dialect, u.condition, own);
      if (!c) return Step::kError;
      conditions.push_back(std::move(c));
      estimates.push_back(w[i] * skew / static_cast<double>(made));
    }
  }
  if (flush() < 0) return Step::kError;
  // The plan: the conditions of every part (one: the table as it is).
  const PlanNames& pn = plan_names();
  if (estimate_known || known) {
    p.estimated_rows = Ref::steal(
        PyLong_FromDouble(std::round(estimate_known ? estimated : rows)));
    if (!p.estimated_rows) return Step::kError;
  }
  if (conditions.size() < 2) return Step::kDone;
  Ref predicates =
      Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(conditions.size())));
  if (!predicates) return Step::kError;
  double most = 0, sum = 0;
  for (size_t i = 0; i < conditions.size(); ++i) {
    PyTuple_SET_ITEM(predicates.get(), static_cast<Py_ssize_t>(i),
                     conditions[i].release());
    most = std::max(most, estimates[i]);
    sum += estimates[i];
  }
  if (blocks && block_note(&p, s.blocks) < 0) return Step::kError;
  p.method = pn.predicates;
  p.predicates = std::move(predicates);
  p.num_partitions = static_cast<int64_t>(conditions.size());
  p.estimated_skew =
      sum > 0 ? most * static_cast<double>(conditions.size()) / sum : -1;
  p.lower_bound = Ref();
  p.upper_bound = Ref();
  const long long leaves = static_cast<long long>(units.size());
  if (note(&p, PyUnicode_FromFormat(
                   "Read by its %lld partitions (PARTITION BY %s on \"%U\"): "
                   "each condition names its partition's bounds, which the "
                   "server prunes to that partition alone, and splits it by "
                   "a plan of its own; the largest reads about %s times the "
                   "mean.",
                   leaves, by, key,
                   Figure(p.estimated_skew > 0 ? p.estimated_skew : 1).text)) <
      0) {
    return Step::kError;
  }
  if (p.num_partitions != parts &&
      note(&p, PyUnicode_FromFormat(
                   "%lld partitions where %lld were asked: none reads rows of "
                   "two partitions of the table but small ones gathered, "
                   "each partition's share rounded to whole partitions of "
                   "the plan.",
                   static_cast<long long>(p.num_partitions),
                   static_cast<long long>(parts))) < 0) {
    return Step::kError;
  }
  return Step::kDone;
}

// ---- MariaDB
// ---------------------------------------------------------------

// Rows (partition, subpartition, method, expression, description, rows,
// bytes) of each partition, in order.
Ref partitions_statement(Dialect d, PyObject* schema, PyObject* table) {
  return Sql(d)
      .text(
          "SELECT PARTITION_NAME, SUBPARTITION_NAME, PARTITION_METHOD,"
          " PARTITION_EXPRESSION, PARTITION_DESCRIPTION, TABLE_ROWS,"
          " DATA_LENGTH FROM information_schema.PARTITIONS"
          " WHERE TABLE_SCHEMA = ")
      .string(schema)
      .text(" AND TABLE_NAME = ")
      .string(table)
      .text(" ORDER BY PARTITION_ORDINAL_POSITION")
      .build();
}

// What a value of a partition's description is.
enum class Lit : char { kString, kNumber, kMax, kNull };

// A value of a partition's description as its literal: a quoted string
// (no backslash, no quote inside), or a number's digits; MAXVALUE and
// NULL as such (*kind).  False where it is none of these.
bool mysql_value(std::string_view v, Ref* out, Lit* kind) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v == "MAXVALUE" || v == "NULL") {
    *kind = v == "NULL" ? Lit::kNull : Lit::kMax;
    return true;
  }
  const bool quoted = v.size() >= 2 && v.front() == '\'' && v.back() == '\'';
  if (quoted) v = v.substr(1, v.size() - 2);
  size_t i = !quoted && !v.empty() && v[0] == '-' ? 1 : 0;
  if (!quoted && i >= v.size()) return false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted ? (c == '\'' || c == '\\')
               : !((c >= '0' && c <= '9') || c == '.')) {
      return false;
    }
  }
  *out = Ref::steal(PyUnicode_DecodeUTF8(
      v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
  if (!*out) {
    PyErr_Clear();
    return false;
  }
  *kind = quoted ? Lit::kString : Lit::kNumber;
  return true;
}

// column OP value, the value as mysql_value read it.
Sql& mysql_compare(Sql& sql, PyObject* key, sql::Op op, const Ref& v,
                   Lit kind) {
  sql.ident(key).op(op);
  return kind == Lit::kNumber ? sql.number(Ref::borrow(v.get()))
                              : sql.string(v.get());
}

// The partitions of a MariaDB table partitioned by RANGE or LIST on one
// column, with COLUMNS or not and no subpartitions: each condition names
// its bounds (NULL is below every range, so in the first; in a list where
// listed), which the server prunes to that partition (EXPLAIN PARTITIONS).
// 1 with *units and *method set, 0 where it is not such a table, 2 where a
// list partition's description is 0 alone: the catalog writes a DEFAULT
// partition's so too, and one cannot be told from the other.  -1.
int mysql_units(Request& rq, std::vector<Unit>* units, Ref* method, Ref* key) {
  Ref all = rq.rows(partitions_statement(rq.dialect, rq.schema, rq.table));
  if (!all) return -1;
  Ref previous;  // the range below, its literal
  Lit previous_kind = Lit::kNumber;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all.get()); ++i) {
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), i));
    Ref name, sub, how, expression, description;
    double rows = -1, bytes = -1;
    if (!text_cell(row.get(), 0, &name) || !text_cell(row.get(), 1, &sub) ||
        !text_cell(row.get(), 2, &how) ||
        !text_cell(row.get(), 3, &expression) ||
        !text_cell(row.get(), 4, &description) ||
        !number_cell(row.get(), 5, &rows) ||
        !number_cell(row.get(), 6, &bytes)) {
      rq.wrap_failure();
      return -1;
    }
    if (!name || sub || !how || !expression || !description) return 0;
    if (i == 0) {
      *method = Ref::borrow(how.get());
    } else if (PyUnicode_Compare(how.get(), method->get()) != 0) {
      return 0;
    }
    const bool range =
        PyUnicode_CompareWithASCIIString(how.get(), "RANGE") == 0 ||
        PyUnicode_CompareWithASCIIString(how.get(), "RANGE COLUMNS") == 0;
    const bool list =
        PyUnicode_CompareWithASCIIString(how.get(), "LIST") == 0 ||
        PyUnicode_CompareWithASCIIString(how.get(), "LIST COLUMNS") == 0;
    if (!range && !list) return 0;
    // The key: one column, `name` with backticks doubled inside.
    Py_ssize_t n = 0;
    const char* e = PyUnicode_AsUTF8AndSize(expression.get(), &n);
    if (e == nullptr) return -1;
    std::string_view ex(e, static_cast<size_t>(n));
    if (ex.size() < 3 || ex.front() != '`' || ex.back() != '`') return 0;
    std::string column;
    for (size_t c = 1; c + 1 < ex.size(); ++c) {
      if (ex[c] == '`') {
        if (ex[c + 1] != '`' || c + 2 >= ex.size()) return 0;
        ++c;
      }
      column += ex[c];
    }
    Ref col = Ref::steal(PyUnicode_DecodeUTF8(
        column.data(), static_cast<Py_ssize_t>(column.size()), nullptr));
    if (!col) return -1;
    if (i == 0) {
      *key = std::move(col);
    } else if (PyUnicode_Compare(col.get(), key->get()) != 0) {
      return 0;
    }
    const char* text = PyUnicode_AsUTF8AndSize(description.get(), &n);
    if (text == nullptr) return -1;
    // Values split at commas outside quotes.
    std::vector<std::string_view> parts;
    std::string_view d(text, static_cast<size_t>(n));
    bool in_quote = false;
    size_t from = 0;
    for (size_t c = 0; c <= d.size(); ++c) {
      if (c < d.size() && d[c] == '\'') in_quote = !in_quote;
      if (c == d.size() || (!in_quote && d[c] == ',')) {
        parts.push_back(d.substr(from, c - from));
        from = c + 1;
      }
    }
    // The values, held until the condition is built (it borrows them).
    std::vector<Ref> held;
    if (previous) held.push_back(Ref::borrow(previous.get()));
    Sql sql(rq.dialect);
    if (range) {
      Ref upper;
      Lit kind;
      if (parts.size() != 1 || !mysql_value(parts[0], &upper, &kind)) {
        return 0;
      }
      if (kind == Lit::kNull) return 0;
      const bool open_above = kind == Lit::kMax;
      if (previous) {
        mysql_compare(sql, key->get(), sql::Op::kGe, previous, previous_kind);
        if (!open_above) sql.text(" AND ");
      }
      if (!open_above) {
        mysql_compare(sql, key->get(), sql::Op::kLt, upper, kind);
      }
      if (!previous) {
        sql.text(open_above ? "" : " OR ").ident(key->get()).text(" IS NULL");
      }
      previous = std::move(upper);
      previous_kind = kind;
    } else {
      if (!PyUnicode_CompareWithASCIIString(how.get(), "LIST") &&
          std::string_view(text, static_cast<size_t>(n)) == "0") {
        return 2;
      }
      bool any = false, nulls = false;
      for (std::string_view part : parts) {
        Ref v;
        Lit kind;
        if (!mysql_value(part, &v, &kind) || kind == Lit::kMax) return 0;
        if (kind == Lit::kNull) {
          nulls = true;
          continue;
        }
        if (any) sql.text(" OR ");
        mysql_compare(sql, key->get(), sql::Op::kEq, v, kind);
        held.push_back(std::move(v));
        any = true;
      }
      if (nulls) sql.text(any ? " OR " : "").ident(key->get()).text(" IS NULL");
    }
    Unit u{Ref::borrow(rq.schema), Ref::borrow(rq.table), sql.build()};
    if (!u.condition) return -1;
    u.rows = std::max(rows, 0.0);
    u.rows_known = rows >= 0;
    u.bytes = std::max(bytes, 0.0);
    u.inside = true;
    units->push_back(std::move(u));
  }
  return units->size() > 1 ? 1 : 0;
}

}  // namespace

Step children(PlanState& s) {
  Request& rq = s.rq;
  if (!s.size.heirs || s.part) return Step::kGoOn;
  if (rq.dialect == Dialect::kMySQL) {
    std::vector<Unit> units;
    Ref method, key;
    const int got = mysql_units(rq, &units, &method, &key);
    if (got < 0) return Step::kError;
    if (got == 2) {
      return note(&s.p, PyUnicode_FromFormat(
                            "%U.%U is partitioned by list with a partition "
                            "the catalog lists as the value 0, as it lists "
                            "a DEFAULT partition: no condition of the plan "
                            "is aligned to its partitions, so each reads its "
                            "range of every one of them.",
                            rq.schema, rq.table)) < 0
                 ? Step::kError
                 : Step::kGoOn;
    }
    if (got == 1) {
      Py_ssize_t n = 0;
      const char* by = PyUnicode_AsUTF8AndSize(method.get(), &n);
      if (by == nullptr) return Step::kError;
      return plan_by_units(s, by, key.get(), units);
    }
    if (note(&s.p, PyUnicode_FromFormat(
                       "%U.%U is partitioned by hash, by an expression or "
                       "with subpartitions: no condition of the plan is "
                       "aligned to its partitions, so each reads its range "
                       "of every one of them.",
                       rq.schema, rq.table)) < 0) {
      return Step::kError;
    }
    return Step::kGoOn;
  }
  if (!facts(rq.dialect).block_ranges) return Step::kGoOn;
  Ref rows = rq.rows(tree_statement(rq.dialect, rq.schema, rq.table));
  if (!rows) return Step::kError;
  return children_of(s, rows.get(), false);
}

Step children_of(PlanState& s, PyObject* tree_rows, bool blocks) {
  Request& rq = s.rq;
  Plan& p = s.p;
  std::vector<Node> tree;
  if (read_tree(rq, tree_rows, &tree) < 0) return Step::kError;
  const Node* root = nullptr;
  for (const Node& n : tree) {
    if (n.root) root = &n;
  }
  if (root == nullptr || tree.size() < 2) return Step::kGoOn;
  if (confined(tree, *root)) {
    std::vector<Unit> units;
    if (units_of(rq.dialect, tree, static_cast<size_t>(root - tree.data()),
                 Ref(), &units) < 0) {
      return Step::kError;
    }
    return plan_by_units(s, is_kind(root->strategy, "r") ? "RANGE" : "LIST",
                         root->key.get(), units);
  }
  // Block ranges read those pages of every table already, and say so.
  if (blocks) return Step::kGoOn;
  // No condition confines a read to one of them: the plan over the whole
  // tree, as it is, sized by every table in it.
  bool known = true;
  double rows = 0, bytes = 0;
  for (const Node& n : tree) {
    if (is_kind(n.relkind, "p")) continue;
    if (n.rows < 0) known = false;
    rows += std::max(n.rows, 0.0);
    bytes += n.bytes;
  }
  s.size.rows = known ? rows : -1;
  s.size.bytes = bytes;
  const long long heirs = static_cast<long long>(tree.size()) - 1;
  const bool hashed = is_kind(root->strategy, "h");
  if (!root->portable && root->key && !hashed) {
    return note(&p, PyUnicode_FromFormat(
                        "%U.%U's partition bounds are written in this "
                        "session's DateStyle, IntervalStyle or "
                        "extra_float_digits, which a reader's session may "
                        "take for other values: each partition of the plan "
                        "reads its range of every one of its %lld "
                        "partitions; with DateStyle ISO and "
                        "extra_float_digits 1 or more it reads them one by "
                        "one.",
                        rq.schema, rq.table, heirs)) < 0
               ? Step::kError
               : Step::kGoOn;
  }
  if (note(&p, is_kind(root->relkind, "p")
                   ? PyUnicode_FromFormat(
                         "%U.%U is partitioned %s: no condition confines a "
                         "read to one of its %lld partitions, so each "
                         "partition of the plan reads its range of every "
                         "one of them; sized by the rows of all.",
                         rq.schema, rq.table,
                         hashed ? "by hash"
                                : "by a key of several columns or an "
                                  "expression",
                         heirs)
                   : PyUnicode_FromFormat(
                         "%U.%U is read with the %lld tables that inherit "
                         "from it: no condition confines a read to one of "
                         "them, so each partition of the plan reads its "
                         "range of every one; sized by the rows of all.",
                         rq.schema, rq.table, heirs)) < 0) {
    return Step::kError;
  }
  return Step::kGoOn;
}

}  // namespace vyn::read_plan
