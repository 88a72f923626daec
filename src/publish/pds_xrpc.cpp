#include "publish/pds_xrpc.h"

#include <chrono>

namespace publish {

Publisher::Publisher(std::string host, std::chrono::milliseconds timeout)
    : pdsHost(std::move(host)), httpClient(common::http::ClientOptions::WithTimeout(timeout)) {}

namespace xrpc {

namespace {

common::Result<common::http::Response> send(const Publisher& pds, common::http::Request request, const Auth& auth,
                                            std::string_view failure) {
  if (auth.bearer) request.headers.emplace_back("Authorization", "Bearer " + *auth.bearer);
  if (auth.adminPassword) request.basicAuth = common::http::BasicAuth{"admin", *auth.adminPassword};
  auto response = pds.httpClient.Do(request);
  if (!response) return response;
  if (response->status != 200) {
    return common::fail(std::string(failure) + ": " + response->statusText + " - " + response->body);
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
  // The query is appended as given, so the caller must already have percent-encoded its values.
  request.url = methodUrl(pds, methodId) + "?" + std::string(query);
  return send(pds, std::move(request), auth, failure);
}

int AnsweredStatus(const common::Error& error, std::string_view failure) {
  std::string_view text = error.message;
  if (!text.starts_with(failure) || !text.substr(failure.size()).starts_with(": ")) return 0;
  text.remove_prefix(failure.size() + 2);
  int status = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
    status = status * 10 + (text[i] - '0');
  }
  return status;
}

std::string DecodeFailure(std::string_view methodId, const nlohmann::json::exception& cause) {
  std::string text = "decode " + std::string(methodId) + " reply: ";
  // A parse error's own message can quote the input near the fault, so only the byte position is
  // passed on.
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&cause)) {
    return text + "invalid JSON at byte " + std::to_string(parse->byte);
  }
  // nlohmann's type and range messages name types and keys only; drop their "[json.exception...] " tag.
  std::string_view message = cause.what();
  // "[json.exception.type_error.302] type must be string" becomes "type must be string".
  if (std::size_t tag = message.find("] "); message.starts_with("[json.exception.") && tag != message.npos) {
    message.remove_prefix(tag + 2);
  }
  return text + std::string(message);
}

std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // Throws type_error for a number, object or other non-string, which Decode turns into a failed
  // result.
  return it->get<std::string>();
}

PDSSession ReadSession(const nlohmann::json& reply) {
  return PDSSession{Text(reply, "did"), Text(reply, "handle"), Text(reply, "accessJwt"), Text(reply, "refreshJwt")};
}

}  // namespace xrpc
}  // namespace publish
