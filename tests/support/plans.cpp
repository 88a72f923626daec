/*
 * Turns the plans that auto_explain sends as notices into CapturedPlan records. The constructor
 * adds the settings to the connection URL and installs a notice handler, which parses each JSON
 * plan, walks its nodes with describe() and appends the result under mu_; take() empties that
 * list.
 */
#include "support/plans.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace support {

namespace {

// Percent-encoded because it becomes a URL parameter: %20 is a space and %3D an equals sign. A
// minimum duration of 0 logs every statement.
constexpr const char* kOptions =
    "-c%20session_preload_libraries%3Dauto_explain%20-c%20auto_explain.log_min_duration%3D0%20"
    "-c%20auto_explain.log_analyze%3Don%20-c%20auto_explain.log_buffers%3Don%20-c%20auto_explain.log_wal%3Don%20"
    "-c%20auto_explain.log_format%3Djson%20-c%20auto_explain.log_level%3Dnotice";

void describe(const nlohmann::json& node, int depth, CapturedPlan& out) {
  std::string type = node.value("Node Type", "");
  std::string line(size_t(depth) * 2, ' ');
  line += type;
  if (node.contains("Index Name")) line += " using " + node["Index Name"].get<std::string>();
  if (node.contains("Relation Name")) line += " on " + node["Relation Name"].get<std::string>();
  // PostgreSQL reports rows as an average per loop, so 3 rows over 4 loops are shown as 12.
  line += " (rows=" + std::to_string(int64_t(node.value("Actual Rows", 0.0) * node.value("Actual Loops", 1.0))) + ")";
  out.tree += line + "\n";
  if (node.contains("Relation Name")) {
    const std::string table = node["Relation Name"];
    if (type == "Seq Scan") out.seqScans.push_back(table);
    if (type.ends_with("Scan")) {
      // Rows that the filter threw away were read too: 2 kept and 8 removed over 5 loops count as
      // 50. A Bitmap Index Scan names no relation, so its table is counted once, at the heap scan.
      const auto rows = int64_t((node.value("Actual Rows", 0.0) + node.value("Rows Removed by Filter", 0.0)) *
                                node.value("Actual Loops", 1.0));
      out.rowsRead[table] += rows;
      out.mostRowsRead[table] = std::max(out.mostRowsRead[table], rows);
    }
  }
  if (node.contains("Plans"))
    for (const auto& child : node["Plans"]) describe(child, depth + 1, out);
}

}  // namespace

PlanRecorder::PlanRecorder(const std::string& url, NestedStatements nested) {
  storage::PoolConfig config;
  config.conninfo = url + (url.find('?') == std::string::npos ? "?" : "&") + "options=" + kOptions +
                    (nested == NestedStatements::Captured ? "%20-c%20auto_explain.log_nested_statements%3Don" : "");
  config.onNotice = [this](const char* message) {
    std::string_view text(message);
    size_t brace = text.find('{');
    if (text.find("plan:") == std::string_view::npos || brace == std::string_view::npos) return;
    // The last argument turns off exceptions, so malformed text gives a discarded value and is
    // skipped.
    auto json = nlohmann::json::parse(text.substr(brace), nullptr, false);
    if (json.is_discarded() || !json.contains("Plan")) return;
    CapturedPlan plan;
    plan.query = json.value("Query Text", "");
    const auto& top = json["Plan"];
    plan.ms = top.value("Actual Total Time", 0.0);
    plan.sharedHit = top.value("Shared Hit Blocks", int64_t(0));
    plan.sharedRead = top.value("Shared Read Blocks", int64_t(0));
    plan.walRecords = top.value("WAL Records", int64_t(0));
    describe(top, 0, plan);
    std::lock_guard lock(mu_);
    plans_.push_back(std::move(plan));
  };
  db_ = std::make_shared<storage::DB>(std::make_unique<storage::Pool>(config));
}

// Others may still hold the handle from db(), so it is closed explicitly while mu_ and plans_,
// which the notice handler uses, still exist.
PlanRecorder::~PlanRecorder() { db_->Close(); }

std::vector<CapturedPlan> PlanRecorder::take() {
  std::lock_guard lock(mu_);
  return std::exchange(plans_, {});
}

}  // namespace support
