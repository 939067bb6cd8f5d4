/*
 * Exercises a fake HTTP gateway through real client requests, so what is checked is what a program
 * talking to it would receive. The fixture starts a gateway with default options, and a test
 * scripts it through the gateway object, sends requests and reads the replies or the journal. A
 * request passes the key check first, then the interceptor and the scripted rules, and falls
 * through to the simulated routes when none of them answers. The Scenario tests build the same
 * setup from JSON text and start their own gateway from it. Order matters throughout, because
 * scripted replies are consumed and polls advance a job's state.
 */
#include "testing/fake_gateway.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/client.h"
#include "testing/temp_dir.h"

namespace testkit {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Start may be called again inside a test to swap in a gateway with other options. Assigning gw_
// destroys the old gateway only after the new one is up, and scripts, keys and files given to the
// old one do not carry over.
class FakeGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(Options o) {
    auto gw = FakeGateway::Start(std::move(o));
    // ASSERT_TRUE needs a function returning void and leaves only this function, so on failure gw_
    // keeps its former value, which is null during SetUp.
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gw_ = std::move(*gw);
  }

  // One request; the key is sent as a bearer unless empty.
  base::Result<net::ClientResponse> Call(std::string method, std::string path, std::string body = "",
                                         std::string key = "test-key") {
    net::ClientRequest req;
    req.Method = std::move(method);
    // The path is appended to the root URL, so callers write the "/v1" part themselves and may add
    // a query string.
    req.URL = gw_->RootURL() + path;
    req.Body = std::move(body);
    if (!key.empty()) req.Header.Set("Authorization", "Bearer " + key);
    return http_.Do(req);
  }
  // The reply body as JSON, with the status checked.
  json JSONOf(const base::Result<net::ClientResponse>& r, int status = 200) {
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // Returning a null JSON value instead of dereferencing the failed result lets a caller still
    // index it by name; the comparison then fails as an ordinary expectation. A body that does not
    // parse also ends up as null.
    if (!r) return nullptr;
    EXPECT_EQ(r->Status, status) << r->Body;
    auto j = base::json::Parse(r->Body);
    return j ? *j : json();
  }

  net::Client http_;
  std::unique_ptr<FakeGateway> gw_;
};

TEST(Match, Globs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"/v1/balance", "/v1/balance", true},   {"/v1/balance", "/v1/balances", false},
      {"*", "", true},                         {"/v1/*", "/v1/a/b/c", true},
      {"*/status", "/v1/proxy/x/status", true}, {"*/status", "/v1/proxy/x/status/y", false},
      {"/a*b*c", "/aXXbYYc", true},            {"/a*b*c", "/aXXcYYb", false},
      {"/files/*.png", "/files/a.png", true},  {"/files/*.png", "/files/a.mp4", false},
  };
  // The table pins down that a star matches nothing at all as well as text with slashes, and that
  // the pattern must cover the whole text. "/a*b*c" rejects "/aXXcYYb" because no c follows the b.
  for (const auto& c : cases) EXPECT_EQ(Match(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

TEST_F(FakeGatewayTest, RulesAnswerInOrderThenTheSimulatedGateway) {
  gw_->Push("GET", "/v1/balance", Reply::JSON(200, {{"n", 1}}));
  gw_->Push("GET", "/v1/balance", Reply::JSON(200, {{"n", 2}}));
  // This catch-all is a separate rule placed after the balance rule, so it answers a balance
  // request only once the pushed replies 1, 2 and 3 are used up.
  gw_->Always("GET", "/v1/*", Reply::JSON(200, {{"n", "always"}}));
  gw_->Push("GET", "/v1/balance", Reply::JSON(200, {{"n", 3}}));  // same rule as the first two
  EXPECT_EQ(JSONOf(Call("GET", "/v1/balance"))["n"], 1);
  EXPECT_EQ(JSONOf(Call("GET", "/v1/balance"))["n"], 2);
  EXPECT_EQ(JSONOf(Call("GET", "/v1/balance"))["n"], 3);
  EXPECT_EQ(JSONOf(Call("GET", "/v1/balance"))["n"], "always");
  EXPECT_EQ(JSONOf(Call("POST", "/v1/balance"), 404)["error"], "not found") << "method filters";

  // An empty method lets the handler answer the GET below. The pattern is compared with the path
  // alone, so "?page=2" does not stop the match and reaches the handler as Query.
  gw_->Handle("", "/v1/generations", [](const Received& r) { return Reply::JSON(201, {{"echo", r.Query}}); });
  EXPECT_EQ(JSONOf(Call("GET", "/v1/generations?page=2"), 200)["n"], "always") << "the earlier rule wins";
  gw_->ClearRules();
  gw_->Handle("", "/v1/generations", [](const Received& r) { return Reply::JSON(201, {{"echo", r.Query}}); });
  EXPECT_EQ(JSONOf(Call("GET", "/v1/generations?page=2"), 201)["echo"], "page=2");

  // The generations handler is still registered here, so getting 418 rather than 201 shows that
  // the interceptor runs before the rules. Returning nullopt hands the request on, and with no
  // balance rule left it reaches the simulated balance.
  gw_->Intercept([](const Received& r) -> std::optional<Reply> {
    if (r.Path == "/v1/generations") return Reply::Text(418, "teapot");
    return std::nullopt;
  });
  EXPECT_EQ(Call("GET", "/v1/generations")->Status, 418);
  EXPECT_EQ(JSONOf(Call("GET", "/v1/balance"))["balance_cents"], 10000);

  auto j = gw_->Journal("/v1/generations");
  // Three generations requests were sent: the one won by the catch-all, the one echoed and the
  // teapot. ClearRules drops rules but leaves the journal alone.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].Query, "page=2");
  EXPECT_EQ(j[0].Bearer(), "test-key");
  EXPECT_LT(j[0].Seq, j[1].Seq);
  // Both numbers agree because this test sends requests only to paths under "/v1/".
  EXPECT_EQ(gw_->Count("/v1/*"), gw_->Journal().size());
}

TEST_F(FakeGatewayTest, BearerKeyCheck) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The observer may run on a different thread from the test, hence the mutex around the shared
  // vector.
  gw_->Observe([&](const Received& r) {
    std::lock_guard lk(mu);
    seen.push_back(r.Bearer());
  });
  EXPECT_EQ(Call("GET", "/v1/balance", "", "")->Status, 401);
  EXPECT_EQ(Call("GET", "/v1/balance", "", "other")->Status, 401);
  gw_->Push("GET", "/v1/balance", Reply::JSON(200, {{"scripted", true}}));
  EXPECT_EQ(Call("GET", "/v1/balance", "", "other")->Status, 401) << "scripts never bypass the check";
  gw_->AddKey("other");
  // The scripted reply is still waiting here, since the request refused just before did not use it
  // up.
  EXPECT_EQ(JSONOf(Call("GET", "/v1/balance", "", "other"))["scripted"], true);
  // The observer has to go before the lock is taken. The guard lives until the test ends, so an
  // observer still waiting for mu during the calls below would block a request the test itself is
  // waiting on.
  gw_->Observe(nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "other", "other", "other"})) << "refused requests are seen too";
  // The account service and result files take no model key.
  EXPECT_EQ(Call("POST", "/auth/login", R"({"phone":"1","password":"x"})", "")->Status, 401);
  gw_->PutFile("a.bin", "abc");
  EXPECT_EQ(Call("GET", "/files/a.bin", "", "")->Body, "abc");

  Options any;
  // With no keys configured a non-empty bearer is accepted whatever its text, but a request
  // without one is still refused.
  any.Keys.clear();
  Start(any);
  EXPECT_EQ(Call("GET", "/v1/balance", "", "whatever")->Status, 200);
  EXPECT_EQ(Call("GET", "/v1/balance", "", "")->Status, 401);
}

TEST_F(FakeGatewayTest, AccountsLogInAndCreateKeys) {
  gw_->AddAccount({"12345", "小王", "wang@example.com", "13800138000", "pw", false});
  // The last field marks the account as disabled. Its case below uses the right password, so the
  // 403 comes from that flag and not from a failed login.
  gw_->AddAccount({"u-2", "停用", "off@example.com", "13900139000", "pw", true});
  struct Case {
    const char* body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"phone":"13700000000","password":"pw"})", 401, "invalid phone"},
      {R"({"email":"nobody@example.com","password":"pw"})", 401, "invalid email"},
      {R"({"phone":"13800138000","password":"nope"})", 401, "wrong password"},
      {R"({"phone":"13900139000","password":"pw"})", 403, "account disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONOf(Call("POST", "/auth/login", c.body, ""), c.status)["error"], c.error);

  for (const char* body : {R"({"phone":"13800138000","password":"pw"})", R"({"email":"wang@example.com","password":"pw"})"}) {
    json login = JSONOf(Call("POST", "/auth/login", body, ""));
    EXPECT_EQ(login["user"]["id"], 12345) << "an all-digit id is a number";
    EXPECT_EQ(login["user"]["name"], "小王");
    std::string token = login["token"];
    // Two dots mean three dot-separated parts, the outline of a JWT.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;

    // The login token, not a model key, is the bearer for this route; the key it returns then
    // works on the model routes without a call to AddKey.
    json key = JSONOf(Call("POST", "/dash/keys", R"({"name":"潮芯在线版"})", token));
    std::string sk = key["key"];
    EXPECT_TRUE(sk.starts_with(std::string(key["key_prefix"]))) << key.dump();
    EXPECT_EQ(Call("GET", "/v1/balance", "", sk)->Status, 200) << "a created key opens the model API";
  }
  EXPECT_EQ(Call("POST", "/dash/keys", R"({"name":"x"})", "not-a-token")->Status, 401);
}

TEST_F(FakeGatewayTest, PaymentsAndTheirAbsence) {
  json packages = JSONOf(Call("GET", "/v1/pay/packages"));
  ASSERT_TRUE(packages["packages"].is_array());
  // The id is taken from the listing, so the order below does not depend on which packages are
  // built in.
  std::string pkg = packages["packages"][0]["id"];

  json order = JSONOf(Call("POST", "/v1/pay/wechat", json{{"package_id", pkg}}.dump()));
  std::string no = order["order_no"];
  EXPECT_TRUE(std::string(order["code_url"]).starts_with("weixin://")) << order.dump();
  EXPECT_EQ(JSONOf(Call("GET", "/v1/pay/query?order_no=" + no))["status"], "pending");
  EXPECT_EQ(JSONOf(Call("GET", "/v1/pay/orders"))["orders"].size(), 1u);
  EXPECT_EQ(Call("POST", "/v1/pay/alipay", R"({"package_id":"nope"})")->Status, 400);
  EXPECT_EQ(Call("GET", "/v1/pay/query?order_no=missing")->Status, 404);

  Options off;
  off.Payments = false;
  Start(off);
  // The first element fixes the type as a pair of C strings, which lets the braced ones after it
  // convert. With payments off, listing, ordering and order history must all look like unknown
  // routes.
  for (auto [m, p] : {std::pair{"GET", "/v1/pay/packages"}, {"POST", "/v1/pay/wechat"}, {"GET", "/v1/pay/orders"}}) {
    EXPECT_EQ(Call(m, p, R"({"package_id":"p10"})")->Status, 404) << p;
  }
}

TEST_F(FakeGatewayTest, HooksDelayHangAndDrop) {
  gw_->Push("GET", "/v1/balance", Reply::Pass().After(30ms));
  EXPECT_EQ(JSONOf(Call("GET", "/v1/balance"))["balance_cents"], 10000) << "a delayed pass answers like the gateway";

  gw_->Push("GET", "/v1/balance", Reply::Dropped());
  auto dropped = Call("GET", "/v1/balance");
  EXPECT_FALSE(dropped.has_value()) << "a drop is a transport failure";

  // Part of a body followed by a broken connection must surface as a failed call, not as a short
  // but successful reply.
  gw_->Push("GET", "/v1/balance", Reply::Cut("half a bo"));
  auto cut = Call("GET", "/v1/balance");
  EXPECT_FALSE(cut.has_value());

  gw_->Push("GET", "/v1/balance", Reply::Hung());
  std::optional<base::Result<net::ClientResponse>> hung;
  // The call blocks until the hang is released, so it needs its own thread. The result is read
  // only after join, which makes the write to it visible here.
  std::thread t([&] { hung = Call("GET", "/v1/balance"); });
  // The count includes earlier requests: the delayed pass, the drop, the cut and now the hang make
  // 4. Waiting for it ensures the hanging request has arrived before it is released.
  ASSERT_TRUE(gw_->WaitRequests(4, "/v1/balance"));
  gw_->ReleaseHangs();
  t.join();
  ASSERT_TRUE(hung->has_value());
  EXPECT_EQ((*hung)->Status, 503) << "a released hang answers nothing useful";

  EXPECT_FALSE(gw_->WaitRequests(99, "*", 10ms));
}

TEST_F(FakeGatewayTest, SimulatedModelRoutes) {
  json chat = JSONOf(Call("POST", "/v1/chat/completions",
                          R"({"model":"m","messages":[{"role":"user","content":"四个字儿"}],
                              "response_format":{"type":"json_object"}})"));
  // Asking for json_object selects the JSON reply text. The content is a string holding JSON, not
  // a nested object.
  EXPECT_EQ(chat["choices"][0]["message"]["content"], "{\"ok\":true}");
  // Tokens are counted as characters: the four Chinese characters give 4, although they take 12
  // bytes in UTF-8.
  EXPECT_EQ(chat["usage"]["prompt_tokens"], 4);
  EXPECT_EQ(Call("POST", "/v1/chat/completions", "not json")->Status, 400);

  json task = JSONOf(Call("POST", "/v1/proxy/volcengine/contents/generations/tasks", R"({"model":"x"})"));
  std::string path = "/v1/proxy/volcengine/contents/generations/tasks/" + std::string(task["id"]);
  // Each poll moves the task one step, so these three identical requests must stay in this order
  // and no other poll may slip in between.
  EXPECT_EQ(JSONOf(Call("GET", path))["status"], "queued");
  EXPECT_EQ(JSONOf(Call("GET", path))["status"], "running");
  json done = JSONOf(Call("GET", path));
  EXPECT_EQ(done["status"], "succeeded");
  std::string video = done["content"]["video_url"];
  // The file is fetched from the address in the reply and without a key, as result files are open.
  auto file = http_.Get(base::Token(), video);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Body, "fake-mp4-bytes");
  EXPECT_EQ(file->Header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(Call("GET", "/v1/proxy/volcengine/contents/generations/tasks/none")->Status, 404);

  json sub = JSONOf(Call("POST", "/v1/proxy/fal/fal-ai/nano-banana-2/edit", R"({"prompt":"p"})"));
  std::string id = sub["request_id"];
  // The status address uses the app id, so the "/edit" of the submitted endpoint is gone, while
  // the result below is read through the full endpoint. Both forms lead to the same job.
  EXPECT_EQ(sub["status_url"], gw_->BaseURL() + "/proxy/fal/fal-ai/nano-banana-2/requests/" + id + "/status");
  json result = JSONOf(Call("GET", "/v1/proxy/fal/fal-ai/nano-banana-2/edit/requests/" + id));
  auto png = http_.Get(base::Token(), result["images"][0]["url"]);
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->Body.starts_with("\x89PNG")) << "image results are real pictures";
  // A valid job id under a different app is refused; the id alone is not enough.
  EXPECT_EQ(Call("GET", "/v1/proxy/fal/other/app/requests/" + id)->Status, 404);
  EXPECT_EQ(Call("POST", "/v1/proxy/fal/fal-ai/nano-banana-2", "[1]")->Status, 422);
}

TEST(Scenario, LoadsOptionsAndRoutes) {
  auto sc = LoadScenario(R"({
    "keys": ["k1", "k2"],
    "chat": {"content": "剧本", "json_content": "{}"},
    "queue": {"statuses": ["COMPLETED"], "urls": "upstream", "app_paths": true, "inline": false},
    "tasks": {"statuses": ["failed"]},
    "balance": {"balance": 3},
    "payments": false,
    "accounts": [{"id": 7, "phone": "13800138000", "password": "pw"}, {"id": "u-8", "email": "a@b.c"}],
    "routes": [{"method": "GET", "path": "/v1/balance",
                "replies": [{"status": 500, "text": "boom", "delay_ms": 5}, {"drop": true}, {"partial": "ab"}],
                "always": {"json": {"balance": 1}}}]
  })");
  ASSERT_TRUE(sc.has_value()) << sc.error().Message();
  const Options& o = sc->Opts;
  EXPECT_EQ(o.Keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(o.ChatContent, "剧本");
  EXPECT_EQ(o.QueueStatuses, (std::vector<std::string>{"COMPLETED"}));
  EXPECT_EQ(o.QueueReports, QueueURLs::Upstream);
  EXPECT_TRUE(o.QueueAppPaths);
  EXPECT_EQ(o.TaskStatuses, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(o.Balance, (json{{"balance", 3}}));
  EXPECT_FALSE(o.Payments);
  ASSERT_EQ(o.Accounts.size(), 2u);
  // A numeric id is stored as text, so 7 and "u-8" end up in the same string field.
  EXPECT_EQ(o.Accounts[0].ID, "7");
  EXPECT_EQ(o.Accounts[1].ID, "u-8");
  ASSERT_EQ(sc->Routes.size(), 1u);
  const auto& r = sc->Routes[0];
  ASSERT_EQ(r.Replies.size(), 3u);
  EXPECT_EQ(r.Replies[0].Status, 500);
  EXPECT_EQ(r.Replies[0].Body, "boom");
  EXPECT_EQ(r.Replies[0].Delay, 5ms);
  EXPECT_TRUE(r.Replies[1].Drop);
  EXPECT_EQ(r.Replies[2].Partial, "ab");
  ASSERT_TRUE(r.Always.has_value());
  EXPECT_EQ(r.Always->Body, R"({"balance":1})");

  auto gw = StartScenario(*sc);
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  net::Client http;
  // Uses the second key of the list and gets the first of the scripted replies; the drop and the
  // partial reply stay queued.
  auto first = http.Get(base::Token(), (*gw)->BaseURL() + "/balance", {{"Authorization", "Bearer k2"}});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, 500);
}

// Routes that share a path answer by what the request says (a text in its body, escaped or
// not) or while a file exists; others go on to the next rule and the simulated gateway.
TEST(Scenario, ConditionalRoutesAnswerByBodyOrFile) {
  TempDir dir;
  { std::ofstream(dir.File("clip.bin")) << "clip"; }
  auto sc = LoadScenario(R"({
    "video_file": "clip.bin",
    "routes": [
      {"method": "POST", "path": "/v1/chat/completions", "when": "写大纲", "always": {"content": {"episodes": []}}},
      {"method": "POST", "path": "/v1/chat/completions", "when": "写剧本", "always": {"content": "剧本"}},
      {"method": "GET", "path": "/v1/balance", "while_file": "hold", "always": {"json": {"balance": 0}}}
    ]
  })", dir.Path().string());
  ASSERT_TRUE(sc.has_value()) << sc.error().Message();
  EXPECT_EQ(sc->Opts.VideoBytes, "clip") << "relative names are taken from the scenario's folder";
  // The file does not exist yet at this point. Loading only resolves its name against the folder,
  // and its presence is tested when requests come in.
  EXPECT_EQ(sc->Routes[2].When.File, dir.File("hold"));
  auto gw = StartScenario(*sc);
  ASSERT_TRUE(gw.has_value()) << gw.error().Message();
  net::Client http;
  const net::Headers key{{"Authorization", "Bearer test-key"}};
  auto chat = [&](std::string body) {
    net::ClientRequest req;
    req.Method = "POST";
    req.URL = (*gw)->BaseURL() + "/chat/completions";
    req.Header = key;
    req.Body = std::move(body);
    auto r = http.Do(req);
    EXPECT_TRUE(r.has_value());
    // With exceptions off, a bad body gives a discarded value, for which contains() is false, so
    // the helper returns an empty string instead of throwing.
    json j = r ? json::parse(r->Body, nullptr, false) : json();
    return j.contains("choices") ? j["choices"][0]["message"]["content"].get<std::string>() : "";
  };
  const std::string plain = R"({"model":"m","messages":[{"role":"user","content":"请写剧本"}]})";
  const std::string escaped = R"({"model":"m","messages":[{"role":"user","content":"\u8bf7\u5199\u5927\u7eb2"}]})";
  const std::string other = R"({"model":"m","messages":[{"role":"user","content":"别的"}]})";
  EXPECT_EQ(chat(plain), "剧本");
  EXPECT_EQ(chat(escaped), R"({"episodes":[]})");
  EXPECT_EQ(chat(other), "ok") << "no condition met: the simulated reply";

  auto balance = [&] {
    auto r = http.Get(base::Token(), (*gw)->BaseURL() + "/balance", key);
    EXPECT_TRUE(r.has_value());
    json j = r ? json::parse(r->Body, nullptr, false) : json();
    // The two sources answer in different shapes: the route sends balance 0, the simulated gateway
    // balance_cents 10000, which becomes 100. A reply with neither gives -1 and fails the
    // comparison.
    return j.contains("balance") ? j["balance"].get<double>() : j.contains("balance_cents") ? j["balance_cents"].get<double>() / 100 : -1;
  };
  EXPECT_EQ(balance(), 100);
  { std::ofstream(dir.File("hold")) << ""; }
  // An empty file is enough, because the condition is that it exists. Creating and removing it
  // switches the route on and off while the gateway runs.
  EXPECT_EQ(balance(), 0);
  std::filesystem::remove(dir.File("hold"));
  EXPECT_EQ(balance(), 100);
}

TEST(Scenario, RejectsMalformedFiles) {
  // The cases cover text that is not JSON, a top level that is not an object, wrong value types,
  // an unknown word, a route without a path, a negative delay and a file that cannot be read. Each
  // must fail at load time, before a gateway is started.
  for (const char* text : {
           "not json",
           "[]",
           R"({"keys": "k1"})",
           R"({"queue": {"urls": "sideways"}})",
           R"({"payments": "yes"})",
           R"({"routes": [{"method": "GET"}]})",
           R"({"routes": [{"path": "/x", "replies": [{"status": "500"}]}]})",
           R"({"routes": [{"path": "/x", "replies": [{"delay_ms": -1}]}]})",
           R"({"accounts": {"id": 1}})",
           R"({"video_file": "/nonexistent/clip.mp4"})",
       }) {
    auto sc = LoadScenario(text);
    ASSERT_FALSE(sc.has_value()) << text;
    EXPECT_TRUE(sc.error().Message().starts_with("scenario: ")) << sc.error().Message();
  }
}

}  // namespace
}  // namespace testkit
