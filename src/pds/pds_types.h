#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_writer.h"

// What the PDS client sends and gets back: sessions, blobs and records.
namespace publish {

// A signed-in account, from the createSession and createAccount replies. Sessions are
// never refreshed: a caller that meets an authentication failure signs in again.
struct PDSSession {
  std::string DID;         // did; the repo of record calls
  std::string Handle;      // handle
  std::string AccessJwt;   // accessJwt; sent as "Bearer <token>"
  std::string RefreshJwt;  // refreshJwt; kept, never used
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
