// dialect.h: the planner's names for the SQL layer (compute/sql/dialect.h),
// where the dialects, identifier quoting and literals are.
#pragma once

#include "compute/sql/dialect.h"

namespace vyn::read_plan {

using sql::column_names_fold_case;
using sql::Dialect;
using sql::dialect_of;
using sql::spark_quotes_column;
using Sql = sql::Statement;

}  // namespace vyn::read_plan
