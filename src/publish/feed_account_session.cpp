// Signing in to a feed account where it lives, and making it on a host with room when no
// PDS knows it yet.
#include "common/settings.h"
#include "node/crawler.h"
#include "publish/account_hosts.h"
#include "publish/feed_accounts.h"
#include "pds/pds_settings.h"
#include "pds/pds_xrpc.h"
#include "publish/publish_loop.h"

namespace publish {

namespace {

using Step = AccountFailure::Step;

std::unexpected<AccountFailure> failure(Step step, bool refused, common::Error error) {
  return std::unexpected(AccountFailure{step, refused, std::move(error)});
}

bool isClientError(int status) { return status >= 400 && status < 500; }

// The sign-in was refused as a wrong handle or password, the only refusal that may mean the
// account does not exist yet (a taken-down account is refused too, but it exists).
bool mayBeMissing(const common::Error& signIn) {
  return signIn.status == 401 && signIn.code != "AccountTakedown";
}

// The account that the sign-in at this host refused with signInError: made here, unless the
// host knows its handle.
std::expected<OpenedAccount, AccountFailure> makeFeedAccount(const Publisher& publisher, const PdsHost& host,
                                                             const std::string& feedPassword,
                                                             const std::string& account, std::string& spareInvite,
                                                             const common::Error& signInError) {
  // Feed accounts share one password: an account that exists under this handle without
  // taking it belongs to someone else and must not be made again.
  if (auto resolved = publisher.ResolveHandle(account)) {
    return failure(Step::SignIn, true, common::wrap("account exists but cannot sign in", signInError));
  } else if (resolved.error().status == 0) {
    return failure(Step::SignIn, false, resolved.error());
  }

  const std::string email = account + "@" + common::Settings::Get().serviceDomain;
  // A spare code that the PDS no longer takes is replaced once by a new one.
  for (bool spare = !spareInvite.empty();; spare = false) {
    if (spareInvite.empty()) {
      auto code = publisher.CreateInviteCode(host.adminPassword, 1);
      if (!code) return failure(Step::Invite, false, code.error());
      spareInvite = std::move(*code);
    }
    auto created = publisher.CreateAccount(account, email, feedPassword, spareInvite);
    if (created) {
      spareInvite.clear();
      return OpenedAccount{std::move(*created), true, host.url};
    }
    const bool codeRefused = created.error().code == "InvalidInviteCode";
    if (codeRefused) spareInvite.clear();
    if (!(codeRefused && spare))
      return failure(Step::Account, isClientError(created.error().status), created.error());
  }
}

}  // namespace

std::expected<OpenedAccount, AccountFailure> openFeedAccount(const Publisher& publisher, const PdsHost& host,
                                                             const std::string& feedPassword,
                                                             const std::string& account, std::string& spareInvite) {
  auto signedIn = publisher.CreateSession(account, feedPassword);
  if (signedIn) return OpenedAccount{std::move(*signedIn), false, host.url};
  if (!mayBeMissing(signedIn.error()))
    return failure(Step::SignIn, isClientError(signedIn.error().status), signedIn.error());
  return makeFeedAccount(publisher, host, feedPassword, account, spareInvite, signedIn.error());
}

std::expected<OpenedAccount, AccountFailure> openPlacedAccount(core::Crawler& c, const AccountPlacement& place,
                                                               std::string_view feedURL, const std::string& account) {
  const PdsSettings& settings = place.settings;
  auto opened = [&]() -> std::expected<OpenedAccount, AccountFailure> {
    // Where it lives: the stored host, else PDS_HOST, where accounts were made before hosts
    // were stored.
    std::optional<common::Error> refusedAtLegacy;
    if (auto stored = GetAccountHost(*c.db, feedURL)) {
      const PdsHost host{*stored, settings.adminPasswordOf(*stored)};
      return openFeedAccount(place.publisherFor(host.url), host, settings.feedPassword, account,
                             place.spareInvites[host.url]);
    }
    if (!settings.host.empty()) {
      auto signedIn = place.publisherFor(settings.host).CreateSession(account, settings.feedPassword);
      if (signedIn) return OpenedAccount{std::move(*signedIn), false, settings.host};
      if (!mayBeMissing(signedIn.error()))
        return failure(Step::SignIn, isClientError(signedIn.error().status), signedIn.error());
      refusedAtLegacy = signedIn.error();
    }
    auto host = PlaceNewAccount(*c.db, settings, place.heldHosts);
    if (!host) return failure(Step::Place, false, host.error());
    const Publisher& publisher = place.publisherFor(host->url);
    std::string& spare = place.spareInvites[host->url];
    if (refusedAtLegacy && host->url == settings.host)
      return makeFeedAccount(publisher, *host, settings.feedPassword, account, spare, *refusedAtLegacy);
    return openFeedAccount(publisher, *host, settings.feedPassword, account, spare);
  }();
  if (opened)
    common::logIfFailed(SetAccountHost(*c.db, feedURL, opened->host),
                        "Publish: failed to store the PDS of " + std::string(feedURL));
  return opened;
}

}  // namespace publish
