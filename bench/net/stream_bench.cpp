// Event-stream costs with many connected streams on loopback: resident memory per idle
// stream connection (the server's alone: the clients run in a child process), and the time
// one event takes until the last stream has received it.
// Usage: net_stream_bench [streams] [rounds] (each event is sent to each stream in turn)

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/stream_clients.h"
#include "net/server.h"

using benchstream::Child;
using benchstream::Clock;

// Plays both roles from one binary: called with --clients it becomes the reading side, otherwise
// it serves and starts such children itself. The stream handler collects each connection's sink
// under mu, and main later sends through those sinks directly. Memory is read before and after the
// idle streams connect, then each round arms the clients, publishes one event and waits for their
// answer.
int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "--clients") == 0) {
    return benchstream::RunClients(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  int streams = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  benchstream::RaiseDescriptorLimit();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<net::Sink>> sinks;
  net::Router r;
  r.Inline("GET", "/api/stream", [&](net::Request&) {
    net::Headers h{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
    return net::Response::Streaming(
        [&](std::shared_ptr<net::Sink> sink) {
          // RunClients waits for this text on every stream before it prints "ready", so the two
          // must change together.
          sink->Send("retry: 2000\n\n");
          // The timer holds a weak pointer, so its callback does not keep the sink alive.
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
  // The margin leaves room for the warm-up connection, which stays open beside the measured ones.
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
  // Hands freed heap pages back to the kernel, so that both readings reflect memory in use rather
  // than what the allocator keeps.
  malloc_trim(0);
  long before = benchstream::RssKiB();

  Child clients;
  if (!clients.Start({argv[0], "--clients", std::to_string(port), std::to_string(streams)})) return 1;
  if (clients.Line() != "ready") {
    std::fprintf(stderr, "the clients failed\n");
    return 1;
  }
  {
    std::unique_lock lk(mu);
    // The greeting goes out before the sink is stored, so "ready" can arrive while the last sinks
    // are still missing. The extra one is the warm-up stream.
    cv.wait(lk, [&] { return sinks.size() >= static_cast<size_t>(streams) + 1; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  malloc_trim(0);
  long after = benchstream::RssKiB();
  std::printf("idle streams: %d, server RSS %ld KiB -> %ld KiB, %.1f KiB per stream connection\n", streams, before,
              after, static_cast<double>(after - before) / streams);

  std::vector<double> ms, publish;
  std::string payload(280, 'x');
  for (int k = 0; k < rounds; ++k) {
    std::string marker = "#";
    marker += std::to_string(k);
    // The closing # keeps round 1 from matching round 12: "#1#" does not occur in "#12#".
    marker += '#';
    std::string event = "data: {\"type\":\"shot\",\"project_id\":\"p1\",\"data\":{\"n\":\"" + marker + payload + "\"}}\n\n";
    clients.Say("wait " + marker);
    // The clock starts only once every reader thread has the marker, which keeps their wake-up out
    // of the figure.
    if (clients.Line() != "armed") return 1;
    auto t0 = Clock::now();
    {
      std::lock_guard lk(mu);
      for (auto& s : sinks) s->Send(event);
    }
    publish.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!clients.Seen(k, t0, ms)) return 1;
  }
  using benchstream::Quantile;
  // With 30 rounds the quantiles read sorted indexes 15, 27 and 29; the last is clamped to the
  // final element.
  std::printf("fan-out of one event to %d streams, %d rounds: p50 %.2f ms, p90 %.2f ms, max %.2f ms\n", streams,
              rounds, Quantile(ms, 0.5), Quantile(ms, 0.9), Quantile(ms, 1));
  std::printf("the publisher's own time per event: p50 %.2f ms, p90 %.2f ms\n", Quantile(publish, 0.5),
              Quantile(publish, 0.9));
  // End closes the child's stdin, which ends its loop, and then waits for it. The second child
  // inherited the write end of the first one's pipe, so it must exit first, or the warm-up child
  // would never see end of input.
  clients.End();
  warm.End();
  (void)srv.Shutdown(std::chrono::seconds(5));
  return 0;
}
