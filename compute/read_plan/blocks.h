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
#pragma once

#include <cstdint>
#include <vector>

#include "compute/read_plan/request.h"
#include "compute/read_plan/split.h"

namespace vyn::read_plan {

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

// Reads the pages and rows of every table a block range reads; one
// statement.  0, or -1 with an error set.
int read_block_tables(Request& rq, BlockTables* out);

// Splits them into about `parts` (more than one) ranges of pages whose
// rows are as even as rows per page (each table's taken as even within
// it) make them.  0, or -1 with an error set; fewer pages than two leave
// out->partitions at 1.
int split_blocks(Request& rq, const BlockTables& b, int64_t parts, Split* out);

}  // namespace vyn::read_plan
