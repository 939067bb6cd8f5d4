// A server with one small JSON route for load tests: prints its address, serves until
// SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>

#include "net/server.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits this

  net::Router r;
  r.Handle("GET", "/api/health", [](net::Request&) {
    return net::Response::JSON(200, R"({"ok":true,"version":"0.1.0","edition":"client","mode":"mock","live":false})"
                                    "\n");
  });
  auto l = net::Listener::Listen(addr);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", l->Addr().c_str());
  std::fflush(stdout);
  net::Server srv(r.AsHandler());
  if (auto err = srv.Start(std::move(*l))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv.Shutdown(std::chrono::seconds(5));
  return 0;
}
