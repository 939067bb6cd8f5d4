// Event-stream costs with many connected streams on loopback: resident memory per idle
// stream connection (the server's alone: the clients run in a child process), and the time
// one event takes until the last stream has received it.
// Usage: net_stream_bench [streams] [rounds] [broadcast|send]
//   broadcast: one Broadcast call per event; send: Sink::Send on each stream in turn.

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: the same in both processes

long RssKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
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

// ----- the child: every stream's client

// One reader thread's streams. Each round it reads until all of them have seen the round's
// marker; it reads only what arrives and looks for the marker in the new bytes, so that the
// clients' own work stays small beside the server's.
struct Clients {
  int ep = ::epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> tails;  // the last bytes each client read, shorter than a marker

  void Add(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(fds.size());
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
    tails.emplace_back();
  }

  // Reads until every client has seen marker; the time the last one saw it, or nothing.
  std::optional<Clock::time_point> WaitAll(const std::string& marker, std::chrono::seconds limit) {
    std::vector<bool> seen(fds.size(), false);
    size_t left = fds.size();
    Clock::time_point last{};
    for (size_t i = 0; i < fds.size(); ++i) {
      if (tails[i].find(marker) != std::string::npos) {
        seen[i] = true;
        --left;
      }
    }
    auto end = Clock::now() + limit;
    std::vector<epoll_event> evs(1024);
    std::string buf;
    static constexpr size_t kRead = 65536;
    while (left > 0 && Clock::now() < end) {
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int k = 0; k < n; ++k) {
        uint32_t i = evs[k].data.u32;
        buf = tails[i];
        size_t keep = buf.size();
        buf.resize(keep + kRead);
        ssize_t got = ::recv(fds[i], buf.data() + keep, kRead, 0);
        if (got <= 0) continue;  // level-triggered: what is left is reported again
        buf.resize(keep + static_cast<size_t>(got));
        if (!seen[i] && buf.find(marker) != std::string::npos) {
          seen[i] = true;
          last = Clock::now();
          --left;
        }
        size_t tail = std::min(buf.size(), size_t{31});
        tails[i].assign(buf, buf.size() - tail, tail);
      }
    }
    if (left > 0) return std::nullopt;
    return last;
  }
};

// Opens the streams, spread over a few reader threads, then follows "wait MARKER" lines on
// stdin with "seen NANOS" (the time the last stream saw it) or "lost" on stdout.
int RunClients(uint16_t port, int streams) {
  RaiseDescriptorLimit();
  constexpr int kReaders = 4;
  std::vector<Clients> groups(kReaders);
  const std::string req = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < streams; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    groups[i % kReaders].Add(fd);
  }
  // The readers live for the whole run and take each round's marker from here.
  std::mutex mu;
  std::condition_variable cv;
  std::string marker;
  std::chrono::seconds limit{};
  int round = 0, started = 0, done = 0;
  bool quit = false;
  std::vector<std::optional<Clock::time_point>> last(groups.size());
  std::vector<std::thread> readers;
  for (size_t g = 0; g < groups.size(); ++g) {
    readers.emplace_back([&, g] {
      for (int mine = 1;; ++mine) {
        std::string m;
        std::chrono::seconds l{};
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return quit || round >= mine; });
          if (quit) return;
          m = marker;
          l = limit;
          ++started;
          cv.notify_all();
        }
        auto t = groups[g].WaitAll(m, l);
        std::lock_guard lk(mu);
        last[g] = t;
        ++done;
        cv.notify_all();
      }
    });
  }
  // Every group waits for marker on its own thread; arm returns once all of them have it.
  auto arm = [&](const std::string& m, std::chrono::seconds l) {
    std::unique_lock lk(mu);
    marker = m;
    limit = l;
    started = done = 0;
    ++round;
    cv.notify_all();
    cv.wait(lk, [&] { return started == static_cast<int>(groups.size()); });
  };
  // The time the last stream saw the armed marker, the latest over the groups.
  auto collect = [&]() -> std::optional<Clock::time_point> {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done == static_cast<int>(groups.size()); });
    Clock::time_point latest{};
    for (const auto& t : last) {
      if (!t) return std::nullopt;
      latest = std::max(latest, *t);
    }
    return latest;
  };
  auto stop = [&] {
    {
      std::lock_guard lk(mu);
      quit = true;
      cv.notify_all();
    }
    for (auto& t : readers) t.join();
  };
  arm("retry: 2000", std::chrono::seconds(120));
  if (!collect()) {
    std::fprintf(stderr, "not every stream opened\n");
    stop();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    std::string m(line);
    if (!m.starts_with("wait ")) break;
    m = m.substr(5);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    arm(m, std::chrono::seconds(30));
    std::printf("armed\n");
    std::fflush(stdout);
    auto t = collect();
    if (t) {
      std::printf("seen %lld\n", static_cast<long long>(t->time_since_epoch().count()));
    } else {
      std::printf("lost\n");
    }
    std::fflush(stdout);
  }
  stop();
  return 0;
}

// ----- the parent: the server

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;  // made before the fork: the child only calls what is safe there
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
    return true;
  }
  std::string Line() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, from)) return {};
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void Say(const std::string& s) {
    std::fprintf(to, "%s\n", s.c_str());
    std::fflush(to);
  }
  void End() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "--clients") == 0) {
    return RunClients(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  int streams = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  bool broadcast = !(argc > 3 && std::strcmp(argv[3], "send") == 0);
  RaiseDescriptorLimit();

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
  auto l = net::Listener::Listen("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  uint16_t port = l->Port();
  net::ServerOptions opts;
  opts.MaxConnections = streams + 100;
  net::Server srv(r, opts);
  if (auto err = srv.Start(std::move(*l))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }

  // Warm up one stream so that lazily made server state is in the baseline.
  Child warm;
  if (!warm.Start({argv[0], "--clients", std::to_string(port), "1"}) || warm.Line() != "ready") {
    std::fprintf(stderr, "the warm-up client failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  malloc_trim(0);
  long before = RssKiB();

  Child clients;
  if (!clients.Start({argv[0], "--clients", std::to_string(port), std::to_string(streams)})) return 1;
  if (clients.Line() != "ready") {
    std::fprintf(stderr, "the clients failed\n");
    return 1;
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return sinks.size() >= static_cast<size_t>(streams) + 1; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  malloc_trim(0);
  long after = RssKiB();
  std::printf("idle streams: %d, server RSS %ld KiB -> %ld KiB, %.1f KiB per stream connection\n", streams, before,
              after, static_cast<double>(after - before) / streams);

  std::vector<double> ms, publish;
  std::string payload(280, 'x');
  for (int k = 0; k < rounds; ++k) {
    std::string marker = "#";
    marker += std::to_string(k);
    marker += '#';
    std::string event = "data: {\"type\":\"shot\",\"project_id\":\"p1\",\"data\":{\"n\":\"" + marker + payload + "\"}}\n\n";
    clients.Say("wait " + marker);
    if (clients.Line() != "armed") return 1;
    auto t0 = Clock::now();
    {
      std::lock_guard lk(mu);
      if (broadcast) {
        net::Broadcast(sinks, net::Chunk(event));
      } else {
        for (auto& s : sinks) s->Send(event);
      }
    }
    publish.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::string seen = clients.Line();
    if (!seen.starts_with("seen ")) {
      std::fprintf(stderr, "round %d: not every stream received the event\n", k);
      return 1;
    }
    Clock::time_point last{Clock::duration(std::stoll(seen.substr(5)))};
    ms.push_back(std::chrono::duration<double, std::milli>(last - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(publish.begin(), publish.end());
  std::printf("fan-out of one event to %d streams (%s), %d rounds: p50 %.2f ms, p90 %.2f ms, max %.2f ms\n", streams,
              broadcast ? "Broadcast" : "Send per stream", rounds, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
              ms.back());
  std::printf("the publisher's own time per event: p50 %.2f ms, p90 %.2f ms\n", publish[publish.size() / 2],
              publish[publish.size() * 9 / 10]);
  clients.End();
  warm.End();
  (void)srv.Shutdown(std::chrono::seconds(5));
  return 0;
}
