#pragma once

#include <chrono>
#include <stop_token>

#include "common/error.h"
#include "common/tasks.h"
#include "storage/connect.h"

namespace core {

// Pauses between the attempts of a write whose connection was lost: together about as long
// as a failover of the database takes with its default timeouts, and then some.
inline constexpr std::chrono::seconds kLostWritePauses[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                           std::chrono::seconds(4), std::chrono::seconds(8),
                                                           std::chrono::seconds(15), std::chrono::seconds(30),
                                                           std::chrono::seconds(30)};

// Runs the write of an outcome (a crawl's, a check's) again while it fails because the
// database cannot be reached (restarting, failing over, hung), until it is done, another
// failure comes, or the stop; gives its last result. Only for writes that give the same rows
// when done twice: one that did commit before its connection broke is done again.
template <class Write>
auto WriteOutcome(std::stop_token stop, Write write) -> decltype(write()) {
  auto result = write();
  for (auto pause : kLostWritePauses) {
    if (result || !storage::IsConnectionLost(result.error())) break;
    if (!common::SleepFor(stop, pause)) break;
    result = write();
  }
  return result;
}

}  // namespace core
