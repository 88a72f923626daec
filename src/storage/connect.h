#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>

#include "common/error.h"

namespace storage {

// How long connecting to one host may take before the next host of the connection string is
// tried, and the TCP settings that make a vanished server noticed within seconds on an idle or
// a busy connection: keepalives after 5 s of silence, every 2 s, given up after 3 misses; data
// unacknowledged for 10 s ends the connection. The connection string may set its own.
inline constexpr const char* kConnectTimeoutSeconds = "3";
inline constexpr const char* kKeepalivesIdleSeconds = "5";
inline constexpr const char* kKeepalivesIntervalSeconds = "2";
inline constexpr const char* kKeepalivesCount = "3";
inline constexpr const char* kTcpUserTimeoutMs = "10000";

// Opens a connection to the first host of `conninfo` (a URL or key=value text) that takes
// it, with the settings above under those of the string; nullptr only when out of memory.
// `applicationName` names the connection on the server when not null.
PGconn* Connect(const std::string& conninfo, const char* applicationName = nullptr);

// The same, started without waiting (PQconnectStartParams).
PGconn* ConnectStart(const std::string& conninfo);
// Started without waiting, to one server: the one `conn` is
// connected to, whatever session it offers.
PGconn* ConnectStartToSameServer(PGconn* conn);

// Whether an error is the connection's rather than the statement's: lost, refused, or the
// server going away or no longer taking writes (a demoted primary). A statement that failed
// so may be tried again on another connection.
bool IsConnectionLost(const common::Error& error);

// The text of the connection's last error without its trailing line break.
std::string ConnectionError(PGconn* conn);

}  // namespace storage
