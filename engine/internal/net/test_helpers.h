#pragma once
// Test-only helpers: a server on 127.0.0.1 port 0 and a blocking raw TCP connection for
// speaking HTTP by hand (dripping headers, vanishing mid-stream).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/server.h"

namespace net::nettest {

// Starts a server for the router on a free loopback port.
inline std::unique_ptr<Server> StartServer(const Router& r, ServerOptions opts = {}) {
  auto l = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  auto s = std::make_unique<Server>(r, opts);
  auto err = s->Start(std::move(*l));
  EXPECT_FALSE(err) << err.Message();
  return s;
}

// A server answering every request with h, inline.
inline std::unique_ptr<Server> StartServer(Handler h, ServerOptions opts = {}) {
  Router r;
  r.Inline("", "/", std::move(h));
  return StartServer(r, opts);
}

// A server answering every request with h, on a worker.
inline std::unique_ptr<Server> StartServer(BlockingHandler h, ServerOptions opts = {}) {
  Router r;
  r.Blocking("", "/", std::move(h));
  return StartServer(r, opts);
}

inline std::string URL(const Server& s, std::string_view path) { return "http://" + s.Addr() + std::string(path); }

inline uint16_t PortOf(const Server& s) {
  std::string a = s.Addr();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

class RawConn {
 public:
  // from: the loopback address to connect from ("127.0.0.2"), so that a test can be two clients.
  explicit RawConn(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads whatever arrives within wait; false once the peer closed (or reset).
  bool ReadSome(std::string* out, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return true;  // nothing yet, still open
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }

  // Reads until needle shows up, the peer closes, or limit passes; returns what was read.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!ReadSome(&out, std::chrono::milliseconds(50))) break;
    }
    return out;
  }

  // Reads until the peer closes (true) or limit passes (false).
  bool WaitClosed(std::string* out, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!ReadSome(out, std::chrono::milliseconds(50))) return true;
    }
    return false;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace net::nettest
