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

// The one place that decides when the service may send a request to a site: at most a few
// requests in flight per host and a minimum gap between their starts, apart for host
// crawls and for feed checks, and a stop for hosts that asked for a pause (429, 503).
namespace polite {

enum class HostUse { Crawl, Check };

struct HostLimits {
  int crawlConnections = 1;                  // CRAWL_HOST_CONNECTIONS
  int checkConnections = 2;                  // CHECK_HOST_CONNECTIONS
  std::chrono::milliseconds crawlGap{1000};  // CRAWL_HOST_DELAY_MS
  std::chrono::milliseconds checkGap{250};   // CHECK_HOST_DELAY_MS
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
  struct Lane {
    int inFlight = 0;
    Clock::time_point nextStart;  // the earliest start of the next request; starts are booked ahead
  };
  struct Host {
    Lane crawl;
    Lane check;
    Clock::time_point pausedUntil;
    Lane& lane(HostUse use) { return use == HostUse::Crawl ? crawl : check; }
  };

  int connections(HostUse use) const;
  Clock::duration gapFor(HostUse use, Clock::duration extra) const;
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
