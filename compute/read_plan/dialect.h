// dialect.h: the planner's names for the SQL layer (compute/sql/dialect.h),
// where the dialects, identifier quoting and literals are, and the row of
// each dialect's planner facts (compute/sql/dialect_facts.h).
#pragma once

#include "compute/sql/dialect.h"
#include "compute/sql/dialect_facts.h"

namespace vyn::read_plan {

using sql::column_names_fold_case;
using sql::Dialect;
using sql::dialect_of;
using sql::facts;
using sql::Kept;
using sql::SnapshotKind;
using sql::spark_quotes_column;
using Sql = sql::Statement;

}  // namespace vyn::read_plan
