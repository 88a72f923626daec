/*
 * Sends SQL over pooled libpq connections and turns the text-format replies into C++ values or
 * Error objects. Statements from DB, Tx and Conn meet in runStatement, which sends the text and
 * leaves the waiting to awaitResult; CopyFrom uses the same wait before and after its data stream.
 * DB::run borrows a connection for one statement and may repeat a read, while Tx and Conn hold one
 * lease throughout and repeat nothing, since a new connection would lack their session's state.
 * Errors keep the SQLSTATE, so a caller can tell a deadlock from a lasting failure.
 */
#include "storage/db.h"

#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>

#include <poll.h>
#include <sys/socket.h>

#include "common/service_metrics.h"
#include "storage/connect.h"

namespace storage {

namespace {

// PostgreSQL's built-in types have the same OIDs in every database, so a column's type can be
// compared with a constant.
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

std::string trimmedError(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The server's message in the "ERROR: text (SQLSTATE code)" form that callers log. A
// statement that ran out of time (57014) or could not take its lock (55P03) is the
// database's load, not a fault.
Error resultError(const PGresult* res, PGconn* conn) {
  // These fields exist when the server reported the error. A result libpq made itself, as for a
  // lost connection, has no primary message, so the connection's own text is used and the code
  // stays empty.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (primary == nullptr) return Error{trimmedError(PQerrorMessage(conn)), common::ErrorKind::Database};
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  // Gives, for example, "ERROR: deadlock detected (SQLSTATE 40P01)". The bare code is also stored
  // in the Error, because applySchema compares it to decide on a retry.
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  const std::string_view code = state ? state : "";
  const bool busy = code == "57014" || code == "55P03";
  return Error{text, busy ? common::ErrorKind::DatabaseBusy : common::ErrorKind::Database, 0, std::string(code)};
}

// How long a statement waits for its reply before the server is asked, on a new connection,
// whether it still answers, and how long that answer may take. A server that does not is
// given up on: its connection is closed here, since its kernel may keep it open for good.
constexpr std::chrono::seconds kAnswerCheckAfter{4};
constexpr std::chrono::seconds kAnswerCheckLimit{3};

// Waits for the reply to what was sent on `conn` and gives it as PQexec would: the first
// failed result, else the last one.
ResultPtr awaitResult(PGconn* conn) {
  // The deadline measures silence, not the statement's total time: arriving data and a passed
  // check both move it on, so a long statement may run for as long as its server still answers.
  auto checkAt = std::chrono::steady_clock::now() + kAnswerCheckAfter;
  while (PQisBusy(conn)) {
    pollfd fd{PQsocket(conn), POLLIN, 0};
    // Waking every second lets the deadline be tested while nothing arrives. With the last data at
    // 0 s, the check starts between 4 and about 5 s, and a dead server is given up on by about 8
    // s.
    const int ready = poll(&fd, 1, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (!PQconsumeInput(conn)) break;
      checkAt = std::chrono::steady_clock::now() + kAnswerCheckAfter;
    } else if (std::chrono::steady_clock::now() >= checkAt) {
      if (!ServerAnswers(conn, kAnswerCheckLimit)) {
        ::shutdown(PQsocket(conn), SHUT_RDWR);
        // Reading after the shutdown makes libpq see the end of the stream and mark the connection
        // broken, so PQgetResult below reports an error rather than waiting for a reply.
        PQconsumeInput(conn);
        break;
      }
      checkAt = std::chrono::steady_clock::now() + kAnswerCheckAfter;
    }
  }
  ResultPtr kept;
  // Results are read until null because libpq takes no new command on the connection before that.
  while (PGresult* raw = PQgetResult(conn)) {
    ResultPtr res(raw);
    const ExecStatusType status = PQresultStatus(raw);
    // In COPY state PQgetResult would keep handing out the same result, so the loop has to stop
    // here and let the caller move the data.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) return res;
    // Later results are still drained but dropped, so the first failure of a multi-statement text
    // is the one reported.
    if (kept && PQresultStatus(kept.get()) == PGRES_FATAL_ERROR) continue;
    kept = std::move(res);
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  return kept;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  // The whole text must be the number: "12" passes, "12a" and empty text fail. On a failed parse
  // from_chars leaves `out` as it was.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

Param toParam(double v) {
  char buf[64];
  // Writes the shortest text that reads back as the same double, so 0.1 becomes "0.1"; that form
  // fits easily in the 64 bytes.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ptr);
}

Param NullableString(std::string_view s) { return s.empty() ? Param{} : Param{std::string(s)}; }
Param NullableTime(const Time& t) { return t.IsZero() ? Param{} : toParam(t); }
std::string StringValue(const std::optional<std::string>& s) { return s.value_or(std::string()); }
Time TimeValue(const std::optional<Time>& t) { return t.value_or(Time{}); }

Result<void> Row::nullError(int col) const {
  // The column number counts from 0, as the Scan destinations do.
  return common::fail(std::string("can't scan into dest[") + std::to_string(col) + "]: cannot scan NULL into " +
                      PQfname(res_, col));
}

Result<void> Row::scanInto(int col, std::string* out) const {
  if (isNull(col)) return nullError(col);
  out->assign(text(col));
  return {};
}

Result<void> Row::scanInto(int col, std::optional<std::string>* out) const {
  if (isNull(col)) {
    // Clears whatever the destination held, so a variable reused across rows does not keep the
    // previous row's value.
    out->reset();
    return {};
  }
  *out = std::string(text(col));
  return {};
}

Result<void> Row::scanInto(int col, int64_t* out) const {
  if (isNull(col)) return nullError(col);
  if (!parseNumber(text(col), *out))
    return common::fail("can't scan into dest[" + std::to_string(col) + "]: not an integer");
  return {};
}

Result<void> Row::scanInto(int col, std::optional<int64_t>* out) const {
  if (isNull(col)) {
    out->reset();
    return {};
  }
  // Converts into a local first, so a value that does not parse leaves the destination untouched.
  int64_t v;
  if (auto r = scanInto(col, &v); !r) return r;
  *out = v;
  return {};
}

Result<void> Row::scanInto(int col, int* out) const {
  int64_t v;
  if (auto r = scanInto(col, &v); !r) return r;
  *out = int(v);
  return {};
}

Result<void> Row::scanInto(int col, std::optional<int>* out) const {
  std::optional<int64_t> v;
  if (auto r = scanInto(col, &v); !r) return r;
  *out = v ? std::optional<int>(int(*v)) : std::nullopt;
  return {};
}

Result<void> Row::scanInto(int col, bool* out) const {
  if (isNull(col)) return nullError(col);
  *out = text(col) == "t";
  return {};
}

Result<void> Row::scanInto(int col, double* out) const {
  if (isNull(col)) return nullError(col);
  // strtod needs a terminated string, which a view does not promise. It also reads the "NaN" and
  // "Infinity" that PostgreSQL writes.
  std::string s(text(col));
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return common::fail("can't scan into dest[" + std::to_string(col) + "]: not a number");
  return {};
}

Result<void> Row::scanInto(int col, Time* out) const {
  if (isNull(col)) return nullError(col);
  std::optional<Time> t;
  // The column's type picks the parser, since only timestamptz text carries an offset. A column of
  // another type, such as date, leaves `t` empty and fails below.
  Oid type = PQftype(res_, col);
  if (type == kTimestampOid) {
    t = common::ParsePgWallClock(text(col));
  } else if (type == kTimestamptzOid) {
    t = common::ParsePgTimestamptz(text(col));
  }
  if (!t) return common::fail("can't scan into dest[" + std::to_string(col) + "]: cannot read time " + std::string(text(col)));
  *out = *t;
  return {};
}

Result<void> Row::scanInto(int col, std::optional<Time>* out) const {
  if (isNull(col)) {
    out->reset();
    return {};
  }
  Time t;
  if (auto r = scanInto(col, &t); !r) return r;
  *out = t;
  return {};
}

int64_t affectedRows(const PGresult* res) {
  // "INSERT 0 5" gives 5, the part after the last space; "BEGIN" has no number, fails to parse and
  // gives 0.
  std::string_view tag = PQcmdStatus(const_cast<PGresult*>(res));
  size_t space = tag.rfind(' ');
  std::string_view last = space == std::string_view::npos ? tag : tag.substr(space + 1);
  int64_t n = 0;
  return parseNumber(last, n) ? n : 0;
}

Result<ResultPtr> runStatement(PGconn* conn, std::string_view sql, const std::vector<Param>& params, bool plain) {
  common::metrics::ScopedTimer timed(common::metrics::Service().dbStatementSeconds);
  std::string text(sql);
  int sent;
  if (plain) {
    // The simple protocol accepts several statements in one text, which the schema script relies
    // on; the parameter form below accepts just one.
    sent = PQsendQuery(conn, text.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    // The pointers refer into `params`, which must stay alive until the send returns; a null
    // pointer is SQL NULL.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    // Null types let the server infer each parameter's type, and the final 0 asks for text
    // results, which the scanInto overloads parse.
    sent = PQsendQueryParams(conn, text.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  }
  ResultPtr res = sent ? awaitResult(conn) : nullptr;
  ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  // An empty query counts as success because Ping sends just ";".
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
  if (!ok) common::metrics::Service().dbStatementErrors.Inc();
  // Without a result, as when the send itself failed, only the connection knows the reason.
  if (!res) return common::fail(common::ErrorKind::Database, trimmedError(PQerrorMessage(conn)));
  if (!ok) return std::unexpected(resultError(res.get(), conn));
  return res;
}

namespace {

// A statement that changes nothing, which may run again when its connection broke: one
// that did commit before the break is then not done twice.
bool readsOnly(std::string_view sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return true;
  const std::string head = common::AsciiLower(sql.substr(start, 7));
  if (!head.starts_with("select") && !head.starts_with(";")) return false;
  const std::string text = common::AsciiLower(sql);
  // The words match anywhere, even inside names: a select of `updated_at` contains "update" and is
  // not repeated. That errs towards reporting the error instead of running something twice.
  for (const char* word : {"insert", "update", "delete", "pg_advisory", "nextval", "setval"})
    if (text.find(word) != std::string::npos) return false;
  return true;
}

}  // namespace

// A statement whose connection broke runs once more (on a new connection, which the pool
// makes to whichever host takes it) when it only reads. A write is not: it may have committed
// before the break, and its caller knows whether doing it again is safe.
Result<ResultPtr> DB::run(std::string_view sql, const std::vector<Param>& params, bool plain) {
  Result<ResultPtr> res = std::unexpected(Error{});
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The lease ends with each pass, so the broken connection is given back before another is
    // acquired. The result outlives it, as a PGresult does not depend on its connection.
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(lease.error());
    res = runStatement(lease->get(), sql, params, plain);
    if (res || !IsConnectionLost(res.error()) || !readsOnly(sql)) break;
  }
  return res;
}

// BEGIN is tried once more when its connection broke: nothing of the transaction ran yet.
Result<Tx> DB::Begin() {
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto r = runStatement(lease->get(), "BEGIN", {}, true);
    if (r) return Tx(std::move(*lease));
    if (attempt > 0 || !IsConnectionLost(r.error())) return std::unexpected(r.error());
  }
}

Result<Conn> DB::Acquire() {
  auto lease = pool_->Acquire();
  if (!lease) return std::unexpected(lease.error());
  return Conn(std::move(*lease));
}

Result<void> DB::Ping() {
  // readsOnly accepts ";", so a ping that meets a broken connection gets a second attempt too.
  auto r = run(";", {}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

void DB::Close() {
  // The background work uses the pool, so it has to end before the pool closes. The id test covers
  // work that calls Close itself: a thread cannot join itself. With no work started there is
  // nothing to join.
  if (background_.joinable() && background_.get_id() != std::this_thread::get_id()) background_.join();
  probe_.Close();
  pool_->Close();
}

void DB::RunInBackground(std::function<void(DB&)> work) {
  // Assigning over a running jthread joins it first, so a second call waits for the earlier work.
  // The thread holds `this`, so the handle must not move meanwhile.
  background_ = std::jthread([this, work = std::move(work)] { work(*this); });
}

Result<std::string> DB::QuoteLiteral(std::string_view text) {
  auto lease = pool_->Acquire();
  if (!lease) return std::unexpected(lease.error());
  // Needs a live connection because the escaping depends on its encoding and string settings. The
  // returned text includes the surrounding quotes and must be freed with PQfreemem.
  char* quoted = PQescapeLiteral(lease->get(), text.data(), text.size());
  if (quoted == nullptr) return common::fail(common::ErrorKind::Database, trimmedError(PQerrorMessage(lease->get())));
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

Tx::~Tx() {
  // Moving a Tx copies `done_`, so a moved-from one still looks open; the lease test keeps it from
  // sending ROLLBACK.
  if (!done_ && lease_.get()) common::logIfFailed(Rollback(), "Rollback failed");
}

Result<void> Tx::Commit() {
  // Set before sending, so the destructor does not follow a failed COMMIT with a ROLLBACK.
  done_ = true;
  auto r = runStatement(lease_.get(), "COMMIT", {}, true);
  if (!r) return std::unexpected(r.error());
  // A failed transaction's COMMIT reports ROLLBACK rather than an error.
  if (std::string_view(PQcmdStatus(r->get())) == "ROLLBACK") return common::fail("commit unexpectedly resulted in rollback");
  return {};
}

Result<void> Tx::Rollback() {
  done_ = true;
  auto r = runStatement(lease_.get(), "ROLLBACK", {}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
// COPY text format: backslash, tab, newline and carriage return escaped; NULL as \N.
void appendCopyValue(std::string& out, const Param& value) {
  if (!value) {
    out += "\\N";
    return;
  }
  // Raw tabs and newlines would otherwise end the field or the row. An empty string writes
  // nothing, which COPY reads as empty text, distinct from \N.
  for (char c : *value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}
}  // namespace

// Runs COPY in three steps: start it and wait for the server to accept data, send the rows as one
// buffer, then end the stream and wait for the verdict. Table and column names go into the SQL as
// given, so the caller must pass them already quoted where they need it.
Result<int64_t> Conn::CopyFrom(std::string_view table, const std::vector<std::string>& columns,
                               const std::vector<std::vector<Param>>& rows) {
  common::metrics::ScopedTimer timed(common::metrics::Service().dbStatementSeconds);
  PGconn* conn = lease_.get();
  std::string sql = "COPY " + std::string(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
  sql += ") FROM STDIN";
  ResultPtr start = PQsendQuery(conn, sql.c_str()) ? awaitResult(conn) : nullptr;
  if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) {
    if (!start) return common::fail(common::ErrorKind::Database, trimmedError(PQerrorMessage(conn)));
    return std::unexpected(resultError(start.get(), conn));
  }
  std::string data;
  for (const auto& row : rows) {
    // A row {"a", nullopt} becomes a, a tab and \N. Its values must match `columns` in number and
    // order; the server rejects a row of another width.
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) data += '\t';
      appendCopyValue(data, row[i]);
    }
    data += '\n';
  }
  if (PQputCopyData(conn, data.data(), int(data.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1)
    return common::fail(common::ErrorKind::Database, trimmedError(PQerrorMessage(conn)));
  // Values the server cannot convert show up here, after the stream has ended, and fail the whole
  // COPY. On success the tag "COPY 3" gives 3.
  ResultPtr res = awaitResult(conn);
  if (!res) return common::fail(common::ErrorKind::Database, trimmedError(PQerrorMessage(conn)));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return std::unexpected(resultError(res.get(), conn));
  return affectedRows(res.get());
}

}  // namespace storage
