#pragma once

#include <map>
#include <string>
#include <string_view>

// One HTTP request and its reply as the service's handlers see them, independent of the
// listener that parsed the request and sends the reply.
namespace common {

// Header names compare without regard to ASCII case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded, without the query
  Headers headers;
  Params params;  // decoded query parameters, in their order
  std::string body;  // as received, within the listener's limit
  std::string remote_addr;
  int remote_port = -1;

  bool has_header(std::string_view key) const;
  // The `id`-th value of a header, "" when there is none.
  std::string get_header_value(std::string_view key, std::size_t id = 0) const;
  std::size_t get_header_value_count(std::string_view key) const;
  bool has_param(std::string_view key) const;
  // The `id`-th value of a query parameter, "" when there is none.
  std::string get_param_value(std::string_view key, std::size_t id = 0) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  bool has_header(std::string_view key) const;
  std::string get_header_value(std::string_view key) const;
  // Adds a value; a header set twice goes out twice (Set-Cookie).
  void set_header(std::string_view key, std::string_view value);
  // Sets the one value of a header.
  void replace_header(std::string_view key, std::string_view value);
  // The body and its Content-Type, replacing an earlier one.
  void set_content(std::string content, std::string_view contentType);
  // The status and the Location header, replacing an earlier one.
  void set_redirect(std::string_view location, int status = 302);
};

}  // namespace common
