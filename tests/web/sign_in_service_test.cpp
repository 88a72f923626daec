// The built service with sign-in configured: the sign-in routes are public, the dashboard
// page and the API pass the guard.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "auth/keys.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

// Unlike the fixture that copies the static files, this one leaves the directory empty, since no
// request here asks for a static file.
class SignInService : public support::DatabaseTest {
 protected:
  void SetUp() override { dir = support::MakeTempDir("sorvane-signin"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SignInService, GuardsTheDashboardAndServesTheSignInRoutes) {
  // One key serves both sides: its private form goes to the service, its public form is compared
  // with what the service publishes. Both use the id "k1", which is part of the comparison.
  authtest::TestKey key;
  support::Process service(support::ServiceBinary(), dir,
                           support::ServiceEnv(dbUrl, {{"OAUTH_COOKIE_SECRET", std::string(64, 'b')},
                                                       {"OAUTH_PRIVATE_JWK", key.privateJWK("k1").dump()},
                                                       {"OAUTH_BASE_URL", "https://dash.test"}}));
  ASSERT_TRUE(service.WaitForOutput("OAuth authentication enabled for dashboard\n")) << service.Stdout();
  ASSERT_TRUE(service.WaitForOutput("Dashboard running at http://0.0.0.0:4321\n")) << service.Stdout();

  for (int i = 0; i < 500 && !support::PortOpen(4321); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  httplib::Client client("127.0.0.1", 4321);
  auto login = client.Get("/auth/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  // The client does not follow redirects by default, so the 302 itself is seen. The page sends a
  // browser to the login, while the API answers 401 with JSON.
  auto dashboard = client.Get("/dashboard");
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(dashboard->status, 302);
  EXPECT_EQ(dashboard->get_header_value("Location"), "/auth/login");
  auto stats = client.Get("/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 401);
  EXPECT_EQ(stats->body, "{\"error\":\"unauthorized\"}\n");
  auto jwks = client.Get("/.well-known/jwks.json");
  ASSERT_TRUE(jwks);
  // JSON equality covers all members, so a private member in the published key would fail here
  // too.
  EXPECT_EQ(nlohmann::json::parse(jwks->body)["keys"][0], key.publicJWK("k1"));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  // The member "d" is the private part of the key. The search comes after Wait, when the service
  // has finished writing.
  EXPECT_EQ(service.Stdout().find(key.privateJWK("k1")["d"].get<std::string>()), std::string::npos);
}

// The missing setting is named in the output, and the service still runs until SIGTERM.
TEST_F(SignInService, WithoutAConfigurationSaysWhy) {
  support::Process service(support::ServiceBinary(), dir, support::ServiceEnv(dbUrl));
  ASSERT_TRUE(service.WaitForOutput("OAuth not configured (OAUTH_COOKIE_SECRET not configured): dashboard and API are "
                                    "not served\n"))
      << service.Stdout();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
