// Accepted model jobs: their handles are stored before any wait, so a run that was paused,
// killed or restarted collects a paid job instead of submitting it again.

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/num.h"
#include "base/scope.h"
#include "media/layout.h"
#include "media/media.h"
#include "pipeline/job.h"
#include "store/store.h"

namespace pipeline {

std::string requestHash(std::string_view endpoint, const nlohmann::json& body) {
  auto text = base::json::Encode(body);
  std::string all = std::string(endpoint) + "\n" + (text ? *text : body.dump());
  return fmt::format("{:016x}", base::HashFnv1a64(all));
}

nlohmann::json falHandle(std::string_view model, bool keyframeOnly, const orvane::FalJob& fj) {
  return {{"model", model},          {"keyframe_only", keyframeOnly},     {"endpoint", fj.Endpoint},
          {"request_id", fj.RequestID}, {"status_url", fj.StatusURL},   {"response_url", fj.ResultURL}};
}

nlohmann::json taskHandle(std::string_view model, bool keyframeOnly, std::string_view task) {
  return {{"model", model}, {"keyframe_only", keyframeOnly}, {"task", task}};
}

std::string job::pictureKey(const imageReq& req) const { return media::ProjectFile(pid, req.Dir, req.Name); }

std::string job::clipKey(const store::Shot& shot) const { return media::ProjectFile(pid, "shots", shot.ID + "_video"); }

// However old a handle is, only the gateway can say its job is gone (collectOrSubmit asks
// it); the local clock may have jumped.
base::Result<std::optional<heldJob>> job::takeHeld(std::string_view key) {
  if (!live) return std::nullopt;
  auto got = st().Job(key);
  if (!got) {
    jobsFailed(key, got.error());
    return base::Fail(got.error());
  }
  if (!*got) return std::nullopt;
  store::JobHandle& h = **got;
  if (h.Handle.empty()) {
    // A mark: the submission was sent, and its reply never came (the process ended first).
    warnUnanswered(key);
    dropJob(key);
    return std::nullopt;
  }
  auto doc = base::json::Parse(h.Handle);
  if (!doc || !doc->is_object()) {
    dropJob(key);
    return std::nullopt;
  }
  heldJob out;
  out.RequestHash = h.RequestHash;
  out.Model = doc->value("model", "");
  out.KeyframeOnly = doc->value("keyframe_only", false);
  out.Task = doc->value("task", "");
  out.Fal.Endpoint = doc->value("endpoint", "");
  out.Fal.RequestID = doc->value("request_id", "");
  out.Fal.StatusURL = doc->value("status_url", "");
  out.Fal.ResultURL = doc->value("response_url", "");
  if (!h.Result.empty()) {
    auto m = base::json::Decode<store::Media>(h.Result);
    // A booked result whose file is gone cannot be handed back; the step starts afresh.
    if (!m || m->Path.empty() || !e.kit_.Exists(m->Path)) {
      dropJob(key);
      return std::nullopt;
    }
    out.Booked = std::move(*m);
  }
  return out;
}

void job::holdJob(std::string_view key, std::string_view hash, const nlohmann::json& handle) {
  store::JobHandle h;
  h.Key = std::string(key);
  h.ProjectID = pid;
  h.RequestHash = std::string(hash);
  h.Handle = handle.dump();
  if (base::Error err = st().PutJob(h)) {
    jobsFailed(key, err);
    wrote(err);
  }
}

base::Error job::markSubmission(std::string_view key, std::string_view hash) {
  store::JobHandle h;
  h.Key = std::string(key);
  h.ProjectID = pid;
  h.RequestHash = std::string(hash);
  if (base::Error err = st().PutJob(h)) {
    jobsFailed(key, err);
    wrote(err);
    return err;
  }
  return {};
}

void job::warnUnanswered(std::string_view key) const {
  std::string_view step = key.substr(std::min(key.size(), media::ProjectDir(pid).size() + 1));
  log("warn", "system", fmt::format("上次提交的请求未等到回复，可能已计费，现重新提交：{}", step));
}

base::Error job::unanswered(std::string_view key, const orvane::Client::OnSend& leaving,
                            const std::function<base::Error(const orvane::Client::OnSend&)>& send) {
  std::optional<std::multiset<std::string>::iterator> at;
  DEFER({
    if (!at) return;
    std::lock_guard g(e.smu_);
    e.unanswered_.erase(*at);
  });
  return send([&]() -> base::Error {
    TRY(leaving());
    std::lock_guard g(e.smu_);
    at = e.unanswered_.emplace(key);
    return {};
  });
}

void job::dropJob(std::string_view key) {
  if (!live) return;
  if (base::Error err = st().DropJob(key)) {
    jobsFailed(key, err);
    wrote(err);
  }
}

void job::jobsFailed(std::string_view key, const base::Error& err) {
  if (closing().Done() && base::Is(err, store::ErrDatabase) && e.jobsQuiet_.exchange(true)) return;
  base::Logf("[jobs] {}: {}", key, err);
}

}  // namespace pipeline
