// Deny, undeny and drop: the PDS accounts first, then the feeds and the domain row in one
// transaction.
#include <functional>
#include <map>
#include <memory>

#include "common/json_writer.h"
#include "node/crawler.h"
#include "domains/domain_store.h"
#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "moderation/moderation.h"
#include "urls/url.h"
#include "pds/pds_client.h"
#include "storage/db.h"
#include "urls/host.h"

namespace moderation {

namespace {

using AccountAction = std::function<common::Result<void>(const publish::Publisher&, const std::string& adminPassword,
                                                         const std::string& did)>;

// Applies act to every account of the host at the PDS it lives on, with that PDS's
// administrator password; an account whose PDS has no password set is not contacted.
// Failures are listed per account and never stop the action.
void actOnAccounts(core::Crawler& c, std::string_view host, DomainActionResult& result, const AccountAction& act) {
  const std::vector<feeds::PublishAccount> accounts = getDomainDIDs(c, host);
  if (accounts.empty()) return;
  const publish::PdsSettings creds = publish::ReadPdsSettings();
  // One client and one DID resolver per PDS, so each lists its inactive accounts once.
  struct Pds {
    publish::PdsHost host;
    std::unique_ptr<publish::Publisher> client;
    std::unique_ptr<AccountDIDs> dids;
  };
  std::map<std::string, Pds, std::less<>> byHost;
  for (const feeds::PublishAccount& account : accounts) {
    publish::PdsHost where = creds.accountHost(account.pds);
    if (where.url.empty() || where.adminPassword.empty()) continue;
    Pds& pds = byHost[where.url];
    if (!pds.client) {
      pds.client = std::make_unique<publish::Publisher>(where.url);
      pds.dids = std::make_unique<AccountDIDs>(*pds.client, where.adminPassword);
      pds.host = std::move(where);
    }
    auto did = pds.dids->of(account.account);
    const common::Result<void> done =
        did ? act(*pds.client, pds.host.adminPassword, *did) : std::unexpected(did.error());
    if (done) {
      ++result.AccountsAffected;
    } else {
      result.AccountErrors.push_back(account.account + ": " + done.error().message);
    }
  }
}

// The last step of every action: the domain row by its key, and the action's transaction
// committed; a failure leaves the database as it was.
void finishWithDomainRow(storage::Tx& tx, std::string_view host, domains::Moderation status, DomainActionResult& result) {
  if (auto domain = domains::setModeratedStatus(tx, urls::stripTLD(host), urls::getTLD(host), status); !domain) {
    result.Error = common::wrap("failed to update domain status", domain.error());
    return;
  }
  if (auto committed = tx.Commit(); !committed) {
    result.Error = common::wrap("failed to update domain status", committed.error());
    return;
  }
  result.Success = true;
}

using FeedsUpdate = common::Result<feeds::FeedsModerated> (*)(storage::Tx&, std::string_view host);

// The accounts, then, in one transaction, one update of the host's feeds and one of its
// domain row.
DomainActionResult moderate(core::Crawler& c, std::string_view host, const char* action, const AccountAction& act,
                            FeedsUpdate updateFeeds, domains::Moderation domainStatus) {
  DomainActionResult result{.Host = std::string(host), .Action = action};
  actOnAccounts(c, host, result, act);
  auto tx = c.db->Begin();
  if (!tx) {
    result.Error = common::wrap("failed to update feeds", tx.error());
    return result;
  }
  auto feeds = updateFeeds(*tx, host);
  if (!feeds) {
    result.Error = common::wrap("failed to update feeds", feeds.error());
    return result;
  }
  result.FeedsAffected = feeds->changed;
  result.PublishingRestored = feeds->publishing;
  finishWithDomainRow(*tx, host, domainStatus, result);
  return result;
}

}  // namespace

void writeJson(common::json::Writer& w, const DomainActionResult& r) {
  w.field("success", r.Success)
      .field("host", r.Host)
      .field("action", r.Action)
      .fieldOmitEmpty("feeds_affected", r.FeedsAffected)
      .fieldOmitEmpty("publishing_restored", r.PublishingRestored)
      .fieldOmitEmpty("items_deleted", r.ItemsDeleted)
      .fieldOmitEmpty("accounts_affected", r.AccountsAffected)
      .fieldOmitEmpty("account_errors", r.AccountErrors)
      .fieldOmitEmpty("error", r.Error.message);
}

DomainActionResult skipDomain(core::Crawler& c, std::string_view host) {
  return moderate(
      c, host, "skip",
      [](const publish::Publisher& pds, const std::string& password, const std::string& did) {
        return pds.TakedownAccount(password, did, "domain-skip");
      },
      feeds::denyFeedsOfHost, domains::Moderation::Skip);
}

DomainActionResult restoreDomain(core::Crawler& c, std::string_view host) {
  return moderate(
      c, host, "restore",
      [](const publish::Publisher& pds, const std::string& password, const std::string& did) {
        return pds.RestoreAccount(password, did);
      },
      feeds::restoreFeedsOfHost, domains::Moderation::Pass);
}

DomainActionResult dropDomain(core::Crawler& c, std::string_view host) {
  DomainActionResult result{.Host = std::string(host), .Action = "drop"};
  actOnAccounts(c, host, result,
                [](const publish::Publisher& pds, const std::string& password, const std::string& did) {
                  return pds.DeleteAccount(password, did);
                });
  auto tx = c.db->Begin();
  if (!tx) {
    result.Error = common::wrap("failed to delete feeds", tx.error());
    return result;
  }
  // Feed by feed, each under a savepoint: a short link to any item of a feed makes that
  // feed's deletion fail, and its items then stay, while the other feeds' items go.
  for (const std::string& url : feeds::feedURLsOfHost(*c.db, host)) {
    if (!tx->Exec("SAVEPOINT feed_items")) break;
    if (auto deleted = feeds::deleteItemsOfFeed(*tx, url)) {
      result.ItemsDeleted += *deleted;
      if (!tx->Exec("RELEASE SAVEPOINT feed_items")) break;
    } else if (!tx->Exec("ROLLBACK TO SAVEPOINT feed_items")) {
      break;
    }
  }
  auto feeds = feeds::deleteFeedsOfHost(*tx, host);
  if (!feeds) {
    result.Error = common::wrap("failed to delete feeds", feeds.error());
    return result;
  }
  result.FeedsAffected = *feeds;
  finishWithDomainRow(*tx, host, domains::Moderation::Drop, result);
  return result;
}

}  // namespace moderation
