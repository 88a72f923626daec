#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "feeds/feed_store.h"
#include "pds/pds_settings.h"

namespace common::json {
class Writer;
}
namespace core {
struct Crawler;
}
namespace publish {
struct Publisher;
}

// The operator's actions on a whole domain and its feeds, and on the feeds' accounts on the
// PDS each lives on. The PDS step always comes first and never fails an action: a database
// step that fails afterwards leaves the account actions done.
namespace moderation {

// What deny, undeny and drop did. Error's message is set when a database step failed; such a
// result is answered as a plain-text 500, never as JSON.
struct DomainActionResult {
  bool Success = false;                      // success: the database part finished
  std::string Host{};                        // host, as given
  std::string Action{};                      // action: "skip", "restore" or "drop"
  int64_t FeedsAffected = 0;                 // feeds_affected, left out when 0
  int64_t PublishingRestored = 0;            // publishing_restored, left out when 0 (undeny only)
  int64_t ItemsDeleted = 0;                  // items_deleted, left out when 0 (drop only)
  int AccountsAffected = 0;                  // accounts_affected, left out when 0
  std::vector<std::string> AccountErrors{};  // account_errors, "<account>: <error>", left out when empty
  common::Error Error{};                     // error, left out when its message is empty
};

void writeJson(common::json::Writer& w, const DomainActionResult& r);

// The accounts of the host's feeds: the distinct non-empty publish_account values (handles,
// or DIDs) with the PDS each is stored on, in order; none when the query fails.
std::vector<feeds::PublishAccount> getDomainDIDs(core::Crawler& c, std::string_view host);
// The DIDs of stored accounts on one PDS, for the administrator calls, which take DIDs
// only while the feeds store handles. A value that is a DID already is used as it is. The
// PDS resolves the handles of active accounts only; a handle it does not resolve is looked
// for among the accounts it lists as inactive (taken down), read once per resolver.
class AccountDIDs {
 public:
  AccountDIDs(const publish::Publisher& pds, std::string adminPassword)
      : pds_(pds), adminPassword_(std::move(adminPassword)) {}

  common::Result<std::string> of(const std::string& account);

 private:
  common::Result<std::map<std::string, std::string>> inactiveAccounts() const;

  const publish::Publisher& pds_;
  std::string adminPassword_;
  std::optional<std::map<std::string, std::string>> inactive_;  // handle -> DID
};

// Deny: takes the host's accounts down ("domain-skip"), skips its feeds (check and publish
// status, remembering each feed's publish status) and the domain.
DomainActionResult skipDomain(core::Crawler& c, std::string_view host);
// Undeny: restores the accounts, sets every feed of the host to check status pass with the
// publish status it had before the deny (hold when none is remembered, so no feed is
// approved that was not), and the domain to pass with its last error cleared.
DomainActionResult restoreDomain(core::Crawler& c, std::string_view host);
// Drop: deletes the accounts, the items of every feed (a feed whose items a short link
// refers to keeps them all), the feeds, and marks the domain dropped.
DomainActionResult dropDomain(core::Crawler& c, std::string_view host);

}  // namespace moderation
