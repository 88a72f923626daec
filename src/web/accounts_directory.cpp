/*
 * Builds the public home page from live PDS answers. The handler collects the host addresses,
 * lists the repositories of each host, and asks about every active one in turn: first its
 * description, then its profile. What comes back is joined in host order and handed to the
 * renderer. Failures are contained at the level where they occur: a bad profile costs a name and
 * picture, a bad description one account, a bad listing one host. No result is kept between
 * requests, so each page view repeats the calls, one after another.
 */
#include "web/accounts_directory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

#include "http/http_reply.h"
#include "http/page_policy.h"
#include "common/settings.h"
#include "common/text.h"
#include "pds/pds_settings.h"
#include "publish/account_hosts.h"
#include "pds/pds_client.h"
#include "pds/pds_xrpc.h"
#include "web/api_publish.h"

namespace web {

namespace {

namespace xrpc = publish::xrpc;
using nlohmann::json;

constexpr char kListRepos[] = "com.atproto.sync.listRepos";
constexpr char kDescribeRepo[] = "com.atproto.repo.describeRepo";
constexpr char kGetRecord[] = "com.atproto.repo.getRecord";

// A repo counts as inactive until the listing says otherwise.
struct ListedRepo {
  std::string did;
  bool active = false;
};

// A missing or null "repos" is an empty list, but one that is not an array makes get_ref throw.
// Nothing is caught here: this runs inside xrpc::Decode, whose error the caller reports.
std::vector<ListedRepo> readRepos(const json& reply) {
  std::vector<ListedRepo> repos;
  auto list = reply.find("repos");
  if (list == reply.end() || list->is_null()) return repos;
  for (const json& repo : list->get_ref<const json::array_t&>()) {
    auto active = repo.find("active");
    // An absent or null "active" counts as false, so such a repo is skipped later. The null test
    // must come before get<bool>(), which throws on null.
    repos.push_back({xrpc::Text(repo, "did"), active != repo.end() && !active->is_null() && active->get<bool>()});
  }
  return repos;
}

// The account's DID and handle; empty when the reply names neither, as an error reply does.
PDSAccount readDescription(const json& reply) {
  // The three empty members are display name, description and avatar, which addProfile fills
  // later.
  return PDSAccount{xrpc::Text(reply, "did"), xrpc::Text(reply, "handle"), {}, {}, {}};
}

// Name, description and avatar from the profile record, all or none: a profile that does not
// decode leaves the account as it was.
void addProfile(const publish::Publisher& pds, PDSAccount& account) {
  auto reply = xrpc::Get(pds, kGetRecord, "repo=" + account.DID + "&collection=app.bsky.actor.profile&rkey=self",
                         xrpc::Auth::None(), "get record failed");
  if (!reply) return;
  // The fields go into a copy, so a throw halfway through cannot leave the account with a new name
  // and an old description.
  auto profile = xrpc::Decode(kGetRecord, reply->body, [&](const json& record) {
    PDSAccount with = account;
    auto value = record.find("value");
    // A record without an object under "value" still decodes; the copy comes back unchanged.
    if (value == record.end() || !value->is_object()) return with;
    with.DisplayName = xrpc::Text(*value, "displayName");
    with.Description = xrpc::Text(*value, "description");
    auto avatar = value->find("avatar");
    if (avatar != value->end() && avatar->is_object()) {
      // The blob's identifier sits two levels down, in ref.$link. If either level is missing,
      // Avatar stays empty and the page shows an initial instead.
      auto ref = avatar->find("ref");
      std::string cid = ref != avatar->end() && ref->is_object() ? xrpc::Text(*ref, "$link") : "";
      if (!cid.empty()) with.Avatar = pds.pdsHost + "/xrpc/com.atproto.sync.getBlob?did=" + account.DID + "&cid=" + cid;
    }
    return with;
  });
  if (profile) account = std::move(*profile);
}

}  // namespace

common::Result<std::vector<PDSAccount>> listDirectoryAccounts(const std::string& pdsBase,
                                                               std::chrono::milliseconds accountCallLimit) {
  // This client serves the listing alone. The calls about single accounts go through the Publisher
  // below, which has its own limit.
  const common::http::Client listing(common::http::ClientOptions::WithTimeout(std::chrono::milliseconds(0)));
  common::http::Request request;
  request.url = pdsBase + "/xrpc/" + kListRepos + "?limit=1000";
  request.operatorEndpoint = true;
  auto reply = listing.Do(request);
  if (!reply) return std::unexpected(common::wrap("Failed to fetch accounts", reply.error()));
  // The status is not looked at: an error reply without "repos" lists no account.
  auto repos = xrpc::Decode(kListRepos, reply->body, readRepos);
  if (!repos) return std::unexpected(common::wrap("Failed to parse repos", repos.error()));

  // An active account costs up to two calls, each under accountCallLimit. With the default of 5
  // seconds, one slow account can therefore hold up the page for about 10.
  const publish::Publisher pds(pdsBase, accountCallLimit);
  const std::string& serviceDomain = common::Settings::Get().serviceDomain;
  std::vector<PDSAccount> accounts;
  for (const ListedRepo& repo : *repos) {
    if (!repo.active) continue;
    auto described = xrpc::Get(pds, kDescribeRepo, "repo=" + repo.did, xrpc::Auth::None(), "describe repo failed");
    if (!described) continue;
    auto account = xrpc::Decode(kDescribeRepo, described->body, readDescription);
    // Without both there is no card to show nor profile to link to.
    if (!account || account->DID.empty() || account->Handle.empty()) continue;
    if (account->Handle == serviceDomain) continue;  // the service's own account
    // Done last because it costs a second call, which accounts already left out should not cause.
    // No result is checked: on failure the account keeps its DID and handle.
    addProfile(pds, *account);
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

// The order of the result matters: it is the order of the accounts on the page, and it decides
// which failure is reported when all hosts fail.
std::vector<std::string> directoryHosts(core::Crawler& c) {
  const publish::PdsSettings settings = publish::ReadPdsSettings();
  std::vector<std::string> hosts;
  const auto add = [&hosts](const std::string& url) {
    if (!url.empty() && std::ranges::find(hosts, url) == hosts.end()) hosts.push_back(url);
  };
  // Skipped only when a fleet is set and the host is not. With neither set, configuredPdsHost()
  // still supplies an address.
  if (!settings.host.empty() || settings.fleet.empty()) add(configuredPdsHost());
  for (const publish::PdsHost& host : settings.fleet) add(host.url);
  // The page needs no database otherwise: without one (or when it fails) only the
  // configured hosts are listed.
  if (!c.db) return hosts;
  if (auto stored = publish::CountAccountsByHost(*c.db))
    for (const auto& [url, accounts] : *stored) add(url);
  return hosts;
}

void handleAccountsDirectory(core::Crawler& c, const common::Request&, common::Response& res) {
  const std::vector<std::string> hosts = directoryHosts(c);
  std::vector<PDSAccount> accounts;
  std::vector<std::pair<std::string, common::Error>> failures;
  for (const std::string& host : hosts) {
    auto some = listDirectoryAccounts(host);
    if (some) {
      std::ranges::move(*some, std::back_inserter(accounts));
    } else {
      failures.emplace_back(host, some.error());
    }
  }
  // With two hosts, one failure still gives a page and two give the failure reply. The test for no
  // hosts keeps 0 == 0 from reaching front() on an empty vector.
  if (!hosts.empty() && failures.size() == hosts.size())
    return common::publicPageFailure(res, "Accounts directory", failures.front().second);
  for (const auto& [host, error] : failures)
    std::printf("Accounts directory: left out %s: %s\n", common::EscapeControls(host).c_str(),
                common::EscapeControls(error.message).c_str());
  // Rendered before the reply is touched, so a template error can still become a clean failure
  // reply.
  auto page = renderAccountsDirectory(accounts);
  if (!page) return common::publicPageFailure(res, "Accounts directory", page.error());
  res.status = 200;
  // The policy names every host, including those left out above.
  common::setPagePolicy(res, accountsDirectoryPolicy(hosts));
  res.set_content(std::move(*page), "text/html; charset=utf-8");
}

}  // namespace web
