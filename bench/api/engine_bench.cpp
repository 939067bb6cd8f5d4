// The real engine, measured from outside: the kestrun program runs as a child process with a
// data folder of its own, so its memory is its own; stream clients run in another child.
//   api_engine_bench idle KESTRUN [docs] [all-running]
//       resident memory once the engine listens and has settled, with an empty data folder
//       or one of `docs` stored documents, and how long the store alone takes to open; with
//       "all-running" every stored shot was running (the start-up repairs them all)
//   api_engine_bench streams KESTRUN [streams] [rounds]
//       memory per open /api/stream connection, and the time one event (a project edited
//       over the API) takes to reach every stream
//   api_engine_bench lagging KESTRUN [streams] [episodes] [speed]
//       peak and settled memory with `streams` (3000) /api/stream connections that read
//       nothing through a mock run of `episodes` (4) episodes at KR_MOCK_SPEED `speed` (1),
//       and ten seconds after they close
//   api_engine_bench stall KESTRUN [seconds] [long]
//       latency (p50/p99/p99.9) of GET /api/health and of GET /api/settings (an inline read
//       of the store), alone and then while eight writers PATCH shots as fast as they can:
//       the I/O threads must not wait on the writers' commits. With "long" each PATCH
//       carries a 1 MiB text, so every commit takes milliseconds, and the engine runs on
//       half of the cores given, the clients and writers on the other half: what the GETs
//       wait for is then the store's commits, not the CPU they share with the writers
//   api_engine_bench snapshot KESTRUN [rounds]
//       GET of the 900-shot project's snapshot right after a PATCH of one of its shots,
//       against the same GET again with nothing changed (the kept encoding), `rounds` (300)
//       of each over one keep-alive connection: p50 and p99 of both and their ratio
//   api_engine_bench serve KESTRUN DIR ADDR
//       runs the engine on DIR at ADDR until SIGTERM (for wrk in run_wrk.sh and run_fair.sh)
//   api_engine_bench fill DIR DOCS
//       writes DOCS stored documents (the mix of bench/common/fill.h) into DIR/kestrun.db
//   api_engine_bench fill-projects DIR N
//       stores N small projects into DIR/kestrun.db (a long project list, for run_list.sh)

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/fill.h"
#include "../common/stream_clients.h"
#include "net/client.h"

extern char** environ;

namespace {

using benchstream::Clock;

// A free loopback port, found by binding port 0.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

net::ClientOptions NoProxy() {
  net::ClientOptions o;
  o.EnvProxy = false;
  return o;
}

// The engine as a child process: its data folder, its address, no browser, logs to a file.
struct Engine {
  pid_t pid = -1;
  int port = 0;

  bool Start(const std::string& binary, const std::string& dir, int listenPort, std::vector<std::string> more = {}) {
    port = listenPort;
    std::vector<std::string> env = std::move(more);
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("KR_")) env.emplace_back(v);
    }
    env.push_back("KR_DATA_DIR=" + dir);
    env.push_back("KR_ADDR=127.0.0.1:" + std::to_string(port));
    env.push_back("KR_NO_BROWSER=1");
    std::vector<char*> envp, argv{const_cast<char*>(binary.c_str()), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir + "/engine.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // The address is bound before the store loads and served after: wait for a reply.
    net::Client c(NoProxy());
    for (int i = 0; i < 1200; ++i) {
      net::ClientRequest health;
      health.URL = URL("/api/health");
      health.Timeout = std::chrono::seconds(60);
      if (auto r = c.Do(health); r && r->Status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Engine() { Stop(); }
};

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kr-engine-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};


// Read with read(2): a stream's read throws when the process exits between the open and the
// read, and a process that is gone has no status to give.
std::string Status(pid_t pid, std::string_view key) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(key) && line.size() > key.size()) return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return "?";
}

int Idle(const std::string& binary, int docs, bool allRunning) {
  TempDir dir;
  double openMs = 0;
  if (docs > 0) {
    benchfill::FillDocs(dir.path + "/kestrun.db", docs, allRunning);
    auto t0 = Clock::now();
    auto st = store::Store::Open(dir.path + "/kestrun.db");
    openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!st || (*st)->Close()) {
      std::fprintf(stderr, "the store did not open\n");
      return 1;
    }
  }
  Engine eng;
  auto t0 = Clock::now();
  if (!eng.Start(binary, dir.path, FreePort())) {
    std::fprintf(stderr, "the engine did not start (see its log)\n");
    return 1;
  }
  double startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string rss = Status(eng.pid, "VmRSS:"), anon = Status(eng.pid, "RssAnon:"), file = Status(eng.pid, "RssFile:");
  auto trim = [](std::string s) { return s.substr(s.find_first_not_of(" \t")); };
  std::error_code ec;
  auto dbBytes = std::filesystem::file_size(dir.path + "/kestrun.db", ec);
  std::printf("idle engine, %d stored documents%s (database file %.1f MB, the store alone opens in %.0f ms):"
              " serving after %.0f ms; VmRSS %s (anon %s, file %s)\n",
              docs, allRunning ? ", every shot running" : "", ec ? 0.0 : static_cast<double>(dbBytes) / 1e6, openMs,
              startMs, trim(rss).c_str(), trim(anon).c_str(), trim(file).c_str());
  return 0;
}

constexpr const char* kStallPaths[] = {"/api/health", "/api/settings"};

// Sequential GETs of path for `seconds` (at most 200,000); latencies in ms.
std::vector<double> GetLatencies(const Engine& eng, const char* path, double seconds) {
  net::Client c(NoProxy());
  net::ClientRequest health;
  health.URL = eng.URL(path);
  health.Timeout = std::chrono::seconds(30);
  std::vector<double> ms;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && ms.size() < 200000) {
    auto t0 = Clock::now();
    auto r = c.Do(health);
    if (!r || r->Status != 200) {
      std::fprintf(stderr, "GET %s failed\n", path);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

// Splits the cores this process may use: the first half to the engine (spawned children
// take the mask of the thread that spawns them), the rest to this process's own threads.
struct CoreSplit {
  cpu_set_t engine, clients;
  bool Make() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return false;
    CPU_ZERO(&engine);
    CPU_ZERO(&clients);
    int half = CPU_COUNT(&all) / 2, seen = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      CPU_SET(c, seen++ < half ? &engine : &clients);
    }
    return true;
  }
  static std::string Text(const cpu_set_t& s) {
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &s)) continue;
      if (!out.empty()) out += ',';
      out += std::to_string(c);
    }
    return out;
  }
};

int Stall(const std::string& binary, double seconds, bool longCommits) {
  TempDir dir;
  benchfill::FillDocs(dir.path + "/kestrun.db", 2000);  // prj_0 holds 900 shots
  Engine eng;
  CoreSplit split;
  if (longCommits) {
    if (!split.Make()) {
      std::fprintf(stderr, "\"long\" needs at least two cores\n");
      return 1;
    }
    sched_setaffinity(0, sizeof split.engine, &split.engine);
  }
  bool started = eng.Start(binary, dir.path, FreePort());
  if (longCommits) {
    sched_setaffinity(0, sizeof split.clients, &split.clients);
    std::printf("engine on cpus %s, clients and writers on cpus %s; each PATCH carries 1 MiB\n",
                CoreSplit::Text(split.engine).c_str(), CoreSplit::Text(split.clients).c_str());
  }
  if (!started) {
    std::fprintf(stderr, "the engine did not start (see its log)\n");
    return 1;
  }
  const std::string filler = longCommits ? std::string(1 << 20, 'x') : "";
  using benchstream::Quantile;
  auto report = [](const char* path, const char* what, std::vector<double> ms) {
    std::printf("GET %s, %s: %zu requests, p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms\n", path, what, ms.size(),
                Quantile(ms, 0.5), Quantile(ms, 0.99), Quantile(ms, 0.999));
  };
  for (const char* path : kStallPaths) report(path, "no writers", GetLatencies(eng, path, seconds));

  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0}, failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      net::Client c(NoProxy());
      net::ClientRequest patch;
      patch.Method = "PATCH";
      patch.Header = {{"Content-Type", "application/json"}};
      patch.Timeout = std::chrono::seconds(30);
      for (long i = 0; !stop; ++i) {
        // Each writer its own episode's shots, so writers never edit the same record.
        patch.URL = eng.URL("/api/shots/sh_prj_0_" + std::to_string(w + 1) + "_" + std::to_string(i % 15 + 1));
        patch.Body = R"({"action":"take )" + std::to_string(i) + filler + R"("})";
        auto r = c.Do(patch);
        if (r && r->Status == 200) {
          ++writes;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writers under way
  long before = writes;
  auto t0 = Clock::now();
  std::vector<std::vector<double>> busy;
  for (const char* path : kStallPaths) busy.push_back(GetLatencies(eng, path, seconds));
  double span = std::chrono::duration<double>(Clock::now() - t0).count();
  long during = writes - before;
  stop = true;
  for (auto& t : writers) t.join();
  for (size_t i = 0; i < busy.size(); ++i) report(kStallPaths[i], "8 writers", std::move(busy[i]));
  std::printf("writers: %.0f shot updates/s during the GETs, %ld failed\n", static_cast<double>(during) / span,
              failed.load());
  return failed > 0 ? 1 : 0;
}

int Streams(const char* self, const std::string& binary, int streams, int rounds) {
  benchstream::RaiseDescriptorLimit();  // the engine inherits it
  TempDir dir;
  Engine eng;
  if (!eng.Start(binary, dir.path, FreePort())) {
    std::fprintf(stderr, "the engine did not start (see its log)\n");
    return 1;
  }
  net::Client c(NoProxy());
  net::Headers json{{"Content-Type", "application/json"}};
  auto created = c.Post({}, eng.URL("/api/projects"), R"({"title":"bench"})", json);
  if (!created || created->Status != 201) {
    std::fprintf(stderr, "create project: %s\n", created ? created->Body.c_str() : created.error().Message().c_str());
    return 1;
  }
  std::string pid = nlohmann::json::parse(created->Body)["id"].get<std::string>();
  std::string port = std::to_string(eng.port);

  benchstream::Child warm;
  if (!warm.Start({self, "--clients", port, "1"}) || warm.Line() != "ready") {
    std::fprintf(stderr, "the warm-up client failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long before = benchstream::RssKiB(eng.pid);
  benchstream::Child clients;
  if (!clients.Start({self, "--clients", port, std::to_string(streams)}) || clients.Line() != "ready") {
    std::fprintf(stderr, "the clients failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long after = benchstream::RssKiB(eng.pid);
  std::printf("engine /api/stream: %d idle streams, engine RSS %ld KiB -> %ld KiB, %.1f KiB per stream\n", streams,
              before, after, static_cast<double>(after - before) / streams);

  std::vector<double> ms, reply;
  for (int k = 0; k < rounds; ++k) {
    std::string marker = "#" + std::to_string(k) + "#";
    clients.Say("wait " + marker);
    if (clients.Line() != "armed") return 1;
    auto t0 = Clock::now();
    net::ClientRequest edit;
    edit.Method = "PATCH";
    edit.URL = eng.URL("/api/projects/" + pid);
    edit.Header = json;
    edit.Body = R"({"title":")" + marker + R"("})";
    auto r = c.Do(edit);
    reply.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->Status != 200) {
      std::fprintf(stderr, "round %d: the edit failed\n", k);
      return 1;
    }
    if (!clients.Seen(k, t0, ms)) return 1;
  }
  using benchstream::Quantile;
  std::printf("one project edit to %d streams, %d rounds: last stream after p50 %.2f ms, p90 %.2f ms, max %.2f ms"
              " (the edit's own reply p50 %.2f ms)\n",
              streams, rounds, Quantile(ms, 0.5), Quantile(ms, 0.9), Quantile(ms, 1), Quantile(reply, 0.5));
  clients.End();
  warm.End();
  return 0;
}

// Peak and settled memory of the engine with `streams` /api/stream connections that read
// nothing, through a mock run of a project of `episodes` episodes: the streams open, the
// run goes to its end, the streams close, and the engine has ten seconds to give back.
int Lagging(const std::string& binary, int streams, int episodes, const std::string& speed) {
  benchstream::RaiseDescriptorLimit();  // the engine inherits it
  TempDir dir;
  Engine eng;
  if (!eng.Start(binary, dir.path, FreePort(), {"KR_MOCK_SPEED=" + speed})) {
    std::fprintf(stderr, "the engine did not start (see its log)\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = benchstream::RssKiB(eng.pid);
  const std::string ask = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;  // the kernel's share of a reader that reads nothing stays small
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(eng.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
      std::fprintf(stderr, "stream %d did not open\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long open = benchstream::RssKiB(eng.pid);

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{open};
  std::thread sampler([&] {
    while (sampling) {
      long now = benchstream::RssKiB(eng.pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  net::Client c(NoProxy());
  net::Headers json{{"Content-Type", "application/json"}};
  auto t0 = Clock::now();
  auto created = c.Post({}, eng.URL("/api/projects"),
                        R"({"title":"bench","mode":"season","episodes":)" + std::to_string(episodes) +
                            R"(,"start":true})",
                        json);
  if (!created || created->Status != 201) {
    std::fprintf(stderr, "create project: %s\n", created ? created->Body.c_str() : created.error().Message().c_str());
    sampling = false;
    sampler.join();
    return 1;
  }
  std::string pid = nlohmann::json::parse(created->Body)["id"].get<std::string>();
  std::string status = "?";
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto r = c.Get({}, eng.URL("/api/projects/" + pid));
    if (!r || r->Status != 200) continue;
    auto doc = nlohmann::json::parse(r->Body, nullptr, false);
    if (doc.is_discarded() || doc.value("running", true)) continue;
    status = doc["project"].value("status", "?");
    break;
  }
  double runS = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  sampling = false;
  sampler.join();
  long settled = benchstream::RssKiB(eng.pid);
  std::printf("%d lagging /api/stream connections through a %d-episode mock run (%.1f s, ended %s): engine RSS"
              " idle %.1f MB, streams open %.1f MB, peak %.1f MB, 10 s after they closed %.1f MB\n",
              streams, episodes, runS, status.c_str(), idle / 1024.0, open / 1024.0, peak / 1024.0,
              settled / 1024.0);
  return 0;
}

int SnapshotAfterWrite(const std::string& binary, int rounds) {
  TempDir dir;
  benchfill::FillDocs(dir.path + "/kestrun.db", 2000);  // prj_0 holds 900 shots
  Engine eng;
  if (!eng.Start(binary, dir.path, FreePort())) {
    std::fprintf(stderr, "the engine did not start (see its log)\n");
    return 1;
  }
  net::Client c(NoProxy());
  net::ClientRequest get;
  get.URL = eng.URL("/api/projects/prj_0");
  get.Timeout = std::chrono::seconds(60);
  net::ClientRequest patch;
  patch.Method = "PATCH";
  patch.Header = {{"Content-Type", "application/json"}};
  patch.Timeout = std::chrono::seconds(60);
  size_t bytes = 0;
  auto timedGet = [&] {
    auto t0 = Clock::now();
    auto r = c.Do(get);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->Status != 200) {
      std::fprintf(stderr, "GET failed\n");
      std::exit(1);
    }
    bytes = r->Body.size();
    return ms;
  };
  for (int i = 0; i < 20; ++i) (void)timedGet();
  std::vector<double> after, cached;
  for (int i = 0; i < rounds; ++i) {
    patch.URL = eng.URL("/api/shots/sh_prj_0_" + std::to_string(i % 8 + 1) + "_" + std::to_string(i % 15 + 1));
    patch.Body = R"({"action":"take )" + std::to_string(i) + R"("})";
    auto r = c.Do(patch);
    if (!r || r->Status != 200) {
      std::fprintf(stderr, "PATCH failed\n");
      return 1;
    }
    after.push_back(timedGet());
    cached.push_back(timedGet());
  }
  using benchstream::Quantile;
  const double a50 = Quantile(after, 0.5), c50 = Quantile(cached, 0.5);
  std::printf("GET /api/projects/prj_0 (900 shots, %zu bytes), %d rounds\n", bytes, rounds);
  std::printf("after a shot PATCH: p50 %.3f ms, p99 %.3f ms\n", a50, Quantile(after, 0.99));
  std::printf("kept (no change):   p50 %.3f ms, p99 %.3f ms\n", c50, Quantile(cached, 0.99));
  std::printf("after / kept, p50: %.2f\n", c50 > 0 ? a50 / c50 : 0.0);
  return 0;
}

volatile sig_atomic_t stopped = 0;

int Serve(const std::string& binary, const std::string& dir, const std::string& addr) {
  signal(SIGTERM, [](int) { stopped = 1; });
  signal(SIGINT, [](int) { stopped = 1; });
  Engine eng;
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  if (!eng.Start(binary, dir, port)) {
    std::fprintf(stderr, "the engine did not start (see %s/engine.log)\n", dir.c_str());
    return 1;
  }
  std::printf("127.0.0.1:%d\n", port);
  std::fflush(stdout);
  while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "--clients") == 0) {
    return benchstream::RunClients(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  if (argc >= 3 && std::strcmp(argv[1], "idle") == 0) {
    return Idle(argv[2], argc > 3 ? std::atoi(argv[3]) : 0, argc > 4 && std::strcmp(argv[4], "all-running") == 0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "streams") == 0) {
    return Streams(argv[0], argv[2], argc > 3 ? std::atoi(argv[3]) : 1000, argc > 4 ? std::atoi(argv[4]) : 20);
  }
  if (argc >= 3 && std::strcmp(argv[1], "lagging") == 0) {
    return Lagging(argv[2], argc > 3 ? std::atoi(argv[3]) : 3000, argc > 4 ? std::atoi(argv[4]) : 4,
                   argc > 5 ? argv[5] : "1");
  }
  if (argc >= 3 && std::strcmp(argv[1], "stall") == 0) {
    return Stall(argv[2], argc > 3 ? std::atof(argv[3]) : 5, argc > 4 && std::strcmp(argv[4], "long") == 0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "snapshot") == 0) {
    return SnapshotAfterWrite(argv[2], argc > 3 ? std::atoi(argv[3]) : 300);
  }
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) return Serve(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "fill") == 0) {
    benchfill::FillDocs(std::string(argv[2]) + "/kestrun.db", std::atoi(argv[3]));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "fill-projects") == 0) {
    auto st = store::Store::Open(std::string(argv[2]) + "/kestrun.db");
    if (!st) return 1;
    benchfill::FillProjects(**st, std::atoi(argv[3]));
    return (*st)->Close() ? 1 : 0;
  }
  std::fprintf(stderr,
               "usage: api_engine_bench idle KESTRUN [docs] [all-running] | streams KESTRUN [streams] [rounds] |"
               " lagging KESTRUN [streams] [episodes] [speed] |"
               " stall KESTRUN [seconds] [long] | snapshot KESTRUN [rounds] | serve KESTRUN DIR ADDR | fill DIR DOCS | fill-projects DIR N\n");
  return 2;
}
