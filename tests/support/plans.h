#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/db.h"

namespace support {

// What the server measured for one statement.
struct CapturedPlan {
  std::string query;
  double ms = 0;
  int64_t sharedHit = 0;
  int64_t sharedRead = 0;
  int64_t walRecords = 0;
  std::vector<std::string> seqScans;        // tables read whole
  std::map<std::string, int64_t> rowsRead;  // rows each table's scans looked at
  std::map<std::string, int64_t> mostRowsRead;  // the most rows one scan of each table looked at
  std::string tree;                         // one line per plan node, indented
};

// Whether the statements that triggers and functions run are captured too, each a plan of
// its own (the figures of the statement that ran them leave out its AFTER triggers).
enum class NestedStatements { Left, Captured };

// A database handle whose every statement is run under EXPLAIN ANALYZE by the server
// (auto_explain, which needs a superuser connection), the plans captured from its notices.
// Code under measurement runs its own statements through db().
class PlanRecorder {
 public:
  explicit PlanRecorder(const std::string& url, NestedStatements nested = NestedStatements::Left);
  ~PlanRecorder();
  std::shared_ptr<storage::DB> db() const { return db_; }
  // The plans captured since the last call, in order.
  std::vector<CapturedPlan> take();

 private:
  std::mutex mu_;
  std::vector<CapturedPlan> plans_;
  std::shared_ptr<storage::DB> db_;
};

}  // namespace support
