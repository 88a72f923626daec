/*
 * Answers XRPC calls from a table of handlers keyed by method id, which tests fill and the
 * server's catch-all looks up for each request. reply() builds on script() and script() on
 * answer(), so a new answer replaces the one the method had before. The request log stays with the
 * HTTP server, and calls() filters it by path.
 */
#include "support/pds_fake.h"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace support {

namespace {

constexpr std::string_view kPrefix = "/xrpc/";

}  // namespace

Reply JsonReply(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
}

PdsFake::PdsFake() { route(); }

void PdsFake::route() {
  server_.onOther([this](const ServedRequest& request, Reply& reply) {
    Handler handler;
    if (request.path.starts_with(kPrefix)) {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(std::string_view(request.path).substr(kPrefix.size()));
      // The handler is copied under the lock and run after its release, so it may itself call
      // answer() without a deadlock.
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
      handler(request, reply);
    } else {
      reply = JsonReply(501, R"({"error":"MethodNotImplemented","message":"Method Not Implemented"})");
    }
  });
}

std::string PdsFake::url() const { return server_.url(""); }

void PdsFake::script(std::string_view methodId, std::vector<Reply> replies) {
  struct Script {
    std::mutex mu;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  // All copies of the handler share this state; with a plain by-value capture each request's copy
  // would start again at the first reply.
  auto state = std::make_shared<Script>();
  state->replies = std::move(replies);
  answer(methodId, [state](const ServedRequest&, Reply& reply) {
    std::lock_guard lock(state->mu);
    // Replies A and B are served as A, B, B and so on. The list must hold at least one reply.
    reply = state->replies[std::min(state->next, state->replies.size() - 1)];
    ++state->next;
  });
}

void PdsFake::reply(std::string_view methodId, int status, std::string body) {
  script(methodId, {JsonReply(status, std::move(body))});
}

void PdsFake::answer(std::string_view methodId, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::string(methodId)] = std::move(handler);
}

std::vector<ServedRequest> PdsFake::requests() const { return server_.requests(); }

std::vector<ServedRequest> PdsFake::calls(std::string_view methodId) const {
  std::vector<ServedRequest> matching;
  const std::string path = std::string(kPrefix) + std::string(methodId);
  for (ServedRequest& request : server_.requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void PdsFake::reset() {
  {
    std::lock_guard lock(mu_);
    handlers_.clear();
  }
  // The server forgets its recorded requests and its catch-all; the catch-all comes back.
  server_.reset();
  route();
}

}  // namespace support
