// stage_blocks.cpp: the block ranges stage: a PostgreSQL table read by
// ranges of ctid, where column="ctid" asks for them or a snapshot has no
// column to split.
#include <cmath>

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

// A block plan: ranges of ctid, balanced by live rows (blocks.h), asked for by
// column="ctid" or made inside a snapshot where no column can be split.
Step plan_blocks(PlanState& s, bool asked) {
  Request& rq = s.rq;
  Plan* p = &s.p;
  const PlanNames& pn = plan_names();
  p->column.name = Ref::borrow(pn.ctid);
  p->column.type = Ref::borrow(pn.tid);
  p->column.kind = Kind::kNone;
  p->column.rule = asked ? pn.given : pn.block_ranges;
  p->kind = pn.block;
  p->unique = false;
  // Sized by every table the ranges read (the table's own size alone
  // would leave out those that inherit from it).
  Ref tree = rq.rows(tree_statement(rq.dialect, rq.schema, rq.table));
  if (!tree) return Step::kError;
  // A table partitioned by range or list: block ranges inside each
  // partition, each condition naming its bounds.
  if (!s.part && !rq.where) {
    if (const Step by = children_of(s, tree.get(), true); by != Step::kGoOn) {
      return by;
    }
  }
  BlockTables tables;
  if (read_block_tables(rq, tree.get(), &tables) < 0) return Step::kError;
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
  if (block_note(p, asked) < 0) return Step::kError;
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

}  // namespace

Step block_ranges(PlanState& s) {
  if (s.blocks || (!s.p.column.name && s.snapshot &&
                   facts(s.rq.dialect).block_ranges && !s.o.window.active())) {
    const Step step = plan_blocks(s, s.blocks);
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
