// statistics.h: the column distributions kept by PostgreSQL (pg_stats)
// and MariaDB (mysql.column_stats), read from the rows of the statistics
// statement (statements.h).
#pragma once

#include "compute/read_plan/axis.h"
#include "compute/read_plan/balance.h"
#include "compute/read_plan/dialect.h"

namespace vyn::read_plan {

// Each answers 1 with *d filled, 0 when the row describes no distribution
// the planner can use, or -1 with an error set; std::bad_alloc may escape.

// A pg_stats row: (null_frac, histogram bounds, most common values, their
// frequencies), the values on the number line.
int pg_distribution(PyObject* row, Distribution* d);

// A mysql.table_stats/column_stats row: (cardinality, nulls_ratio,
// hist_type, histogram, min_value, max_value).  *cardinality is the
// table's row count when the row has one, else -1.
int mariadb_distribution(PyObject* row, AxisKind kind, Distribution* d,
                         double* cardinality);

// A statistics row, read once.
struct Statistics {
  bool parsed = false;
  bool usable = false;  // dist describes the column
  Distribution dist;
  double cardinality = -1;  // MariaDB's count of the rows they saw
};

// Reads the statistics row into *st with the dialect's reader, the values
// on a line of `axis`; statistics the planner cannot read are as good as
// none.  0, or -1 with an error set that is no Exception.
int parse_statistics(Dialect d, PyObject* row, AxisKind axis, Statistics* st);

}  // namespace vyn::read_plan
