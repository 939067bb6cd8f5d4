#pragma once
// The client side of the event-stream benchmarks, run in a child process of its own so that
// the server's memory is measured alone: many stream connections read by a few epoll
// threads, told over stdin which marker to wait for, and answering with the time the last
// stream saw it.
//   parent: Child c; c.Start({argv0, "--clients", port, streams}); c.Line() == "ready"
//           c.Say("wait #1#"); c.Line() == "armed"; ... c.Line() == "seen NANOS" or "lost"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace benchstream {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: the same in both processes

// Resident memory of a process (this one when pid is 0), in KiB; 0 when unknown.
inline long RssKiB(pid_t pid = 0) {
  long pages = 0, resident = 0;
  std::string path = pid == 0 ? "/proc/self/statm" : "/proc/" + std::to_string(pid) + "/statm";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline void RaiseDescriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

inline int Connect(uint16_t port) {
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
inline int RunClients(uint16_t port, int streams) {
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

// The q-quantile (0..1) of v, which it sorts.
inline double Quantile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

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
  // Reads the answer to round's "wait MARKER" and adds the milliseconds from t0 until the
  // last stream saw the marker to into; false, with a message, when some stream did not.
  bool Seen(int round, Clock::time_point t0, std::vector<double>& into) {
    std::string seen = Line();
    if (!seen.starts_with("seen ")) {
      std::fprintf(stderr, "round %d: not every stream received the event\n", round);
      return false;
    }
    Clock::time_point last{Clock::duration(std::stoll(seen.substr(5)))};
    into.push_back(std::chrono::duration<double, std::milli>(last - t0).count());
    return true;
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

}  // namespace benchstream
