// Identity resolution against local stand-ins for the handle resolver, the PLC directory
// and did:web hosts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/oauth.h"
#include "support/local_web.h"

namespace {

using support::Reply;
using support::ServedRequest;

// The settings are read once, at first use, so the hosts are set before any test runs.
const bool kHostsSet = [] {
  // The final 1 overwrites a value already in the environment, so a developer's own settings
  // cannot send the tests to a real host.
  setenv("HANDLE_RESOLVER_HOST", "resolver.test", 1);
  setenv("PLC_DIRECTORY_HOST", "plc.test", 1);
  // The value only serves to initialise a constant, which makes the lambda run during static
  // initialisation, ahead of main.
  return true;
}();
// Connections to down.test are sent to a local port that refuses them, which gives a transport
// error instead of an HTTP status. This is initialised after kHostsSet, as both stand in this
// order in one source file.
support::LocalWeb* const web =
    support::LocalWebFor({"down.test:443:127.0.0.1:" + std::to_string(support::kRefusingPort)});

// A default Context sets no time limit; only the last test passes one with a deadline.
const auth::Context kNoDeadline;

// All tests share the one local web server, so each starts by resetting it. Routes or recorded
// requests left by an earlier test would upset the request counts.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { web->https->reset(); }

  void serve(const std::string& host, const std::string& path, int status, std::string body) {
    // The handler runs later, when a request comes in, so status and body are captured by value;
    // references to the parameters would dangle by then.
    web->https->on(host, "GET", path, [status, body](const ServedRequest&, Reply& out) {
      out.status = status;
      // Everything is labelled JSON, even bodies that are not, so a failure in the tests comes
      // from the content and not from the type.
      out.headers = {{"Content-Type", "application/json"}};
      out.body = body;
    });
  }
  void serveDocument(const std::string& host, const std::string& path, const std::string& doc) {
    serve(host, path, 200, doc);
  }
};

TEST_F(IdentityTest, HandleIsLookedUpTrimmedWithoutAtInLowerCase) {
  serve("resolver.test", "/xrpc/com.atproto.identity.resolveHandle", 200, R"({"did":"did:plc:abc123"})");
  // The input has blanks and a tab around it, a leading "@" and capitals; all of that must be gone
  // from the query checked below.
  auto did = auth::resolveHandle(kNoDeadline, "  @Alice.Example.COM \t");
  ASSERT_TRUE(did) << did.error().message;
  EXPECT_EQ(*did, "did:plc:abc123");
  auto requests = web->https->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/xrpc/com.atproto.identity.resolveHandle?handle=alice.example.com");
}

TEST_F(IdentityTest, HandleIsEscapedForTheQuery) {
  serve("resolver.test", "/xrpc/com.atproto.identity.resolveHandle", 200, R"({"did":"did:plc:x"})");
  ASSERT_TRUE(auth::resolveHandle(kNoDeadline, "a&b=c d+é"));
  // "&" and "=" would otherwise split the parameter, a blank becomes "+", so a real "+" must be
  // %2B, and é is escaped as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(web->https->requests().at(0).query, "handle=a%26b%3Dc+d%2B%C3%A9");
}

TEST_F(IdentityTest, HandleResolutionOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> did;
    std::string error;  // the message starts with this
  };
  // A 200 answer without "did" counts as success with an empty string, so a caller has to test for
  // that separately. A 400 puts the response body into the error. Malformed JSON and a "did" that
  // is a number come back as errors carrying the JSON library's message, not as exceptions.
  const Case cases[] = {
      {200, R"({"other":1})", "", ""},
      {400, R"({"error":"InvalidRequest","message":"Unable to resolve handle"})", std::nullopt,
       R"(resolve handle failed: {"error":"InvalidRequest","message":"Unable to resolve handle"})"},
      {200, "<html>", std::nullopt, "[json.exception.parse_error"},
      {200, R"({"did":42})", std::nullopt, "[json.exception.type_error"},
  };
  for (const auto& c : cases) {
    // Clears the answer of the case before, as every case uses the same host and path.
    web->https->reset();
    serve("resolver.test", "/xrpc/com.atproto.identity.resolveHandle", c.status, c.body);
    auto did = auth::resolveHandle(kNoDeadline, "someone.example");
    if (c.did) {
      ASSERT_TRUE(did) << c.body << ": " << did.error().message;
      EXPECT_EQ(*did, *c.did);
    } else {
      ASSERT_FALSE(did) << c.body;
      EXPECT_TRUE(did.error().message.starts_with(c.error)) << did.error().message;
    }
  }
}

TEST_F(IdentityTest, PlcDocumentGivesHandleAndPDS) {
  serveDocument("plc.test", "/did:plc:abc123", R"({
    "id": "did:plc:abc123",
    "alsoKnownAs": ["https://elsewhere.example/alice", "at://alice.example.com", "at://second.example"],
    "service": [
      {"id": "#bsky_fg", "type": "BskyFeedGenerator", "serviceEndpoint": "https://feed.example"},
      {"id": "#atproto_pds", "type": "AtprotoPersonalDataServer", "serviceEndpoint": "https://pds.example"}
    ]})");
  auto handle = auth::resolveDIDToHandle(kNoDeadline, "did:plc:abc123");
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(*handle, "alice.example.com");
  auto pds = auth::resolveDIDToService(kNoDeadline, "did:plc:abc123");
  ASSERT_TRUE(pds) << pds.error().message;
  EXPECT_EQ(*pds, "https://pds.example");
}

TEST_F(IdentityTest, ServiceIsFoundByTypeOrById) {
  serveDocument("plc.test", "/did:plc:byid", R"({"service": [
      {"id": "#other", "type": "Something", "serviceEndpoint": "https://no.example"},
      {"id": "#atproto_pds", "type": "SomethingElse", "serviceEndpoint": "https://by-id.example"}]})");
  // Both entries here match, the first by type alone and the second by type and id. List order
  // decides, so the exact "#atproto_pds" id gets no preference.
  serveDocument("plc.test", "/did:plc:bytype", R"({"service": [
      {"id": "#custom", "type": "AtprotoPersonalDataServer", "serviceEndpoint": "https://by-type.example"},
      {"id": "#atproto_pds", "type": "AtprotoPersonalDataServer", "serviceEndpoint": "https://second.example"}]})");
  // value_or turns a failed lookup into "?", which shows up as a plain mismatch instead of a read
  // from an empty result.
  EXPECT_EQ(auth::resolveDIDToService(kNoDeadline, "did:plc:byid").value_or("?"), "https://by-id.example");
  EXPECT_EQ(auth::resolveDIDToService(kNoDeadline, "did:plc:bytype").value_or("?"), "https://by-type.example");
}

TEST_F(IdentityTest, WebDocumentComesFromTheHostItself) {
  serveDocument("alice.example", "/.well-known/did.json",
                R"({"id":"did:web:alice.example","alsoKnownAs":["at://alice.example"],
                    "service":[{"id":"#atproto_pds","type":"AtprotoPersonalDataServer",
                                "serviceEndpoint":"https://pds.alice.example"}]})");
  EXPECT_EQ(auth::resolveDIDToHandle(kNoDeadline, "did:web:alice.example").value_or("?"), "alice.example");
  EXPECT_EQ(auth::resolveDIDToService(kNoDeadline, "did:web:alice.example").value_or("?"), "https://pds.alice.example");
  // No lookup may have gone to the PLC directory: for did:web the host is taken from the DID
  // itself.
  for (const auto& r : web->https->requests()) {
    EXPECT_EQ(r.host, "alice.example");
    EXPECT_EQ(r.target, "/.well-known/did.json");
  }
}

TEST_F(IdentityTest, DocumentFailures) {
  serveDocument("plc.test", "/did:plc:empty",
                R"({"id":"did:plc:empty","alsoKnownAs":["https://x.example"],"service":[]})");
  serve("plc.test", "/did:plc:gone", 404, R"({"message":"DID not registered"})");
  serveDocument("plc.test", "/did:plc:broken", "{not json");
  // Valid JSON but an array, which must be refused as a document and not searched for members.
  serveDocument("plc.test", "/did:plc:list", "[1,2]");

  struct Case {
    std::string did;
    std::string handleError;
    std::string serviceError;
  };
  // An unknown DID method is refused by name. For down.test only the start of the message is
  // compared, since the rest is the transport's own wording.
  const Case cases[] = {
      {"did:plc:empty", "no handle found for DID did:plc:empty", "no PDS service found for DID did:plc:empty"},
      {"did:plc:gone", "failed to fetch DID document: 404", "failed to fetch DID document: 404"},
      {"did:plc:broken", "[json.exception.parse_error", "[json.exception.parse_error"},
      {"did:plc:list", "cannot decode DID document: not a JSON object",
       "cannot decode DID document: not a JSON object"},
      {"did:key:zQ3shXYZ", "unsupported DID method: did:key:zQ3shXYZ", "unsupported DID method: did:key:zQ3shXYZ"},
      {"did:web:down.test",
       "Get \"https://down.test/.well-known/did.json\": ", "Get \"https://down.test/.well-known/did.json\": "},
  };
  // Each DID goes through both lookups, as either one has to report a document it could not fetch
  // or read.
  for (const auto& c : cases) {
    auto handle = auth::resolveDIDToHandle(kNoDeadline, c.did);
    ASSERT_FALSE(handle) << c.did;
    EXPECT_TRUE(handle.error().message.starts_with(c.handleError)) << handle.error().message;
    auto service = auth::resolveDIDToService(kNoDeadline, c.did);
    ASSERT_FALSE(service) << c.did;
    EXPECT_TRUE(service.error().message.starts_with(c.serviceError)) << service.error().message;
  }
}

TEST_F(IdentityTest, APassedDeadlineSendsNothing) {
  serve("resolver.test", "/xrpc/com.atproto.identity.resolveHandle", 200, R"({"did":"did:plc:x"})");
  // The deadline already lies a second in the past when the call starts, so the outcome does not
  // depend on how fast the test runs.
  const auth::Context over{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  auto did = auth::resolveHandle(over, "someone.example");
  ASSERT_FALSE(did);
  // The message is compared in full and names the URL that would have been fetched, although
  // nothing was sent.
  EXPECT_EQ(did.error().message,
            "Get \"https://resolver.test/xrpc/com.atproto.identity.resolveHandle?handle=someone.example\": "
            "context deadline exceeded");
  // A good answer was being served, so an empty request list shows that the deadline is checked
  // before the request goes out.
  EXPECT_TRUE(web->https->requests().empty());
}

}  // namespace
