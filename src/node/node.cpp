/*
 * Gives a node its lease from the settings and a default name such as "myhost:4242".
 */
#include "node/node.h"

#include <unistd.h>

#include "common/settings.h"

namespace core {

Node::Node() : claimLease(common::Settings::Get().claimLease) {}

std::string Node::DefaultName() {
  char host[256] = {};
  // The last byte stays zero, so a host name cut to fit is still terminated.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(getpid());
}

}  // namespace core
