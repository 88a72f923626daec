/*
 * Answers DNS questions over UDP from a single thread that waits in poll on the socket and on an
 * eventfd. Each datagram goes through answer, which checks it, asks lookup and builds the reply
 * bytes; run then queues the reply in held with its due time and sends it when that time comes.
 * The constructor binds the socket and sets all fields before it starts the thread, and from then
 * on only that thread touches held, so there is no lock.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <chrono>
#include <deque>
#include <thread>

#include "common/text.h"

namespace support {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint8_t kNameError = 3;
constexpr uint32_t kTtlSeconds = 300;

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v & 0xffff));
}

}  // namespace

struct DnsServer::Impl {
  Lookup lookup;
  std::chrono::milliseconds delay{0};
  struct Held {
    std::chrono::steady_clock::time_point at;
    std::string reply;
    sockaddr_in to;
  };
  std::deque<Held> held;  // in the order they are due: the delay is the same for all
  int socket = -1;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int port = 0;
  std::thread thread;

  // The answer to one question, or nothing for a message that is not one.
  std::optional<std::string> answer(const uint8_t* q, std::size_t size) const {
    // A question needs the 12-byte header, a clear reply bit and a question count of exactly 1.
    if (size < 12 || (q[2] & 0x80) || read16(q + 4) != 1) return std::nullopt;
    std::size_t at = 12;
    std::string name;
    while (at < size && q[at] != 0) {
      const std::size_t length = q[at];
      // Plain labels hold at most 63 bytes, and at least one byte must follow the label so the
      // loop can read the next length.
      if (length > 63 || at + 1 + length >= size) return std::nullopt;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + at + 1), length);
      at += 1 + length;
    }
    // Five bytes must remain: the ending zero, two of type and two of class.
    if (at + 5 > size) return std::nullopt;
    const std::size_t questionEnd = at + 5;
    const uint16_t type = read16(q + at + 1);
    // DNS names ignore case, so lookup sees lower case, while the reply repeats the question's
    // bytes exactly as sent.
    const std::optional<uint32_t> address = lookup(common::AsciiLower(name));
    const bool answered = address && type == kTypeA;
    std::string out(reinterpret_cast<const char*>(q), 2);             // the question's id
    out += char(0x84 | (q[2] & 0x01));                                 // a reply, authoritative, RD echoed
    out += char(0x80 | (address || type == kTypeAAAA ? 0 : kNameError));  // RA; NXDOMAIN for unknown names
    put16(out, 1);
    put16(out, answered ? 1 : 0);
    put16(out, 0);
    put16(out, 0);
    out.append(reinterpret_cast<const char*>(q + 12), questionEnd - 12);
    if (answered) {
      // The two top bits mark a pointer and the rest is an offset: 0x00c is 12, where the
      // question's name starts.
      put16(out, 0xc00c);  // the name of the question
      put16(out, kTypeA);
      put16(out, 1);
      put32(out, kTtlSeconds);
      put16(out, 4);
      put32(out, *address);
    }
    return out;
  }

  void run() {
    std::array<uint8_t, 1500> buffer{};
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().at <= now) {
        const Held& h = held.front();
        sendto(socket, h.reply.data(), h.reply.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
        held.pop_front();
      }
      // Everything due was just sent, so the rest is positive. Rounding up turns 0.4 ms into 1;
      // rounding down would give 0 and make the loop spin.
      const int timeout =
          held.empty() ? -1 : int(std::chrono::ceil<std::chrono::milliseconds>(held.front().at - now).count());
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      // MSG_DONTWAIT keeps the thread from blocking if the reported datagram is gone, which would
      // hold up due replies and the wake-up.
      const ssize_t n = recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      if (auto reply = answer(buffer.data(), std::size_t(n)))
        held.push_back({std::chrono::steady_clock::now() + delay, std::move(*reply), from});
    }
  }
};

DnsServer::DnsServer(const std::string& address, int port, Lookup lookup, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.lookup = std::move(lookup);
  s.delay = delay;
  s.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buffer = 8 << 20;  // bursts of lookups from thousands of requests starting at once
  setsockopt(s.socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 || bind(s.socket, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(s.socket);
    ::close(s.wake);
    throw std::runtime_error("DNS server: cannot bind " + address + ":" + std::to_string(port));
  }
  socklen_t length = sizeof at;
  // Reads back the port the system picked when `port` was 0.
  getsockname(s.socket, reinterpret_cast<sockaddr*>(&at), &length);
  s.port = ntohs(at.sin_port);
  s.thread = std::thread([&s] { s.run(); });
}

DnsServer::~DnsServer() {
  uint64_t one = 1;
  (void)!write(impl_->wake, &one, sizeof one);
  // The thread must be gone before its descriptors are closed; replies not yet due are dropped.
  impl_->thread.join();
  ::close(impl_->socket);
  ::close(impl_->wake);
}

int DnsServer::port() const { return impl_->port; }

}  // namespace support
