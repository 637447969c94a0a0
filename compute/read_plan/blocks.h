// blocks.h: block plans for PostgreSQL: ranges of ctid, one per partition,
// cut at page numbers, which a TID range scan reads without an index
// (PostgreSQL 14 and later).
//
// The ranges hold every row once only while no row moves to another
// block (an UPDATE, VACUUM FULL, CLUSTER): a block plan is made only when
// asked for (column="ctid") or inside a read snapshot, where nothing
// moves, and its notes say so.
//
// A range of a table that others inherit from (INHERITS, or a partitioned
// table's partitions, at any depth) reads those pages of each of them as
// well: the plan is sized, cut and estimated over every table it reads.
//
// Rows per page are rarely even: deleted rows leave pages empty until new
// rows fill them, and TOASTed values are not in the pages at all.  So the
// ranges are cut by a sample of the pages' live rows and their values'
// bytes where the sample finds rows, by the statistics' rows per page
// where it finds none.
#pragma once

#include <cstdint>
#include <vector>

#include "compute/read_plan/choice.h"
#include "compute/read_plan/request.h"
#include "compute/read_plan/split.h"

namespace vyn::read_plan {

// One row for the table and each that inherits from it, at any depth:
// (live pages, relpages, reltuples, bytes, oid, whether it is the table
// itself, the oid of the table it is a partition of or NULL, schema, name,
// relkind, its partition bounds as pg_get_expr writes them or NULL, its
// partition strategy where it is partitioned or NULL, and the column it is
// partitioned by where that is one column of its own default ordering and
// collation, or NULL; then whether the session writes bounds as any other
// session reads them back).
Ref tree_statement(Dialect d, PyObject* schema, PyObject* table) noexcept;

// The tables a block range reads: the table and every one that inherits
// from it.
struct BlockTables {
  struct Table {
    int64_t pages;    // the larger of relpages and the live size
    double per_page;  // rows per page of the last ANALYZE; < 0: unknown
  };
  std::vector<Table> tables;  // one a row of the statement, those with pages
  int64_t read = 0;           // tables read, with pages or none
  double rows = -1;           // estimated rows of them all; < 0: unknown
  double bytes = 0;           // their live size
};

// The pages and rows of every table a block range reads, from the rows
// of tree_statement.  0, or -1 with an error set.
int read_block_tables(Request& rq, PyObject* tree_rows, BlockTables* out);

// The physical correlation of the column's values with their order on
// disk, from pg_stats (the hierarchy's, for a parent): 1 with *out set, 0
// where the statistics keep none (never analyzed), -1 with an error set.
// One statement.
int read_key_order(Request& rq, PyObject* column, double* out);

// Live rows and the bytes of their values, page by page: pages probed at
// equal steps across the tables' pages, each probe read by a TID range
// scan of that page in every table, and each standing for the pages
// nearer to it than to any other probe.
struct BlockSample {
  struct Probe {
    int64_t page;
    double rows, bytes;  // live in that page, in every table read
  };
  int64_t pages = 0;           // the pages the probes spread over
  int64_t probed = 0;          // pages probed; 0: no sample
  std::vector<Probe> live;     // the probes that found rows, ascending
  double rows = 0, bytes = 0;  // estimated over all the pages
};

// At most this many pages are probed: for a table of fewer, every page
// (what one count(*) reads, and no more).
constexpr int64_t kBlockProbes = 4096;

// Probes the pages of the tables (the columns give the bytes: each
// value's stored size, which a TOASTed value tells without being read).
// One statement; none for fewer pages than two.  0, or -1 with an error
// set.
int sample_blocks(Request& rq, const std::vector<Column>& columns,
                  const BlockTables& b, BlockSample* out);

// Splits them into about `parts` (more than one) ranges of pages: by the
// sample where it found rows (by its rows, and its bytes as far as the
// rows stay even enough: kEvenEnough), else as even in
// rows as rows per page (each table's taken as even within it) make
// them.  The sample's ranges have notes on what each reads.  0, or -1
// with an error set; fewer pages than two leave out->partitions at 1.
int split_blocks(Request& rq, const BlockTables& b, const BlockSample& sample,
                 int64_t parts, Split* out);

}  // namespace vyn::read_plan
