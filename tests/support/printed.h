#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace support {

// What `body` printed to standard output, without the indented lines that the database's
// start-up ANALYZE prints from its own task at any moment.
template <class F>
std::string printedBy(F&& body) {
  ::testing::internal::CaptureStdout();
  std::forward<F>(body)();
  std::string all = ::testing::internal::GetCapturedStdout();
  std::string out;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    end = end == std::string::npos ? all.size() : end + 1;
    if (all.compare(start, 2, "  ") != 0) out.append(all, start, end - start);
    start = end;
  }
  return out;
}

}  // namespace support
