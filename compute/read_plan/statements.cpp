// statements.cpp: statement text by dialect.
#include "compute/read_plan/statements.h"

#include "compute/read_plan/axis.h"

namespace vyn::read_plan {
namespace {

// The literal of a column value: an int, a datetime.date or a
// datetime.datetime (a typed literal; an aware one keeps its offset).
Sql& value(Sql& sql, PyObject* v) noexcept {
  if (PyLong_Check(v) && !PyBool_Check(v)) {
    return sql.number(Ref::steal(PyLong_Type.tp_repr(v)));
  }
  TemporalText t;
  const int temporal = temporal_text(v, &t);
  if (temporal <= 0) {
    if (temporal == 0) {
      PyErr_Format(PyExc_TypeError,
                   "cannot write a %.200s value into a partition condition",
                   Py_TYPE(v)->tp_name);
    }
    return sql.number(Ref());  // fails the statement
  }
  const sql::Typed form = t.form == TemporalForm::kDate    ? sql::Typed::kDate
                          : t.form == TemporalForm::kNaive ? sql::Typed::kNaive
                                                           : sql::Typed::kAware;
  return sql.typed(form, Ref::steal(PyUnicode_FromStringAndSize(
                             t.text, static_cast<Py_ssize_t>(t.length))));
}

// The literal of a key's value: a str (PostgreSQL's text of any key;
// MySQL's text and uuids), or a number as the MySQL driver loads it (an
// int, a Decimal), written by its digits, which are checked.
Sql& key_value(Sql& sql, Dialect d, KeyForm form, PyObject* v) noexcept {
  const bool pg = d == Dialect::kPostgres;
  if (PyUnicode_Check(v) && (pg || form != KeyForm::kNumber)) {
    sql.literal(v);
    if (pg && form != KeyForm::kText) {
      sql.text(form == KeyForm::kUuid ? "::pg_catalog.uuid"
                                      : "::pg_catalog.numeric");
    }
    return sql;
  }
  Ref digits = PyBool_Check(v) ? Ref() : Ref::steal(PyObject_Str(v));
  Py_ssize_t n = 0;
  const char* text =
      digits ? PyUnicode_AsUTF8AndSize(digits.get(), &n) : nullptr;
  // -?[0-9]+(.[0-9]+)?
  Py_ssize_t i = text != nullptr && n > 0 && text[0] == '-' ? 1 : 0;
  const Py_ssize_t start = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  bool ok = text != nullptr && i > start;
  if (ok && i < n && text[i] == '.') {
    const Py_ssize_t point = ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    ok = i > point;
  }
  if (!ok || i != n) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError,
                   "cannot write a %.200s value into a partition condition",
                   Py_TYPE(v)->tp_name);
    }
    return sql.number(Ref());  // fails the statement
  }
  return sql.number(std::move(digits));
}

// The share of the rows a sampled pass keeps, as a number's text; null
// for all of them (or with an error set).
Ref share_text(double fraction) noexcept {
  if (!(fraction < 1)) return {};
  Ref f = Ref::steal(PyFloat_FromDouble(fraction));
  return f ? Ref::steal(PyObject_Repr(f.get())) : Ref();
}

// WHERE n.nspname = <schema> AND c.relname = <table>: PostgreSQL names
// compared as literals (a regclass cast would parse them as SQL names).
Sql& pg_relation_is(Sql& sql, PyObject* schema, PyObject* table) noexcept {
  return sql.text(" WHERE n.nspname" VYN_PG_OP("="))
      .string(schema)
      .text(" AND c.relname" VYN_PG_OP("="))
      .string(table);
}

// The indexes of a table (i), the table (c) in its schema (n), each
// index's own pg_class row (ic) and its access method (am).
constexpr char kPgIndexes[] =
    " FROM pg_catalog.pg_index i"
    " JOIN pg_catalog.pg_class c ON c.oid" VYN_PG_OP("=") "i.indrelid"
    " JOIN pg_catalog.pg_namespace n"
    " ON n.oid" VYN_PG_OP("=") "c.relnamespace"
    " JOIN pg_catalog.pg_class ic"
    " ON ic.oid" VYN_PG_OP("=") "i.indexrelid"
    " JOIN pg_catalog.pg_am am ON am.oid" VYN_PG_OP("=") "ic.relam";

constexpr char kPgClass[] =
    " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
    " ON n.oid" VYN_PG_OP("=") "c.relnamespace";

// How PostgreSQL reads statistics of a column whose values look like
// `like`: the array type of the bounds, and an element v's place on the
// number line (axis.h).
struct PgAxis {
  const char* array_type;
  const char* place;
  const char* finite;
};

PgAxis pg_axis(PyObject* like) noexcept {
  TemporalText text;
  const int temporal = temporal_text(like, &text);
  if (temporal < 0) PyErr_Clear();
  if (temporal <= 0) return {"pg_catalog.int8[]", "v", "true"};
  if (text.form == TemporalForm::kDate) {
    return {"pg_catalog.date[]",
            "v" VYN_PG_OP("-") "pg_catalog.date '1970-01-01'",
            "pg_catalog.isfinite(v)"};
  }
  // EXTRACT is grammar, which calls pg_catalog's function by itself.
  return {text.form == TemporalForm::kAware ? "pg_catalog.timestamptz[]"
                                            : "pg_catalog.timestamp[]",
          "(extract(epoch FROM v)" VYN_PG_OP("*") "1000000)::pg_catalog.int8",
          "pg_catalog.isfinite(v)"};
}

// Dates and timestamps the Python drivers cannot load: PostgreSQL's
// infinities and its values before year 1 or after 9999 (Python's range;
// a day inside it, for a timestamp with time zone that the session's zone
// shows a day off), MySQL's zero dates (which sort first).  MIN, MAX and
// the steps look past them; the first and last conditions still take
// them.
Sql& loadable_only(Sql& sql, Dialect d, PyObject* column, bool temporal,
                   const char* joiner) noexcept {
  if (!temporal) return sql;
  if (d == Dialect::kPostgres) {
    return sql.text(joiner)
        .ident(column)
        .op(sql::Op::kGe)
        .text("'0001-01-02' AND ")
        .ident(column)
        .op(sql::Op::kLt)
        .text("'9999-12-31'");
  }
  if (d == Dialect::kMySQL) {
    return sql.text(joiner).ident(column).op(sql::Op::kGt).text("'0000-00-00'");
  }
  return sql;
}

}  // namespace

Ref columns_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  Sql sql(d);
  switch (d) {
    case Dialect::kPostgres:
      // The type as declared, and the type its values are of: a domain's
      // base type, through domains over domains, where that is one of
      // PostgreSQL's own (NULL for an enum, a composite, an extension's);
      // then whether it is computed on each read (a virtual generated
      // column, PostgreSQL 18; attgenerated is there from 12 on).
      sql.text(
          "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod),"
          " (WITH RECURSIVE d(id, mod) AS (SELECT a.atttypid, a.atttypmod"
          " UNION ALL SELECT t.typbasetype, t.typtypmod"
          " FROM pg_catalog.pg_type t JOIN d ON t.oid" VYN_PG_OP("=") "d.id"
          " WHERE t.typtype" VYN_PG_OP("=") "'d')"
          " SELECT pg_catalog.format_type(d.id, d.mod) FROM d"
          " JOIN pg_catalog.pg_type b ON b.oid" VYN_PG_OP("=") "d.id"
          " JOIN pg_catalog.pg_namespace bn"
          " ON bn.oid" VYN_PG_OP("=") "b.typnamespace"
          " WHERE b.typtype" VYN_PG_OP("<>") "'d'"
          " AND bn.nspname" VYN_PG_OP("=") "'pg_catalog'),"
          " a.attgenerated" VYN_PG_OP("=") "'v'"
          " FROM pg_catalog.pg_attribute a"
          " JOIN pg_catalog.pg_class c ON c.oid" VYN_PG_OP("=") "a.attrelid"
          " JOIN pg_catalog.pg_namespace n"
          " ON n.oid" VYN_PG_OP("=") "c.relnamespace");
      return pg_relation_is(sql, schema, table)
          .text(" AND a.attnum" VYN_PG_OP(">") "0")
          .text(" AND NOT a.attisdropped ORDER BY a.attnum")
          .build();
    case Dialect::kOracle:
      return sql
          .text(
              "SELECT COLUMN_NAME, DATA_TYPE FROM ALL_TAB_COLUMNS"
              " WHERE OWNER = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .text(" ORDER BY COLUMN_ID")
          .build();
    case Dialect::kMySQL:
      // The type in full as well (COLUMN_TYPE: precision, length,
      // unsigned), which decides how Spark loads the column.
      return sql
          .text(
              "SELECT COLUMN_NAME, DATA_TYPE, DATA_TYPE, 0, COLUMN_TYPE"
              " FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .text(" ORDER BY ORDINAL_POSITION")
          .build();
    case Dialect::kBigQuery:
      return sql.text("SELECT column_name, data_type FROM ")
          .ident(schema)
          .text(".INFORMATION_SCHEMA.COLUMNS WHERE table_name = ")
          .string(table)
          .text(" ORDER BY ordinal_position")
          .build();
    default:
      return sql
          .text(
              "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS"
              " WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .text(" ORDER BY ORDINAL_POSITION")
          .build();
  }
}

Ref key_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  Sql sql(d);
  switch (d) {
    case Dialect::kPostgres:
      sql.text(
          "SELECT a.attname FROM pg_catalog.pg_index i"
          " JOIN pg_catalog.pg_class c ON c.oid" VYN_PG_OP("=") "i.indrelid"
          " JOIN pg_catalog.pg_namespace n"
          " ON n.oid" VYN_PG_OP("=") "c.relnamespace"
          " JOIN pg_catalog.pg_attribute a"
          " ON a.attrelid" VYN_PG_OP("=") "c.oid"
          " AND a.attnum" VYN_PG_OP("=") "ANY(i.indkey)");
      return pg_relation_is(sql, schema, table)
          .text(" AND i.indisprimary")
          .build();
    case Dialect::kMySQL:
      return sql
          .text(
              "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE"
              " WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .text(" AND CONSTRAINT_NAME = 'PRIMARY'")
          .build();
    case Dialect::kOracle:
      return sql
          .text(
              "SELECT k.COLUMN_NAME FROM ALL_CONSTRAINTS c"
              " JOIN ALL_CONS_COLUMNS k ON k.OWNER = c.OWNER"
              " AND k.CONSTRAINT_NAME = c.CONSTRAINT_NAME"
              " WHERE c.CONSTRAINT_TYPE = 'P' AND c.OWNER = ")
          .string(schema)
          .text(" AND c.TABLE_NAME = ")
          .string(table)
          .build();
    case Dialect::kBigQuery:
      sql.text("SELECT k.column_name FROM ")
          .ident(schema)
          .text(".INFORMATION_SCHEMA.TABLE_CONSTRAINTS t JOIN ")
          .ident(schema);
      return sql
          .text(
              ".INFORMATION_SCHEMA.KEY_COLUMN_USAGE k"
              " ON k.constraint_name = t.constraint_name"
              " WHERE t.constraint_type = 'PRIMARY KEY' AND t.table_name = ")
          .string(table)
          .build();
    case Dialect::kSnowflake:
      return {};  // no KEY_COLUMN_USAGE view; SHOW PRIMARY KEYS is no query
    default:
      return sql
          .text(
              "SELECT k.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS t"
              " JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k"
              " ON k.CONSTRAINT_SCHEMA = t.CONSTRAINT_SCHEMA"
              " AND k.CONSTRAINT_NAME = t.CONSTRAINT_NAME"
              " AND k.TABLE_NAME = t.TABLE_NAME"
              " WHERE t.CONSTRAINT_TYPE = 'PRIMARY KEY' AND t.TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND t.TABLE_NAME = ")
          .string(table)
          .build();
  }
}

Ref index_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  Sql sql(d);
  switch (d) {
    case Dialect::kPostgres:
      // B-tree indexes only (hash, GIN and GiST serve no range condition on
      // a number or a time), valid and not partial, led by a column (not
      // an expression).
      sql.text(
             "SELECT a.attname, CASE WHEN i.indisprimary THEN 0"
             " WHEN i.indisunique THEN 1 ELSE 2 END, i.indnkeyatts")
          .text(kPgIndexes)
          .text(
              " JOIN pg_catalog.pg_attribute a"
          " ON a.attrelid" VYN_PG_OP("=") "c.oid"
          " AND a.attnum" VYN_PG_OP("=") "i.indkey[0]");
      return pg_relation_is(sql, schema, table)
          .text(
              " AND i.indisvalid AND i.indpred IS NULL"
              " AND am.amname" VYN_PG_OP("=") "'btree' ORDER BY 2, 3")
          .build();
    case Dialect::kMySQL:
      // One row per index: its leading column, its kind, its columns.
      return sql
          .text(
              "SELECT MAX(CASE WHEN SEQ_IN_INDEX = 1 THEN COLUMN_NAME END),"
              " CASE WHEN INDEX_NAME = 'PRIMARY' THEN 0"
              " WHEN MIN(NON_UNIQUE) = 0 THEN 1 ELSE 2 END, MAX(SEQ_IN_INDEX)"
              " FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .text(" AND INDEX_TYPE = 'BTREE' GROUP BY INDEX_NAME ORDER BY 2, 3")
          .build();
    default:
      return {};
  }
}

Ref size_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  Sql sql(d);
  switch (d) {
    case Dialect::kPostgres:
      // reltuples is -1 before the first ANALYZE (PostgreSQL 14 and later).
      // As PostgreSQL's planner does, the rows per page of the last ANALYZE
      // or VACUUM are scaled to the pages the table has now.
      sql.text(
             "SELECT CASE WHEN c.relpages" VYN_PG_OP(">") "0"
             " AND c.reltuples" VYN_PG_OP(">=") "0"
             " THEN c.reltuples" VYN_PG_OP("/") "c.relpages"
             VYN_PG_OP("*") "(pg_catalog.pg_relation_size(c.oid)"
             VYN_PG_OP("/") "pg_catalog.current_setting('block_size')"
             "::pg_catalog.float8)"
             " ELSE c.reltuples END, pg_catalog.pg_relation_size(c.oid),"
             " c.reltuples, c.relhassubclass")
          .text(kPgClass);
      return pg_relation_is(sql, schema, table).build();
    case Dialect::kRedshift:
      return sql.text("SELECT tbl_rows FROM SVV_TABLE_INFO WHERE \"schema\" = ")
          .string(schema)
          .text(" AND \"table\" = ")
          .string(table)
          .build();
    case Dialect::kMySQL:
      return sql
          .text(
              "SELECT TABLE_ROWS, DATA_LENGTH, NULL,"
              " CREATE_OPTIONS LIKE '%partitioned%'"
              " FROM information_schema.TABLES WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .build();
    case Dialect::kSnowflake:
      return sql
          .text(
              "SELECT ROW_COUNT, BYTES FROM INFORMATION_SCHEMA.TABLES"
              " WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .build();
    case Dialect::kSqlServer:
      return sql
          .text(
              "SELECT SUM(p.rows) FROM sys.partitions p"
              " JOIN sys.tables t ON t.object_id = p.object_id"
              " JOIN sys.schemas s ON s.schema_id = t.schema_id"
              " WHERE p.index_id IN (0, 1) AND s.name = ")
          .string(schema)
          .text(" AND t.name = ")
          .string(table)
          .build();
    case Dialect::kOracle:
      return sql.text("SELECT NUM_ROWS FROM ALL_TABLES WHERE OWNER = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .build();
    case Dialect::kBigQuery:
      return sql.text("SELECT row_count, size_bytes FROM ")
          .ident(schema)
          .text(".__TABLES__ WHERE table_id = ")
          .string(table)
          .build();
    case Dialect::kDatabricks:
      return {};  // information_schema keeps no row counts
  }
  return {};
}

Ref bounds_statement(Dialect d, PyObject* schema, PyObject* table,
                     PyObject* column, bool temporal, PyObject* since,
                     PyObject* until, PyObject* where) noexcept {
  Sql sql(d);
  // PostgreSQL resolves MIN and MAX on the search path like any function.
  const bool pg = d == Dialect::kPostgres;
  sql.text(pg ? "SELECT pg_catalog.min(" : "SELECT MIN(")
      .ident(column)
      .text(pg ? "), pg_catalog.max(" : "), MAX(")
      .ident(column)
      .text(") FROM ")
      .table(schema, table);
  loadable_only(sql, d, column, temporal, " WHERE ");
  const char* joiner =
      temporal && (pg || d == Dialect::kMySQL) ? " AND " : " WHERE ";
  if (since != nullptr) {
    value(sql.text(joiner).ident(column).op(sql::Op::kGe), since);
    joiner = " AND ";
  }
  if (until != nullptr) {
    value(sql.text(joiner).ident(column).op(sql::Op::kLt), until);
    joiner = " AND ";
  }
  if (where != nullptr) sql.text(joiner).statement(where);
  return sql.build();
}

Ref relation_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  Sql sql(d);
  switch (d) {
    case Dialect::kPostgres:
      // The counters the server keeps as rows change (zero on a standby,
      // which keeps none).
      sql.text(
             "SELECT c.relkind::pg_catalog.text,"
             " pg_catalog.pg_stat_get_dead_tuples(c.oid),"
             " pg_catalog.pg_stat_get_mod_since_analyze(c.oid)")
          .text(kPgClass);
      return pg_relation_is(sql, schema, table).build();
    case Dialect::kMySQL:
      return sql
          .text(
              "SELECT TABLE_TYPE FROM information_schema.TABLES"
              " WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .build();
    default:
      return {};
  }
}

Ref view_plan_statement(Dialect d, PyObject* schema, PyObject* table,
                        PyObject* column) noexcept {
  if (d != Dialect::kPostgres && d != Dialect::kMySQL) return {};
  Sql sql(d);
  sql.text(d == Dialect::kPostgres ? "EXPLAIN (VERBOSE, FORMAT JSON) SELECT *"
                                   : "EXPLAIN FORMAT=JSON SELECT *")
      .text(" FROM ")
      .table(schema, table);
  if (column != nullptr) sql.text(" ORDER BY ").ident(column).text(" LIMIT 1");
  return sql.build();
}

Ref statistics_statement(Dialect d, PyObject* schema, PyObject* table,
                         PyObject* column, PyObject* like) noexcept {
  Sql sql(d);
  if (d == Dialect::kMySQL) {
    // MariaDB's engine-independent statistics (ANALYZE TABLE ...
    // PERSISTENT FOR ...); MySQL has no such tables and the statement
    // fails there, which leaves the plan without statistics.
    return sql
        .text(
            "SELECT t.cardinality, c.nulls_ratio, c.hist_type, c.histogram,"
            " c.min_value, c.max_value FROM mysql.table_stats t"
            " LEFT JOIN mysql.column_stats c ON c.db_name = t.db_name"
            " AND c.table_name = t.table_name AND c.column_name = ")
        .string(column)
        .text(" WHERE t.db_name = ")
        .string(schema)
        .text(" AND t.table_name = ")
        .string(table)
        .build();
  }
  if (d != Dialect::kPostgres) return {};
  const PgAxis axis = pg_axis(like);
  auto values = [&](const char* of) -> Sql& {
    return sql.text("ARRAY(SELECT ")
        .text(axis.place)
        .text(" FROM pg_catalog.unnest(s.")
        .text(of)
        .text("::pg_catalog.text::")
        .text(axis.array_type)
        .text(") AS h(v) WHERE ")
        .text(axis.finite)
        .text(")");
  };
  sql.text("SELECT s.null_frac, ");
  values("histogram_bounds").text(", ");
  // The frequencies stay aligned with the values they belong to.  ROWS
  // FROM of two calls: unnest(a, b) is grammar that takes no schema.
  auto common = [&](const char* of) -> Sql& {
    return sql.text("ARRAY(SELECT ")
        .text(of)
        .text(
            " FROM ROWS FROM (pg_catalog.unnest(s.most_common_vals"
            "::pg_catalog.text::")
        .text(axis.array_type)
        .text(
            "), pg_catalog.unnest(s.most_common_freqs)) AS m(v, f)"
            " WHERE ")
        .text(axis.finite)
        .text(")");
  };
  common(axis.place).text(", ");
  common("f")
      .text(" FROM pg_catalog.pg_stats s WHERE s.schemaname" VYN_PG_OP("="))
      .string(schema)
      .text(" AND s.tablename" VYN_PG_OP("="))
      .string(table)
      .text(" AND s.attname" VYN_PG_OP("="))
      .string(column)
      // A parent's statistics of its whole hierarchy come first.
      .text(" ORDER BY s.inherited DESC LIMIT 1");
  return sql.build();
}

Ref walk_statement(Dialect d, PyObject* schema, PyObject* table,
                   PyObject* column, PyObject* from, int64_t step,
                   PyObject* where) noexcept {
  if (d != Dialect::kPostgres && d != Dialect::kMySQL) return {};
  Ref offset = Ref::steal(PyLong_FromLongLong(step));
  if (!offset) return {};
  Sql sql(d);
  sql.text("SELECT ")
      .ident(column)
      .text(" FROM ")
      .table(schema, table)
      .text(" WHERE ")
      .ident(column)
      .op(sql::Op::kGe);
  value(sql, from);
  const bool temporal = !PyLong_Check(from);
  loadable_only(sql, d, column, temporal, " AND ");
  if (where != nullptr) sql.text(" AND ").statement(where);
  sql.text(" ORDER BY ").ident(column).text(" LIMIT 1 OFFSET ");
  return value(sql, offset.get()).build();
}

Ref count_statement(Dialect d, PyObject* schema, PyObject* table,
                    PyObject* column, const std::vector<Ref>& cuts,
                    PyObject* where) noexcept {
  const bool pg = d == Dialect::kPostgres;
  Sql sql(d);
  sql.text(pg ? "SELECT pg_catalog.count(*)" : "SELECT COUNT(*)");
  // NULL compares to nothing, so it falls to ELSE: below every cut.
  for (const Ref& cut : cuts) {
    sql.text(pg ? ", pg_catalog.sum(CASE WHEN " : ", SUM(CASE WHEN ")
        .ident(column)
        .op(sql::Op::kGe);
    value(sql, cut.get()).text(" THEN 0 ELSE 1 END)");
  }
  sql.text(" FROM ").table(schema, table);
  if (where != nullptr) sql.text(" WHERE ").statement(where);
  return sql.build();
}

Ref tiles_statement(Dialect d, PyObject* schema, PyObject* table,
                    PyObject* column, int64_t tiles, bool temporal,
                    double fraction, bool largest, PyObject* where) noexcept {
  Ref count = Ref::steal(PyLong_FromLongLong(tiles));
  if (!count) return {};
  Ref share = share_text(fraction);
  if (!share && PyErr_Occurred()) return {};
  const bool pg = d == Dialect::kPostgres;
  Sql sql(d);
  sql.text(pg ? "SELECT pg_catalog.min(q.v), pg_catalog.count(*)"
              : "SELECT MIN(q.v), COUNT(*)");
  if (largest) sql.text(pg ? ", pg_catalog.max(q.v)" : ", MAX(q.v)");
  sql.text(" FROM (SELECT ")
      .ident(column)
      .text(pg ? " AS v, pg_catalog.ntile(" : " AS v, NTILE(");
  // NULLs first, as MySQL sorts them: they go with the first partition.
  value(sql, count.get())
      .text(") OVER (ORDER BY ")
      .ident(column)
      .text(pg ? " NULLS FIRST) AS tile FROM " : ") AS tile FROM ")
      .table(schema, table);
  const char* joiner = " WHERE ";
  if (share) {
    sql.text(pg ? " WHERE pg_catalog.random()" : " WHERE RAND()")
        .op(sql::Op::kLt)
        .number(std::move(share));
    joiner = " AND ";
  }
  if (temporal && (pg || d == Dialect::kMySQL)) {
    sql.text(joiner).text("(").ident(column).text(" IS NULL OR (");
    loadable_only(sql, d, column, temporal, "").text("))");
    joiner = " AND ";
  }
  if (where != nullptr) sql.text(joiner).statement(where);
  return sql.text(") AS q GROUP BY q.tile ORDER BY q.tile").build();
}

Ref key_ends_statement(Dialect d, PyObject* schema, PyObject* table,
                       PyObject* column) noexcept {
  // PostgreSQL has no min(uuid); under MySQL's LOCK TABLES a statement may
  // name the locked table once only, and its MIN and MAX read the index.
  if (d != Dialect::kPostgres) {
    return bounds_statement(d, schema, table, column, false);
  }
  Sql sql(d);
  for (const bool first : {true, false}) {
    sql.text(first ? "SELECT (SELECT " : "), (SELECT ")
        .ident(column)
        .text(" FROM ")
        .table(schema, table)
        .text(" WHERE ")
        .ident(column)
        .text(" IS NOT NULL ORDER BY ")
        .ident(column);
    sql.text(first ? " LIMIT 1" : " DESC LIMIT 1");
  }
  return sql.text(")").build();
}

Ref key_statistics_statement(Dialect d, PyObject* schema, PyObject* table,
                             PyObject* column) noexcept {
  if (d != Dialect::kPostgres) return {};
  return Sql(d)
      .text(
          "SELECT s.histogram_bounds::pg_catalog.text::pg_catalog.text[],"
          " s.most_common_vals IS NULL FROM pg_catalog.pg_stats s"
          " WHERE s.schemaname" VYN_PG_OP("="))
      .string(schema)
      .text(" AND s.tablename" VYN_PG_OP("="))
      .string(table)
      .text(" AND s.attname" VYN_PG_OP("="))
      .string(column)
      .text(" ORDER BY s.inherited DESC LIMIT 1")
      .build();
}

namespace {

// The aliases of the key's values in a pass: "v" for a single column.
constexpr const char* kValueAliases[kTupleColumns] = {"v",  "v1", "v2", "v3",
                                                      "v4", "v5", "v6", "v7"};

// The pass of key_tiles_statement over one column or a whole key.  A
// single column sorts its NULLs first; a key's columns are NOT NULL, so
// its order is the index's own.  A whole key is unique: a row's rank is
// its row number (no second window), and PostgreSQL samples it with
// TABLESAMPLE BERNOULLI, which skips rows before they are formed (a
// random() per row costs more than the sort of the sample).
Ref tiles_of_key(Dialect d, PyObject* schema, PyObject* table,
                 const TupleColumn* key, size_t width, int64_t tiles,
                 double fraction) noexcept {
  Ref count = Ref::steal(PyLong_FromLongLong(tiles));
  if (!count) return {};
  Ref share = share_text(fraction);
  if (!share && PyErr_Occurred()) return {};
  const bool pg = d == Dialect::kPostgres;
  const bool whole = width > 1;
  Sql sql(d);
  auto ordered = [&]() -> Sql& {
    sql.text(" OVER (ORDER BY ");
    for (size_t c = 0; c < width; ++c) {
      sql.text(c > 0 ? ", " : "").ident(key[c].name);
      if (pg && width == 1) sql.text(" NULLS FIRST");
    }
    return sql.text(")");
  };
  sql.text("SELECT ");
  for (size_t c = 0; c < width; ++c) {
    sql.text("q.").text(kValueAliases[c]);
    if (pg && key[c].text) sql.text("::pg_catalog.text");
    sql.text(", ");
  }
  sql.text(whole ? "q.i, q.n FROM (SELECT " : "q.r, q.n FROM (SELECT ");
  for (size_t c = 0; c < width; ++c) {
    sql.ident(key[c].name).text(" AS ").text(kValueAliases[c]).text(", ");
  }
  if (whole) {
    sql.text(pg ? "pg_catalog.row_number()" : "ROW_NUMBER()");
    ordered().text(pg ? " AS i, pg_catalog.count(*) OVER () AS n FROM "
                      : " AS i, COUNT(*) OVER () AS n FROM ");
  } else {
    sql.text(pg ? "pg_catalog.row_number()" : "ROW_NUMBER()");
    ordered().text(pg ? " AS i, pg_catalog.rank()" : " AS i, RANK()");
    ordered().text(pg ? " AS r, pg_catalog.count(*) OVER () AS n FROM "
                      : " AS r, COUNT(*) OVER () AS n FROM ");
  }
  sql.table(schema, table);
  if (share && whole && pg) {
    Ref f = Ref::steal(PyFloat_FromDouble(fraction * 100));
    Ref percent = f ? Ref::steal(PyObject_Repr(f.get())) : Ref();
    if (!percent) return {};
    sql.text(" TABLESAMPLE pg_catalog.bernoulli (")
        .number(std::move(percent))
        .text(")");
  } else if (share) {
    sql.text(pg ? " WHERE pg_catalog.random()" : " WHERE RAND()")
        .op(sql::Op::kLt)
        .number(std::move(share));
  }
  // Row i starts tile (i - 1) * tiles / n (integer division); fully
  // parenthesized, as PostgreSQL gives every OPERATOR(...) one precedence.
  auto tile = [&](const char* minus) -> Sql& {
    sql.text("(((q.i").text(minus);
    value(sql, count.get()).text(")");
    return sql.text(pg ? VYN_PG_OP("/") "q.n)" : " DIV q.n)");
  };
  sql.text(") AS q WHERE q.i").op(sql::Op::kGt).text("1 AND ");
  tile(pg ? VYN_PG_OP("-") "1)" VYN_PG_OP("*") : " - 1) * ").op(sql::Op::kGt);
  tile(pg ? VYN_PG_OP("-") "2)" VYN_PG_OP("*") : " - 2) * ");
  return sql.text(" ORDER BY q.i").build();
}

// The literal of one column's value in a condition on a key.
Sql& key_column_value(Sql& sql, Dialect d, const TupleColumn& c,
                      PyObject* v) noexcept {
  return c.key != nullptr ? key_value(sql, d, *c.key, v) : value(sql, v);
}

// MySQL's form of key >= bound (ge) or key < bound from column `from` on:
// (a > x OR (a = x AND <the rest>)), the last column >= or <.
Sql& expanded_compare(Sql& sql, Dialect d, const std::vector<TupleColumn>& key,
                      PyObject* bound, bool ge, size_t from) noexcept {
  const TupleColumn& c = key[from];
  PyObject* v = PyTuple_GET_ITEM(bound, static_cast<Py_ssize_t>(from));
  if (from + 1 == key.size()) {
    sql.ident(c.name).op(ge ? sql::Op::kGe : sql::Op::kLt);
    return key_column_value(sql, d, c, v);
  }
  sql.text("(").ident(c.name).op(ge ? sql::Op::kGt : sql::Op::kLt);
  key_column_value(sql, d, c, v).text(" OR (").ident(c.name).op(sql::Op::kEq);
  key_column_value(sql, d, c, v).text(" AND ");
  return expanded_compare(sql, d, key, bound, ge, from + 1).text("))");
}

}  // namespace

Ref key_tiles_statement(Dialect d, PyObject* schema, PyObject* table,
                        PyObject* column, int64_t tiles,
                        double fraction) noexcept {
  const TupleColumn one{column, true, nullptr};
  return tiles_of_key(d, schema, table, &one, 1, tiles, fraction);
}

Ref tuple_tiles_statement(Dialect d, PyObject* schema, PyObject* table,
                          const std::vector<TupleColumn>& key, int64_t tiles,
                          double fraction) noexcept {
  if (key.size() < 2 || key.size() > kTupleColumns) {
    PyErr_SetString(PyExc_ValueError, "a key of 2 to 8 columns");
    return {};
  }
  return tiles_of_key(d, schema, table, key.data(), key.size(), tiles,
                      fraction);
}

Ref tuple_key_statement(Dialect d, PyObject* schema, PyObject* table) noexcept {
  Sql sql(d);
  switch (d) {
    case Dialect::kPostgres:
      // indkey, indoption and indcollation are vectors from 0; a key
      // column of the index's own collation and ascending order (bit 0 of
      // indoption: DESC) serves a row comparison in the column's.
      sql.text(
          "SELECT ic.relname, a.attname, a.attnotnull"
          " AND i.indoption[k.p]" VYN_PG_OP("=") "0"
          " AND i.indcollation[k.p]" VYN_PG_OP("=") "a.attcollation")
          .text(kPgIndexes)
          .text(" CROSS JOIN LATERAL pg_catalog.generate_series(0,"
          " i.indnkeyatts" VYN_PG_OP("-") "1) AS k(p)"
          " JOIN pg_catalog.pg_attribute a"
          " ON a.attrelid" VYN_PG_OP("=") "c.oid"
          " AND a.attnum" VYN_PG_OP("=") "i.indkey[k.p]");
      return pg_relation_is(sql, schema, table)
          .text(
              " AND i.indisunique AND i.indisvalid AND i.indpred IS NULL"
              " AND i.indnkeyatts" VYN_PG_OP(">") "1"
              " AND am.amname" VYN_PG_OP("=") "'btree'"
              " ORDER BY i.indisprimary DESC, ic.relname, k.p")
          .build();
    case Dialect::kMySQL:
      return sql
          .text(
              "SELECT INDEX_NAME, COLUMN_NAME, NULLABLE = '' AND COLLATION = "
              "'A'"
              " AND SUB_PART IS NULL FROM information_schema.STATISTICS"
              " WHERE TABLE_SCHEMA = ")
          .string(schema)
          .text(" AND TABLE_NAME = ")
          .string(table)
          .text(
              " AND NON_UNIQUE = 0 AND INDEX_TYPE = 'BTREE'"
              " ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX")
          .build();
    default:
      return {};
  }
}

Ref tuple_condition(Dialect d, const std::vector<TupleColumn>& key,
                    PyObject* lower, PyObject* upper) noexcept {
  Sql sql(d);
  const bool pg = d == Dialect::kPostgres;
  // (A row of two or more values needs no ROW keyword.)
  auto row = [&](PyObject* bound) -> Sql& {
    sql.text("(");
    for (size_t c = 0; c < key.size(); ++c) {
      key_column_value(sql.text(c > 0 ? ", " : ""), d, key[c],
                       PyTuple_GET_ITEM(bound, static_cast<Py_ssize_t>(c)));
    }
    return sql.text(")");
  };
  auto columns = [&]() -> Sql& {
    sql.text("(");
    for (size_t c = 0; c < key.size(); ++c) {
      sql.text(c > 0 ? ", " : "").ident(key[c].name);
    }
    return sql.text(")");
  };
  for (const bool ge : {true, false}) {
    PyObject* bound = ge ? lower : upper;
    if (bound == nullptr) continue;
    if (!ge && lower != nullptr) sql.text(" AND ");
    if (pg) {
      columns().op(ge ? sql::Op::kGe : sql::Op::kLt);
      row(bound);
    } else {
      expanded_compare(sql, d, key, bound, ge, 0);
    }
  }
  return sql.build();
}

Ref window_count_statement(Dialect d, PyObject* schema, PyObject* table,
                           PyObject* inside, PyObject* where) noexcept {
  // PostgreSQL resolves count on the search path like any function.
  Sql sql(d);
  sql.text(d == Dialect::kPostgres ? "SELECT pg_catalog.count(*) FROM "
                                   : "SELECT count(*) FROM ")
      .table(schema, table);
  const char* joiner = " WHERE ";
  if (inside != nullptr) {
    sql.text(" WHERE ").statement(inside);  // no OR: a window takes no NULLs
    joiner = " AND ";
  }
  if (where != nullptr) sql.text(joiner).statement(where);
  return sql.build();
}

Ref where_clause(Dialect d, PyObject* where) noexcept {
  return Sql(d).text("(\n").statement(where).text("\n)").build();
}

Ref and_where(Dialect d, PyObject* condition, PyObject* where) noexcept {
  return Sql(d)
      .text("(")
      .statement(condition)
      .text(") AND ")
      .statement(where)
      .build();
}

Ref plan_count_statement(Dialect d, PyObject* table,
                         PyObject* conditions) noexcept {
  Sql sql(d);
  sql.text(d == Dialect::kPostgres ? "SELECT pg_catalog.count(*) FROM "
                                   : "SELECT count(*) FROM ")
      .statement(table);
  const Py_ssize_t n = conditions ? PyTuple_GET_SIZE(conditions) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    sql.text(i == 0 ? " WHERE (" : " OR (")
        .statement(PyTuple_GET_ITEM(conditions, i))
        .text(")");
  }
  return sql.build();
}

Ref plan_max_statement(Dialect d, PyObject* table, PyObject* column) noexcept {
  return Sql(d)
      .text(d == Dialect::kPostgres ? "SELECT pg_catalog.max(" : "SELECT max(")
      .ident(column)
      .text(") FROM ")
      .statement(table)
      .build();
}

Ref condition(Dialect d, PyObject* column, PyObject* lower, PyObject* upper,
              bool nulls, const KeyForm* key) noexcept {
  Sql sql(d);
  auto literal = [&](PyObject* v) -> Sql& {
    return key != nullptr ? key_value(sql, d, *key, v) : value(sql, v);
  };
  if (lower != nullptr) {
    sql.ident(column).op(sql::Op::kGe);
    literal(lower);
    if (upper != nullptr) sql.text(" AND ");
  }
  if (upper != nullptr) {
    sql.ident(column).op(sql::Op::kLt);
    literal(upper);
    if (lower == nullptr && nulls) {
      sql.text(" OR ").ident(column).text(" IS NULL");
    }
  }
  return sql.build();
}

}  // namespace vyn::read_plan
