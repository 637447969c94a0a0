// passes.h: the passes over a column that tell the split where its rows
// fall: NTILE tiles, the counts of ranges, steps along a key's index.  Each
// sends its statements through rq; what they return goes to the pure cuts
// of split.h.
#pragma once

#include <cstdint>
#include <vector>

#include "compute/read_plan/balance.h"
#include "compute/read_plan/request.h"
#include "compute/read_plan/split.h"

namespace vyn::read_plan {

// The rows a pass over the column sorts for `parts` partitions, where the
// table holds more: 2,048 a partition (a cut's place known to about 2% of
// one), fewer at many partitions, so that the sort stays small beside the
// one read of the table every pass makes (65,536 in all, but never fewer
// than 512 a partition, which still place each cut within some 4% of
// one).
double sampled_rows(int64_t parts) noexcept;

// The column's distribution from one NTILE pass (tiles_statement), for a
// split into `parts` partitions of a table estimated at `estimated` rows
// (sampled where far larger than the tiles need).  1 with *d and *total
// (the rows, -1 for a sample) set, 0 where the statement failed or told
// nothing, -1 with an error set.
int tiles(Request& rq, const Range& r, int64_t parts, double estimated,
          Distribution* d, double* total);

// One pass over a column whose MIN and MAX are not known (no index serves
// it, no statistics describe it): its tiles give the distribution and the
// ends as well, r->lo and r->hi (a sample's where the table is far larger
// than the tiles need: the open first and last conditions read past
// them).  1 with *d, *total (the rows, -1 for a sample) and the ends set,
// 0 where the pass told nothing (it failed, or saw no value), -1 with an
// error set.
int tiles_and_ends(Request& rq, Range* r, int64_t parts, double estimated,
                   Distribution* d, double* total);

// The table's rows and those of each range that the cut values make, from
// one pass (count_statement): 1 with *total and *ranges set, 0 where the
// statement failed or gave nothing, -1 with an error set.
int count_ranges(Request& rq, const Range& r, const std::vector<Ref>& cuts,
                 double* total, std::vector<double>* ranges);

// Steps of `step` rows along the key from r's MIN, one statement each,
// until the end of the table, or (within) until a step passes r.hi; the cut
// values go to *values.  0, or -1 with an error set.
int walk(Request& rq, const Range& r, int64_t parts, int64_t step,
         std::vector<Ref>* values, bool within);

}  // namespace vyn::read_plan
