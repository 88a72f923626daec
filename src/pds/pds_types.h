#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_writer.h"

// What the PDS client sends and gets back: sessions, blobs and records.
namespace publish {

// A signed-in account, from the createSession, createAccount and refreshSession replies.
struct PDSSession {
  std::string DID;         // did; the repo of record calls
  std::string Handle;      // handle
  std::string AccessJwt;   // accessJwt; sent as "Bearer <token>"
  std::string RefreshJwt;  // refreshJwt; gets a new session without the password
};

// A reply whose RateLimit-* headers say a budget is spent: status 429, or RateLimit-Remaining 0.
struct RateLimitNotice {
  std::string methodId;  // the XRPC method that was answered
  std::string subject;   // the account the call was made for; empty for the administrator's calls and createAccount
  std::chrono::system_clock::time_point reset;  // when the budget is whole again
};

struct BlobLink {
  std::string Link;  // $link: the blob's CID
};

// An uploaded blob as uploadBlob describes it, written back unchanged wherever a record
// refers to it (a profile's avatar, a link card's thumb).
struct BlobRef {
  std::string Type;  // $type, "blob"
  BlobLink Ref;      // ref
  std::string MimeType;
  int64_t Size = 0;  // bytes
};

void writeJson(common::json::Writer& w, const BlobLink& link);
void writeJson(common::json::Writer& w, const BlobRef& blob);

// Where a written record lives.
struct RecordRef {
  std::string uri;  // at://did/collection/rkey
  std::string cid;
};

// A record as getRecord returns it.
struct StoredRecord {
  std::string uri;
  std::string cid;
  nlohmann::json value;
};

// What DeleteAllPosts managed before it stopped: a listing that fails ends the walk with
// the deletions made so far still counted.
struct PostDeletion {
  int deleted = 0;
  std::optional<common::Error> error;
};

// The body of createRecord and putRecord; rkey and swapRecord are left out when empty.
template <class Record>
std::string recordBody(std::string_view repo, std::string_view collection, std::string_view rkey,
                       const Record& record, std::string_view swapRecord = {}) {
  common::json::Writer w;
  w.beginObject().field("repo", repo).field("collection", collection).fieldOmitEmpty("rkey", rkey);
  w.field("record", record).fieldOmitEmpty("swapRecord", swapRecord).endObject();
  return std::move(w).finish();
}

}  // namespace publish
