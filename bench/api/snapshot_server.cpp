// The project snapshot over HTTP, for wrk beside the Go servers of run_wrk.sh.
//   api_snapshot_server gen DIR          fills DIR/kestrun.db with the 60-episode, 900-shot
//                                        project and writes its snapshot to DIR/snapshot.json
//   api_snapshot_server serve DIR [addr] [io-threads]
//                                        serves GET /api/projects/{id} as the API does: the
//                                        store's snapshot, encoded per request, with the run
//                                        keys added; prints its address, serves until SIGTERM

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../common/fill.h"
#include "base/json.h"
#include "net/server.h"
#include "store/store.h"

namespace {

constexpr const char* kProject = "prj_snap";

int Gen(const std::string& dir) {
  auto st = store::Store::Open(dir + "/kestrun.db");
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  benchfill::FillSnapshotProject(**st, kProject);
  auto snap = (*st)->Snapshot(kProject);
  if (!snap) {
    std::fprintf(stderr, "%s\n", snap.error().Message().c_str());
    return 1;
  }
  auto text = base::json::Encode(*snap);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().Message().c_str());
    return 1;
  }
  std::ofstream(dir + "/snapshot.json", std::ios::binary) << *text;
  std::printf("snapshot: %zu episodes, %zu shots, %zu bytes\n", snap->Episodes.size(), snap->Shots.size(),
              text->size());
  return (*st)->Close() ? 1 : 0;
}

int Serve(const std::string& dir, const std::string& addr, int threads) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto opened = store::Store::Open(dir + "/kestrun.db");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
    return 1;
  }
  store::Store& st = **opened;
  net::Router r;
  r.Inline("GET", "/api/projects/{id}", [&st](net::Request& req) {
    auto snap = st.Snapshot(req.Param("id"));
    if (!snap) return net::Response::JSON(404, std::string("{\"error\":\"未找到项目\"}\n"));
    auto text = base::json::Encode(*snap);
    if (!text) return net::Response::JSON(500, std::string("{\"error\":\"encode\"}\n"));
    text->pop_back();  // the closing brace: the run's keys go before it
    *text += ",\"running\":false}\n";
    return net::Response::JSON(200, std::move(*text));
  });
  auto l = net::Listener::Listen(addr);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", l->Addr().c_str());
  std::fflush(stdout);
  net::ServerOptions opts;
  opts.IOThreads = threads;
  net::Server srv(r, opts);
  if (auto err = srv.Start(std::move(*l))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv.Shutdown(std::chrono::seconds(5));
  return st.Close() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "gen") == 0) return Gen(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
    return Serve(argv[2], argc > 3 ? argv[3] : "127.0.0.1:0", argc > 4 ? std::atoi(argv[4]) : 0);
  }
  std::fprintf(stderr, "usage: api_snapshot_server gen DIR | serve DIR [addr] [io-threads]\n");
  return 2;
}
