/*
 * Sets up the dashboard's sign-in at start and turns the manager's methods into the routes and the
 * guard that the route table takes. A missing configuration or a failed start is not fatal: the
 * reason is printed and the caller gets a null pointer. The routes and the guard hold the manager
 * by reference, so it must outlive the router they are registered with.
 */
#include "web/sign_in.h"

#include <cstdio>

#include "common/settings.h"
#include "common/settings_file.h"

namespace web {

std::unique_ptr<auth::OAuthManager> setUpSignIn(core::Crawler& c, const std::string& address) {
  std::string baseURL = common::Setting("OAUTH_BASE_URL", common::kOAuthFile);
  if (baseURL.empty()) {
    baseURL = address.find("0.0.0.0") != std::string::npos ? "https://" + common::Settings::Get().dashboardHost
                                                            : "http://" + address;
  }
  auto config = auth::LoadOAuthConfig(baseURL);
  if (!config) {
    std::printf("OAuth not configured (%s): dashboard and API are not served\n", config.error().message.c_str());
    return nullptr;
  }
  auto manager = auth::NewOAuthManager(*config, c.db);
  if (!manager) {
    std::printf("OAuth failed to initialize (%s): dashboard and API are not served\n",
                manager.error().message.c_str());
    return nullptr;
  }
  std::printf("OAuth authentication enabled for dashboard\n");
  // An empty list still yields a manager, so the routes are served and this line is the hint why
  // nobody gets in.
  if (common::Settings::Get().dashboardAllowedHandles.empty())
    std::printf("OAuth: DASHBOARD_ALLOWED_HANDLES is empty: sign-in is refused for everyone\n");
  return std::move(*manager);
}

SignIn signInRoutes(auth::OAuthManager& m) {
  // A handler calling one of the manager's endpoint methods.
  auto bound = [&m](auto method) -> Handler {
    return [&m, method](const common::Request& req, common::Response& res) { (m.*method)(req, res); };
  };
  // The steps that wait on servers a stranger can name run on a lane of their own.
  return SignIn{{{"/.well-known/oauth-client-metadata", bound(&auth::OAuthManager::HandleClientMetadata)},
                 {"/.well-known/jwks.json", bound(&auth::OAuthManager::HandleJWKS)},
                 {"/auth/login", bound(&auth::OAuthManager::HandleLogin), Lane::SignIn},
                 {"/auth/callback", bound(&auth::OAuthManager::HandleCallback), Lane::SignIn},
                 {"/auth/logout", bound(&auth::OAuthManager::HandleLogout)},
                 {"/auth/session", bound(&auth::OAuthManager::HandleSessionInfo)}},
                [&m](Handler next) { return m.RequireAuth(std::move(next)); }};
}

}  // namespace web
