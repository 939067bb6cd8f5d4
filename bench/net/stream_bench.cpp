// Event-stream costs with 1,000 connected streams on loopback: resident memory per idle
// stream connection, and the time one event takes until the last stream has received it.
// Usage: net_stream_bench [streams] [rounds]

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"

namespace {

using Clock = std::chrono::steady_clock;

long RssKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Clients {
  int ep = ::epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> tails;  // the last bytes each client read

  void Add(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(fds.size());
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
    tails.emplace_back();
  }

  // Reads until every client has seen marker; returns false when limit passes first.
  bool WaitAll(const std::string& marker, std::chrono::seconds limit) {
    std::vector<bool> seen(fds.size(), false);
    size_t left = fds.size();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (tails[i].find(marker) != std::string::npos) {
        seen[i] = true;
        --left;
      }
    }
    auto end = Clock::now() + limit;
    std::vector<epoll_event> evs(256);
    char buf[65536];
    while (left > 0 && Clock::now() < end) {
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int k = 0; k < n; ++k) {
        uint32_t i = evs[k].data.u32;
        while (true) {
          ssize_t got = ::recv(fds[i], buf, sizeof buf, 0);
          if (got <= 0) break;
          tails[i].append(buf, static_cast<size_t>(got));
          if (tails[i].size() > 4096) tails[i].erase(0, tails[i].size() - 4096);
        }
        if (!seen[i] && tails[i].find(marker) != std::string::npos) {
          seen[i] = true;
          --left;
        }
      }
    }
    return left == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<net::Sink>> sinks;
  net::Router r;
  r.Inline("GET", "/api/stream", [&](net::Request&) {
    net::Headers h{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
    return net::Response::Streaming(
        [&](std::shared_ptr<net::Sink> sink) {
          sink->Send("retry: 2000\n\n");
          std::weak_ptr<net::Sink> w = sink;
          sink->Every(std::chrono::seconds(15), [w] {
            if (auto s = w.lock()) s->Send(": ping\n\n");
          });
          std::lock_guard lk(mu);
          sinks.push_back(std::move(sink));
          cv.notify_all();
        },
        std::move(h));
  });
  net::ServerOptions opts;
  opts.WorkerIdle = std::chrono::milliseconds(500);  // let idle handler threads go before measuring
  auto l = net::Listener::Listen("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  uint16_t port = l->Port();
  net::Server srv(r, opts);
  if (auto err = srv.Start(std::move(*l))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }

  // Warm up one stream so that lazily made server state is in the baseline.
  Clients warm;
  int wfd = Connect(port);
  ::send(wfd, "GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n", 38, MSG_NOSIGNAL);
  warm.Add(wfd);
  warm.WaitAll("retry: 2000", std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  malloc_trim(0);
  long before = RssKiB();

  Clients clients;
  const std::string req = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < streams; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect %d failed\n", i);
      return 1;
    }
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    clients.Add(fd);
  }
  if (!clients.WaitAll("retry: 2000", std::chrono::seconds(60))) {
    std::fprintf(stderr, "not every stream opened\n");
    return 1;
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return sinks.size() >= static_cast<size_t>(streams) + 1; });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // idle handler threads end
  malloc_trim(0);
  long after = RssKiB();
  std::printf("idle streams: %d, RSS %ld KiB -> %ld KiB, %.1f KiB per stream connection\n", streams, before, after,
              static_cast<double>(after - before) / streams);

  std::vector<double> ms;
  std::string payload(280, 'x');
  for (int k = 0; k < rounds; ++k) {
    std::string marker = "#";
    marker += std::to_string(k);
    marker += "#";
    std::string event = "data: {\"type\":\"shot\",\"project_id\":\"p1\",\"data\":{\"n\":\"" + marker + payload + "\"}}\n\n";
    auto t0 = Clock::now();
    {
      std::lock_guard lk(mu);
      for (auto& s : sinks) s->Send(event);
    }
    if (!clients.WaitAll(marker, std::chrono::seconds(30))) {
      std::fprintf(stderr, "round %d: not every stream received the event\n", k);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("fan-out of one event to %d streams, %d rounds: median %.2f ms, p90 %.2f ms, max %.2f ms\n", streams,
              rounds, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  (void)srv.Shutdown(std::chrono::seconds(5));
  return 0;
}
