// dialect.cpp: the dialect table and the statement builder: identifier
// quoting and the string, number, date and timestamp literals.
#include "compute/read_plan/dialect.h"

#include <new>

#include "compute/pyutil.h"
#include "compute/read_plan/axis.h"
#include "compute/read_plan/plan_names.h"
#include "compute/state.h"

namespace vyn::read_plan {
namespace {

enum class Quote {
  kDouble,    // "..." with "" inside
  kBacktick,  // `...` with `` inside
  // `...` with \` and \\ inside: BigQuery reads escape sequences in quoted
  // identifiers as in strings, so a doubled backtick would end the name and
  // a trailing backslash would escape the closing one.
  kBacktickEscaped,
  kBracket,  // [...] with ]] inside
};

enum class StringStyle {
  kPostgres,          // '...' quotes doubled; E'...' when it has a backslash
  kDoubleBoth,        // '...' quotes and backslashes doubled
  kMySQL,             // '...', or CONVERT(X'<hex>' USING utf8mb4)
  kDoubleQuotes,      // '...' quotes doubled, backslash plain
  kNational,          // N'...' quotes doubled
  kBackslashEscapes,  // '...' with \' and \\ (BigQuery, Spark SQL)
};

// How the dialect spells a date, a naive and an aware timestamp literal:
// prefix, then the quoted text, then suffix.
struct Typed {
  const char* prefix;
  const char* suffix;
};

struct DialectInfo {
  Quote quote;
  StringStyle strings;
  Typed date, naive, aware;
  // Spark quotes `column` with "..." without doubling inner quotes
  // (default JDBC dialect), or with `...` doubling them; BigQuery has no
  // Spark dialect and "..." is a string there.
  enum { kSparkDouble, kSparkBacktick, kSparkNever } spark;
};

constexpr Typed kAnsiDate{"DATE ", ""};
constexpr Typed kAnsiTimestamp{"TIMESTAMP ", ""};

const DialectInfo& info(Dialect d) noexcept {
  static const DialectInfo table[] = {
      // kPostgres
      {Quote::kDouble,
       StringStyle::kPostgres,
       kAnsiDate,
       kAnsiTimestamp,
       {"TIMESTAMP WITH TIME ZONE ", ""},
       DialectInfo::kSparkDouble},
      // kRedshift
      {Quote::kDouble,
       StringStyle::kDoubleBoth,
       kAnsiDate,
       kAnsiTimestamp,
       {"TIMESTAMPTZ ", ""},
       DialectInfo::kSparkDouble},
      // kMySQL: an offset in the text is read by MySQL 8.0.19 and later
      {Quote::kBacktick, StringStyle::kMySQL, kAnsiDate, kAnsiTimestamp,
       kAnsiTimestamp, DialectInfo::kSparkBacktick},
      // kSnowflake
      {Quote::kDouble,
       StringStyle::kDoubleBoth,
       kAnsiDate,
       {"", "::TIMESTAMP_NTZ"},
       {"", "::TIMESTAMP_TZ"},
       DialectInfo::kSparkDouble},
      // kSqlServer
      {Quote::kBracket,
       StringStyle::kNational,
       {"CAST(", " AS date)"},
       {"CAST(", " AS datetime2)"},
       {"CAST(", " AS datetimeoffset)"},
       DialectInfo::kSparkDouble},
      // kOracle
      {Quote::kDouble, StringStyle::kDoubleQuotes, kAnsiDate, kAnsiTimestamp,
       kAnsiTimestamp, DialectInfo::kSparkDouble},
      // kBigQuery
      {Quote::kBacktickEscaped,
       StringStyle::kBackslashEscapes,
       kAnsiDate,
       {"DATETIME ", ""},
       kAnsiTimestamp,
       DialectInfo::kSparkNever},
      // kDatabricks
      {Quote::kBacktick, StringStyle::kBackslashEscapes, kAnsiDate,
       kAnsiTimestamp, kAnsiTimestamp, DialectInfo::kSparkBacktick},
  };
  return table[static_cast<int>(d)];
}

bool has_char(std::string_view s, char c) noexcept {
  return s.find(c) != std::string_view::npos;
}

bool is_ascii(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// s with every character in `doubled` written twice.
void append_doubled(std::string& out, std::string_view s,
                    std::string_view doubled) {
  for (char c : s) {
    if (has_char(doubled, c)) out += c;
    out += c;
  }
}

void append_string(std::string& out, StringStyle style, std::string_view s) {
  switch (style) {
    case StringStyle::kPostgres:
      // E'...' reads the same whatever standard_conforming_strings says.
      if (has_char(s, '\\')) {
        out += "E'";
        append_doubled(out, s, "'\\");
      } else {
        out += '\'';
        append_doubled(out, s, "'");
      }
      break;
    case StringStyle::kDoubleBoth:
      out += '\'';
      append_doubled(out, s, "'\\");
      break;
    case StringStyle::kMySQL:
      // The bytes themselves: right whatever NO_BACKSLASH_ESCAPES and the
      // connection's character set say.
      if (has_char(s, '\\') || !is_ascii(s)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "CONVERT(X'";
        for (unsigned char c : s) {
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
        out += "' USING utf8mb4)";
        return;
      }
      out += '\'';
      append_doubled(out, s, "'");
      break;
    case StringStyle::kDoubleQuotes:
      out += '\'';
      append_doubled(out, s, "'");
      break;
    case StringStyle::kNational:
      out += "N'";
      append_doubled(out, s, "'");
      break;
    case StringStyle::kBackslashEscapes:
      out += '\'';
      for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
      }
      break;
  }
  out += '\'';
}

}  // namespace

int dialect_of(PyObject* adapter_type, Dialect* dialect) noexcept {
  const PlanNames& n = plan_names();
  const struct {
    PyObject* type;
    Dialect dialect;
  } known[] = {
      {n.type_postgres, Dialect::kPostgres},
      {n.type_postgresql, Dialect::kPostgres},
      {n.type_redshift, Dialect::kRedshift},
      {n.type_mysql, Dialect::kMySQL},
      {n.type_snowflake, Dialect::kSnowflake},
      {n.type_sqlserver, Dialect::kSqlServer},
      {n.type_mssql, Dialect::kSqlServer},
      {n.type_oracle, Dialect::kOracle},
      {n.type_bigquery, Dialect::kBigQuery},
      {n.type_databricks, Dialect::kDatabricks},
  };
  for (const auto& k : known) {
    const int equal = equals(adapter_type, k.type);
    if (equal < 0) return -1;
    if (equal) {
      *dialect = k.dialect;
      return 0;
    }
  }
  return 1;
}

bool column_names_fold_case(Dialect dialect) noexcept {
  switch (dialect) {
    case Dialect::kMySQL:
    case Dialect::kSqlServer:
    case Dialect::kBigQuery:
    case Dialect::kDatabricks:
      return true;
    default:
      return false;
  }
}

bool spark_quotes_column(Dialect dialect, PyObject* column) noexcept {
  switch (info(dialect).spark) {
    case DialectInfo::kSparkBacktick:
      return true;
    case DialectInfo::kSparkNever:
      return false;
    case DialectInfo::kSparkDouble:
      break;
  }
  return PyUnicode_FindChar(column, '"', 0, PyUnicode_GET_LENGTH(column), 1) <
         0;
}

// ---- the builder
// -------------------------------------------------------------

bool Sql::utf8(PyObject* s, std::string_view* out) noexcept {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) {
    failed_ = true;
    return false;
  }
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// Runs an append, turning an allocation failure into MemoryError.
#define VYN_APPEND(...)         \
  do {                          \
    try {                       \
      __VA_ARGS__;              \
    } catch (std::bad_alloc&) { \
      PyErr_NoMemory();         \
      failed_ = true;           \
    }                           \
  } while (0)

Sql& Sql::text(std::string_view fixed) noexcept {
  if (!failed_) VYN_APPEND(out_ += fixed);
  return *this;
}

Sql& Sql::ident(PyObject* name) noexcept {
  std::string_view s;
  if (failed_ || !utf8(name, &s)) return *this;
  VYN_APPEND({
    switch (info(dialect_).quote) {
      case Quote::kDouble:
        out_ += '"';
        append_doubled(out_, s, "\"");
        out_ += '"';
        break;
      case Quote::kBacktick:
        out_ += '`';
        append_doubled(out_, s, "`");
        out_ += '`';
        break;
      case Quote::kBacktickEscaped:
        out_ += '`';
        for (char c : s) {
          if (c == '`' || c == '\\') out_ += '\\';
          out_ += c;
        }
        out_ += '`';
        break;
      case Quote::kBracket:
        out_ += '[';
        append_doubled(out_, s, "]");
        out_ += ']';
        break;
    }
  });
  return *this;
}

Sql& Sql::table(PyObject* schema, PyObject* table) noexcept {
  return ident(schema).text(".").ident(table);
}

Sql& Sql::string(PyObject* value) noexcept {
  std::string_view s;
  if (failed_ || !utf8(value, &s)) return *this;
  VYN_APPEND(append_string(out_, info(dialect_).strings, s));
  return *this;
}

Sql& Sql::value(PyObject* value) noexcept {
  if (failed_) return *this;
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    Ref digits = Ref::steal(PyLong_Type.tp_repr(value));
    std::string_view s;
    if (!digits) {
      failed_ = true;
    } else if (utf8(digits.get(), &s)) {
      VYN_APPEND(out_ += s);
    }
    return *this;
  }
  TemporalText t;
  const int temporal = temporal_text(value, &t);
  if (temporal <= 0) {
    if (temporal == 0) {
      PyErr_Format(PyExc_TypeError,
                   "cannot write a %.200s value into a partition condition",
                   Py_TYPE(value)->tp_name);
    }
    failed_ = true;
    return *this;
  }
  const DialectInfo& d = info(dialect_);
  const Typed& typed = t.form == TemporalForm::kDate    ? d.date
                       : t.form == TemporalForm::kNaive ? d.naive
                                                        : d.aware;
  VYN_APPEND({
    out_ += typed.prefix;
    append_string(out_, d.strings, std::string_view(t.text, t.length));
    out_ += typed.suffix;
  });
  return *this;
}

#undef VYN_APPEND

Ref Sql::build() noexcept {
  if (failed_) return {};
  return Ref::steal(PyUnicode_DecodeUTF8(
      out_.data(), static_cast<Py_ssize_t>(out_.size()), nullptr));
}

}  // namespace vyn::read_plan
