// fakegateway: runs the fake Orvane gateway as a process so that the whole engine can be
// tried against it from outside. Prints the model API base address on its first line,
// logs each request to standard error and serves until interrupted. With --journal it also
// appends every request to that file as one JSON line (seq, method, path, query, body), so a
// test that started it can see what the gateway received.
//
//   fakegateway [scenario.json] [--addr host:port] [--journal file] [--quiet]

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log.h"
#include "testing/fake_gateway.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fakegateway [scenario.json] [--addr host:port] [--journal file] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::string addr;
  std::string journal;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--addr" && i + 1 < argc) {
      addr = argv[++i];
    } else if (a == "--journal" && i + 1 < argc) {
      journal = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a.starts_with("-") || !file.empty()) {
      return usage();
    } else {
      file = a;
    }
  }

  testkit::Scenario sc;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      base::Logf("fakegateway: cannot open {}", file);
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto loaded = testkit::LoadScenario(text.str(), std::filesystem::path(file).parent_path().string());
    if (!loaded) {
      base::Logf("fakegateway: {}: {}", file, loaded.error().Message());
      return 1;
    }
    sc = std::move(*loaded);
  }
  if (!addr.empty()) sc.Opts.Addr = addr;

  // Signals are taken by sigwait below; block them before any server thread exists.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Before the gateway, so they outlive its handlers.
  std::mutex journalMu;
  std::ofstream journalOut;
  if (!journal.empty()) {
    journalOut.open(journal, std::ios::binary | std::ios::app);
    if (!journalOut) {
      base::Logf("fakegateway: cannot write {}", journal);
      return 1;
    }
  }
  auto gw = testkit::StartScenario(sc);
  if (!gw) {
    base::Logf("fakegateway: {}", gw.error().Message());
    return 1;
  }
  (*gw)->Observe([&](const testkit::Received& r) {
    if (!quiet) {
      base::Logf("[fakegateway] {} {}{}{} ({} bytes)", r.Method, r.Path, r.Query.empty() ? "" : "?", r.Query,
                 r.Body.size());
    }
    if (journal.empty()) return;
    nlohmann::json line = {{"seq", r.Seq}, {"method", r.Method}, {"path", r.Path}, {"query", r.Query}, {"body", r.Body}};
    std::lock_guard g(journalMu);
    journalOut << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
  });
  std::cout << (*gw)->BaseURL() << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
