// Sign-in, account creation and the administrator's account actions.
#include "common/settings.h"
#include "common/text.h"
#include "pds/pds_client.h"
#include "pds/pds_xrpc.h"

namespace publish {

namespace {

// These ids are named once because each is used twice: for a request and the decoding of its
// reply, or, for kUpdateSubjectStatus, for a takedown and its reversal.
constexpr std::string_view kCreateSession = "com.atproto.server.createSession";
constexpr std::string_view kCreateAccount = "com.atproto.server.createAccount";
constexpr std::string_view kUpdateSubjectStatus = "com.atproto.admin.updateSubjectStatus";

// Sign-in, refresh and account creation share this step, as their replies are read for the same
// four fields. A field that is absent from the reply comes out as an empty string, not as an
// error.
common::Result<PDSSession> readSession(std::string_view methodId, const common::http::Response& response) {
  return xrpc::Decode(methodId, response.body, xrpc::ReadSession);
}

// The subject of the administrator's status changes: the account's repository.
void writeRepoRef(common::json::Writer& w, const std::string& did) {
  // Adds one member to an object the caller has already opened and leaves that object open, so
  // beginObject must come before the call and endObject after it.
  w.key("subject").beginObject().field("$type", "com.atproto.admin.defs#repoRef").field("did", did).endObject();
}

}  // namespace

common::Result<PDSSession> Publisher::CreateSession(const std::string& handle, const std::string& password) const {
  common::json::Writer w;
  w.beginObject().field("identifier", handle).field("password", password).endObject();
  // No credential goes along, only the handle, so that a notice of a spent rate limit can name the
  // account that tried to sign in.
  auto response = xrpc::Post(*this, kCreateSession, std::move(w).finish(), xrpc::Auth::None(handle), "auth failed");
  if (!response) return std::unexpected(response.error());
  return readSession(kCreateSession, *response);
}

common::Result<PDSSession> Publisher::RefreshSession(const PDSSession& session) const {
  constexpr std::string_view method = "com.atproto.server.refreshSession";
  auto response = xrpc::Post(*this, method, "", xrpc::Auth::Refresh(session), "refresh session failed");
  if (!response) return std::unexpected(response.error());
  // The session passed in is const and keeps its old tokens: the caller has to replace its copy
  // with the one returned here.
  return readSession(method, *response);
}

common::Result<PDSSession> Publisher::CreateAccount(const std::string& handle, const std::string& email,
                                                    const std::string& password,
                                                    const std::string& inviteCode) const {
  common::json::Writer w;
  w.beginObject().field("handle", handle).field("email", email).field("password", password);
  w.fieldOmitEmpty("inviteCode", inviteCode).endObject();
  auto response =
      xrpc::Post(*this, kCreateAccount, std::move(w).finish(), xrpc::Auth::None(), "create account failed");
  if (!response) return std::unexpected(response.error());
  return readSession(kCreateAccount, *response);
}

common::Result<std::string> Publisher::CreateInviteCode(const std::string& adminPassword, int useCount) const {
  constexpr std::string_view method = "com.atproto.server.createInviteCode";
  common::json::Writer w;
  w.beginObject().field("useCount", useCount).endObject();
  auto response =
      xrpc::Post(*this, method, std::move(w).finish(), xrpc::Auth::Admin(adminPassword), "create invite failed");
  if (!response) return std::unexpected(response.error());
  // Only the code is kept from the reply. A reply without one gives an empty string.
  return xrpc::Decode(method, response->body, [](const nlohmann::json& reply) { return xrpc::Text(reply, "code"); });
}

common::Result<std::string> Publisher::ResolveHandle(const std::string& handle) const {
  constexpr std::string_view method = "com.atproto.identity.resolveHandle";
  // A stored account is whatever the operator entered: escaped, it cannot add to the query.
  auto response =
      xrpc::Get(*this, method, "handle=" + common::QueryEscape(handle), xrpc::Auth::None(), "resolve handle failed");
  if (!response) return std::unexpected(response.error());
  auto did = xrpc::Decode(method, response->body, [](const nlohmann::json& reply) { return xrpc::Text(reply, "did"); });
  // An absent or null did is decoded to an empty string, which would pass for a result, so it
  // becomes a failure here. Testing did first lets a decoding error through to the caller
  // unchanged.
  if (did && did->empty()) return common::fail("resolve handle failed: the reply holds no did");
  return did;
}

common::Result<void> Publisher::DeleteAccount(const std::string& adminPassword, const std::string& did) const {
  common::json::Writer w;
  w.beginObject().field("did", did).endObject();
  auto response = xrpc::Post(*this, "com.atproto.admin.deleteAccount", std::move(w).finish(),
                             xrpc::Auth::Admin(adminPassword), "delete account failed");
  // Success rests on the status alone: the reply body is not read, here or in the two status
  // changes below.
  if (!response) return std::unexpected(response.error());
  return {};
}

common::Result<void> Publisher::TakedownAccount(const std::string& adminPassword, const std::string& did,
                                                const std::string& reason) const {
  common::json::Writer w;
  w.beginObject();
  writeRepoRef(w, did);
  // "applied" decides the direction: true takes the account down, and RestoreAccount sends false
  // for the same subject to the same method. The reason travels as "ref".
  w.key("takedown").beginObject().field("applied", true).field("ref", reason).endObject();
  w.endObject();
  auto response = xrpc::Post(*this, kUpdateSubjectStatus, std::move(w).finish(), xrpc::Auth::Admin(adminPassword),
                             "takedown account failed");
  if (!response) return std::unexpected(response.error());
  return {};
}

common::Result<void> Publisher::RestoreAccount(const std::string& adminPassword, const std::string& did) const {
  common::json::Writer w;
  w.beginObject();
  writeRepoRef(w, did);
  // Lifting a takedown needs no reason, so the member is just {"applied": false}.
  w.key("takedown").beginObject().field("applied", false).endObject();
  w.endObject();
  auto response = xrpc::Post(*this, kUpdateSubjectStatus, std::move(w).finish(), xrpc::Auth::Admin(adminPassword),
                             "restore account failed");
  if (!response) return std::unexpected(response.error());
  return {};
}

common::Result<void> Publisher::FollowAsDirectory(const std::string& targetDID) const {
  const std::string handle = common::Env("DIRECTORY_HANDLE");
  const std::string password = common::Env("DIRECTORY_PASSWORD");
  // One empty value is enough to skip the follow: with a handle but no password the call returns
  // success before any request.
  if (handle.empty() || password.empty()) return {};
  // The session is made for this one follow and dropped afterwards, so a call costs two requests.
  auto session = CreateSession(handle, password);
  // The added text tells a failed sign-in apart from a failed follow, which FollowAccount reports
  // as "follow failed: ...".
  if (!session) return std::unexpected(common::wrap("directory login failed", session.error()));
  return FollowAccount(*session, targetDID);
}

}  // namespace publish
