#include "net/http_client.h"
#include "net/http_exchange.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "net/destination_guard.h"
#include "net/inflate.h"
#include "common/settings.h"
#include "common/text.h"

namespace common::http {

namespace {

using Clock = std::chrono::steady_clock;

const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (common::EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

void setHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return common::EqualsIgnoreCase(field.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The reason phrases of the registered status codes, for status lines that carry none (HTTP/2).
std::string_view standardReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Process-wide state, set up on first use: libcurl itself, the connect-to rules, the
// addresses the guard lets through, and one store of trusted certificates (the system bundle plus the extra CA of the deployment
// settings) that every TLS connection of every thread shares. Left to itself, libcurl parses
// the bundle into each thread's handle: with some two hundred request threads that is well
// over a hundred megabytes of identical certificates.
struct Transport {
  curl_slist* connectTo = nullptr;
  std::vector<AddressRange> allowed;
  X509_STORE* trust = nullptr;
  // HTTP_CA_FILE is set but yields no certificate, or HTTP_ALLOW_ADDRESSES holds something else
  // than addresses: no request is sent then.
  std::string settingError;
};

// The CA bundle libcurl was built to use.
std::string systemBundle() {
  CURL* curl = curl_easy_init();
  char* path = nullptr;
  std::string bundle;
  if (curl && curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK && path) bundle = path;
  curl_easy_cleanup(curl);
  return bundle;
}

Transport loadTransport() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Transport t;
  const Settings& settings = Settings::Get();
  for (const std::string& rule : settings.httpConnectTo) t.connectTo = curl_slist_append(t.connectTo, rule.c_str());
  for (const std::string& entry : settings.httpAllowAddresses) {
    if (auto range = AddressRange::FromText(entry)) t.allowed.push_back(*range);
    else t.settingError = "HTTP_ALLOW_ADDRESSES: \"" + entry + "\" is no address or range";
  }
  t.trust = X509_STORE_new();
  const std::string bundle = systemBundle();
  if (bundle.empty() || X509_STORE_load_file(t.trust, bundle.c_str()) != 1) X509_STORE_set_default_paths(t.trust);
  if (!settings.httpCaFile.empty()) {
    int added = 0;
    if (BIO* in = BIO_new_file(settings.httpCaFile.c_str(), "r")) {
      while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(t.trust, cert);
        X509_free(cert);
      }
      BIO_free(in);
    }
    if (added == 0) t.settingError = "HTTP_CA_FILE " + settings.httpCaFile + ": no certificate could be read";
  }
  // The read loops end on an error; a stale one would end up in a later TLS error text.
  ERR_clear_error();
  return t;
}

// Never freed: requests on other threads may still be running while the process exits.
const Transport& transport() {
  static const Transport* t = new Transport(loadTransport());
  return *t;
}

CURLcode useSharedTrust(CURL*, void* sslContext, void*) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), transport().trust);
  return CURLE_OK;
}

// How long a name's addresses are used before it is looked up again: the seconds in which
// a host crawl opens its connections, and no more, because libcurl walks the whole cache of
// answers at the end of every transfer to drop stale ones. Its cost per request grows with
// the names looked up in this window: at minutes, crawling thousands of hosts a minute made
// that walk most of the fetch threads' time. A crawl's later requests reuse its connection.
constexpr long kDnsCacheSeconds = 3;

// One handle per thread and kind of request: libcurl keeps the thread's open connections in
// it across requests. A connection is only checked when it is opened, so one opened for an
// operator's endpoint must never serve a guarded request for the same name.
struct EasyHandle {
  CURL* curl = curl_easy_init();
  ~EasyHandle() { curl_easy_cleanup(curl); }
};

CURL* threadHandle(bool operatorEndpoint) {
  thread_local EasyHandle guarded, unguarded;
  return operatorEndpoint ? unguarded.curl : guarded.curl;
}

// One request of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
};

// A body's bytes taken from BodyBudget(), given back on destruction.
struct Reservation {
  std::size_t bytes = 0;
  ~Reservation() { BodyBudget().Release(bytes); }
};

// Bodies are taken from the budget in steps of this size, or whole when their length is known.
constexpr std::size_t kBudgetStep = 256 << 10;
// How long a request without a time limit waits for budget before it fails.
constexpr std::chrono::seconds kBudgetWait{60};

// What one exchange received, filled by libcurl's callbacks.
struct Received {
  bool followRedirects = true;
  std::size_t maxBody = 0;
  std::size_t budgetFactor = 1;
  Clock::time_point deadline;
  std::shared_ptr<Reservation> reservation = std::make_shared<Reservation>();
  // Off in the fetch engine, whose thread serves every transfer: a body that finds no budget
  // free pauses its own transfer instead of waiting, and the engine tries it again.
  bool waitForBudget = true;
  bool pausedForBudget = false;
  bool outOfBudget = false;
  int status = 0;
  std::string reason;
  Headers headers;
  bool headersDone = false;
  bool redirecting = false;  // a redirect that will be followed: its body is dropped
  bool overLimit = false;
  std::string body;
  // The destination guard's count of sockets opened, and why it refused the last address.
  int opened = 0;
  std::string refusal;

  // A compressed body asked for by the client is decoded here, not by libcurl, which takes
  // a gzip stream that stops early for a whole one.
  bool decodes = false;
  std::unique_ptr<common::Inflater> inflater;  // the final reply's body is compressed
  std::string decoded;  // the piece last decoded, kept while its transfer is paused
  std::string decodeError;
};

// libcurl opens every connection's socket here, for each address it tries, after name
// lookup, connect-to rules and redirects: the address checked is the one connected to.
curl_socket_t openGuarded(void* user, curlsocktype, curl_sockaddr* address) {
  Received& r = *static_cast<Received*>(user);
  std::optional<IpAddress> ip = IpAddress::FromSocket(address->addr);
  std::optional<std::string> refusal =
      ip ? DestinationRefusal(*ip, transport().allowed) : "destination not allowed: not an IP address";
  if (refusal) {
    r.refusal = std::move(*refusal);
    return CURL_SOCKET_BAD;
  }
  r.opened += 1;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool isCompressed(const Headers& headers) {
  const std::string* encoding = findHeader(headers, "Content-Encoding");
  if (!encoding) return false;
  const std::string_view name = common::TrimBlanks(*encoding);
  return common::EqualsIgnoreCase(name, "gzip") || common::EqualsIgnoreCase(name, "x-gzip") ||
         common::EqualsIgnoreCase(name, "deflate");
}

// "HTTP/1.1 404 Not Found", "HTTP/2 404"; libcurl has already checked the form.
void readStatusLine(std::string_view line, Received& r) {
  r.status = 0;
  r.reason.clear();
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view rest = common::TrimBlanks(line.substr(space + 1));
  std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), r.status);
  if (rest.size() > 3) r.reason = std::string(common::TrimBlanks(rest.substr(3)));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Received& r = *static_cast<Received*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Interim 1xx replies come first; only the last reply's fields count.
    r.headers.clear();
    r.headersDone = false;
    r.inflater.reset();
    readStatusLine(line, r);
  } else if (line.empty()) {
    r.headersDone = r.status >= 200;
    r.redirecting = r.followRedirects && isRedirect(r.status) && findHeader(r.headers, "Location");
    // Not again at the end of trailer fields, which come after the body.
    if (r.decodes && !r.inflater && isCompressed(r.headers)) r.inflater = std::make_unique<common::Inflater>();
  } else if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    r.headers.back().second += " ";
    r.headers.back().second += common::TrimBlanks(line);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(common::TrimBlanks(line.substr(colon + 1))));
  }
  return n;
}

// Takes budget for a body that is about to reach `wanted` bytes: the announced length at
// once (within the size limit), else the next step.
bool reserve(Received& r, std::size_t wanted) {
  std::size_t target = ((wanted + kBudgetStep - 1) / kBudgetStep) * kBudgetStep;
  if (const std::string* length = findHeader(r.headers, "Content-Length")) {
    std::size_t announced = 0;
    std::from_chars(length->data(), length->data() + length->size(), announced);
    if (r.maxBody != 0) announced = std::min(announced, r.maxBody);
    target = std::max(target, announced);
  }
  target = std::min(target * r.budgetFactor, BodyBudget().total());
  const bool got = r.waitForBudget ? BodyBudget().Acquire(target - r.reservation->bytes, r.deadline)
                                   : BodyBudget().TryAcquire(target - r.reservation->bytes);
  if (!got) return false;
  r.reservation->bytes = target;
  return true;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Received& r = *static_cast<Received*>(user);
  const std::size_t n = size * count;
  // Called again with the same data once resumed.
  const bool again = std::exchange(r.pausedForBudget, false);
  if (r.redirecting) return n;
  std::string_view bytes(data, n);
  if (r.inflater) {
    if (!again) {
      r.decoded.clear();
      if (!r.inflater->Add(bytes, r.decoded)) {
        r.decodeError = r.inflater->error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    bytes = r.decoded;
  }
  if (r.body.size() + bytes.size() > r.reservation->bytes / r.budgetFactor &&
      r.reservation->bytes < BodyBudget().total() && !reserve(r, r.body.size() + bytes.size())) {
    if (!r.waitForBudget && Clock::now() < r.deadline) {
      r.pausedForBudget = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    r.outOfBudget = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (r.maxBody != 0 && r.body.size() + bytes.size() > r.maxBody) {
    r.body.append(bytes.substr(0, r.maxBody - r.body.size()));
    r.overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  r.body.append(bytes);
  return n;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Fields = std::unique_ptr<curl_slist, SlistFree>;

// The one place a handle is set up for a request, for the blocking client and the fetch
// engine alike; the header list it gives must outlive the transfer.
Fields configure(CURL* curl, const Transport& t, const Hop& hop, bool guarded, bool wantGzip, long timeoutMs,
                 Received& got, char* errorText) {
  curl_easy_reset(curl);
  errorText[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Answers are kept by each fetch thread (or blocking handle), which is where one host's
  // requests go, and not shared: a shared cache is a lock all fetch threads wait on.
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
  if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  if (t.connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, t.connectTo);
  if (guarded) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openGuarded);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &got);
  }
  // No bundle file or directory of libcurl's own: the shared store replaces them.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useSharedTrust);
  if (wantGzip) {
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // decoded in onBody
  }

  const bool sendsBody = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (hop.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "POST" && (hop.method != "GET" || sendsBody)) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (sendsBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body.data());
  }

  // The caller's fields go out as given; libcurl's own defaults (Accept, a form Content-Type
  // on bodies, Expect: 100-continue) only when the caller did not name them.
  curl_slist* fields = nullptr;
  auto add = [&](const std::string& line) { fields = curl_slist_append(fields, line.c_str()); };
  for (const auto& [name, value] : hop.headers) add(value.empty() ? name + ";" : name + ": " + value);
  auto suppress = [&](const char* name) {
    if (!findHeader(hop.headers, name)) add(std::string(name) + ":");
  };
  suppress("Accept");
  if (sendsBody) {
    suppress("Content-Type");
    suppress("Expect");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
  return Fields(fields);
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string referer;  // the address without credentials and fragment
};

UrlParts urlParts(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  auto get = [u](CURLUPart part) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, part, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
    return out;
  };
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    parts.scheme = common::AsciiLower(get(CURLUPART_SCHEME));
    parts.host = common::AsciiLower(get(CURLUPART_HOST));
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    parts.referer = get(CURLUPART_URL);
  }
  curl_url_cleanup(u);
  return parts;
}

// The address without the user name and password it may hold: libcurl would send them as
// Basic credentials to whatever host a page or a redirect names.
std::string withoutCredentials(std::string url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* user = nullptr;
    char* password = nullptr;
    const bool userSet = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    const bool passwordSet = curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    curl_free(user);
    curl_free(password);
    char* plain = nullptr;
    if ((userSet || passwordSet) && curl_url_set(u, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &plain, 0) == CURLUE_OK)
      url = plain;
    curl_free(plain);
  }
  curl_url_cleanup(u);
  return url;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

bool isSensitive(std::string_view name) {
  return common::EqualsIgnoreCase(name, "Authorization") || common::EqualsIgnoreCase(name, "Www-Authenticate") ||
         common::EqualsIgnoreCase(name, "Cookie") || common::EqualsIgnoreCase(name, "Cookie2");
}

// The next request of a chain, as browsers and Go's client make it: 301, 302 and 303 turn
// other methods into a GET without body, 307 and 308 repeat method and body; the first
// request's fields are copied, credentials only to the same host or its subdomains; the
// Referer names the previous address unless that would leak an https address to http.
Hop redirected(const Hop& from, int status, std::string url, const Headers& initialHeaders,
               const std::string& initialHost) {
  Hop to;
  to.url = withoutCredentials(std::move(url));
  const bool repeats = status == 307 || status == 308;
  to.method = (repeats || from.method == "GET" || from.method == "HEAD") ? from.method : "GET";
  if (repeats) to.body = from.body;
  const UrlParts previous = urlParts(from.url);
  const UrlParts next = urlParts(to.url);
  const bool sameSite = isDomainOrSubdomain(next.host, initialHost);
  for (const auto& field : initialHeaders) {
    if (sameSite || !isSensitive(field.first)) to.headers.push_back(field);
  }
  if (!(previous.scheme == "https" && next.scheme == "http") && !findHeader(to.headers, "Referer")) {
    to.headers.emplace_back("Referer", previous.referer);
  }
  return to;
}

// Whether a failed exchange never had a connection (TCP, and TLS for https) to speak over.
bool noConnection(CURL* curl, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      return curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
    }
    default:
      return false;
  }
}

// Go's spelling of the method in errors: "Get", "Head", "Post".
std::string errorOp(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + common::AsciiLower(method.substr(1));
}

std::string statusText(int status, const std::string& reason) {
  std::string text = std::to_string(status);
  std::string_view phrase = reason.empty() ? standardReason(status) : std::string_view(reason);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

std::string Response::header(std::string_view name) const { return HeaderValue(headers, name); }

std::optional<Time> RetryAfter(const Headers& headers, const Time& now) {
  std::string value(TrimBlanks(HeaderValue(headers, "Retry-After")));
  if (value.empty()) return std::nullopt;
  uint32_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size()) return now.Add(std::chrono::seconds(seconds));
  // Otherwise an HTTP date, which begins with the day's name.
  if (!std::isalpha(static_cast<unsigned char>(value[0]))) return std::nullopt;
  const time_t at = curl_getdate(value.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  return std::max(now, Time::FromUnix(at));
}

ByteBudget& BodyBudget() {
  static ByteBudget budget(Settings::Get().bodyBudgetBytes);
  return budget;
}

std::vector<std::string> Response::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (common::EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

namespace detail {

struct Exchange::State {
  Request request;
  ClientOptions options;
  bool waitForBudget = true;
  std::string op;
  Hop hop;
  Headers initialHeaders;
  std::string initialHost;
  Clock::time_point deadline;
  std::vector<int> redirects;
  int requests = 0;
  bool wantGzip = false;
  Received got;
  Fields fields;
  bool couldNotConnect = false;
  char errorText[CURL_ERROR_SIZE] = {};

  Result<Response> failure(std::string_view url, std::string_view cause, ErrorKind kind = ErrorKind::Transport) const {
    return fail(kind, op + " \"" + std::string(url) + "\": " + std::string(cause));
  }
  std::string timedOut(bool readingBody) const {
    return "time limit of " + std::to_string(options.timeout.count()) +
           " ms exceeded (Client.Timeout exceeded while " + (readingBody ? "reading body)" : "awaiting headers)");
  }
};

Exchange::Exchange(const Request& request, const ClientOptions& options, bool waitForBudget)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.request = request;
  s.options = options;
  s.waitForBudget = waitForBudget;
  s.op = errorOp(request.method);
  s.hop = Hop{request.method, withoutCredentials(request.url), request.headers, request.body};
  // Every request names the service, so that a site's owner can tell who is asking.
  if (!findHeader(s.hop.headers, "User-Agent")) s.hop.headers.emplace_back("User-Agent", Settings::Get().userAgent);
  if (request.basicAuth) {
    const BasicAuth& auth = *request.basicAuth;
    setHeader(s.hop.headers, "Authorization", "Basic " + base64(auth.user + ":" + auth.password));
  }
  s.initialHeaders = s.hop.headers;
  s.initialHost = urlParts(request.url).host;
  s.deadline = Clock::now() + options.timeout;
}

Exchange::~Exchange() = default;

bool Exchange::couldNotConnect() const { return s_->couldNotConnect; }

bool Exchange::PausedForBudget() const { return s_->got.pausedForBudget; }

std::optional<std::pair<std::string, long>> Exchange::NameToLookUp() const {
  if (transport().connectTo) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::pair<std::string, long>> out;
  if (url && curl_url_set(url.get(), CURLUPART_URL, s_->hop.url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const std::string_view name(host);
    in_addr v4{};
    const bool literal = name.starts_with('[') || inet_pton(AF_INET, host, &v4) == 1;
    const bool ascii = std::ranges::none_of(name, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    if (!name.empty() && !literal && ascii) out.emplace(std::string(name), std::atol(port));
  }
  curl_free(host);
  curl_free(port);
  return out;
}

std::optional<Result<Response>> Exchange::Prepare(CURL* curl) {
  State& s = *s_;
  const Transport& t = transport();
  if (!t.settingError.empty()) return s.failure(s.hop.url, t.settingError, ErrorKind::Internal);
  if (!curl) return s.failure(s.hop.url, "libcurl could not create a handle", ErrorKind::Internal);
  s.requests += 1;
  long timeoutMs = 0;
  if (s.options.timeout.count() > 0) {
    timeoutMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(s.deadline - Clock::now()).count());
    if (timeoutMs <= 0) return s.failure(s.hop.url, s.timedOut(false), ErrorKind::Timeout);
  }
  // Like Go's transport: ask for gzip and decode it, unless the caller chose an encoding
  // or a range (whose offsets refer to the encoded bytes).
  s.wantGzip =
      s.hop.method != "HEAD" && !findHeader(s.hop.headers, "Accept-Encoding") && !findHeader(s.hop.headers, "Range");
  s.got = Received{};
  s.got.followRedirects = s.options.followRedirects;
  s.got.maxBody = s.request.maxBody;
  s.got.budgetFactor = std::max<std::size_t>(1, s.request.budgetFactor);
  s.got.deadline = s.options.timeout.count() > 0 ? s.deadline : Clock::now() + kBudgetWait;
  s.got.waitForBudget = s.waitForBudget;
  s.got.decodes = s.wantGzip;
  s.fields = configure(curl, t, s.hop, !s.request.operatorEndpoint, s.wantGzip, timeoutMs, s.got, s.errorText);
  return std::nullopt;
}

std::optional<Result<Response>> Exchange::Finish(CURL* curl, CURLcode rc) {
  State& s = *s_;
  Received& got = s.got;
  const Request& request = s.request;
  std::optional<std::string> cause;
  ErrorKind kind = ErrorKind::Transport;
  // Every address tried was refused: no connection was even attempted, and trying the other
  // scheme would meet the same refusal.
  const bool refused = rc != CURLE_OK && got.opened == 0 && !got.refusal.empty();
  if (refused) {
    cause = got.refusal;
  } else if (got.overLimit) {
    if (request.failOverLimit) cause = "response body too large (limit " + std::to_string(request.maxBody) + " bytes)";
  } else if (got.outOfBudget || (got.pausedForBudget && rc == CURLE_OPERATION_TIMEDOUT)) {
    cause = "no memory free for the body in time (budget of " + std::to_string(BodyBudget().total()) + " bytes in use)";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    cause = s.timedOut(got.headersDone);
    kind = ErrorKind::Timeout;
  } else if (!got.decodeError.empty()) {
    cause = "body could not be decoded: " + got.decodeError;
  } else if (rc == CURLE_PARTIAL_FILE) {
    // Shorter than its Content-Length, or chunks without the last one.
    cause = std::string("body cut off: ") + (s.errorText[0] ? s.errorText : curl_easy_strerror(rc));
  } else if (rc != CURLE_OK) {
    cause = s.errorText[0] ? s.errorText : curl_easy_strerror(rc);
  } else if (got.inflater && got.inflater->Started() && !got.inflater->Ended()) {
    cause = "body cut off: the compressed stream ends early";
  }
  s.couldNotConnect = cause && !refused && !got.headersDone && noConnection(curl, rc);
  std::string readError;
  if (cause) {
    if (!request.keepReadError || !got.headersDone || got.redirecting) return s.failure(s.hop.url, *cause, kind);
    readError = s.op + " \"" + s.hop.url + "\": " + *cause;
  }

  if (got.redirecting) {
    const std::string location = *findHeader(got.headers, "Location");
    char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    if (!target) return s.failure(s.hop.url, "failed to parse Location header \"" + location + "\"");
    if (s.requests > s.options.maxRedirects) {
      return s.failure(location, "stopped after " + std::to_string(s.requests) + " redirects");
    }
    s.hop = redirected(s.hop, got.status, target, s.initialHeaders, s.initialHost);
    s.redirects.push_back(got.status);
    return std::nullopt;
  }

  const bool decoded = got.inflater != nullptr;
  Response response{got.status, statusText(got.status, got.reason), std::move(got.headers), std::move(got.body),
                    s.hop.url, std::move(readError), std::move(s.redirects), std::move(got.reservation)};
  if (decoded) {
    // The body handed back is the decoded one; its encoded length no longer applies.
    std::erase_if(response.headers, [](const auto& field) {
      return common::EqualsIgnoreCase(field.first, "Content-Encoding") || common::EqualsIgnoreCase(field.first, "Content-Length");
    });
  }
  return response;
}

}  // namespace detail

Client::Client(ClientOptions options) : options_(options) {}

Result<Response> Client::Do(const Request& request, bool* couldNotConnect) const {
  detail::Exchange exchange(request, options_, true);
  CURL* curl = threadHandle(request.operatorEndpoint);
  for (;;) {
    std::optional<Result<Response>> outcome = exchange.Prepare(curl);
    if (!outcome) outcome = exchange.Finish(curl, curl_easy_perform(curl));
    if (outcome) {
      if (couldNotConnect) *couldNotConnect = exchange.couldNotConnect();
      return std::move(*outcome);
    }
  }
}

namespace {

Request simpleRequest(std::string method, std::string url, Headers headers) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

}  // namespace

Result<Response> Client::Get(std::string url, Headers headers) const {
  return Do(simpleRequest("GET", std::move(url), std::move(headers)));
}

Result<Response> Client::Head(std::string url, Headers headers) const {
  return Do(simpleRequest("HEAD", std::move(url), std::move(headers)));
}

Result<Response> Client::Post(std::string url, std::string contentType, std::string body, Headers headers) const {
  setHeader(headers, "Content-Type", std::move(contentType));
  Request request = simpleRequest("POST", std::move(url), std::move(headers));
  request.body = std::move(body);
  return Do(request);
}

}  // namespace common::http
