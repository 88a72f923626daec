#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "net/http_client.h"
#include "pds/pds_client.h"

// The request conventions every PDS call shares, for the Publisher's own files.
namespace publish::xrpc {

// How a call proves who it is: not at all, with an account's access token, or as the
// PDS administrator.
// subject is the account the call is made for, which a rate limit notice names.
struct Auth {
  std::optional<std::string> bearer;
  std::optional<std::string> adminPassword;
  std::string subject{};

  static Auth None(std::string subject = {}) { return {std::nullopt, std::nullopt, std::move(subject)}; }
  static Auth Session(const PDSSession& session) { return {session.AccessJwt, std::nullopt, session.Handle}; }
  static Auth Refresh(const PDSSession& session) { return {session.RefreshJwt, std::nullopt, session.Handle}; }
  static Auth Admin(const std::string& password) { return {std::nullopt, password}; }
};

// POST of body to pdsHost/xrpc/<methodId>. A reply other than 200 fails as
// "<failure>: <status line> - <body>", with the status and the XRPC error name as the error's
// status and code; transport errors come back as the client gave them.
common::Result<common::http::Response> Post(const Publisher& pds, std::string_view methodId, std::string body,
                                            const Auth& auth, std::string_view failure,
                                            std::string_view contentType = "application/json");
// GET of pdsHost/xrpc/<methodId>?<query>, with the same rules.
common::Result<common::http::Response> Get(const Publisher& pds, std::string_view methodId, std::string_view query,
                                           const Auth& auth, std::string_view failure);

// "decode <methodId> reply: <cause>"; cause names the fault without quoting the reply,
// which may hold tokens.
std::string DecodeFailure(std::string_view methodId, const nlohmann::json::exception& cause);

// Reads a 200 reply's JSON object with read, which may throw nlohmann's errors.
template <class Read>
auto Decode(std::string_view methodId, const std::string& body, Read read)
    -> common::Result<decltype(read(std::declval<const nlohmann::json&>()))> {
  try {
    const nlohmann::json reply = nlohmann::json::parse(body);
    if (!reply.is_object()) {
      return common::fail("decode " + std::string(methodId) + " reply: not a JSON object");
    }
    return read(reply);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(DecodeFailure(methodId, e));
  }
}

// A string member: absent or null reads as empty, another type is a decoding error.
std::string Text(const nlohmann::json& object, const char* key);

PDSSession ReadSession(const nlohmann::json& reply);

}  // namespace publish::xrpc
