// The accounts directory built from the real local PDS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/http_client.h"
#include "pds/pds_client.h"
#include "support/local_pds.h"
#include "support/png.h"
#include "web/accounts_directory.h"
#include "http/running_server.h"

namespace {

// Registered while the program's globals are set up, before any test runs; whether the PDS came up
// is checked in the test through url().
support::LocalPds* const pds = support::LocalPds::Register();

const std::string kPassword = "feed-pass-1";
using support::kPng;

// The text between the first `from` and the next `to` after it; empty when either is missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  size_t start = text.find(from);
  if (start == std::string::npos) return {};
  // Moves past the opening marker so that only the text behind it is returned: between("a[b]c",
  // "[", "]") gives "b".
  start += from.size();
  size_t end = text.find(to, start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Creates three accounts on the PDS, one with a full profile, one bare and one taken down, then
// fetches the directory page through a running server and checks the HTML for each of them.
TEST(AccountsDirectoryLive, ListsTheFeedAccountsOfARealPds) {
  ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
  // The handler is not passed a PDS address, so the variable is set before the page is requested.
  setenv("PDS_HOST", pds->url().c_str(), 1);
  const publish::Publisher publisher(pds->url());
  auto account = [&](const std::string& label) {
    auto code = publisher.CreateInviteCode(pds->adminPassword(), 1);
    // EXPECT is used because ASSERT returns without a value, which a lambda returning a session
    // can't do. A failure is recorded and an empty session handed back.
    EXPECT_TRUE(code) << code.error().message;
    const std::string handle = label + "." + support::LocalPds::kHandleDomain;
    auto session = publisher.CreateAccount(handle, label + "@sorvane.test", kPassword, code.value_or(""));
    EXPECT_TRUE(session) << session.error().message;
    return session.value_or(publish::PDSSession{});
  };

  const publish::PDSSession daily = account("daily");
  auto avatar = publisher.UploadBlob(daily, kPng, "image/png");
  ASSERT_TRUE(avatar) << avatar.error().message;
  // The name and description hold <, > and & so that the checks below can see them escaped.
  ASSERT_TRUE(publisher.UpdateProfile(daily, "Daily <Wire>", "News & views, every day", *avatar));
  const publish::PDSSession plain = account("plain");
  const publish::PDSSession banned = account("banned");
  ASSERT_TRUE(publisher.TakedownAccount(pds->adminPassword(), banned.DID, "domain-skip"));

  core::Crawler crawler{nullptr};
  web::Router router;
  // Captures crawler by reference, so crawler has to outlive the server declared after it.
  router.handle("/", [&](const common::Request& req, common::Response& res) {
    web::handleAccountsDirectory(crawler, req, res);
  });
  webtest::RunningServer server(router);
  auto res = server.client().Get("/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string& body = res->body;

  // Three accounts were made and one was taken down, which leaves 2.
  EXPECT_NE(body.find(R"(<span id="visibleCount">2</span>)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(<div class="name">Daily &lt;Wire&gt;</div>)"), std::string::npos);
  EXPECT_NE(body.find(R"(<div class="description">News &amp; views, every day</div>)"), std::string::npos);
  // This account never set a profile, so its handle stands in for the name and the handle's first
  // letter, "p", for the picture.
  EXPECT_NE(body.find(R"(<div class="name">plain.sorvane.test</div>)"), std::string::npos);
  EXPECT_NE(body.find(R"(<div class="avatar avatar-placeholder">p</div>)"), std::string::npos);
  EXPECT_EQ(body.find("banned.sorvane.test"), std::string::npos);

  // The avatar's address is the PDS's own blob download of the uploaded picture.
  std::string src = between(body, R"(<img class="avatar" src=")", R"(")");
  ASSERT_EQ(src, pds->url() + "/xrpc/com.atproto.sync.getBlob?did=" + daily.DID + "&amp;cid=" + avatar->Ref.Link);
  // The address was cut from an HTML attribute, where & is written as the five characters &amp;,
  // and has to be turned back before it can be fetched.
  src.replace(src.find("&amp;"), 5, "&");
  auto picture = common::http::Client().Get(src);
  ASSERT_TRUE(picture) << picture.error().message;
  EXPECT_EQ(picture->status, 200);
  // Comparing the bytes shows that the link leads to the uploaded picture, not merely to some page
  // that answers 200.
  EXPECT_EQ(picture->body, kPng);
  unsetenv("PDS_HOST");
}

}  // namespace
