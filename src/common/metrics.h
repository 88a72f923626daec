#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// Counters, gauges and histograms for a Prometheus scrape, in its text exposition format.
// Updates are lock-free atomics (a labelled child is found under a shared lock), so hooks
// can sit in the hot paths of the loops and the web server.
namespace common::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into buckets of fixed upper bounds (ascending), plus their sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Per bucket (the last one is +Inf), not cumulative.
  uint64_t bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Observes the seconds from its construction to its end.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { h_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& h_;
  std::chrono::steady_clock::time_point start_;
};

// One metric name with labels: a child per combination of label values, made on first use.
// Callers pass values from small fixed sets only (an outcome, a route pattern, a status
// code), never a host or a URL, so the number of series stays bounded.
template <class M>
class Family {
 public:
  explicit Family(std::vector<std::string> labelNames) : labelNames_(std::move(labelNames)) {}

  // The child of these label values, in the order of the label names.
  M& With(std::vector<std::string_view> values) {
    std::vector<std::string> key(values.begin(), values.end());
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto& child = children_[key];
    if (!child) child = std::make_unique<M>();
    return *child;
  }

  const std::vector<std::string>& labelNames() const { return labelNames_; }
  template <class F>
  void forEach(F&& visit) const {
    std::shared_lock lock(mu_);
    for (const auto& [values, child] : children_) visit(values, *child);
  }

 private:
  std::vector<std::string> labelNames_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

// The metrics of a process by name; references handed out stay valid as long as it lives.
class Registry {
 public:
  Registry();
  ~Registry();
  Counter& AddCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  // `initial` lists label value combinations shown (as 0) before their first update.
  Family<Counter>& AddCounters(std::string name, std::string help, std::vector<std::string> labelNames,
                               std::vector<std::vector<std::string_view>> initial = {});
  Family<Gauge>& AddGauges(std::string name, std::string help, std::vector<std::string> labelNames,
                           std::vector<std::vector<std::string_view>> initial = {});

  // Every metric in the text exposition format (version 0.0.4), sorted by name.
  std::string Render() const;

 private:
  struct Entry;
  Entry& add(std::string name, std::string help, std::string type);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// The content type of a scrape's reply.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace common::metrics
