#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http_client.h"
#include "common/json_writer.h"
#include "pds/pds_types.h"

// The client of the operator's PDS (XRPC over HTTP). Every call is one request (or the
// few a sequence needs), succeeds only on status 200 and fails with "<step> failed:
// <status line> - <reply body>"; nothing here logs or retries. Passwords and tokens go
// only into request bodies and headers, never into error texts.
namespace publish {

// The client for one PDS. It holds no session; build one wherever a PDS is needed.
struct Publisher {
  std::string pdsHost;               // scheme and host, no trailing slash
  common::http::Client httpClient;   // `timeout` per request, body included
  // Told of every reply whose rate limit is spent, before the call returns; may be empty.
  std::function<void(const RateLimitNotice&)> onRateLimited{};

  explicit Publisher(std::string pdsHost, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Accounts and sessions. adminPassword is the PDS administrator's (Basic user "admin").
  common::Result<PDSSession> CreateSession(const std::string& handle, const std::string& password) const;
  // A new session from the session's refresh token; fails with "refresh session failed: ...".
  common::Result<PDSSession> RefreshSession(const PDSSession& session) const;
  // No inviteCode is sent when it is empty.
  common::Result<PDSSession> CreateAccount(const std::string& handle, const std::string& email,
                                           const std::string& password, const std::string& inviteCode) const;
  common::Result<std::string> CreateInviteCode(const std::string& adminPassword, int useCount) const;
  // The DID of the active account the PDS knows under handle; fails with "resolve handle
  // failed: ..." (the PDS answers 400 for a handle it does not know).
  common::Result<std::string> ResolveHandle(const std::string& handle) const;
  common::Result<void> DeleteAccount(const std::string& adminPassword, const std::string& did) const;
  common::Result<void> TakedownAccount(const std::string& adminPassword, const std::string& did,
                                       const std::string& reason) const;
  common::Result<void> RestoreAccount(const std::string& adminPassword, const std::string& did) const;

  // Records of the session's own repo.
  common::Result<void> FollowAccount(const PDSSession& session, const std::string& targetDID) const;
  // The directory account (DIRECTORY_HANDLE, DIRECTORY_PASSWORD, read on every call)
  // follows targetDID; without both variables nothing is sent and the call succeeds.
  common::Result<void> FollowAsDirectory(const std::string& targetDID) const;
  common::Result<BlobRef> UploadBlob(const PDSSession& session, const std::string& data,
                                     const std::string& mimeType) const;
  // Overlays the non-empty arguments and the bot self-label on the stored profile (unknown
  // fields and other self-labels stay) and writes it back, guarded by the stored version's
  // CID when there is one.
  common::Result<void> UpdateProfile(const PDSSession& session, const std::string& displayName,
                                     const std::string& description, const std::optional<BlobRef>& avatar) const;
  PostDeletion DeleteAllPosts(const PDSSession& session) const;
  common::Result<void> DeleteRecord(const PDSSession& session, const std::string& collection,
                                    const std::string& rkey) const;
  // Fails with "get record failed: ..."; a missing record is the PDS's 400 RecordNotFound.
  common::Result<StoredRecord> GetRecord(const PDSSession& session, std::string_view collection,
                                         std::string_view rkey) const;
  // Writes record (anything common::json::Writer can write) at rkey, or at a key the PDS
  // picks when rkey is empty; fails with "create record failed: ...".
  template <class Record>
  common::Result<RecordRef> CreateRecord(const PDSSession& session, std::string_view collection,
                                         std::string_view rkey, const Record& record) const {
    return createRecord(session, recordBody(session.DID, collection, rkey, record));
  }

 private:
  common::Result<RecordRef> createRecord(const PDSSession& session, std::string body) const;
};

}  // namespace publish
