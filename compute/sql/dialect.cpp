// dialect.cpp: the dialect table, identifier quoting, string literals, the
// check of verbatim names, and the renderer that writes a statement's
// pieces into one str.
#include "compute/sql/dialect.h"

#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "compute/jdbc_config/databases.h"

namespace vyn::sql {
namespace {

// ---- the dialect table ------------------------------------------------------

enum class Quote {
  kDouble,    // "..." with "" inside
  kBacktick,  // `...` with `` inside
  // `...` with \` and \\ inside: BigQuery reads escape sequences in quoted
  // identifiers as in strings, so a doubled backtick would end the name and
  // a trailing backslash would escape the closing one.
  kBacktickEscaped,
  kBracket,  // [...] with ]] inside
};

enum class Strings {
  // '...' with quotes doubled; a value with a backslash becomes E'...' with
  // backslashes doubled as well, which reads the same whatever
  // standard_conforming_strings says.
  kPostgres,
  // '...' with quotes and backslashes doubled: a backslash is an escape.
  kDoubleBoth,
  // '...' with quotes doubled for a plain ASCII value.  A value with a
  // backslash or a non-ASCII character is written by its UTF-8 bytes,
  // CONVERT(X'...' USING utf8mb4): how a backslash reads depends on
  // sql_mode (NO_BACKSLASH_ESCAPES), and in a multibyte client character
  // set such as gbk a character can swallow the backslash meant to escape
  // the next one.  Hex digits read the same in every mode and character
  // set, and the conversion compares with the catalog's utf8 columns.
  kMySQL,
  kDoubleQuotes,      // '...' with quotes doubled, a backslash plain
  kNational,          // N'...' with quotes doubled
  kBackslashEscapes,  // '...' with \' and \\ (BigQuery, Spark SQL)
};

// How a dialect spells a typed literal: prefix, the quoted text, suffix.
struct Form {
  const char* prefix;
  const char* suffix;
};

// Spark quotes `column` with "..." without doubling inner quotes (its
// default JDBC dialect), or with `...` doubling them; BigQuery has no Spark
// dialect and "..." is a string there.
enum class Spark { kDouble, kBacktick, kNever };

struct Row {
  const char* database;  // the driver key of its record in databases.h
  Quote quote;
  Strings strings;
  Form date, naive, aware;
  Spark spark;
  Form op = {" ", " "};  // around an operator's symbol
};

constexpr Form kAnsiDate{"DATE ", ""};
constexpr Form kAnsiTimestamp{"TIMESTAMP ", ""};

// In the order of Dialect.
constexpr Row kRows[] = {
    // DATE is a type name that PostgreSQL looks up on the search path;
    // TIMESTAMP is grammar, which names pg_catalog's type itself.
    {"postgres",
     Quote::kDouble,
     Strings::kPostgres,
     {"pg_catalog.date ", ""},
     kAnsiTimestamp,
     {"TIMESTAMP WITH TIME ZONE ", ""},
     Spark::kDouble,
     {VYN_PG_OP_OPEN, VYN_PG_OP_CLOSE}},
    {"redshift",
     Quote::kDouble,
     Strings::kDoubleBoth,
     kAnsiDate,
     kAnsiTimestamp,
     {"TIMESTAMPTZ ", ""},
     Spark::kDouble},
    // An offset in the text is read by MySQL 8.0.19 and later.
    {"mysql", Quote::kBacktick, Strings::kMySQL, kAnsiDate, kAnsiTimestamp,
     kAnsiTimestamp, Spark::kBacktick},
    {"snowflake",
     Quote::kDouble,
     Strings::kDoubleBoth,
     kAnsiDate,
     {"", "::TIMESTAMP_NTZ"},
     {"", "::TIMESTAMP_TZ"},
     Spark::kDouble},
    {"sqlserver",
     Quote::kBracket,
     Strings::kNational,
     {"CAST(", " AS date)"},
     {"CAST(", " AS datetime2)"},
     {"CAST(", " AS datetimeoffset)"},
     Spark::kDouble},
    {"oracle", Quote::kDouble, Strings::kDoubleQuotes, kAnsiDate,
     kAnsiTimestamp, kAnsiTimestamp, Spark::kDouble},
    {"bigquery",
     Quote::kBacktickEscaped,
     Strings::kBackslashEscapes,
     kAnsiDate,
     {"DATETIME ", ""},
     kAnsiTimestamp,
     Spark::kNever},
    {"databricks", Quote::kBacktick, Strings::kBackslashEscapes, kAnsiDate,
     kAnsiTimestamp, kAnsiTimestamp, Spark::kBacktick},
};
constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);
static_assert(kRowCount == static_cast<int>(Dialect::kDatabricks) + 1);

const Row& row(Dialect d) noexcept { return kRows[static_cast<int>(d)]; }

// ---- adapter types, from the database records
// ----------------------------------

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

constexpr int record_of(const char* driver_key) {
  for (int i = 0; i < jdbc_config::kDatabaseCount; ++i) {
    if (same_text(jdbc_config::kDatabases[i].driver_key, driver_key)) return i;
  }
  return -1;
}

constexpr bool every_row_has_a_record() {
  for (const Row& r : kRows) {
    if (record_of(r.database) < 0) return false;
  }
  return true;
}
static_assert(every_row_has_a_record());

struct TypeName {
  const char* type = nullptr;
  Dialect dialect = Dialect::kPostgres;
};

constexpr int kTypeCount = [] {
  int n = 0;
  for (const Row& r : kRows) {
    for (const char* t : jdbc_config::kDatabases[record_of(r.database)].types) {
      n += t != nullptr;
    }
  }
  return n;
}();

// Row by row, each row's types in its record's order.
constexpr std::array<TypeName, kTypeCount> kTypes = [] {
  std::array<TypeName, kTypeCount> out{};
  int n = 0;
  for (int i = 0; i < kRowCount; ++i) {
    for (const char* t :
         jdbc_config::kDatabases[record_of(kRows[i].database)].types) {
      if (t != nullptr) out[n++] = {t, static_cast<Dialect>(i)};
    }
  }
  return out;
}();

// adapter_type == type: 1, 0 or -1.  An exact str is compared without a
// call; anything else by its own ==.
int type_is(PyObject* adapter_type, const char* type) noexcept {
  if (PyUnicode_CheckExact(adapter_type)) {
    return PyUnicode_CompareWithASCIIString(adapter_type, type) == 0;
  }
  Ref text = Ref::steal(PyUnicode_FromString(type));
  if (!text) return -1;
  return PyObject_RichCompareBool(adapter_type, text.get(), Py_EQ);
}

// ---- characters
// ------------------------------------------------------------------

bool has_backslash(PyObject* s) noexcept {
  return PyUnicode_FindChar(s, '\\', 0, PyUnicode_GET_LENGTH(s), 1) >= 0;
}

bool needs_hex(const Piece& p) noexcept {
  auto plain = [](PyObject* s) {
    return PyUnicode_IS_ASCII(s) && !has_backslash(s);
  };
  return !plain(p.object) || (p.object2 != nullptr && !plain(p.object2));
}

// Whether `special` (ASCII) holds c.
bool is_one_of(Py_UCS4 c, const char* special) noexcept {
  return c != 0 && c < 128 &&
         std::strchr(special, static_cast<int>(c)) != nullptr;
}

// ---- the renderer
// ----------------------------------------------------------------

// The UTF-8 form of s, cached in s by the first call (rendering makes that
// call before measuring, so later ones cannot fail).
std::string_view utf8_of(PyObject* s) noexcept {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(s, &size);
  return {bytes, static_cast<size_t>(size)};
}

// First pass: the length and the widest character of the statement.
struct Measure {
  Py_ssize_t length = 0;
  Py_UCS4 maxchar = 127;
  bool overflow = false;

  void grow(Py_ssize_t n) noexcept {
    if (n > PY_SSIZE_T_MAX - length)
      overflow = true;
    else
      length += n;
  }
  void ascii(const char*, Py_ssize_t n) noexcept { grow(n); }
  void ch(Py_UCS4) noexcept { grow(1); }  // only ASCII is written this way
  void hex(std::string_view bytes) noexcept {
    if (bytes.size() > static_cast<size_t>(PY_SSIZE_T_MAX / 2)) {
      overflow = true;
    } else {
      grow(static_cast<Py_ssize_t>(bytes.size()) * 2);
    }
  }
  void copy(PyObject* s, Py_ssize_t start, Py_ssize_t end) noexcept {
    if (end <= start) return;
    grow(end - start);
    // Every character of s is copied by some run, so its kind's maximum
    // is the statement's too.
    const Py_UCS4 c = PyUnicode_MAX_CHAR_VALUE(s);
    if (c > maxchar) maxchar = c;
  }
};

// Second pass: the characters.
struct Write {
  PyObject* out;
  int kind;
  void* data;
  Py_ssize_t at = 0;

  explicit Write(PyObject* s) noexcept
      : out(s), kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)) {}
  void ascii(const char* t, Py_ssize_t n) noexcept {
    if (kind == PyUnicode_1BYTE_KIND) {
      std::memcpy(static_cast<char*>(data) + at, t, static_cast<size_t>(n));
      at += n;
      return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyUnicode_WRITE(kind, data, at++, static_cast<unsigned char>(t[i]));
    }
  }
  void ch(Py_UCS4 c) noexcept { PyUnicode_WRITE(kind, data, at++, c); }
  void hex(std::string_view bytes) noexcept {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (const char b : bytes) {
      const auto u = static_cast<unsigned char>(b);
      ch(static_cast<Py_UCS4>(kDigits[u >> 4]));
      ch(static_cast<Py_UCS4>(kDigits[u & 0xF]));
    }
  }
  void copy(PyObject* s, Py_ssize_t start, Py_ssize_t end) noexcept {
    if (end <= start) return;
    // A fresh str of the right width: the copy cannot fail.
    (void)PyUnicode_CopyCharacters(out, at, s, start, end - start);
    at += end - start;
  }
};

template <typename Sink>
void ascii(Sink& out, const char* t) noexcept {
  out.ascii(t, static_cast<Py_ssize_t>(std::strlen(t)));
}

// The characters of s with each of `special` written twice, or, when
// escape is set, after that escape character.
template <typename Sink>
void escaped(Sink& out, PyObject* s, const char* special,
             char escape = 0) noexcept {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t run = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (is_one_of(c, special)) {
      out.copy(s, run, i);
      out.ch(escape != 0 ? static_cast<Py_UCS4>(escape) : c);
      run = i;
    }
  }
  out.copy(s, run, n);
}

template <typename Sink>
void identifier(Sink& out, Quote quote, PyObject* name) noexcept {
  // Per Quote: open, close, the characters escaped, the escape (0: the
  // character written twice).
  static constexpr struct {
    char open, close;
    const char* special;
    char escape;
  } kForms[] = {
      {'"', '"', "\"", 0},
      {'`', '`', "`", 0},
      {'`', '`', "`\\", '\\'},
      {'[', ']', "]", 0},
  };
  const auto& form = kForms[static_cast<int>(quote)];
  out.ch(static_cast<Py_UCS4>(form.open));
  escaped(out, name, form.special, form.escape);
  out.ch(static_cast<Py_UCS4>(form.close));
}

// The literal of p.object (+ "." + p.object2).
template <typename Sink>
void string_literal(Sink& out, Strings style, const Piece& p) noexcept {
  const char* special = "'";
  char escape = 0;
  switch (style) {
    case Strings::kMySQL:
      if (needs_hex(p)) {
        ascii(out, "CONVERT(X'");
        out.hex(utf8_of(p.object));
        if (p.object2 != nullptr) {
          out.hex(".");
          out.hex(utf8_of(p.object2));
        }
        ascii(out, "' USING utf8mb4)");
        return;
      }
      break;
    case Strings::kPostgres:
      if (has_backslash(p.object) ||
          (p.object2 != nullptr && has_backslash(p.object2))) {
        out.ch('E');
        special = "'\\";
      }
      break;
    case Strings::kDoubleBoth:
      special = "'\\";
      break;
    case Strings::kDoubleQuotes:
      break;
    case Strings::kNational:
      out.ch('N');
      break;
    case Strings::kBackslashEscapes:
      special = "'\\";
      escape = '\\';
      break;
  }
  out.ch('\'');
  escaped(out, p.object, special, escape);
  if (p.object2 != nullptr) {
    out.ch('.');
    escaped(out, p.object2, special, escape);
  }
  out.ch('\'');
}

template <typename Sink>
void emit(Sink& out, const Row& d, const Piece* pieces, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const Piece& p = pieces[i];
    switch (p.kind) {
      case Piece::Kind::kText:
        ascii(out, p.text);
        break;
      case Piece::Kind::kVerbatim:
        out.copy(p.object, 0, PyUnicode_GET_LENGTH(p.object));
        break;
      case Piece::Kind::kIdent:
        identifier(out, d.quote, p.object);
        break;
      case Piece::Kind::kString:
        string_literal(out, d.strings, p);
        break;
      case Piece::Kind::kValue:
        if (d.strings == Strings::kMySQL && needs_hex(p)) {
          ascii(out, "_utf8mb4 X'");
          out.hex(utf8_of(p.object));
          out.ch('\'');
        } else {
          string_literal(out, d.strings, p);
        }
        break;
      case Piece::Kind::kOperator: {
        // In the order of Op.
        static constexpr const char* kSymbols[] = {"=",  "<>", "<",
                                                   "<=", ">",  ">="};
        ascii(out, d.op.prefix);
        ascii(out, kSymbols[static_cast<int>(p.op)]);
        ascii(out, d.op.suffix);
        break;
      }
      case Piece::Kind::kTyped: {
        const Form& form = p.typed == Typed::kDate    ? d.date
                           : p.typed == Typed::kNaive ? d.naive
                                                      : d.aware;
        ascii(out, form.prefix);
        string_literal(out, d.strings, p);
        ascii(out, form.suffix);
        break;
      }
    }
  }
}

// The statement of the pieces, written for the dialect into one new str:
// measured first, then written.  Null with an error set (a value that has
// no UTF-8 form where the literal is written by its bytes, or no memory).
Ref render_pieces(Dialect dialect, const Piece* pieces, size_t count) noexcept {
  const Row& d = row(dialect);
  if (d.strings == Strings::kMySQL) {
    // Encode first: a lone surrogate has no UTF-8 form.
    for (size_t i = 0; i < count; ++i) {
      const Piece& p = pieces[i];
      if (p.kind != Piece::Kind::kString && p.kind != Piece::Kind::kTyped &&
          p.kind != Piece::Kind::kValue) {
        continue;
      }
      if (!needs_hex(p)) continue;
      if (!PyUnicode_AsUTF8AndSize(p.object, nullptr)) return {};
      if (p.object2 && !PyUnicode_AsUTF8AndSize(p.object2, nullptr)) return {};
    }
  }
  Measure measure;
  emit(measure, d, pieces, count);
  if (measure.overflow) {
    PyErr_NoMemory();
    return {};
  }
  Ref sql = Ref::steal(PyUnicode_New(measure.length, measure.maxchar));
  if (!sql) return {};
  Write write(sql.get());
  emit(write, d, pieces, count);
  return sql;
}

// ---- names inserted verbatim
// ----------------------------------------------------

// The end of the bare word that starts at start, or -1 when the word holds
// a "$" before any letter or "_": on PostgreSQL "$$" or "$tag$" there (as
// in "$x", "1$$") opens a dollar-quoted string, which would hide the rest
// of the statement from the check.  After a letter or "_" a "$" is part of
// the identifier.
Py_ssize_t bare_end(int kind, const void* data, Py_ssize_t n,
                    Py_ssize_t start) noexcept {
  bool word_started = false;
  Py_ssize_t i = start;
  for (; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '$') {
      if (!word_started) return -1;
    } else if (c == '_' || Py_UNICODE_ISALPHA(c)) {
      word_started = true;
    } else if (!Py_UNICODE_ISALNUM(c)) {
      break;
    }
  }
  return i;
}

// The end of the quoted part opened at start (just after its closing
// character), or -1 when it is not closed.  With backslash_escapes a
// backslash takes the next character literally.
Py_ssize_t quoted_end(int kind, const void* data, Py_ssize_t n,
                      Py_ssize_t start, Py_UCS4 close,
                      bool backslash_escapes) noexcept {
  Py_ssize_t i = start + 1;
  while (i < n) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (backslash_escapes && c == '\\') {
      i += 2;
    } else if (c == close) {
      if (i + 1 < n && PyUnicode_READ(kind, data, i + 1) == close) {
        i += 2;  // doubled: one closing character inside the name
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return -1;
}

// Whether one of `special` stands directly after a non-ASCII character of
// s: in gbk, big5, sjis and cp932 the last byte of such a character's UTF-8
// form can be read together with it.
bool swallowable_after_non_ascii(PyObject* s, const char* special) noexcept {
  if (PyUnicode_IS_ASCII(s)) return false;
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 1; i < n; ++i) {
    if (is_one_of(PyUnicode_READ(kind, data, i), special) &&
        PyUnicode_READ(kind, data, i - 1) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- the dialects
// ------------------------------------------------------------------

int dialect_of(PyObject* adapter_type, Dialect* dialect,
               Dialect last) noexcept {
  for (const TypeName& t : kTypes) {
    if (t.dialect > last) break;
    const int equal = type_is(adapter_type, t.type);
    if (equal < 0) return -1;
    if (equal) {
      *dialect = t.dialect;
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
  switch (row(dialect).spark) {
    case Spark::kBacktick:
      return true;
    case Spark::kNever:
      return false;
    case Spark::kDouble:
      break;
  }
  return PyUnicode_FindChar(column, '"', 0, PyUnicode_GET_LENGTH(column), 1) <
         0;
}

bool is_safe_name(PyObject* name) noexcept {
  // The check knows no dialect: a backslash too, since MySQL reads "..."
  // as a string with escapes.
  if (swallowable_after_non_ascii(name, "`\\")) return false;
  const int kind = PyUnicode_KIND(name);
  const void* data = PyUnicode_DATA(name);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  Py_ssize_t i = 0;
  for (;;) {
    // One part, starting at i.
    if (i >= n) return false;  // empty name, or an empty part around "."
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '"' || c == '`' || c == '[') {
      const Py_UCS4 close = c == '[' ? ']' : c;
      const Py_ssize_t end = quoted_end(kind, data, n, i, close, false);
      if (end < 0 || end == i + 2) return false;  // unclosed, or empty
      if (close != ']' && quoted_end(kind, data, n, i, close, true) != end) {
        return false;
      }
      i = end;
    } else {
      const Py_ssize_t end = bare_end(kind, data, n, i);
      if (end <= i) return false;  // a misplaced "$", or no word at all
      i = end;
    }
    if (i == n) return true;
    if (PyUnicode_READ(kind, data, i) != '.') return false;
    ++i;
  }
}

bool breaks_out_of_multibyte(Dialect dialect, PyObject* name) noexcept {
  if (dialect != Dialect::kMySQL) return false;
  // The closing backtick stands after the last character.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  if (n > 0 && PyUnicode_READ_CHAR(name, n - 1) >= 0x80) return true;
  return swallowable_after_non_ascii(name, "`");
}

// ---- statements
// ----------------------------------------------------------------------

Statement& Statement::add_more(const Piece& piece) noexcept {
  if (failed_) return *this;
  try {
    if (more_.empty()) more_.assign(in_place_, in_place_ + count_);
    more_.push_back(piece);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    failed_ = true;
  }
  return *this;
}

Statement& Statement::add_held(Ref s, Piece piece) noexcept {
  if (failed_ || !s) {
    failed_ = true;
    return *this;
  }
  piece.object = s.get();
  try {
    held_.push_back(std::move(s));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    failed_ = true;
    return *this;
  }
  return add(piece);
}

Statement& Statement::number(Ref digits) noexcept {
  return add_held(std::move(digits), Piece{.kind = Piece::Kind::kVerbatim});
}

Statement& Statement::typed(Typed form, Ref text) noexcept {
  return add_held(std::move(text),
                  Piece{.kind = Piece::Kind::kTyped, .typed = form});
}

Ref Statement::build() noexcept {
  if (failed_) return {};
  if (more_.empty()) return render_pieces(dialect_, in_place_, count_);
  return render_pieces(dialect_, more_.data(), more_.size());
}

}  // namespace vyn::sql
