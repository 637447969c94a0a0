// stage_columns.cpp: the planner's first stage: the column listing and the
// indexes (elsewhere the primary key), and the column the plan splits on.
#include <string>
#include <string_view>
#include <vector>

#include "compute/catalog/spark_types.h"
#include "compute/pyutil.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/snapshot.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

// The columns Spark's own type mapping fails on or changes the values of,
// named in a customSchema with the type that loads them as the server
// holds them, and a note for each.  0, or -1 with an error set;
// std::bad_alloc may escape.
int load_types(Dialect d, const std::vector<Column>& columns, Plan* p) {
  const bool pg = d == Dialect::kPostgres;
  if (!pg && d != Dialect::kMySQL) return 0;
  std::string schema;
  for (const Column& c : columns) {
    PyObject* type = c.load_type.get();
    // An exact ASCII str is lowered without a call (the types below are
    // all such); anything else is none of them.
    if (!PyUnicode_Check(c.name.get()) || type == nullptr ||
        !PyUnicode_CheckExact(type) || !PyUnicode_IS_ASCII(type)) {
      continue;
    }
    Ref lowered = lower(type);
    if (!lowered) return -1;
    const std::string_view text(
        static_cast<const char*>(PyUnicode_DATA(lowered.get())),
        static_cast<size_t>(PyUnicode_GET_LENGTH(lowered.get())));
    const catalog::SparkLoad load =
        pg ? catalog::postgres_load(text) : catalog::mysql_load(text);
    if (load.spark_type == nullptr) continue;
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(c.name.get(), &size);
    if (name == nullptr) {
      // A lone surrogate, which no JDBC name holds either.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return -1;
      PyErr_Clear();
      continue;
    }
    if (!schema.empty()) schema += ", ";
    schema += catalog::spark_quoted({name, static_cast<size_t>(size)});
    schema += ' ';
    schema += load.spark_type;
    Ref text_of = Ref::steal(PyUnicode_FromFormat(
        "Column \"%U\" (%U) is read as %s (customSchema): %s", c.name.get(),
        pg ? c.type.get() : type, load.spark_type, load.why));
    if (!text_of) return -1;
    p->load_notes.push_back(std::move(text_of));
  }
  if (schema.empty()) return 0;
  p->custom_schema = Ref::steal(PyUnicode_FromStringAndSize(
      schema.data(), static_cast<Py_ssize_t>(schema.size())));
  return p->custom_schema ? 0 : -1;
}

// The column: the one given (which must exist and be splittable), or the
// rules' choice, and the listing in *columns.  0 (name null for none), or
// -1 with an error set.
int choose(Request& rq, PyObject* given, Plan* p,
           std::vector<Column>& columns) {
  // The columns.
  Ref listing = rq.rows(columns_statement(rq.dialect, rq.schema, rq.table));
  if (!listing) return -1;
  if (read_listing(listing.get(), &columns) < 0 ||
      pass_over_unquotable(rq, &columns) < 0) {
    rq.wrap_failure();
    return -1;
  }
  if (load_types(rq.dialect, columns, p) < 0) return -1;
  // Keys are cut by passes over their index, which not every dialect takes.
  for (Column& c : columns) {
    if (c.kind == Kind::kKey && !facts(rq.dialect).counts_along_index) {
      c.kind = Kind::kNone;
    }
  }
  if (columns.empty()) {
    rq.refuse(
        PyUnicode_FromFormat("Table %U.%U not found", rq.schema, rq.table));
    return -1;
  }
  // The indexes that serve range conditions (where the dialect has no
  // such listing, the primary key, when it is a single column).
  std::vector<Index> indexes;
  const Request::Catalog at = rq.catalog_of(nullptr);
  Ref index_sql = index_statement(rq.dialect, at.schema, at.table);
  const bool key_rows = !index_sql;
  if (key_rows) {
    if (PyErr_Occurred()) return -1;
    index_sql = key_statement(rq.dialect, rq.schema, rq.table);
    if (!index_sql && PyErr_Occurred()) return -1;
  }
  if (index_sql) {
    Ref index_rows = rq.rows(std::move(index_sql));
    if (!index_rows) return -1;
    if (read_indexes(index_rows.get(), key_rows, &indexes) < 0 ||
        view_indexes(rq, columns, &indexes) < 0) {
      rq.wrap_failure();
      return -1;
    }
  }

  if (given == Py_None) {
    if (choose_column(columns, indexes, &p->column) < 0) return -1;
  } else {
    const Column* found = nullptr;
    for (const Column& c : columns) {
      if (same_name(c.name.get(), given)) found = &c;
    }
    for (const Column& c : columns) {
      if (found != nullptr || !column_names_fold_case(rq.dialect)) break;
      const int same = same_name_in_any_case(c.name.get(), given);
      if (same < 0) return -1;
      if (same) found = &c;
    }
    if (found == nullptr) {
      rq.refuse(PyUnicode_FromFormat("Column %R not found in %U.%U", given,
                                     rq.schema, rq.table));
      return -1;
    }
    if (found->kind == Kind::kNone) {
      rq.refuse(PyUnicode_FromFormat(
          "Column %R of %U.%U cannot be partitioned: type %R", given, rq.schema,
          rq.table, found->type.get()));
      return -1;
    }
    p->column.name = Ref::borrow(found->name.get());
    p->column.type = Ref::borrow(found->type.get());
    p->column.kind = found->kind;
    p->column.key = found->key;
    p->column.aware = found->aware;
    p->column.computed = found->computed;
    p->column.rule = plan_names().given;
  }
  if (p->column.name) {
    p->index = index_rank(indexes, p->column.name.get(), &p->unique);
  }
  return 0;
}

}  // namespace

Step columns_and_keys(PlanState& s) {
  Request& rq = s.rq;
  if (choose(rq, s.blocks ? Py_None : s.o.column, &s.p, s.columns) < 0) {
    return Step::kError;
  }
  // In a PostgreSQL snapshot the table is locked before anything reads it
  // (after the columns, which tell a missing table in the planner's words).
  if (s.snapshot && facts(rq.dialect).snapshot == SnapshotKind::kExport &&
      snapshot_share(s.snapshot.get(), rq, s.p.table.get()) < 0) {
    return Step::kError;
  }
  return Step::kGoOn;
}

}  // namespace vyn::read_plan
