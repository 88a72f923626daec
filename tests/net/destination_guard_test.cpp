#include "net/destination_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/http_engine.h"
#include "support/canary.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using common::http::AddressRange;
using common::http::Client;
using common::http::ClientOptions;
using common::http::Engine;
using common::http::Fetched;
using common::http::IpAddress;
using common::http::Request;
using support::Reply;
using support::ServedRequest;

std::string kindOf(std::string_view text) {
  std::optional<IpAddress> address = IpAddress::FromText(text);
  EXPECT_TRUE(address) << text;
  return address ? std::string(common::http::InternalKind(*address)) : "?";
}

TEST(InternalKind, NamesEveryRangeNoPublicServerHasAndNoOther) {
  struct Case {
    const char* address;
    const char* kind;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},      {"127.255.255.254", "loopback"}, {"10.0.0.5", "private"},
      {"172.16.0.1", "private"},      {"172.31.255.255", "private"},  {"172.32.0.1", ""},
      {"192.168.1.1", "private"},     {"100.64.0.1", "private"},      {"100.127.255.255", "private"},
      {"100.128.0.1", ""},            {"169.254.169.254", "link-local"}, {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},     {"224.0.0.1", "multicast"},     {"239.255.255.250", "multicast"},
      {"255.255.255.255", "broadcast"}, {"240.0.0.1", "reserved"},    {"192.0.0.8", "reserved"},
      {"192.0.2.1", "reserved"},      {"198.18.0.1", "reserved"},     {"198.19.255.255", "reserved"},
      {"198.20.0.1", ""},             {"198.51.100.7", "reserved"},   {"203.0.113.9", "reserved"},
      {"192.88.99.1", "reserved"},    {"8.8.8.8", ""},                {"1.1.1.1", ""},
      {"93.184.216.34", ""},          {"11.0.0.1", ""},               {"126.255.255.255", ""},
      {"128.0.0.1", ""},              {"223.255.255.255", ""},
      // IPv6, and the IPv6 forms that carry an IPv4 address: what that address is.
      {"::1", "loopback"},            {"::", "unspecified"},          {"fe80::1", "link-local"},
      {"febf::1", "link-local"},      {"fc00::1", "private"},         {"fd12:3456::1", "private"},
      {"fec0::1", "private"},         {"ff02::1", "multicast"},       {"2001:db8::1", "reserved"},
      {"100::1", "reserved"},         {"3fff::1", "reserved"},        {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:7f00:1", "loopback"},  {"::ffff:10.1.2.3", "private"}, {"::ffff:169.254.169.254", "link-local"},
      {"::ffff:8.8.8.8", ""},         {"::127.0.0.1", "loopback"},    {"::10.0.0.1", "private"},
      {"::ffff:0:127.0.0.1", "loopback"}, {"64:ff9b::127.0.0.1", "loopback"}, {"64:ff9b::a9fe:a9fe", "link-local"},
      {"64:ff9b::8.8.8.8", ""},       {"64:ff9b:1::1", "private"},    {"2002:7f00:1::1", "loopback"},
      {"2002:a00:1::1", "private"},   {"2002:808:808::1", ""},        {"2606:4700::1111", ""},
      {"2a00:1450:4001::200e", ""},   {"2001:4860:4860::8888", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kindOf(c.address), c.kind) << c.address;
}

TEST(DestinationRefusal, SaysWhichAddressAndWhyUnlessItIsPublicOrAllowed) {
  auto refusal = [](const char* text, std::vector<AddressRange> allowed = {}) {
    return common::http::DestinationRefusal(*IpAddress::FromText(text), allowed);
  };
  EXPECT_EQ(refusal("127.0.0.1"), "destination not allowed: 127.0.0.1 is a loopback address");
  EXPECT_EQ(refusal("0.0.0.0"), "destination not allowed: 0.0.0.0 is an unspecified address");
  EXPECT_EQ(refusal("::ffff:10.0.0.5"), "destination not allowed: ::ffff:10.0.0.5 is a private address");
  EXPECT_EQ(refusal("8.8.8.8"), std::nullopt);
  const std::vector<AddressRange> loopback = {*AddressRange::FromText("127.0.0.0/8"), *AddressRange::FromText("::1")};
  EXPECT_EQ(refusal("127.3.2.1", loopback), std::nullopt);
  EXPECT_EQ(refusal("::1", loopback), std::nullopt);
  // A range of one family never lets the other through, mapped forms included.
  EXPECT_EQ(refusal("::ffff:127.0.0.1", loopback), "destination not allowed: ::ffff:127.0.0.1 is a loopback address");
  EXPECT_EQ(refusal("10.0.0.1", loopback), "destination not allowed: 10.0.0.1 is a private address");
}

TEST(AddressRange, ReadsAnAddressOrAPrefixAndNothingElse) {
  auto range = AddressRange::FromText("10.1.0.0/16");
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->contains(*IpAddress::FromText("10.1.255.3")));
  EXPECT_FALSE(range->contains(*IpAddress::FromText("10.2.0.1")));
  auto one = AddressRange::FromText("127.0.0.2");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->contains(*IpAddress::FromText("127.0.0.2")));
  EXPECT_FALSE(one->contains(*IpAddress::FromText("127.0.0.1")));
  EXPECT_TRUE(AddressRange::FromText("fc00::/7")->contains(*IpAddress::FromText("fd00::1")));
  EXPECT_TRUE(AddressRange::FromText("0.0.0.0/0")->contains(*IpAddress::FromText("8.8.8.8")));
  for (const char* bad : {"", "localhost", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x", "2130706433"})
    EXPECT_FALSE(AddressRange::FromText(bad)) << bad;
}

// The wiring, with the guard on as in a deployment: a canary listens on 127.0.0.1 and ::1,
// where every form of an internal address below leads, and must see no connection at all.
// The one address let through is 127.0.0.2, where a site redirects to the canary.
struct GuardedWeb : ::testing::Environment {
  void SetUp() override {
    canary = std::make_unique<support::Canary>(std::vector<std::string>{"127.0.0.1", "::1"});
    site = std::make_unique<support::HttpServer>("127.0.0.2");
    local = std::make_unique<support::HttpServer>();
    setenv("HTTP_ALLOW_ADDRESSES", "127.0.0.2", 1);
    const std::string p = std::to_string(canary->port());
    setenv("HTTP_CONNECT_TO",
           ("internal.test:80:127.0.0.1:" + p + ",site.test:80:127.0.0.2:" + std::to_string(site->port())).c_str(), 1);
    unsetenv("HTTP_CA_FILE");
  }
  void TearDown() override {
    canary.reset();
    site.reset();
    local.reset();
  }
  std::unique_ptr<support::Canary> canary;
  std::unique_ptr<support::HttpServer> site;   // allowed: the first hop of the redirects
  std::unique_ptr<support::HttpServer> local;  // on 127.0.0.1, reached by operator requests only
};

GuardedWeb* const web = static_cast<GuardedWeb*>(::testing::AddGlobalTestEnvironment(new GuardedWeb));

struct Form {
  std::string url;
  std::string refusal;  // what the error says after `destination not allowed: `
};

// The ways a hostile page or redirect names an address of the machine or its network.
std::vector<Form> internalForms() {
  const std::string p = std::to_string(web->canary->port());
  return {
      {"http://127.0.0.1:" + p + "/", "127.0.0.1 is a loopback address"},
      {"http://0.0.0.0:" + p + "/", "0.0.0.0 is an unspecified address"},
      {"http://[::ffff:127.0.0.1]:" + p + "/", "::ffff:127.0.0.1 is a loopback address"},
      {"http://2130706433:" + p + "/", "127.0.0.1 is a loopback address"},
      {"http://0177.0.0.1:" + p + "/", "127.0.0.1 is a loopback address"},
      {"http://0x7f000001:" + p + "/", "127.0.0.1 is a loopback address"},
      {"http://127.1:" + p + "/", "127.0.0.1 is a loopback address"},
      {"http://[::1]:" + p + "/", "::1 is a loopback address"},
      {"http://10.0.0.5:" + p + "/", "10.0.0.5 is a private address"},
      {"http://169.254.169.254:" + p + "/latest/meta-data/", "169.254.169.254 is a link-local address"},
      {"http://localhost:" + p + "/", " is a loopback address"},  // either of its addresses, the last one tried
      {"http://internal.test/", "127.0.0.1 is a loopback address"},  // a connect-to rule to loopback
      {"http://user:pw@127.0.0.1:" + p + "/", "127.0.0.1 is a loopback address"},
      {"http://site.test/found", "127.0.0.1 is a loopback address"},        // 302 from an allowed site
      {"http://site.test/moved", "::1 is a loopback address"},              // 301
      {"http://site.test/moved-feed.xml", "169.254.169.254 is a link-local address"},  // 301
  };
}

class DestinationGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web->site->reset();
    web->local->reset();
    const std::string p = std::to_string(web->canary->port());
    auto redirect = [](int status, std::string to) {
      return [status, to](const ServedRequest&, Reply& out) {
        out.status = status;
        out.headers = {{"Location", to}};
      };
    };
    web->site->on("site.test", "GET", "/found", redirect(302, "http://127.0.0.1:" + p + "/internal"));
    web->site->on("site.test", "GET", "/moved", redirect(301, "http://[::1]:" + p + "/internal"));
    web->site->on("site.test", "GET", "/moved-feed.xml", redirect(301, "http://169.254.169.254/moved-feed.xml"));
  }
  void TearDown() override { EXPECT_EQ(web->canary->connections(), 0) << "a request reached the canary"; }

  static void expectRefused(const Form& form, const common::Result<common::http::Response>& result,
                            bool couldNotConnect) {
    SCOPED_TRACE(form.url);
    ASSERT_FALSE(result) << "status " << result->status;
    const std::string& message = result.error().message;
    EXPECT_NE(message.find(": destination not allowed: "), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(form.refusal)) << message;
    EXPECT_EQ(message.find("pw@"), std::string::npos) << "credentials in the error: " << message;
    // Not "could not connect": the other scheme would be refused the same way.
    EXPECT_FALSE(couldNotConnect);
  }
};

TEST_F(DestinationGuardTest, TheBlockingClientRefusesEveryInternalFormBeforeConnecting) {
  const Client client(ClientOptions::WithTimeout(2s));
  for (const Form& form : internalForms()) {
    Request request;
    request.url = form.url;
    bool couldNotConnect = true;
    auto result = client.Do(request, &couldNotConnect);
    expectRefused(form, result, couldNotConnect);
  }
  // The allowed site was asked each time; the hops after it never went out.
  EXPECT_EQ(web->site->requests().size(), 3u);
}

TEST_F(DestinationGuardTest, TheFetchEngineRefusesEveryInternalFormBeforeConnecting) {
  Engine engine(2);
  engine.Start();
  const std::vector<Form> forms = internalForms();
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::optional<Fetched>> got(forms.size());
  std::size_t left = forms.size();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    Request request;
    request.url = forms[i].url;
    engine.Submit(request, ClientOptions::WithTimeout(2s), {}, [&, i](Fetched f) {
      std::lock_guard lock(mu);
      got[i].emplace(std::move(f));
      left -= 1;
      done.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return left == 0; }));
  for (std::size_t i = 0; i < forms.size(); ++i) expectRefused(forms[i], got[i]->result, got[i]->couldNotConnect);
}

// An operator's endpoint is reached wherever it is, and its connection is never lent to a
// guarded request for the same address afterwards, in either client.
TEST_F(DestinationGuardTest, OperatorEndpointsAreReachedAndTheirConnectionsServeNoGuardedRequest) {
  web->local->onOther([](const ServedRequest&, Reply& out) { out.body = "operator"; });
  Request operatorRequest;
  operatorRequest.url = web->local->url("/xrpc/x");
  operatorRequest.operatorEndpoint = true;
  Request guarded;
  guarded.url = web->local->url("/xrpc/x");

  const Client client;
  auto reached = client.Do(operatorRequest);
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached->body, "operator");
  auto refused = client.Do(guarded);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.ends_with("destination not allowed: 127.0.0.1 is a loopback address"))
      << refused.error().message;

  Engine engine(1);
  engine.Start();
  auto viaEngine = [&engine](const Request& request) {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Fetched> out;
    engine.Submit(request, {}, {}, [&](Fetched f) {
      std::lock_guard lock(mu);
      out.emplace(std::move(f));
      done.notify_all();
    });
    std::unique_lock lock(mu);
    done.wait_for(lock, 10s, [&] { return out.has_value(); });
    return std::move(*out);
  };
  Fetched first = viaEngine(operatorRequest);
  ASSERT_TRUE(first.result) << first.result.error().message;
  Fetched second = viaEngine(guarded);
  ASSERT_FALSE(second.result);
  EXPECT_TRUE(second.result.error().message.ends_with("127.0.0.1 is a loopback address")) << second.result.error().message;
  EXPECT_EQ(web->local->requests().size(), 2u);
}

TEST_F(DestinationGuardTest, CredentialsInAddressesAreNeverSentAtAnyHop) {
  web->site->on("site.test", "GET", "/start", [](const ServedRequest&, Reply& out) {
    out.status = 302;
    out.headers = {{"Location", "http://other:secret@site.test/next"}};
  });
  web->site->on("site.test", "GET", "/next", [](const ServedRequest&, Reply& out) { out.body = "next"; });
  const Client client;
  auto result = client.Get("http://user:pw@site.test/start");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "next");
  EXPECT_EQ(result->url, "http://site.test/next");
  auto seen = web->site->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const ServedRequest& r : seen) {
    EXPECT_EQ(r.header("Authorization"), "") << r.path;
    EXPECT_EQ(r.header("Referer").find('@'), std::string::npos) << r.header("Referer");
  }
}

}  // namespace
