#pragma once

#include <chrono>

#include "common/error.h"

// The PDS's own failures, told apart from refusals of one feed's account or item, and the
// pause of all publishing while they last.
namespace publish {

// Whether a failure is the PDS's and not the feed's: no reply (the connection, TLS or the
// exchange failed, or the time limit ran out) or a 5xx. A refusal (4xx) is the account's or
// the item's.
bool isPdsFailure(const common::Error& error);
// Whether a refused post is the item's own and not its account's: the PDS found the record
// invalid (400 InvalidRecord or InvalidRequest). Trying the same item again gets the same answer.
bool isItemRefusal(const common::Error& error);

// The PDS is tried again this long after its first failure, twice as long after each further
// cycle that ends on one, at most kPdsRetryMost: a PDS that answers again is posted to within
// a minute (the longest pause plus a request's time limit of 30 s), and an outage costs one
// request a try however many items wait.
inline constexpr std::chrono::milliseconds kPdsRetryFirst{std::chrono::seconds(5)};
inline constexpr std::chrono::milliseconds kPdsRetryMost{std::chrono::seconds(30)};

struct PdsOutage {
  std::chrono::milliseconds first = kPdsRetryFirst;
  std::chrono::milliseconds most = kPdsRetryMost;
  int failures = 0;                               // cycles in a row that ended on the PDS's failure
  std::chrono::steady_clock::time_point until{};  // no cycle starts before

  // One more cycle ended on the PDS's failure at `now`; gives the wait before the next one.
  std::chrono::milliseconds Failed(std::chrono::steady_clock::time_point now);
  // The PDS answered; gives whether it had been failing.
  bool Answered();
};

}  // namespace publish
