#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pds/pds_settings.h"
#include "storage/db.h"

// Which PDS each feed account lives on, and where a new one goes.
namespace publish {

// The text of a feed's publish error when every host of the fleet is full.
inline constexpr char kNoRoom[] = "no PDS host has room for a new account";

// The base URL of the PDS the feed's account lives on; none when none is stored (or on a
// database error).
std::optional<std::string> GetAccountHost(storage::DB& db, std::string_view feedURL);
// The same for the feed whose account has the PDS handle `handle` (a feed may store the bare
// name, which the handle ends with the service domain after).
std::optional<std::string> GetAccountHostOfHandle(storage::DB& db, std::string_view handle);
common::Result<void> SetAccountHost(storage::DB& db, std::string_view feedURL, std::string_view host);
// The feed's account is gone from its host.
common::Result<void> ForgetAccountHost(storage::DB& db, std::string_view feedURL);
// The stored accounts of each host, by base URL.
common::Result<std::map<std::string, int64_t, std::less<>>> CountAccountsByHost(storage::DB& db);

// A host of the fleet with its accounts.
struct HostRoom {
  PdsHost host;
  int64_t accounts = 0;
  int64_t room() const { return accounts < host.accountLimit ? host.accountLimit - accounts : 0; }
};
// Every host of the settings with its stored accounts, in the settings' order.
common::Result<std::vector<HostRoom>> HostsWithRoom(storage::DB& db, const PdsSettings& settings);

// Where a new account goes: the host with room that holds the fewest accounts (the first
// listed among equals), passing over the hosts in `held`. Fails with kNoRoom when no host has
// room, or "new accounts are held by the PDS's rate limit" when only held ones do.
common::Result<PdsHost> PlaceNewAccount(storage::DB& db, const PdsSettings& settings,
                                        const std::set<std::string, std::less<>>& held);

// The feed is left alone until `until`, with `error` as its publish error: a hold that the
// PDS's rate limit sets ends at its reset, not at a doubling back-off.
common::Result<void> HoldFeed(storage::DB& db, std::string_view feedURL, std::string_view error,
                              std::chrono::system_clock::time_point until);

// When the feed's posts of the last day were published, for its account's write budget.
common::Result<std::vector<std::chrono::system_clock::time_point>> RecentPostTimes(storage::DB& db,
                                                                                 std::string_view feedURL);

}  // namespace publish
