// A server with one small JSON route for load tests: prints its address, serves until
// SIGINT or SIGTERM. Usage: net_wrk_server [addr] [inline|blocking] [io-threads]
// (the route runs inline by default; "blocking" puts it on the worker set instead).

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/server.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  bool blocking = argc > 2 && std::strcmp(argv[2], "blocking") == 0;
  net::ServerOptions opts;
  if (argc > 3) opts.IOThreads = std::atoi(argv[3]);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits this

  static constexpr std::string_view kBody =
      R"({"ok":true,"version":"0.1.0","edition":"client","mode":"mock","live":false})"
      "\n";
  net::Router r;
  if (blocking) {
    r.Blocking("GET", "/api/health",
               [](net::Request&, const base::Token&) { return net::Response::JSON(200, std::string(kBody)); });
  } else {
    r.Inline("GET", "/api/health", [](net::Request&) { return net::Response::JSON(200, std::string(kBody)); });
  }
  auto l = net::Listener::Listen(addr);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", l->Addr().c_str());
  std::fflush(stdout);
  net::Server srv(r, opts);
  if (auto err = srv.Start(std::move(*l))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv.Shutdown(std::chrono::seconds(5));
  return 0;
}
