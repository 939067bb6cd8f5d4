/*
 * Implements the desktop shell over the platform layer: console set-up, the pause before exit,
 * opening the browser and the probe for a running engine. Set-up and pause each ask afresh whether
 * the process is alone on its console, and do nothing if it is not. The probe builds its request
 * address with UIURL, as a browser would need it. The class keeps no state between calls.
 */
#include "shell.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "net/client.h"
#include "platform.h"

namespace shell {
namespace {

// The health reply as read here: only its edition matters.
struct Health {
  std::string Edition;
};

constexpr auto JsonFields(const Health*) {
  using namespace base::json;
  return std::tuple{Field("edition", &Health::Edition)};
}

class SystemDesktop final : public Desktop {
 public:
  bool LaunchedStandalone() const override { return platform::ConsoleProcessCount() == 1; }

  void InitConsole() const override {
    if (!LaunchedStandalone()) return;
    platform::SetConsoleOutputCP(kUTF8CodePage);
    std::u16string title;
    if (ToUTF16(kTitle, title)) platform::SetConsoleTitle(title);
  }

  base::Error OpenBrowser(const std::string& url) const override { return platform::OpenURL(url); }
  bool CanOpenBrowser() const override { return platform::CanOpenURL(); }

  bool EngineRunning(std::string_view addr) const override {
    net::ClientOptions o;
    o.Timeout = std::chrono::seconds(2);
    // The probe goes straight to the address; a proxy set in the environment could answer in the
    // engine's place.
    o.EnvProxy = false;
    net::Client http(o);
    auto res = http.Get(base::Token(), UIURL(addr) + "api/health");
    if (!res || res->Status != 200) return false;
    auto h = base::json::Decode<Health>(res->Body);
    return h && !h->Edition.empty();
  }

  void PauseBeforeExit() const override {
    if (!LaunchedStandalone()) return;
    std::fwrite(kPausePrompt.data(), 1, kPausePrompt.size(), stdout);
    std::fflush(stdout);
    // An int, so that EOF stays distinct from every character. A closed standard input ends the
    // wait at once.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    }
  }
};

}  // namespace

std::string UIURL(std::string_view addr) {
  // The port follows the last ":"; a bracketed host keeps its colons inside the brackets.
  size_t colon = addr.rfind(':');
  std::string_view host, port;
  bool ok = colon != std::string_view::npos;
  if (ok) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.starts_with('[')) {
      ok = host.ends_with(']');
      host = host.substr(1, host.size() - 2);
    } else {
      ok = host.find(':') == std::string_view::npos;  // "::1" without brackets: too many colons
    }
    ok = ok && host.find_first_of("[]") == std::string_view::npos && port.find_first_of("[]") == std::string_view::npos;
  }
  if (!ok) return "http://" + std::string(addr) + "/";
  // An empty or wildcard host means listening on all interfaces and is no address to connect to,
  // so loopback stands in.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // fmt, not "[" + std::string: that form trips a false GCC 12 -Wrestrict warning.
  std::string hp = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                           : fmt::format("{}:{}", host, port);
  return "http://" + hp + "/";
}

bool ToUTF16(std::string_view s, std::u16string& out) {
  if (!base::utf8::Valid(s)) return false;
  std::u16string r;
  for (char32_t c : base::utf8::Decode(s)) {
    if (c < 0x10000) {
      r.push_back(static_cast<char16_t>(c));
    } else {
      // Twenty bits remain, ten for each half: U+1F3AC becomes 0xF3AC, which gives 0xD83C and
      // 0xDFAC.
      c -= 0x10000;
      r.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  out = std::move(r);
  return true;
}

std::unique_ptr<Desktop> NewDesktop() { return std::make_unique<SystemDesktop>(); }

}  // namespace shell
