#include "testing/fake_gateway.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/num.h"
#include "base/utf8.h"
#include "net/server.h"

namespace testkit {

namespace {

using json = nlohmann::json;

// A small blue PNG (8 x 8) served as every image result.
constexpr std::string_view kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00\x08\x08\x02\x00"
    "\x00\x00\x4b\x6d\x29\xdc\x00\x00\x00\x11\x49\x44\x41\x54\x78\xda\x63\xf0\xaa\xda\x81\x15\x31\x0c\x2d\x09\x00"
    "\x03\x73\x5f\x01\xa8\xd6\x06\xa5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

constexpr std::string_view kFalPrefix = "/v1/proxy/fal/";
constexpr std::string_view kTasksPath = "/v1/proxy/volcengine/contents/generations/tasks";

std::string encodeJSON(const json& v) {
  base::json::Writer w;
  w.Any(v);
  return w.Take();
}

Reply errorReply(int status, std::string message) {
  return Reply::JSON(status, {{"error", {{"message", std::move(message)}}}});
}

std::string base64URL(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(n >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
  }
  return out;
}

// The member as a string; "" when it is missing, of another type, or obj is no object.
std::string strOf(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The upstream queue's app id: the endpoint's first two segments.
std::string appID(std::string_view endpoint) {
  size_t first = endpoint.find('/');
  if (first == std::string_view::npos) return std::string(endpoint);
  size_t second = endpoint.find('/', first + 1);
  return std::string(endpoint.substr(0, second));
}

// The path forms a client may use for one job's status and result.
std::set<std::string> variantsOf(std::string_view endpoint) {
  std::set<std::string> out{std::string(endpoint), appID(endpoint)};
  if (endpoint.ends_with("/edit")) out.insert(std::string(endpoint.substr(0, endpoint.size() - 5)));
  return out;
}

int64_t countRunes(const json& messages) {
  int64_t n = 0;
  if (!messages.is_array()) return 0;
  for (const auto& m : messages) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) {
      n += static_cast<int64_t>(base::utf8::Count(m["content"].get_ref<const std::string&>()));
    }
  }
  return n;
}

struct RuleEntry {
  std::string method;
  std::string pattern;
  std::deque<Reply> once;
  std::optional<Reply> always;
  Rule fn;
};

struct Job {
  std::string endpoint;
  bool video = false;
  size_t polls = 0;
};

struct File {
  std::string bytes;
  std::string type;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Replies

json Received::JSON() const {
  auto j = base::json::Parse(Body);
  return j ? *j : json();
}

std::string Received::Bearer() const {
  std::string h = Header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!std::string_view(h).starts_with(kBearer)) return "";
  return h.substr(kBearer.size());
}

Reply Reply::JSON(int status, const json& body) {
  Reply r;
  r.Status = status;
  r.Body = encodeJSON(body);
  r.Header.Set("Content-Type", "application/json");
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  r.Header.Set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::Pass() {
  Reply r;
  r.Builtin = true;
  return r;
}

Reply Reply::Hung() {
  Reply r;
  r.Hang = true;
  return r;
}

Reply Reply::Dropped() {
  Reply r;
  r.Drop = true;
  return r;
}

Reply Reply::Cut(std::string head) {
  Reply r;
  r.Partial = std::move(head);
  r.Drop = true;
  return r;
}

Reply Reply::Stalled(std::string head) {
  Reply r;
  r.Partial = std::move(head);
  return r;
}

Reply Reply::After(std::chrono::milliseconds d) const {
  Reply r = *this;
  r.Delay = d;
  return r;
}

bool Match(std::string_view p, std::string_view t) {
  // Iterative glob with backtracking to the last "*".
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// ---------------------------------------------------------------------------------------
// State

struct FakeGateway::State {
  mutable std::mutex mu;
  mutable std::condition_variable_any arrived;
  Options opts;
  std::string addr;
  std::unique_ptr<net::Server> server;

  uint64_t seq = 0;
  std::vector<Received> journal;
  std::vector<RuleEntry> rules;
  Interceptor intercept;
  std::function<void(const Received&)> observe;
  std::set<std::string> keys;
  std::map<std::string, std::string> webTokens;  // token → account id
  std::map<std::string, File> files;
  std::map<std::string, Job> jobs;
  std::map<std::string, size_t> tasks;  // task id → polls
  std::vector<json> orders;
  uint64_t counter = 0;
  base::CancelSource release;

  std::string root() const { return "http://" + addr; }
  std::string base() const { return root() + std::string(kAPIPrefix); }

  net::Response serve(net::Request& req, const base::Token& requestTok);
  Reply builtin(const Received& r);
  Reply chat(const Received& r);
  Reply fal(const Received& r);
  Reply task(const Received& r);
  Reply pay(const Received& r);
  Reply login(const Received& r);
  Reply createKey(const Received& r);
  Reply file(const Received& r);
  json jobResult(const std::string& id, const Job& job);
  std::string next(std::string_view prefix) { return fmt::format("{}-{}", prefix, ++counter); }
};

namespace {

net::Response toResponse(const Reply& r) {
  net::Response resp;
  resp.Status = r.Status;
  resp.Header = r.Header;
  resp.Body = r.Body;
  return resp;
}

// Streams stay small in the fake; a chunk above this limit makes the server cut the
// connection at once, which is how a reply is dropped.
constexpr size_t kStreamLimit = 1u << 20;

// A streamed reply that sends the partial body, if any, and then either holds the stream
// open (the client waits for the rest) or drops the connection.
net::Response cutResponse(const Reply& r) {
  std::string head = r.Partial.value_or("");
  bool drop = r.Drop;
  net::Headers h = r.Header;
  if (!h.Has("Content-Type")) h.Set("Content-Type", "application/octet-stream");
  net::Response resp = net::Response::Streaming(
      [head, drop](std::shared_ptr<net::Sink> sink) {
        if (!head.empty()) {
          sink->Send(head);
          // Let the head reach the client before the cut, so it sees a body that stops.
          auto until = base::Clock::now() + std::chrono::seconds(5);
          while (drop && sink->Pending() > 0 && !sink->Closed() && base::Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        if (drop) sink->Send(std::string(kStreamLimit + 1, '\0'));
      },
      std::move(h));
  resp.Status = r.Status;
  return resp;
}

// A token that fires when the client leaves, the gateway stops or hangs are released.
struct HoldToken {
  base::CancelSource src;
  base::CancelCallback onRelease;
  HoldToken(const base::Token& request, const base::Token& release)
      : src(base::WithCancel(request)), onRelease(release.OnCancel([s = src] { s.Cancel(); })) {}
};

}  // namespace

net::Response FakeGateway::State::serve(net::Request& req, const base::Token& requestTok) {
  Received rec;
  rec.At = base::Clock::now();
  rec.Method = req.Method;
  rec.Path = req.Path;
  rec.Query = req.RawQuery;
  rec.Header = req.Header;
  rec.Body = req.Body;

  Interceptor icpt;
  std::optional<Reply> reply;
  Rule fn;
  base::Token releaseTok;
  std::function<void(const Received&)> obs;
  {
    std::lock_guard lk(mu);
    rec.Seq = ++seq;
    // Taken with the journal entry: whoever saw this request arrive and then releases
    // hangs must reach it too.
    releaseTok = release.token();
    journal.push_back(rec);
    arrived.notify_all();
    obs = observe;
  }
  if (obs) obs(rec);
  {
    std::lock_guard lk(mu);

    bool api = rec.Path == kAPIPrefix || rec.Path.starts_with(std::string(kAPIPrefix) + "/");
    if (api) {
      std::string key = rec.Bearer();
      bool ok = keys.empty() ? !key.empty() : keys.contains(key);
      if (!ok) reply = errorReply(401, "invalid api key");
    }
    if (!reply) {
      icpt = intercept;
      for (RuleEntry& e : rules) {
        if (!e.method.empty() && e.method != rec.Method) continue;
        if (!Match(e.pattern, rec.Path)) continue;
        if (!e.once.empty()) {
          reply = std::move(e.once.front());
          e.once.pop_front();
          break;
        }
        if (e.always) {
          reply = e.always;
          break;
        }
        if (e.fn) {
          fn = e.fn;
          break;
        }
      }
    }
  }
  if (icpt) {
    if (auto r = icpt(rec)) {
      reply = std::move(r);
      fn = nullptr;
    }
  }
  if (fn) reply = fn(rec);
  if (!reply) reply = Reply::Pass();

  HoldToken hold(requestTok, releaseTok);
  const base::Token& tok = hold.src.token();
  if (reply->Delay.count() > 0 && tok.Sleep(reply->Delay)) return net::Response::Standard(503);
  if (reply->Hang) {
    (void)tok.Sleep(std::chrono::hours(24));
    return net::Response::Standard(503);
  }
  if (reply->Drop || reply->Partial) return cutResponse(*reply);
  if (reply->Builtin) {
    Reply b = builtin(rec);
    return toResponse(b);
  }
  return toResponse(*reply);
}

// ---------------------------------------------------------------------------------------
// The simulated gateway

Reply FakeGateway::State::builtin(const Received& r) {
  const std::string& p = r.Path;
  const std::string& m = r.Method;
  if (p == "/v1/chat/completions") return m == "POST" ? chat(r) : errorReply(405, "method not allowed");
  if (p.starts_with(kFalPrefix)) return fal(r);
  if (p == kTasksPath || p.starts_with(std::string(kTasksPath) + "/")) return task(r);
  if (p == "/v1/balance" && m == "GET") {
    std::lock_guard lk(mu);
    return Reply::JSON(200, opts.Balance);
  }
  if (p == "/v1/generations" && m == "GET") {
    std::lock_guard lk(mu);
    return Reply::JSON(200, opts.Generations);
  }
  if (p.starts_with("/v1/pay/")) return pay(r);
  if (p == "/auth/login" && m == "POST") return login(r);
  if (p == "/dash/keys" && m == "POST") return createKey(r);
  if (p.starts_with("/files/") && (m == "GET" || m == "HEAD")) return file(r);
  return Reply::JSON(404, {{"error", "not found"}});
}

Reply FakeGateway::State::chat(const Received& r) {
  json req = r.JSON();
  if (!req.is_object() || !req.contains("model") || !req["messages"].is_array()) {
    return errorReply(400, "invalid chat request");
  }
  bool jsonMode = req.contains("response_format") && strOf(req["response_format"], "type") == "json_object";
  std::string content;
  std::string id;
  {
    std::lock_guard lk(mu);
    content = jsonMode ? opts.JSONContent : opts.ChatContent;
    id = next("chatcmpl");
  }
  int64_t in = countRunes(req["messages"]);
  auto out = static_cast<int64_t>(base::utf8::Count(content));
  return Reply::JSON(
      200, {{"id", id},
            {"object", "chat.completion"},
            {"model", req["model"]},
            {"choices", json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}});
}

json FakeGateway::State::jobResult(const std::string& id, const Job& job) {
  if (job.video) {
    std::string name = id + ".mp4";
    files[name] = File{opts.VideoBytes, "video/mp4"};
    return {{"video", {{"url", root() + "/files/" + name}, {"content_type", "video/mp4"}}}};
  }
  std::string name = id + ".png";
  files[name] = File{std::string(kPNG), "image/png"};
  return {{"images", json::array({{{"url", root() + "/files/" + name},
                                   {"content_type", "image/png"},
                                   {"width", 8},
                                   {"height", 8}}})},
          {"seed", 1}};
}

Reply FakeGateway::State::fal(const Received& r) {
  std::string rest = r.Path.substr(kFalPrefix.size());
  std::lock_guard lk(mu);
  if (r.Method == "POST") {
    if (rest.empty() || rest.find("/requests/") != std::string::npos) return errorReply(404, "unknown app");
    if (!r.JSON().is_object()) return Reply::JSON(422, {{"detail", "body must be a JSON object"}});
    Job job{rest, rest.find("video") != std::string::npos, 0};
    std::string id = next("req");
    if (opts.QueueInline) return Reply::JSON(200, jobResult(id, job));
    jobs[id] = job;
    std::string app = appID(rest);
    json reply = {{"request_id", id}, {"queue_position", 0}};
    std::string tail = app + "/requests/" + id;
    if (opts.QueueReports == QueueURLs::Gateway) {
      reply["status_url"] = base() + "/proxy/fal/" + tail + "/status";
      reply["response_url"] = base() + "/proxy/fal/" + tail;
    } else if (opts.QueueReports == QueueURLs::Upstream) {
      reply["status_url"] = "https://queue.fal.run/" + tail + "/status";
      reply["response_url"] = "https://queue.fal.run/" + tail;
    }
    return Reply::JSON(200, reply);
  }
  if (r.Method != "GET") return errorReply(405, "method not allowed");
  size_t at = rest.find("/requests/");
  if (at == std::string::npos) return errorReply(405, "method not allowed");
  std::string variant = rest.substr(0, at);
  std::string id = rest.substr(at + 10);
  bool status = id.ends_with("/status");
  if (status) id.resize(id.size() - 7);
  auto it = jobs.find(id);
  if (it == jobs.end()) return Reply::JSON(404, {{"detail", "request not found"}});
  Job& job = it->second;
  bool known = opts.QueueAppPaths ? variant == appID(job.endpoint) : variantsOf(job.endpoint).contains(variant);
  if (!known) return Reply::JSON(404, {{"detail", "app not found"}});
  if (!status) return Reply::JSON(200, jobResult(id, job));
  const auto& seq = opts.QueueStatuses;
  std::string word = seq.empty() ? "COMPLETED" : seq[std::min(job.polls, seq.size() - 1)];
  size_t left = seq.empty() ? 0 : seq.size() - 1 - std::min(job.polls, seq.size() - 1);
  ++job.polls;
  json doc = {{"status", word}, {"request_id", id}};
  if (word == "IN_QUEUE") doc["queue_position"] = left;
  if (word == "COMPLETED") doc["response_url"] = base() + "/proxy/fal/" + appID(job.endpoint) + "/requests/" + id;
  return Reply::JSON(200, doc);
}

Reply FakeGateway::State::task(const Received& r) {
  std::lock_guard lk(mu);
  if (r.Path == kTasksPath) {
    if (r.Method != "POST") return errorReply(405, "method not allowed");
    json body = r.JSON();
    if (!body.is_object() || !body.contains("model")) return errorReply(400, "model is required");
    std::string id = next("cgt");
    tasks[id] = 0;
    return Reply::JSON(200, {{"id", id}});
  }
  if (r.Method != "GET") return errorReply(405, "method not allowed");
  std::string id = r.Path.substr(kTasksPath.size() + 1);
  auto it = tasks.find(id);
  if (it == tasks.end()) return Reply::JSON(404, {{"error", {{"code", "NotFound"}, {"message", "task not found"}}}});
  const auto& seq = opts.TaskStatuses;
  std::string word = seq.empty() ? "succeeded" : seq[std::min(it->second, seq.size() - 1)];
  ++it->second;
  json doc = {{"id", id}, {"status", word}};
  if (word == "succeeded") {
    files[id + ".mp4"] = File{opts.VideoBytes, "video/mp4"};
    files[id + "_last.png"] = File{std::string(kPNG), "image/png"};
    doc["content"] = {{"video_url", root() + "/files/" + id + ".mp4"},
                      {"last_frame_url", root() + "/files/" + id + "_last.png"}};
  } else if (word == "failed") {
    doc["error"] = {{"code", "OutputVideoSensitiveContentDetected"}, {"message", "content review failed"}};
  }
  return Reply::JSON(200, doc);
}

Reply FakeGateway::State::pay(const Received& r) {
  std::lock_guard lk(mu);
  if (!opts.Payments) return Reply::JSON(404, {{"error", "not found"}});
  const std::string& p = r.Path;
  if (p == "/v1/pay/packages" && r.Method == "GET") return Reply::JSON(200, {{"packages", opts.Packages}});
  if (p == "/v1/pay/orders" && r.Method == "GET") return Reply::JSON(200, {{"orders", orders}});
  if (p == "/v1/pay/query" && r.Method == "GET") {
    std::string q = r.Query;
    constexpr std::string_view kKey = "order_no=";
    std::string no = std::string_view(q).starts_with(kKey) ? q.substr(kKey.size()) : "";
    for (const json& o : orders) {
      if (strOf(o, "order_no") == no) return Reply::JSON(200, {{"order_no", no}, {"status", strOf(o, "status")}});
    }
    return errorReply(404, "order not found");
  }
  if ((p == "/v1/pay/wechat" || p == "/v1/pay/alipay") && r.Method == "POST") {
    json body = r.JSON();
    std::string pkg = strOf(body, "package_id");
    for (const json& k : opts.Packages) {
      if (strOf(k, "id") != pkg) continue;
      std::string no = next("ord");
      std::string channel = p.substr(8);
      json order = {{"order_no", no}, {"channel", channel}, {"package_id", pkg},
                    {"amount", k.is_object() && k.contains("amount") ? k["amount"] : json(0)}, {"status", "pending"}};
      if (channel == "wechat") {
        order["code_url"] = "weixin://wxpay/bizpayurl?pr=" + no;
      } else {
        order["code_url"] = "https://qr.alipay.com/" + no;
      }
      orders.push_back(order);
      return Reply::JSON(200, order);
    }
    return errorReply(400, "unknown package");
  }
  return Reply::JSON(404, {{"error", "not found"}});
}

Reply FakeGateway::State::login(const Received& r) {
  json body = r.JSON();
  if (!body.is_object()) return Reply::JSON(400, {{"error", "invalid body"}});
  std::string password = strOf(body, "password");
  bool byMail = body.contains("email");
  std::string account = strOf(body, byMail ? "email" : "phone");
  std::lock_guard lk(mu);
  for (const Account& a : opts.Accounts) {
    if ((byMail ? a.Email : a.Phone) != account || account.empty()) continue;
    if (a.Password != password) return Reply::JSON(401, {{"error", "wrong password"}});
    if (a.Disabled) return Reply::JSON(403, {{"error", "account disabled"}});
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() + opts.TokenTTL).time_since_epoch())
                   .count();
    std::string payload = encodeJSON({{"sub", a.ID}, {"exp", exp}, {"n", ++counter}});
    std::string token = base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URL(payload) + ".fake";
    webTokens[token] = a.ID;
    json id = allDigits(a.ID) && a.ID.size() <= 18 ? json(std::stoll(a.ID)) : json(a.ID);
    return Reply::JSON(200, {{"token", token},
                             {"user", {{"id", id}, {"email", a.Email}, {"phone", a.Phone}, {"name", a.Name}}}});
  }
  return Reply::JSON(401, {{"error", byMail ? "invalid email" : "invalid phone"}});
}

Reply FakeGateway::State::createKey(const Received& r) {
  std::lock_guard lk(mu);
  if (!webTokens.contains(r.Bearer())) return Reply::JSON(401, {{"error", "unauthorized"}});
  std::string key = fmt::format("sk-fake-{:016x}", base::HashFnv1a64(fmt::format("{}#{}", r.Bearer(), ++counter)));
  keys.insert(key);
  return Reply::JSON(200, {{"key", key}, {"key_prefix", key.substr(0, 10)}});
}

Reply FakeGateway::State::file(const Received& r) {
  std::string name = r.Path.substr(7);
  std::lock_guard lk(mu);
  auto it = files.find(name);
  if (it == files.end()) return Reply::Text(404, "404 page not found");
  Reply out;
  out.Body = it->second.bytes;
  out.Header.Set("Content-Type", it->second.type);
  return out;
}

// ---------------------------------------------------------------------------------------
// FakeGateway

FakeGateway::FakeGateway(std::shared_ptr<State> s) : s_(std::move(s)) {}

base::Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(Options opts) {
  auto s = std::make_shared<State>();
  for (const std::string& k : opts.Keys) s->keys.insert(k);
  std::string addr = opts.Addr;
  s->opts = std::move(opts);

  auto l = TRY(net::Listener::Listen(addr));
  s->addr = l.Addr();
  std::weak_ptr<State> weak = s;
  net::ServerOptions so;
  so.StreamQueueLimit = kStreamLimit;
  s->server = std::make_unique<net::Server>(
      [weak](net::Request& req, const base::Token& tok) {
        auto st = weak.lock();
        if (!st) return net::Response::Standard(503);
        return st->serve(req, tok);
      },
      so);
  TRY(s->server->Start(std::move(l)));
  return std::unique_ptr<FakeGateway>(new FakeGateway(std::move(s)));
}

FakeGateway::~FakeGateway() {
  ReleaseHangs();
  if (s_->server) (void)s_->server->Shutdown(std::chrono::seconds(5));
}

std::string FakeGateway::Addr() const { return s_->addr; }
std::string FakeGateway::BaseURL() const { return s_->base(); }
std::string FakeGateway::RootURL() const { return s_->root(); }
std::string FakeGateway::API(std::string_view path) { return std::string(kAPIPrefix) + std::string(path); }

namespace {

RuleEntry& ruleFor(std::vector<RuleEntry>& rules, std::string method, std::string pattern) {
  for (RuleEntry& e : rules) {
    if (e.method == method && e.pattern == pattern) return e;
  }
  return rules.emplace_back(RuleEntry{std::move(method), std::move(pattern), {}, {}, {}});
}

}  // namespace

void FakeGateway::Push(std::string method, std::string pattern, Reply r) {
  std::lock_guard lk(s_->mu);
  ruleFor(s_->rules, std::move(method), std::move(pattern)).once.push_back(std::move(r));
}

void FakeGateway::Always(std::string method, std::string pattern, Reply r) {
  std::lock_guard lk(s_->mu);
  ruleFor(s_->rules, std::move(method), std::move(pattern)).always = std::move(r);
}

void FakeGateway::Handle(std::string method, std::string pattern, Rule fn) {
  std::lock_guard lk(s_->mu);
  ruleFor(s_->rules, std::move(method), std::move(pattern)).fn = std::move(fn);
}

void FakeGateway::Intercept(Interceptor fn) {
  std::lock_guard lk(s_->mu);
  s_->intercept = std::move(fn);
}

void FakeGateway::Observe(std::function<void(const Received&)> fn) {
  std::lock_guard lk(s_->mu);
  s_->observe = std::move(fn);
}

void FakeGateway::ClearRules() {
  std::lock_guard lk(s_->mu);
  s_->rules.clear();
  s_->intercept = nullptr;
}

void FakeGateway::AddKey(std::string key) {
  std::lock_guard lk(s_->mu);
  s_->keys.insert(std::move(key));
}

void FakeGateway::AddAccount(Account a) {
  std::lock_guard lk(s_->mu);
  s_->opts.Accounts.push_back(std::move(a));
}

void FakeGateway::PutFile(std::string name, std::string bytes, std::string contentType) {
  std::lock_guard lk(s_->mu);
  s_->files[std::move(name)] = File{std::move(bytes), std::move(contentType)};
}

std::vector<Received> FakeGateway::Journal() const {
  std::lock_guard lk(s_->mu);
  return s_->journal;
}

std::vector<Received> FakeGateway::Journal(std::string_view pattern) const {
  std::lock_guard lk(s_->mu);
  std::vector<Received> out;
  for (const Received& r : s_->journal) {
    if (Match(pattern, r.Path)) out.push_back(r);
  }
  return out;
}

size_t FakeGateway::Count(std::string_view pattern) const {
  std::lock_guard lk(s_->mu);
  return static_cast<size_t>(std::count_if(s_->journal.begin(), s_->journal.end(),
                                           [&](const Received& r) { return Match(pattern, r.Path); }));
}

void FakeGateway::ClearJournal() {
  std::lock_guard lk(s_->mu);
  s_->journal.clear();
}

bool FakeGateway::WaitRequests(size_t n, std::string_view pattern, std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  auto enough = [&] {
    return static_cast<size_t>(std::count_if(s_->journal.begin(), s_->journal.end(), [&](const Received& r) {
             return Match(pattern, r.Path);
           })) >= n;
  };
  return s_->arrived.wait_for(lk, limit, enough);
}

void FakeGateway::ReleaseHangs() {
  base::CancelSource old;
  {
    std::lock_guard lk(s_->mu);
    old = s_->release;
    s_->release = base::CancelSource();
  }
  old.Cancel();
}

}  // namespace testkit
