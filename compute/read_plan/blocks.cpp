// blocks.cpp: block plans (blocks.h).
#include "compute/read_plan/blocks.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/plan_names.h"

namespace vyn::read_plan {
namespace {

// For the table and every table that inherits from it, at any depth (a
// table inheriting from two of them listed once): the live pages
// (pg_relation_size over the block size), relpages, reltuples and the
// live size in bytes.
Ref pages_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  return Sql(d)
      .text(
          "WITH RECURSIVE tree(oid) AS (SELECT c.oid"
          " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
          " ON n.oid" VYN_PG_OP("=") "c.relnamespace"
          " WHERE n.nspname" VYN_PG_OP("="))
      .string(schema)
      .text(" AND c.relname" VYN_PG_OP("="))
      .string(table)
      .text(
          " UNION SELECT i.inhrelid FROM pg_catalog.pg_inherits i"
          " JOIN tree ON i.inhparent" VYN_PG_OP("=") "tree.oid)"
          " SELECT pg_catalog.pg_relation_size(c.oid)" VYN_PG_OP("/")
          "pg_catalog.current_setting('block_size')::pg_catalog.int8,"
          " c.relpages, c.reltuples, pg_catalog.pg_relation_size(c.oid)"
          " FROM tree JOIN pg_catalog.pg_class c"
          " ON c.oid" VYN_PG_OP("=") "tree.oid")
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

int read_block_tables(Request& rq, BlockTables* out) {
  Ref all = rq.rows(pages_statement(rq.dialect, rq.schema, rq.table));
  if (!all) return -1;
  bool known = true;
  double rows = 0;
  // The rows are the adapter's: each is held while its cells are read
  // (which can run Python code), and the length read again each time.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all.get()); ++i) {
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), i));
    double cells[4] = {-1, -1, -1, -1};  // < 0: unknown
    for (Py_ssize_t c = 0; c < 4; ++c) {
      Ref cell = catalog::item_at(row.get(), c);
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
      if (std::isfinite(v)) cells[c] = v;
    }
    const double live = cells[0], relpages = cells[1], reltuples = cells[2];
    ++out->read;
    if (cells[3] > 0) out->bytes += cells[3];
    // (A partitioned table has no pages, and reltuples counts its
    // partitions' rows: it adds nothing.)
    const double pages = std::min(std::max({live, relpages, 0.0}), 0x1p62);
    if (pages < 1) continue;
    // As PostgreSQL's planner does: the rows per page of the last ANALYZE
    // or VACUUM, over the pages there are now.
    const double per_page =
        relpages > 0 && reltuples >= 0 ? reltuples / relpages : -1;
    if (per_page < 0) known = false;
    rows += per_page * std::max(live, 0.0);
    out->tables.push_back({static_cast<int64_t>(pages), per_page});
  }
  out->rows = known ? rows : -1;
  return 0;
}

namespace {

// Rows of pages [0, page) of every table, by each table's weight a page.
double rows_below(const std::vector<BlockTables::Table>& tables,
                  const std::vector<double>& weight, int64_t page) noexcept {
  double sum = 0;
  for (size_t t = 0; t < tables.size(); ++t) {
    sum += weight[t] * static_cast<double>(std::min(page, tables[t].pages));
  }
  return sum;
}

}  // namespace

int split_blocks(Request& rq, const BlockTables& b, int64_t parts, Split* out) {
  int64_t total = 0;
  for (const auto& t : b.tables) total = std::max(total, t.pages);
  const int64_t n = std::min<int64_t>(parts, total);
  if (n < 2) return 0;
  // Each table's rows per page where every table's is known, else pages
  // alone (rows per page taken as even everywhere).
  std::vector<double> weight;
  for (const auto& t : b.tables) weight.push_back(t.per_page);
  if (b.rows < 0 || rows_below(b.tables, weight, total) <= 0) {
    weight.assign(b.tables.size(), 1.0);
  }
  const double all = rows_below(b.tables, weight, total);
  // Each cut: the last page whose rows below are at most i/n of them all
  // (for one table, total * i / n pages, rounded down).
  const double slack = all * 1e-12;
  std::vector<int64_t> cuts;
  for (int64_t i = 1; i < n; ++i) {
    const double target =
        all * static_cast<double>(i) / static_cast<double>(n) + slack;
    int64_t lo = cuts.empty() ? 0 : cuts.back(), hi = total;
    while (hi - lo > 1) {  // rows_below(lo) <= target < rows_below(hi)
      const int64_t mid = lo + (hi - lo) / 2;
      (rows_below(b.tables, weight, mid) <= target ? lo : hi) = mid;
    }
    if (lo > 0 && (cuts.empty() || lo > cuts.back())) cuts.push_back(lo);
  }
  if (cuts.empty()) return 0;
  double largest = 0, previous = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const double below =
        rows_below(b.tables, weight, i < cuts.size() ? cuts[i] : total);
    largest = std::max(largest, below - previous);
    previous = below;
  }
  PyObject* ctid = plan_names().ctid;
  Ref ranges =
      Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(cuts.size()) + 1));
  if (!ranges) return -1;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    Ref c = block_condition(rq.dialect, ctid, i > 0 ? cuts[i - 1] : -1,
                            i < cuts.size() ? cuts[i] : -1);
    if (!c) return -1;
    PyTuple_SET_ITEM(ranges.get(), static_cast<Py_ssize_t>(i), c.release());
  }
  out->stride = false;
  out->predicates = std::move(ranges);
  out->partitions = static_cast<int64_t>(cuts.size()) + 1;
  out->skew = largest * static_cast<double>(out->partitions) / all;
  return 0;
}

}  // namespace vyn::read_plan
