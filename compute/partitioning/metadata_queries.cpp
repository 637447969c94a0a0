// metadata_queries.cpp: _get_table_columns and _get_primary_key_column,
// the table metadata read through the adapter for the column detection.
//
// Both read the adapter type outside their guard, so that a broken
// adapter is reported, and answer a neutral result ([] or None) for
// anything that goes wrong after that.
#include "compute/catalog/adapter_calls.h"
#include "compute/partitioning/partitioning.h"
#include "compute/partitioning/sql_text.h"
#include "compute/pyutil.h"
#include "compute/sql/dialect.h"
#include "compute/state.h"

namespace vyn::partitioning {

using catalog::adapter_type_of;
using catalog::catch_exception;
using catalog::execute_fetch;
using catalog::item_at;

namespace {

using sql::Dialect;

// response, result = adapter.execute(sql, ...); the response is not used.
Ref run_for_result(PyObject* adapter, PyObject* sql) noexcept {
  Ref answer = execute_fetch(adapter, sql);
  if (!answer) return {};
  Ref response, result;
  if (unpack_pair(answer.get(), &response, &result) < 0) return {};
  return result;
}

// [make(item) for item in items].  Entries are appended, never written
// into a presized list: make() runs user code, which could reach the list
// (gc.get_objects()) while it still had empty slots.
template <typename Make>
PyObject* map_to_list(PyObject* items, Make make) noexcept {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  auto add = [&](PyObject* item) {
    Ref entry = Ref::steal(make(item));
    return entry && PyList_Append(list.get(), entry.get()) == 0;
  };
  if (PyTuple_CheckExact(items)) {
    // The host's result tables hold tuples: walked without an iterator.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
      if (!add(PyTuple_GET_ITEM(items, i))) return nullptr;
    }
    return list.release();
  }
  Ref it = Ref::steal(PyObject_GetIter(items));
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!add(item.get())) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return list.release();
}

}  // namespace

PyObject* columns_from_rows(PyObject* rows) noexcept {
  return map_to_list(rows, [](PyObject* row) noexcept -> PyObject* {
    Ref name = item_at(row, 0);
    if (!name) return nullptr;
    Ref type = item_at(row, 1);
    if (!type) return nullptr;
    return PyTuple_Pack(2, name.get(), type.get());
  });
}

namespace {

// The catalog query's result rows for a catalog dialect.
Ref catalog_rows(PyObject* adapter, Dialect dialect, PyObject* schema,
                 PyObject* table) noexcept {
  Ref sql = columns_query(dialect, schema, table);
  if (!sql) return {};
  Ref result = run_for_result(adapter, sql.get());
  if (!result) return {};
  return Ref::steal(PyObject_GetAttr(result.get(), names().rows));
}

// The column list, or null with the error that the guard judges.
// A null dialect: no catalog query.
PyObject* list_columns(PyObject* adapter, const Dialect* dialect,
                       PyObject* schema, PyObject* table) noexcept {
  const Names& n = names();
  if (dialect == nullptr) {
    // The names go into the statement verbatim; one that could change
    // what it does is not sent.
    if (!sql::is_safe_name(schema) || !sql::is_safe_name(table)) {
      return PyList_New(0);
    }
    Ref sql = generic_columns_statement(schema, table);
    if (!sql) return nullptr;
    Ref result = run_for_result(adapter, sql.get());
    if (!result) return nullptr;
    Ref column_names =
        Ref::steal(PyObject_GetAttr(result.get(), n.column_names));
    if (!column_names) return nullptr;
    return map_to_list(column_names.get(), [&](PyObject* col) noexcept {
      return PyTuple_Pack(2, col, n.unknown);
    });
  }

  Ref rows = catalog_rows(adapter, *dialect, schema, table);
  if (!rows) return nullptr;
  return columns_from_rows(rows.get());
}

// The key column's name, None, or null with the error that the guard
// judges.
PyObject* find_primary_key(PyObject* adapter, PyObject* adapter_type,
                           PyObject* schema, PyObject* table) noexcept {
  const Names& n = names();
  Dialect dialect;
  const int catalog = catalog_dialect(adapter_type, &dialect);
  if (catalog < 0) return nullptr;
  if (!catalog) Py_RETURN_NONE;  // no key query: no statement

  Ref sql = primary_key_query(dialect, schema, table);
  if (!sql) return nullptr;
  Ref result = run_for_result(adapter, sql.get());
  if (!result) return nullptr;
  const int present = truth(result.get());
  if (present < 0) return nullptr;
  if (!present) Py_RETURN_NONE;
  Ref rows = Ref::steal(PyObject_GetAttr(result.get(), n.rows));
  if (!rows) return nullptr;
  const Py_ssize_t count = PyObject_Size(rows.get());
  if (count < 0) return nullptr;
  // No row: no primary key; several: a composite one.
  if (count != 1) Py_RETURN_NONE;
  rows = Ref::steal(PyObject_GetAttr(result.get(), n.rows));
  if (!rows) return nullptr;
  Ref row = item_at(rows.get(), 0);
  if (!row) return nullptr;
  Ref key = item_at(row.get(), 0);
  if (!key) return nullptr;
  if (!PyUnicode_CheckExact(key.get())) Py_RETURN_NONE;
  return key.release();
}

}  // namespace

Ref table_column_rows(PyObject* adapter, PyObject* schema, PyObject* table,
                      Ref* columns) noexcept {
  Ref adapter_type = adapter_type_of(adapter);
  if (!adapter_type) return {};
  Dialect dialect;
  const int catalog = catalog_dialect(adapter_type.get(), &dialect);
  if (catalog < 0) return {};
  if (catalog) return catalog_rows(adapter, dialect, schema, table);
  *columns = Ref::steal(list_columns(adapter, nullptr, schema, table));
  return *columns ? Ref::borrow(Py_None) : Ref{};
}

const char get_table_columns_doc[] =
    "Get list of (column_name, column_type) for a table.\n"
    "\n"
    "PostgreSQL and Redshift read information_schema.columns, MySQL\n"
    "information_schema.COLUMNS, in ordinal order, with the schema and the\n"
    "table as string literals.  Other adapter types run\n"
    "SELECT * FROM schema.table LIMIT 0 and report every column with the\n"
    "type 'unknown'; there the names are inserted as they are (quoted by\n"
    "the caller where the database needs it), and a name that is not a\n"
    "plain or quoted identifier is not sent.\n"
    "\n"
    "Args:\n"
    "    adapter: The database adapter (its type() and execute()).\n"
    "    schema: The schema name.\n"
    "    table: The table name.\n"
    "\n"
    "Returns:\n"
    "    The (column_name, column_type) pairs in column order, as the\n"
    "    database reports them; an empty list when the query fails.\n";

const char get_primary_key_column_doc[] =
    "Get primary key column name (if single-column PK exists).\n"
    "\n"
    "The lookup is adapter-specific: PostgreSQL and Redshift read\n"
    "pg_index, MySQL information_schema.KEY_COLUMN_USAGE.\n"
    "\n"
    "Args:\n"
    "    adapter: The database adapter (its type() and execute()).\n"
    "    schema: The schema name.\n"
    "    table: The table name.\n"
    "\n"
    "Returns:\n"
    "    The key column's name, or None if there is no implementation for\n"
    "    the adapter, the key is composite, the table has no primary key or\n"
    "    the query fails.\n";

PyObject* get_table_columns(PyObject*, PyObject* const* args) noexcept {
  PyObject* adapter = args[0];
  Ref adapter_type = adapter_type_of(adapter);
  if (!adapter_type) return nullptr;
  Dialect dialect;
  const int catalog = catalog_dialect(adapter_type.get(), &dialect);
  PyObject* columns = catalog < 0
                          ? nullptr
                          : list_columns(adapter, catalog ? &dialect : nullptr,
                                         args[1], args[2]);
  if (columns == nullptr && catch_exception()) return PyList_New(0);
  return columns;
}

PyObject* get_primary_key_column(PyObject*, PyObject* const* args) noexcept {
  PyObject* adapter = args[0];
  Ref adapter_type = adapter_type_of(adapter);
  if (!adapter_type) return nullptr;
  PyObject* key =
      find_primary_key(adapter, adapter_type.get(), args[1], args[2]);
  if (key == nullptr && catch_exception()) Py_RETURN_NONE;
  return key;
}

}  // namespace vyn::partitioning
