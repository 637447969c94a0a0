// choice.cpp: type kinds and the column rules.
//
// A type's kind is read from its name with the shared classification
// (compute/catalog/type_classification.cpp): markers anywhere in the
// upper-cased name.  Names that hold a marker but no value the planner can
// split on (interval, point, ranges, arrays, structs) are no kind.
#include "compute/read_plan/choice.h"

#include <new>
#include <string_view>

#include "compute/catalog/adapter_calls.h"
#include "compute/catalog/column_rules.h"
#include "compute/catalog/type_classification.h"
#include "compute/pyutil.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/request.h"
#include "compute/state.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// A key's form by its upper-cased type name, or false for no key: a uuid,
// a decimal, or text (not binary strings, whose order is their bytes').
bool key_form_of(PyObject* up, KeyForm* form) noexcept {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(up, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view name(text, static_cast<size_t>(size));
  auto has = [&](const char* marker) {
    return name.find(marker) != std::string_view::npos;
  };
  if (has("BINARY") || has("BLOB") || has("BYTEA")) return false;
  if (has("UUID")) {
    *form = KeyForm::kUuid;
  } else if (has("NUMERIC") || has("DECIMAL")) {
    *form = KeyForm::kNumber;
  } else if (has("CHAR") || has("TEXT")) {
    *form = KeyForm::kText;
  } else {
    return false;
  }
  return true;
}

// The kind of values a type holds, for a timestamp whether it has a time
// zone, for a key its form; -1 with an error set.
int kind_of(PyObject* type, Kind* kind, bool* aware, KeyForm* form) noexcept {
  *kind = Kind::kNone;
  *aware = false;
  if (!PyUnicode_Check(type)) return 0;
  const PlanNames& pn = plan_names();
  Ref up = upper(type);
  if (!up || !PyUnicode_Check(up.get())) return up ? 0 : -1;
  for (PyObject* marker : {pn.marker_INTERVAL, pn.marker_POINT, pn.marker_RANGE,
                           pn.marker_ARRAY, pn.marker_GENERIC}) {
    const int found = PyUnicode_Contains(up.get(), marker);
    if (found != 0) return found < 0 ? -1 : 0;
  }
  PyObject* arg = type;
  Ref temporal = Ref::steal(pt::is_timestamp_type(nullptr, &arg));
  if (!temporal) return -1;
  if (temporal.get() == Py_True) {
    const int ts = PyUnicode_Contains(up.get(), names().marker_TIMESTAMP);
    const int dt =
        ts == 0 ? PyUnicode_Contains(up.get(), names().marker_DATETIME) : 0;
    if (ts < 0 || dt < 0) return -1;
    *kind = (ts || dt) ? Kind::kTimestamp : Kind::kDate;
    if (ts) {
      const int zoned = PyUnicode_Contains(up.get(), pn.marker_WITH_TIME_ZONE);
      const int tz =
          zoned == 0 ? PyUnicode_Contains(up.get(), pn.marker_TIMESTAMPTZ) : 0;
      if (zoned < 0 || tz < 0) return -1;
      *aware = zoned || tz;
    }
    return 0;
  }
  Ref integer = Ref::steal(pt::is_integer_type(nullptr, &arg));
  if (!integer) return -1;
  if (integer.get() == Py_True) {
    *kind = Kind::kInteger;
  } else if (key_form_of(up.get(), form)) {
    *kind = Kind::kKey;
  }
  return 0;
}

// row[i], where the listing gives one: 1 with *out set, 0 for a shorter
// row, -1 with an error set.
int optional_cell(PyObject* row, Py_ssize_t i, Ref* out) noexcept {
  if ((PyTuple_CheckExact(row) || PyList_CheckExact(row)) &&
      PySequence_Fast_GET_SIZE(row) <= i) {
    return 0;
  }
  *out = pt::item_at(row, i);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_IndexError)) return -1;
  PyErr_Clear();
  return 0;
}

void take(const Column& c, PyObject* rule, Column* out) noexcept {
  out->name = Ref::borrow(c.name.get());
  out->type = Ref::borrow(c.type.get());
  out->kind = c.kind;
  out->key = c.key;
  out->aware = c.aware;
  out->computed = c.computed;
  out->rule = rule;
}

}  // namespace

bool same_name(PyObject* name, PyObject* key) noexcept {
  if (!PyUnicode_Check(name) || !PyUnicode_Check(key)) return false;
  const int c = PyUnicode_Compare(name, key);
  if (c == -1 && PyErr_Occurred()) PyErr_Clear();
  return c == 0;
}

int same_name_in_any_case(PyObject* name, PyObject* key) noexcept {
  if (!PyUnicode_Check(name) || !PyUnicode_Check(key)) return 0;
  Ref a = lower(name);
  Ref b = a ? lower(key) : Ref();
  if (!b) return -1;
  return same_name(a.get(), b.get()) ? 1 : 0;
}

// The rows are the adapter's own list, which a row's __getitem__ (or a
// type name's upper()) can change: each row is held while it is read, and
// a listing whose length changes meanwhile is refused.
int read_listing(PyObject* rows, std::vector<Column>* out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Column c;
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows, i));
    c.name = pt::item_at(row.get(), 0);
    if (!c.name) return -1;
    c.type = pt::item_at(row.get(), 1);
    if (!c.type) return -1;
    Ref base;
    const int typed = optional_cell(row.get(), 2, &base);
    if (typed < 0 || kind_of(typed ? base.get() : c.type.get(), &c.kind,
                             &c.aware, &c.key) < 0) {
      return -1;
    }
    Ref computed;
    const int flagged = optional_cell(row.get(), 3, &computed);
    if (flagged < 0) return -1;
    c.computed = flagged && computed.get() == Py_True;
    Ref full;
    const int declared = optional_cell(row.get(), 4, &full);
    if (declared < 0) return -1;
    c.load_type = declared && full.get() != Py_None ? std::move(full)
                  : typed && base.get() != Py_None  ? std::move(base)
                                                    : Ref::borrow(c.type.get());
    if (PySequence_Fast_GET_SIZE(rows) != n) {
      PyErr_SetString(PyExc_RuntimeError,
                      "the column listing changed while it was read");
      return -1;
    }
    // A name that is no text cannot be quoted, so it is never chosen.
    if (!PyUnicode_Check(c.name.get())) c.kind = Kind::kNone;
    out->push_back(std::move(c));
  }
  return 0;
}

int pass_over_unquotable(Request& rq, std::vector<Column>* columns) noexcept {
  for (Column& c : *columns) {
    if (c.kind == Kind::kNone) continue;
    const int ok = rq.quotable(c.name.get());
    if (ok < 0) return -1;
    if (!ok) c.kind = Kind::kNone;
  }
  return 0;
}

int read_indexes(PyObject* rows, bool key_rows, std::vector<Index>* out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
  if (key_rows && n != 1) return 0;  // no key, or one of several columns
  for (Py_ssize_t i = 0; i < n; ++i) {
    Index ix;
    // Held: its __getitem__ may change the list that holds it.
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows, i));
    ix.column = pt::item_at(row.get(), 0);
    if (!ix.column) return -1;
    if (key_rows) {
      ix.rank = IndexRank::kPrimaryKey;
      ix.single = true;
    } else {
      Ref rank = pt::item_at(row.get(), 1);
      Ref width = rank ? pt::item_at(row.get(), 2) : Ref();
      if (!width) return -1;
      const long r = PyLong_Check(rank.get()) ? PyLong_AsLong(rank.get()) : 2;
      const long w = PyLong_Check(width.get()) ? PyLong_AsLong(width.get()) : 0;
      if (PyErr_Occurred()) return -1;
      // Anything the statement cannot give counts as an ordinary index.
      ix.rank = r == 0   ? IndexRank::kPrimaryKey
                : r == 1 ? IndexRank::kUnique
                         : IndexRank::kOther;
      ix.single = w == 1;
    }
    if (PySequence_Fast_GET_SIZE(rows) != n) {
      PyErr_SetString(PyExc_RuntimeError,
                      "the index listing changed while it was read");
      return -1;
    }
    out->push_back(std::move(ix));
  }
  return 0;
}

IndexRank index_rank(const std::vector<Index>& indexes, PyObject* name,
                     bool* unique) noexcept {
  IndexRank best = IndexRank::kNone;
  *unique = false;
  for (const Index& ix : indexes) {
    if (!same_name(name, ix.column.get())) continue;
    if (ix.rank < best) best = ix.rank;
    if (ix.single && ix.rank != IndexRank::kOther) *unique = true;
  }
  return best;
}

int choose_column(const std::vector<Column>& columns,
                  const std::vector<Index>& indexes, Column* out) noexcept {
  using pt::Rule;
  const Py_ssize_t count = static_cast<Py_ssize_t>(columns.size());
  // Columns computed on each read come last, after the unindexed ones: a
  // stored column serves at less cost.
  constexpr int kUnindexed = static_cast<int>(IndexRank::kNone);
  constexpr int kComputed = kUnindexed + 1;
  std::vector<int> ranks;
  try {
    ranks.reserve(columns.size());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  // A key no index serves is no candidate: each partition would sort or
  // scan the table for its range.
  constexpr int kNoCandidate = kComputed + 1;
  for (const Column& c : columns) {
    bool unique;
    const int rank =
        c.kind == Kind::kNone
            ? kUnindexed
            : static_cast<int>(index_rank(indexes, c.name.get(), &unique));
    ranks.push_back(c.kind == Kind::kKey && rank == kUnindexed ? kNoCandidate
                    : c.computed                               ? kComputed
                                                               : rank);
  }
  const PlanNames& pn = plan_names();
  PyObject* const index_rules[] = {pn.primary_key, pn.unique_index, pn.index};
  // Each rank of index in turn, then the unindexed columns, then the
  // computed ones, the rules of the shared ranking deciding among the
  // columns of one rank.
  for (int level = 0; level <= kComputed; ++level) {
    pt::Ranking ranking;
    // Only the names of integer columns are looked at, in order, until one
    // is an identifier name, as a walk of that rule would.
    for (Py_ssize_t i = 0; i < count && ranking.open(Rule::kIdentifierName);
         ++i) {
      const Column& c = columns[static_cast<size_t>(i)];
      if (c.kind == Kind::kNone || c.kind == Kind::kKey ||
          ranks[static_cast<size_t>(i)] != level) {
        continue;
      }
      if (c.kind == Kind::kInteger) {
        const int named = pt::identifier_name(c.name.get());
        if (named < 0) return -1;
        if (named) ranking.accept(Rule::kIdentifierName, i);
        ranking.accept(Rule::kInteger, i);
      } else {
        ranking.accept(Rule::kDateTimestamp, i);
      }
    }
    Py_ssize_t winner;
    Rule rule;
    if (!ranking.best(&winner, &rule)) {
      // Else the first key of this rank, where it is an index's.
      for (size_t i = 0; level < kUnindexed && i < columns.size(); ++i) {
        if (columns[i].kind == Kind::kKey && ranks[i] == level) {
          take(columns[i], index_rules[level], out);
          return 1;
        }
      }
      continue;
    }
    PyObject* const rule_names[] = {pn.primary_key, pn.identifier_name,
                                    pn.date_timestamp, pn.integer};
    take(columns[static_cast<size_t>(winner)],
         level < kUnindexed ? index_rules[level]
                            : rule_names[static_cast<int>(rule)],
         out);
    return 1;
  }
  return 0;
}

}  // namespace vyn::read_plan
