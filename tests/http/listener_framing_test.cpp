// Heads that could be read two ways, sent raw to the real listener: each is refused with 400
// and the connection closed, so nothing smuggled behind one is ever handled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "raw_socket.h"
#include "running_server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A router that records the path of every request it handles.
struct RecordingRouter {
  web::Router router;
  // Guards `handled`, which server threads write while the test reads it.
  std::mutex mu;
  std::vector<std::string> handled;

  RecordingRouter() {
    // "/" is the only pattern, so it catches every path, /smuggled included. The handler keeps
    // `this`; the mutex member makes the struct neither copyable nor movable, so that pointer
    // stays good for the object's life.
    router.handle("/", [this](const common::Request& req, common::Response& res) {
      std::lock_guard lock(mu);
      handled.push_back(req.path);
      // The body names the path, so a reply can be matched to its request.
      res.set_content("handled " + req.path + "\n", "text/plain");
    });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    return handled;
  }
};

// A complete request of 43 bytes. A reader that takes the head before it one way sees these bytes
// as body, and one that takes it the other way sees a second request.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a.example\r\n\r\n";

struct Case {
  const char* name;
  std::string head;  // what comes before the smuggled request
};

// A head is refused for its form, even where the readings agree. In the first row, the 5 bytes of
// "0\r\n\r\n" are both the declared length and the whole chunked body; in the fourth, the two
// lengths are equal. The last row needs its `s` suffix: without it the string would end at the raw
// NUL and lose the rest of the head.
const Case kCases[] = {
    {"chunked and a length", "POST /first HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"a length and chunked", "POST /first HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n"
                             "Content-Length: 60\r\n\r\n0\r\n\r\n"},
    {"two different lengths", "POST /first HTTP/1.1\r\nHost: a.example\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n"},
    {"two equal lengths", "POST /first HTTP/1.1\r\nHost: a.example\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n"},
    {"space before the colon", "POST /first HTTP/1.1\r\nHost: a.example\r\nContent-Length : 44\r\n\r\n"},
    {"tab before the colon", "POST /first HTTP/1.1\r\nHost: a.example\r\nContent-Length\t: 44\r\n\r\n"},
    {"folded header", "GET /first HTTP/1.1\r\nHost: a.example\r\nX-Note: one\r\n two three\r\n\r\n"},
    {"folded header line that reads as a header",
     "GET /first HTTP/1.1\r\nHost: a.example\r\nX-Note: one\r\n\tTransfer-Encoding: chunked\r\n\r\n"},
    {"bare CR in a value", "GET /first HTTP/1.1\r\nHost: a.example\r\nX-Note: one\rContent-Length: 44\r\n\r\n"},
    {"a coding besides chunked", "POST /first HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                                 "0\r\n\r\n"},
    {"an unknown coding", "POST /first HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"},
    {"two Hosts", "GET /first HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n"},
    {"no Host", "GET /first HTTP/1.1\r\n\r\n"},
    {"space in the target", "GET /first /second HTTP/1.1\r\nHost: a.example\r\n\r\n"},
    {"percent-encoded NUL in the path", "GET /static/dashboard.css%00.js HTTP/1.1\r\nHost: a.example\r\n\r\n"},
    {"raw NUL in the path", "GET /static/dashboard.css\0.js HTTP/1.1\r\nHost: a.example\r\n\r\n"s},
};

TEST(ListenerFraming, EachAmbiguousHeadIsRefusedAndNothingBehindItIsAnswered) {
  RecordingRouter recording;
  // Declared after `recording`, so it is destroyed first and the router its handlers write through
  // outlives it.
  webtest::RunningServer server(recording.router);
  int answeredAfterSmuggled = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since a refusal closes the one it came on.
    webtest::Socket s(server.port());
    // Sent as one string, so the second request may already be in the server's hands when it
    // judges the first.
    ASSERT_TRUE(s.send(c.head + kSmuggled));
    std::string reply = s.receive(3000ms);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    // Any reply after the first answers the smuggled request.
    std::string after = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)) + s.receive(500ms);
    // `receive` returns one reply and keeps later bytes for the next call, so an answer to the
    // smuggled request turns up here as another status line.
    if (after.find("HTTP/1.1 ") != std::string::npos) ++answeredAfterSmuggled;
    // The receive above may already have met the end of the stream; recv reports it again, so the
    // close is still seen.
    EXPECT_TRUE(s.closedWithin(2000ms));
  }
  EXPECT_EQ(answeredAfterSmuggled, 0);
  // An empty list shows that the ambiguous request itself was not handled either, not just the one
  // behind it.
  EXPECT_EQ(recording.paths(), std::vector<std::string>{});
}

TEST(ListenerFraming, PlainRequestsOnOneConnectionAreAllAnswered) {
  RecordingRouter recording;
  webtest::RunningServer server(recording.router);
  webtest::Socket s(server.port());
  // The counterpart to the refusals: a 3-byte body by length, the same body in one chunk, then a
  // GET without a body. Each must end on its exact byte or the next request line is misread.
  // Missing or extra spaces after a colon are accepted, unlike a space before it, and %41 is
  // decoded, giving /threeA.
  ASSERT_TRUE(s.send("POST /one HTTP/1.1\r\nHost: a.example\r\nContent-Length: 3\r\n\r\nabc"
                     "POST /two HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                     "GET /three%41 HTTP/1.1\r\nHost: a.example\r\nX-Note:tight\r\nX-Other:  loose  \r\n\r\n"));
  for (const char* path : {"/one", "/two", "/threeA"}) {
    // Takes one reply a call, so the loop also checks that replies come back in request order.
    std::string reply = s.receive(3000ms);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_NE(reply.find(std::string("handled ") + path), std::string::npos) << reply;
  }
  EXPECT_EQ(recording.paths(), (std::vector<std::string>{"/one", "/two", "/threeA"}));
}

}  // namespace
