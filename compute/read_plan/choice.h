// choice.h: which column a plan splits on: the kinds of values a type
// holds, and the rules that pick a column from the table's listing.
#pragma once

#include <vector>

#include "compute/ref.h"

namespace vyn::read_plan {

struct Request;

// kKey: values that an index orders but the planner cannot place on its
// number line (text in its collation, uuid, decimal); split by cuts that
// the server returns, kept as its values (stage_keys.cpp).
enum class Kind { kNone, kInteger, kDate, kTimestamp, kKey };

// How a key's values are written into a condition.
enum class KeyForm { kText, kNumber, kUuid };

struct Column {
  Ref name;  // as the listing gives it
  Ref type;
  Kind kind = Kind::kNone;
  bool aware = false;        // a timestamp with time zone
  bool computed = false;     // computed on each read (PostgreSQL 18's
                             // virtual generated column): no statistics,
                             // no index
  PyObject* rule = nullptr;  // interned; why it was chosen
  Ref load_type;             // the type Spark's load is decided by: the full
                             // declaration where the listing gives one (MySQL's
                             // COLUMN_TYPE), else the base type, else the type

  KeyForm key = KeyForm::kText;  // of a kKey column
};

// The (name, type[, base type[, computed[, full type]]]) rows of the
// column listing; the kind is read from the base type where a row has one
// (None: no kind), else from the type; a column is computed where the
// fourth cell is True.
// -1 with an error set; std::bad_alloc may escape.
int read_listing(PyObject* rows, std::vector<Column>* out);

// Passes over the columns whose names the session cannot take quoted
// (Request::quotable), as over a type that cannot be split: such a column
// is never chosen.  0, or -1 with an error set.
int pass_over_unquotable(Request& rq, std::vector<Column>* columns) noexcept;

// An index that serves a range condition on its leading column.
enum class IndexRank { kPrimaryKey, kUnique, kOther, kNone };

struct Index {
  Ref column;  // the leading column, as the catalog gives it
  IndexRank rank = IndexRank::kOther;
  bool single = false;  // the index has no other key column
};

// The rows of index_statement (or of key_statement, a single-column
// primary key being one row) into *out.  -1 with an error set.
int read_indexes(PyObject* rows, bool key_rows, std::vector<Index>* out);

// What the indexes say of one column: the best rank of an index it leads,
// and whether its values are unique (it alone keys a primary key or a
// unique index).
IndexRank index_rank(const std::vector<Index>& indexes, PyObject* name,
                     bool* unique) noexcept;

// The column chosen when none is given: the leading column of the primary
// key, then of a unique index, then of any other index (each an index that
// serves range conditions on it), then the rules of
// compute/catalog/column_rules.h over the unindexed columns; among
// several indexes of one rank, those rules decide, and a key (kKey) only
// where no integer, date or timestamp leads one; a key no index serves is
// never chosen; computed columns only when no other column serves.  A
// column whose type cannot be split is passed over.  1 with *out set, 0 for
// none, -1 with an error.
int choose_column(const std::vector<Column>& columns,
                  const std::vector<Index>& indexes, Column* out) noexcept;

// Whether name is exactly key (both str).
bool same_name(PyObject* name, PyObject* key) noexcept;

// Whether name.lower() == key.lower() (both str): 1, 0 or -1.
int same_name_in_any_case(PyObject* name, PyObject* key) noexcept;

}  // namespace vyn::read_plan
