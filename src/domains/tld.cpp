/*
 * Keeps the labels of tld_enum in step with a downloaded list of top-level domains. A round
 * fetches the list, reads the enum's labels and works on the two set differences: labels the list
 * lacks get their feeds and domains marked dead, and listed TLDs the enum lacks are added to it.
 * Failing to get either set ends the round before anything is written, while a failure on one TLD
 * is only printed, so a round can succeed with some TLDs left for the next. The count of failed
 * rounds in a row, held by the caller, decides between the daily schedule and a growing retry
 * delay.
 */
#include "domains/tld.h"

#include <algorithm>

#include <cstdio>
#include <functional>
#include <string_view>

#include "net/http_client.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "common/text.h"
#include "node/crawler.h"
#include "domains/domain_store.h"
#include "storage/db.h"

namespace domains {

namespace {

TLDSet officialSetOf(std::string_view body) {
  TLDSet tlds;
  while (!body.empty()) {
    size_t lf = body.find('\n');
    std::string_view line = common::TrimSpace(body.substr(0, lf));
    // A last line without a line feed needs its own case: npos + 1 wraps to 0, nothing would be
    // removed and the loop would not end.
    body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
    // Sets are compared by exact text, so the labels are lowered here; "# note\nCOM\nNET" gives
    // {com, net}.
    if (!line.empty() && !line.starts_with('#')) tlds.insert(common::AsciiLower(line));
  }
  return tlds;
}

using MarkAll = std::function<common::Result<int64_t>(const std::string& tld)>;

// Marks the rows of `table` under each TLD dead by `markAll`, saying what it did.
void markDead(const TLDSet& tlds, std::string_view table, const MarkAll& markAll) {
  for (const std::string& tld : tlds) {
    common::Result<int64_t> changed = markAll(tld);
    if (!changed) {
      std::printf("TLD sync: error marking %s for TLD %s: %s\n", std::string(table).c_str(),
                  common::EscapeControls(tld).c_str(), common::EscapeControls(changed.error().message).c_str());
    } else if (*changed > 0) {
      // A count of zero stays silent: labels are never dropped from the enum, so the same
      // unofficial TLDs come up again in each round.
      std::printf("TLD sync: marked %lld %s as dead for TLD .%s\n", (long long)*changed, std::string(table).c_str(),
                  common::EscapeControls(tld).c_str());
    }
  }
}

void addToEnum(core::Crawler& c, const std::string& tld) {
  // ADD VALUE takes no parameters, so the label goes in as a literal the client library quotes.
  auto quoted = c.db->QuoteLiteral(tld);
  // A label that cannot be quoted is never sent; its error takes the place of the statement's
  // result, so both kinds of failure reach the same message below.
  auto added = quoted ? c.db->Exec("ALTER TYPE tld_enum ADD VALUE IF NOT EXISTS " + *quoted)
                      : common::Result<int64_t>(std::unexpected(quoted.error()));
  if (!added) {
    std::printf("TLD sync: error adding TLD %s: %s\n", common::EscapeControls(tld).c_str(),
                common::EscapeControls(added.error().message).c_str());
  } else {
    std::printf("TLD sync: added TLD .%s to enum\n", common::EscapeControls(tld).c_str());
  }
}

}  // namespace

common::Result<TLDSet> fetchOfficialTLDs() {
  // Redirects followed and a generous time limit: the first sync runs before the crawl and
  // publish loops start, so a registry that never answers must not hold them back for good.
  static const common::http::Client client(common::http::ClientOptions{.timeout = std::chrono::seconds(60)});
  common::http::Request request;
  request.url = common::Settings::Get().tldListUrl;
  request.operatorEndpoint = true;
  auto res = client.Do(request);
  if (!res) return std::unexpected(common::wrap("failed to fetch TLD list", res.error()));
  // The text of an error page would be taken for labels, and the real TLDs missing from it would
  // then be marked dead by syncTLDs.
  if (res->status != 200) return common::failStatus(res->status, "unexpected status code: " + std::to_string(res->status));
  return officialSetOf(res->body);
}

common::Result<TLDSet> getEnumTLDs(core::Crawler& c) {
  auto rows = c.db->Query("SELECT enumlabel FROM pg_enum WHERE enumtypid = 'tld_enum'::regtype");
  if (!rows) return std::unexpected(rows.error());
  TLDSet tlds;
  for (storage::Row row : *rows) {
    std::string label;
    if (row.Scan(&label)) tlds.insert(std::move(label));
  }
  return tlds;
}

common::Result<void> syncTLDs(core::Crawler& c) {
  std::printf("TLD sync: fetching official TLD list from IANA...\n");
  auto official = fetchOfficialTLDs();
  if (!official) return std::unexpected(common::wrap("TLD sync failed", official.error()));
  std::printf("TLD sync: %zu official TLDs from IANA\n", official->size());

  auto known = getEnumTLDs(c);
  if (!known) return std::unexpected(common::wrap("TLD sync: failed to get enum TLDs", known.error()));
  std::printf("TLD sync: %zu TLDs in enum\n", known->size());

  // With known {com, old} and official {com, new}, unofficial becomes {old} and added {new}; com
  // is in both and is left alone.
  TLDSet unofficial, added;
  for (const std::string& tld : *known)
    if (!official->contains(tld)) unofficial.insert(tld);
  for (const std::string& tld : *official)
    if (!known->contains(tld)) added.insert(tld);

  if (!unofficial.empty()) {
    std::printf("TLD sync: %zu unofficial TLDs found\n", unofficial.size());
    // Feeds first, so that no domain shows dead while its feeds are still checked.
    markDead(unofficial, "feeds", [&c](const std::string& tld) { return markFeedsOfTLDDead(*c.db, tld); });
    markDead(unofficial, "domains", [&c](const std::string& tld) { return markDomainsOfTLDDead(*c.db, tld); });
  }
  if (!added.empty()) {
    std::printf("TLD sync: %zu new TLDs to add\n", added.size());
    for (const std::string& tld : added) addToEnum(c, tld);
  }
  std::printf("TLD sync: complete\n");
  return {};
}

bool runTLDSync(core::Crawler& c) {
  auto synced = syncTLDs(c);
  if (!synced) std::printf("TLD sync error: %s\n", common::EscapeControls(synced.error().message).c_str());
  return bool(synced);
}

TLDSyncPlan planNextTLDSync(const common::Time& now, int failures) {
  using namespace std::chrono;
  // Failures 1, 2, 3 and 6 wait 1, 2, 4 and 32 minutes; the seventh gives 64, cut to 60. Limiting
  // the exponent also keeps the shift in range however long the outage lasts.
  if (failures > 0) {
    // 2^6 minutes is past the hour, so the doubling stops there.
    const minutes wait = std::min<minutes>(minutes(1 << std::min(failures - 1, 6)), hours(1));
    common::Time at = common::Time::Utc(now.instant + wait);
    return {at, "TLD sync: next try at " + common::FormatRFC3339(at) + " (in " + common::FormatDuration(wait) + ")"};
  }
  // At 14:30 UTC today's noon is behind, so a day is added and the wait is 21h30m.
  common::Micros noon = floor<days>(now.instant) + hours(12);
  if (now.instant > noon) noon += days(1);
  microseconds wait = noon - now.instant;
  // Adding 30 seconds before the floor rounds to the nearest minute, 21h29m40s to 21h30m. Only the
  // announcement uses the rounded value; the planned time stays exactly noon.
  microseconds rounded = floor<minutes>(wait + seconds(30));
  common::Time at = common::Time::Utc(noon);
  return {at, "TLD sync: next sync at " + common::FormatRFC3339(at) + " (in " + common::FormatDuration(rounded) + ")"};
}

common::Time TLDSyncRound(core::Crawler& c, int& failures) {
  failures = runTLDSync(c) ? 0 : failures + 1;
  // The clock is read after the sync, so a retry delay counts from the end of a slow failure, and
  // a sync that runs from 11:59 to 12:01 plans for the next day.
  TLDSyncPlan plan = planNextTLDSync(common::Time::Now(), failures);
  std::printf("%s\n", plan.announcement.c_str());
  return plan.at;
}

}  // namespace domains
