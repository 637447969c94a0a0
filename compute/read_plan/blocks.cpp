// blocks.cpp: block plans (blocks.h).
#include "compute/read_plan/blocks.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "compute/partitioning/adapter_calls.h"
#include "compute/read_plan/plan_names.h"

namespace vyn::read_plan {
namespace {

// The live pages (pg_relation_size over the block size) and relpages.
Ref pages_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  return Sql(d)
      .text(
          "SELECT pg_catalog.pg_relation_size(c.oid)"
          VYN_PG_OP("/") "pg_catalog.current_setting('block_size')"
          "::pg_catalog.int8, c.relpages FROM pg_catalog.pg_class c"
          " JOIN pg_catalog.pg_namespace n"
          " ON n.oid" VYN_PG_OP("=") "c.relnamespace"
          " WHERE n.nspname" VYN_PG_OP("="))
      .string(schema)
      .text(" AND c.relname" VYN_PG_OP("="))
      .string(table)
      .build();
}

// ctid >= '(lower,0)'::pg_catalog.tid AND ctid < '(upper,0)'::pg_catalog.tid
// (operators named as statements.h says),
// either end left open (< 0).  The page numbers' texts are made first:
// the statement borrows them until it is built.
Ref block_condition(Dialect d, PyObject* ctid, int64_t lower,
                    int64_t upper) noexcept {
  auto page_text = [](int64_t page) noexcept {
    return Ref::steal(
        PyUnicode_FromFormat("(%lld,0)", static_cast<long long>(page)));
  };
  Ref low = lower >= 0 ? page_text(lower) : Ref();
  Ref high = upper >= 0 ? page_text(upper) : Ref();
  if ((lower >= 0 && !low) || (upper >= 0 && !high)) return {};
  Sql sql(d);
  if (low) {
    sql.ident(ctid).op(sql::Op::kGe).string(low.get()).text("::pg_catalog.tid");
    if (high) sql.text(" AND ");
  }
  if (high) {
    sql.ident(ctid)
        .op(sql::Op::kLt)
        .string(high.get())
        .text("::pg_catalog.tid");
  }
  return sql.build();
}

}  // namespace

int split_blocks(Request& rq, int64_t parts, Split* out) {
  Ref row = rq.first_row(pages_statement(rq.dialect, rq.schema, rq.table));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  double pages = 0;
  for (Py_ssize_t i = 0; i < 2; ++i) {
    Ref cell = partitioning::item_at(row.get(), i);
    if (!cell) {
      rq.wrap_failure();
      return -1;
    }
    if (cell.get() == Py_None) continue;
    const double v = PyFloat_AsDouble(cell.get());
    if (v == -1 && PyErr_Occurred()) {
      rq.wrap_failure();
      return -1;
    }
    if (std::isfinite(v)) pages = std::max(pages, v);
  }
  const int64_t total = static_cast<int64_t>(pages);
  const int64_t n = std::min<int64_t>(parts, total);
  if (n < 2) return 0;
  std::vector<int64_t> cuts;
  int64_t largest = 0, previous = 0;
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t c =
        static_cast<int64_t>(static_cast<__int128>(total) * i / n);
    largest = std::max(largest, c - previous);
    previous = c;
    if (i < n) cuts.push_back(c);
  }
  PyObject* ctid = plan_names().ctid;
  Ref all = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(cuts.size()) + 1));
  if (!all) return -1;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    Ref c = block_condition(rq.dialect, ctid, i > 0 ? cuts[i - 1] : -1,
                            i < cuts.size() ? cuts[i] : -1);
    if (!c) return -1;
    PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i), c.release());
  }
  out->stride = false;
  out->predicates = std::move(all);
  out->partitions = static_cast<int64_t>(cuts.size()) + 1;
  // Rows per page taken as even: the largest range over the mean.
  out->skew = static_cast<double>(largest) * static_cast<double>(n) /
              static_cast<double>(total);
  return 0;
}

}  // namespace vyn::read_plan
