/*
 * Keeps metrics under their names and renders them in the Prometheus text format. The Add methods
 * create an entry through add, choose the kind of metric it holds and hand back a reference,
 * through which the caller then updates the metric directly. Render walks the entries under the
 * registry's lock and writes the help and type lines of each, followed by its samples. Histograms
 * count each observation in one bucket only and are summed up into cumulative buckets when
 * rendered.
 */
#include "common/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

namespace common::metrics {

// One bucket more than there are bounds: the last takes the values above every bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) {
  // Finds the first bound not below the value, so a bound belongs to its own bucket: with bounds 1
  // and 5, the value 1 goes to bucket 0, 3 to bucket 1 and 9 to bucket 2. The bounds must be in
  // ascending order.
  size_t i = size_t(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // The three updates are atomic one by one but not together, so a render in between may see the
  // new bucket count with the old sum.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

struct Registry::Entry {
  std::string help;
  std::string type;
  // The Add methods return references into this variant, or to the histogram it owns, so the
  // metric must stay in place while callers use them.
  std::variant<Counter, Gauge, std::unique_ptr<Histogram>, Family<Counter>, Family<Gauge>> metric;
};

namespace {

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// Help text escapes backslash and line feed; label values also the double quote.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' && quote) {
      out += "\\\"";
    } else {
      out += ch;
    }
  }
  return out;
}

// `{a="x",b="y"}` with an extra pair at the end when given; empty without any pair.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  // While out is empty no pair has been written, which decides between the opening brace and a
  // comma. There must be a value for every name. The extra value is not escaped; the only one
  // passed is a bucket bound.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (out.empty() ? "{" : ",") + names[i] + "=\"" + escaped(values[i], true) + "\"";
  if (!extraName.empty()) out += (out.empty() ? "{" : ",") + std::string(extraName) + "=\"" + std::string(extraValue) + "\"";
  if (!out.empty()) out += "}";
  return out;
}

void writeHistogram(std::string& out, const std::string& name, const std::vector<std::string>& names,
                    const std::vector<std::string>& values, const Histogram& h) {
  // Turns the separate counts into the running totals the format asks for: counts of 2, 3 and 1
  // are written as 2, 5 and 6, the last under "+Inf".
  uint64_t cumulative = 0;
  const auto& bounds = h.bounds();
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += h.bucket(i);
    std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
    out += name + "_bucket" + labelText(names, values, "le", le) + " " + std::to_string(cumulative) + "\n";
  }
  // The count is the +Inf bucket's, so a scrape never shows them apart.
  out += name + "_sum" + labelText(names, values) + " " + number(h.Sum()) + "\n";
  out += name + "_count" + labelText(names, values) + " " + std::to_string(cumulative) + "\n";
}

}  // namespace

// Defined here, where Entry is complete, because destroying the entries needs its full type.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry& Registry::add(std::string name, std::string help, std::string type) {
  auto entry = std::make_unique<Entry>();
  entry->help = std::move(help);
  entry->type = std::move(type);
  std::lock_guard lock(mu_);
  // A name added again replaces its entry and destroys the earlier metric, so references to that
  // one must no longer be used.
  auto& slot = entries_[std::move(name)];
  slot = std::move(entry);
  return *slot;
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  return add(std::move(name), std::move(help), "counter").metric.emplace<Counter>();
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  return add(std::move(name), std::move(help), "gauge").metric.emplace<Gauge>();
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
  auto& slot = add(std::move(name), std::move(help), "histogram").metric.emplace<std::unique_ptr<Histogram>>();
  slot = std::make_unique<Histogram>(std::move(bounds));
  return *slot;
}

Family<Counter>& Registry::AddCounters(std::string name, std::string help, std::vector<std::string> labelNames,
                                       std::vector<std::vector<std::string_view>> initial) {
  auto& family = add(std::move(name), std::move(help), "counter").metric.emplace<Family<Counter>>(std::move(labelNames));
  // Called for its effect on the family alone; the result is dropped.
  for (auto& values : initial) family.With(std::move(values));
  return family;
}

Family<Gauge>& Registry::AddGauges(std::string name, std::string help, std::vector<std::string> labelNames,
                                   std::vector<std::vector<std::string_view>> initial) {
  auto& family = add(std::move(name), std::move(help), "gauge").metric.emplace<Family<Gauge>>(std::move(labelNames));
  for (auto& values : initial) family.With(std::move(values));
  return family;
}

std::string Registry::Render() const {
  std::string out;
  // Keeps add from changing the map during the walk; Observe does not take this lock, so
  // histograms may move on meanwhile.
  std::lock_guard lock(mu_);
  for (const auto& [name, entry] : entries_) {
    out += "# HELP " + name + " " + escaped(entry->help, false) + "\n";
    out += "# TYPE " + name + " " + entry->type + "\n";
    std::visit(
        [&](const auto& metric) {
          using M = std::decay_t<decltype(metric)>;
          if constexpr (std::is_same_v<M, Counter> || std::is_same_v<M, Gauge>) {
            out += name + " " + std::to_string(metric.Value()) + "\n";
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Histogram>>) {
            // Without label names the bucket lines carry only "le", and the sum and count lines
            // have no braces.
            writeHistogram(out, name, {}, {}, *metric);
          } else {
            metric.forEach([&](const std::vector<std::string>& values, const auto& child) {
              out += name + labelText(metric.labelNames(), values) + " " + std::to_string(child.Value()) + "\n";
            });
          }
        },
        entry->metric);
  }
  return out;
}

}  // namespace common::metrics
