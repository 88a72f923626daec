#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common::json {
class Writer;
}
namespace core {
struct Crawler;
}

// Tearing a feed's publishing down when it is dropped.
namespace publish {

// The outcome of tearing a feed's publishing down, as the dashboard replies it.
struct CleanupResult {
  int64_t PostsDeleted = 0;        // posts_deleted
  bool AccountDeleted = false;     // account_deleted
  int64_t ItemsCleared = 0;        // items_cleared
  std::string Error;               // error, omitted when empty
  std::string SessionError;        // session_error, omitted when empty
  std::string PostsDeleteError;    // posts_delete_error, omitted when empty
  std::string AccountDeleteError;  // account_delete_error, omitted when empty
};

// Keys in sorted order, as a map of them would be written.
void writeJson(common::json::Writer& w, const CleanupResult& r);

// Deletes the feed account's posts and the account itself, forgets the account and unmarks
// every item of the feed, so a later approval publishes them again. Never fails as a whole:
// what went wrong is reported in the result.
CleanupResult cleanupFeedPublishing(core::Crawler& c, std::string_view feedURL);

}  // namespace publish
