#pragma once
// A fake Orvane gateway on 127.0.0.1 for tests and local trials: scripted replies per
// route, a journal of what it received, the bearer-key check, and hooks to delay, hang,
// fail or drop. It owns only its server and its simulated state; it knows no engine code.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "net/headers.h"

namespace testkit {

// The model API lives under this prefix; the account service at the root.
inline constexpr std::string_view kAPIPrefix = "/v1";

// One request as the fake gateway received it.
struct Received {
  uint64_t Seq = 0;            // 1, 2, ... in arrival order
  base::Clock::time_point At;  // when the handler saw it
  std::string Method;
  std::string Path;   // decoded, with the prefix ("/v1/chat/completions")
  std::string Query;  // raw, without "?"
  net::Headers Header;
  std::string Body;

  // The body as JSON; null when it is not JSON.
  nlohmann::json JSON() const;
  // The key after "Bearer " in "Authorization", "" without one.
  std::string Bearer() const;
};

// A scripted answer.
struct Reply {
  int Status = 200;
  std::string Body;
  net::Headers Header;
  // Waits this long before answering (ends early when the client leaves or the gateway stops).
  std::chrono::milliseconds Delay{0};
  // Never answers: holds the request until the client leaves or the gateway stops.
  bool Hang = false;
  // Cuts the connection after the status line: without Partial after one body byte, with
  // Partial right after those bytes. The client sees a transport failure, never a status of
  // its own, and never sends the request again.
  bool Drop = false;
  // Starts a streamed body with these bytes and never ends it: the stream stays open
  // until the client gives up or the gateway stops (or is cut at once with Drop).
  std::optional<std::string> Partial;
  // Answers like the simulated gateway would (after Delay).
  bool Builtin = false;
  // Answers a chat completion as the simulated gateway does, with this content.
  std::optional<std::string> Content;

  static Reply JSON(int status, const nlohmann::json& body);
  static Reply Text(int status, std::string body);
  static Reply Pass();
  static Reply Hung();
  static Reply Dropped();
  // Partial body then a cut connection (Drop with Partial).
  static Reply Cut(std::string head);
  // Partial body that never ends.
  static Reply Stalled(std::string head);
  // The same reply after a delay.
  Reply After(std::chrono::milliseconds d) const;
};

using Rule = std::function<Reply(const Received&)>;
// Runs before every rule; nullopt lets the request through.
using Interceptor = std::function<std::optional<Reply>(const Received&)>;

// A gateway account of the account service.
struct Account {
  std::string ID;  // written as a JSON number when it is all digits (up to 18)
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Password;
  bool Disabled = false;
};

// Where a queue submission says its status and result live.
enum class QueueURLs {
  Gateway,   // under the gateway's base address
  Upstream,  // on the upstream queue host ("https://queue.fal.run/...")
  None,      // not reported
};

struct Options {
  // "host:port" to listen on; port 0 picks a free one.
  std::string Addr = "127.0.0.1:0";
  // Bearer keys the model API accepts; empty accepts any non-empty key.
  std::vector<std::string> Keys = {"test-key"};

  // Chat completions answer with this content ("response_format" json_object: JSONContent).
  std::string ChatContent = "ok";
  std::string JSONContent = "{\"ok\":true}";

  // Status words a queued job reports, one per status poll, the last one repeated.
  std::vector<std::string> QueueStatuses = {"IN_QUEUE", "IN_PROGRESS", "COMPLETED"};
  QueueURLs QueueReports = QueueURLs::Gateway;
  // Status and result paths answer only under the app id (the endpoint's first two
  // segments), as the upstream queue does; other variants answer 404.
  bool QueueAppPaths = false;
  // Submissions answer at once with the finished result and no request identifier.
  bool QueueInline = false;

  // Status words a video task reports, one per poll, the last one repeated.
  std::vector<std::string> TaskStatuses = {"queued", "running", "succeeded"};

  // Pass-through replies.
  // The gateway's own field names, which the front-end reads: figures in cents.
  nlohmann::json Balance = {{"balance_cents", 10000}, {"pending_debt_cents", 0}, {"currency", "CNY"}};
  nlohmann::json Generations = {{"data", nlohmann::json::array()}, {"total", 0}};
  nlohmann::json Packages = nlohmann::json::array(
      {{{"id", "p10"}, {"name", "10 元"}, {"amount_cents", 1000}, {"total_cents", 1000}, {"bonus_cents", 0}},
       {{"id", "p50"}, {"name", "50 元"}, {"amount_cents", 5000}, {"total_cents", 5500}, {"bonus_cents", 500}}});
  // Without payments every "/pay/" route answers 404.
  bool Payments = true;

  std::vector<Account> Accounts;
  // Lifetime of the web tokens that logins hand out.
  std::chrono::seconds TokenTTL = std::chrono::hours(1);

  // Bytes of the result files of video jobs and tasks (images get a small PNG).
  std::string VideoBytes = "fake-mp4-bytes";
};

class FakeGateway {
 public:
  // Listens and serves until destroyed.
  static base::Result<std::unique_ptr<FakeGateway>> Start(Options opts = {});
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "127.0.0.1:54321".
  std::string Addr() const;
  // The model API base ("http://127.0.0.1:54321/v1"), what a client is configured with.
  std::string BaseURL() const;
  // The account service base and the host of result files ("http://127.0.0.1:54321").
  std::string RootURL() const;
  // BaseURL-relative path with the prefix: API("/chat/completions") = "/v1/chat/completions".
  static std::string API(std::string_view path);

  // Scripted replies, matched by method ("" any) and path pattern ("*" matches any run of
  // characters, "/" included). Push queues one-shot replies answered in order; Always
  // answers every request once the queue is empty; Handle computes the reply. The first
  // rule, in order of first registration, that has something to give answers; without one
  // the simulated gateway does. Model API requests with a wrong key get 401 first.
  // A rule with a condition answers only the requests that meet it (RuleIf); requests
  // that fail it go on to the next rule.
  struct RuleIf {
    std::string Body;  // the body holds this text (as sent, or as its JSON's text)
    std::string File;  // this file exists
  };
  void Push(std::string method, std::string pattern, Reply r, RuleIf when = {});
  void Always(std::string method, std::string pattern, Reply r, RuleIf when = {});
  void Handle(std::string method, std::string pattern, Rule fn);
  void Intercept(Interceptor fn);
  // Sees every request as it arrives, before the key check (the tool's request log).
  void Observe(std::function<void(const Received&)> fn);
  // Forgets every rule and the interceptor.
  void ClearRules();

  // Accepted keys, accounts and the result files served under "/files/".
  void AddKey(std::string key);
  void AddAccount(Account a);
  void PutFile(std::string name, std::string bytes, std::string contentType = "application/octet-stream");

  // What arrived, in order; optionally only the requests whose path matches a pattern.
  std::vector<Received> Journal() const;
  std::vector<Received> Journal(std::string_view pattern) const;
  size_t Count(std::string_view pattern = "*") const;
  void ClearJournal();
  // Waits until at least n requests matching pattern arrived, or limit passed (a guard
  // against hanging tests, not a timing check). False on the limit.
  bool WaitRequests(size_t n, std::string_view pattern = "*",
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Ends every hanging or delayed request at once (they answer nothing).
  void ReleaseHangs();

  struct State;

 private:
  explicit FakeGateway(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Glob match with "*" as the only wildcard.
bool Match(std::string_view pattern, std::string_view text);

// A scenario file for the command-line tool: Options plus scripted routes.
//   {"addr": "...", "keys": [...], "chat": {"content": "...", "json_content": "..."},
//    "queue": {"statuses": [...], "urls": "gateway|upstream|none", "app_paths": b, "inline": b},
//    "tasks": {"statuses": [...]}, "balance": {...}, "generations": {...},
//    "packages": [...], "payments": b, "accounts": [{"id", "name", "email", "phone",
//    "password", "disabled"}], "video_file": "path of a clip to serve for videos",
//    "routes": [{"method", "path", "when": "text in the body", "while_file": "path",
//                "replies": [reply...], "always": reply}]}
// A reply: {"status", "json" | "text" | "content", "delay_ms", "hang", "drop", "partial",
// "builtin"}; "content" (a string, or any other JSON value sent as its encoding) answers a
// chat completion with that content. Relative file names are taken from the scenario's folder.

struct Scenario {
  Options Opts;
  struct Route {
    std::string Method;
    std::string Path;
    FakeGateway::RuleIf When;
    std::vector<Reply> Replies;
    std::optional<Reply> Always;
  };
  std::vector<Route> Routes;
};
// dir: the scenario file's folder, for its relative file names ("" the working directory).
base::Result<Scenario> LoadScenario(std::string_view text, std::string_view dir = "");
// Starts a gateway with the scenario's options and routes.
base::Result<std::unique_ptr<FakeGateway>> StartScenario(const Scenario& sc);

}  // namespace testkit
