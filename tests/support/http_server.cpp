/*
 * Runs an httplib server inside the test process and, for HTTPS, signs its certificates with a CA
 * made through OpenSSL. A connection thread passes each request to serve(), which records it and
 * picks a handler under one mutex, then runs the handler without that lock and copies the reply
 * out. During a TLS handshake OpenSSL calls back into the CA, which makes a certificate for a new
 * name and reuses it afterwards. Constructing a server binds the port and waits for its accept
 * thread; destroying it stops and joins that thread.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "common/text.h"
#include "support/paths.h"

namespace support {

namespace {

// Reports the oldest entry of OpenSSL's error queue; with an empty queue the text stays "unknown
// error".
[[noreturn]] void opensslFailure(const std::string& step) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error("test CA: " + step + ": " + text);
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) opensslFailure("generating a P-256 key");
  return key;
}

// The context carries both certificates because OpenSSL computes some values from them: "hash"
// from the subject's public key, "keyid:always" from the issuer's key identifier. The public key
// must therefore be set before extensions are added.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) opensslFailure("extension " + value);
  // X509_add_ext appends a copy (-1 means at the end), so the extension is freed here whether or
  // not that worked.
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (!added) opensslFailure("adding extension " + value);
}

// A certificate for key, signed by issuerKey; a null issuer makes it self-signed.
X509Ptr newCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       const std::vector<std::pair<int, std::string>>& extensions) {
  X509Ptr cert(X509_new());
  uint64_t serial = 0;
  if (!cert || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    opensslFailure("new certificate");
  }
  X509_set_version(cert.get(), X509_VERSION_3);
  // The shift leaves a random 63-bit number, which fits a DER integer of eight bytes without a
  // leading zero byte.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Valid from an hour ago, so clocks a little apart still accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject has to be filled in before the
  // name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) addExtension(cert.get(), signer, nid, value);
  // Signing comes last because the signature covers everything set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) opensslFailure("signing " + commonName);
  return cert;
}

bool isIpAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// One thread per connection: httplib keeps a thread on each kept-alive connection, and the
// service's worker pools hold a hundred and more connections open at once.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  // Joins finished threads before adding a new one, so the list does not grow by one entry for
  // every connection ever made. Joining under the lock is brief, since setting the flag is the
  // last thing a thread does.
  void enqueue(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!*it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
    // Shared with the thread rather than pointed to inside Worker, because workers move when the
    // vector grows or erases.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                                work();
                                *done = true;
                              }),
                              done});
  }

  // Takes the list out under the lock and joins without it. Finished threads are joined too, as
  // destroying a joinable std::thread ends the process.
  void shutdown() override {
    std::vector<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (Worker& worker : all) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace

// For "[::1]:80" the bracket is found at 4, so three characters from position 1 give "::1".
// Without a closing bracket the rest of the field is kept; without a colon a plain name is taken
// whole.
std::string HostName(std::string_view hostField) {
  if (hostField.starts_with('[')) {
    std::size_t end = hostField.find(']');
    return common::AsciiLower(hostField.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return common::AsciiLower(hostField.substr(0, hostField.find(':')));
}

std::string ServedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (common::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

struct TestCa::Impl {
  std::filesystem::path dir;
  std::filesystem::path certFile;
  KeyPtr key = newKey();
  X509Ptr cert;
  KeyPtr leafKey = newKey();  // one key for every server certificate keeps minting cheap
  // Guards leaves, which handshakes on several connection threads fill at once.
  std::mutex mu;
  std::map<std::string, X509Ptr> leaves;

  // Makes the certificate under the lock, so two handshakes for one name share it. Entries are not
  // removed, so the pointer stays valid as long as the CA. If making one throws, the null entry
  // remains and the next call tries again.
  X509* leafFor(const std::string& name) {
    std::lock_guard lock(mu);
    X509Ptr& leaf = leaves[name];
    if (!leaf) {
      leaf = newCertificate("Sorvane test site", leafKey.get(), cert.get(), key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, (isIpAddress(name) ? "IP:" : "DNS:") + name},
                             {NID_authority_key_identifier, "keyid:always"}});
    }
    return leaf.get();
  }

  // OpenSSL's certificate callback: the certificate for the name the client sent (SNI);
  // clients that dial an address send none and get one for 127.0.0.1.
  static int pickCertificate(SSL* ssl, void* self) {
    try {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      Impl& ca = *static_cast<Impl*>(self);
      X509* leaf = ca.leafFor(name ? common::AsciiLower(name) : "127.0.0.1");
      // The SSL object takes its own references, so the map and leafKey keep theirs. Returning 1
      // lets the handshake continue.
      return SSL_use_certificate(ssl, leaf) == 1 && SSL_use_PrivateKey(ssl, ca.leafKey.get()) == 1 ? 1 : 0;
    } catch (const std::exception&) {
      return 0;  // fails the handshake; exceptions must not cross OpenSSL
    }
  }
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  // A null issuer and the CA's own key as signer make this self-signed. Its key identifier is what
  // the leaves' authority key identifier refers to.
  impl_->cert = newCertificate("Sorvane Test CA", impl_->key.get(), nullptr, impl_->key.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  impl_->dir = MakeTempDir("sorvane-ca");
  impl_->certFile = impl_->dir / "ca.pem";
  BIO* out = BIO_new_file(impl_->certFile.c_str(), "w");
  const bool written = out && PEM_write_bio_X509(out, impl_->cert.get()) == 1;
  // Closes the file before anyone reads it; BIO_free accepts the null left by a failed open.
  BIO_free(out);
  if (!written) opensslFailure("writing " + impl_->certFile.string());
}

TestCa::~TestCa() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(impl_->dir, ignored);
}

const TestCa& TestCa::Shared() {
  // Created at the first call, once even with concurrent callers, and destroyed at normal process
  // exit.
  static const TestCa ca;
  return ca;
}

const std::filesystem::path& TestCa::certFile() const { return impl_->certFile; }

// The context keeps a raw pointer to the CA's state, so the CA must outlive every server set up
// with it.
void TestCa::Serve(SSL_CTX& context) const { SSL_CTX_set_cert_cb(&context, &Impl::pickCertificate, impl_.get()); }

struct HttpServer::Impl {
  bool https = false;
  std::string address = "127.0.0.1";
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;

  // Guards the handler tables, the fallback and the log; the members above are set before requests
  // are served.
  mutable std::mutex mu;
  std::map<std::tuple<std::string, std::string, std::string>, Handler> exact;
  std::map<std::string, Handler> byHost;
  Handler other;
  std::vector<ServedRequest> log;

  // Call with mu held. It returns a copy, so the handler can run after the lock is released even
  // if reset() clears the tables meanwhile; the copy is empty when nothing matches.
  Handler handlerFor(const ServedRequest& r) const {
    auto it = exact.find({r.host, r.method, r.path});
    if (it == exact.end() && r.method == "HEAD") it = exact.find({r.host, "GET", r.path});
    if (it != exact.end()) return it->second;
    if (auto host = byHost.find(r.host); host != byHost.end()) return host->second;
    return other;
  }

  void serve(const httplib::Request& in, httplib::Response& out) {
    ServedRequest r;
    r.host = HostName(in.get_header_value("Host"));
    r.method = in.method;
    r.target = in.target;
    std::size_t question = in.target.find('?');
    // "/a?x=1" splits at 2 into "/a" and "x=1"; without a "?" the whole target is the path.
    r.path = in.target.substr(0, question);
    if (question != std::string::npos) r.query = in.target.substr(question + 1);
    for (const auto& [name, value] : in.headers) {
      // httplib files the peer's address among the fields; the client never sent those.
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
        r.headers.emplace_back(name, value);
      }
    }
    r.body = in.body;
    r.remotePort = in.remote_port;

    Handler handler;
    {
      // The request is logged before its handler runs, so requests() called from the handler
      // includes it. The lock ends with this block, so handlers may call the server's own methods
      // and do not hold each other up.
      std::lock_guard lock(mu);
      log.push_back(r);
      handler = handlerFor(r);
    }
    Reply reply;
    if (handler) {
      handler(r, reply);
    } else {
      reply.status = 404;
      reply.body = "no handler for " + r.host + " " + r.method + " " + r.path;
    }
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    out.body = std::move(reply.body);
  }

  void start() {
    // An HTTPS server whose TLS setup failed is caught here.
    if (!server->is_valid()) throw std::runtime_error("test HTTP server: setup failed");
    server->new_task_queue = [] { return new ConnectionThreads; };
    // A short keep-alive wait: the server's threads wait that long on idle connections when stopping.
    server->set_keep_alive_timeout(1);
    server->set_keep_alive_max_count(100);
    auto handler = [this](const httplib::Request& in, httplib::Response& out) { serve(in, out); };
    // httplib also sends HEAD requests to Get handlers, so HEAD needs no route of its own.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    socket_t listener = INVALID_SOCKET;
    // Setting a callback replaces httplib's default options, so they are applied here by hand. The
    // descriptor is kept for the second listen() call below.
    server->set_socket_options([&listener](socket_t sock) {
      httplib::default_socket_options(sock);
      listener = sock;
    });
    port = server->bind_to_any_port(address);
    if (port <= 0) throw std::runtime_error("test HTTP server: cannot bind to " + address);
    // httplib listens with a backlog of 5; a hundred workers connecting at once would see
    // their connections dropped and retried a second later.
    ::listen(listener, 1024);
    // Set when listen_after_bind() returns, so the wait below also ends if the server fails
    // instead of running.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    thread = std::thread([this, stopped] {
      server->listen_after_bind();
      *stopped = true;
    });
    // stop() is lost on a server that is not running yet.
    while (!server->is_running() && !*stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

HttpServer::HttpServer(std::string address) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

HttpServer::HttpServer(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  impl_->https = true;
  impl_->server = std::make_unique<httplib::SSLServer>([&ca](SSL_CTX& context) {
    ca.Serve(context);
    return true;
  });
  impl_->start();
}

HttpServer::~HttpServer() {
  // Makes listen_after_bind() return once the connection threads are joined, so no handler still
  // uses impl_ when it is freed.
  impl_->server->stop();
  impl_->thread.join();
}

int HttpServer::port() const { return impl_->port; }

bool HttpServer::https() const { return impl_->https; }

std::string HttpServer::url(std::string_view path) const {
  const char* scheme = impl_->https ? "https" : "http";
  return scheme + ("://" + impl_->address + ":" + std::to_string(impl_->port)) + std::string(path);
}

std::string HttpServer::connectTo() const {
  return std::string(impl_->https ? ":443" : ":80") + ":" + impl_->address + ":" + std::to_string(impl_->port);
}

void HttpServer::on(std::string_view host, std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // The host is lowered to match ServedRequest::host; method and path must match exactly.
  // Registering the same three again replaces the handler.
  impl_->exact[{common::AsciiLower(host), std::string(method), std::string(path)}] = std::move(handler);
}

void HttpServer::onHost(std::string_view host, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->byHost[common::AsciiLower(host)] = std::move(handler);
}

void HttpServer::onOther(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->other = std::move(handler);
}

std::vector<ServedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so the caller can walk it while the server records more requests.
  return impl_->log;
}

void HttpServer::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->exact.clear();
  impl_->byHost.clear();
  // An empty function counts as no fallback, so unmatched requests get 404 again.
  impl_->other = nullptr;
  impl_->log.clear();
}

}  // namespace support
