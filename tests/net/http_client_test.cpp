/*
 * Drives the blocking HTTP client through real exchanges with local servers, and checks the byte
 * budget and the Retry-After reader on their own. A typical test registers a handler for an
 * invented host name, makes a call, then compares both the response and the requests that the
 * server recorded. The two shared servers keep handlers and records until they are reset, so a
 * reset has to come before a test's handlers are registered. Replies that need exact bytes, such
 * as truncated bodies, come from a raw server made for that one case.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/gzip.h"
#include "support/http_server.h"
#include "support/local_web.h"
#include "support/raw_server.h"

namespace {

using namespace std::chrono_literals;
using common::http::Client;
using common::http::ClientOptions;
using common::http::Request;
using support::HttpServer;
using support::Reply;
using support::ServedRequest;

// Set before any test runs and never reassigned, so every fixture's references lead to the same
// two servers.
support::LocalWeb* const web = support::LocalWebFor();

// GoogleTest builds a new fixture for each test, so the client is fresh each time while the
// servers behind the references are shared.
class HttpClientTest : public ::testing::Test {
 protected:
  // Many tests compare the exact number of recorded requests, so records left by an earlier test
  // would make them fail.
  void SetUp() override {
    http.reset();
    https.reset();
  }

  // Changes the time limit alone; the other options keep their defaults.
  static Client withTimeout(std::chrono::milliseconds timeout) {
    ClientOptions options;
    options.timeout = timeout;
    return Client(options);
  }

  // Bound while the fixture is constructed, so web must already point to a running pair of
  // servers.
  HttpServer& http = *web->http;
  HttpServer& https = *web->https;
  Client client;
};

// Sets only these two fields; callers add a body, limits or credentials afterwards.
Request request(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// A pattern that shows where a cut was made.
std::string alphabetBody(std::size_t size) {
  std::string body(size, '\0');
  // The letter follows from the position: byte 100 is 'a' + 100 % 26 = 'w', so a body cut to 100
  // bytes ends in 'v'.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// Neither call passes a User-Agent, so the value seen by the server has to come from the client
// itself. Get and Post are both tried because they take different arguments.
TEST_F(HttpClientTest, RequestsWithoutAnAgentNameTheService) {
  http.onHost("api.test", [](const ServedRequest&, Reply& out) { out.body = "ok"; });
  ASSERT_TRUE(client.Get("http://api.test/list.txt"));
  ASSERT_TRUE(client.Post("http://api.test/x", "text/plain", "b"));
  auto seen = http.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.header("User-Agent"), "Sorvane/1.0 (+https://sorvane.com/bot)");
}

TEST_F(HttpClientTest, SendsMethodFieldsBodyAndBasicAuth) {
  struct Case {
    std::string method;
    std::string body;
    std::string contentType;
  };
  // The POST without body or content type matters: it would reveal a default form type added
  // behind the caller's back.
  for (const Case& c : {Case{"GET", "", ""}, Case{"HEAD", "", ""}, Case{"POST", R"({"a":1})", "application/json"},
                        Case{"POST", "", ""}, Case{"PUT", "raw", "application/octet-stream"}, Case{"DELETE", "", ""}}) {
    SCOPED_TRACE(c.method + " " + c.body);
    http.reset();
    http.onHost("api.test", [](const ServedRequest& in, Reply& out) {
      // Set-Cookie is sent twice to check that repeated fields stay separate and in order instead
      // of being joined or overwritten.
      out.headers = {{"X-Seen-Method", in.method}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
      out.body = "echo:" + in.body;
    });
    // The escaped space has to reach the server as %20; the target check below would fail if the
    // client decoded or escaped it again.
    Request r = request(c.method, "http://api.test/path?q=1&r=%20");
    r.headers = {{"X-Trace", "abc"}, {"User-Agent", "DudiDudurov/1.0"}};
    if (!c.contentType.empty()) r.headers.emplace_back("Content-Type", c.contentType);
    r.body = c.body;
    r.basicAuth = common::http::BasicAuth{"admin", "s3cret"};

    auto response = client.Do(r);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->statusText, "200 OK");
    // The name is asked for in another case than the server used, since field names are compared
    // without regard to case.
    EXPECT_EQ(response->header("x-seen-method"), c.method);
    EXPECT_EQ(response->headerValues("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    // The handler sets a body for HEAD too, but a HEAD reply carries none, so the client must
    // return an empty one without waiting for it.
    EXPECT_EQ(response->body, c.method == "HEAD" ? "" : "echo:" + c.body);
    EXPECT_EQ(response->url, r.url);

    auto seen = http.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, "api.test");
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/path?q=1&r=%20");
    EXPECT_EQ(seen[0].header("X-Trace"), "abc");
    EXPECT_EQ(seen[0].header("User-Agent"), "DudiDudurov/1.0");
    // Base64 of user name, colon and password: 12 bytes become 16 characters without padding.
    EXPECT_EQ(seen[0].header("Authorization"), "Basic YWRtaW46czNjcmV0");
    EXPECT_EQ(seen[0].body, c.body);
    // Only what the caller set: no form type on bodies, no Expect, no Accept.
    EXPECT_EQ(seen[0].header("Content-Type"), c.contentType);
    // libcurl sends an Accept field by default and may add Expect to a request with a body, so
    // empty values here mean that neither default gets through.
    EXPECT_EQ(seen[0].header("Expect"), "");
    EXPECT_EQ(seen[0].header("Accept"), "");
  }
}

TEST_F(HttpClientTest, ConvenienceCallsSetMethodAndContentType) {
  http.onHost("api.test", [](const ServedRequest& in, Reply& out) { out.body = in.method + " " + in.body; });
  auto got = client.Get("http://api.test/g", {{"X-A", "1"}});
  auto head = client.Head("http://api.test/h");
  // The argument and the extra field disagree about the content type on purpose; the last check
  // expects the argument to win.
  auto posted = client.Post("http://api.test/p", "application/json", "{}", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(got && head && posted);
  // The trailing space is the handler's separator followed by the empty request body.
  EXPECT_EQ(got->body, "GET ");
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(posted->body, "POST {}");
  auto seen = http.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("X-A"), "1");
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, StatusTextIsCodeAndReasonPhrase) {
  struct Case {
    std::string statusLine;
    int status;
    std::string text;
  };
  // The server's own phrase is kept even when it is unusual. Without one, the standard phrase for
  // the code fills in, and 299, which has none, gives the bare number with no trailing space.
  for (const Case& c : {Case{"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
                        Case{"HTTP/1.1 200 Fine Thanks", 200, "200 Fine Thanks"},
                        Case{"HTTP/1.1 503", 503, "503 Service Unavailable"},  // no phrase, as in HTTP/2
                        Case{"HTTP/1.1 299", 299, "299"}}) {
    SCOPED_TRACE(c.statusLine);
    // The raw server sends these bytes as they stand, so the status line can lack a phrase. The
    // length of 2 matches "hi", which keeps the body valid in each case.
    support::RawServer server(c.statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    auto response = client.Get(server.url());
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText, c.text);
    EXPECT_EQ(response->body, "hi");
  }
}

// Replies that end before their body does, each closed cleanly by the server: the body is
// never taken for a whole one.
TEST_F(HttpClientTest, ABodyThatEndsEarlyIsAReadError) {
  const std::string text = alphabetBody(20000);
  const std::string zipped = support::Gzipped(text);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  // Builds one chunk of chunked transfer coding. The closing zero chunk is left to the caller, so
  // that a case can omit it.
  auto chunk = [](std::string_view data) {
    char size[16];
    // The size is written in hexadecimal: 20000 bytes give "4e20" and a line break.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  struct Case {
    std::string name, reply;
    std::string error;  // after "Get \"url\": "; empty: the whole text is read
  };
  // The cases differ in which layer can notice the loss. Without a length or chunks, closing the
  // connection is a legal end of the body, so only the gzip decoder can tell. A gzip stream cut in
  // half inside complete chunks also looks whole to HTTP. In the plain cases the framing tells:
  // 20100 bytes announced and 20000 sent leave 100 missing.
  const std::vector<Case> cases = {
      {"gzip whole", head + "Content-Encoding: gzip\r\n\r\n" + zipped, ""},
      {"gzip chunked whole", head + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(zipped) + "0\r\n\r\n", ""},
      {"gzip cut at 60 %", head + "Content-Encoding: gzip\r\n\r\n" + zipped.substr(0, zipped.size() * 6 / 10),
       "body cut off: the compressed stream ends early"},
      {"gzip cut in whole chunks",
       head + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(zipped.substr(0, zipped.size() / 2)) + "0\r\n\r\n",
       "body cut off: the compressed stream ends early"},
      {"not gzip at all", head + "Content-Encoding: gzip\r\n\r\n" + text, "body could not be decoded: incorrect header check"},
      {"shorter than its length", head + "Content-Length: 20100\r\n\r\n" + text,
       "body cut off: transfer closed with 100 bytes remaining to read"},
      {"chunks without the last one", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(text),
       "body cut off: transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawServer server(c.reply);
    Request r = request("GET", server.url("/feed"));
    // With this set, a broken body still yields a response with its status, and the error text
    // goes into readError.
    r.keepReadError = true;
    auto kept = client.Do(r);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(kept->status, 200);
    if (c.error.empty()) {
      EXPECT_EQ(kept->readError, "");
      EXPECT_EQ(kept->body, text);
      // The body has been decoded by now, so a Content-Encoding field left in place would describe
      // it wrongly.
      EXPECT_EQ(kept->header("Content-Encoding"), "");
      continue;
    }
    EXPECT_EQ(kept->readError, "Get \"" + r.url + "\": " + c.error);
    // A caller that keeps no read errors gets none of the body.
    auto failed = client.Get(r.url);
    ASSERT_FALSE(failed.has_value());
    // Both ways of reporting must use the same text, whether the caller keeps the read error or
    // gets a failure.
    EXPECT_EQ(failed.error().message, kept->readError);
  }
}

// "/<length>/<k>" redirects to "/<length>/<k+1>" until k reaches length.
void serveRedirectChains(HttpServer& server, const std::string& host) {
  // The host is captured by value because the handler runs long after this function has returned
  // and its argument may be gone.
  server.onHost(host, [host](const ServedRequest& in, Reply& out) {
    // The search starts at 1 to skip the leading slash. In "/9/0" it finds position 2, which gives
    // length 9 and k 0.
    std::size_t slash = in.path.find('/', 1);
    int length = std::stoi(in.path.substr(1, slash - 1));
    int k = std::stoi(in.path.substr(slash + 1));
    if (k < length) {
      out.status = 302;
      out.headers = {{"Location", "http://" + host + "/" + std::to_string(length) + "/" + std::to_string(k + 1)}};
    } else {
      out.body = "end of " + in.path;
    }
  });
}

TEST_F(HttpClientTest, FollowsNineRedirectsAndRefusesTheTenth) {
  serveRedirectChains(http, "hops.test");

  auto nine = client.Get("http://hops.test/9/0");
  ASSERT_TRUE(nine.has_value()) << nine.error().message;
  EXPECT_EQ(nine->status, 200);
  EXPECT_EQ(nine->body, "end of /9/9");
  EXPECT_EQ(nine->url, "http://hops.test/9/9");
  // Starting at /9/0, k runs from 0 to 8 with a redirect each time, and /9/9 answers. That makes
  // nine redirects and ten requests.
  EXPECT_EQ(nine->redirects, std::vector<int>(9, 302));
  EXPECT_EQ(http.requests().size(), 10u);

  // Sets the request count back to zero for the second chain; the handler is registered again
  // after it.
  http.reset();
  serveRedirectChains(http, "hops.test");
  auto ten = client.Head("http://hops.test/10/0");
  ASSERT_FALSE(ten.has_value());
  // The paths /10/0 to /10/9 are requested and each redirects. The tenth redirect is refused
  // before it is followed, so the error names /10/10 although the server never saw that request.
  EXPECT_EQ(ten.error().message, R"(Head "http://hops.test/10/10": stopped after 10 redirects)");
  EXPECT_EQ(http.requests().size(), 10u);
}

TEST_F(HttpClientTest, WithoutFollowingHandsBackTheRedirect) {
  serveRedirectChains(http, "hops.test");
  ClientOptions options;
  options.followRedirects = false;
  // The client is a temporary that is gone after this statement, so the checks below read a
  // response that outlives its client.
  auto response = Client(options).Get("http://hops.test/3/0");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->statusText, "302 Found");
  EXPECT_EQ(response->header("Location"), "http://hops.test/3/1");
  EXPECT_EQ(response->url, "http://hops.test/3/0");
  EXPECT_EQ(http.requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    std::string methodAfter;
    bool bodyKept;
  };
  // 301, 302 and 303 turn the request into a GET without a body, except that HEAD stays HEAD. 307
  // and 308 repeat the method and the body unchanged.
  for (const Case& c : {Case{301, "POST", "GET", false}, Case{302, "POST", "GET", false},
                        Case{303, "POST", "GET", false}, Case{302, "DELETE", "GET", false},
                        Case{303, "HEAD", "HEAD", false},
                        Case{307, "POST", "POST", true}, Case{308, "PUT", "PUT", true}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    http.reset();
    // Only the first request matches this method and path. The follow-up to /to falls through to
    // the host-wide handler below, whichever method it arrives with.
    http.on("moves.test", c.method, "/from", [&c](const ServedRequest&, Reply& out) {
      out.status = c.status;
      out.headers = {{"Location", "/to"}};  // relative, resolved against the request
    });
    http.onHost("moves.test", [](const ServedRequest& in, Reply& out) { out.body = "landed " + in.method; });
    Request r = request(c.method, "http://moves.test/from");
    r.body = c.method == "HEAD" ? "" : "payload";

    auto response = client.Do(r);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->url, "http://moves.test/to");
    auto seen = http.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/to");
    EXPECT_EQ(seen[1].method, c.methodAfter);
    // For 307 and 308 the client has to send the payload a second time, so it must still have the
    // body after the first request.
    EXPECT_EQ(seen[1].body, c.bodyKept ? r.body : "");
    // The server does not read GET bodies, but the length field shows whether one was sent.
    EXPECT_EQ(seen[1].header("Content-Length"), c.bodyKept ? std::to_string(r.body.size()) : "");
    EXPECT_EQ(seen[1].header("Referer"), "http://moves.test/from");
  }
}

TEST_F(HttpClientTest, RedirectsCarryCredentialsOnlyWithinTheSite) {
  struct Case {
    std::string from;
    std::string to;
    bool authorizationKept;
    std::string referer;
  };
  // Credentials follow a redirect to the same host or to a subdomain of it, but not to an
  // unrelated host. The step from https to http leaves out the Referer, so the secure address is
  // not passed on.
  for (const Case& c : {Case{"http://auth.test/from", "http://auth.test/to", true, "http://auth.test/from"},
                        Case{"http://auth.test/from", "http://sub.auth.test/to", true, "http://auth.test/from"},
                        Case{"http://auth.test/from", "http://other.test/to", false, "http://auth.test/from"},
                        Case{"https://auth.test/from", "http://auth.test/to", true, ""}}) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    http.reset();
    https.reset();
    // Both servers get this handler because the first request may arrive at either. A path other
    // than /from gets the default reply, which ends the chain.
    auto moveOn = [&c](const ServedRequest& in, Reply& out) {
      if (in.path == "/from") {
        out.status = 302;
        out.headers = {{"Location", c.to}};
      }
    };
    http.onOther(moveOn);
    https.onOther(moveOn);
    Request r = request("GET", c.from);
    r.headers = {{"X-Trace", "abc"}};
    r.basicAuth = common::http::BasicAuth{"admin", "s3cret"};

    auto response = client.Do(r);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // Each case ends at an http address, so the last request is recorded here even when the first
    // one went to the https server.
    auto seen = http.requests();
    ASSERT_FALSE(seen.empty());
    const ServedRequest& last = seen.back();
    EXPECT_EQ(last.path, "/to");
    // An ordinary field set by the caller goes along to the other site as well; only the
    // credentials are held back.
    EXPECT_EQ(last.header("X-Trace"), "abc");
    EXPECT_EQ(last.header("Authorization"), c.authorizationKept ? "Basic YWRtaW46czNjcmV0" : "");
    EXPECT_EQ(last.header("Referer"), c.referer);
  }
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  http.on("slow.test", "GET", "/sleep", [](const ServedRequest&, Reply& out) {
    std::this_thread::sleep_for(1s);
    out.body = "late";
  });
  // Five hops of 120 ms each: every hop alone stays within the limit, the chain does not.
  http.onHost("slow.test", [](const ServedRequest& in, Reply& out) {
    std::this_thread::sleep_for(120ms);
    // Takes the number after the last slash, so "/hop/3" gives 3 and redirects to /hop/4.
    int k = std::stoi(in.path.substr(in.path.rfind('/') + 1));
    out.status = 302;
    out.headers = {{"Location", "/hop/" + std::to_string(k + 1)}};
    if (k == 5) out.status = 200;
  });
  // The chain needs 5 × 120 = 600 ms in all, so a limit on the total runs out during the third
  // hop, between 240 and 360 ms. A limit restarted at each hop would never be reached.
  const Client quick = withTimeout(300ms);

  for (const std::string url : {"http://slow.test/sleep", "http://slow.test/hop/1"}) {
    SCOPED_TRACE(url);
    const auto start = std::chrono::steady_clock::now();
    auto response = quick.Get(url);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().message.starts_with("Get \"http://slow.test/")) << response.error().message;
    EXPECT_TRUE(response.error().message.ends_with(
        "time limit of 300 ms exceeded (Client.Timeout exceeded while awaiting headers)"))
        << response.error().message;
    EXPECT_EQ(response.error().kind, common::ErrorKind::Timeout);
    // The handler sleeps for a second: a client that waited for it would take that long.
    EXPECT_LT(elapsed, 900ms);
  }
}

TEST_F(HttpClientTest, BoundsTheBody) {
  const std::string body = alphabetBody(1000);
  http.onHost("big.test", [&body](const ServedRequest& in, Reply& out) {
    // text/plain is sent gzip-compressed by the server: the bound applies to decoded bytes.
    out.headers = {{"Content-Type", in.query == "text" ? "text/plain" : "application/octet-stream"}};
    out.body = body;
  });
  struct Case {
    std::size_t maxBody;
    bool failOverLimit;
    std::string query;
    std::size_t kept;  // 0: the request fails
  };
  // A bound of 0 means no bound. The bound is inclusive: 1000 bytes pass at 1000, while 999 cuts
  // off the last one. Beyond it, failOverLimit chooses between a shortened body and an error.
  for (const Case& c : {Case{0, true, "", 1000}, Case{1000, true, "", 1000}, Case{999, false, "", 999},
                        Case{100, false, "", 100}, Case{100, true, "", 0}, Case{100, false, "text", 100},
                        Case{100, true, "text", 0}}) {
    SCOPED_TRACE(std::to_string(c.maxBody) + (c.failOverLimit ? " fail " : " cut ") + c.query);
    Request r = request("GET", "http://big.test/?" + c.query);
    r.maxBody = c.maxBody;
    r.failOverLimit = c.failOverLimit;
    auto response = client.Do(r);
    if (c.kept == 0) {
      ASSERT_FALSE(response.has_value());
      // The figure in the text is fixed because both failing cases use a bound of 100.
      EXPECT_EQ(response.error().message, "Get \"" + r.url + "\": response body too large (limit 100 bytes)");
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body, body.substr(0, c.kept));
    }
  }

  // Only the final reply's body counts, not the bodies of the redirects before it.
  http.on("big.test", "GET", "/moved", [&body](const ServedRequest&, Reply& out) {
    out.status = 302;
    out.headers = {{"Location", "/small"}, {"Content-Type", "text/html"}};
    out.body = body;
  });
  http.on("big.test", "GET", "/small", [](const ServedRequest&, Reply& out) { out.body = "small"; });
  Request r = request("GET", "http://big.test/moved");
  // The redirect's own body of 1000 bytes would break this bound, while the final reply has 5.
  r.maxBody = 100;
  r.failOverLimit = true;
  auto response = client.Do(r);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "small");
}

TEST_F(HttpClientTest, KeepsAReplyWhoseBodyCouldNotBeRead) {
  http.onHost("broken.test", [](const ServedRequest&, Reply& out) { out.body = alphabetBody(1000); });
  Request r = request("GET", "http://broken.test/feed");
  r.maxBody = 100;
  r.failOverLimit = true;
  // The same bound without this flag makes the whole call fail, as the test above shows. With it,
  // the caller still gets the status and finds the error in readError.
  r.keepReadError = true;
  auto response = client.Do(r);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->readError, "Get \"http://broken.test/feed\": response body too large (limit 100 bytes)");

  // Without any reply there is nothing to keep.
  Request refused = request("GET", "http://127.0.0.1:1/");
  // The flag covers errors while reading a body. When no connection is made there is no status to
  // return, so the call must still fail.
  refused.keepReadError = true;
  EXPECT_FALSE(client.Do(refused).has_value());
}

TEST_F(HttpClientTest, AResponseHoldsItsBodysShareOfTheBudgetWhileItLives) {
  // The budget is shared by the whole process, so the test compares against the starting value
  // instead of assuming zero.
  const std::size_t before = common::http::BodyBudget().inUse();
  http.on("big.test", "GET", "/known", [](const ServedRequest&, Reply& out) { out.body = alphabetBody(3 << 20); });
  {
    auto response = client.Get("http://big.test/known");
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body.size(), 3u << 20);
    EXPECT_EQ(common::http::BodyBudget().inUse() - before, 3u << 20);  // the announced length, taken at once
    // The copy and the original both end with this block. The check after it fails if the share is
    // given back twice or not at all.
    common::http::Response copy = *response;
  }
  EXPECT_EQ(common::http::BodyBudget().inUse(), before);
}

TEST(ByteBudget, AWaiterGetsItsBytesWhenAHolderGivesThemBackOrGivesUpAtItsDeadline) {
  common::ByteBudget budget(100);
  // Acquire takes a point in time, not a duration. soon(0) is due at once, so such a call succeeds
  // only if the bytes are free already.
  auto soon = [](int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); };
  ASSERT_TRUE(budget.Acquire(70, soon(0)));
  EXPECT_FALSE(budget.Acquire(40, soon(50)));  // only 30 free
  // The bytes were taken by the main thread and are given back by this one: the budget counts
  // bytes, not who holds them.
  std::thread holder([&] {
    std::this_thread::sleep_for(50ms);
    budget.Release(70);
  });
  EXPECT_TRUE(budget.Acquire(40, soon(5000)));
  holder.join();
  EXPECT_EQ(budget.inUse(), 40u);
  // A request above the capacity is cut to 100, but 40 are still held. Nobody releases any during
  // this call, so it ends at its five-second deadline.
  EXPECT_TRUE(budget.Acquire(1000, soon(5000)) == false);  // the whole budget, clamped, is not free
  budget.Release(40);
  EXPECT_TRUE(budget.Acquire(1000, soon(0)));
  // Shows the clamping: 1000 were asked for and 100 are counted.
  EXPECT_EQ(budget.inUse(), 100u);
}

TEST(RetryAfter, ReadsSecondsOrAnHttpDate) {
  // This moment is 14 Nov 2023, 22:13:20 UTC, so the date used below lies 6400 seconds ahead.
  const common::Time now = common::Time::FromUnix(1700000000);
  auto at = [&](std::string value) { return common::http::RetryAfter({{"retry-after", value}}, now); };
  EXPECT_EQ(at("120"), now.Add(120s));
  // Spaces around the number are ignored, and zero seconds means now rather than no value.
  EXPECT_EQ(at(" 0 "), now);
  EXPECT_EQ(at("Wed, 15 Nov 2023 00:00:00 GMT"), common::Time::FromUnix(1700006400));
  EXPECT_EQ(at("Thu, 01 Jan 1970 00:00:00 GMT"), now);  // a past date: now
  EXPECT_EQ(at("soon"), std::nullopt);
  // A negative delay counts as unreadable, unlike a past date, which is moved up to now.
  EXPECT_EQ(at("-5"), std::nullopt);
  EXPECT_EQ(common::http::RetryAfter({}, now), std::nullopt);
}

TEST_F(HttpClientTest, DecodesGzipOnlyWhenItAskedForIt) {
  const std::string text = alphabetBody(5000);
  http.onHost("zip.test", [&text](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/plain"}};
    out.body = text;
  });

  auto decoded = client.Get("http://zip.test/");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->body, text);
  // Both fields described the compressed bytes. Once the body is decoded they would be wrong, so
  // the client removes them.
  EXPECT_EQ(decoded->header("Content-Encoding"), "");
  EXPECT_EQ(decoded->header("Content-Length"), "");

  // A caller that sets Accept-Encoding itself takes over the decoding and gets the compressed
  // bytes with their fields untouched.
  auto raw = client.Get("http://zip.test/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_EQ(raw->header("Content-Encoding"), "gzip");
  EXPECT_TRUE(raw->body.starts_with("\x1f\x8b"));
  EXPECT_LT(raw->body.size(), text.size());

  auto head = client.Head("http://zip.test/");
  ASSERT_TRUE(head.has_value()) << head.error().message;

  auto seen = http.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "gzip");
  // A HEAD reply has no body to decode, so the client does not ask for compression.
  EXPECT_EQ(seen[2].header("Accept-Encoding"), "");
}

TEST_F(HttpClientTest, ConnectToRulesReachLocalServersForAnyHostName) {
  auto echoHost = [](const ServedRequest& in, Reply& out) { out.body = "site " + in.host; };
  http.onOther(echoHost);
  https.onOther(echoHost);
  struct Case {
    std::string url;
    HttpServer* server;
    std::string host;
  };
  // The server pointer tells which of the two must receive the request, chosen by scheme. The
  // mixed-case host arrives in lower case, and the last case connects to the server's real port
  // instead of relying on a rule.
  for (const Case& c : {Case{"http://site-a.test/page", &http, "site-a.test"},
                        Case{"https://site-b.test/page", &https, "site-b.test"},
                        Case{"https://www.Site-C.example/page", &https, "www.site-c.example"},
                        Case{https.url("/page"), &https, "127.0.0.1"}}) {
    SCOPED_TRACE(c.url);
    http.reset();
    https.reset();
    http.onOther(echoHost);
    https.onOther(echoHost);
    auto response = client.Get(c.url);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "site " + c.host);
    ASSERT_EQ(c.server->requests().size(), 1u);
    EXPECT_EQ(c.server->requests()[0].path, "/page");
  }
}

TEST_F(HttpClientTest, RefusesACertificateFromAnotherCa) {
  // A second authority that the client has not been told to trust; the server below presents a
  // certificate issued by it.
  support::TestCa stranger;
  HttpServer untrusted(stranger);
  untrusted.onOther([](const ServedRequest&, Reply& out) { out.body = "should not be read"; });
  https.onOther([](const ServedRequest&, Reply& out) { out.body = "trusted"; });

  // The control case: it also uses localhost and an explicit port, so the later refusal can only
  // come from the issuer and not from the form of the address.
  auto trusted = client.Get("https://localhost:" + std::to_string(https.port()) + "/");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "trusted");

  const std::string url = "https://localhost:" + std::to_string(untrusted.port()) + "/";
  auto refused = client.Get(url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Get \"" + url + "\": ")) << refused.error().message;
  // Looks for a single word because the full wording belongs to the TLS library.
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;
  // The handshake fails before anything is sent, so the request and its fields never reach that
  // server.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(HttpClientTest, TransportErrorsNameMethodAndAddress) {
  // Nothing listens on port 1 of the loopback address.
  for (const auto& [method, op] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "Get"}, {"HEAD", "Head"}, {"POST", "Post"}, {"DELETE", "Delete"}}) {
    auto response = client.Do(request(method, "http://127.0.0.1:1/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().message.starts_with(op + " \"http://127.0.0.1:1/x\": ")) << response.error().message;
    // The quoted address with its spaces and punctuation takes 25 characters after the method
    // name, so this demands at least two more for the cause.
    EXPECT_GT(response.error().message.size(), op.size() + 26) << "the cause is missing";
    EXPECT_EQ(response.error().kind, common::ErrorKind::Transport);
  }
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
  http.onHost("many.test", [](const ServedRequest& in, Reply& out) { out.body = in.path; });
  constexpr int kThreads = 200;
  constexpr int kRequestsEach = 5;
  // Each thread writes only its own element, so no lock is needed as long as the vector is not
  // resized while they run.
  std::vector<std::string> failures(kThreads);
  {
    // std::jthread joins in its destructor, so closing this block waits for all threads before the
    // failures are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while earlier threads
      // are running. The client is captured by reference: all of them share one.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequestsEach; ++i) {
          const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          auto response = client.Get("http://many.test" + path);
          if (!response) {
            failures[t] = response.error().message;
          } else if (response->body != path) {
            failures[t] = "got " + response->body + " for " + path;
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  auto seen = http.requests();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRequestsEach));
  // Each thread keeps its connection between requests, so there are far fewer connections
  // (client ports) than requests.
  std::set<int> connections;
  for (const ServedRequest& r : seen) connections.insert(r.remotePort);
  // 1000 requests may use at most 400 connections. Two per thread leaves room for an occasional
  // reconnect, while a new connection for every request would fail.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(2 * kThreads));
}

}  // namespace
