#pragma once

#include <chrono>
#include <string>
#include <vector>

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
// the pool. Returns when the file ends or reading fails.
void importDomains(core::Crawler& c, const std::string& fileName, std::chrono::milliseconds pause);

}  // namespace domains
