/*
 * Opens libpq connections with shared timeout and keepalive defaults, either blocking or started
 * without waiting, and interprets their failures. Both ordinary ways go through one helper that
 * builds the keyword arrays; the third copies the settings of a live connection to reach the very
 * server it is on. The caller owns the returned connection and must check its status.
 */
#include "storage/connect.h"

#include <string_view>
#include <vector>

namespace storage {

namespace {

// Keywords are read in order and the last value of one wins: the defaults come before the
// connection string (expanded from "dbname") so that it may set its own.
template <class Open>
PGconn* withDefaults(const std::string& conninfo, const char* applicationName, Open open) {
  std::vector<const char*> keys = {"connect_timeout",     "keepalives",       "keepalives_idle",
                                   "keepalives_interval", "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> values = {kConnectTimeoutSeconds,     "1",              kKeepalivesIdleSeconds,
                                     kKeepalivesIntervalSeconds, kKeepalivesCount, kTcpUserTimeoutMs};
  // The callers pass 1 for expand_dbname, so a whole connection string is accepted here. A
  // keepalives_idle=5 in it replaces the default above, whereas an application name given by the
  // caller comes later and wins over the string's.
  keys.push_back("dbname");
  values.push_back(conninfo.c_str());
  if (applicationName) {
    keys.push_back("application_name");
    values.push_back(applicationName);
  }
  // libpq reads the arrays up to a null keyword, so both need this end mark.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return open(keys.data(), values.data());
}

}  // namespace

PGconn* Connect(const std::string& conninfo, const char* applicationName) {
  return withDefaults(conninfo, applicationName,
                      [](const char* const* k, const char* const* v) { return PQconnectdbParams(k, v, 1); });
}

// The connection is only begun: the caller drives it on with PQconnectPoll until it is ready or
// has failed.
PGconn* ConnectStart(const std::string& conninfo) {
  return withDefaults(conninfo, nullptr,
                      [](const char* const* k, const char* const* v) { return PQconnectStartParams(k, v, 1); });
}

PGconn* ConnectStartToSameServer(PGconn* conn) {
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return nullptr;
  std::vector<const char*> keys, values;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string_view key = o->keyword;
    // The original host list could lead to another server, so these keys are replaced below by the
    // host and port actually in use. "any" accepts that server whether it is a primary or a
    // standby.
    if (o->val == nullptr || key == "host" || key == "hostaddr" || key == "port" || key == "target_session_attrs")
      continue;
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  for (auto [key, value] : {std::pair{"host", host}, {"port", port}, {"target_session_attrs", "any"}}) {
    keys.push_back(key);
    values.push_back(value);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* started = PQconnectStartParams(keys.data(), values.data(), 0);
  // The value pointers lead into options, so it may be freed only after the start call has copied
  // them.
  PQconninfoFree(options);
  return started;
}

bool IsConnectionLost(const common::Error& error) {
  if (error.kind != common::ErrorKind::Database) return false;
  // Class 08 is connection exceptions, the 57P codes are a server shutting down, crashing or not
  // yet accepting connections, and 25006 is a write refused as read-only, as on a former primary
  // after a failover.
  const std::string_view code = error.code;
  // No SQLSTATE: libpq's own failure (the connection broke or could not be made).
  return code.empty() || code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03" ||
         code == "25006";
}

std::string ConnectionError(PGconn* conn) {
  // libpq returns a null connection only when it can't allocate one. Its messages end in a
  // newline, which is trimmed below.
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace storage
