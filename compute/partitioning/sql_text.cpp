// sql_text.cpp: the statements of the planning side, their string literals
// and the check of names inserted verbatim.
//
// A statement is a list of pieces (fixed ASCII text, a name inserted as it
// is, a value written as a string literal), measured and then written into
// one new str.
#include "compute/partitioning/sql_text.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::partitioning {
namespace {

// ---- literals --------------------------------------------------------------

enum class LiteralStyle {
  // PostgreSQL: 'x' with quotes doubled.  A value with a backslash becomes
  // E'x' with backslashes doubled as well, which reads the same whatever
  // standard_conforming_strings says.
  kPostgres,
  // Redshift reads a backslash in a literal as an escape: 'x' with quotes
  // and backslashes doubled.
  kBackslashEscapes,
  // MySQL and MariaDB: 'x' with quotes doubled for a plain ASCII value.  A
  // value with a backslash or a non-ASCII character is written by its UTF-8
  // bytes, CONVERT(X'...' USING utf8mb4): how a backslash reads depends on
  // sql_mode (NO_BACKSLASH_ESCAPES), and in a multibyte client character
  // set such as gbk a character can swallow the backslash meant to escape
  // the next one.  Hex digits read the same in every mode and character
  // set, and the conversion compares with the catalog's utf8 columns.
  kHexWhenNotPlain,
};

LiteralStyle literal_style(Dialect dialect) noexcept {
  switch (dialect) {
    case Dialect::kPostgres:
      return LiteralStyle::kPostgres;
    case Dialect::kMySQL:
      return LiteralStyle::kHexWhenNotPlain;
    default:
      return LiteralStyle::kBackslashEscapes;
  }
}

struct Piece {
  const char* text = nullptr;  // fixed ASCII text, or
  PyObject* name = nullptr;    // a name inserted verbatim, or
  PyObject* value = nullptr;   // a string literal of value
  PyObject* value2 = nullptr;  // ... "." value2, when set
};

constexpr Piece text(const char* t) noexcept { return Piece{.text = t}; }
constexpr Piece verbatim(PyObject* name) noexcept {
  return Piece{.name = name};
}
constexpr Piece literal(PyObject* value) noexcept {
  return Piece{.value = value};
}
constexpr Piece literal(PyObject* value, PyObject* value2) noexcept {
  return Piece{.value = value, .value2 = value2};
}

bool has_backslash(PyObject* s) noexcept {
  return PyUnicode_FindChar(s, '\\', 0, PyUnicode_GET_LENGTH(s), 1) >= 0;
}

// Whether a kHexWhenNotPlain literal of the piece is written in hex.
bool needs_hex(const Piece& p) noexcept {
  auto plain = [](PyObject* s) {
    return PyUnicode_IS_ASCII(s) && !has_backslash(s);
  };
  return !plain(p.value) || (p.value2 != nullptr && !plain(p.value2));
}

// The UTF-8 form of s, cached in s by the first call (render() makes that
// call before measuring, so later ones cannot fail).
std::string_view utf8_of(PyObject* s) noexcept {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(s, &size);
  return {bytes, static_cast<size_t>(size)};
}

constexpr char kHexOpen[] = "CONVERT(X'";
constexpr char kHexClose[] = "' USING utf8mb4)";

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

// The characters of value inside a literal: quotes doubled, and
// backslashes too when asked.
template <typename Sink>
void escaped(Sink& out, PyObject* value, bool double_backslashes) noexcept {
  const int kind = PyUnicode_KIND(value);
  const void* data = PyUnicode_DATA(value);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
  Py_ssize_t run = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '\'' || (double_backslashes && c == '\\')) {
      out.copy(value, run, i + 1);
      out.ch(c);
      run = i + 1;
    }
  }
  out.copy(value, run, n);
}

template <typename Sink>
void emit(Sink& out, std::initializer_list<Piece> pieces,
          LiteralStyle style) noexcept {
  for (const Piece& p : pieces) {
    if (p.text != nullptr) {
      out.ascii(p.text, static_cast<Py_ssize_t>(std::strlen(p.text)));
    } else if (p.name != nullptr) {
      out.copy(p.name, 0, PyUnicode_GET_LENGTH(p.name));
    } else if (style == LiteralStyle::kHexWhenNotPlain && needs_hex(p)) {
      out.ascii(kHexOpen, sizeof kHexOpen - 1);
      out.hex(utf8_of(p.value));
      if (p.value2 != nullptr) {
        out.hex(".");
        out.hex(utf8_of(p.value2));
      }
      out.ascii(kHexClose, sizeof kHexClose - 1);
    } else {
      const bool e_string =
          style == LiteralStyle::kPostgres &&
          (has_backslash(p.value) || (p.value2 && has_backslash(p.value2)));
      // A kHexWhenNotPlain literal written this way has no backslash.
      const bool double_backslashes =
          e_string || style == LiteralStyle::kBackslashEscapes;
      if (e_string) out.ch('E');
      out.ch('\'');
      escaped(out, p.value, double_backslashes);
      if (p.value2 != nullptr) {
        out.ch('.');
        escaped(out, p.value2, double_backslashes);
      }
      out.ch('\'');
    }
  }
}

Ref render(std::initializer_list<Piece> pieces,
           LiteralStyle style = LiteralStyle::kPostgres) noexcept {
  if (style == LiteralStyle::kHexWhenNotPlain) {
    // Encode first: a lone surrogate has no UTF-8 form.
    for (const Piece& p : pieces) {
      if (p.value == nullptr || !needs_hex(p)) continue;
      if (!PyUnicode_AsUTF8AndSize(p.value, nullptr)) return {};
      if (p.value2 && !PyUnicode_AsUTF8AndSize(p.value2, nullptr)) return {};
    }
  }
  Measure measure;
  emit(measure, pieces, style);
  if (measure.overflow) {
    PyErr_NoMemory();
    return {};
  }
  Ref sql = Ref::steal(PyUnicode_New(measure.length, measure.maxchar));
  if (!sql) return {};
  Write write(sql.get());
  emit(write, pieces, style);
  return sql;
}

// Every clause on its own line, indented as the statements have always
// been laid out.
#define VYN_LINE "\n            "

// ---- names inserted verbatim ------------------------------------------------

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

}  // namespace

// ---- statements and checks ------------------------------------------------

int dialect_of(PyObject* adapter_type, Dialect* dialect) noexcept {
  const Names& n = names();
  const struct {
    PyObject* type;
    Dialect dialect;
  } known[] = {
      {n.postgres, Dialect::kPostgres},
      {n.postgresql, Dialect::kPostgres},
      {n.redshift, Dialect::kRedshift},
      {n.mysql, Dialect::kMySQL},
  };
  for (const auto& k : known) {
    const int equal = equals(adapter_type, k.type);
    if (equal < 0) return -1;
    if (equal) {
      *dialect = k.dialect;
      return 0;
    }
  }
  *dialect = Dialect::kOther;
  return 0;
}

bool is_safe_name(PyObject* name) noexcept {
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

Ref columns_query(Dialect dialect, PyObject* schema, PyObject* table) noexcept {
  if (dialect == Dialect::kMySQL) {
    return render(
        {text(VYN_LINE "SELECT COLUMN_NAME, DATA_TYPE" VYN_LINE
                       "FROM information_schema.COLUMNS" VYN_LINE
                       "WHERE TABLE_SCHEMA = "),
         literal(schema), text(VYN_LINE "AND TABLE_NAME = "), literal(table),
         text(VYN_LINE "ORDER BY ORDINAL_POSITION" VYN_LINE)},
        literal_style(dialect));
  }
  return render(
      {text(VYN_LINE "SELECT column_name, data_type" VYN_LINE
                     "FROM information_schema.columns" VYN_LINE
                     "WHERE table_schema = "),
       literal(schema), text(VYN_LINE "AND table_name = "), literal(table),
       text(VYN_LINE "ORDER BY ordinal_position" VYN_LINE)},
      literal_style(dialect));
}

Ref generic_columns_statement(PyObject* schema, PyObject* table) noexcept {
  return render({text("SELECT * FROM "), verbatim(schema), text("."),
                 verbatim(table), text(" LIMIT 0")});
}

Ref primary_key_query(Dialect dialect, PyObject* schema,
                      PyObject* table) noexcept {
  if (dialect == Dialect::kMySQL) {
    return render(
        {text(VYN_LINE "SELECT COLUMN_NAME" VYN_LINE
                       "FROM information_schema.KEY_COLUMN_USAGE" VYN_LINE
                       "WHERE TABLE_SCHEMA = "),
         literal(schema), text(VYN_LINE "AND TABLE_NAME = "), literal(table),
         text(VYN_LINE "AND CONSTRAINT_NAME = 'PRIMARY'" VYN_LINE)},
        literal_style(dialect));
  }
  // The relation is named by one literal, schema.table, cast to regclass.
  return render(
      {text(VYN_LINE "SELECT a.attname" VYN_LINE "FROM pg_index i" VYN_LINE
                     "JOIN pg_attribute a ON a.attrelid = i.indrelid"
                     " AND a.attnum = ANY(i.indkey)" VYN_LINE
                     "WHERE i.indrelid = "),
       literal(schema, table),
       text("::regclass" VYN_LINE "AND i.indisprimary" VYN_LINE)},
      literal_style(dialect));
}

Ref bounds_statement(PyObject* schema, PyObject* table,
                     PyObject* column) noexcept {
  return render({text("SELECT MIN("), verbatim(column),
                 text(") as min_val, MAX("), verbatim(column),
                 text(") as max_val FROM "), verbatim(schema), text("."),
                 verbatim(table)});
}

#undef VYN_LINE

}  // namespace vyn::partitioning
