#include "pds/pds_xrpc.h"

#include <chrono>

#include "common/service_metrics.h"

namespace publish {

Publisher::Publisher(std::string host, std::chrono::milliseconds timeout)
    : pdsHost(std::move(host)), httpClient(common::http::ClientOptions::WithTimeout(timeout)) {}

namespace xrpc {

namespace {

// The XRPC error name of a refusal's body ({"error": "ExpiredToken", ...}); empty when it has none.
std::string errorName(const std::string& body) {
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_string()) return {};
  return reply["error"].get<std::string>();
}

common::Result<common::http::Response> send(const Publisher& pds, common::http::Request request, const Auth& auth,
                                            std::string_view failure) {
  if (auth.bearer) request.headers.emplace_back("Authorization", "Bearer " + *auth.bearer);
  if (auth.adminPassword) request.basicAuth = common::http::BasicAuth{"admin", *auth.adminPassword};
  request.operatorEndpoint = true;  // PDS_HOST, which may well be on the operator's own network
  auto response = pds.httpClient.Do(request);
  common::metrics::Service().pdsResponses.With({response ? std::to_string(response->status) : "none"}).Inc();
  if (!response) return response;
  if (response->status != 200) {
    std::string text = std::string(failure) + ": " + response->statusText + " - " + response->body;
    return common::failStatus(response->status, std::move(text), errorName(response->body));
  }
  return response;
}

std::string methodUrl(const Publisher& pds, std::string_view methodId) {
  return pds.pdsHost + "/xrpc/" + std::string(methodId);
}

}  // namespace

common::Result<common::http::Response> Post(const Publisher& pds, std::string_view methodId, std::string body,
                                            const Auth& auth, std::string_view failure, std::string_view contentType) {
  common::http::Request request;
  request.method = "POST";
  request.url = methodUrl(pds, methodId);
  request.headers.emplace_back("Content-Type", std::string(contentType));
  request.body = std::move(body);
  return send(pds, std::move(request), auth, failure);
}

common::Result<common::http::Response> Get(const Publisher& pds, std::string_view methodId, std::string_view query,
                                           const Auth& auth, std::string_view failure) {
  common::http::Request request;
  request.url = methodUrl(pds, methodId) + "?" + std::string(query);
  return send(pds, std::move(request), auth, failure);
}

std::string DecodeFailure(std::string_view methodId, const nlohmann::json::exception& cause) {
  std::string text = "decode " + std::string(methodId) + " reply: ";
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&cause)) {
    return text + "invalid JSON at byte " + std::to_string(parse->byte);
  }
  // nlohmann's type and range messages name types and keys only; drop their "[json.exception...] " tag.
  std::string_view message = cause.what();
  if (std::size_t tag = message.find("] "); message.starts_with("[json.exception.") && tag != message.npos) {
    message.remove_prefix(tag + 2);
  }
  return text + std::string(message);
}

std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

PDSSession ReadSession(const nlohmann::json& reply) {
  return PDSSession{Text(reply, "did"), Text(reply, "handle"), Text(reply, "accessJwt"), Text(reply, "refreshJwt")};
}

}  // namespace xrpc
}  // namespace publish
