// Binding listening sockets: bind first, serve later.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "net/server.h"

namespace net {

// Turns a "host:port" text into a TCP socket that is already bound and listening, held by a
// Listener that owns the descriptor. Listen splits the text, binds either the wildcard address or
// a resolved host, then asks the kernel which address it got, so port 0 ends up as the port really
// assigned. A port already taken comes back wrapped in ErrAddrInUse, so that callers can tell it
// from other failures. The descriptor is closed with its Listener unless Release hands it over
// first.
constexpr base::ErrorId ErrAddrInUse{"address already in use"};

namespace {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

base::Result<HostPort> Split(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("listen {}: missing port", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  // The split is at the last colon, so "[::1]:80" gives "[::1]" and "80", and the brackets come
  // off here. An unbracketed "::1:80" is refused, since its port can't be told from the address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return base::Fail(base::Errorf("listen {}: too many colons", addr));
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first non-digit, so p must reach the end: "80x" fails there, and 65536
  // fails the range check.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) {
    return base::Fail(base::Errorf("listen {}: bad port", addr));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(v)};
}

std::string Format(const sockaddr_storage& ss, uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
    return fmt::format("[{}]:{}", buf, *port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  *port = ntohs(a->sin_port);
  return fmt::format("{}:{}", buf, *port);
}

// One socket bound and listening on ai, or the errno that stopped it.
int Bind(const sockaddr* sa, socklen_t len, int family, bool dual_stack, int* err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int one = 1;
  // Lets a restart bind past sockets in TIME_WAIT; on Linux it never admits a second listener.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // Set both ways, so that the system's default doesn't decide whether IPv4 is served too.
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // errno is saved before close, which may overwrite it.
  if (::bind(fd, sa, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Compares text and resolves nothing: ":8080" and "[::]:8080" are true, "localhost:8080" is false.
bool AllInterfaces(std::string_view addr) {
  size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

base::Result<Listener> Listener::Listen(std::string_view addr) {
  auto hp = TRY(Split(addr));
  int err = 0;
  int fd = -1;
  if (hp.host.empty()) {
    // Every interface: IPv6 with IPv4 mapped, else plain IPv4.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(hp.port);
    fd = Bind(reinterpret_cast<sockaddr*>(&a6), sizeof a6, AF_INET6, true, &err);
    // A taken port is reported, not retried, or the result could be a listener on IPv4 alone.
    if (fd < 0 && err != EADDRINUSE) {
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      a4.sin_port = htons(hp.port);
      fd = Bind(reinterpret_cast<sockaddr*>(&a4), sizeof a4, AF_INET, false, &err);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string port = std::to_string(hp.port);
    int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return base::Fail(base::Errorf("listen {}: {}", addr, gai_strerror(rc)));
    // Only the first resolved address is tried. With dual_stack false, "[::]:80" takes IPv6 only,
    // while ":80" asks for both.
    fd = Bind(res->ai_addr, res->ai_addrlen, res->ai_family, false, &err);
    ::freeaddrinfo(res);
  }
  if (fd < 0) {
    if (err == EADDRINUSE) return base::Fail(base::Wrap(ErrAddrInUse, "listen {}: {}", addr));
    return base::Fail(base::Errorf("listen {}: {}", addr, std::strerror(err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t port = 0;
  std::string bound = Format(ss, &port);
  return Listener(fd, std::move(bound), port);
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), addr_(std::move(o.addr_)), port_(o.port_) { o.fd_ = -1; }

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    addr_ = std::move(o.addr_);
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must now close the descriptor; a second call returns -1.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace net
