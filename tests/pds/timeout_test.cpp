// A PDS that does not answer within the client's time limit (30 seconds unless given),
// here shortened so the wait is brief.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "pds/pds_client.h"
#include "support/pds_fake.h"

namespace publish {
namespace {

TEST(PdsTimeout, ASilentPdsFailsTheCallAtTheTimeLimit) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  support::PdsFake pds;
  pds.answer("com.atproto.server.createSession", [release](const support::ServedRequest&, support::Reply& reply) {
    release.wait_for(std::chrono::seconds(60));
    reply.status = 500;
  });

  const auto start = std::chrono::steady_clock::now();
  auto session = Publisher(pds.url(), std::chrono::milliseconds(300)).CreateSession("examplenews.sorvane.test", "feed-SECRET");
  const auto waited = std::chrono::steady_clock::now() - start;
  released.set_value();

  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message,
            "Post \"" + pds.url() +
                "/xrpc/com.atproto.server.createSession\": time limit of 300 ms exceeded (Client.Timeout exceeded "
                "while awaiting headers)");
  EXPECT_GE(waited, std::chrono::milliseconds(290));
}

}  // namespace
}  // namespace publish
