#include "auth/sign_in_log.h"

#include <cstdio>
#include <string>

#include "http/http_reply.h"

namespace auth {

void logSignIn(std::string_view text) {
  std::string line = "OAuth: ";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      line += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
    line += escaped;
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void refuseSignIn(common::Response& res, int status, std::string_view reply, std::string_view why) {
  logSignIn(why);
  common::httpError(res, status, reply);
}

}  // namespace auth
