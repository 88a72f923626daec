#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "net/http_client.h"
#include "common/task.h"

namespace common::http {

// What a request of the engine came to: the client's outcome, and whether a failure came
// before any connection was made (as Client::Do's couldNotConnect).
struct Fetched {
  Result<Response> result;
  bool couldNotConnect = false;
};

// Event-driven HTTP on libcurl's multi interface: each of a few threads runs one multi
// handle on epoll, so thousands of requests wait on the network at once without a thread
// each. Requests follow exactly the rules of Client (the same handle set-up, redirects,
// limits, body caps and budget, destination guard, connect-to and CA settings); a body
// that finds the budget spent pauses its transfer instead of a thread. Requests to one host go through the same
// thread, whose connections and answers of host name lookups (by libcurl's threaded
// resolver) are kept between them.
class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // libcurl walks all of a thread's connections at the end of each transfer: more threads,
  // fewer connections each.
  explicit Engine(std::size_t threads = 4);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the threads; they run until `stop` is requested or the engine goes. Requests
  // still in flight then fail with "stopped", pauses end. Also raises the process's limit
  // of open files to its hard limit: every request in flight holds a socket.
  void Start(std::stop_token stop = {});

  // Sends the request under `options`; `done` runs once, on an engine thread, and must be
  // short (hand the outcome to a worker). A request whose `cancel` is stopped, or sent to
  // an engine that has stopped, fails with "stopped".
  void Submit(Request request, ClientOptions options, std::stop_token cancel, std::function<void(Fetched)> done);
  // Runs `fn` on an engine thread once `delay` has passed, or as soon as `cancel` is stopped.
  void After(Clock::duration delay, std::stop_token cancel, std::function<void()> fn);

  // Requests submitted and not yet done.
  std::size_t InFlight() const;

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> nextTimerLoop_{0};
};

// `co_await Fetch(engine, request, options)` in a Task: the request through the engine, the
// task resumed on its executor; the task's stop cancels it.
class Fetch {
 public:
  Fetch(Engine& engine, Request request, ClientOptions options = {})
      : engine_(engine), request_(std::move(request)), options_(options) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> task) {
    Executor* executor = task.promise().executor;
    // Nothing of this object is touched once submitted: the task may already run on.
    engine_.Submit(std::move(request_), options_, task.promise().stop, [this, task, executor](Fetched got) {
      out_.emplace(std::move(got));
      executor->Post([task] { task.resume(); });
    });
  }
  Fetched await_resume() { return std::move(*out_); }

 private:
  Engine& engine_;
  Request request_;
  ClientOptions options_;
  std::optional<Fetched> out_;
};

// `co_await Pause(engine, delay)` in a Task: resumed on its executor after `delay`, or at
// once when the task's stop is requested.
class Pause {
 public:
  Pause(Engine& engine, Engine::Clock::duration delay) : engine_(engine), delay_(delay) {}
  bool await_ready() const noexcept { return delay_ <= Engine::Clock::duration::zero(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> task) {
    Executor* executor = task.promise().executor;
    engine_.After(delay_, task.promise().stop, [task, executor] { executor->Post([task] { task.resume(); }); });
  }
  void await_resume() const noexcept {}

 private:
  Engine& engine_;
  Engine::Clock::duration delay_;
};

}  // namespace common::http
