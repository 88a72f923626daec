/*
 * Holds one domains row in memory, its host kept apart from its TLD; FullHost joins the two again
 * whenever the whole name is needed.
 */
#pragma once

#include <string>

#include "common/time.h"
#include "urls/host.h"

namespace common::json {
class Writer;
}

namespace domains {

struct Domain {
  std::string Host{};
  std::string Status{};
  common::Time CrawledAt{};
  int FeedsFound = 0;
  std::string LastError{};
  std::string TLD{};
  int MissCount = 0;

  std::string FullHost() const { return urls::fullHost(Host, TLD); }
};

void writeJson(common::json::Writer& w, const Domain& d);

}  // namespace domains
