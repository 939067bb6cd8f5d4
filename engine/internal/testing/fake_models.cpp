// The simulated model API: chat completions, queued jobs, video tasks, the pass-through
// reads and the result files they point to.

#include <algorithm>

#include "base/utf8.h"
#include "testing/fake_state.h"

namespace testkit {

using namespace detail;

namespace {

// A small blue PNG (8 x 8) served as every image result.
constexpr std::string_view kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00\x08\x08\x02\x00"
    "\x00\x00\x4b\x6d\x29\xdc\x00\x00\x00\x11\x49\x44\x41\x54\x78\xda\x63\xf0\xaa\xda\x81\x15\x31\x0c\x2d\x09\x00"
    "\x03\x73\x5f\x01\xa8\xd6\x06\xa5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

// The upstream queue's app id: the endpoint's first two segments.
std::string appID(std::string_view endpoint) {
  // "fal-ai/nano-banana-2/edit" becomes "fal-ai/nano-banana-2". With fewer than two slashes the
  // whole endpoint is returned, since substr with npos runs to the end.
  size_t first = endpoint.find('/');
  if (first == std::string_view::npos) return std::string(endpoint);
  size_t second = endpoint.find('/', first + 1);
  return std::string(endpoint.substr(0, second));
}

// The path forms a client may use for one job's status and result.
std::set<std::string> variantsOf(std::string_view endpoint) {
  // For "a/b/c/edit" the set holds the endpoint itself, "a/b" and "a/b/c". Forms that coincide, as
  // for "a/b/edit", merge in the set.
  std::set<std::string> out{std::string(endpoint), appID(endpoint)};
  if (endpoint.ends_with("/edit")) out.insert(std::string(endpoint.substr(0, endpoint.size() - 5)));
  return out;
}

// Adds up the characters of the string contents, which chat reports as prompt tokens. Messages
// whose content is not a string, such as a list of parts, add nothing.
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

}  // namespace

// Does not hold mu while dispatching, because chat, fal, task and file lock it themselves; the two
// branches that read options directly take it on their own.
Reply FakeGateway::State::builtin(const Received& r) {
  const std::string& p = r.Path;
  const std::string& m = r.Method;
  if (p == "/v1/chat/completions") return m == "POST" ? chat(r) : errorReply(405, "method not allowed");
  if (p.starts_with(kFalPrefix)) return fal(r);
  // The added slash keeps a longer name that merely begins with the tasks path from being treated
  // as a task.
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

Reply FakeGateway::State::chat(const Received& r, const std::optional<std::string>& given) {
  json req = r.JSON();
  // The object test must come first, since indexing another kind of value by name throws. On an
  // object, a missing "messages" is inserted as null and so fails the array test.
  if (!req.is_object() || !req.contains("model") || !req["messages"].is_array()) {
    return errorReply(400, "invalid chat request");
  }
  bool jsonMode = req.contains("response_format") && strOf(req["response_format"], "type") == "json_object";
  std::string content;
  std::string id;
  {
    std::lock_guard lk(mu);
    // A text passed in by the caller wins over the configured ones; otherwise the response format
    // decides. The lock covers the options and the id counter, and the counting below works on
    // local copies.
    content = given ? *given : jsonMode ? opts.JSONContent : opts.ChatContent;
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

// Writes to files without locking, so the caller must hold mu, as fal does. The file is stored
// before its address is handed out, and repeated reads overwrite the same name instead of adding
// entries.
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
    // Whether the job yields a video or an image is settled here, by "video" appearing anywhere in
    // the endpoint.
    Job job{rest, rest.find("video") != std::string::npos, 0};
    std::string id = next("req");
    // An inline result is returned at once and no job is stored, so polling for this id later
    // gives 404.
    if (opts.QueueInline) return Reply::JSON(200, jobResult(id, job));
    jobs[id] = job;
    std::string app = appID(rest);
    json reply = {{"request_id", id}, {"queue_position", 0}};
    std::string tail = app + "/requests/" + id;
    // With a setting other than these two, the reply has no addresses and the client must build
    // them from request_id.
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
  // 10 is the length of "/requests/", and 7 below that of "/status". "a/b/requests/x/status"
  // splits into variant "a/b" and id "x", with status set.
  std::string id = rest.substr(at + 10);
  bool status = id.ends_with("/status");
  if (status) id.resize(id.size() - 7);
  auto it = jobs.find(id);
  if (it == jobs.end()) return Reply::JSON(404, {{"detail", "request not found"}});
  Job& job = it->second;
  // With QueueAppPaths only the app id form is accepted, so a job sent to "a/b/edit" is found
  // under "a/b" but not under "a/b/edit".
  bool known = opts.QueueAppPaths ? variant == appID(job.endpoint) : variantsOf(job.endpoint).contains(variant);
  if (!known) return Reply::JSON(404, {{"detail", "app not found"}});
  // The result is available whatever the status polls have said so far, and reading it does not
  // advance them.
  if (!status) return Reply::JSON(200, jobResult(id, job));
  const auto& seq = opts.QueueStatuses;
  // The last status repeats once the list is used up. With three statuses, polls 0, 1, 2 and 5
  // pick entries 0, 1, 2 and 2, with 2, 1, 0 and 0 left. The empty check comes first because
  // size() - 1 would wrap around.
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
    // The stored number is the count of polls so far, which picks the next status from the list.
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
    // The files appear only with the poll that reports success, so their addresses do not work
    // earlier. They use root() because file paths carry no "/v1".
    files[id + ".mp4"] = File{opts.VideoBytes, "video/mp4"};
    files[id + "_last.png"] = File{std::string(kPNG), "image/png"};
    doc["content"] = {{"video_url", root() + "/files/" + id + ".mp4"},
                      {"last_frame_url", root() + "/files/" + id + "_last.png"}};
  } else if (word == "failed") {
    doc["error"] = {{"code", "OutputVideoSensitiveContentDetected"}, {"message", "content review failed"}};
  }
  return Reply::JSON(200, doc);
}

Reply FakeGateway::State::file(const Received& r) {
  // 7 is the length of "/files/"; the rest of the path is the key under which jobResult and task
  // stored the bytes.
  std::string name = r.Path.substr(7);
  std::lock_guard lk(mu);
  auto it = files.find(name);
  if (it == files.end()) return Reply::Text(404, "404 page not found");
  Reply out;
  // The bytes are copied while mu is held, so the reply stays intact if a later poll rewrites the
  // entry.
  out.Body = it->second.bytes;
  out.Header.Set("Content-Type", it->second.type);
  return out;
}

}  // namespace testkit
