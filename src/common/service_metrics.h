#pragma once

#include "common/metrics.h"

namespace common::metrics {

// The service's metrics, each updated by one line where its outcome is known. Label values
// are the fixed sets named here (the HTTP route is a pattern of the route table).
struct ServiceMetrics {
  Family<Counter>& livenessChecks;     // sorvane_liveness_checks_total{result="live|dead"}
  Family<Counter>& hostCrawls;         // sorvane_host_crawls_total{result="crawled|could_not_connect"}
  Family<Counter>& pagesFetched;       // sorvane_pages_fetched_total{result="ok|http_error|error"}
  Counter& pageBytes;                  // sorvane_page_bytes_total: bodies of pages read with status 200
  Counter& feedsDiscovered;            // sorvane_feeds_discovered_total: new feeds stored by crawls
  Family<Counter>& feedChecks;         // sorvane_feed_checks_total{outcome="news|not_modified|http_error|read_error|unreachable"}
  Histogram& feedCheckSeconds;         // sorvane_feed_check_duration_seconds
  Counter& feedBytes;                  // sorvane_feed_bytes_total: bodies of feeds read by checks
  Counter& itemsStored;                // sorvane_items_stored_total: items inserted or updated
  Family<Counter>& posts;              // sorvane_posts_total{result="published|failed"}
  Family<Counter>& shortLinks;         // sorvane_short_link_requests_total{result="redirected|not_found"}
  Counter& clicksDropped;              // sorvane_clicks_dropped_total: clicks that could not be recorded
  Gauge& poolInUse;                    // sorvane_db_pool_connections_in_use
  Gauge& poolWaiting;                  // sorvane_db_pool_waiting: borrowers waiting for a connection
  Histogram& dbStatementSeconds;       // sorvane_db_statement_duration_seconds
  Counter& dbStatementErrors;          // sorvane_db_statement_errors_total
  Gauge& crawlQueue;                   // sorvane_queue_depth{queue="crawl"}
  Gauge& checkQueue;                   // sorvane_queue_depth{queue="check"}
  Gauge& requestsInFlight;             // sorvane_http_requests_in_flight
  Family<Counter>& httpResponses;      // sorvane_http_responses_total{route,code}
  // Over time, for the dashboards.
  Gauge& publishQueue;                 // sorvane_queue_depth{queue="publish"}: waiting items, set by the statistics node
  Family<Counter>& pdsResponses;       // sorvane_pds_responses_total{code="200|…|none"}: XRPC answers of the PDS
};

// The process's registry and the service's metrics in it.
Registry& Default();
ServiceMetrics& Service();

}  // namespace common::metrics
