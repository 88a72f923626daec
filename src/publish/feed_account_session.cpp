// Signing in to a feed account, and making it when the PDS does not know it yet.
#include "common/settings.h"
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

}  // namespace

std::expected<OpenedAccount, AccountFailure> openFeedAccount(const Publisher& publisher, const PdsSettings& settings,
                                                             const std::string& account, std::string& spareInvite) {
  auto signedIn = publisher.CreateSession(account, settings.feedPassword);
  if (signedIn) return OpenedAccount{std::move(*signedIn), false};
  const common::Error& signInError = signedIn.error();
  if (!mayBeMissing(signInError))
    return failure(Step::SignIn, isClientError(signInError.status), signInError);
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
      auto code = publisher.CreateInviteCode(settings.adminPassword, 1);
      if (!code) return failure(Step::Invite, false, code.error());
      spareInvite = std::move(*code);
    }
    auto created = publisher.CreateAccount(account, email, settings.feedPassword, spareInvite);
    if (created) {
      spareInvite.clear();
      return OpenedAccount{std::move(*created), true};
    }
    const bool codeRefused = created.error().code == "InvalidInviteCode";
    if (codeRefused) spareInvite.clear();
    if (!(codeRefused && spare))
      return failure(Step::Account, isClientError(created.error().status), created.error());
  }
}

}  // namespace publish
