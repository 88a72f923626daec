#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "storage/pool.h"
#include "storage/probe.h"

namespace storage {

using common::Error;
using common::Result;
using common::Time;

// A statement argument in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// Marks a time bound for a zone-less column (timestamp without time zone): its wall clock
// in its own offset is written, not the absolute instant.
struct WallClock {
  Time time;
};

inline Param toParam(std::nullopt_t) { return std::nullopt; }
inline Param toParam(const Param& p) { return p; }
inline Param toParam(std::string_view s) { return std::string(s); }
inline Param toParam(const std::string& s) { return s; }
inline Param toParam(const char* s) { return std::string(s); }
inline Param toParam(bool b) { return std::string(b ? "true" : "false"); }
inline Param toParam(int v) { return std::to_string(v); }
inline Param toParam(long v) { return std::to_string(v); }
inline Param toParam(long long v) { return std::to_string(v); }
Param toParam(double v);
inline Param toParam(const Time& t) { return common::ToPgTimestamptz(t); }
inline Param toParam(const WallClock& w) { return common::ToPgWallClock(w.time); }
template <class T>
Param toParam(const std::optional<T>& v) {
  return v ? toParam(*v) : std::nullopt;
}

// Null helpers: empty text and the zero time are stored as NULL and read back as such.
Param NullableString(std::string_view s);
Param NullableTime(const Time& t);
std::string StringValue(const std::optional<std::string>& s);
Time TimeValue(const std::optional<Time>& t);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One row of a result. Scan converts the row's columns, in order, into the given places;
// it fails on a NULL scanned into a non-optional place or on a value that does not convert.
class Row {
 public:
  Row(const PGresult* res, int index) : res_(res), index_(index) {}

  int columns() const { return columns_ >= 0 ? columns_ : PQnfields(res_); }
  // The row's first n columns, for a reader of those in a statement that adds more after them.
  Row leading(int n) const {
    Row r = *this;
    r.columns_ = n;
    return r;
  }
  bool isNull(int col) const { return PQgetisnull(res_, index_, col) != 0; }
  std::string_view text(int col) const {
    return std::string_view(PQgetvalue(res_, index_, col), size_t(PQgetlength(res_, index_, col)));
  }

  template <class... Out>
  Result<void> Scan(Out*... out) const {
    if (int(sizeof...(Out)) != columns())
      return common::fail("number of field descriptions must equal number of destinations, got " +
                          std::to_string(columns()) + " and " + std::to_string(sizeof...(Out)));
    int col = 0;
    Result<void> status;
    ((status = status ? scanInto(col++, out) : status), ...);
    return status;
  }

 private:
  Result<void> scanInto(int col, std::string* out) const;
  Result<void> scanInto(int col, std::optional<std::string>* out) const;
  Result<void> scanInto(int col, int* out) const;
  Result<void> scanInto(int col, std::optional<int>* out) const;
  Result<void> scanInto(int col, int64_t* out) const;
  Result<void> scanInto(int col, std::optional<int64_t>* out) const;
  Result<void> scanInto(int col, bool* out) const;
  Result<void> scanInto(int col, double* out) const;
  Result<void> scanInto(int col, Time* out) const;
  Result<void> scanInto(int col, std::optional<Time>* out) const;
  Result<void> nullError(int col) const;

  const PGresult* res_;
  int index_;
  int columns_ = -1;
};

// The rows of a statement's result, read whole.
class Rows {
 public:
  explicit Rows(ResultPtr res) : res_(std::move(res)) {}
  int size() const { return PQntuples(res_.get()); }
  Row operator[](int i) const { return Row(res_.get(), i); }

  struct iterator {
    const Rows* rows;
    int i;
    Row operator*() const { return (*rows)[i]; }
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i != o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  ResultPtr res_;
};

// The result of a statement expected to give one row; Scan fails when it gave none.
class SingleRow {
 public:
  explicit SingleRow(Result<Rows> rows) : rows_(std::move(rows)) {}
  template <class... Out>
  Result<void> Scan(Out*... out) const {
    if (!rows_) return std::unexpected(rows_.error());
    if (rows_->size() == 0) return common::fail("no rows in result set");
    return (*rows_)[0].Scan(out...);
  }

 private:
  Result<Rows> rows_;
};

// Runs statements on one connection; a statement without arguments goes as a plain text
// query (so a text of many statements runs in one call), otherwise with $1… parameters.
Result<ResultPtr> runStatement(PGconn* conn, std::string_view sql, const std::vector<Param>& params, bool plain);
// The trailing number of the command tag ("UPDATE 7" gives 7), 0 when there is none.
int64_t affectedRows(const PGresult* res);

// Exec, Query and QueryRow over whatever provides a connection for a statement.
template <class Self>
class Statements {
 public:
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto res = self().run(sql, {toParam(args)...}, sizeof...(A) == 0);
    if (!res) return std::unexpected(res.error());
    return affectedRows(res->get());
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    auto res = self().run(sql, {toParam(args)...}, sizeof...(A) == 0);
    if (!res) return std::unexpected(res.error());
    return Rows(std::move(*res));
  }
  template <class... A>
  SingleRow QueryRow(std::string_view sql, const A&... args) {
    return SingleRow(Query(sql, args...));
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// A dedicated connection held until destroyed; also does bulk COPY.
class Conn : public Statements<Conn> {
 public:
  explicit Conn(Lease lease) : lease_(std::move(lease)) {}
  Result<ResultPtr> run(std::string_view sql, const std::vector<Param>& params, bool plain) {
    return runStatement(lease_.get(), sql, params, plain);
  }
  // COPY rows (text values, nullopt as NULL) into table(columns); gives the rows copied.
  Result<int64_t> CopyFrom(std::string_view table, const std::vector<std::string>& columns,
                           const std::vector<std::vector<Param>>& rows);
  PGconn* raw() { return lease_.get(); }

 private:
  Lease lease_;
};

// A transaction on one connection; rolled back on destruction unless committed.
class Tx : public Statements<Tx> {
 public:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Tx(Tx&&) = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Result<ResultPtr> run(std::string_view sql, const std::vector<Param>& params, bool plain) {
    return runStatement(lease_.get(), sql, params, plain);
  }
  Result<void> Commit();
  Result<void> Rollback();

 private:
  Lease lease_;
  bool done_ = false;
};

// The database handle: one connection pool, each statement on a connection borrowed for it.
class DB : public Statements<DB> {
 public:
  explicit DB(std::unique_ptr<Pool> pool) : pool_(std::move(pool)), probe_(pool_->conninfo()) {}
  Result<ResultPtr> run(std::string_view sql, const std::vector<Param>& params, bool plain);
  Result<Tx> Begin();
  Result<Conn> Acquire();
  Result<void> Ping();
  // Whether the server answers within the limit, on a connection outside the pool.
  Result<void> PingWithin(std::chrono::milliseconds limit) { return probe_.Ping(limit); }
  // Waits for the work run in the background, then closes the probe and the pool.
  void Close();
  // Escapes text as an SQL string literal with the server connection's own rules.
  Result<std::string> QuoteLiteral(std::string_view text);
  // The connection string of the pool's connections, for connections of one's own.
  const std::string& conninfo() const { return pool_->conninfo(); }
  // Runs `work` on a thread of the handle's own, once; Close waits for it.
  void RunInBackground(std::function<void(DB&)> work);

 private:
  std::unique_ptr<Pool> pool_;
  Probe probe_;
  std::jthread background_;  // last: it is joined before the pool goes
};

}  // namespace storage
