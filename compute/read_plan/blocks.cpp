// blocks.cpp: block plans (blocks.h).
#include "compute/read_plan/blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/plan_names.h"

namespace vyn::read_plan {

// For the table and every table that inherits from it, at any depth (a
// table inheriting from two of them listed once): the live pages
// (pg_relation_size over the block size), relpages, reltuples and the
// live size in bytes; then what a plan by partitions needs (tree.h).
Ref tree_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  return Sql(d)
      .text(
          "WITH RECURSIVE tree(oid, root) AS (SELECT c.oid, true"
          " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
          " ON n.oid" VYN_PG_OP("=") "c.relnamespace"
          " WHERE n.nspname" VYN_PG_OP("="))
      .string(schema)
      .text(" AND c.relname" VYN_PG_OP("="))
      .string(table)
      .text(
          " UNION SELECT i.inhrelid, false FROM pg_catalog.pg_inherits i"
          " JOIN tree ON i.inhparent" VYN_PG_OP("=") "tree.oid)"
          " SELECT pg_catalog.pg_relation_size(c.oid)" VYN_PG_OP("/")
          "pg_catalog.current_setting('block_size')::pg_catalog.int8,"
          " c.relpages, c.reltuples, pg_catalog.pg_relation_size(c.oid),"
          // A partition's one parent; its schema, name and kind; its
          // bounds; and where it is partitioned itself, its strategy and
          // its key, where that is one column ordered and collated as the
          // column itself is (the conditions' operators order as it does).
          " c.oid::pg_catalog.int8, tree.root,"
          " (SELECT i.inhparent::pg_catalog.int8 FROM pg_catalog.pg_inherits i"
          " WHERE i.inhrelid" VYN_PG_OP("=") "c.oid AND c.relispartition),"
          " n.nspname::pg_catalog.text, c.relname::pg_catalog.text,"
          " c.relkind::pg_catalog.text,"
          " pg_catalog.pg_get_expr(c.relpartbound, c.oid),"
          " (SELECT pt.partstrat::pg_catalog.text"
          " FROM pg_catalog.pg_partitioned_table pt"
          " WHERE pt.partrelid" VYN_PG_OP("=") "c.oid),"
          " (SELECT a.attname::pg_catalog.text"
          " FROM pg_catalog.pg_partitioned_table pt"
          " JOIN pg_catalog.pg_attribute a"
          " ON a.attrelid" VYN_PG_OP("=") "pt.partrelid"
          " AND a.attnum" VYN_PG_OP("=") "pt.partattrs[0]"
          " JOIN pg_catalog.pg_opclass o ON o.oid" VYN_PG_OP("=")
          "pt.partclass[0]"
          " WHERE pt.partrelid" VYN_PG_OP("=") "c.oid"
          " AND pt.partnatts" VYN_PG_OP("=") "1 AND o.opcdefault"
          " AND pt.partcollation[0]" VYN_PG_OP("=") "a.attcollation),"
          // Whether this session writes the bounds as every other reads
          // them: dates in ISO, intervals not in the SQL standard's
          // signs, floats to their shortest exact digits.
          " (pg_catalog.left(pg_catalog.current_setting('DateStyle'), 4)"
          VYN_PG_OP("=") "'ISO,' AND"
          " pg_catalog.current_setting('IntervalStyle')" VYN_PG_OP("<>")
          "'sql_standard' AND"
          " pg_catalog.current_setting('extra_float_digits')::pg_catalog.int4"
          VYN_PG_OP(">=") "1)"
          " FROM tree JOIN pg_catalog.pg_class c"
          " ON c.oid" VYN_PG_OP("=") "tree.oid"
          " JOIN pg_catalog.pg_namespace n"
          " ON n.oid" VYN_PG_OP("=") "c.relnamespace"
          // The table first, then the others as they were made: UNION
          // hashes, and plans must come out the same each time.
          " ORDER BY tree.root DESC, c.oid")
      .build();
}

namespace {

// The column's correlation in pg_stats, a parent's of its whole hierarchy
// first, as the other statistics statements read it.
Ref order_statement(Dialect d, PyObject* schema, PyObject* table,
                    PyObject* column) noexcept {
  return Sql(d)
      .text(
          "SELECT s.correlation FROM pg_catalog.pg_stats s"
          " WHERE s.schemaname" VYN_PG_OP("="))
      .string(schema)
      .text(" AND s.tablename" VYN_PG_OP("="))
      .string(table)
      .text(" AND s.attname" VYN_PG_OP("="))
      .string(column)
      .text(" ORDER BY s.inherited DESC LIMIT 1")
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

int read_key_order(Request& rq, PyObject* column, double* out) {
  Ref row =
      rq.first_row(order_statement(rq.dialect, rq.schema, rq.table, column));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  Ref cell = catalog::item_at(row.get(), 0);
  if (!cell) {
    rq.wrap_failure();
    return -1;
  }
  if (cell.get() == Py_None) return 0;
  const double v = PyFloat_AsDouble(cell.get());
  if (v == -1 && PyErr_Occurred()) {
    rq.wrap_failure();
    return -1;
  }
  if (!std::isfinite(v)) return 0;
  *out = v;
  return 1;
}

int read_block_tables(Request& rq, PyObject* tree_rows, BlockTables* out) {
  Ref all = Ref::borrow(tree_rows);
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

// For each of the pages first, first + step, ... up to last that holds
// live rows in any of the tables read: the page, its live rows and the
// stored sizes of their values (pg_column_size, which reads a TOASTed
// value's pointer only).  Each page is a TID range scan of its own.
Ref probe_statement(Dialect d, PyObject* schema, PyObject* table,
                    const std::vector<Column>& columns, int64_t first,
                    int64_t last, int64_t step) noexcept {
  auto digits = [](int64_t v) noexcept {
    return Ref::steal(PyUnicode_FromFormat("%lld", static_cast<long long>(v)));
  };
  Sql sql(d);
  sql.text("SELECT g.b, s.n, s.bytes FROM pg_catalog.generate_series(")
      .number(digits(first))
      .text("::pg_catalog.int8, ")
      .number(digits(last))
      .text("::pg_catalog.int8, ")
      .number(digits(step))
      .text(
          "::pg_catalog.int8) AS g(b) CROSS JOIN LATERAL"
          " (SELECT pg_catalog.count(*), ");
  bool any = false;
  for (const Column& c : columns) {
    if (c.computed) continue;  // not stored: nothing of it in the pages
    if (any) sql.text(VYN_PG_OP("+"));
    sql.text("COALESCE(pg_catalog.sum(pg_catalog.pg_column_size(t.")
        .ident(c.name.get())
        .text(")), 0)");
    any = true;
  }
  if (!any) sql.text("0");
  return sql.text(" FROM ")
      .table(schema, table)
      .text(" AS t WHERE t.ctid" VYN_PG_OP(">=") "('('" VYN_PG_OP("||")
            "g.b::pg_catalog.text" VYN_PG_OP("||") "',0)')::pg_catalog.tid"
            " AND t.ctid" VYN_PG_OP("<") "('('" VYN_PG_OP("||")
            "(g.b" VYN_PG_OP("+") "1)::pg_catalog.text" VYN_PG_OP("||")
            "',0)')::pg_catalog.tid) AS s(n, bytes)"
            " WHERE s.n" VYN_PG_OP(">") "0")
      .build();
}

int64_t pages_of(const BlockTables& b) noexcept {
  int64_t total = 0;
  for (const auto& t : b.tables) total = std::max(total, t.pages);
  return total;
}

}  // namespace

int sample_blocks(Request& rq, const std::vector<Column>& columns,
                  const BlockTables& b, BlockSample* out) {
  const int64_t total = pages_of(b);
  if (total < 2) return 0;
  const int64_t step = (total + kBlockProbes - 1) / kBlockProbes;
  const int64_t first =
      (step - 1) / 2;  // each probe amid the pages it stands for
  Ref all = rq.rows(probe_statement(rq.dialect, rq.schema, rq.table, columns,
                                    first, total - 1, step));
  if (!all) return -1;
  out->pages = total;
  out->probed = (total - 1 - first) / step + 1;
  // Held while their cells are read, the length read again each time
  // (as in read_block_tables).
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all.get()); ++i) {
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), i));
    double cells[3] = {0, 0, 0};
    for (Py_ssize_t c = 0; c < 3; ++c) {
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
      if (std::isfinite(v) && v > 0) cells[c] = v;
    }
    // Only the pages probed, ascending, whatever the rows say.
    if (!(cells[0] < static_cast<double>(total)) || cells[1] <= 0) continue;
    const auto page = static_cast<int64_t>(cells[0]);
    if (page < first || (page - first) % step != 0 ||
        (!out->live.empty() && page <= out->live.back().page)) {
      continue;
    }
    out->live.push_back({page, cells[1], cells[2]});
  }
  // Each probe stands for `step` pages (the last for those left).
  for (const auto& p : out->live) {
    const int64_t lo = p.page - first;
    const auto width = static_cast<double>(std::min(lo + step, total) -
                                           std::max<int64_t>(lo, 0));
    out->rows += p.rows * width;
    out->bytes += p.bytes * width;
  }
  return 0;
}

namespace {

// Rows (and bytes) per page, piecewise constant: segment i covers the
// pages [end[i - 1], end[i]) (from 0 for the first).
struct PageWeights {
  std::vector<int64_t> end;
  std::vector<double> rows, bytes;              // per page of each segment
  std::vector<double> rows_below, bytes_below;  // before each segment
  double all_rows = 0, all_bytes = 0;

  void add(int64_t to, double r, double by) {
    const int64_t from = end.empty() ? 0 : end.back();
    if (to <= from) return;
    rows_below.push_back(all_rows);
    bytes_below.push_back(all_bytes);
    end.push_back(to);
    rows.push_back(r);
    bytes.push_back(by);
    all_rows += r * static_cast<double>(to - from);
    all_bytes += by * static_cast<double>(to - from);
  }
  // Rows and bytes of the pages [0, page).
  std::pair<double, double> below(int64_t page) const noexcept {
    const auto it = std::upper_bound(end.begin(), end.end(), page);
    if (it == end.end()) return {all_rows, all_bytes};
    const auto i = static_cast<size_t>(it - end.begin());
    const auto in = static_cast<double>(page - (i > 0 ? end[i - 1] : 0));
    return {rows_below[i] + rows[i] * in, bytes_below[i] + bytes[i] * in};
  }
};

// Each table's rows per page where every table's is known, else pages
// alone (rows per page taken as even everywhere); no bytes.
PageWeights by_tables(const BlockTables& b) {
  bool known = b.rows >= 0;
  std::vector<int64_t> ends;
  for (const auto& t : b.tables) ends.push_back(t.pages);
  std::sort(ends.begin(), ends.end());
  auto weights = [&](bool rows_known) {
    PageWeights w;
    for (int64_t e : ends) {
      double per = 0;
      for (const auto& t : b.tables) {
        if (t.pages >= e) per += rows_known ? t.per_page : 1.0;
      }
      w.add(e, per, 0);
    }
    return w;
  };
  if (known) {
    PageWeights w = weights(true);
    if (w.all_rows > 0) return w;
  }
  return weights(false);
}

// The sample's: each probe's rows and bytes over the pages nearest it.
PageWeights by_sample(const BlockSample& s) {
  PageWeights w;
  const int64_t step = (s.pages + kBlockProbes - 1) / kBlockProbes;
  const int64_t first = (step - 1) / 2;
  size_t next = 0;  // the first live probe not passed
  for (int64_t i = 0; i < s.probed; ++i) {
    const int64_t page = first + i * step;
    const int64_t to = std::min(page - first + step, s.pages);
    double r = 0, by = 0;
    if (next < s.live.size() && s.live[next].page == page) {
      r = s.live[next].rows;
      by = s.live[next].bytes;
      ++next;
    }
    w.add(to, r, by);
  }
  return w;
}

struct BlockCuts {
  std::vector<int64_t> at;
  double rows_skew = 1, bytes_skew = 1;
};

// Cuts into n ranges by the weight `share` gives pages [0, page) (rising
// with page): each the last page whose share below is at most i/n of all
// (for one table of even rows, total * i / n pages, rounded down).
template <class Share>
BlockCuts cut(const PageWeights& w, int64_t total, int64_t n, Share share) {
  BlockCuts c;
  const double all = share(w.below(total));
  if (!(all > 0)) return c;
  const double slack = all * 1e-12;
  for (int64_t i = 1; i < n; ++i) {
    const double target =
        all * static_cast<double>(i) / static_cast<double>(n) + slack;
    int64_t lo = c.at.empty() ? 0 : c.at.back(), hi = total;
    while (hi - lo > 1) {  // share(lo) <= target < share(hi)
      const int64_t mid = lo + (hi - lo) / 2;
      (share(w.below(mid)) <= target ? lo : hi) = mid;
    }
    if (lo > 0 && (c.at.empty() || lo > c.at.back())) c.at.push_back(lo);
  }
  // The largest range's rows and bytes over their means.
  const auto [rows, bytes] = w.below(total);
  double most_rows = 0, most_bytes = 0;
  std::pair<double, double> previous{0, 0};
  for (size_t i = 0; i <= c.at.size(); ++i) {
    const auto now = w.below(i < c.at.size() ? c.at[i] : total);
    most_rows = std::max(most_rows, now.first - previous.first);
    most_bytes = std::max(most_bytes, now.second - previous.second);
    previous = now;
  }
  const auto ranges = static_cast<double>(c.at.size() + 1);
  if (rows > 0) c.rows_skew = most_rows * ranges / rows;
  if (bytes > 0) c.bytes_skew = most_bytes * ranges / bytes;
  return c;
}

// "%.*f" of v, for a note (PyUnicode_FromFormat has no floats).
struct Figure {
  char text[48];
  Figure(double v, int decimals) noexcept {
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
  }
};

// The notes on ranges cut by the sample: what each reads, and where the
// live rows leave pages empty, what equal ranges of pages would have read.
int sample_notes(const BlockSample& s, const PageWeights& w, const BlockCuts& c,
                 double even_skew, Split* out) {
  const auto [rows, bytes] = w.below(s.pages);
  const auto ranges = static_cast<double>(c.at.size() + 1);
  double fullest = 0;
  for (const auto& p : s.live) fullest = std::max(fullest, p.rows);
  const double fill = rows / (fullest * static_cast<double>(s.pages));
  if (even_skew > 1.1) {
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "Live rows fill about %s%% of the table's pages: block ranges cut "
        "where they are, by a sample of %lld of its %lld pages (ranges of "
        "equal pages would read up to %s times the mean).",
        Figure(100 * fill, 0).text, static_cast<long long>(s.probed),
        static_cast<long long>(s.pages), Figure(even_skew, 2).text));
    if (!text) return -1;
    out->notes.push_back(std::move(text));
  }
  Ref text = Ref::steal(PyUnicode_FromFormat(
      "Each block range reads about %s rows and %s bytes of values (the "
      "largest %s and %s times the mean), by a sample of %lld pages.",
      Figure(rows / ranges, 0).text, Figure(bytes / ranges, 0).text,
      Figure(c.rows_skew, 2).text, Figure(c.bytes_skew, 2).text,
      static_cast<long long>(s.probed)));
  if (!text) return -1;
  out->notes.push_back(std::move(text));
  return 0;
}

}  // namespace

int split_blocks(Request& rq, const BlockTables& b, const BlockSample& sample,
                 int64_t parts, Split* out) {
  const int64_t total = pages_of(b);
  const int64_t n = std::min<int64_t>(parts, total);
  if (n < 2) return 0;
  const bool sampled = sample.rows > 0 && sample.pages == total;
  const PageWeights w = sampled ? by_sample(sample) : by_tables(b);
  auto by_rows = [](std::pair<double, double> v) { return v.first; };
  BlockCuts best = cut(w, total, n, by_rows);
  double even_skew = 1;
  if (sampled) {
    // Rows first: bytes weigh in as far as the rows stay even enough.
    // Of the cuts by rows and bytes, each as a share of all, in steps of
    // an eighth, the one whose worse skew is smallest with its rows'
    // within kEvenEnough of the mean (or no worse than by rows alone).
    const auto [rows, bytes] = w.below(total);
    const double rows_bound = std::max(kEvenEnough, best.rows_skew);
    auto worse = [](const BlockCuts& c) {
      return std::max(c.rows_skew, c.bytes_skew);
    };
    for (int eighths = 7; bytes > 0 && eighths >= 0; --eighths) {
      const double a = eighths / 8.0;
      const BlockCuts c = cut(w, total, n, [&](std::pair<double, double> v) {
        return a * v.first / rows + (1 - a) * v.second / bytes;
      });
      if (!c.at.empty() && c.rows_skew <= rows_bound &&
          worse(c) < worse(best)) {
        best = c;
      }
    }
    // What ranges of equal pages (the cuts without a sample) would read.
    PageWeights pages;
    pages.add(total, 1, 0);
    const BlockCuts even = cut(pages, total, n, by_rows);
    double previous = 0;
    for (size_t i = 0; i <= even.at.size(); ++i) {
      const double now = w.below(i < even.at.size() ? even.at[i] : total).first;
      even_skew = std::max(
          even_skew,
          (now - previous) * static_cast<double>(even.at.size() + 1) / rows);
      previous = now;
    }
  }
  const std::vector<int64_t>& cuts = best.at;
  if (cuts.empty()) return 0;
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
  if (sampled && sample_notes(sample, w, best, even_skew, out) < 0) return -1;
  out->stride = false;
  out->predicates = std::move(ranges);
  out->partitions = static_cast<int64_t>(cuts.size()) + 1;
  out->skew = best.rows_skew;
  return 0;
}

}  // namespace vyn::read_plan
