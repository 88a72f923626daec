/*
 * Gathers condition fragments and their values in two separate lists, then joins the fragments
 * into SQL whose $n placeholders index the parameters that queryRows passes along.
 */
#include "storage/sql_builder.h"

namespace storage {

std::string SqlConditions::bindParam(Param value) {
  params_.push_back(std::move(value));
  // The size after the push is the placeholder's number, as PostgreSQL counts from $1.
  return "$" + std::to_string(params_.size());
}

void SqlConditions::add(std::string condition) { conditions_.push_back(std::move(condition)); }

std::string SqlConditions::where() const {
  std::string out;
  for (const auto& condition : conditions_) {
    out += out.empty() ? " WHERE " : " AND ";
    out += condition;
  }
  return out;
}

std::string SqlConditions::takeConditions() {
  std::string out;
  for (const auto& condition : conditions_) {
    if (!out.empty()) out += " AND ";
    out += condition;
  }
  // params_ is left alone, so placeholders already handed out keep their numbers and later binds
  // count on.
  conditions_.clear();
  return out.empty() ? "TRUE" : out;
}

std::string textArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const auto& value : values) {
    if (out.size() > 1) out += ',';
    // Quoting every value keeps an empty string, a comma or the word NULL plain text.
    out += '"';
    for (char ch : value) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

common::Result<Rows> queryRows(DB& db, std::string_view sql, const std::vector<Param>& params) {
  // Never the plain multi-statement form: one statement with its parameters, even when there are none.
  auto res = db.run(sql, params, false);
  if (!res) return std::unexpected(res.error());
  return Rows(std::move(*res));
}

}  // namespace storage
