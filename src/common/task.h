#pragma once

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

// Work that waits for the network without holding a thread: a Task is a coroutine that
// suspends at each fetch or pause and is resumed, by an Executor's thread, when that ends.
// A task started with Spawn or RunBlocking hands its executor down to the tasks it awaits,
// so a whole host crawl runs on the executor it was started on.
namespace common {

// Runs resumed tasks: a worker pool, or the thread of a caller that waits for one task.
class Executor {
 public:
  virtual void Post(std::function<void()> work) = 0;

 protected:
  ~Executor() = default;
};

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  Executor* executor = nullptr;
  std::stop_token stop;                  // asks the task's waits to end early
  std::coroutine_handle<> continuation;  // the awaiting task, or none for a started one
  std::function<void()> onDone;          // for a started one

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      if (p.continuation) return p.continuation;
      // A started task hands its result to onDone, then frees itself.
      auto done = std::move(p.onDone);
      if (done) done();
      self.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  [[noreturn]] void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  // Awaited by another task: runs at once on the awaiting task's executor.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
    h_.promise().executor = awaiting.promise().executor;
    h_.promise().stop = awaiting.promise().stop;
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

  // Starts the task on `executor`; `done` gets its result on the executor's thread. Once
  // `stop` is requested, the task's fetches and pauses end at once (fetches with an error).
  template <class Done>
  void Start(Executor& executor, std::stop_token stop, Done done) && {
    Handle h = std::exchange(h_, {});
    h.promise().executor = &executor;
    h.promise().stop = std::move(stop);
    if constexpr (std::is_void_v<T>) {
      h.promise().onDone = std::move(done);
    } else {
      // The result is read before the frame goes.
      h.promise().onDone = [h, done = std::move(done)]() mutable { done(h.promise().take()); };
    }
    executor.Post([h] { h.resume(); });
  }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// `co_await ThisStop{}` in a task gives its stop token without suspending.
struct ThisStop {
  std::stop_token stop;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> task) noexcept {
    stop = task.promise().stop;
    return false;
  }
  std::stop_token await_resume() noexcept { return std::move(stop); }
};

// Runs a task to its end on the calling thread, which resumes it after each wait: for
// callers that have a thread of their own to spend (a web request, a test).
template <class T>
T RunBlocking(Task<T> task) {
  struct Inline final : Executor {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::function<void()>> work;
    bool finished = false;
    void Post(std::function<void()> w) override {
      std::lock_guard lock(mu);
      work.push_back(std::move(w));
      ready.notify_one();
    }
  } inlineExecutor;
  // Set on this thread: the task only ever runs in the loop below.
  auto drain = [&inlineExecutor] {
    std::unique_lock lock(inlineExecutor.mu);
    while (!inlineExecutor.finished) {
      inlineExecutor.ready.wait(lock, [&] { return !inlineExecutor.work.empty(); });
      auto next = std::move(inlineExecutor.work.front());
      inlineExecutor.work.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
  };
  if constexpr (std::is_void_v<T>) {
    std::move(task).Start(inlineExecutor, {}, [&] { inlineExecutor.finished = true; });
    drain();
  } else {
    std::optional<T> result;
    std::move(task).Start(inlineExecutor, {}, [&](T value) {
      result.emplace(std::move(value));
      inlineExecutor.finished = true;
    });
    drain();
    return std::move(*result);
  }
}

}  // namespace common
