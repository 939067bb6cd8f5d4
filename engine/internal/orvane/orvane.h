#pragma once
// Client of the Orvane gateway's model interface: credentials, request pacing, the one
// request primitive, chat, pass-through JSON calls, queued jobs, video tasks, downloads,
// and the error helpers callers use to retry, fall back or report. It keeps no records
// and starts no task of its own; retries and model fallback belong to its callers.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace net {
class Client;
}

namespace orvane {

// ---------------------------------------------------------------------------------------
// Errors

// Every authenticated call while the client has no key; never retried.
extern const base::ErrorId ErrNoKey;  // "Orvane API Key 未配置"
// The key would make an invalid header (control characters); nothing is sent.
extern const base::ErrorId ErrBadKey;

// A gateway reply with status 400 or more. Rides as the payload of a base::Error, so
// err.As<APIError>() finds it through any wraps.
struct APIError {
  std::string Op;  // method, one blank, path ("POST /chat/completions")
  int Status = 0;
  std::string Body;  // as read

  // "%s → HTTP %d: %s" with the body cut to 480 characters.
  std::string Error() const;
  // The error value carrying this payload.
  base::Error ToError() const;
};

// The status a result download was answered with (400 or more); rides as the payload of
// the download's error. It is no gateway status: Retryable and StatusOf ignore it.
struct DownloadRefused {
  int Status = 0;
};

// The gateway ended a job without a result: it failed or was cancelled there, or finished
// without a media address. Rides as the payload of the wait's error.
struct JobFailed {};

// A submission went out and no reply came back (a time-out, a reset): the gateway may
// have received it, and may charge it. Rides as the payload of the submission's error, its
// cause kept.
struct NoReply {};
bool Unanswered(const base::Error& err);

// The gateway's word that a submitted job will never yield its result: it failed the job,
// no longer knows it (404), or refuses its status for good (any other client status but
// 429, 401 and 403). Transport failures, time-outs, 429, a refused key (401, 403) and 5xx
// statuses say nothing about the job.
bool JobGone(const base::Error& err);

// Whether another attempt may help: 429 and 5xx statuses and failures without a status
// (transport, time-outs, undecodable replies); never for other statuses, cancellation or a
// missing key.
bool Retryable(const base::Error& err);
// A short reason for notes shown to users ("HTTP 400 quota exceeded").
std::string Reason(const base::Error& err);
// The status of the first APIError in the chain, else 0.
int StatusOf(const base::Error& err);
// The text when it has at most n characters, else its first n characters and "…".
std::string Truncate(std::string_view text, size_t n);

// ---------------------------------------------------------------------------------------
// Chat

struct Message {
  std::string Role;  // "system" or "user"
  std::string Content;
};

inline constexpr auto JsonFields(const Message*) {
  using namespace base::json;
  return std::tuple{Field("role", &Message::Role), Field("content", &Message::Content)};
}

struct ChatResult {
  std::string Content;
  std::string Reasoning;
  std::string FinishReason;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ReasoningTokens = 0;
};

// ---------------------------------------------------------------------------------------
// Queued jobs

// One submitted queue job.
struct FalJob {
  std::string Endpoint;   // app endpoint, e.g. "fal-ai/nano-banana-2/edit"
  std::string RequestID;  // the queue's request identifier
  std::string StatusURL;  // as the queue reported it, may be empty
  std::string ResultURL;  // as the queue reported it, may be empty
  // Set only when the submission answered at once with a finished result.
  std::optional<nlohmann::json> Inline;
};

// Called with the status text and the queue position while a job waits.
using FalStatusFn = std::function<void(const std::string& status, int64_t position)>;
// Called with the status text while a task runs.
using TaskStatusFn = std::function<void(const std::string& status)>;

// The video address and the last-frame address of a finished task.
struct TaskVideo {
  std::string VideoURL;
  std::string LastFrameURL;
};

// Media addresses in a result document.
std::string ImageURL(const nlohmann::json& doc);
std::string VideoURL(const nlohmann::json& doc);
bool HasMedia(const nlohmann::json& doc);

// ---------------------------------------------------------------------------------------
// Client

// The clock and the sleeper behind the client's fixed waits (pacing slots, poll delays,
// result back-off). Tests replace them so back-off runs in milliseconds; the sleeper must
// end at once with the token's error when the token fires.
struct Timing {
  std::function<base::Clock::time_point()> Now;
  std::function<base::Error(const base::Token&, base::Clock::duration)> Sleep;
};

class Client {
 public:
  // Trailing "/" of the address and white space around the key are removed; the pace
  // starts at 50 requests per minute.
  Client(std::string_view baseURL, std::string_view apiKey);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Requests per minute; 0 or less switches pacing off.
  void SetRPM(int n);
  // Replaces the address only when the given one is non-empty; always replaces the key.
  void SetCredentials(std::string_view baseURL, std::string_view apiKey);
  // The address and the key, read together.
  std::pair<std::string, std::string> Credentials() const;
  bool Configured() const;
  // Test seam; empty members keep the defaults. Call before the client is shared.
  void SetTimingForTesting(Timing t);
  // Runs each request that costs money (a chat, a submission) once its pacing slot is
  // taken: the gate may refuse it unsent (its error is the call's), and sees it through to
  // its reply. Set before the client is shared; empty sends every one.
  using PaidGate = std::function<base::Error(const std::function<void()>& send)>;
  void SetPaidGate(PaidGate gate);
  // Called by a submission right before it goes out, its pacing slot taken and the paid
  // gate passed; an error refuses it unsent and is the call's.
  using OnSend = std::function<base::Error()>;

  // One chat completion. In JSON mode a 400 answer is resent once without
  // "response_format"; that second answer is final.
  base::Result<ChatResult> Chat(const base::Token& tok, std::string_view model, const std::vector<Message>& messages,
                                double temperature, int maxTokens, bool jsonMode);
  // Chat whose request, once sent, runs under sent: tok ends the wait for a pacing slot, and
  // a chat (also the resend without JSON mode) whose tok fired by then is refused unsent.
  base::Result<ChatResult> Chat(const base::Token& tok, const base::Token& sent, std::string_view model,
                                const std::vector<Message>& messages, double temperature, int maxTokens,
                                bool jsonMode);
  // A four-token chat; only the error matters (the settings test).
  base::Error Ping(const base::Token& tok, std::string_view model);

  // Authenticated GET or POST of a gateway path; the reply as a generic JSON value.
  base::Result<nlohmann::json> GetJSON(const base::Token& tok, std::string_view path);
  base::Result<nlohmann::json> PostJSON(const base::Token& tok, std::string_view path, const nlohmann::json& body);

  // The request primitive of every authenticated call: key check, pacing slot, bearer
  // header, APIError for statuses of 400 or more. body is JSON text to send (nullptr:
  // none). Returns the reply body of a success. Never retries.
  base::Result<std::string> Do(const base::Token& tok, std::string_view method, std::string_view path,
                               const std::string* body);

  // A submission (FalSubmit, SeedanceSubmit) makes a paid job, so once sent it is never
  // abandoned: tok ends only the wait for its pacing slot, and a token that fired by then
  // refuses the request unsent. The request itself runs to its reply or to the client's
  // time-out, whatever tok does later. One that went out and got no usable reply fails with
  // NoReply (Unanswered); onSend, when given, is called as it leaves.

  // Queued jobs of the upstream queue service under "/proxy/fal/".
  base::Result<FalJob> FalSubmit(const base::Token& tok, std::string_view endpoint, const nlohmann::json& input,
                                 const OnSend& onSend = {});
  // Polls after every interval until the job ends; returns its result document.
  base::Result<nlohmann::json> FalWait(const base::Token& tok, const FalJob& job, base::Clock::duration interval,
                                       const FalStatusFn& onStatus = {});

  // Task-style video jobs under "/proxy/volcengine/".
  base::Result<std::string> SeedanceSubmit(const base::Token& tok, const nlohmann::json& body,
                                           const OnSend& onSend = {});
  base::Result<TaskVideo> SeedanceWait(const base::Token& tok, std::string_view taskID,
                                       base::Clock::duration interval, const TaskStatusFn& onStatus = {});

  // Fetches a result file (no key, no pacing, http and https only) through a ".part"
  // file that is renamed to dest once complete.
  base::Error Download(const base::Token& tok, std::string_view url, const std::string& dest);

 private:
  struct Pacer {
    std::mutex mu;
    base::Clock::duration gap{};
    base::Clock::time_point next{};
  };
  struct ResultPass;

  base::Error wait(const base::Token& tok);
  // Do with the pacing slot under tok and the request itself under sendTok; a paid one
  // passes the paid gate. A submission (with a never-firing sendTok) calls onSend as it
  // leaves, and says when it got no usable reply (NoReply).
  base::Result<std::string> doRequest(const base::Token& tok, const base::Token& sendTok, std::string_view method,
                                      std::string_view path, const std::string* body, bool paid = false,
                                      const OnSend* onSend = nullptr);
  base::Error sleep(const base::Token& tok, base::Clock::duration d) const;
  base::Result<nlohmann::json> getObject(const base::Token& tok, const std::string& path);
  base::Result<nlohmann::json> falResult(const base::Token& tok, const FalJob& job);
  ResultPass falResultOnce(const base::Token& tok, const FalJob& job);

  mutable std::shared_mutex mu_;
  std::string baseURL_;
  std::string apiKey_;
  std::unique_ptr<net::Client> http_;
  std::unique_ptr<net::Client> dl_;
  Pacer pace_;
  Timing timing_;
  PaidGate paidGate_;
};

// A new shared client (start-up keeps one; the online edition one per owner).
std::shared_ptr<Client> New(std::string_view baseURL, std::string_view apiKey);

}  // namespace orvane
