// dialect.h: the one SQL layer of both modules: the dialect of an adapter
// type, identifier quoting and string literals in each dialect's safe form,
// the check of names inserted verbatim, and the statement builder that
// every statement is written with.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "compute/ref.h"

namespace vyn::sql {

// One row of the dialect table each; the adapter types of a dialect are
// those of its database record (compute/jdbc_config/databases.h).
enum class Dialect {
  kPostgres,    // PostgreSQL
  kRedshift,    // Redshift: PostgreSQL's catalog, backslashes in literals
  kMySQL,       // MySQL and MariaDB
  kSnowflake,   // Snowflake
  kSqlServer,   // SQL Server
  kOracle,      // Oracle
  kBigQuery,    // BigQuery
  kDatabricks,  // Databricks
};

// Compares adapter_type (already lower-cased) with the adapter types of the
// dialects from the first up to `last`, in the table's order, as Python's
// == does: 0 and *dialect set, 1 when none is equal, -1 with an error set.
int dialect_of(PyObject* adapter_type, Dialect* dialect,
               Dialect last = Dialect::kDatabricks) noexcept;

// Whether the dialect reads column names without regard to letter case
// (MySQL and MariaDB, SQL Server's default collations, BigQuery,
// Databricks), so that a caller's `ID` names the column `id`.
bool column_names_fold_case(Dialect dialect) noexcept;

// Whether Spark's own quoting of a partition column (its `column` option)
// is right for this name in this dialect; where it is not, the planner
// writes the conditions itself.
bool spark_quotes_column(Dialect dialect, PyObject* column) noexcept;

// Whether a caller's schema, table or column name may be inserted into a
// statement verbatim: one or more parts separated by ".", each a bare word
// (characters for which str.isalnum() is true, "_", and "$" once a letter
// or "_" of the word has been seen: PostgreSQL reads a "$" that does not
// continue an identifier as the start of a dollar-quoted string) or a
// non-empty quoted identifier: "..." with "" inside, `...` with `` inside,
// or [...] with ]] inside.  A "..." or `...` part must also end in the same
// place when a backslash escapes the next character, as it does for "..."
// in MySQL's default mode and for `...` in BigQuery; otherwise the rest of
// the statement would be read as part of the name.  Nowhere may a backtick
// or a backslash stand directly after a non-ASCII character (see
// breaks_out_of_multibyte).  Cannot fail.
bool is_safe_name(PyObject* name) noexcept;

// Whether the name, quoted as an identifier of the dialect, puts a backtick
// directly after a non-ASCII character: MySQL and MariaDB read the
// statement in the session's client character set, and in gbk, big5, sjis
// or cp932 the last byte of a character's UTF-8 form can start a character
// that takes the backtick with it, which leaves the identifier open or
// closes it early.  Such a name is safe only in a session whose client
// character set is UTF-8.  False for the other dialects.  Cannot fail.
bool breaks_out_of_multibyte(Dialect dialect, PyObject* name) noexcept;

// The forms of a typed literal (a date, a timestamp without and with its
// offset), spelled as the dialect spells them.
enum class Typed { kDate, kNaive, kAware };

// The operators of the statements.  PostgreSQL resolves an operator on the
// search path as it resolves a function: an exact match in a schema listed
// before pg_catalog wins, and even with pg_catalog searched first a
// planted operator that matches the operands better (float4 >= int4, which
// pg_catalog answers through a cast) is taken.  So on PostgreSQL each is
// written OPERATOR(pg_catalog.op), elsewhere as it is; either way with a
// blank on each side.
enum class Op : unsigned char { kEq, kNe, kLt, kLe, kGt, kGe };

// An operator inside fixed text written for PostgreSQL only (there also
// arithmetic), in the form an Op takes there.
#define VYN_PG_OP_OPEN " OPERATOR(pg_catalog."
#define VYN_PG_OP_CLOSE ") "
#define VYN_PG_OP(symbol) VYN_PG_OP_OPEN symbol VYN_PG_OP_CLOSE

// One piece of a statement.
struct Piece {
  enum class Kind : unsigned char {
    kText,      // fixed ASCII text
    kVerbatim,  // a name inserted as it is
    kIdent,     // a quoted identifier
    kString,    // a string literal of object (+ "." + object2 when set)
    kTyped,     // a typed literal of the ASCII str object
    kOperator,  // the operator op
    kValue,     // a string literal of a column's value (str object)
  };
  Kind kind = Kind::kText;
  Typed typed = Typed::kDate;
  Op op = Op::kEq;
  const char* text = nullptr;
  PyObject* object = nullptr;   // a str, borrowed
  PyObject* object2 = nullptr;  // a str, borrowed
};

// A statement built step by step.  Each step appends; a step that fails
// sets the Python error, and build() then answers null.  Fixed text is
// ASCII of static lifetime; the strs given are borrowed and must live
// until build().
class Statement {
 public:
  explicit Statement(Dialect dialect) noexcept : dialect_(dialect) {}

  Statement& text(const char* fixed) noexcept {
    return add({.kind = Piece::Kind::kText, .text = fixed});
  }
  Statement& ident(PyObject* name) noexcept {
    return add({.kind = Piece::Kind::kIdent, .object = name});
  }
  Statement& table(PyObject* schema, PyObject* table) noexcept {
    return ident(schema).text(".").ident(table);
  }
  Statement& string(PyObject* value) noexcept {
    return add({.kind = Piece::Kind::kString, .object = value});
  }
  // One literal of a "." b, as PostgreSQL's regclass cast reads it.
  Statement& string(PyObject* a, PyObject* b) noexcept {
    return add({.kind = Piece::Kind::kString, .object = a, .object2 = b});
  }
  // A string literal of a value read from a column, to compare with that
  // column: the column's collation decides.  MySQL's form is coercible
  // (_utf8mb4 X'...' where string() writes CONVERT(X'...' USING utf8mb4),
  // whose collation would be as strong as the column's and, on a column of
  // another character set, win); elsewhere as string().
  Statement& literal(PyObject* value) noexcept {
    return add({.kind = Piece::Kind::kValue, .object = value});
  }
  // A caller's name inserted as it is, checked first (is_safe_name).
  Statement& verbatim(PyObject* name) noexcept {
    return add({.kind = Piece::Kind::kVerbatim, .object = name});
  }
  Statement& op(Op o) noexcept {
    return add({.kind = Piece::Kind::kOperator, .op = o});
  }
  // A statement this code built itself, as it is (a subquery).
  Statement& statement(PyObject* built) noexcept { return verbatim(built); }
  // The ASCII digits of an int (its repr), written as they are.
  Statement& number(Ref digits) noexcept;
  // A typed literal of the ASCII text of a date or timestamp.
  Statement& typed(Typed form, Ref text) noexcept;
  // (number() and typed() given null: an error is set, and the statement
  // fails.)

  Ref build() noexcept;

 private:
  Statement& add(const Piece& piece) noexcept {
    if (!failed_ && count_ < kInPlace && more_.empty()) {
      std::construct_at(in_place_ + count_++, piece);
      return *this;
    }
    return add_more(piece);
  }
  // add() past the pieces in place: all of them move to more_.
  Statement& add_more(const Piece& piece) noexcept;
  // add(piece) of the str s, which the statement keeps until it is built.
  Statement& add_held(Ref s, Piece piece) noexcept;

  Dialect dialect_;
  bool failed_ = false;
  // The pieces: in place while they fit (most statements), all of them in
  // more_ once they do not, so that a short statement allocates nothing.
  static constexpr size_t kInPlace = 16;
  union {  // left unwritten: only the first count_ hold pieces
    Piece in_place_[kInPlace];
  };
  size_t count_ = 0;  // in in_place_; unused once more_ holds them
  std::vector<Piece> more_;
  std::vector<Ref> held_;  // the strs made for number() and typed()
};

}  // namespace vyn::sql
