// stage_blocks.cpp: the block ranges stage: a PostgreSQL table read by
// ranges of ctid, where column="ctid" asks for them, a snapshot has no
// column to split, or in a snapshot key ranges would read more than one
// scan of the table.
#include <cmath>
#include <cstdio>

#include "compute/read_plan/blocks.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"

namespace vyn::read_plan {

int block_note(Plan* p, bool asked) {
  return note(p,
              PyUnicode_FromString(
                  p->session == nullptr ? "Read by block ranges (ctid): every "
                                          "row once only while no row "
                                          "moves to another block (UPDATE, "
                                          "VACUUM FULL, CLUSTER); inside "
                                          "read_snapshot() none does."
                  : asked ? "Read by block ranges (ctid) in the read snapshot, "
                            "where no "
                            "row moves."
                          : "No column can be split: read by block ranges "
                            "(ctid) in the "
                            "read snapshot, where no row moves."));
}

namespace {

// Measured on PostgreSQL 15 (bench/read_cost_bench.py), the reads of all
// partitions against one scan: key ranges over an index cost 1.01-1.05
// times its time (1.2-1.3 its buffers, the index's own pages) where the
// rows lie in key order and there are 64 partitions or more, but 1.2-1.8
// at 2 to 32 partitions, and 1.6-2.2 (1.8-3.6 the buffers) already at a
// correlation of 0.98-0.995: each heap page is read again for every range
// whose rows it holds.  Block ranges cost one scan whatever the order.
constexpr double kInKeyOrder = 0.999;
constexpr int64_t kFewestKeyRanges = 64;
// Ranges are cut at whole pages: at fewer pages than this a range, one
// page more or less would leave them more than 1.25 times the mean apart.
constexpr int64_t kPagesPerRange = 4;

// A block plan: ranges of ctid, balanced by live rows (blocks.h), asked for by
// column="ctid" or made inside a snapshot where no column can be split or
// key ranges would cost more (`why`, the note that says so; null for none).
// The tables block ranges read: the table and every table under it, in
// tree_statement's rows (kept for children_of) and as their pages.  0 or -1.
int read_tree(Request& rq, Ref* tree, BlockTables* tables) {
  *tree = rq.rows(tree_statement(rq.dialect, rq.schema, rq.table));
  if (!*tree) return -1;
  return read_block_tables(rq, tree->get(), tables);
}

Step plan_blocks(PlanState& s, bool asked, PyObject* tree,
                 const BlockTables& tables, Ref why) {
  Request& rq = s.rq;
  Plan* p = &s.p;
  const PlanNames& pn = plan_names();
  p->column.name = Ref::borrow(pn.ctid);
  p->column.type = Ref::borrow(pn.tid);
  p->column.kind = Kind::kNone;
  p->column.rule = asked ? pn.given : pn.block_ranges;
  p->column.computed = false;
  p->column.aware = false;
  p->kind = pn.block;
  p->index = IndexRank::kNone;
  p->unique = false;
  // A table partitioned by range or list: block ranges inside each
  // partition, each condition naming its bounds.
  // The note that chose block ranges comes first there too.
  bool told = false;
  if (!s.part && !rq.where && tables.read > 1) {
    if (why) {
      p->notes.push_back(std::move(why));
      told = true;
    }
    if (const Step by = children_of(s, tree, true); by != Step::kGoOn) {
      return by;
    }
  }
  // Where the live rows are, and how many there are now (the statistics
  // can be far behind a large DELETE).
  BlockSample sample;
  if (sample_blocks(rq, s.columns, tables, &sample) < 0) return Step::kError;
  const double rows = sample.rows > 0 ? sample.rows : tables.rows;
  if (rows >= 0) {
    p->estimated_rows = Ref::steal(PyLong_FromDouble(std::round(rows)));
    if (!p->estimated_rows) return Step::kError;
  }
  const int64_t parts = partitions_for(s.o, rows, tables.bytes);
  if (parts == 1) return Step::kDone;
  Split split;
  if (split_blocks(rq, tables, sample, parts, &split) < 0) {
    return Step::kError;
  }
  if (split.partitions == 1) return Step::kDone;
  p->method = pn.predicates;
  p->num_partitions = split.partitions;
  p->predicates = std::move(split.predicates);
  p->estimated_skew = split.skew;
  if (why) {
    p->notes.push_back(std::move(why));
  } else if (!told && block_note(p, asked) < 0) {
    return Step::kError;
  }
  for (Ref& text : split.notes) p->notes.push_back(std::move(text));
  if (const long long heirs = tables.read - 1; heirs > 0) {
    if (note(p, heirs == 1
                    ? PyUnicode_FromFormat(
                          "Block ranges of %U.%U read those of the table that "
                          "inherits from it too: sized, cut and estimated by "
                          "the pages and rows of both.",
                          rq.schema, rq.table)
                    : PyUnicode_FromFormat(
                          "Block ranges of %U.%U read those of the %lld "
                          "tables that inherit from it too: sized, cut and "
                          "estimated by the pages and rows of all %lld.",
                          rq.schema, rq.table, heirs, heirs + 1)) < 0) {
      return Step::kError;
    }
  }
  return Step::kDone;
}

// In a snapshot, where block ranges hold every row once, a whole read by
// the column the rules chose (never one given) is by block ranges unless
// key ranges over its index read about one scan too: the catalog's
// correlation of the column at least kInKeyOrder, and kFewestKeyRanges
// partitions or more.  Enough pages a range come first.  Two statements
// (the pages, the correlation); kGoOn keeps the column.
Step choose_by_cost(PlanState& s) {
  Request& rq = s.rq;
  Plan* p = &s.p;
  Ref tree;
  BlockTables tables;
  if (read_tree(rq, &tree, &tables) < 0) return Step::kError;
  int64_t pages = 0;
  for (const BlockTables::Table& t : tables.tables) pages += t.pages;
  const int64_t parts = partitions_for(s.o, tables.rows, tables.bytes);
  if (parts < 2 || pages < kPagesPerRange * parts) return Step::kGoOn;
  PyObject* column = p->column.name.get();
  Ref why;
  if (p->index == IndexRank::kNone) {
    why = Ref::steal(PyUnicode_FromFormat(
        "Read by block ranges (ctid) in the read snapshot, where no row "
        "moves: column %R has no index, and each of %lld ranges of it would "
        "scan the table's %lld pages.",
        column, static_cast<long long>(parts), static_cast<long long>(pages)));
  } else {
    double order = 0;
    const int known = read_key_order(rq, column, &order);
    if (known < 0) return Step::kError;
    char figure[32], least[32];
    std::snprintf(figure, sizeof figure, "%.3f", order);
    std::snprintf(least, sizeof least, "%.3f", kInKeyOrder);
    if (known && std::fabs(order) >= kInKeyOrder && parts >= kFewestKeyRanges) {
      return note(p, PyUnicode_FromFormat(
                         "Key ranges of column %R read about one scan: its "
                         "rows lie in its order on disk (correlation %s in "
                         "pg_stats, %lld pages; block ranges are chosen "
                         "below %s or at fewer than %lld partitions).",
                         column, figure, static_cast<long long>(pages), least,
                         static_cast<long long>(kFewestKeyRanges))) < 0
                 ? Step::kError
                 : Step::kGoOn;
    }
    why = Ref::steal(
        !known ? PyUnicode_FromFormat(
                     "Read by block ranges (ctid) in the read snapshot, where "
                     "no row moves: no statistics of column %R say how its "
                     "rows lie on disk (run ANALYZE on %U.%U), and key ranges "
                     "over its index read the table's %lld pages once for each "
                     "range whose rows they hold.",
                     column, rq.schema, rq.table, static_cast<long long>(pages))
        : std::fabs(order) < kInKeyOrder
            ? PyUnicode_FromFormat(
                  "Read by block ranges (ctid) in the read snapshot, where no "
                  "row moves: the rows lie on disk in another order than "
                  "that of column %R (correlation %s in pg_stats, below %s; "
                  "%lld pages), so key ranges over its index would read "
                  "those pages once for each range whose rows they hold.",
                  column, figure, least, static_cast<long long>(pages))
            : PyUnicode_FromFormat(
                  "Read by block ranges (ctid) in the read snapshot, where no "
                  "row moves: at %lld partitions (fewer than %lld) key ranges "
                  "of column %R read more than one scan even in its order on "
                  "disk (correlation %s in pg_stats, %lld pages).",
                  static_cast<long long>(parts),
                  static_cast<long long>(kFewestKeyRanges), column, figure,
                  static_cast<long long>(pages)));
  }
  if (!why) return Step::kError;
  return plan_blocks(s, false, tree.get(), tables, std::move(why));
}

}  // namespace

Step block_ranges(PlanState& s) {
  const Request& rq = s.rq;
  if (!s.blocks && s.p.column.name && s.snapshot &&
      facts(rq.dialect).block_ranges &&
      facts(rq.dialect).snapshot == SnapshotKind::kExport &&
      !s.o.window.active() && !rq.where &&
      s.p.column.rule != plan_names().given) {
    return choose_by_cost(s);
  }
  if (s.blocks || (!s.p.column.name && s.snapshot &&
                   facts(s.rq.dialect).block_ranges && !s.o.window.active())) {
    // Sized by every table the ranges read (the table's own size alone
    // would leave out those that inherit from it).
    Ref tree;
    BlockTables tables;
    if (read_tree(s.rq, &tree, &tables) < 0) return Step::kError;
    const Step step = plan_blocks(s, s.blocks, tree.get(), tables, Ref());
    // Cut by pages, sized by the rows `where` selects.
    if (step != Step::kDone || !s.rq.where) return step;
    if (count_inside(s) < 0 || (s.size.rows >= 0 && !s.set_rows(s.size.rows))) {
      return Step::kError;
    }
    return step;
  }
  return Step::kGoOn;
}

}  // namespace vyn::read_plan
