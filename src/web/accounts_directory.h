#pragma once

#include "http/http_message.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "node/crawler.h"

namespace web {

// One feed account of the public directory.
struct PDSAccount {
  std::string DID;
  std::string Handle;
  std::string DisplayName;
  std::string Description;
  std::string Avatar;  // the PDS's getBlob URL of the profile's avatar, or empty
};

// The active accounts of the PDS at pdsBase in its listing order (at most one listing page
// of 1000), without the service's own account. Only the listing can fail ("Failed to fetch
// accounts: ..." or "Failed to parse repos: ..."); an account whose description cannot be
// read is left out, one whose profile cannot be read is listed with the handle alone. The
// listing has no time limit; each call about one account has `accountCallLimit`.
common::Result<std::vector<PDSAccount>> listDirectoryAccounts(
    const std::string& pdsBase, std::chrono::milliseconds accountCallLimit = std::chrono::seconds(5));

// The directory page: a card per account, a search box that filters the cards in the
// browser, every inserted value escaped for where it stands.
common::Result<std::string> renderAccountsDirectory(const std::vector<PDSAccount>& accounts);

// The directory page's Content-Security-Policy directives: its own inline style sheet and
// script, its icon and the avatars of the PDSs at `pdsBases`, nothing else.
std::string accountsDirectoryPolicy(const std::vector<std::string>& pdsBases);

// The PDSs whose accounts the directory lists, each once: configuredPdsHost() (unless a
// fleet stands in for an unset PDS_HOST), the fleet's hosts, then the hosts stored with
// feed accounts (when there is a database that answers).
std::vector<std::string> directoryHosts(core::Crawler& c);

// The public home page of the service domain, built from the PDSs of directoryHosts() on
// every request, their accounts one host after the other: "text/html; charset=utf-8", or,
// when every host's account listing fails, common::publicPageFailure's reply for the first
// failure (503 when the PDS is out of reach); a host whose listing fails while another's
// works is left out with a printed line.
void handleAccountsDirectory(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
