#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/db.h"

// Statements whose conditions depend on request parameters: the parameters choose among
// fixed condition fragments, and their values only ever travel as bound $n parameters.
namespace storage {

class SqlConditions {
 public:
  // Binds a value as the next parameter and gives its placeholder ("$3").
  template <class T>
  std::string bind(const T& value) {
    return bindParam(toParam(value));
  }
  void add(std::string condition);
  // " WHERE a AND b", or nothing without conditions.
  std::string where() const;
  // The conditions added so far joined with " AND " ("TRUE" when none), taken out of the
  // list for a subquery of the statement; their values stay bound.
  std::string takeConditions();
  const std::vector<Param>& params() const { return params_; }

 private:
  std::string bindParam(Param value);

  std::vector<std::string> conditions_;
  std::vector<Param> params_;
};

// The PostgreSQL array literal of texts ({"a","b\"c"}) that a $n::text[] parameter reads.
std::string textArray(const std::vector<std::string>& values);

// Runs one statement with its bound values.
common::Result<Rows> queryRows(DB& db, std::string_view sql, const std::vector<Param>& params);

}  // namespace storage
