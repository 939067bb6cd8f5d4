#pragma once
// The fake gateway's shared state, seen by its scripting core (fake_gateway.cpp) and its
// simulated endpoints (fake_models.cpp, fake_account.cpp); internal to this folder.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "net/server.h"
#include "testing/fake_gateway.h"

namespace testkit::detail {

using json = nlohmann::json;

constexpr std::string_view kFalPrefix = "/v1/proxy/fal/";
constexpr std::string_view kTasksPath = "/v1/proxy/volcengine/contents/generations/tasks";

// The value as compact JSON text.
std::string encodeJSON(const json& v);
// {"error": {"message": message}} with the status.
Reply errorReply(int status, std::string message);

// The member as a string; "" when it is missing, of another type, or obj is no object.
inline std::string strOf(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

struct RuleEntry {
  std::string method;
  std::string pattern;
  FakeGateway::RuleIf when;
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

}  // namespace testkit::detail

namespace testkit {

struct FakeGateway::State {
  mutable std::mutex mu;
  mutable std::condition_variable_any arrived;
  Options opts;
  std::string addr;
  std::unique_ptr<net::Server> server;

  uint64_t seq = 0;
  std::vector<Received> journal;
  std::vector<detail::RuleEntry> rules;
  Interceptor intercept;
  std::function<void(const Received&)> observe;
  std::set<std::string> keys;
  std::map<std::string, std::string> webTokens;  // token → account id
  std::map<std::string, detail::File> files;
  std::map<std::string, detail::Job> jobs;
  std::map<std::string, size_t> tasks;  // task id → polls
  std::vector<nlohmann::json> orders;
  uint64_t counter = 0;
  base::CancelSource release;

  std::string root() const { return "http://" + addr; }
  std::string base() const { return root() + std::string(kAPIPrefix); }

  net::Response serve(net::Request& req, const base::Token& requestTok);
  Reply builtin(const Received& r);
  // content: what the reply says; nullopt takes the configured text.
  Reply chat(const Received& r, const std::optional<std::string>& content = std::nullopt);
  Reply fal(const Received& r);
  Reply task(const Received& r);
  Reply pay(const Received& r);
  Reply login(const Received& r);
  Reply createKey(const Received& r);
  Reply file(const Received& r);
  nlohmann::json jobResult(const std::string& id, const detail::Job& job);
  std::string next(std::string_view prefix) { return fmt::format("{}-{}", prefix, ++counter); }
};

}  // namespace testkit
