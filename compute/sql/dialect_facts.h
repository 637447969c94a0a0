// dialect_facts.h: what the planners know of each dialect besides its SQL:
// the statistics it keeps, the passes it can take along an index, its kind
// of read snapshot, block ranges and a catalog; one row per dialect, in the
// enum's order.  The stages ask the row; the statements (their text) stay
// with the statements.
#pragma once

#include <cstddef>
#include <iterator>

#include "compute/sql/dialect.h"

namespace vyn::sql {

// The column statistics a database keeps where the planner can read them.
enum class Kept : unsigned char {
  kNone,
  // pg_stats (histogram bounds, most common values); pg_class counts the
  // rows of the last ANALYZE.
  kPgStats,
  // MariaDB's mysql.column_stats, with the count of the rows they saw;
  // never refreshed by writes, only by ANALYZE TABLE ... PERSISTENT.
  kColumnStats,
};

// How a read snapshot keeps the table as it was for every partition.
enum class SnapshotKind : unsigned char {
  kNone,
  kExport,  // an exported snapshot each partition's session joins
  kLock,    // LOCK TABLES ... READ, held until the snapshot ends
};

struct Facts {
  Dialect dialect;  // the row's own, checked against its place
  Kept statistics = Kept::kNone;
  // The passes along the column: NTILE tiles, counts of ranges, steps
  // along a key's index, a window's count, and a statement read as a
  // subquery.
  bool counts_along_index = false;
  SnapshotKind snapshot = SnapshotKind::kNone;
  bool block_ranges = false;  // ranges of ctid, balanced by pages
  bool catalog = false;       // the partitioning side's catalog and key queries
  // The size statement's row count reads 0, not unknown, until the first
  // ANALYZE (PostgreSQL before 14).
  bool zero_rows_until_analyzed = false;
};

inline constexpr Facts kFacts[] = {
    {.dialect = Dialect::kPostgres,
     .statistics = Kept::kPgStats,
     .counts_along_index = true,
     .snapshot = SnapshotKind::kExport,
     .block_ranges = true,
     .catalog = true,
     .zero_rows_until_analyzed = true},
    {.dialect = Dialect::kRedshift, .catalog = true},
    {.dialect = Dialect::kMySQL,
     .statistics = Kept::kColumnStats,
     .counts_along_index = true,
     .snapshot = SnapshotKind::kLock,
     .catalog = true},
    {.dialect = Dialect::kSnowflake},
    {.dialect = Dialect::kSqlServer},
    {.dialect = Dialect::kOracle},
    {.dialect = Dialect::kBigQuery},
    {.dialect = Dialect::kDatabricks},
};
static_assert(std::size(kFacts) ==
                  static_cast<std::size_t>(Dialect::kDatabricks) + 1,
              "one row of facts per dialect");

constexpr bool facts_in_order() noexcept {
  for (std::size_t i = 0; i < std::size(kFacts); ++i) {
    if (static_cast<std::size_t>(kFacts[i].dialect) != i) return false;
  }
  return true;
}
static_assert(facts_in_order(), "the rows of facts follow the enum's order");

constexpr const Facts& facts(Dialect d) noexcept {
  return kFacts[static_cast<std::size_t>(d)];
}

// The dialects with a catalog come first, so that finding an adapter
// type's catalog dialect compares it with their adapter types only
// (dialect_of's `last`, kLastWithCatalog).
constexpr bool catalogs_first() noexcept {
  bool without = false;
  for (const Facts& f : kFacts) {
    if (f.catalog && without) return false;
    without = without || !f.catalog;
  }
  return kFacts[0].catalog;
}
static_assert(catalogs_first(),
              "the dialects with a catalog come first in the enum");

constexpr Dialect last_with_catalog() noexcept {
  std::size_t n = 0;
  while (n < std::size(kFacts) && kFacts[n].catalog) ++n;
  return kFacts[n - 1].dialect;
}
inline constexpr Dialect kLastWithCatalog = last_with_catalog();

}  // namespace vyn::sql
