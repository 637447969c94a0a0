// statistics.cpp: distributions from PostgreSQL's and MariaDB's statistics.
#include "compute/read_plan/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "compute/catalog/adapter_calls.h"

namespace vyn::read_plan {
namespace {

using catalog::item_at;

// float(obj): 1; 0 (and -1 in *out) for None; -1 with an error set.
int number(PyObject* obj, double* out) noexcept {
  if (obj == Py_None) {
    *out = -1;
    return 0;
  }
  *out = PyFloat_AsDouble(obj);
  return (*out == -1 && PyErr_Occurred()) ? -1 : 1;
}

[[gnu::cold, gnu::noinline]] int changed() noexcept {
  PyErr_SetString(PyExc_RuntimeError,
                  "the statistics changed while they were read");
  return -1;
}

// The finite numbers of a sequence (None is empty).  A list is the
// adapter's own, which an item's __float__ can change: each item is held
// while it is read, and a list whose length changes is unreadable.
int numbers(PyObject* seq, std::vector<double>* out) {
  out->clear();
  if (seq == Py_None) return 0;
  Ref fast = Ref::steal(PySequence_Fast(seq, "statistics must be a sequence"));
  if (!fast) return -1;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
    double v;
    const int got = number(item.get(), &v);
    if (got < 0) return -1;
    if (PySequence_Fast_GET_SIZE(fast.get()) != n) return changed();
    if (got > 0 && std::isfinite(v)) out->push_back(v);
  }
  return 0;
}

// item_at(row, i) for i < count, in order, stopping at the first error
// (so that the row is never entered again with that error set).
bool cells(PyObject* row, Ref* out, Py_ssize_t count) noexcept {
  for (Py_ssize_t i = 0; i < count; ++i) {
    out[i] = item_at(row, i);
    if (!out[i]) return false;
  }
  return true;
}

// The bytes of a str, bytes or bytearray cell; false for anything else.
bool bytes_of(PyObject* obj, std::string_view* out) noexcept {
  if (PyBytes_Check(obj)) {
    *out = std::string_view(PyBytes_AS_STRING(obj),
                            static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    *out = std::string_view(PyByteArray_AS_STRING(obj),
                            static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    return true;
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return false;
    }
    *out = std::string_view(data, static_cast<size_t>(size));
    return true;
  }
  return false;
}

bool axis_of(PyObject* obj, AxisKind kind, int64_t* at) noexcept {
  std::string_view text;
  return bytes_of(obj, &text) && parse_axis(text.data(), text.size(), kind, at);
}

// A number of the statistics as a place on the line (they are places,
// kept as doubles), held within int64.
int64_t place(double v) noexcept {
  constexpr double kEdge = 9223372036854775807.0;  // 2^63
  if (!(v > -kEdge)) return std::numeric_limits<int64_t>::min();
  if (!(v < kEdge)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

// SINGLE_PREC_HB / DOUBLE_PREC_HB: bucket ends as fractions of
// [min_value, max_value] by the column's value as a number (for dates and
// datetimes their calendar number), each bucket an equal share.  A stored
// end v is the fraction truncated to v / scale: the row it stands for lies
// in the cell [v, v + 1) / scale, and buckets whose ends share a cell hold
// rows somewhere in it, where no cut can tell them apart.
bool binary_histogram(std::string_view bytes, int width, AxisKind kind,
                      int64_t lo, int64_t hi, Distribution* d) {
  const size_t count = bytes.size() / static_cast<size_t>(width);
  if (count == 0 || hi < lo) return false;
  const double scale = width == 1 ? 255.0 : 65535.0;
  const double from = calendar_number(lo, kind);
  const double to = calendar_number(hi, kind);
  auto at = [&](double fraction) noexcept {
    return std::clamp(from_calendar_number(from + (to - from) * fraction, kind),
                      lo, hi);
  };
  auto end_of = [&](size_t i) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) +
                    i * static_cast<size_t>(width);
    return static_cast<unsigned>(width == 1 ? b[0] : b[0] | (b[1] << 8));
  };
  const double buckets = static_cast<double>(count) + 1;
  d->bounds.assign(1, static_cast<double>(lo));
  d->cumulative.assign(1, 0);
  d->points = {lo, hi};
  for (size_t i = 0; i < count;) {
    const unsigned v = end_of(i);
    size_t j = i;
    while (j + 1 < count && end_of(j + 1) == v) ++j;
    const int64_t bottom = at(v / scale), top = at((v + 1) / scale);
    d->bounds.push_back(static_cast<double>(bottom));
    d->cumulative.push_back(static_cast<double>(i + 1) / buckets);
    const double through = static_cast<double>(j + 1) / buckets;
    if (top > bottom) {
      d->bounds.push_back(static_cast<double>(top));
      d->cumulative.push_back(through);
      d->spans.emplace_back(bottom, top);
    } else {
      d->cumulative.back() = through;
    }
    d->points.push_back(bottom);
    i = j + 1;
  }
  d->bounds.push_back(static_cast<double>(hi));
  d->cumulative.push_back(1);
  d->resolution = buckets;
  d->settle();
  return true;
}

// JSON_HB: {"histogram_hb": [{"start": v, "size": s, "ndv": n}, ...,
// {"start": v, "end": w, ...}]}.  A bucket of one distinct value is that
// value's own share.
int json_histogram(std::string_view bytes, AxisKind kind, Distribution* d) {
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return -1;
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(
      bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  if (!text) return -1;
  Ref doc =
      Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", text.get()));
  if (!doc) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (!PyDict_Check(doc.get())) return 0;
  // Every part held while read: the parts are plain JSON values, but
  // reading a number can run Python code for anything else.
  auto field = [](PyObject* dict, const char* key) noexcept {
    return Ref::borrow(PyDict_GetItemString(dict, key));
  };
  Ref buckets = field(doc.get(), "histogram_hb");
  if (!buckets || !PyList_Check(buckets.get())) return 0;
  const Py_ssize_t n = PyList_GET_SIZE(buckets.get());
  double total = 0, points = 0;
  std::vector<std::pair<double, double>> spans;  // (bound, cumulative)
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_SIZE(buckets.get()) != n) return 0;  // changed
    Ref b = Ref::borrow(PyList_GET_ITEM(buckets.get(), i));
    Ref next =
        i + 1 < n ? Ref::borrow(PyList_GET_ITEM(buckets.get(), i + 1)) : Ref();
    if (!PyDict_Check(b.get()) || (next && !PyDict_Check(next.get()))) {
      return 0;
    }
    Ref start = field(b.get(), "start"), size = field(b.get(), "size"),
        ndv = field(b.get(), "ndv"),
        end = next ? field(next.get(), "start") : field(b.get(), "end");
    int64_t from, to;
    double share, distinct = 2;
    if (!start || !size || !end || !axis_of(start.get(), kind, &from) ||
        !axis_of(end.get(), kind, &to)) {
      return 0;
    }
    const int sized = number(size.get(), &share);
    if (sized < 0) return -1;
    if (sized == 0) return 0;
    if (ndv && number(ndv.get(), &distinct) < 0) return -1;
    d->points.push_back(from);
    if (i + 1 == n) d->points.push_back(to);
    if (distinct <= 1) {
      d->values.emplace_back(static_cast<double>(from), share);
      points += share;
    } else {
      spans.emplace_back(static_cast<double>(from), total);
      total += share;
      spans.emplace_back(static_cast<double>(to), total);
    }
  }
  if (PyList_GET_SIZE(buckets.get()) != n) return 0;
  const double all = total + points;
  if (all <= 0) return 0;
  const double non_null = 1 - d->null_share;
  for (auto& v : d->values) v.second *= non_null / all;
  d->histogram_share = non_null * total / all;
  d->resolution = static_cast<double>(n);
  for (const auto& [bound, cumulative] : spans) {
    d->bounds.push_back(bound);
    d->cumulative.push_back(total > 0 ? cumulative / total : 0);
  }
  d->settle();
  return 1;
}

}  // namespace

int pg_distribution(PyObject* row, Distribution* d) {
  Ref cell[4];
  if (!cells(row, cell, 4)) return -1;
  const Ref &null_frac = cell[0], &bounds = cell[1], &values = cell[2],
            &freqs = cell[3];
  double nulls;
  if (number(null_frac.get(), &nulls) < 0) return -1;
  d->null_share = std::clamp(nulls, 0.0, 1.0);
  std::vector<double> v, f;
  if (numbers(bounds.get(), &d->bounds) < 0 || numbers(values.get(), &v) < 0 ||
      numbers(freqs.get(), &f) < 0) {
    return -1;
  }
  double listed = 0;
  for (size_t i = 0; i < v.size() && i < f.size(); ++i) {
    d->values.emplace_back(v[i], f[i]);
    listed += f[i];
  }
  std::sort(d->values.begin(), d->values.end());
  std::sort(d->bounds.begin(), d->bounds.end());
  // Every bound and listed value is a value of a sampled row.
  for (double b : d->bounds) d->points.push_back(place(b));
  for (const auto& value : d->values) d->points.push_back(place(value.first));
  d->settle();
  // The histogram describes the rows that are neither NULL nor listed.
  d->histogram_share = std::max(0.0, 1 - d->null_share - listed);
  d->resolution = static_cast<double>(d->values.size());
  if (d->bounds.size() >= 2) {
    d->resolution += static_cast<double>(d->bounds.size() - 1);
    d->equal_buckets();
  } else {
    d->bounds.clear();
    if (d->values.empty()) return 0;
    // Every value is listed: their shares are the whole distribution.
    const double scale = (1 - d->null_share) / listed;
    for (auto& value : d->values) value.second *= scale;
    d->histogram_share = 0;
  }
  return 1;
}

int mariadb_distribution(PyObject* row, AxisKind kind, Distribution* d,
                         double* cardinality) {
  Ref cell[6];
  if (!cells(row, cell, 6)) return -1;
  const Ref &rows = cell[0], &nulls = cell[1], &type = cell[2],
            &histogram = cell[3], &min_value = cell[4], &max_value = cell[5];
  double count, ratio;
  if (number(rows.get(), &count) < 0 || number(nulls.get(), &ratio) < 0) {
    return -1;
  }
  *cardinality = count;
  // Copies: a bytearray's buffer can move when Python code runs, as it
  // can in any allocation (a collection) or in the JSON reader.
  std::string_view view;
  if (ratio < 0 || !bytes_of(type.get(), &view)) return 0;
  const std::string hist_type(view);
  if (!bytes_of(histogram.get(), &view) || view.empty()) {
    return 0;  // no column statistics, or no histogram (a primary key)
  }
  const std::string bytes(view);
  d->null_share = std::clamp(ratio, 0.0, 1.0);
  if (hist_type == "JSON_HB") return json_histogram(bytes, kind, d);
  int64_t lo, hi;
  if (!axis_of(min_value.get(), kind, &lo) ||
      !axis_of(max_value.get(), kind, &hi)) {
    return 0;
  }
  const int width = hist_type == "SINGLE_PREC_HB"   ? 1
                    : hist_type == "DOUBLE_PREC_HB" ? 2
                                                    : 0;
  d->histogram_share = 1 - d->null_share;
  if (width == 0 || !binary_histogram(bytes, width, kind, lo, hi, d)) {
    return 0;
  }
  return 1;
}

int parse_statistics(Dialect d, PyObject* row, AxisKind axis, Statistics* st) {
  st->parsed = true;
  const int got =
      facts(d).statistics == Kept::kColumnStats
          ? mariadb_distribution(row, axis, &st->dist, &st->cardinality)
          : pg_distribution(row, &st->dist);
  if (got < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    st->dist = Distribution();
  }
  st->usable = got > 0;
  return 0;
}

}  // namespace vyn::read_plan
