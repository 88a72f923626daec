#pragma once

#include <memory>
#include <string>

#include "auth/oauth.h"
#include "node/crawler.h"
#include "web/routes.h"

namespace web {

// The sign-in manager for a listening address, or none (with the line saying why) when
// sign-in is not configured or cannot start: the base URL is OAUTH_BASE_URL (environment,
// else oauth.env), else the
// dashboard host's https URL when listening on 0.0.0.0, else "http://" + the address.
std::unique_ptr<auth::OAuthManager> setUpSignIn(core::Crawler& c, const std::string& address);

// The six public sign-in routes and the manager's guard.
SignIn signInRoutes(auth::OAuthManager& manager);

}  // namespace web
