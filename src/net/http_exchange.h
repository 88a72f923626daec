#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/http_client.h"

// One request of the service's HTTP client with its chain of redirects, driven by whoever
// runs the transfers: the blocking Client or the fetch engine. Inside the common library only.
namespace common::http::detail {

class Exchange {
 public:
  // `waitForBudget` false: a body that finds no budget free pauses its transfer (see
  // PausedForBudget) instead of blocking the thread.
  Exchange(const Request& request, const ClientOptions& options, bool waitForBudget);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sets `curl` up for the next request of the chain; the outcome instead when the chain
  // ends before it is sent (time used up, no CA).
  std::optional<Result<Response>> Prepare(CURL* curl);
  // After that request ended with `rc`: the outcome, or none when the next hop is to be sent.
  std::optional<Result<Response>> Finish(CURL* curl, CURLcode rc);
  // Whether the failure came before any connection was made.
  bool couldNotConnect() const;
  // After Prepare: the host and port whose name the caller may look up itself and hand to
  // libcurl as a resolve entry; none when connect-to rules apply or the host is an address
  // or not ASCII (libcurl converts those names itself).
  std::optional<std::pair<std::string, long>> NameToLookUp() const;
  // Whether the body has paused its transfer for want of budget; the driver resumes the
  // transfer a little later and the body asks again, until the time limit.
  bool PausedForBudget() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace common::http::detail
