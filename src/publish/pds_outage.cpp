#include "publish/pds_outage.h"

#include <algorithm>

namespace publish {

bool isPdsFailure(const common::Error& error) {
  using common::ErrorKind;
  return error.kind == ErrorKind::Transport || error.kind == ErrorKind::Timeout || error.status >= 500;
}

bool isItemRefusal(const common::Error& error) {
  return error.status == 400 && (error.code == "InvalidRecord" || error.code == "InvalidRequest");
}

std::chrono::milliseconds PdsOutage::Failed(std::chrono::steady_clock::time_point now) {
  std::chrono::milliseconds wait = first;
  for (int doubled = 0; doubled < failures && wait < most; ++doubled) wait *= 2;
  wait = std::min(wait, most);
  ++failures;
  until = now + wait;
  return wait;
}

bool PdsOutage::Answered() {
  const bool wasFailing = failures > 0;
  failures = 0;
  until = {};
  return wasFailing;
}

}  // namespace publish
