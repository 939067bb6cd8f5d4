#pragma once
// The API's test fixture: the engine's test rig (a real store in a temp folder, the hub, the
// engine) behind a real api::Server served by a net::Server on a free loopback port, and a
// client that speaks to it over HTTP.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "net/client.h"
#include "net/server.h"
#include "pipeline/test_rig.h"

namespace api::apitest {

struct Reply {
  int status = 0;
  std::string body;
  net::Headers header;
  // The body as a generic document (keys in their order on the wire).
  nlohmann::ordered_json json() const {
    return nlohmann::ordered_json::parse(body, nullptr, false);
  }
  // The "error" text of an error reply.
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// The keys of an object in wire order.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class Env {
 public:
  pipeline::testrig::Rig rig;
  std::shared_ptr<Server> api;
  std::unique_ptr<net::Server> http;
  net::Client client{noProxy()};

  explicit Env(pipeline::testrig::RigOpts o = {}, std::function<void(Deps&)> tune = {}) : rig(withAddr(std::move(o))) {
    start(tune);
  }

  std::string url(std::string_view path) const { return "http://" + http->Addr() + std::string(path); }

  Reply call(std::string method, std::string_view path, std::string body = "", net::Headers h = {}) {
    net::ClientRequest req;
    req.Method = std::move(method);
    req.URL = url(path);
    req.Body = std::move(body);
    req.Header = std::move(h);
    if (!req.Body.empty() && !req.Header.Has("Content-Type")) req.Header.Set("Content-Type", "application/json");
    req.FollowRedirects = false;
    auto r = client.Do(req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return {};
    return Reply{r->Status, r->Body, r->Header};
  }
  Reply get(std::string_view path) { return call("GET", path); }

  // Registers a run of the project that lasts until the project is paused.
  void hold(const std::string& pid, std::string_view kind = pipeline::kRunProject) {
    base::Error err = rig.eng->launch(pid, kind, pid, [](const base::Token& tok, pipeline::job&) {
      (void)tok.Sleep(std::chrono::hours(1));
      return tok.Err();
    });
    ASSERT_FALSE(err) << err.Message();
    held_.push_back(pid);
  }

  ~Env() {
    for (const auto& pid : held_) rig.eng->Pause(pid);
  }

  static net::ClientOptions noProxy() {
    net::ClientOptions o;
    o.EnvProxy = false;
    return o;
  }

 private:
  std::vector<std::string> held_;

  static pipeline::testrig::RigOpts withAddr(pipeline::testrig::RigOpts o) {
    auto tune = std::move(o.tune);
    o.tune = [tune](config::Config& c) {
      c.Addr = "127.0.0.1:7788";
      c.Secret = "api test secret, more than 16 bytes";  // the online edition needs one
      if (tune) tune(c);
    };
    return o;
  }

  void start(const std::function<void(Deps&)>& tune) {
    Deps d{.Cfg = rig.cfg, .Store = rig.st, .Hub = rig.hub, .Engine = rig.eng, .UI = nullptr};
    if (tune) tune(d);
    auto s = Server::New(std::move(d));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    api = *s;
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    http = std::make_unique<net::Server>(api->Handler());
    base::Error err = http->Start(std::move(*l));
    ASSERT_FALSE(err) << err.Message();
  }
};

}  // namespace api::apitest
