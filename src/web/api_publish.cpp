// The publishing endpoints' reply records, the PDS they talk to and the refusal of secrets out of place.
#include "web/api_publish.h"

#include <algorithm>
#include <climits>

#include "common/settings.h"
#include "common/text.h"
#include "pds/pds_settings.h"
#include "publish/account_hosts.h"

namespace web {

// These overloads write fields only; the caller must already have opened the object and closes it
// afterwards.
void writeJson(common::json::Writer& w, const FeedPublishInfo& f) {
  w.field("url", f.url).field("title", f.title).field("account", f.account).field("unpublished_count",
                                                                                  f.unpublished_count);
  w.fieldOmitEmpty("publish_error", f.publish_error).fieldOmitEmpty("publish_error_at", f.publish_error_at);
}

void writeJson(common::json::Writer& w, const FeedDeniedInfo& f) {
  w.field("url", f.url).field("title", f.title).field("source_host", f.source_host);
}

void writeJson(common::json::Writer& w, const CandidateInfo& f) {
  w.field("url", f.url)
      .field("title", f.title)
      .field("category", f.category)
      .field("source_host", f.source_host)
      .field("item_count", f.item_count)
      .field("derived_handle", f.derived_handle)
      .field("language", f.language);
}

void writeJson(common::json::Writer& w, const PublishResult& r) {
  w.field("item_id", r.item_id).field("title", r.title).fieldOmitEmpty("uri", r.uri).fieldOmitEmpty("error", r.error);
}

std::string configuredPdsHost() {
  std::string host = publish::ReadPdsSettings().host;
  return host.empty() ? common::Settings::Get().defaultPdsUrl : host;
}

namespace {

publish::PdsHost configured(const publish::PdsSettings& settings, const std::optional<std::string>& stored) {
  publish::PdsHost host = settings.accountHost(stored);
  // Fills in the address alone; whatever else accountHost returned stays as it is.
  if (host.url.empty()) host.url = common::Settings::Get().defaultPdsUrl;
  return host;
}

}  // namespace

// The settings come from the caller, so that a loop over many accounts, as in
// handleAPIRefreshProfiles, reads them once and sees the same hosts throughout.
publish::PdsHost feedAccountPds(core::Crawler& c, const publish::PdsSettings& settings, std::string_view feedURL) {
  return configured(settings, publish::GetAccountHost(*c.db, feedURL));
}

publish::PdsHost handleAccountPds(core::Crawler& c, const publish::PdsSettings& settings, std::string_view handle) {
  return configured(settings, publish::GetAccountHostOfHandle(*c.db, handle));
}

common::Result<std::string> placeAccountByHand(core::Crawler& c, const publish::PdsSettings& settings) {
  // Checked before the empty host list, so that unusable fleet settings stop the request instead
  // of sending the account to the default host.
  if (!settings.fleetError.empty()) return common::fail(settings.fleetError);
  if (settings.hosts().empty()) return configuredPdsHost();
  auto placed = publish::PlaceNewAccount(*c.db, settings, {});
  if (!placed) return std::unexpected(placed.error());
  return placed->url;
}

// Must run before a handler uses any secret. The answers name the parameter but never repeat its
// value.
std::string secretsRefusal(const common::Request& req) {
  if (req.has_param("pds")) return "pds is not taken: the configured PDS (PDS_HOST) is the only one called";
  for (const char* name : {"password", "feedPassword", "pdsAdminPassword", "inviteCode"}) {
    if (req.has_param(name))
      return std::string(name) + " is taken only from a POST form body, never from the query string";
    const std::string value = formParam(req, name);
    // ToValidUTF8 changes text that is not valid, so a difference from the original shows bad
    // bytes. An empty value passes; handlers check for required secrets themselves.
    if (value.find('\0') != std::string::npos || common::ToValidUTF8(value) != value)
      return std::string(name) + " must be UTF-8 without NUL";
  }
  return {};
}

int limitOf(const common::Request& req, PageLimits limits) {
  // Clamps before narrowing: a plain cast would turn -3000000000 into 1294967296, a positive
  // limit, whereas this gives INT_MIN. Only the low end is clamped here, so the value from pageOf
  // must not exceed INT_MAX.
  return static_cast<int>(std::max<int64_t>(pageOf(req, limits).limit, INT_MIN));
}

}  // namespace web
