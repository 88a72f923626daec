// Records and blobs of an account's own repository.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "pds/pds_client.h"
#include "pds/pds_xrpc.h"

namespace publish {

namespace {

constexpr std::string_view kGetRecord = "com.atproto.repo.getRecord";
constexpr std::string_view kCreateRecord = "com.atproto.repo.createRecord";
constexpr std::string_view kListRecords = "com.atproto.repo.listRecords";
constexpr std::string_view kPostCollection = "app.bsky.feed.post";
constexpr std::string_view kProfileCollection = "app.bsky.actor.profile";

struct FollowRecord {
  std::string subject;
  std::string createdAt;
};

// Writes the members only, without braces, as the other writeJson overloads here do; the enclosing
// object is the Writer's part.
void writeJson(common::json::Writer& w, const FollowRecord& follow) {
  w.field("$type", "app.bsky.graph.follow").field("subject", follow.subject).field("createdAt", follow.createdAt);
}

// A profile as stored on the PDS (keys in sorted order), with the avatar written from the
// BlobRef itself when one is given.
struct ProfileRecord {
  // Both members are references, so a ProfileRecord must not outlive the json and the optional it
  // was made from. UpdateProfile keeps both alive until the request body is built.
  const nlohmann::json& fields;
  const std::optional<BlobRef>& avatar;
};

void writeJson(common::json::Writer& w, const ProfileRecord& profile) {
  for (const auto& [key, value] : profile.fields.items()) {
    // The new avatar is written only when this key turns up in fields, which is why UpdateProfile
    // sets it beforehand. Without a new avatar, a stored one is copied like every other field.
    if (key == "avatar" && profile.avatar) {
      w.field(key, *profile.avatar);
    } else {
      w.field(key, value);
    }
  }
}

// Feed accounts are run by no person: their profiles carry the bot self-label that readers
// filter on, next to the self-labels they already have.
void addBotLabel(nlohmann::json& profile) {
  constexpr std::string_view kSelfLabels = "com.atproto.label.defs#selfLabels";
  // Indexing adds a null "labels" when the profile has none, and the test below then replaces it.
  nlohmann::json& labels = profile["labels"];
  // The order of the tests matters: value() throws on anything but an object. Labels of another
  // type, or without an array of values, are replaced by an empty list, and what they held is
  // dropped.
  if (!labels.is_object() || labels.value("$type", "") != kSelfLabels || !labels["values"].is_array())
    labels = {{"$type", kSelfLabels}, {"values", nlohmann::json::array()}};
  // Taken only after the possible replacement above, which would leave an earlier reference to the
  // old array dangling.
  nlohmann::json& values = labels["values"];
  // A label that is already there ends the work, so repeated profile updates do not pile up
  // copies.
  for (const nlohmann::json& label : values)
    if (label.is_object() && label.value("val", "") == "bot") return;
  values.push_back({{"val", "bot"}});
}

BlobRef readBlob(const nlohmann::json& blob) {
  // Starts with an empty link and size 0; the next two lines fill them in when the reply has them.
  // A member that is there but has the wrong type makes nlohmann throw.
  BlobRef ref{xrpc::Text(blob, "$type"), {}, xrpc::Text(blob, "mimeType"), 0};
  if (auto link = blob.find("ref"); link != blob.end() && !link->is_null()) ref.Ref.Link = xrpc::Text(*link, "$link");
  if (auto size = blob.find("size"); size != blob.end() && !size->is_null()) ref.Size = size->get<int64_t>();
  return ref;
}

// A cursor as one query component: unreserved bytes stay, a space becomes "+", the rest %XX.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A plain char may be negative for bytes above 0x7F, which isalnum does not accept and which
    // would index kHex below its start.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte comes first: "/" is 0x2F, so 2 and 15 give "%2F".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// The part of one listRecords reply that DeleteAllPosts needs. An empty cursor means that no page
// follows.
struct RecordPage {
  std::vector<std::string> uris;
  std::string cursor;
};

RecordPage readPage(const nlohmann::json& reply) {
  RecordPage page;
  page.cursor = xrpc::Text(reply, "cursor");
  if (auto records = reply.find("records"); records != reply.end() && !records->is_null()) {
    // get_ref throws when "records" is not an array; a plain loop would walk the values of an
    // object as if they were records.
    for (const nlohmann::json& record : records->get_ref<const nlohmann::json::array_t&>()) {
      page.uris.push_back(xrpc::Text(record, "uri"));
    }
  }
  return page;
}

// The last piece of an at:// URI, when the URI has a "/" at all.
std::optional<std::string> recordKey(const std::string& uri) {
  const std::size_t slash = uri.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return uri.substr(slash + 1);
}

}  // namespace

void writeJson(common::json::Writer& w, const BlobLink& link) { w.field("$link", link.Link); }

void writeJson(common::json::Writer& w, const BlobRef& blob) {
  // The members go out in this fixed order, with the link nested: {"$type": "blob", "ref":
  // {"$link": ...}, "mimeType": ..., "size": ...}.
  w.field("$type", blob.Type).field("ref", blob.Ref).field("mimeType", blob.MimeType).field("size", blob.Size);
}

common::Result<void> Publisher::FollowAccount(const PDSSession& session, const std::string& targetDID) const {
  const FollowRecord follow{targetDID, common::FormatRFC3339(common::Time::Now().InUtc())};
  // The empty rkey is left out of the body, so the PDS picks one. No earlier follow is looked for:
  // each call asks for a new record.
  auto response = xrpc::Post(*this, kCreateRecord, recordBody(session.DID, "app.bsky.graph.follow", "", follow),
                             xrpc::Auth::Session(session), "follow failed");
  if (!response) return std::unexpected(response.error());
  return {};
}

common::Result<BlobRef> Publisher::UploadBlob(const PDSSession& session, const std::string& data,
                                              const std::string& mimeType) const {
  constexpr std::string_view method = "com.atproto.repo.uploadBlob";
  // The body is the raw bytes of the blob, not JSON, so the content type has to be the blob's own.
  auto response = xrpc::Post(*this, method, data, xrpc::Auth::Session(session), "upload blob failed", mimeType);
  if (!response) return std::unexpected(response.error());
  return xrpc::Decode(method, response->body, [](const nlohmann::json& reply) {
    auto blob = reply.find("blob");
    // A reply without a blob yields a BlobRef with empty strings and size 0.
    return blob == reply.end() || blob->is_null() ? BlobRef{} : readBlob(*blob);
  });
}

common::Result<StoredRecord> Publisher::GetRecord(const PDSSession& session, std::string_view collection,
                                                  std::string_view rkey) const {
  const std::string query =
      "repo=" + session.DID + "&collection=" + std::string(collection) + "&rkey=" + std::string(rkey);
  auto response = xrpc::Get(*this, kGetRecord, query, xrpc::Auth::Session(session), "get record failed");
  if (!response) return std::unexpected(response.error());
  return xrpc::Decode(kGetRecord, response->body, [](const nlohmann::json& reply) {
    // A reply without "value" gives a null json, so callers have to check its type before use, as
    // UpdateProfile does with is_object.
    return StoredRecord{xrpc::Text(reply, "uri"), xrpc::Text(reply, "cid"), reply.value("value", nlohmann::json())};
  });
}

common::Result<void> Publisher::UpdateProfile(const PDSSession& session, const std::string& displayName,
                                              const std::string& description,
                                              const std::optional<BlobRef>& avatar) const {
  // A profile that cannot be read counts as no profile: the write then starts afresh.
  nlohmann::json fields = {{"$type", std::string(kProfileCollection)}};
  // Stays empty when no profile was read. recordBody then leaves swapRecord out and the write is
  // unconditional; otherwise the PDS refuses it if the profile has changed since the read.
  std::string cid;
  if (auto stored = GetRecord(session, kProfileCollection, "self"); stored && stored->value.is_object()) {
    fields = std::move(stored->value);
    cid = std::move(stored->cid);
  }
  // Empty text means "leave as it is", so this method cannot clear a name or a description.
  if (!displayName.empty()) fields["displayName"] = displayName;
  if (!description.empty()) fields["description"] = description;
  if (avatar) fields["avatar"] = nullptr;  // the key's place; the BlobRef is written there
  // Has to run before the body is built below, since the profile is written from fields at that
  // moment.
  addBotLabel(fields);
  const ProfileRecord profile{fields, avatar};
  auto response = xrpc::Post(*this, "com.atproto.repo.putRecord",
                             recordBody(session.DID, kProfileCollection, "self", profile, cid),
                             xrpc::Auth::Session(session), "update profile failed");
  if (!response) return std::unexpected(response.error());
  return {};
}

PostDeletion Publisher::DeleteAllPosts(const PDSSession& session) const {
  PostDeletion result;
  std::string cursor;
  for (;;) {
    std::string query = "repo=" + session.DID + "&collection=" + std::string(kPostCollection) + "&limit=100";
    // The first request has no cursor. Later ones continue from the last page; listing from the
    // start again would keep meeting posts whose deletion failed.
    if (!cursor.empty()) query += "&cursor=" + queryEscape(cursor);
    auto response = xrpc::Get(*this, kListRecords, query, xrpc::Auth::Session(session), "list records failed");
    if (!response) {
      result.error = response.error();
      return result;
    }
    auto page = xrpc::Decode(kListRecords, response->body, readPage);
    if (!page) {
      result.error = page.error();
      return result;
    }
    // An empty page ends the walk even if it carries a cursor. With 250 posts in full pages, the
    // loop sees 100, 100 and 50 URIs.
    if (page->uris.empty()) return result;
    for (const std::string& uri : page->uris) {
      // Single deletions that fail are passed over; the count says what went.
      auto rkey = recordKey(uri);
      // A URI without a slash has no key and is skipped before any request is made.
      if (rkey && DeleteRecord(session, std::string(kPostCollection), *rkey)) ++result.deleted;
    }
    if (page->cursor.empty()) return result;
    cursor = std::move(page->cursor);
  }
}

common::Result<void> Publisher::DeleteRecord(const PDSSession& session, const std::string& collection,
                                             const std::string& rkey) const {
  common::json::Writer w;
  w.beginObject().field("repo", session.DID).field("collection", collection).field("rkey", rkey).endObject();
  auto response = xrpc::Post(*this, "com.atproto.repo.deleteRecord", std::move(w).finish(),
                             xrpc::Auth::Session(session), "delete record failed");
  if (!response) return std::unexpected(response.error());
  return {};
}

common::Result<RecordRef> Publisher::createRecord(const PDSSession& session, std::string body) const {
  // The CreateRecord template in the header only builds the body; sending it and reading the reply
  // do not depend on the record's type and are done here.
  auto response =
      xrpc::Post(*this, kCreateRecord, std::move(body), xrpc::Auth::Session(session), "create record failed");
  if (!response) return std::unexpected(response.error());
  return xrpc::Decode(kCreateRecord, response->body, [](const nlohmann::json& reply) {
    return RecordRef{xrpc::Text(reply, "uri"), xrpc::Text(reply, "cid")};
  });
}

}  // namespace publish
