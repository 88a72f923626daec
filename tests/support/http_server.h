#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the local server received it.
struct ServedRequest {
  std::string host;    // the Host field without port, lower case
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // after "?", empty when there is none
  HeaderList headers;
  std::string body;
  int remotePort = 0;  // requests that share a connection share the port

  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
};

using Handler = std::function<void(const ServedRequest&, Reply&)>;

// The name of a Host field, lower case: "Site.test:8080" → "site.test", "[::1]:80" → "::1".
std::string HostName(std::string_view hostField);

// A certificate authority made at test time: an EC P-256 key and a self-signed certificate,
// written as PEM for the service's HTTP_CA_FILE. It signs a certificate for whatever host
// name a client asks for.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA of this test process, whose file stays until the process ends.
  static const TestCa& Shared();

  const std::filesystem::path& certFile() const;
  // Makes a server's OpenSSL context present this CA's certificate for each name asked for.
  void Serve(ssl_ctx_st& context) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A local web server on 127.0.0.1 (or another local IPv4 address) and a port the system picks. Requests are routed by the
// Host field's name, so one server can stand in for many sites reached through connect-to
// rules; over HTTPS it presents a certificate for each name the client asks for, signed by
// the given CA. Every request is recorded. Handlers run on the server's threads, one per
// connection; the destructor stops the server and waits for them.
class HttpServer {
 public:
  HttpServer();                             // plain HTTP
  explicit HttpServer(std::string address);  // plain HTTP on another address, e.g. "127.0.0.2"
  explicit HttpServer(const TestCa& ca);    // HTTPS
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  bool https() const;
  // "http://<address>:<port>" followed by the path.
  std::string url(std::string_view path = "/") const;
  // The connect-to rule that sends every request for the scheme's default port here:
  // ":80:<address>:<port>" or ":443:<address>:<port>".
  std::string connectTo() const;

  // Handlers are tried in this order: host, method and exact path (a GET handler also
  // answers HEAD), then the host's catch-all, then the fallback; without one the reply is 404.
  void on(std::string_view host, std::string_view method, std::string_view path, Handler handler);
  void onHost(std::string_view host, Handler handler);
  void onOther(Handler handler);

  std::vector<ServedRequest> requests() const;
  // Forgets all handlers and recorded requests.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
