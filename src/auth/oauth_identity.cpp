// Identity resolution: handle → DID through the handle resolver, DID → handle and DID → PDS
// through the DID document (did:plc from the PLC directory, did:web from the host itself).
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "auth/oauth.h"
#include "common/text.h"
#include "common/settings.h"

namespace auth {

namespace {

using nlohmann::json;

// A few seconds each, and no redirects: a resolver or directory is asked at its own address only.
constexpr common::http::ClientOptions kResolverClient{.timeout = kOutsideRequestLimit, .followRedirects = false};

// `operatorEndpoint` for the resolvers the settings name; a did:web host is the identity's.
common::Result<common::http::Response> get(const Context& ctx, std::string url, bool operatorEndpoint) {
  common::http::Request request;
  request.url = std::move(url);
  request.operatorEndpoint = operatorEndpoint;
  return ctx.Do(kResolverClient, request);
}

// A JSON body, or the decoder's error.
common::Result<json> decode(const std::string& body) {
  // The parser throws on malformed text; catching here lets callers handle bad JSON like any other
  // failed Result.
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
}

// A text member of an object: absent or null reads as empty; a member of another kind
// makes the decoder throw, which the callers turn into the decoding error.
std::string textMember(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// Needed before members are looked up: find() on an array or a number just reports nothing found,
// so a body of the wrong shape would pass for an object with the member missing.
common::Result<void> requireObject(const json& j, const char* what) {
  if (j.is_object()) return {};
  return common::fail(std::string("cannot decode ") + what + ": not a JSON object");
}

common::Result<json> fetchDIDDocument(const Context& ctx, std::string_view did) {
  std::string url;
  const bool plc = did.starts_with("did:plc:");
  if (plc) {
    url = "https://" + common::Settings::Get().plcDirectoryHost + "/" + std::string(did);
  } else if (did.starts_with("did:web:")) {
    url = "https://" + std::string(did.substr(8)) + "/.well-known/did.json";
  } else {
    return common::fail("unsupported DID method: " + std::string(did));
  }
  auto reply = get(ctx, std::move(url), plc);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200)
    return common::failStatus(reply->status, "failed to fetch DID document: " + std::to_string(reply->status));
  auto doc = decode(reply->body);
  if (!doc) return std::unexpected(doc.error());
  if (auto object = requireObject(*doc, "DID document"); !object) return std::unexpected(object.error());
  return doc;
}

}  // namespace

common::Result<std::string> resolveHandle(const Context& ctx, std::string_view handle) {
  std::string name(common::TrimSpace(handle));
  if (name.starts_with('@')) name.erase(0, 1);
  name = common::AsciiLower(name);
  auto reply = get(ctx, "https://" + common::Settings::Get().handleResolverHost +
                            "/xrpc/com.atproto.identity.resolveHandle?handle=" + common::QueryEscape(name), true);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return common::failStatus(reply->status, "resolve handle failed: " + reply->body);
  auto body = decode(reply->body);
  if (!body) return std::unexpected(body.error());
  if (auto object = requireObject(*body, "handle resolution"); !object) return std::unexpected(object.error());
  try {
    return textMember(*body, "did");
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
}

common::Result<std::string> resolveDIDToHandle(const Context& ctx, std::string_view did) {
  auto doc = fetchDIDDocument(ctx, did);
  if (!doc) return std::unexpected(doc.error());
  try {
    if (auto aliases = doc->find("alsoKnownAs"); aliases != doc->end() && !aliases->is_null())
      for (const std::string& alias : aliases->get<std::vector<std::string>>())
        if (alias.starts_with("at://")) return alias.substr(5);
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
  return common::fail("no handle found for DID " + std::string(did));
}

common::Result<std::string> resolveDIDToService(const Context& ctx, std::string_view did) {
  auto doc = fetchDIDDocument(ctx, did);
  if (!doc) return std::unexpected(doc.error());
  try {
    // Entries are tried in document order and the first match ends the search. An entry that is
    // not an object fails the lookup if it is reached before a match; one after the match is not
    // examined.
    if (auto services = doc->find("service"); services != doc->end() && !services->is_null())
      for (const json& service : services->get<std::vector<json>>()) {
        if (auto object = requireObject(service, "DID service"); !object) return std::unexpected(object.error());
        if (textMember(service, "type") == "AtprotoPersonalDataServer" || textMember(service, "id") == "#atproto_pds")
          return textMember(service, "serviceEndpoint");
      }
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
  // Reached when the list is absent, null or empty, or when no entry matched.
  return common::fail("no PDS service found for DID " + std::string(did));
}

}  // namespace auth
