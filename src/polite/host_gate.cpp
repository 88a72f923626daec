/*
 * Spaces out requests per site with a map, guarded by one mutex, from site key to the requests in
 * flight, the next allowed start and a pause deadline. TryEnter books a start, sleeps without the
 * lock and then claims a place; EnterNow checks and takes both in one step, and Enter and
 * WaitForTurn repeat it until it succeeds. Success yields a move-only Permit whose destruction
 * calls release, which lowers the counts and wakes threads waiting in Enter. Book and Claim honour
 * the pause deadline, while EnterNow does not look at it.
 */
#include "polite/host_gate.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/settings.h"
#include "common/text.h"
#include "urls/url_parts.h"

namespace polite {

namespace {
// How soon a caller of EnterNow asks again when every place of the host is taken.
constexpr std::chrono::milliseconds kFullHostRetry{100};
}  // namespace


HostLimits HostLimits::FromSettings() {
  const common::Settings& s = common::Settings::Get();
  HostLimits limits;
  limits.connections = s.hostConnections;
  limits.gap = s.hostDelay;
  return limits;
}

std::string siteKey(std::string_view url) {
  const urls::UrlParts parts = urls::parseUrl(url);
  std::string key = common::AsciiLower(parts.host);
  if (key.starts_with("www.")) key.erase(0, 4);
  if (!key.empty() && !parts.port.empty()) key += ":" + parts.port;
  return key;
}

HostGate::Permit::Permit(Permit&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)), use_(other.use_) {}

// Gives back the place held so far before taking over the other. Without the self check a
// self-move would release the place yet keep gate_, and the destructor would release it again.
HostGate::Permit& HostGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->release(key_, use_);
    gate_ = std::exchange(other.gate_, nullptr);
    key_ = std::move(other.key_);
    use_ = other.use_;
  }
  return *this;
}

// Default and moved-from permits have a null gate_ and release nothing. The pointer is not owning,
// so the gate must outlive its permits.
HostGate::Permit::~Permit() {
  if (gate_) gate_->release(key_, use_);
}

HostGate::HostGate(HostLimits limits) : limits_(limits) {}

// A limit of zero or less still leaves one place. With 2 places the crawl may hold 1, with 5 it
// may hold 4; with a single place the crawl may use it too.
bool HostGate::hasRoom(const Host& host, HostUse use) const {
  const int places = std::max(1, limits_.connections);
  if (host.inFlight >= places) return false;
  return use != HostUse::Crawl || host.crawlInFlight < std::max(1, places - 1);
}

void HostGate::take(Host& host, HostUse use) {
  host.inFlight += 1;
  if (use == HostUse::Crawl) host.crawlInFlight += 1;
}

HostGate::Clock::duration HostGate::gapFor(Clock::duration extra) const {
  return std::max<Clock::duration>(limits_.gap, extra);
}

// Reserves a start time, not a place, and changes no time when it refuses. With a 250 ms gap and
// nextStart 100 ms ahead, a maxWait of 50 ms is refused with 100 ms; a maxWait of 200 ms books
// that start and moves nextStart to 350 ms ahead.
std::expected<HostGate::Clock::time_point, HostGate::Clock::duration> HostGate::Book(std::string_view url, HostUse use,
                                                                                    Clock::duration maxWait) {
  const std::string key = siteKey(url);
  const auto gap = gapFor({});
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // The sweep must come before the lookup, since erasing the entry afterwards would leave the
  // reference dangling.
  forgetIdle(now);
  Host& host = hosts_[key];
  if (host.pausedUntil > now) return std::unexpected(host.pausedUntil - now);
  if (!hasRoom(host, use)) return std::unexpected(gap);
  const auto start = std::max(now, host.nextStart);
  if (start - now > maxWait) return std::unexpected(start - now);
  host.nextStart = start + gap;  // booked: later callers start after it
  return start;
}

// Does not check nextStart, so the caller must have waited for the time Book gave. Pause and room
// are tested again because the lock was free in between.
std::expected<HostGate::Permit, HostGate::Clock::duration> HostGate::Claim(std::string_view url, HostUse use) {
  std::string key = siteKey(url);
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // The map may have changed since the booking.
  Host& host = hosts_[key];
  if (host.pausedUntil > now) return std::unexpected(host.pausedUntil - now);
  if (!hasRoom(host, use)) return std::unexpected(gapFor({}));
  take(host, use);
  return Permit(this, std::move(key), use);
}

std::expected<HostGate::Permit, HostGate::Clock::duration> HostGate::TryEnter(std::string_view url, HostUse use,
                                                                          Clock::duration maxWait) {
  auto start = Book(url, use, maxWait);
  if (!start) return std::unexpected(start.error());
  // Slept without the lock, so other callers can go on. Claim may still refuse afterwards, and the
  // booked start is then spent.
  std::this_thread::sleep_until(*start);
  return Claim(url, use);
}

std::expected<HostGate::Permit, HostGate::Clock::duration> HostGate::EnterNow(std::string_view url, HostUse use,
                                                                          Clock::duration extraGap) {
  std::string key = siteKey(url);
  const auto gap = gapFor(extraGap);
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  forgetIdle(now);
  Host& host = hosts_[key];
  if (hasRoom(host, use) && host.nextStart <= now) {
    take(host, use);
    // The extra gap delays whoever starts next at this host: with a limit of 250 ms and an extra
    // of 1 s, the next start is 1 s away for every use.
    host.nextStart = now + gap;
    return Permit(this, std::move(key), use);
  }
  // All places taken: one frees when a request ends, which is not announced; ask again soon.
  if (!hasRoom(host, use)) return std::unexpected(std::max<Clock::duration>(host.nextStart - now, kFullHostRetry));
  return std::unexpected(host.nextStart - now);  // the start after the gap
}

// One condition variable serves every host, so a wake-up may concern another site and the loop
// simply asks again. The timeout also covers a release that happened before this thread began to
// wait.
HostGate::Permit HostGate::Enter(std::string_view url, HostUse use, Clock::duration gap) {
  for (;;) {
    auto permit = EnterNow(url, use, gap);
    if (permit) return std::move(*permit);
    std::unique_lock lock(mu_);
    freed_.wait_for(lock, permit.error());
  }
}

// The url is taken by value so that the coroutine keeps its own copy across suspensions; gate and
// engine are references and must outlive the task. A stop is looked at only after a refusal, so a
// turn that is free at once is still granted.
common::Task<HostGate::Permit> WaitForTurn(HostGate& gate, common::http::Engine& engine, std::string url, HostUse use,
                                           HostGate::Clock::duration gap) {
  const std::stop_token stop = co_await common::ThisStop{};
  for (;;) {
    auto permit = gate.EnterNow(url, use, gap);
    if (permit) co_return std::move(*permit);
    if (stop.stop_requested()) co_return HostGate::Permit{};
    co_await common::http::Pause(engine, permit.error());
  }
}

void HostGate::release(const std::string& key, HostUse use) {
  {
    std::lock_guard lock(mu_);
    if (auto it = hosts_.find(key); it != hosts_.end()) {
      it->second.inFlight -= 1;
      if (use == HostUse::Crawl) it->second.crawlInFlight -= 1;
    }
  }
  // All waiters are woken, because a single notification could go to a thread waiting for a
  // different host.
  freed_.notify_all();
}

void HostGate::Pause(std::string_view url, Clock::time_point until) {
  std::lock_guard lock(mu_);
  Host& host = hosts_[siteKey(url)];
  // A later call with an earlier time does not shorten a pause already set.
  host.pausedUntil = std::max(host.pausedUntil, until);
}

HostGate::Clock::duration HostGate::PausedFor(std::string_view url) {
  std::string key = siteKey(url);
  std::lock_guard lock(mu_);
  // Uses find, so asking about an unknown host does not add it to the map.
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return {};
  return std::max<Clock::duration>(Clock::duration{}, it->second.pausedUntil - Clock::now());
}

std::size_t HostGate::HostsRemembered() {
  std::lock_guard lock(mu_);
  forgetIdle(Clock::now());
  return hosts_.size();
}

// Once a minute, under the lock: the map holds only hosts that are busy or were lately.
void HostGate::forgetIdle(Clock::time_point now) {
  if (now < nextSweep_) return;
  // A forgetAfter below a minute shortens the sweep interval too: 10 s means a sweep at most every
  // 10 s.
  nextSweep_ = now + std::min<Clock::duration>(limits_.forgetAfter, std::chrono::minutes(1));
  const auto before = now - limits_.forgetAfter;
  std::erase_if(hosts_, [before](const auto& entry) {
    const Host& h = entry.second;
    // Both times must lie in the past, so a booked start or a running pause keeps its entry even
    // with nothing in flight.
    return h.inFlight == 0 && h.nextStart < before && h.pausedUntil < before;
  });
}

}  // namespace polite
