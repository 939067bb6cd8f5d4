// Health, settings, the connection test, catalogue, routing, lanes, statistics and the
// estimate over a real server, with exact texts and key orders.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "store/store.h"

#include "api/test_server.h"
#include "catalog/routing.h"
#include "store/store.h"

namespace api {
namespace {

using apitest::Env;
using apitest::keysOf;
using Keys = std::vector<std::string>;

// Calls the routes of a test server and compares status, exact texts and key order, then looks
// into the engine or store for the effect. Each test makes its own Env, whose options choose the
// edition and whether a working gateway key is present. Inside a test the calls build on one
// another: a setting changed by one call is what the next one meets. Expected bodies are often
// encoded from the catalogue's own functions, so they follow its data.
TEST(Health, DesktopReply) {
  Env env;
  auto r = env.get("/api/health");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_EQ(keysOf(j), (Keys{"ok", "version", "edition", "mode", "live", "key_set", "force_mock", "base_url",
                              "ffmpeg", "data_dir"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["edition"], "client");
  EXPECT_EQ(j["mode"], "mock");
  EXPECT_EQ(j["live"], false);
  EXPECT_EQ(j["key_set"], false);
  EXPECT_EQ(j["force_mock"], false);
  EXPECT_EQ(j["base_url"], env.rig.cfg.BaseURL);
  EXPECT_EQ(j["data_dir"], env.rig.cfg.DataDir);
  // HEAD is answered on the same path as GET.
  EXPECT_EQ(env.call("HEAD", "/api/health").status, 200);
}

// The keys "force_mock", "base_url" and "data_dir" must be missing here, since they describe the
// machine that runs the server.
TEST(Health, OnlineReplyLeavesTheDesktopKeysOut) {
  Env env({.saas = true});
  auto j = env.get("/api/health").json();
  EXPECT_EQ(keysOf(j), (Keys{"ok", "version", "edition", "mode", "live", "key_set", "ffmpeg"}));
  EXPECT_EQ(j["edition"], "saas");
  EXPECT_EQ(j["key_set"], false) << "no session";
}

// The rows run in order against one server, so moving or removing a row changes what the later
// ones must expect.
TEST(Settings, ChangeAddressAndKey) {
  Env env;
  auto get = env.get("/api/settings");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(keysOf(get.json()), (Keys{"edition", "base_url", "default_base_url", "api_key_set", "api_key_hint",
                                      "force_mock", "mock_speed", "cny_per_usd", "live"}));
  // Without a key the hint is empty, not a row of bullets.
  EXPECT_EQ(get.json()["api_key_hint"], "");

  struct {
    const char* name;
    std::string body;
    int status;
    // Read by a GET after the call; a refused row therefore repeats the state the row before it
    // left.
    std::string baseURL, hint;  // expected after the call
    bool keySet;
  } cases[] = {
      {"slashes trimmed, key hinted", R"({"base_url":" http://127.0.0.1:9/v2/// ","api_key":" sk-abcdefghijkl "})", 200,
       "http://127.0.0.1:9/v2", "sk-abcde…ijkl", true},
      {"empty body keeps both", "", 200, "http://127.0.0.1:9/v2", "sk-abcde…ijkl", true},
      {"null key keeps it", R"({"api_key":null})", 200, "http://127.0.0.1:9/v2", "sk-abcde…ijkl", true},
      {"twelve characters are bullets", R"({"api_key":"密钥abcdefghij"})", 200, "http://127.0.0.1:9/v2",
       "••••••••••••", true},
      {"other scheme refused", R"({"base_url":"ftp://x","api_key":"zzz"})", 400, "http://127.0.0.1:9/v2",
       "••••••••••••", true},
      {"upper-case scheme refused", R"({"base_url":"HTTPS://x"})", 400, "http://127.0.0.1:9/v2", "••••••••••••", true},
      {"empty key clears it", R"({"api_key":""})", 200, "http://127.0.0.1:9/v2", "", false},
  };
  for (const auto& c : cases) {
    auto r = env.call("PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The refused row with "zzz" also shows that a bad address keeps the key sent beside it from
    // being applied.
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "Base URL 需以 http:// 或 https:// 开头") << c.name;
    }
    auto j = env.get("/api/settings").json();
    EXPECT_EQ(j["base_url"], c.baseURL) << c.name;
    EXPECT_EQ(j["default_base_url"], env.rig.cfg.BaseURL) << c.name;
    EXPECT_EQ(j["api_key_hint"], c.hint) << c.name;
    EXPECT_EQ(j["api_key_set"], c.keySet) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.json(), j) << c.name << ": a change answers the settings";
    }
  }
  // The last row cleared the key, so the engine is back in mock mode.
  EXPECT_EQ(env.get("/api/settings").json()["live"], false);
  EXPECT_EQ(env.get("/api/health").json()["mode"], "mock");
  // The address reached the store, not just the client in memory.
  EXPECT_EQ(env.rig.st->Setting("base_url"), "http://127.0.0.1:9/v2");
}

// Goes through three states: no key, a key the gateway accepts, and a key it refuses.
TEST(Settings, ConnectionTest) {
  Env off;
  auto none = off.call("POST", "/api/settings/test");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "请先填写 Orvane API Key");

  Env env({.live = true});
  auto ok = env.call("POST", "/api/settings/test");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(keysOf(ok.json()), (Keys{"ok", "model", "latency_ms"}));
  EXPECT_EQ(ok.json()["ok"], true);
  EXPECT_EQ(ok.json()["model"], "deepseek/deepseek-v4-flash");

  // No address in the body, so the current one stays and the wrong key goes to the same gateway.
  ASSERT_EQ(env.call("PUT", "/api/settings", R"({"api_key":"wrong-key"})").status, 200);
  auto bad = env.call("POST", "/api/settings/test");
  ASSERT_EQ(bad.status, 200) << "a failing model is inside the reply";
  EXPECT_EQ(keysOf(bad.json()), (Keys{"ok", "model", "error"}));
  EXPECT_EQ(bad.json()["ok"], false);
  // The wording comes from the failed call, so the test asks just for some text.
  EXPECT_FALSE(bad.error().empty());
}

TEST(Settings, DesktopOnlyRoutesRefusedOnline) {
  Env env({.saas = true});
  struct {
    const char* method;
    const char* path;
    const char* msg;
  } cases[] = {
      {"PUT", "/api/settings", "在线版已绑定你的 Orvane 账号，无需手动配置 Key"},
      {"POST", "/api/settings/test", "在线版已绑定你的 Orvane 账号，无需测试连接"},
      {"POST", "/api/models/probe", "在线版暂不支持模型实测，请使用巢芽桌面版"},
  };
  // A signed-in requester: without a session the gate answers 401 first.
  store::User u;
  // The session is made by hand: the store gets the token's hash, the cookie carries the token
  // itself.
  u.ID = "u1";
  ASSERT_FALSE(env.rig.st->SaveUser(u));
  auto t = *auth::NewToken();
  store::Session sess;
  sess.UserID = "u1";
  // Times are in milliseconds, so this session lasts one hour.
  sess.ExpiresAt = store::Now() + 3600000;
  ASSERT_FALSE(env.rig.st->PutSession(t.Hash, sess));
  net::Headers cookie{{"Cookie", "kr_session=" + t.Token}};
  for (const auto& c : cases) {
    // A handler that decoded "{" would answer 400, so the 403 shows that the edition is checked
    // first.
    auto r = env.call(c.method, c.path, "{", cookie);  // the body is never read
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.error(), c.msg) << c.path;
  }
}

// Compares the key order of the reply and of one sample from several of its lists.
TEST(Catalog, TenKeysForTheRequester) {
  Env env;
  auto r = env.get("/api/catalog");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_EQ(keysOf(j), (Keys{"models", "routing", "defaults", "shot_kinds", "tiers", "lanes", "cny_per_usd", "markup",
                              "prices", "fix_codes"}));
  EXPECT_EQ(j["shot_kinds"].size(), 5u);
  EXPECT_EQ(keysOf(j["shot_kinds"][0]), (Keys{"key", "label", "hint"}));
  EXPECT_EQ(keysOf(j["tiers"][0]), (Keys{"key", "label", "mult", "hint"}));
  EXPECT_EQ(j["fix_codes"].size(), 10u);
  EXPECT_EQ(keysOf(j["fix_codes"][0]), (Keys{"code", "label", "stage", "hint"}));
  ASSERT_EQ(j["lanes"].size(), 5u);
  std::vector<std::string> lanes;
  for (const auto& l : j["lanes"]) lanes.push_back(l["key"]);
  // The order matters as well: the lane test below finds "video" at index 3.
  EXPECT_EQ(lanes, (Keys{"episode", "llm", "image", "video", "ffmpeg"}));
  EXPECT_EQ(keysOf(j["routing"]), (Keys{"video", "image", "llm"}));
  // Nothing has been changed on a fresh engine, so the routing in force equals the defaults.
  EXPECT_EQ(j["routing"], j["defaults"]);
  // There are as many price sheets as models.
  EXPECT_EQ(j["models"].size(), j["prices"].size());
}

// One entry of the body is usable and one is not; the unusable one is dropped without failing the
// request.
TEST(Routing, PutMergesOverDefaultsAndResetRestores) {
  Env env;
  auto r = env.call("PUT", "/api/routing", R"({"llm":{"writer":"qwen/qwen3-max","board":"nb2"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  catalog::Routing want = catalog::DefaultRouting();
  want.LLM["writer"] = "qwen/qwen3-max";  // "nb2" is no language model: the default stays
  // Compared byte for byte, including the newline that ends a JSON reply.
  EXPECT_EQ(r.body, *base::json::Encode(want) + "\n");
  // The desktop owner is "", so this is the routing the request changed.
  EXPECT_EQ(env.rig.eng->RoutingFor(""), want);
  EXPECT_EQ(env.get("/api/catalog").json()["routing"]["llm"]["writer"], "qwen/qwen3-max");

  // A list where an object belongs fails in decode. The text after the prefix is the parser's, so
  // it is left out of the comparison.
  auto bad = env.call("PUT", "/api/routing", R"({"llm":["x"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.error().starts_with("请求体格式错误: ")) << bad.body;

  auto reset = env.call("POST", "/api/routing/reset");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, *base::json::Encode(catalog::DefaultRouting()) + "\n");
  EXPECT_EQ(env.rig.eng->RoutingFor(""), catalog::DefaultRouting());
}

// A change answers with all five lanes, not just the one that was set.
TEST(Lanes, SetALimit) {
  Env env;
  auto ok = env.call("PUT", "/api/lanes/video", R"({"limit":3})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.json();
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[3]["key"], "video");
  EXPECT_EQ(j[3]["limit"], 3);
  EXPECT_EQ(keysOf(j[3]), (Keys{"key", "label", "limit", "active", "waiting", "done", "failed"}));
  struct {
    const char* path;
    const char* body;
    const char* want;
  } cases[] = {
      {"/api/lanes/video", R"({"limit":65})", "并发数需在 1-64 之间"},
      {"/api/lanes/video", "", "并发数需在 1-64 之间"},
      {"/api/lanes/gpu", R"({"limit":2})", "未知通道 gpu"},
  };
  // 65 is one above the upper bound; an empty body leaves 0, one below the lower. An unknown lane
  // is named in the error.
  for (const auto& c : cases) {
    auto r = env.call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.error(), c.want) << c.path << " " << c.body;
  }
}

TEST(Stats, EngineStatistics) {
  Env env;
  auto p = env.rig.project();
  // Makes the project count as running, so that "runs" has an entry to look at.
  env.hold(p.ID);
  auto j = env.get("/api/stats").json();
  EXPECT_EQ(keysOf(j), (Keys{"lanes", "runs", "live"}));
  ASSERT_EQ(j["runs"].size(), 1u);
  EXPECT_EQ(keysOf(j["runs"][0]), (Keys{"project_id", "kind", "target"}));
  EXPECT_EQ(j["runs"][0]["project_id"], p.ID);
}

// The first call has no body: the tier stays "" and the numbers become 10 and 60.
TEST(Estimate, DefaultsAndPassesTheTierOn) {
  Env env;
  auto r = env.call("POST", "/api/estimate");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(keysOf(r.json()), (Keys{"shots_per_episode", "per_episode_cny", "design_cny", "total_cny", "breakdown"}));
  EXPECT_EQ(r.body, *base::json::Encode(catalog::EstimateSeason(catalog::DefaultRouting(), "", 10, 60)) + "\n");
  auto big = env.call("POST", "/api/estimate", R"({"tier":"premium","episodes":200,"ep_seconds":-1})");
  // 200 episodes pass through as sent, while -1 seconds is replaced by 60.
  EXPECT_EQ(big.body, *base::json::Encode(catalog::EstimateSeason(catalog::DefaultRouting(), "premium", 200, 60)) + "\n");
}

}  // namespace
}  // namespace api
