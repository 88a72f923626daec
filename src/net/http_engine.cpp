#include "net/http_engine.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/file.h"
#include "net/http_exchange.h"
#include "net/name_lookup.h"
#include "common/text.h"

namespace common::http {

namespace {

using Clock = Engine::Clock;

// Paused bodies are offered the budget again, and cancelled requests and pauses looked
// for, this often.
constexpr std::chrono::milliseconds kHousekeeping{50};
// Idle connections each thread keeps for reuse, beside those in use. libcurl's limit counts
// both, and a full cache closes the oldest idle connection as each transfer ends: a fixed
// limit below the transfers in flight would close every connection as its transfer ends,
// so that the next request to the host pays a new TCP and TLS handshake. The limit follows
// the transfers in flight instead.
constexpr long kIdleConnections = 256;

void prepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    RaiseOpenFileLimit();
    if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS))
      std::printf("HTTP: libcurl looks host names up synchronously; each lookup holds up its fetch thread\n");
  });
}

std::string_view hostOf(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  return url.substr(start, url.find_first_of("/?#", start) - start);
}

Fetched stoppedOutcome(const Request& request) {
  std::string op = request.method.empty() ? "Get" : request.method.substr(0, 1) + AsciiLower(request.method.substr(1));
  return Fetched{fail(op + " \"" + request.url + "\": stopped"), false};
}

}  // namespace

struct Engine::Loop {
  struct Transfer {
    Request request;
    detail::Exchange exchange;
    std::stop_token cancel;
    std::function<void(Fetched)> done;
    CURL* easy = nullptr;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolved{nullptr, curl_slist_free_all};

    Transfer(Request r, const ClientOptions& options, std::stop_token c, std::function<void(Fetched)> d)
        : request(std::move(r)), exchange(request, options, false), cancel(std::move(c)), done(std::move(d)) {}
  };
  struct Timer {
    std::stop_token cancel;
    std::function<void()> fn;
  };

  CURLM* multi = curl_multi_init();
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<std::size_t> inFlight{0};
  NameLookups lookups{epoll};

  std::mutex mu;  // guards what other threads hand over
  bool stopped = false;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::pair<Clock::time_point, Timer>> incomingTimers;

  // The loop thread's own.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  // Transfers waiting for their name, by lookup: one cancelled meanwhile ends at once, and its
  // lookup's answer finds nothing here.
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> resolving;
  uint64_t lastLookup = 0;
  std::vector<CURL*> spareHandles;
  std::multimap<Clock::time_point, Timer> timers;
  std::optional<Clock::time_point> curlDeadline;
  Clock::time_point nextHousekeeping;

  std::optional<std::stop_callback<std::function<void()>>> onOwnerStop;
  std::jthread thread;  // last: stopped and joined before the rest goes

  Loop() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Loop() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    for (CURL* easy : spareHandles) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    close(wake);
    close(epoll);
  }

  void notify() {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    Loop& loop = *static_cast<Loop*>(self);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(loop.epoll, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &ev);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* self) {
    Loop& loop = *static_cast<Loop*>(self);
    if (timeoutMs < 0) loop.curlDeadline.reset();
    else loop.curlDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  void complete(std::unique_ptr<Transfer> t, Fetched outcome) {
    if (t->easy) spareHandles.push_back(t->easy);
    inFlight.fetch_sub(1);
    t->done(std::move(outcome));
  }

  // Sends the transfer's next request, or completes it when its chain has ended.
  void send(std::unique_ptr<Transfer> t) {
    if (!t->easy) {
      if (!spareHandles.empty()) {
        t->easy = spareHandles.back();
        spareHandles.pop_back();
      } else {
        t->easy = curl_easy_init();
      }
    }
    if (auto outcome = t->exchange.Prepare(t->easy)) {
      Fetched got{std::move(*outcome), t->exchange.couldNotConnect()};
      complete(std::move(t), std::move(got));
      return;
    }
    // The thread's connections serve all its transfers, and the guard checks a connection only
    // when it is opened: one to an operator's endpoint is closed after its transfer, so that
    // no guarded request for the same name is sent over it.
    if (t->request.operatorEndpoint) curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
    // The name is looked up here, on the loop, instead of on a thread of libcurl's own; the
    // guard still checks every address libcurl connects to. A lookup that fails is left to
    // libcurl, which reports it in its own words.
    t->resolved.reset();
    if (auto name = t->exchange.NameToLookUp()) {
      const uint64_t lookup = ++lastLookup;
      resolving.emplace(lookup, std::move(t));
      lookups.Start(name->first, [this, lookup, name = *name](std::vector<std::string> addresses) {
        auto it = resolving.find(lookup);
        if (it == resolving.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        resolving.erase(it);
        if (!addresses.empty()) {
          std::string entry = "+" + name.first + ":" + std::to_string(name.second) + ":";
          for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
          t->resolved.reset(curl_slist_append(nullptr, entry.c_str()));
          curl_easy_setopt(t->easy, CURLOPT_RESOLVE, t->resolved.get());
        }
        start(std::move(t));
      });
      return;
    }
    start(std::move(t));
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* easy = t->easy;
    active.emplace(easy, std::move(t));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(active.size()) + kIdleConnections);
    curl_multi_add_handle(multi, easy);
  }

  void finished(CURL* easy, CURLcode rc) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (auto outcome = t->exchange.Finish(easy, rc)) {
      Fetched got{std::move(*outcome), t->exchange.couldNotConnect()};
      complete(std::move(t), std::move(got));
    } else {
      send(std::move(t));  // the next hop of a redirect
    }
  }

  void abort(CURL* easy) {
    auto it = active.find(easy);
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    Fetched outcome = stoppedOutcome(t->request);
    complete(std::move(t), std::move(outcome));
  }

  void readDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finished(msg->easy_handle, msg->data.result);
    }
  }

  void takeIncoming(bool ending) {
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<std::pair<Clock::time_point, Timer>> newTimers;
    {
      std::lock_guard lock(mu);
      transfers.swap(incoming);
      newTimers.swap(incomingTimers);
    }
    for (auto& t : transfers) {
      if (ending || t->cancel.stop_requested()) {
        Fetched outcome = stoppedOutcome(t->request);
        complete(std::move(t), std::move(outcome));
      } else {
        send(std::move(t));
      }
    }
    for (auto& [at, timer] : newTimers) timers.emplace(ending ? Clock::time_point{} : at, std::move(timer));
  }

  void runTimers(Clock::time_point now) {
    while (!timers.empty() && timers.begin()->first <= now) {
      auto fn = std::move(timers.begin()->second.fn);
      timers.erase(timers.begin());
      fn();
    }
  }

  void housekeeping(Clock::time_point now) {
    nextHousekeeping = now + kHousekeeping;
    std::vector<CURL*> cancelled, paused;
    for (auto& [easy, t] : active) {
      if (t->cancel.stop_requested()) cancelled.push_back(easy);
      else if (t->exchange.PausedForBudget()) paused.push_back(easy);
    }
    for (CURL* easy : cancelled) abort(easy);
    for (auto it = resolving.begin(); it != resolving.end();) {
      if (!it->second->cancel.stop_requested()) {
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> t = std::move(it->second);
      it = resolving.erase(it);
      Fetched outcome = stoppedOutcome(t->request);
      complete(std::move(t), std::move(outcome));
    }
    // Resuming calls the body's callback again, which takes the budget or pauses anew.
    for (CURL* easy : paused) curl_easy_pause(easy, CURLPAUSE_CONT);
    for (auto it = timers.begin(); it != timers.end();) {
      if (!it->second.cancel.stop_requested()) {
        ++it;
        continue;
      }
      auto fn = std::move(it->second.fn);
      it = timers.erase(it);
      fn();
    }
  }

  int waitMs(Clock::time_point now) const {
    Clock::time_point until = nextHousekeeping;
    if (curlDeadline) until = std::min(until, *curlDeadline);
    if (!timers.empty()) until = std::min(until, timers.begin()->first);
    if (const int lookupMs = lookups.WaitMs(); lookupMs >= 0)
      until = std::min(until, now + std::chrono::milliseconds(lookupMs));
    if (until <= now) return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
  }

  void run(std::stop_token stop) {
    epoll_event events[256];
    int running = 0;
    while (!stop.stop_requested()) {
      takeIncoming(false);
      Clock::time_point now = Clock::now();
      const int n = epoll_wait(epoll, events, 256, waitMs(now));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake) {
          uint64_t count = 0;
          (void)!read(wake, &count, sizeof count);
          continue;
        }
        if (lookups.Owns(fd)) {
          lookups.OnEvent(fd, events[i].events);
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, flags, &running);
      }
      now = Clock::now();
      if (curlDeadline && *curlDeadline <= now) {
        curlDeadline.reset();
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      if (lookups.WaitMs() == 0) lookups.OnTimeouts();
      readDone();
      now = Clock::now();
      if (now >= nextHousekeeping) housekeeping(now);
      runTimers(now);
    }
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    takeIncoming(true);
    lookups.CancelAll();  // their transfers join the active ones, which end here
    std::vector<CURL*> all;
    for (auto& entry : active) all.push_back(entry.first);
    for (CURL* easy : all) abort(easy);
    runTimers(Clock::time_point::max());
  }
};

Engine::Engine(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) loops_.push_back(std::make_unique<Loop>());
}

Engine::~Engine() = default;

void Engine::Start(std::stop_token stop) {
  prepareProcess();
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::jthread([l](std::stop_token own) { l->run(own); });
    if (stop.stop_possible()) {
      l->onOwnerStop.emplace(stop, std::function<void()>([l] {
                               l->thread.request_stop();
                               l->notify();
                             }));
    }
  }
}

void Engine::Submit(Request request, ClientOptions options, std::stop_token cancel, std::function<void(Fetched)> done) {
  // One host's requests meet one loop's idle connections.
  Loop& loop = *loops_[std::hash<std::string_view>()(hostOf(request.url)) % loops_.size()];
  auto t = std::make_unique<Loop::Transfer>(std::move(request), options, std::move(cancel), std::move(done));
  {
    std::lock_guard lock(loop.mu);
    if (!loop.stopped) {
      loop.inFlight.fetch_add(1);
      loop.incoming.push_back(std::move(t));
    }
  }
  if (t) {
    Fetched outcome = stoppedOutcome(t->request);
    t->done(std::move(outcome));
    return;
  }
  loop.notify();
}

void Engine::After(Clock::duration delay, std::stop_token cancel, std::function<void()> fn) {
  Loop& loop = *loops_[nextTimerLoop_.fetch_add(1) % loops_.size()];
  {
    std::lock_guard lock(loop.mu);
    if (!loop.stopped) {
      loop.incomingTimers.emplace_back(Clock::now() + delay, Loop::Timer{std::move(cancel), std::move(fn)});
      fn = nullptr;
    }
  }
  if (fn) {
    fn();
    return;
  }
  loop.notify();
}

std::size_t Engine::InFlight() const {
  std::size_t n = 0;
  for (const auto& loop : loops_) n += loop->inFlight.load();
  return n;
}

}  // namespace common::http
