// blocks.h: block plans for PostgreSQL: ranges of ctid, one per partition,
// cut at page numbers, which a TID range scan reads without an index
// (PostgreSQL 14 and later).
//
// The ranges hold every row once only while no row moves to another
// block (an UPDATE, VACUUM FULL, CLUSTER): a block plan is made only when
// asked for (column="ctid") or inside a read snapshot, where nothing
// moves, and its notes say so.
#pragma once

#include <cstdint>

#include "compute/read_plan/split.h"

namespace vyn::read_plan {

// Splits the table into about `parts` (more than one) ranges of pages,
// sized by the larger of pg_class.relpages and the live size; one
// statement.  0, or -1 with an error set; a table of fewer pages than two
// leaves out->partitions at 1.
int split_blocks(Request& rq, int64_t parts, Split* out);

}  // namespace vyn::read_plan
