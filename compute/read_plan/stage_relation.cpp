// stage_relation.cpp: what the table is, read before its columns: a
// view, whose query every partition runs, or a simple view, read through
// the one table it filters; and where the catalog's row count describes
// other rows than the read reads (rows deleted but not vacuumed, the
// history of a MariaDB system-versioned table), the rows there are.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/blocks.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

using Relation = Request::Relation;
namespace pt = catalog;

// At most this many partitions of a view that is not simple: each runs
// the view's whole query (a join's, a grouping's), however little of it
// the partition keeps.
constexpr int64_t kViewPartitions = 4;

// Dead rows or rows changed since the last ANALYZE past this share of the
// estimate make it suspect: the pages are sampled for the live rows.
constexpr double kSuspect = 0.1;

// obj[key] held, or null without an error where obj is no dict or has no
// such key.
Ref field(PyObject* obj, const char* key) noexcept {
  if (obj == nullptr || !PyDict_Check(obj)) return {};
  return Ref::borrow(PyDict_GetItemString(obj, key));
}

// A JSON number, or -1 for anything else.
double number_of(PyObject* obj) noexcept {
  if (obj == nullptr || !(PyLong_Check(obj) || PyFloat_Check(obj))) return -1;
  const double v = PyFloat_AsDouble(obj);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // an int past a double: no count
    return -1;
  }
  return std::isfinite(v) ? v : -1;
}

std::string_view utf8(PyObject* s) noexcept {
  Py_ssize_t n = 0;
  const char* data =
      s != nullptr && PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &n) : "";
  if (data == nullptr) {
    PyErr_Clear();  // a lone surrogate: no name of a catalog's
    return {};
  }
  return {data, static_cast<size_t>(n)};
}

// The plan of the view statement's first row, its JSON parsed (MariaDB
// sends it as text); null without an error where there is none.
Ref explained(Request& rq, PyObject* column) {
  Ref row = rq.optional_row(
      view_plan_statement(rq.dialect, rq.schema, rq.table, column));
  if (!row) return {};
  Ref cell = pt::item_at(row.get(), 0);
  if (!cell || !PyUnicode_Check(cell.get())) {
    if (!cell && PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    return cell;
  }
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  Ref doc =
      Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", cell.get()));
  if (!doc && PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
  return doc;
}

// Whether a dict anywhere in the JSON has the key.
bool has_key(PyObject* obj, const char* key, int depth = 0) noexcept {
  if (depth > 64) return false;
  if (PyDict_Check(obj)) {
    if (PyDict_GetItemString(obj, key) != nullptr) return true;
    Ref values = Ref::steal(PyDict_Values(obj));
    if (!values) {
      PyErr_Clear();
      return false;
    }
    obj = values.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      if (has_key(PyList_GET_ITEM(obj, i), key, depth + 1)) return true;
    }
    return false;
  }
  if (PyList_Check(obj)) {
    Ref held = Ref::borrow(obj);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(obj, i));
      if (has_key(item.get(), key, depth + 1)) return true;
    }
  }
  return false;
}

// An output of PostgreSQL's verbose plan, alias.name (each quoted where
// it must be), as the table's column name; null where it is an
// expression.
Ref plain_column(PyObject* output, PyObject* alias) {
  const std::string_view out = utf8(output), as = utf8(alias);
  std::string quoted = "\"";
  for (const char c : as)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\".";
  std::string_view rest;
  if (!as.empty() && out.size() > as.size() + 1 &&
      out.substr(0, as.size()) == as && out[as.size()] == '.') {
    rest = out.substr(as.size() + 1);
  } else if (out.substr(0, quoted.size()) == quoted) {
    rest = out.substr(quoted.size());
  } else {
    return {};
  }
  std::string name;
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    for (size_t i = 1; i + 1 < rest.size(); ++i) {
      if (rest[i] == '"') {
        if (i + 2 >= rest.size() || rest[i + 1] != '"') return {};
        ++i;
      }
      name += rest[i];
    }
  } else {
    for (const char c : rest) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '$';
      if (!plain) return {};
    }
    if (rest.empty() || (rest[0] >= '0' && rest[0] <= '9')) return {};
    name = rest;
  }
  return Ref::steal(PyUnicode_FromStringAndSize(
      name.data(), static_cast<Py_ssize_t>(name.size())));
}

// PostgreSQL: a view whose plan is one sequential scan of one table, with
// at most a filter (no join, grouping, DISTINCT, LIMIT, sort, set
// operation or window, each a node of its own) is simple; its outputs
// name the table's columns.  The top node's rows are the view's estimate.
// 0 or -1.
int read_pg_view(PlanState& s, PyObject* doc) {
  Request& rq = s.rq;
  Ref first = PyList_Check(doc) && PyList_GET_SIZE(doc) > 0
                  ? Ref::borrow(PyList_GET_ITEM(doc, 0))
                  : Ref();
  Ref top = field(first.get(), "Plan");
  s.view_rows = number_of(field(top.get(), "Plan Rows").get());
  Ref type = field(top.get(), "Node Type");
  Ref schema = field(top.get(), "Schema"),
      table = field(top.get(), "Relation Name"),
      alias = field(top.get(), "Alias"), outputs = field(top.get(), "Output");
  if (!type || utf8(type.get()) != "Seq Scan" || field(top.get(), "Plans") ||
      !schema || !PyUnicode_Check(schema.get()) || !table ||
      !PyUnicode_Check(table.get()) || !alias || !outputs ||
      !PyList_Check(outputs.get())) {
    return 0;
  }
  rq.relation = Relation::kSimpleView;
  rq.base_schema = std::move(schema);
  rq.base_table = std::move(table);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outputs.get()); ++i) {
    Ref out = Ref::borrow(PyList_GET_ITEM(outputs.get(), i));
    Ref name = plain_column(out.get(), alias.get());
    if (!name && PyErr_Occurred()) return -1;
    rq.base_columns.emplace_back(Ref(), std::move(name));  // view's: later
  }
  return 0;
}

// MariaDB: a view merged into its query as one table's (no derived table,
// sort, grouping or second table) is simple.  The estimate is that
// table's rows times the share its filter keeps, or for a join the
// product of its tables'.
int read_mysql_view(PlanState& s, PyObject* doc) {
  Request& rq = s.rq;
  Ref block = field(doc, "query_block");
  Ref loop = field(block.get(), "nested_loop");
  if (!loop || !PyList_Check(loop.get())) return 0;
  double rows = 1;
  bool one_table = PyList_GET_SIZE(loop.get()) == 1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(loop.get()); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(loop.get(), i));
    Ref table = field(entry.get(), "table");
    const double r = number_of(field(table.get(), "rows").get());
    const double kept = number_of(field(table.get(), "filtered").get());
    rows *= r >= 0 ? r * (kept >= 0 ? kept / 100 : 1) : 1;
    const std::string_view name = utf8(field(table.get(), "table_name").get());
    if (name.empty() || name[0] == '<' || field(table.get(), "materialized")) {
      one_table = false;
    }
  }
  s.view_rows = std::round(rows);
  if (one_table) rq.relation = Relation::kSimpleView;
  return 0;
}

// Whether a simple view's table has been analyzed (PostgreSQL's reltuples
// of it is known); false with an error set where the statement failed.
bool analyzed_table(Request& rq) {
  if (rq.dialect != Dialect::kPostgres || !rq.base_table) return false;
  Ref row = rq.first_row(
      size_statement(rq.dialect, rq.base_schema.get(), rq.base_table.get()));
  Ref cell = row ? pt::item_at(row.get(), 2) : Ref();
  if (row && !cell) rq.wrap_failure();
  return cell && number_of(cell.get()) >= 0;
}

long long whole(double v) noexcept { return std::llround(std::max(v, 0.0)); }

// PostgreSQL: an estimate that dead rows or rows changed since the last
// ANALYZE make suspect is checked by a sample of the table's pages (the
// block plans' probes); where it is off by more than a quarter, the
// sample's live rows stand instead, and a note says so.  (The counters
// alone cannot tell: the server adds a session's changes to them some time
// after they commit, before or after an ANALYZE that counted them.)  0 or
// -1.
int live_rows(PlanState& s) {
  Request& rq = s.rq;
  const double estimate = s.size.rows >= 0 ? s.size.rows : s.guessed_rows();
  const double base = std::max(estimate, 1.0);
  const bool dead = s.dead_rows > kSuspect * base;
  const bool changed =
      s.size.analyzed > 0 && s.changed_rows > 2 * kSuspect * s.size.analyzed;
  if (!dead && !changed) return 0;
  Ref tree = rq.rows(tree_statement(rq.dialect, rq.schema, rq.table));
  if (!tree) return -1;
  BlockTables b;
  if (read_block_tables(rq, tree.get(), &b) < 0) return -1;
  BlockSample sample;
  // (A table others inherit from is sized as its catalog has it.)
  if (b.read == 1 && sample_blocks(rq, s.columns, b, &sample) < 0) return -1;
  const double live = sample.rows;
  if (sample.probed > 0 &&
      std::fabs(estimate - live) > 0.25 * std::max(live, 1.0)) {
    s.size.rows = live;
    return note(&s.p, PyUnicode_FromFormat(
                          "The catalog's estimate of %U.%U, %lld rows, is "
                          "off: a sample of its pages finds about %lld live "
                          "rows (%lld dead rows await VACUUM, %lld rows "
                          "changed since the last ANALYZE): the plan is "
                          "sized by the sample; VACUUM ANALYZE %U.%U "
                          "refreshes the catalog.",
                          rq.schema, rq.table, whole(estimate), whole(live),
                          whole(s.dead_rows), whole(s.changed_rows), rq.schema,
                          rq.table));
  }
  return 0;
}

}  // namespace

Step relation(PlanState& s) {
  Request& rq = s.rq;
  Ref row =
      rq.optional_row(relation_statement(rq.dialect, rq.schema, rq.table));
  if (!row) return PyErr_Occurred() ? Step::kError : Step::kGoOn;
  Ref cells[3];
  for (Py_ssize_t i = 0; i < 3; ++i) {
    cells[i] = pt::item_at(row.get(), i);
    if (!cells[i]) {
      if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
        rq.wrap_failure();
        return Step::kError;
      }
      PyErr_Clear();
      break;
    }
  }
  const std::string_view kind = utf8(cells[0].get());
  const bool pg = rq.dialect == Dialect::kPostgres;
  if (pg) {
    s.dead_rows = number_of(cells[1].get());
    s.changed_rows = number_of(cells[2].get());
  } else if (kind == "SYSTEM VERSIONED") {
    rq.relation = Relation::kVersioned;
  }
  if (kind != (pg ? "v" : "VIEW")) return Step::kGoOn;
  rq.relation = Relation::kView;
  Ref doc = explained(rq, nullptr);
  if (!doc) return PyErr_Occurred() ? Step::kError : Step::kGoOn;
  return (pg ? read_pg_view(s, doc.get()) : read_mysql_view(s, doc.get())) < 0
             ? Step::kError
             : Step::kGoOn;
}

int view_indexes(Request& rq, const std::vector<Column>& columns,
                 std::vector<Index>* indexes) {
  if (rq.relation != Relation::kSimpleView || !rq.base_table) return 0;
  // The view's columns are the plan's outputs, in order.
  for (size_t i = 0; i < rq.base_columns.size() && i < columns.size(); ++i) {
    rq.base_columns[i].first = Ref::borrow(columns[i].name.get());
  }
  std::vector<Index> of_view;
  for (Index& index : *indexes) {
    for (const auto& [view_name, table_name] : rq.base_columns) {
      if (view_name && table_name &&
          same_name(table_name.get(), index.column.get())) {
        of_view.push_back(
            {Ref::borrow(view_name.get()), index.rank, index.single});
      }
    }
  }
  *indexes = std::move(of_view);
  return 0;
}

Step through_view(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  if (rq.relation != Relation::kSimpleView || !p.column.name)
    return Step::kGoOn;
  // An index that gives the view's first row in the column's order serves
  // its ranges as well: the server's own plan says whether one does.
  Ref doc = explained(rq, p.column.name.get());
  if (!doc) return PyErr_Occurred() ? Step::kError : Step::kGoOn;
  const bool indexed = has_key(
      doc.get(), rq.dialect == Dialect::kPostgres ? "Index Name" : "key");
  if (!indexed) {
    p.index = IndexRank::kNone;
  } else if (p.index == IndexRank::kNone) {
    p.index = IndexRank::kOther;
  }
  return Step::kGoOn;
}

int correct_size(PlanState& s) {
  Request& rq = s.rq;
  switch (rq.relation) {
    case Relation::kView:
    case Relation::kSimpleView: {
      // A view has no size of its own.  PostgreSQL's estimate of a simple
      // one's rows stands where its table has been analyzed (its filter's
      // share comes from the statistics); no other estimate is good enough
      // (MariaDB's plan takes every row of a filter, and a join's compounds
      // the guesses): the rows are counted, one run of the view's query.
      // (Cheaper than leaving them to the pass that cuts the view, which
      // keeps no statistics: of known rows it sorts a sample only.)
      s.size = Size{};
      if (rq.relation == Relation::kSimpleView && analyzed_table(rq)) {
        s.size.rows = s.view_rows;
        return PyErr_Occurred() ? -1 : 0;
      }
      return PyErr_Occurred() ? -1 : count_inside(s);
    }
    case Relation::kVersioned: {
      // TABLE_ROWS counts the history's rows too; a count reads the
      // current ones.
      const double listed = s.size.rows;
      if (count_inside(s) < 0) return -1;
      return note(&s.p,
                  PyUnicode_FromFormat(
                      "%U.%U is system-versioned: its TABLE_ROWS, %lld, "
                      "counts the rows of its history as well; its "
                      "current rows were counted instead: %lld.",
                      rq.schema, rq.table, whole(listed), whole(s.size.rows)));
    }
    case Relation::kTable:
      return rq.dialect == Dialect::kPostgres ? live_rows(s) : 0;
  }
  return 0;
}

int view_partitions(PlanState& s) {
  Request& rq = s.rq;
  if (rq.relation != Relation::kView || s.parts < 2) return 0;
  const int64_t asked = s.parts;
  s.parts = std::min(s.parts, kViewPartitions);
  return note(&s.p, PyUnicode_FromFormat(
                        "%U.%U is a view over more than one table's rows (a "
                        "join, a grouping, DISTINCT, LIMIT, a set operation "
                        "or a window): each partition runs its whole query, "
                        "so the plan takes %lld partitions (of %lld), each "
                        "about the cost of reading the view once; a table "
                        "or a materialized view of its rows is planned as "
                        "a table.",
                        rq.schema, rq.table, static_cast<long long>(s.parts),
                        static_cast<long long>(asked)));
}

}  // namespace vyn::read_plan
