#include "web/listener.h"

namespace web {

void serveWith(httplib::Server& server, const Router& router) {
  server.set_read_timeout(kReadTimeout);
  server.set_write_timeout(kWriteTimeout);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_payload_max_length(kMaxRequestBody);
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // Address reuse only: the library would also set SO_REUSEPORT, which lets a second process
  // share the port unnoticed instead of failing to listen.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_pre_routing_handler([&router](const common::Request& req, common::Response& res) {
    // The library cuts every reply by the request's Range header after the handler ran; only
    // the file server answers ranges, reading the header itself, so the parsed ranges go. The
    // request object is the library's own mutable one, handed over as const.
    const_cast<common::Request&>(req).ranges.clear();
    router.dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace web
