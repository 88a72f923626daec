#pragma once

#include "http/http_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "common/time.h"
#include "node/crawler.h"
#include "pds/pds_settings.h"
#include "web/api.h"

// The dashboard's publishing endpoints: approving and denying feeds, the lists behind those
// decisions, publishing by hand, accounts and profiles by hand, and resetting all publishing
// state. Passwords and invite codes arrive in a POST form body, never in the query string;
// they go only to configured PDS hosts and never into a reply or a printed line.
namespace web {

// An approved feed.
struct FeedPublishInfo {
  std::string url{};
  std::string title{};
  std::string account{};  // publish_account
  int64_t unpublished_count = 0;
  std::string publish_error{};                         // the last publishing failure, omitted when none
  std::optional<common::Time> publish_error_at{};      // its time, omitted when none
};

// A denied feed.
struct FeedDeniedInfo {
  std::string url{};
  std::string title{};
  std::string source_host{};
};

// A feed awaiting a decision, with the handle its account would get.
struct CandidateInfo {
  std::string url{};
  std::string title{};
  std::string category{};
  std::string source_host{};
  int64_t item_count = 0;
  std::string derived_handle{};
  std::string language{};
};

// One item of a manual batch: its post's URI, or why it was not posted.
struct PublishResult {
  int64_t item_id = 0;
  std::string title{};
  std::string uri{};    // omitted when empty
  std::string error{};  // omitted when empty
};

void writeJson(common::json::Writer& w, const FeedPublishInfo& f);
void writeJson(common::json::Writer& w, const FeedDeniedInfo& f);
void writeJson(common::json::Writer& w, const CandidateInfo& f);
void writeJson(common::json::Writer& w, const PublishResult& r);

// The PDS of accounts stored with no host, and the accounts directory's first: PDS_HOST (from
// the environment, else pds.env), else DEFAULT_PDS_URL. A request cannot name a host, so its
// passwords reach only configured ones.
std::string configuredPdsHost();
// The configured PDS the account lives on (PdsSettings::accountHost of its stored host),
// configuredPdsHost() when PDS_HOST is unset: of the feed's account, or of the account with
// the PDS handle.
publish::PdsHost feedAccountPds(core::Crawler& c, const publish::PdsSettings& settings, std::string_view feedURL);
publish::PdsHost handleAccountPds(core::Crawler& c, const publish::PdsSettings& settings, std::string_view handle);
// Where an account made by hand goes: the host PlaceNewAccount picks, as the publish loop
// places accounts (failing with its "no PDS host has room" error), else, when the settings
// give no host with an administrator password, configuredPdsHost().
common::Result<std::string> placeAccountByHand(core::Crawler& c, const publish::PdsSettings& settings);
// Why an endpoint that takes secrets (password, feedPassword, pdsAdminPassword, inviteCode)
// refuses a request: one of them, or `pds`, in the query string, or a secret of the body
// that is not UTF-8 without NUL. Empty when it may go on.
std::string secretsRefusal(const common::Request& req);
// The request's `limit` as the queries take it; a negative one stays negative for the
// database to refuse.
int limitOf(const common::Request& req, PageLimits limits);

// Status changes. /api/enablePublish approves a feed (url; account, else its derived handle)
// without contacting the PDS; /api/disablePublish denies it and forgets its account.
void handleAPIEnablePublish(core::Crawler& c, const common::Request& req, common::Response& res);
void handleAPIDisablePublish(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/setPublishStatus (url, status pass|hold|skip|drop, account): pass also creates the
// feed's account on the PDS (problems under "error"), drop tears it down and stores skip,
// hold and skip keep the stored account.
void handleAPISetPublishStatus(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/resetAllPublishing: every account forgotten, every item unpublished, every feed held;
// nothing on the PDS is touched.
void handleAPIResetAllPublishing(core::Crawler& c, const common::Request& req, common::Response& res);

// Lists, each [] when empty. Approved feeds carry their last publishing failure.
void handleAPIPublishEnabled(core::Crawler& c, const common::Request& req, common::Response& res);
void handleAPIPublishDenied(core::Crawler& c, const common::Request& req, common::Response& res);
void handleAPIPublishCandidates(core::Crawler& c, const common::Request& req, common::Response& res);
// A feed's unpublished items for url as given (not normalized).
void handleAPIUnpublishedItems(core::Crawler& c, const common::Request& req, common::Response& res);
// The items of url (as given) the PDS refused and that are not posted, the last refused
// first: id, title, link, reason (the PDS's answer), attempts, last_attempt, and retry_at
// while the item waits out its back-off.
void handleAPIPublishFailures(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/pdsHosts: each PDS host new accounts may go to, with its accounts, limit and room
// ({"hosts": [...], "other_hosts": [...]}, "error" when the fleet file cannot be used).
void handleAPIPdsHosts(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/retryItem (itemId): the refused item is tried again by the next cycle; 404 when the
// item is not a refused one waiting.
void handleAPIRetryItem(core::Crawler& c, const common::Request& req, common::Response& res);
// The handle url (as given) would get.
void handleAPIDeriveHandle(core::Crawler& c, const common::Request& req, common::Response& res);

// Manual publishing, links of other schemes than http and https left out as the publish loop
// leaves them, others as stored (not shortened). /api/testPublish posts one item (itemId) to
// the account handle/password; /api/publishFeed posts a batch of a feed's unpublished items
// there; /api/publishFeedFull posts a batch to the feed's own account, creating it
// (pdsAdminPassword) when it cannot sign in.
void handleAPITestPublish(core::Crawler& c, const common::Request& req, common::Response& res);
void handleAPIPublishFeed(core::Crawler& c, const common::Request& req, common::Response& res);
void handleAPIPublishFeedFull(core::Crawler& c, const common::Request& req, common::Response& res);

// Accounts and profiles by hand.
void handleAPICreateAccount(core::Crawler& c, const common::Request& req, common::Response& res);
void handleAPIUpdateProfile(core::Crawler& c, const common::Request& req, common::Response& res);
// Rewrites every feed account's profile (password: the feed accounts'), before replying.
void handleAPIRefreshProfiles(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
