/*
 * Submits work to the fal queue through the gateway, waits for it and fetches its result. A
 * submission yields a FalJob holding either a finished document or a request id, with whatever
 * addresses the gateway reported. The wait turns that job into an ordered list of candidate paths
 * and polls them through pollUntilDone. A finished status without media leads to a separate fetch,
 * which builds its own candidates and has its own short retries. Job failures carry a JobFailed
 * payload, while request errors are passed on with their status.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/num.h"
#include "base/utf8.h"
#include "orvane/internal.h"
#include "orvane/orvane.h"
#include "orvane/poll.h"

namespace orvane {

namespace {

constexpr std::string_view kFalPrefix = "/proxy/fal/";
// The upstream queue's own host; addresses on it are reached through the gateway's proxy.
constexpr std::string_view kQueueHost = "queue.fal.run/";
// Four passes with waits of 1, 2 and 4 s between them, so retrying a result adds at most 7 s of
// sleep.
constexpr int kResultPasses = 4;

// A missing key, a value of another type and a document that is no object all read as "", so
// callers have one absent case to test.
std::string stringMember(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A gateway refusal that no amount of polling changes; the queue also refuses with 422.
bool queuedRefusal(int status) { return status == 401 || status == 402 || status == 403 || status == 422; }

// These statuses mean "try the next candidate path"; other errors stop the search.
bool pathMissing(int status) { return status == 404 || status == 405; }

}  // namespace

// The endpoint as given comes first, then shorter forms: "minimax/h3/image-to-video" also gives
// "minimax/h3". "fal-ai/nano-banana-2/edit" gives "fal-ai/nano-banana-2" twice, once from each
// rule; falPaths drops the repeat.
std::vector<std::string> detail::endpointVariants(std::string_view endpoint) {
  std::vector<std::string> out{std::string(endpoint)};
  constexpr std::string_view kEdit = "/edit";
  if (endpoint.ends_with(kEdit)) out.emplace_back(endpoint.substr(0, endpoint.size() - kEdit.size()));
  size_t first = endpoint.find('/');
  if (first != std::string_view::npos) {
    size_t second = endpoint.find('/', first + 1);
    if (second != std::string_view::npos) out.emplace_back(endpoint.substr(0, second));
  }
  return out;
}

// Order is priority: the reported address goes first, then the endpoint's variants. An address
// that is neither on the gateway nor on the queue host is ignored, and the variants still leave at
// least one path.
std::vector<std::string> detail::falPaths(const Client& c, const FalJob& job, std::string_view suffix,
                                          std::string_view reported) {
  std::string baseURL = c.Credentials().first;
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (!reported.empty()) {
    // Only an address that continues the base at a path boundary is the gateway's own;
    // "https://gw.example.com.evil.net/..." must never receive the key.
    std::string_view rest;
    bool onGateway = false;
    if (!baseURL.empty() && reported.starts_with(baseURL)) {
      rest = reported.substr(baseURL.size());
      onGateway = rest.starts_with('/') || rest.starts_with('?');
    }
    if (onGateway) {
      add(std::string(rest));
    } else if (size_t at = reported.find(kQueueHost); at != std::string_view::npos) {
      add(std::string(kFalPrefix) + std::string(reported.substr(at + kQueueHost.size())));
    }
  }
  for (const std::string& v : endpointVariants(job.Endpoint)) {
    add(fmt::format("{}{}/requests/{}{}", kFalPrefix, v, job.RequestID, suffix));
  }
  return out;
}

base::Result<FalJob> Client::FalSubmit(const base::Token& tok, std::string_view endpoint,
                                       const nlohmann::json& input, const OnSend& onSend) {
  std::string path = std::string(kFalPrefix) + std::string(endpoint);
  auto body = base::json::Encode(input);
  if (!body) {
    // A missing key is reported ahead of an encoding error.
    if (!Configured()) return base::Fail(ErrNoKey);
    return base::Fail(body.error());
  }
  std::string reply = TRY(doRequest(tok, base::Token{}, "POST", path, &*body, true, &onSend));
  nlohmann::json doc = TRY(detail::decodeObject(path, reply));

  FalJob job;
  job.Endpoint = std::string(endpoint);
  job.RequestID = stringMember(doc, "request_id");
  job.StatusURL = stringMember(doc, "status_url");
  job.ResultURL = stringMember(doc, "response_url");
  if (job.RequestID.empty()) {
    // Without a request id there is nothing to poll, so the reply must itself hold the media; it
    // then travels in Inline and FalWait returns it without sleeping.
    if (HasMedia(doc)) {
      job.Inline = std::move(doc);
      return job;
    }
    return base::Fail(
        base::Errorf("fal submit {}: 未返回 request_id: {}", endpoint, Truncate(detail::dumpJSON(doc), 240)));
  }
  return job;
}

base::Result<nlohmann::json> Client::FalWait(const base::Token& tok, const FalJob& job,
                                             base::Clock::duration interval, const FalStatusFn& onStatus) {
  using Polled = detail::Polled<nlohmann::json>;
  if (job.Inline) return *job.Inline;
  std::vector<std::string> candidates = detail::falPaths(*this, job, "/status", job.StatusURL);
  auto sleeper = [this](const base::Token& t, base::Clock::duration d) { return sleep(t, d); };
  return detail::pollUntilDone<nlohmann::json>(tok, interval, queuedRefusal, "fal", sleeper, [&]() -> Polled {
    base::Error last;
    std::optional<nlohmann::json> doc;
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto r = getObject(tok, candidates[i]);
      if (r) {
        doc = std::move(*r);
        // The path that answered is the one to ask from now on.
        if (i > 0) candidates = {candidates[i]};
        break;
      }
      last = r.error();
      // Only a missing path moves on to the next candidate. A 500 or 429 ends this poll, and the
      // next poll starts again from the head of the list.
      if (!pathMissing(StatusOf(last))) break;
    }
    if (!doc) return Polled::Fail(last);

    std::string status = stringMember(*doc, "status");
    // Media settles the wait whatever the status word, except for exactly "FAILED". This test
    // precedes the upper-casing, so "failed" with media is still returned as a result.
    if (HasMedia(*doc) && status != "FAILED") return Polled::Finish(std::move(*doc));
    std::string upper = base::utf8::ToUpperASCII(status);
    // Finish also carries a failed fetch, so an error from falResult ends the wait instead of
    // counting as a failed poll.
    if (upper == "OK" || upper == "COMPLETED" || upper == "SUCCEEDED") return Polled::Finish(falResult(tok, job));
    if (upper == "ERROR" || upper == "FAILED" || upper == "CANCELED" || upper == "CANCELLED") {
      return Polled::Finish(base::Fail(
          base::Error::WithPayload(fmt::format("fal 生成失败: {}", Truncate(detail::dumpJSON(*doc), 480)), JobFailed{})));
    }
    // The callback gets the status as it was sent, not upper-cased. A position that is absent or
    // no number is passed as 0.
    if (onStatus) {
      int64_t pos = 0;
      if (auto it = doc->find("queue_position"); it != doc->end() && it->is_number()) {
        pos = base::TruncToInt64(it->get<double>());
      }
      onStatus(status, pos);
    }
    return Polled::Running();
  });
}

// The outcome of one walk over the result paths; retry matters only when result holds an error.
struct Client::ResultPass {
  base::Result<nlohmann::json> result;
  bool retry = false;
};

Client::ResultPass Client::falResultOnce(const base::Token& tok, const FalJob& job) {
  base::Error last;
  for (const std::string& path : detail::falPaths(*this, job, "", job.ResultURL)) {
    auto r = getObject(tok, path);
    if (!r) {
      last = r.error();
      int status = StatusOf(last);
      if (pathMissing(status)) continue;
      // Status 0 is an error without an HTTP status, such as a dropped connection or an
      // undecodable body.
      if (status == 0 || status == 429) return {base::Fail(last), true};
      return {base::Fail(last), status >= 500};
    }
    const nlohmann::json& doc = *r;
    auto detailIt = doc.find("detail");
    // A "detail" member marks an error document only when no media comes with it.
    if (detailIt == doc.end() || HasMedia(doc)) return {std::move(*r), false};
    return {base::Fail(base::Error::WithPayload(
                fmt::format("fal 结果错误: {}", Truncate(detail::dumpJSON(*detailIt), 480)), JobFailed{})),
            false};
  }
  // Reached when each candidate was missing; another pass would ask the same paths, so it is not
  // retried.
  return {base::Fail(last), false};
}

base::Result<nlohmann::json> Client::falResult(const base::Token& tok, const FalJob& job) {
  auto backoff = std::chrono::seconds(1);
  for (int pass = 1;; ++pass) {
    ResultPass p = falResultOnce(tok, job);
    // The fourth pass returns its error as it is, with no further sleep.
    if (p.result || !p.retry || pass == kResultPasses) return std::move(p.result);
    TRY(sleep(tok, backoff));
    backoff *= 2;
  }
}

}  // namespace orvane
