/*
 * Stores each feed's PDS host in the publish_pds column of feeds and derives the accounts per host
 * from it. PlaceNewAccount works on HostsWithRoom, which joins the configured hosts with the
 * counts of CountAccountsByHost. Its pick reserves nothing: the count changes only once
 * SetAccountHost writes the column. Two further queries put off a feed's publishing after an error
 * and read the times of its recent items.
 */
#include "publish/account_hosts.h"

#include "common/settings.h"

namespace publish {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

double epochSeconds(SystemTime at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

}  // namespace

// A failed scan, a NULL column and an empty string all come back as nullopt.
std::optional<std::string> GetAccountHost(storage::DB& db, std::string_view feedURL) {
  std::optional<std::string> host;
  if (!db.QueryRow("SELECT publish_pds FROM feeds WHERE url = $1", feedURL).Scan(&host)) return std::nullopt;
  if (host && host->empty()) return std::nullopt;
  return host;
}

// An account may be stored with or without the service domain: for the domain "example.com", the
// handle "news.example.com" also matches "news". False sorts before true, so feeds with a host set
// come first, and url makes the pick among them stable.
std::optional<std::string> GetAccountHostOfHandle(storage::DB& db, std::string_view handle) {
  const std::string suffix = "." + common::Settings::Get().serviceDomain;
  const std::string_view bare = handle.ends_with(suffix) ? handle.substr(0, handle.size() - suffix.size()) : handle;
  std::optional<std::string> host;
  if (!db.QueryRow("SELECT NULLIF(publish_pds, '') FROM feeds WHERE publish_account IN ($1, $2) "
                   "ORDER BY publish_pds IS NULL, url LIMIT 1",
                   handle, bare)
           .Scan(&host))
    return std::nullopt;
  return host;
}

common::Result<void> SetAccountHost(storage::DB& db, std::string_view feedURL, std::string_view host) {
  // IS DISTINCT FROM treats NULL as a comparable value, so a feed without a host is updated; a
  // plain <> would skip it. An unchanged host causes no write and still succeeds.
  auto done = db.Exec("UPDATE feeds SET publish_pds = $2 WHERE url = $1 AND publish_pds IS DISTINCT FROM $2",
                      feedURL, host);
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<void> ForgetAccountHost(storage::DB& db, std::string_view feedURL) {
  auto done = db.Exec("UPDATE feeds SET publish_pds = NULL WHERE url = $1 AND publish_pds IS NOT NULL", feedURL);
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<std::map<std::string, int64_t, std::less<>>> CountAccountsByHost(storage::DB& db) {
  auto rows = db.Query("SELECT publish_pds, COUNT(*) FROM feeds WHERE publish_pds IS NOT NULL GROUP BY publish_pds");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, int64_t, std::less<>> counts;
  for (const storage::Row& row : *rows) {
    std::string host;
    int64_t count = 0;
    if (auto scanned = row.Scan(&host, &count); !scanned) return std::unexpected(scanned.error());
    counts[host] = count;
  }
  return counts;
}

common::Result<std::vector<HostRoom>> HostsWithRoom(storage::DB& db, const PdsSettings& settings) {
  auto counts = CountAccountsByHost(db);
  if (!counts) return std::unexpected(counts.error());
  std::vector<HostRoom> hosts;
  for (PdsHost& host : settings.hosts()) {
    // Looked up before the move below, which may leave host.url empty. Hosts that have accounts
    // but are not in the settings do not appear in the result.
    const auto found = counts->find(host.url);
    hosts.push_back(HostRoom{std::move(host), found == counts->end() ? 0 : found->second});
  }
  return hosts;
}

common::Result<PdsHost> PlaceNewAccount(storage::DB& db, const PdsSettings& settings,
                                        const std::set<std::string, std::less<>>& held) {
  auto hosts = HostsWithRoom(db, settings);
  if (!hosts) return std::unexpected(hosts.error());
  const HostRoom* best = nullptr;
  bool heldWithRoom = false;
  for (const HostRoom& candidate : *hosts) {
    // Full hosts are skipped before the held check, so the rate limit message appears only when a
    // held host still has room.
    if (candidate.room() == 0) continue;
    if (held.contains(candidate.host.url)) {
      heldWithRoom = true;
      continue;
    }
    // The strict comparison keeps the earlier host on a tie: with 5, 3 and 3 accounts the second
    // one wins.
    if (!best || candidate.accounts < best->accounts) best = &candidate;
  }
  if (best) return best->host;
  return common::fail(heldWithRoom ? "new accounts are held by the PDS's rate limit" : kNoRoom);
}

common::Result<void> HoldFeed(storage::DB& db, std::string_view feedURL, std::string_view error, SystemTime until) {
  auto done = db.Exec(
      "UPDATE feeds SET publish_error = $2, publish_error_at = NOW(), publish_retry_at = to_timestamp($3) "
      "WHERE url = $1",
      feedURL, error, epochSeconds(until));
  if (!done) return std::unexpected(done.error());
  return {};
}

// The times come in no particular order, and a row that cannot be read is left out instead of
// failing the call.
common::Result<std::vector<SystemTime>> RecentPostTimes(storage::DB& db, std::string_view feedURL) {
  auto rows = db.Query(
      "SELECT EXTRACT(EPOCH FROM published_at)::float8 FROM items "
      "WHERE feed_url = $1 AND published_at > NOW() - INTERVAL '1 day'",
      feedURL);
  if (!rows) return std::unexpected(rows.error());
  std::vector<SystemTime> times;
  for (const storage::Row& row : *rows) {
    double seconds = 0;
    if (row.Scan(&seconds))
      times.push_back(SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds))));
  }
  return times;
}

}  // namespace publish
