#pragma once

#include <chrono>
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

// Reads the list (plain or gzip) from its first line and stores the hosts it does not know
// yet in batches of 100, sleeping `pause` after each batch so the crawl and check loops keep
// the pool. Returns when the file ends, reading fails or a stop is asked for (between batches);
// at the end, says how many domains it read and how many lines held no host.
void importDomains(core::Crawler& c, const std::string& fileName, std::chrono::milliseconds pause,
                   std::stop_token stop);

// The import's junk rule: host names without a dot or starting with a digit or with a
// letter and "-" are skipped, except the service's own hosts.
bool shouldAutoSkipDomain(std::string_view host);

}  // namespace domains
