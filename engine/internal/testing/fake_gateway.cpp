#include "testing/fake_gateway.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "testing/fake_state.h"

namespace testkit {

using namespace detail;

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
// Serving: the key check, the scripted rules, then the simulated endpoints

std::string detail::encodeJSON(const json& v) {
  base::json::Writer w;
  w.Any(v);
  return w.Take();
}

Reply detail::errorReply(int status, std::string message) {
  return Reply::JSON(status, {{"error", {{"message", std::move(message)}}}});
}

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
  bool drop = r.Drop;
  // A drop always comes after the status line: a connection cut before any byte of the
  // answer looks like a stale kept-alive one, which the client quietly sends again on, so
  // whether the caller saw the failure would depend on connection reuse. One body byte,
  // written before the cut, is how the status line is known to be out.
  std::string head = r.Partial.value_or(drop ? " " : "");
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

bool meets(const FakeGateway::RuleIf& when, const Received& r) {
  if (!when.File.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(when.File, ec)) return false;
  }
  if (when.Body.empty() || r.Body.find(when.Body) != std::string::npos) return true;
  // A body that escapes its text is matched by what its JSON says.
  json j = r.JSON();
  return !j.is_null() && j.dump(-1, ' ', false, json::error_handler_t::replace).find(when.Body) != std::string::npos;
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
        if (!meets(e.when, rec)) continue;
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
  if (reply->Content) return toResponse(chat(rec, reply->Content));
  if (reply->Builtin) {
    Reply b = builtin(rec);
    return toResponse(b);
  }
  return toResponse(*reply);
}

// ---------------------------------------------------------------------------------------
// FakeGateway

FakeGateway::FakeGateway(std::shared_ptr<State> s) : s_(std::move(s)) {}

base::Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(Options opts) {
  auto s = std::make_shared<State>();
  // Identifiers count on from the start time, so a gateway started again on the same
  // address never hands out one an earlier one gave (its clients may still hold those).
  s->counter = static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count()) *
               1000;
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

RuleEntry& ruleFor(std::vector<RuleEntry>& rules, std::string method, std::string pattern,
                   FakeGateway::RuleIf when = {}) {
  for (RuleEntry& e : rules) {
    if (e.method == method && e.pattern == pattern && e.when.Body == when.Body && e.when.File == when.File) return e;
  }
  return rules.emplace_back(RuleEntry{std::move(method), std::move(pattern), std::move(when), {}, {}, {}});
}

}  // namespace

void FakeGateway::Push(std::string method, std::string pattern, Reply r, RuleIf when) {
  std::lock_guard lk(s_->mu);
  ruleFor(s_->rules, std::move(method), std::move(pattern), std::move(when)).once.push_back(std::move(r));
}

void FakeGateway::Always(std::string method, std::string pattern, Reply r, RuleIf when) {
  std::lock_guard lk(s_->mu);
  ruleFor(s_->rules, std::move(method), std::move(pattern), std::move(when)).always = std::move(r);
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
