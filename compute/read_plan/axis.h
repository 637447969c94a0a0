// axis.h: column values on the planner's number line and back, and the
// text of date and timestamp values.
//
// Integers are themselves; dates count days from 1970-01-01; datetimes
// count microseconds from 1970-01-01 00:00, in UTC for an aware one and
// on the wall clock for a naive one (as PostgreSQL's extract(epoch) does).
// All datetime C API use is in axis.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compute/ref.h"

namespace vyn::read_plan {

// Imports the datetime C API; -1 with an error set.
int axis_init() noexcept;

enum class AxisKind { kInteger, kDays, kMicros };

// 1 with *kind and *at set; 0 when the value has no place on the line (not
// an int, date or datetime, or an int beyond 64 bits); -1 with an error
// (ValueError for a utcoffset() of a day or more, which no time zone has).
int to_axis(PyObject* value, AxisKind* kind, int64_t* at) noexcept;

// The value at `at`, of the same form as `like` (an int, a date, a naive
// datetime, or an aware one in like's time zone).
Ref from_axis(int64_t at, PyObject* like) noexcept;

// The value at 0 on a line of `kind` (0, 1970-01-01, or its midnight,
// naive or in UTC): the form of the cuts where no value of the column has
// been read.
Ref axis_origin(AxisKind kind, bool aware) noexcept;

enum class TemporalForm { kDate, kNaive, kAware };

struct TemporalText {
  TemporalForm form;
  char text[48];  // YYYY-MM-DD[ hh:mm:ss[.ffffff][+hh:mm[:ss]]]
  size_t length;
};

// 1 for a date or datetime, with its text; 0 for anything else; -1 with
// an error set.  An aware value whose offset has a fraction of a second
// is written as its instant in UTC (ValueError where that is outside
// years 1 to 9999): the text always names the value's exact instant.
int temporal_text(PyObject* value, TemporalText* out) noexcept;

}  // namespace vyn::read_plan

namespace vyn::read_plan {

// The place of a value written as MariaDB writes it in its statistics:
// an integer, YYYY-MM-DD, or YYYY-MM-DD hh:mm:ss[.ffffff] (wall clock).
// False when the text is not of that form.
bool parse_axis(const char* text, size_t length, AxisKind kind,
                int64_t* at) noexcept;

// MariaDB's binary histograms place a date by its value as the number
// YYYYMMDD and a datetime as YYYYMMDDhhmmss: a date or datetime as that
// number, and back: the smallest value whose number is at least the one
// given (so that the mapping stays monotonic across the numbers no value
// has, such as a 32nd day), held within the range of the line.
double calendar_number(int64_t at, AxisKind kind) noexcept;
int64_t from_calendar_number(double number, AxisKind kind) noexcept;

}  // namespace vyn::read_plan
