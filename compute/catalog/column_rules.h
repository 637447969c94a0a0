// column_rules.h: the rules that choose a partition column, shared by
// auto_detect_partition_column and the planner.
//
// In order of preference, each taking the first column (in table order)
// that it accepts:
//   1. kPrimaryKey: the single-column primary key;
//   2. kIdentifierName: an integer column named id or *_id (any letter
//      case, identifier_name);
//   3. kDateTimestamp: a date or timestamp column;
//   4. kInteger: an integer column.
#pragma once

#include "compute/ref.h"

namespace vyn::catalog {

enum class Rule { kPrimaryKey, kIdentifierName, kDateTimestamp, kInteger };
constexpr int kRuleCount = 4;

// name.lower() == "id" or name.lower().endswith("_id"), with the == and
// endswith of whatever lower() gives: 1, 0 or -1 with an error set.
int identifier_name(PyObject* name) noexcept;

// The first column that each rule accepts, over one pass in table order;
// the best rule with a hit wins.  For classifications that run no Python
// code, so that the order in which they are asked does not show.
class Ranking {
 public:
  // Whether the rule has no hit yet.
  bool open(Rule rule) const noexcept { return hit_[index(rule)] < 0; }
  // Whether a better rule than this one has a hit: it can no longer win.
  bool beaten(Rule rule) const noexcept {
    for (int r = 0; r < index(rule); ++r) {
      if (hit_[r] >= 0) return true;
    }
    return false;
  }
  // Column `column` is accepted by the rule (kept if it is the first).
  void accept(Rule rule, Py_ssize_t column) noexcept {
    if (open(rule)) hit_[index(rule)] = column;
  }
  // The winning column and its rule; false for none.
  bool best(Py_ssize_t* column, Rule* rule) const noexcept {
    for (int r = 0; r < kRuleCount; ++r) {
      if (hit_[r] >= 0) {
        *column = hit_[r];
        *rule = static_cast<Rule>(r);
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr int index(Rule rule) noexcept {
    return static_cast<int>(rule);
  }
  Py_ssize_t hit_[kRuleCount] = {-1, -1, -1, -1};
};

}  // namespace vyn::catalog
