/*
 * Creates video tasks on the gateway's volcengine path and waits until they end. Submission
 * returns just the task id, and the wait builds one fixed path from it and polls that through
 * pollUntilDone. Replies are decoded into small records whose JsonFields overloads map JSON names
 * to members. A task that ends badly yields an error with a JobFailed payload, whereas failed
 * requests go through the shared back-off and counting.
 */
#include <algorithm>

#include "orvane/internal.h"
#include "orvane/orvane.h"
#include "orvane/poll.h"

namespace orvane {

namespace {

constexpr std::string_view kTasksPath = "/proxy/volcengine/contents/generations/tasks";

struct taskCreated {
  std::string ID;
};
// The parameter is unnamed and never read; its type alone selects the field list.
inline constexpr auto JsonFields(const taskCreated*) {
  using namespace base::json;
  return std::tuple{Field("id", &taskCreated::ID)};
}

struct taskContent {
  std::string VideoURL;
  std::string LastFrameURL;
};
inline constexpr auto JsonFields(const taskContent*) {
  using namespace base::json;
  return std::tuple{Field("video_url", &taskContent::VideoURL), Field("last_frame_url", &taskContent::LastFrameURL)};
}

struct taskError {
  std::string Code;
  std::string Message;
};
inline constexpr auto JsonFields(const taskError*) {
  using namespace base::json;
  return std::tuple{Field("code", &taskError::Code), Field("message", &taskError::Message)};
}

struct taskState {
  std::string Status;
  taskContent Content;
  // Stays empty for a null or absent "error", and the wait then falls back to the status word.
  std::optional<taskError> Error;
};
inline constexpr auto JsonFields(const taskState*) {
  using namespace base::json;
  return std::tuple{Field("status", &taskState::Status), Field("content", &taskState::Content),
                    Field("error", &taskState::Error)};
}

// A refusal that no amount of polling changes.
bool taskRefusal(int status) { return status == 401 || status == 402 || status == 403; }

}  // namespace

base::Result<std::string> Client::SeedanceSubmit(const base::Token& tok, const nlohmann::json& body,
                                                 const OnSend& onSend) {
  auto enc = base::json::Encode(body);
  if (!enc) {
    // A missing key is reported ahead of an encoding error.
    if (!Configured()) return base::Fail(ErrNoKey);
    return base::Fail(enc.error());
  }
  std::string reply = TRY(doRequest(tok, base::Token{}, "POST", kTasksPath, &*enc, true, &onSend));
  taskCreated t = TRY(detail::decodeRecord<taskCreated>(kTasksPath, reply));
  // An absent id and an empty one look the same here, and neither could be polled.
  if (t.ID.empty()) return base::Fail(base::New("seedance: 未返回任务 id"));
  return t.ID;
}

base::Result<TaskVideo> Client::SeedanceWait(const base::Token& tok, std::string_view taskID,
                                             base::Clock::duration interval, const TaskStatusFn& onStatus) {
  using Polled = detail::Polled<TaskVideo>;
  std::string path = std::string(kTasksPath) + "/" + std::string(taskID);
  auto sleeper = [this](const base::Token& t, base::Clock::duration d) { return sleep(t, d); };
  return detail::pollUntilDone<TaskVideo>(tok, interval, taskRefusal, "seedance", sleeper, [&]() -> Polled {
    // Called on the spot, so that an early return by TRY leaves this inner function with a Result
    // instead of leaving the poll, which returns Polled.
    auto poll = [&]() -> base::Result<taskState> {
      std::string reply = TRY(Do(tok, "GET", path, nullptr));
      return detail::decodeRecord<taskState>(path, reply);
    }();
    if (!poll) return Polled::Fail(poll.error());

    const taskState& st = *poll;
    // Matched exactly: "Succeeded" is not an end state and the polling goes on.
    if (st.Status == "succeeded") {
      // Success without a video is final; it is reported as a job failure, not polled again.
      if (st.Content.VideoURL.empty()) {
        return Polled::Finish(base::Fail(base::Error::WithPayload("seedance: 成功但无 video_url", JobFailed{})));
      }
      return Polled::Finish(TaskVideo{st.Content.VideoURL, st.Content.LastFrameURL});
    }
    if (st.Status == "failed" || st.Status == "expired" || st.Status == "cancelled") {
      // Gives "Sensitive: 审核未通过" when the task has an error record, or just "expired" when it has
      // none.
      std::string why = st.Error ? st.Error->Code + ": " + st.Error->Message : st.Status;
      return Polled::Finish(
          base::Fail(base::Error::WithPayload(fmt::format("seedance 生成失败: {}", why), JobFailed{})));
    }
    // Any other word counts as still running, so an unknown state is polled until it changes or
    // the token fires.
    if (onStatus) onStatus(st.Status);
    return Polled::Running();
  });
}

}  // namespace orvane
