/*
 * Carries the XRPC calls of Publisher over HTTP and reads their replies. Post and Get build a
 * request and pass it to send, which adds the credentials, performs it, counts the outcome,
 * reports a spent rate limit and turns every status but 200 into an error. Text and ReadSession
 * pick fields out of a parsed reply, and DecodeFailure words the message for one that cannot be
 * read.
 */
#include "pds/pds_xrpc.h"

#include <charconv>
#include <chrono>

#include "common/service_metrics.h"

namespace publish {

Publisher::Publisher(std::string host, std::chrono::milliseconds timeout)
    : pdsHost(std::move(host)), httpClient(common::http::ClientOptions::WithTimeout(timeout)) {}

namespace xrpc {

namespace {

// The XRPC error name of a refusal's body ({"error": "ExpiredToken", ...}); empty when it has none.
std::string errorName(const std::string& body) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
  // so has no name.
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_string()) return {};
  return reply["error"].get<std::string>();
}

int64_t headerNumber(const common::http::Response& response, std::string_view name) {
  const std::string text = response.header(name);
  // Text that does not begin with a number leaves 0, which spentBudget takes as no reset given.
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The reset of a spent budget. The reference PDS sends Unix seconds; a small number is taken
// as the IETF draft's delta seconds, and without one the policy's window is waited out.
std::optional<RateLimitNotice> spentBudget(const common::http::Response& response, std::string_view methodId,
                                           const Auth& auth) {
  const std::string remaining = response.header("RateLimit-Remaining");
  if (response.status != 429 && remaining != "0") return std::nullopt;
  RateLimitNotice notice{std::string(methodId), auth.subject, {}};
  int windowSeconds = 0;  // RateLimit-Policy's "w="
  const std::string policy = response.header("RateLimit-Policy");
  // Reads the digits after the first "w=": "3000;w=300" gives 300. Without digits there the window
  // stays 0.
  if (const std::size_t w = policy.find("w="); w != std::string::npos)
    std::from_chars(policy.data() + w + 2, policy.data() + policy.size(), windowSeconds);
  const auto now = std::chrono::system_clock::now();
  const int64_t reset = headerNumber(response, "RateLimit-Reset");
  constexpr int64_t kEpochFloor = 1'000'000'000;  // 2001: below it a reset is a delta
  // A reset of 1700000000 is taken as a point in time, while 45 means 45 seconds from now.
  if (reset >= kEpochFloor) {
    notice.reset = std::chrono::system_clock::time_point(std::chrono::seconds(reset));
  } else if (reset > 0) {
    notice.reset = now + std::chrono::seconds(reset);
  } else {
    // Without a usable reset, a window of 300 gives now plus 300 seconds; with no window either,
    // the wait is one minute.
    notice.reset = now + std::chrono::seconds(windowSeconds > 0 ? windowSeconds : 60);
  }
  return notice;
}

common::Result<common::http::Response> send(const Publisher& pds, common::http::Request request, const Auth& auth,
                                            std::string_view failure) {
  if (auth.bearer) request.headers.emplace_back("Authorization", "Bearer " + *auth.bearer);
  if (auth.adminPassword) request.basicAuth = common::http::BasicAuth{"admin", *auth.adminPassword};
  request.operatorEndpoint = true;  // PDS_HOST, which may well be on the operator's own network
  auto response = pds.httpClient.Do(request);
  // Counted before the failure check, so that requests without a reply show up too, under "none".
  common::metrics::Service().pdsResponses.With({response ? std::to_string(response->status) : "none"}).Inc();
  if (!response) return response;
  if (pds.onRateLimited) {
    // Cuts the method id out of the URL: what follows the last "/", up to a "?". This relies on
    // the query holding no raw "/".
    const std::string_view methodId = std::string_view(request.url).substr(request.url.rfind('/') + 1);
    // Runs before the status check: a 429 is reported and then fails, while a 200 that used up the
    // budget is reported and still succeeds.
    if (auto notice = spentBudget(*response, methodId.substr(0, methodId.find('?')), auth)) pds.onRateLimited(*notice);
  }
  if (response->status != 200) {
    std::string text = std::string(failure) + ": " + response->statusText + " - " + response->body;
    // The status and the XRPC error name travel beside the text, so callers need not search the
    // message for them.
    return common::failStatus(response->status, std::move(text), errorName(response->body));
  }
  return response;
}

std::string methodUrl(const Publisher& pds, std::string_view methodId) {
  // The slash is added here, so a pdsHost that ended in one would give a double slash.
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
  // Only the position is given: nlohmann's own parse message quotes the text it last read, and a
  // reply can hold tokens.
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&cause)) {
    return text + "invalid JSON at byte " + std::to_string(parse->byte);
  }
  // nlohmann's type and range messages name types and keys only; drop their "[json.exception...] " tag.
  std::string_view message = cause.what();
  // "[json.exception.type_error.302] type must be string, but is number" loses everything up to
  // and including "] ".
  if (std::size_t tag = message.find("] "); message.starts_with("[json.exception.") && tag != message.npos) {
    message.remove_prefix(tag + 2);
  }
  return text + std::string(message);
}

std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // Absent and null both give an empty string, so a caller that needs the value must test for it,
  // as ResolveHandle does. A value of another type makes get throw.
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

PDSSession ReadSession(const nlohmann::json& reply) {
  return PDSSession{Text(reply, "did"), Text(reply, "handle"), Text(reply, "accessJwt"), Text(reply, "refreshJwt")};
}

}  // namespace xrpc
}  // namespace publish
