// stage_columns.cpp: the planner's first stage: the column listing and the
// indexes (elsewhere the primary key), and the column the plan splits on.
#include <vector>

#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/snapshot.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

// The column: the one given (which must exist and be splittable), or the
// rules' choice.  0 (name null for none), or -1 with an error set.
int choose(Request& rq, PyObject* given, Plan* p) {
  // The columns.
  Ref listing = rq.rows(columns_statement(rq.dialect, rq.schema, rq.table));
  if (!listing) return -1;
  std::vector<Column> columns;
  if (read_listing(listing.get(), &columns) < 0 ||
      pass_over_unquotable(rq, &columns) < 0) {
    rq.wrap_failure();
    return -1;
  }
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
  Ref index_sql = index_statement(rq.dialect, rq.schema, rq.table);
  const bool key_rows = !index_sql;
  if (key_rows) {
    if (PyErr_Occurred()) return -1;
    index_sql = key_statement(rq.dialect, rq.schema, rq.table);
    if (!index_sql && PyErr_Occurred()) return -1;
  }
  if (index_sql) {
    Ref index_rows = rq.rows(std::move(index_sql));
    if (!index_rows) return -1;
    if (read_indexes(index_rows.get(), key_rows, &indexes) < 0) {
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
  if (choose(rq, s.blocks ? Py_None : s.o.column, &s.p) < 0) {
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
