// The feed accounts of a domain, as the moderation actions find them.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "node/crawler.h"
#include "feeds/feed_store.h"
#include "moderation/moderation.h"
#include "pds/pds_client.h"
#include "pds/pds_xrpc.h"

namespace moderation {

namespace {

constexpr char kListRepos[] = "com.atproto.sync.listRepos";
constexpr char kGetAccountInfos[] = "com.atproto.admin.getAccountInfos";
constexpr size_t kInfosPerRequest = 50;

using publish::xrpc::Auth;
using publish::xrpc::Text;

struct ReposPage {
  std::vector<std::string> inactive;
  std::string cursor;
};

}  // namespace

std::vector<feeds::PublishAccount> getDomainDIDs(core::Crawler& c, std::string_view host) {
  return feeds::publishAccountsOfHost(*c.db, host);
}

// Tries the cheapest answer first: a DID as given, then the PDS's own resolution, then the
// inactive accounts. When none of them knows the handle, the caller gets the error from the
// resolution.
common::Result<std::string> AccountDIDs::of(const std::string& account) {
  if (account.starts_with("did:")) return account;
  auto resolved = pds_.ResolveHandle(account);
  if (resolved) return resolved;
  // Stored only after a complete listing, so a failed one is tried again on the next call, while
  // an empty result still counts as read.
  if (!inactive_) {
    auto listed = inactiveAccounts();
    if (!listed) return std::unexpected(listed.error());
    inactive_ = std::move(*listed);
  }
  if (auto found = inactive_->find(account); found != inactive_->end()) return found->second;
  return resolved;
}

// Works in two passes: the repo listing yields the DIDs of inactive accounts, and the admin call
// then yields the handle for each. An error in either pass discards what was gathered.
common::Result<std::map<std::string, std::string>> AccountDIDs::inactiveAccounts() const {
  std::vector<std::string> dids;
  for (std::string cursor;;) {
    // Cursors are a time and a DID joined by "::", safe in a query as they are.
    auto reply = publish::xrpc::Get(pds_, kListRepos, "limit=1000" + (cursor.empty() ? "" : "&cursor=" + cursor),
                                    Auth::None(), "list repos failed");
    if (!reply) return std::unexpected(reply.error());
    auto page = publish::xrpc::Decode(kListRepos, reply->body, [](const nlohmann::json& r) {
      // A repo without an "active" field counts as active and is left out.
      ReposPage out{{}, Text(r, "cursor")};
      for (const auto& repo : r.at("repos"))
        if (!repo.value("active", true)) out.inactive.push_back(Text(repo, "did"));
      return out;
    });
    if (!page) return std::unexpected(page.error());
    dids.insert(dids.end(), page->inactive.begin(), page->inactive.end());
    // A cursor that repeats the one just sent would fetch the same page forever, so it ends the
    // loop like an empty one.
    if (page->cursor.empty() || page->cursor == cursor) break;
    cursor = page->cursor;
  }

  std::map<std::string, std::string> byHandle;
  // Splits the DIDs to bound the length of each query: 120 of them make requests of 50, 50 and 20.
  for (size_t at = 0; at < dids.size(); at += kInfosPerRequest) {
    std::string query;
    for (size_t i = at; i < std::min(dids.size(), at + kInfosPerRequest); ++i)
      query += (query.empty() ? "dids=" : "&dids=") + dids[i];
    auto reply =
        publish::xrpc::Get(pds_, kGetAccountInfos, query, Auth::Admin(adminPassword_), "get account infos failed");
    if (!reply) return std::unexpected(reply.error());
    auto added = publish::xrpc::Decode(kGetAccountInfos, reply->body, [&byHandle](const nlohmann::json& r) {
      // If two accounts report the same handle, the later one replaces the earlier.
      for (const auto& info : r.at("infos")) byHandle[Text(info, "handle")] = Text(info, "did");
      return true;
    });
    if (!added) return std::unexpected(added.error());
  }
  return byHandle;
}

}  // namespace moderation
