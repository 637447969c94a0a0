// stage_size.cpp: the size stage: the table's estimated rows and bytes,
// and the partition count they give.
#include <cmath>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// The size.  0 or -1.
int read_size(Request& rq, Size* size) noexcept {
  Ref sql = size_statement(rq.dialect, rq.schema, rq.table);
  // A null statement with no error set leaves the size as the caller had it and still succeeds.
  if (!sql) return PyErr_Occurred() ? -1 : 0;
  Ref row = rq.first_row(std::move(sql));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  const Py_ssize_t cells = PyObject_Length(row.get());
  // The row's first three cells fill these in order; a NULL or non-finite cell leaves its field
  // untouched, and a shorter row is accepted.
  double* into[] = {&size->rows, &size->bytes, &size->analyzed};
  for (Py_ssize_t i = 0; i < cells && i < 3; ++i) {
    Ref cell = pt::item_at(row.get(), i);
    if (!cell) break;
    if (cell.get() == Py_None) continue;
    const double v = PyFloat_AsDouble(cell.get());
    // The break leaves the Python error set, so the check after the flag below wraps it for this
    // loop too.
    if (v == -1 && PyErr_Occurred()) break;
    if (std::isfinite(v)) *into[i] = v;  // else unknown
  }
  if (cells > 3 && !PyErr_Occurred()) {
    Ref cell = pt::item_at(row.get(), 3);
    const int heirs = cell ? PyObject_IsTrue(cell.get()) : -1;
    size->heirs = heirs > 0;
  }
  if (cells < 0 || PyErr_Occurred()) {
    rq.wrap_failure();
    return -1;
  }
  // Before PostgreSQL 14, reltuples is 0 until the first ANALYZE: no rows
  // in a table that has pages means no estimate.
  if (facts(rq.dialect).zero_rows_until_analyzed && size->rows == 0 &&
      size->bytes > 0) {
    // Negative rows mean unknown: 0 rows with 8192 bytes becomes -1, while 0 rows with 0 bytes
    // stays an empty table.
    size->rows = -1;
  }
  return 0;
}

}  // namespace

// Replaces only the row estimate with a count under the window and `where` conditions, either of
// which may be null; bytes stay as they were. With no row and no error, the old estimate stands.
int count_inside(PlanState& s) noexcept {
  Request& rq = s.rq;
  Ref row = rq.first_row(window_count_statement(
      rq.dialect, rq.schema, rq.table, s.p.window_only.get(), rq.where.get()));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  Ref cell = pt::item_at(row.get(), 0);
  const double counted = cell ? PyFloat_AsDouble(cell.get()) : -1;
  if (!cell || (counted == -1 && PyErr_Occurred())) {
    rq.wrap_failure();
    return -1;
  }
  s.size.rows = counted;
  return 0;
}

Step size(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  // Rows counted under `where` need no correction. A view skips the catalog's size, and
  // correct_size then estimates or counts its rows.
  if ((rq.where    ? count_inside(s)
       : rq.view() ? 0
                   : read_size(rq, &s.size)) < 0 ||
      (!rq.where && correct_size(s) < 0)) {
    return Step::kError;
  }
  // A table others inherit from: planned by its partitions, or sized by all.
  if (const Step by = children(s); by != Step::kGoOn) return by;
  // Copied only after the correction, so the partition count rests on the corrected rows.
  s.rows = s.size.rows;
  if (s.rows >= 0 && !s.set_rows(s.rows)) return Step::kError;
  s.parts = partitions_for(s.o, s.rows, s.size.bytes);
  // The cap may lower s.parts, so it comes before the tests of s.parts below.
  if (view_partitions(s) < 0) return Step::kError;
  PyObject* column = p.column.name.get();
  if (column == nullptr && s.parts > 1 && facts(rq.dialect).block_ranges) {
    if (note(&p, PyUnicode_FromString(
                     "No column can be split: one partition.  Inside "
                     "read_snapshot() the table is read by block ranges, or "
                     "pass column=\"ctid\" where no row moves while it is "
                     "read.")) < 0) {
      return Step::kError;
    }
  }
  if (column == nullptr || s.parts == 1) return Step::kDone;
  return Step::kGoOn;
}

}  // namespace vyn::read_plan
