// fakegateway: runs the fake Orvane gateway as a process so that the whole engine can be
// tried against it from outside. Prints the model API base address on its first line,
// logs each request to standard error and serves until interrupted.
//
//   fakegateway [scenario.json] [--addr host:port] [--quiet]

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log.h"
#include "testing/fake_gateway.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fakegateway [scenario.json] [--addr host:port] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::string addr;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--addr" && i + 1 < argc) {
      addr = argv[++i];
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
    auto loaded = testkit::LoadScenario(text.str());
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

  auto gw = testkit::StartScenario(sc);
  if (!gw) {
    base::Logf("fakegateway: {}", gw.error().Message());
    return 1;
  }
  if (!quiet) {
    (*gw)->Observe([](const testkit::Received& r) {
      base::Logf("[fakegateway] {} {}{}{} ({} bytes)", r.Method, r.Path, r.Query.empty() ? "" : "?", r.Query,
                 r.Body.size());
    });
  }
  std::cout << (*gw)->BaseURL() << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
