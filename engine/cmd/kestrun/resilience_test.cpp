// The engine as an operator's machine treats it: its standard error on a pipe nobody reads,
// a low limit of descriptors, a low limit of address space. It keeps answering, refuses
// what it cannot take with 503, and a run beside it ends as it would anyway.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "blackbox.h"
#include "net/client.h"
#include "testing/program.h"

namespace {

using namespace std::chrono_literals;
using testkit::Program;
using testkit::ProgramOptions;

// A new request must be answered (or refused) within this: a hang shows as a time-out. It
// is not a speed target; the ceiling is loose for a loaded, sanitized machine.
constexpr auto kProbeCeiling = 10s;

net::Client quickClient(std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.EnvProxy = false;
  o.Timeout = timeout;
  o.ConnectTimeout = timeout;
  return net::Client(o);
}

// What probes of /api/health on fresh connections got.
struct Probes {
  std::atomic<int> answered{0}, refused{0}, failed{0};
  std::atomic<int> timedOut{0};  // of the unanswered, those still open at the ceiling
  std::atomic<int64_t> slowestMs{0};
  std::string text() const {
    return fmt::format("{} answered, {} refused with 503, {} unanswered ({} timed out), the slowest in {} ms",
                       answered.load(), refused.load(), failed.load(), timedOut.load(), slowestMs.load());
  }
};

// One probe on a connection of its own: a raw socket, so that no client pool reuses one.
void probe(const Program& p, Probes& out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ++out.failed;
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(p.Addr().substr(p.Addr().rfind(':') + 1))));
  std::string got;
  bool timedOut = false;
  const auto until = std::chrono::steady_clock::now() + kProbeCeiling;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static constexpr std::string_view kReq = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, kReq.data(), kReq.size(), MSG_NOSIGNAL);
    while (got.find("\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd pf{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) {
        timedOut = true;
        break;
      }
      char buf[1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - (until - kProbeCeiling)).count();
  for (int64_t was = out.slowestMs.load(); took > was && !out.slowestMs.compare_exchange_weak(was, took);) {
  }
  if (got.starts_with("HTTP/1.1 200 ")) {
    ++out.answered;
  } else if (got.starts_with("HTTP/1.1 503 ")) {
    ++out.refused;
  } else {
    ++out.failed;
    if (timedOut) ++out.timedOut;
  }
}

// Clients that hold connections open: event streams that read nothing, and keep-alive
// connections after one request.
class Crowd {
 public:
  Crowd(const Program& p, int streams, int keepAlive) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(p.Addr().substr(p.Addr().rfind(':') + 1))));
    for (int i = 0; i < streams + keepAlive; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      std::string_view req = i < streams ? "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                         : "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~Crowd() {
    for (int fd : fds_) ::close(fd);
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The last n bytes of the program's log: where a process that ended says why.
std::string logTail(const Program& p, size_t n) {
  std::string log = p.Stderr();
  return log.size() > n ? log.substr(log.size() - n) : log;
}

// This process holds a thousand connections too.
void raiseOwnLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

TEST(Resilience, AStalledLogHoldsNoRequest) {
  ProgramOptions o;
  o.HoldStderr = true;
  auto started = Program::Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto& p = **started;

  // Failing requests, each one a line of the access log, from a few clients at once, and a
  // probe beside them all along.
  constexpr int kRequests = 10000, kClients = 4;
  std::atomic<int> answered{0}, unanswered{0};
  std::atomic<bool> done{false};
  Probes probes;
  std::thread prober([&] {
    while (!done.load()) {
      probe(p, probes);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      net::Client http = quickClient(5000ms);
      for (int i = c; i < kRequests; i += kClients) {
        auto r = http.Get({}, p.URL(fmt::format("/api/projects/prj_missing{}", i)));
        if (r && r->Status == 404) {
          ++answered;
        } else if (++unanswered > 10) {
          return;  // it hangs: no need to wait out the rest
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  prober.join();
  std::printf("stalled log: %d of %d failing requests answered; probes: %s\n", answered.load(), kRequests,
              probes.text().c_str());
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_EQ(probes.failed.load(), 0) << probes.text();
  EXPECT_GT(probes.answered.load(), 0);

  // Once the log is read again, it says how many of its lines were lost.
  p.ReadStderr();
  EXPECT_TRUE(p.WaitLog(" lines dropped")) << p.Stderr().substr(0, 400);
  EXPECT_EQ(blackbox::call(p, "GET", "/api/health").status, 200);
}

TEST(Resilience, UnderFewDescriptorsNewRequestsAreAnsweredOrRefusedAndTheRunEnds) {
  raiseOwnLimit();
  ProgramOptions o;
  o.Limits = {{RLIMIT_NOFILE, 256, 256}};
  auto started = Program::Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto& p = **started;
  EXPECT_TRUE(p.WaitLog("[net] open-file limit 256: at most ", 10s)) << p.Stderr();

  auto created = p.JSON("POST", "/api/projects",
                        R"({"title":"描述符","episodes":1,"mode":"test","previz_gate":false,"start":true})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  const std::string id = (*created)["id"];

  Probes during;
  {
    Crowd crowd(p, 500, 500);
    std::printf("descriptor limit 256: %zu clients connected\n", crowd.size());
    for (int i = 0; i < 12; ++i) {
      probe(p, during);
      std::this_thread::sleep_for(100ms);
    }
    // Every place is a stream that reads nothing (an idle keep-alive connection, this test's
    // own included, gives its place up), so the run's end is read from its database.
    std::string status;
    const std::string query =
        "SELECT json_extract(data, '$.status') FROM docs WHERE kind = 'project' AND id = '" + id + "'";
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          auto got = blackbox::rows(blackbox::dbPath(p), query);
          status = got.size() == 1 ? got[0] : "";
          return !p.Running() || (status != "running" && status != "draft" && !status.empty() &&
                                  !status.starts_with("cannot open"));
        },
        10min));
    std::printf("descriptor limit 256: probes %s; the run ended %s\n", during.text().c_str(), status.c_str());
    EXPECT_EQ(status, "done") << "the engine " << (p.Running() ? "runs" : "has ended") << "; its log ends:\n"
                              << logTail(p, 4000);
  }
  EXPECT_EQ(during.failed.load(), 0) << during.text();

  // The clients gone, all is as before.
  Probes after;
  ASSERT_TRUE(testkit::Eventually([&] {
    Probes one;
    probe(p, one);
    return one.answered.load() == 1;
  }));
  for (int i = 0; i < 5; ++i) probe(p, after);
  EXPECT_EQ(after.answered.load(), 5) << after.text();
  EXPECT_TRUE(p.Running());
}

// An address-space limit with many streams: the process stays up, and what it stored is
// all there afterwards. The sanitizers' shadow memory does not fit such a limit, so this
// runs against an uninstrumented engine: KR_PLAIN_PROGRAM (the test command builds one and
// names it), else KR_PROGRAM.
TEST(Resilience, UnderAnAddressSpaceLimitTheProcessStaysUp) {
  ProgramOptions o;
  if (const char* plain = std::getenv("KR_PLAIN_PROGRAM"); plain && *plain) o.Executable = plain;
#if defined(__SANITIZE_ADDRESS__)
  if (o.Executable.empty() && !std::getenv("KR_PROGRAM")) {
    GTEST_SKIP() << "needs an engine built without sanitizers (KR_PLAIN_PROGRAM or KR_PROGRAM)";
  }
#endif
  raiseOwnLimit();
  o.Limits = {{RLIMIT_AS, 300ull << 20, 300ull << 20}};
  auto started = Program::Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto& p = **started;
  auto created = p.JSON("POST", "/api/projects", R"({"title":"内存","start":false})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  const std::string id = (*created)["id"];

  Probes during;
  for (int round = 0; round < 3 && p.Running(); ++round) {
    Crowd crowd(p, 500, 0);
    for (int i = 0; i < 6; ++i) {
      probe(p, during);
      std::this_thread::sleep_for(100ms);
    }
  }
  std::printf("address-space limit: running %d; probes %s\n", p.Running() ? 1 : 0, during.text().c_str());
  ASSERT_TRUE(p.Running()) << logTail(p, 2000);
  ASSERT_TRUE(testkit::Eventually([&] {
    Probes one;
    probe(p, one);
    return one.answered.load() == 1;
  }));
  auto project = blackbox::call(p, "GET", "/api/projects/" + id);
  EXPECT_EQ(project.status, 200) << project.body;
  EXPECT_FALSE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(), 0);
  auto integrity = blackbox::rows(blackbox::dbPath(p), "PRAGMA integrity_check");
  EXPECT_EQ(integrity, std::vector<std::string>{"ok"});
}

}  // namespace
