#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_engine.h"
#include "common/task.h"

// The one place that decides when the service may send a request to a site: one budget per
// host for every loop together (a few requests in flight and a least gap between their
// starts) and a stop for hosts that asked for a pause (429, 503).
namespace polite {

// Who asks. The crawl (robots.txt, liveness, pages) takes at most all places but one, so a
// host crawl never keeps the feed checks, manual checks and pictures of a site waiting;
// those take any free place.
enum class HostUse { Crawl, Check, Picture };

struct HostLimits {
  int connections = 2;                 // HOST_CONNECTIONS: requests in flight, all uses together
  std::chrono::milliseconds gap{250};  // HOST_DELAY_MS: least time between two starts
  // A host with nothing in flight and nothing planned for this long is forgotten.
  std::chrono::milliseconds forgetAfter{std::chrono::minutes(5)};

  static HostLimits FromSettings();
};

// The key of a URL's site: its host in lower case without a leading "www.", and the port
// when one is written ("example.com", "example.com:8080"); empty when it has no host.
std::string siteKey(std::string_view url);

class HostGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Leave to be in flight at one host; the place is given back when it is destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class HostGate;
    Permit(HostGate* gate, std::string key, HostUse use) : gate_(gate), key_(std::move(key)), use_(use) {}
    HostGate* gate_ = nullptr;
    std::string key_;
    HostUse use_ = HostUse::Crawl;
  };

  explicit HostGate(HostLimits limits = HostLimits::FromSettings());

  // Leave within `maxWait` (the next free start is booked and waited for), or how long to come
  // back after. A host whose places are all taken is not waited for.
  std::expected<Permit, Clock::duration> TryEnter(std::string_view url, HostUse use, Clock::duration maxWait = {});
  // TryEnter in two steps for a caller that must not sleep: Book takes the next start within
  // `maxWait` and gives its time, Claim takes the place once that time has come.
  std::expected<Clock::time_point, Clock::duration> Book(std::string_view url, HostUse use, Clock::duration maxWait);
  std::expected<Permit, Clock::duration> Claim(std::string_view url, HostUse use);
  // Leave now, or how long to wait before asking again: for the pages of one host crawl and
  // for checks a person asked for, who wait their turn (see WaitForTurn). A stop the host
  // asked for is the caller's to respect (see PausedFor). `gap` raises the minimum gap for
  // this request (a robots.txt Crawl-delay).
  std::expected<Permit, Clock::duration> EnterNow(std::string_view url, HostUse use, Clock::duration gap = {});
  // EnterNow until it gives leave, on the calling thread.
  Permit Enter(std::string_view url, HostUse use, Clock::duration gap = {});

  // Nothing is let through TryEnter for the URL's host before `until`.
  void Pause(std::string_view url, Clock::time_point until);
  // How much of such a stop is left; zero when none.
  Clock::duration PausedFor(std::string_view url);

  std::size_t HostsRemembered();

 private:
  struct Host {
    int inFlight = 0;       // every use
    int crawlInFlight = 0;  // of them, the crawl's
    Clock::time_point nextStart;  // the earliest start of the next request; starts are booked ahead
    Clock::time_point pausedUntil;
  };

  bool hasRoom(const Host& host, HostUse use) const;
  static void take(Host& host, HostUse use);
  Clock::duration gapFor(Clock::duration extra) const;
  void forgetIdle(Clock::time_point now);
  void release(const std::string& key, HostUse use);

  const HostLimits limits_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::unordered_map<std::string, Host> hosts_;
  Clock::time_point nextSweep_;
};

// Waits, without a thread, until EnterNow gives leave; an empty permit once the task is stopped.
common::Task<HostGate::Permit> WaitForTurn(HostGate& gate, common::http::Engine& engine, std::string url, HostUse use,
                                           HostGate::Clock::duration gap = {});

}  // namespace polite
