/*
 * Registers the service's metrics in one process-wide registry and hands them out as a struct of
 * references, so code that updates a metric needs no lookup by name. Service() fills that struct
 * through make on its first call, drawing on the registry that Default() creates on demand. Until
 * that first call the registry holds none of these names, so a scrape rendered earlier would not
 * show them.
 */
#include "common/service_metrics.h"

#include <chrono>

namespace common::metrics {

namespace {

// Feed checks take up to four 10-second attempts; statements mostly milliseconds.
const std::vector<double> kCheckBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 40};
// In seconds and ascending, as Histogram requires. A statement of 3 ms is observed as 0.003 and
// counts in the bucket bounded by 0.005; one above 30 lands in the +Inf bucket.
const std::vector<double> kStatementBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10, 30};

ServiceMetrics make(Registry& r) {
  // Registered once, ahead of the struct, because three of its members are children of this one
  // family, told apart by the queue label.
  auto& queues = r.AddGauges("sorvane_queue_depth", "Items waiting in a loop's work queue.", {"queue"});
  // The system clock, since a scrape expects time since the Unix epoch, which a steady clock does
  // not give. The gauge holds whole seconds, so the cast below drops the fraction.
  double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.AddGauge("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.")
      .Set(int64_t(started));
  // Designated initializers must follow the declaration order of ServiceMetrics, and a reference
  // member cannot be left out, so a new metric goes in the same place in both. Families given
  // initial label values show those series as 0 at once; the two without any, for HTTP and PDS
  // replies, gain a series when a code first occurs.
  return ServiceMetrics{
      .livenessChecks = r.AddCounters("sorvane_liveness_checks_total", "Liveness checks of new domains by result.",
                                      {"result"}, {{"live"}, {"dead"}}),
      .hostCrawls = r.AddCounters("sorvane_host_crawls_total", "Host crawls by result.", {"result"},
                                  {{"crawled"}, {"could_not_connect"}}),
      .pagesFetched = r.AddCounters("sorvane_pages_fetched_total", "Pages requested by host crawls, by result.",
                                    {"result"}, {{"ok"}, {"http_error"}, {"error"}}),
      .pageBytes = r.AddCounter("sorvane_page_bytes_total", "Bytes of page bodies read by host crawls."),
      .feedsDiscovered = r.AddCounter("sorvane_feeds_discovered_total", "New feeds stored by host crawls."),
      .feedChecks = r.AddCounters("sorvane_feed_checks_total", "Feed checks by outcome.", {"outcome"},
                                  {{"news"}, {"not_modified"}, {"http_error"}, {"read_error"}, {"unreachable"}}),
      .feedCheckSeconds = r.AddHistogram("sorvane_feed_check_duration_seconds", "Duration of feed checks.", kCheckBounds),
      .feedBytes = r.AddCounter("sorvane_feed_bytes_total", "Bytes of feed bodies read by feed checks."),
      .itemsStored = r.AddCounter("sorvane_items_stored_total", "Items inserted or updated."),
      .posts = r.AddCounters("sorvane_posts_total", "Posts of the publish loop by result.", {"result"},
                             {{"published"}, {"failed"}}),
      .shortLinks = r.AddCounters("sorvane_short_link_requests_total", "Requests on the short-link host by result.",
                                  {"result"}, {{"redirected"}, {"not_found"}}),
      .clicksDropped = r.AddCounter("sorvane_clicks_dropped_total", "Short-link clicks that could not be recorded."),
      .poolInUse = r.AddGauge("sorvane_db_pool_connections_in_use", "Database connections lent out by the pool."),
      .poolWaiting = r.AddGauge("sorvane_db_pool_waiting", "Callers waiting for a free database connection."),
      .dbStatementSeconds = r.AddHistogram("sorvane_db_statement_duration_seconds",
                                           "Duration of database statements.", kStatementBounds),
      .dbStatementErrors = r.AddCounter("sorvane_db_statement_errors_total", "Database statements that failed."),
      .crawlQueue = queues.With({"crawl"}),
      .checkQueue = queues.With({"check"}),
      .requestsInFlight = r.AddGauge("sorvane_http_requests_in_flight", "HTTP requests being answered."),
      .httpResponses = r.AddCounters("sorvane_http_responses_total", "HTTP replies by route pattern and status code.",
                                     {"route", "code"}),
      .publishQueue = queues.With({"publish"}),
      .pdsResponses = r.AddCounters("sorvane_pds_responses_total",
                                    "Answers of the PDS to XRPC calls by status code (none: no answer).", {"code"}),
  };
}

}  // namespace

Registry& Default() {
  static Registry registry;
  return registry;
}

ServiceMetrics& Service() {
  // Initialised once even under concurrent first calls, so each name is registered a single time.
  static ServiceMetrics metrics = make(Default());
  return metrics;
}

}  // namespace common::metrics
