// spark_types.cpp: which columns the plan names in Spark's customSchema.
//
// Checked on Spark 4 with pgjdbc 42.5 and MariaDB Connector/J 2.7: each
// rule below is a type whose values Spark's default mapping fails on or
// changes, and the type given loads every value of it as the server's text
// of it says.  Types not named here load as they are (dates and timestamps
// too: docs/read-plans.md says which of their values do not).
#include "compute/catalog/spark_types.h"

#include <charconv>

namespace vyn::catalog {
namespace {

constexpr int kSparkMaxPrecision = 38;

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}

// The first number after "(" in s (the precision of numeric(p,s),
// decimal(p,s), bit(n)); -1 when there is none.
long leading_number(std::string_view s) noexcept {
  const size_t open = s.find('(');
  if (open == std::string_view::npos) return -1;
  long n = -1;
  const char* first = s.data() + open + 1;
  const auto [end, error] = std::from_chars(first, s.data() + s.size(), n);
  return error == std::errc() && end != first ? n : -1;
}

// Whether s is `word` alone or `word` followed by a modifier in
// parentheses: "time", "time(6)".
bool is_type(std::string_view s, std::string_view word) noexcept {
  return s == word || (starts_with(s, word) && s.size() > word.size() &&
                       s[word.size()] == '(');
}

constexpr SparkLoad kNumericLoad{
    "STRING",
    "an unconstrained numeric holds values (NaN, Infinity, more than 20 "
    "integer digits) that Spark's DECIMAL(38,18) cannot"};
constexpr SparkLoad kWideNumericLoad{
    "STRING", "it has more digits than Spark's DECIMAL(38) holds"};
constexpr SparkLoad kPgTimeLoad{
    "STRING",
    "Spark loads a time as a timestamp on 1970-01-01 to the millisecond "
    "(24:00:00 as the next day)"};
constexpr SparkLoad kPgTimeZoneLoad{
    "STRING",
    "Spark loads a time with time zone as a timestamp on 1970-01-01 in UTC, "
    "without its offset"};
constexpr SparkLoad kMyTimeLoad{
    "STRING",
    "Spark loads a time as a timestamp on 1970-01-01, which a time of "
    "more than 24 hours or below zero is not"};
constexpr SparkLoad kYearLoad{
    "SMALLINT", "Spark loads a year as a date, year 0000 as 0001-01-01"};
constexpr SparkLoad kBitsLoad{
    "BIGINT",
    "Spark loads BIT(n) for n > 1 as the text of a sign-extended number; "
    "a BIGINT holds its bits (BIT(64)'s highest as the sign)"};

}  // namespace

SparkLoad postgres_load(std::string_view type) noexcept {
  // An array of a type loads as that type does, or as text when that type
  // needs text: Spark's array of it would fail or change the same values.
  while (type.size() > 2 && type.substr(type.size() - 2) == "[]") {
    type.remove_suffix(2);
  }
  if (type == "numeric") return kNumericLoad;
  if (starts_with(type, "numeric(") &&
      leading_number(type) > kSparkMaxPrecision) {
    return kWideNumericLoad;
  }
  if (starts_with(type, "time") && !starts_with(type, "timestamp")) {
    if (type.find("with time zone") != std::string_view::npos &&
        type.find("without") == std::string_view::npos) {
      return kPgTimeZoneLoad;
    }
    return kPgTimeLoad;
  }
  return {};
}

SparkLoad mysql_load(std::string_view column_type) noexcept {
  if (is_type(column_type, "decimal") || starts_with(column_type, "decimal(")) {
    return leading_number(column_type) > kSparkMaxPrecision ? kWideNumericLoad
                                                            : SparkLoad{};
  }
  if (is_type(column_type, "time")) return kMyTimeLoad;
  if (is_type(column_type, "year")) return kYearLoad;
  if (starts_with(column_type, "bit(") && leading_number(column_type) > 1) {
    return kBitsLoad;
  }
  return {};
}

std::string spark_quoted(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace vyn::catalog
