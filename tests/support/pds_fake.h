#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace support {

// A stand-in PDS on a local port: each XRPC method answers from a script, and every
// request (method, path, query, headers, body) is recorded. A method without a script
// answers 501 MethodNotImplemented, as a PDS does.
class PdsFake {
 public:
  PdsFake();

  // "http://127.0.0.1:<port>": the pdsHost of a Publisher.
  std::string url() const;

  // The replies of one method, in order; the last one repeats.
  void script(std::string_view methodId, std::vector<Reply> replies);
  void reply(std::string_view methodId, int status, std::string body);
  // Full control, e.g. to answer by the request's body.
  void answer(std::string_view methodId, Handler handler);

  std::vector<ServedRequest> requests() const;
  std::vector<ServedRequest> calls(std::string_view methodId) const;
  // Forgets the scripts and the recorded requests.
  void reset();

 private:
  void route();

  mutable std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
  HttpServer server_;
};

// A JSON reply as an XRPC server sends it.
Reply JsonReply(int status, std::string body);

}  // namespace support
