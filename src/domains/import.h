#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace common {
class Tasks;
}
namespace core {
struct Crawler;
}

// Filling the domains table from the host-graph vertices list and the seed hosts.
namespace domains {

// Adds the hosts with status pass, leaving hosts already known as they are. Not counted
// in domainsImported.
void ImportTestDomains(core::Crawler& c, const std::vector<std::string>& hosts);

// How fast the import goes: batches of `batch` entries, each stored in one statement, while
// fewer than `leadDomains` imported domains wait for their first check; with that many the
// import looks again every `recheck`, so it keeps a bounded lead ahead of the crawl.
struct ImportPace {
  std::size_t batch = 10000;
  int64_t leadDomains = 100000;
  std::chrono::milliseconds recheck{1000};
};

// Reads the list (plain or gzip) from its first line and stores the hosts it does not know
// yet, at `pace`. A batch holds one pool connection while it is stored, and none while the
// import waits. Returns when the file ends, reading fails or a stop is asked for (between
// batches); at the end, says how many domains it read and how many lines held no host.
void importDomains(core::Crawler& c, const std::string& fileName, const ImportPace& pace, std::stop_token stop);

// The import's junk rule: host names without a dot or starting with a digit or with a
// letter and "-" are skipped, except the service's own hosts.
bool shouldAutoSkipDomain(std::string_view host);

}  // namespace domains
