// The public accounts directory, served by a local server and built from a scripted PDS.
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pds_fake.h"
#include "web/accounts_directory.h"
#include "http/running_server.h"

namespace {

using nlohmann::json;
using support::JsonReply;
using support::PdsFake;
using support::Reply;
using support::ServedRequest;

constexpr char kListRepos[] = "com.atproto.sync.listRepos";
constexpr char kDescribeRepo[] = "com.atproto.repo.describeRepo";
constexpr char kGetRecord[] = "com.atproto.repo.getRecord";

// The default PDS endpoint of this binary, asked when PDS_HOST is unset. The settings are read
// once per process, so the endpoint and the names the pages use are set before any test.
class DefaultPds : public ::testing::Environment {
 public:
  // The last argument overwrites, so values from the surrounding shell do not reach the results.
  // setenv copies the text, so the temporary string may go away at once.
  void SetUp() override {
    fake = std::make_unique<PdsFake>();
    setenv("DEFAULT_PDS_URL", fake->url().c_str(), 1);
    setenv("SERVICE_DOMAIN", "sorvane.com", 1);
    setenv("BSKY_PROFILE_URL", "https://bsky.app/profile/", 1);
  }
  void TearDown() override { fake.reset(); }
  std::unique_ptr<PdsFake> fake;
};
// Registered while statics are initialised, so before the first test runs. GoogleTest owns the
// object, which must not be deleted here; fake is null until SetUp has run.
DefaultPds* const defaultPds = static_cast<DefaultPds*>(::testing::AddGlobalTestEnvironment(new DefaultPds));

// One repository of the scripted PDS: its listing entry and its two per-account replies.
struct FakeRepo {
  std::string did;
  std::optional<bool> active;  // no "active" key when unset
  Reply description;           // describeRepo
  Reply profile;               // getRecord of the profile
};

// The handle decides how the page treats an account: one equal to SERVICE_DOMAIN is the service's
// own and gets no card, while news.sorvane.com does.
Reply describedAs(const std::string& did, const std::string& handle) {
  return JsonReply(200, json{{"handle", handle}, {"did", did}, {"handleIsCorrect", true}, {"collections", json::array()}}
                            .dump());
}

Reply profileWith(const std::string& did, const json& value) {
  return JsonReply(200, json{{"uri", "at://" + did + "/app.bsky.actor.profile/self"}, {"cid", "bafyprofile"},
                             {"value", value}}
                            .dump());
}

// The two refusals have different effects: without a profile the account keeps its card, named by
// its handle, but without a description there is no handle to show and the account is dropped.
const Reply kNoProfile = JsonReply(400, R"({"error":"RecordNotFound","message":"Could not locate record"})");
const Reply kNoRepo = JsonReply(400, R"({"error":"RepoNotFound","message":"Could not find repo"})");

// The CID in ref.$link ends up in the getBlob address of the image. Every inner list is a pair
// that starts with a string, which makes nlohmann build objects rather than arrays.
json avatarBlob(const std::string& cid) {
  return {{"$type", "blob"}, {"ref", {{"$link", cid}}}, {"mimeType", "image/jpeg"}, {"size", 2048}};
}

FakeRepo feedAccount(const std::string& name, Reply profile) {
  const std::string did = "did:plc:" + name;
  return FakeRepo{did, true, describedAs(did, name + ".sorvane.com"), std::move(profile)};
}

// The value of the query's "repo" parameter.
std::string repoOf(const ServedRequest& request) {
  const std::string& q = request.query;
  // The parameter has to come first in the query. Anything else yields an empty string, which
  // matches none of the DIDs used here, so the lookup in serve keeps its default reply.
  if (!q.starts_with("repo=")) return {};
  const size_t end = q.find('&');
  // In repo=did:plc:news&collection=x the ampersand is at 17, so 12 characters are taken after the
  // first 5; without one, npos makes substr run to the end. Nothing is percent-decoded.
  return q.substr(5, end == std::string::npos ? end : end - 5);
}

// Scripts all three endpoints from one list, keeping its order in the listing. A test that needs
// another reply for one endpoint sets it after this call.
void serve(PdsFake& pds, const std::vector<FakeRepo>& repos) {
  json listing = json::array();
  for (const FakeRepo& repo : repos) {
    json entry{{"did", repo.did}, {"head", "bafyhead"}, {"rev", "3kabc"}};
    if (repo.active) entry["active"] = *repo.active;
    listing.push_back(entry);
  }
  pds.reply(kListRepos, 200, json{{"repos", listing}}.dump());
  // The handlers run later, while a page is being built, so they hold their own copy of the list;
  // the argument of serve is often a temporary. The member pointer picks the stored reply to hand
  // out.
  auto byRepo = [repos](Reply FakeRepo::*which) {
    return [repos, which](const ServedRequest& request, Reply& reply) {
      // Stands for any DID outside the list. The loop runs through to the end, so of two entries
      // with the same DID the later one would answer.
      reply = kNoRepo;
      for (const FakeRepo& repo : repos) {
        if (repo.did == repoOf(request)) reply = repo.*which;
      }
    };
  };
  pds.answer(kDescribeRepo, byRepo(&FakeRepo::description));
  pds.answer(kGetRecord, byRepo(&FakeRepo::profile));
}

// Counts matches that do not overlap, since each search resumes behind the last match: aa occurs
// twice in aaaa. The part must not be empty, or the position would not advance.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<std::string> queriesOf(const std::vector<ServedRequest>& requests) {
  std::vector<std::string> queries;
  for (const ServedRequest& request : requests) queries.push_back(request.query);
  return queries;
}

class AccountsDirectoryTest : public ::testing::Test {
 protected:
  AccountsDirectoryTest() {
    router.handle("/", [this](const common::Request& req, common::Response& res) {
      web::handleAccountsDirectory(crawler, req, res);
    });
    server = std::make_unique<webtest::RunningServer>(router);
  }
  void SetUp() override { setenv("PDS_HOST", pds.url().c_str(), 1); }
  void TearDown() override { unsetenv("PDS_HOST"); }

  // The page, which must be served.
  std::string page() {
    auto client = server->client();
    auto res = client.Get("/");
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
    // string. The failure is recorded and an empty page handed back.
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // Only its own inline script and style sheet run, images come from the PDS, and no other
    // site frames it.
    const std::string policy = res->get_header_value("Content-Security-Policy");
    // The prefix stops at the port, which belongs to whichever fake is in use. The two hashes
    // below are matched only by their prefix, so editing the page's script or style does not break
    // these tests.
    EXPECT_TRUE(policy.starts_with("default-src 'none'; img-src 'self' http://127.0.0.1:"))
        << policy;
    EXPECT_NE(policy.find("; script-src 'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("; style-src 'sha256-"), std::string::npos) << policy;
    EXPECT_TRUE(policy.ends_with("; frame-ancestors 'none'")) << policy;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    return res->body;
  }

  PdsFake pds;
  core::Crawler crawler{nullptr};  // the page reads nothing from the database
  web::Router router;
  // Declared last and so destroyed first, while the crawler that its handler reaches through the
  // fixture still exists.
  std::unique_ptr<webtest::RunningServer> server;
};

// Six repositories, two cards. news has a full profile and bare has none; old is inactive,
// unflagged has no active key, self carries the service's own handle, and gone cannot be
// described.
TEST_F(AccountsDirectoryTest, ListsActiveFeedAccountsInListingOrder) {
  serve(pds, {
                 feedAccount("news", profileWith("did:plc:news", {{"$type", "app.bsky.actor.profile"},
                                                                  {"displayName", "Example News"},
                                                                  {"description", "Daily headlines"},
                                                                  {"avatar", avatarBlob("bafkavatar1")}})),
                 FakeRepo{"did:plc:old", false, describedAs("did:plc:old", "old.sorvane.com"), kNoProfile},
                 FakeRepo{"did:plc:self", true, describedAs("did:plc:self", "sorvane.com"), kNoProfile},
                 FakeRepo{"did:plc:gone", true, kNoRepo, kNoProfile},
                 FakeRepo{"did:plc:unflagged", std::nullopt, describedAs("did:plc:unflagged", "u.sorvane.com"),
                          kNoProfile},
                 feedAccount("bare", kNoProfile),
             });
  const std::string body = page();

  EXPECT_NE(body.find(R"(<span id="visibleCount">2</span> feeds available)"), std::string::npos);
  EXPECT_EQ(occurrences(body, R"(<div class="account">)"), 2u);
  EXPECT_EQ(body.find("No feeds available yet."), std::string::npos);

  const std::string avatar = R"(<img class="avatar" src=")" + pds.url() +
                             R"(/xrpc/com.atproto.sync.getBlob?did=did:plc:news&amp;cid=bafkavatar1" alt="Example News">)";
  // For bare the profile call fails, so the handle takes the place of the name and its first
  // letter fills the placeholder. The service's own account appears only in the closing link.
  const std::vector<std::string> inOrder = {
      avatar,
      R"(<div class="name">Example News</div>)",
      R"(<div class="handle">@news.sorvane.com</div>)",
      R"(<div class="description">Daily headlines</div>)",
      R"(<a class="view" href="https://bsky.app/profile/news.sorvane.com" target="_blank")",
      R"(<div class="avatar avatar-placeholder">b</div>)",
      R"(<div class="name">bare.sorvane.com</div>)",
      R"(<div class="handle">@bare.sorvane.com</div>)",
      R"(<a class="view" href="https://bsky.app/profile/bare.sorvane.com" target="_blank")",
      R"(Follow <a href="https://bsky.app/profile/sorvane.com" target="_blank" rel="noopener">@sorvane.com</a> for updates)",
  };
  // Each search begins where the previous match ended, so a part that stands too early is not
  // found. The assertion keeps npos out of the next position.
  size_t at = 0;
  for (const std::string& part : inOrder) {
    size_t found = body.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << body;
    at = found + part.size();
  }
  EXPECT_EQ(occurrences(body, R"(<div class="description">)"), 1u);

  EXPECT_EQ(queriesOf(pds.calls(kListRepos)), std::vector<std::string>{"limit=1000"});
  // Inactive and unflagged repositories are never described; the own account and the one
  // that cannot be described get no profile call.
  EXPECT_EQ(queriesOf(pds.calls(kDescribeRepo)),
            (std::vector<std::string>{"repo=did:plc:news", "repo=did:plc:self", "repo=did:plc:gone", "repo=did:plc:bare"}));
  EXPECT_EQ(queriesOf(pds.calls(kGetRecord)),
            (std::vector<std::string>{"repo=did:plc:news&collection=app.bsky.actor.profile&rkey=self",
                                      "repo=did:plc:bare&collection=app.bsky.actor.profile&rkey=self"}));
}

// One account is shown with varying profiles. Whatever is wrong with the profile, the card stays
// and falls back to the handle; only the parts that a readable profile supplies are added.
TEST_F(AccountsDirectoryTest, TheProfileGivesNameDescriptionAndAvatarOrNothing) {
  struct Case {
    std::string name;
    Reply profile;
    std::string wantName;
    std::string wantAvatar;       // the card's first element
    std::string wantDescription;  // empty: no description element
  };
  // The letter matches the handle feed.sorvane.com: it stays a lower-case f even where the card is
  // named Feed Name.
  const std::string placeholder = R"(<div class="avatar avatar-placeholder">f</div>)";
  // A display name of 42 discards the whole profile, so its valid description is not shown either.
  // An avatar without a display name gets an empty alt text.
  const Case cases[] = {
      {"name and description, no avatar",
       profileWith("did:plc:feed", {{"displayName", "Feed Name"}, {"description", "About it"}}), "Feed Name",
       placeholder, "About it"},
      {"avatar without a CID", profileWith("did:plc:feed", {{"displayName", "Feed Name"}, {"avatar", avatarBlob("")}}),
       "Feed Name", placeholder, ""},
      {"avatar only",
       profileWith("did:plc:feed", {{"avatar", avatarBlob("bafkonly")}}), "feed.sorvane.com",
       R"(<img class="avatar" src=")" + pds.url() +
           R"(/xrpc/com.atproto.sync.getBlob?did=did:plc:feed&amp;cid=bafkonly" alt="">)",
       ""},
      {"no profile record", kNoProfile, "feed.sorvane.com", placeholder, ""},
      {"unreadable profile", JsonReply(200, "<html>busy</html>"), "feed.sorvane.com", placeholder, ""},
      {"profile of another shape", profileWith("did:plc:feed", {{"displayName", 42}, {"description", "About it"}}),
       "feed.sorvane.com", placeholder, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pds.reset();
    serve(pds, {feedAccount("feed", c.profile)});
    const std::string body = page();
    EXPECT_NE(body.find(c.wantAvatar), std::string::npos) << body;
    EXPECT_EQ(occurrences(body, "<img"), c.wantAvatar.starts_with("<img") ? 1u : 0u);
    EXPECT_NE(body.find(R"(<div class="name">)" + c.wantName + "</div>"), std::string::npos);
    EXPECT_NE(body.find(R"(<div class="handle">@feed.sorvane.com</div>)"), std::string::npos);
    if (c.wantDescription.empty()) {
      EXPECT_EQ(body.find(R"(<div class="description">)"), std::string::npos);
    } else {
      EXPECT_NE(body.find(R"(<div class="description">)" + c.wantDescription + "</div>"), std::string::npos);
    }
  }
}

TEST_F(AccountsDirectoryTest, HostileProfileTextIsEscapedWhereItStands) {
  const std::string did = "did:plc:evil";
  // Each value carries characters that would end the place it is written to: the quote in the
  // handle and the CID would close an attribute, the tags in the name and description would start
  // or close elements.
  serve(pds, {FakeRepo{did, true, describedAs(did, R"(evil" onclick="alert(1).sorvane.com)"),
                       profileWith(did, {{"displayName", R"(<script>alert("x")</script>)"},
                                         {"description", "</div><img src=x onerror=alert(1)> & more"},
                                         {"avatar", avatarBlob(R"(x"><script>)")}})}});
  const std::string body = page();

  EXPECT_EQ(occurrences(body, "<script"), 1u);  // the page's own
  EXPECT_EQ(body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(body.find(R"(onclick="alert)"), std::string::npos);
  const std::string escapedName = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;";
  EXPECT_NE(body.find(R"(<div class="name">)" + escapedName + "</div>"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(<div class="description">&lt;/div&gt;&lt;img src=x onerror=alert(1)&gt; &amp; more</div>)"),
            std::string::npos);
  EXPECT_NE(body.find(R"(<div class="handle">@evil&quot; onclick=&quot;alert(1).sorvane.com</div>)"),
            std::string::npos);
  // Addresses are put in URL form before they are escaped for the attribute.
  EXPECT_NE(body.find(R"(src=")" + pds.url() + "/xrpc/com.atproto.sync.getBlob?did=did:plc:evil&amp;cid=x%22%3E%3Cscript%3E" +
                      R"(" alt=")" + escapedName + R"(">)"),
            std::string::npos);
  // In the address the quote becomes %22, the space %20 and the parentheses %28 and %29, while the
  // equals sign stays; after that nothing is left for attribute escaping to change.
  EXPECT_NE(body.find(R"(href="https://bsky.app/profile/evil%22%20onclick=%22alert%281%29.sorvane.com")"),
            std::string::npos);
}

TEST_F(AccountsDirectoryTest, WithoutFeedAccountsThePageSaysSo) {
  struct Case {
    std::string name;
    std::vector<FakeRepo> repos;
    std::optional<Reply> listing;  // instead of the listing of repos
  };
  // A refusal whose JSON body has no repos, and a null list, count as an empty listing and give a
  // normal page, unlike the undecodable replies in the next test.
  const Case cases[] = {
      {"only the own account and inactive ones",
       {FakeRepo{"did:plc:self", true, describedAs("did:plc:self", "sorvane.com"), kNoProfile},
        FakeRepo{"did:plc:off", false, describedAs("did:plc:off", "off.sorvane.com"), kNoProfile}},
       std::nullopt},
      {"listing refused without repos", {}, JsonReply(500, R"({"error":"InternalServerError","message":"boom"})")},
      {"listing of null", {}, JsonReply(200, R"({"repos":null,"cursor":""})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pds.reset();
    serve(pds, c.repos);
    if (c.listing) pds.script(kListRepos, {*c.listing});
    const std::string body = page();
    EXPECT_NE(body.find(R"(<span id="visibleCount">0</span> feeds available)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"(<p class="empty">No feeds available yet.</p>)"), std::string::npos);
    EXPECT_EQ(body.find(R"(<div class="account">)"), std::string::npos);
    EXPECT_NE(body.find(R"(<p id="noResults" hidden>No feeds match your search.</p>)"),
              std::string::npos);
    EXPECT_NE(body.find(R"(<input type="text" id="searchInput" placeholder="Search feeds..." autocomplete="off" aria-label="Search feeds">)"),
              std::string::npos);
    EXPECT_NE(body.find("<title>Sorvane - News Feed Directory</title>"), std::string::npos);
  }
}

// The reason goes to the log; the page says only that it failed, 503 when the PDS is out of
// reach.
TEST_F(AccountsDirectoryTest, AFailedListingSaysNothingOfWhy) {
  // The fake lives just long enough to be given an address. Once the block ends nothing listens
  // there, so the connection fails.
  std::string closedUrl;
  {
    PdsFake gone;
    closedUrl = gone.url();
  }
  struct Case {
    std::string name;
    std::string pdsHost;
    std::optional<Reply> listing;
    int status;
    std::string body;
    std::string logged;  // the start of the log line
  };
  // Failing to reach the PDS gives 503, failing to understand its reply gives 500. One wrong
  // active value fails the entire listing. The expected log text stops where the underlying
  // error's own wording begins.
  const Case cases[] = {
      {"unreachable PDS", closedUrl, std::nullopt, 503, "temporarily unavailable\n",
       R"(Accounts directory failed: Failed to fetch accounts: Get ")" + closedUrl +
           R"(/xrpc/com.atproto.sync.listRepos?limit=1000": )"},
      {"listing is not JSON", pds.url(), JsonReply(200, "<html>maintenance</html>"), 500, "internal error\n",
       "Accounts directory failed: Failed to parse repos: decode com.atproto.sync.listRepos reply: "},
      {"repos is not a list", pds.url(), JsonReply(200, R"({"repos":"many"})"), 500, "internal error\n",
       "Accounts directory failed: Failed to parse repos: decode com.atproto.sync.listRepos reply: "},
      {"active is not a boolean", pds.url(), JsonReply(200, R"({"repos":[{"did":"did:plc:a","active":"yes"}]})"), 500,
       "internal error\n", "Accounts directory failed: Failed to parse repos: decode com.atproto.sync.listRepos reply: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pds.reset();
    if (c.listing) pds.script(kListRepos, {*c.listing});
    setenv("PDS_HOST", c.pdsHost.c_str(), 1);
    // The server runs in this process, so its log goes to the same stdout. The capture ends before
    // the first assertion that can leave the test, or stdout would stay redirected.
    testing::internal::CaptureStdout();
    auto res = server->client().Get("/");
    std::fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(log.starts_with(c.logged)) << log;
    // The first newline is the last character, so one line was logged. An empty log would pass
    // here too, because npos equals 0 minus 1; the prefix check above rules that out.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_TRUE(pds.calls(kDescribeRepo).empty());
  }
}

// The page gives each call 5 seconds; the limit is shortened here so the wait is brief.
TEST_F(AccountsDirectoryTest, EachAccountCallHasItsTimeLimit) {
  serve(pds, {feedAccount("slow", kNoProfile), feedAccount("fast", kNoProfile)});
  // Replaces the profile replies that serve has just set. The call for fast begins while the
  // handler for slow still sleeps, so the fake has to answer them side by side.
  pds.answer(kGetRecord, [](const ServedRequest& request, Reply& reply) {
    if (repoOf(request) == "did:plc:slow") std::this_thread::sleep_for(std::chrono::milliseconds(700));
    reply = profileWith(repoOf(request), {{"displayName", "Named " + repoOf(request)}});
  });
  // Calling the two steps directly, past the server, allows a limit of 200 ms; the 700 ms sleep is
  // well beyond it.
  auto accounts = web::listDirectoryAccounts(pds.url(), std::chrono::milliseconds(200));
  ASSERT_TRUE(accounts) << accounts.error().message;
  auto rendered = web::renderAccountsDirectory(*accounts);
  ASSERT_TRUE(rendered) << rendered.error().message;
  const std::string body = *rendered;
  // The slow profile is given up on; the account stays, and the next one is asked as usual.
  EXPECT_NE(body.find(R"(<div class="name">slow.sorvane.com</div>)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(<div class="name">Named did:plc:fast</div>)"), std::string::npos);
}

TEST_F(AccountsDirectoryTest, WithoutPdsHostTheDefaultEndpointIsAsked) {
  unsetenv("PDS_HOST");
  serve(*defaultPds->fake,
        {feedAccount("wire", profileWith("did:plc:wire", {{"displayName", "Wire"}, {"avatar", avatarBlob("bafkw")}}))});
  const std::string body = page();
  EXPECT_NE(body.find(R"(src=")" + defaultPds->fake->url() +
                      R"(/xrpc/com.atproto.sync.getBlob?did=did:plc:wire&amp;cid=bafkw" alt="Wire">)"),
            std::string::npos)
      << body;
  // The default fake is shared and not reset here, so a count of 1 holds only while no other test
  // in this file asks it.
  EXPECT_EQ(defaultPds->fake->calls(kListRepos).size(), 1u);
  EXPECT_TRUE(pds.requests().empty());
}

}  // namespace
