/*
 * Runs a single catalogue model end to end and records what happened in a ProbeResult. Probe
 * resolves the model and measures the time, while the private probe branches on the model's kind:
 * language models answer directly, and image and video models go through submit, wait and
 * probeSave. The result is passed down by reference and filled step by step, so a failure keeps
 * whatever was set before it. That makes the order of assignments part of the behaviour.
 */
#include "pipeline/probe.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"
#include "catalog/catalog.h"
#include "media/media.h"
#include "orvane/orvane.h"
#include "pipeline/job.h"

namespace pipeline {

namespace {

namespace utf8 = base::utf8;

constexpr std::string_view kChatPrompt = "用一句话介绍你自己。";
constexpr std::string_view kImagePrompt = "短剧女主角全身角色设定线稿，黑白线条，白色背景";
constexpr std::string_view kVideoPrompt = "人物缓缓抬头看向镜头，神情坚定，镜头缓慢推近";

// Walks objects and arrays recursively and replaces strings in place. The size counts the whole
// string, prefix included.
void shorten(nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.starts_with("data:")) v = fmt::format("data:…({} bytes)", s.size());
  } else if (v.is_structured()) {
    for (auto& x : v) shorten(x);
  }
}

// A max of zero or less means no limit; otherwise the first max pictures stay, so 12 with a max of
// 10 keeps the first 10.
std::vector<std::string> upTo(std::vector<std::string> pics, int max) {
  if (max > 0 && pics.size() > static_cast<size_t>(max)) pics.resize(static_cast<size_t>(max));
  return pics;
}

std::string timeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

nlohmann::json redact(const nlohmann::json& body) {
  nlohmann::json copy;
  try {
    // Parsing the dumped text yields a separate value, so shortening leaves the body that is about
    // to be sent intact.
    copy = nlohmann::json::parse(body.dump());
  } catch (const nlohmann::json::exception&) {
    return nullptr;  // a text that is not valid UTF-8 does not encode
  }
  shorten(copy);
  return copy;
}

std::string brief(const nlohmann::json& v) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, because this text goes into
  // error messages.
  return utf8::Ellipsize(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 240);
}

ProbeResult Engine::Probe(const base::Token& tok, const ProbeRequest& req) {
  auto start = std::chrono::steady_clock::now();
  ProbeResult res;
  res.Model = req.Model;
  auto m = catalog::Get(req.Model);
  if (!m) {
    // Returns before the clock is read again, so LatencyMS stays 0 and Endpoint stays empty.
    res.Error = "未知模型 " + req.Model;
    return res;
  }
  res.Endpoint = m->Endpoint;
  if (base::Error err = probe(tok, res, *m, req)) {
    res.Error = err.Message();
  } else {
    res.OK = true;
  }
  // Set on success and failure alike; for pictures and clips it includes polling and the download.
  res.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return res;
}

base::Error Engine::probe(const base::Token& tok, ProbeResult& res, const catalog::Model& m, const ProbeRequest& req) {
  // Comes before any call to ai_, so mock mode ends here with just the model and endpoint filled
  // in.
  if (!Live()) return base::New("当前为模拟模式，请先配置 Orvane Key");
  std::string prompt(utf8::TrimSpace(req.Prompt));
  std::string aspect = req.Aspect.empty() ? "9:16" : req.Aspect;

  if (m.Kind == "llm") {
    std::vector<orvane::Message> msgs{{"user", prompt.empty() ? std::string(kChatPrompt) : prompt}};
    // Clamped before the cast, since a 64-bit request above INT32_MAX would not fit an int.
    int maxTokens = req.MaxTokens < 1 ? 64 : static_cast<int>(std::min<int64_t>(req.MaxTokens, INT32_MAX));
    orvane::ChatResult out = TRY(ai_->Chat(tok, m.Endpoint, msgs, 0, maxTokens, req.JSON));
    auto reasoningChars = static_cast<int64_t>(utf8::Count(out.Reasoning));
    res.Text = out.Content;
    res.Detail = {{"finish_reason", out.FinishReason},
                  {"prompt_tokens", out.PromptTokens},
                  {"completion_tokens", out.CompletionTokens},
                  {"reasoning_tokens", out.ReasoningTokens},
                  {"reasoning_chars", reasoningChars}};
    // Priced before the empty check, so a blank answer still reports its cost and Detail.
    res.CostCNY = catalog::LLMCostCNY(m.ID, out.PromptTokens, out.CompletionTokens);
    if (utf8::TrimSpace(out.Content).empty()) {
      return base::Errorf("返回内容为空（finish_reason={}，推理 {} 字）", out.FinishReason, reasoningChars);
    }
    return {};
  }

  if (m.Kind == "image") {
    if (m.Mode == "edit" && req.Images.empty()) return base::New("编辑模型需要至少一张输入图");
    std::vector<std::string> pics = upTo(req.Images, m.MaxRefs);
    nlohmann::json body =
        imageBody(prompt.empty() ? std::string(kImagePrompt) : prompt, pics, aspect, false, m);
    // Recorded before submitting, so a rejected request can still be inspected.
    res.Request = redact(body);
    orvane::FalJob fj = TRY(ai_->FalSubmit(tok, m.Endpoint, body));
    nlohmann::json doc = TRY(ai_->FalWait(tok, fj, kImagePoll));
    res.URL = orvane::ImageURL(doc);
    if (res.URL.empty()) return base::Errorf("未返回图片地址：{}", brief(doc));
    res.CostCNY = catalog::ImageCostCNY(m.ID);
    return probeSave(tok, res, ".png", m);
  }

  if (m.Kind == "video") {
    if (req.Images.empty()) return base::New("视频模型需要至少一张输入图（关键帧）");
    std::string tier = req.Tier.empty() ? "draft" : req.Tier;
    // The adjusted length goes into both the body and the price; the requested Duration must not
    // be used for either.
    int64_t seconds = clipSeconds(req.Duration, m);
    std::vector<std::string> pics = upTo(req.Images, m.MaxRefs);
    std::string text = prompt.empty() ? std::string(kVideoPrompt) : prompt;
    // Reference models get a preface that gives each picture a role: the first is the opening
    // frame, the rest show the lead. Three pictures give one opening sentence and two design
    // sentences. It counts the already cut list, so no sentence refers to a dropped picture.
    if (m.Mode == "r2v") {
      std::string preface = fmt::format("{} 为本镜头首帧画面与构图参考。", refTag(1, m));
      for (size_t i = 2; i <= pics.size(); ++i) {
        preface += fmt::format("{} 是主角的设定图，外观保持一致。", refTag(static_cast<int>(i), m));
      }
      text = preface + text;
    }
    nlohmann::json body = TRY(videoBody(text, pics, aspect, m.VideoRes(tier), m, seconds));
    res.Request = redact(body);
    // This provider takes a task id through its own submit and wait calls instead of the Fal job
    // used below.
    if (m.Provider == "volcengine") {
      std::string task = TRY(ai_->SeedanceSubmit(tok, body));
      res.URL = TRY(ai_->SeedanceWait(tok, task, kVideoPoll)).VideoURL;
    } else {
      orvane::FalJob fj = TRY(ai_->FalSubmit(tok, m.Endpoint, body));
      nlohmann::json doc = TRY(ai_->FalWait(tok, fj, kVideoPoll));
      res.URL = orvane::VideoURL(doc);
      if (res.URL.empty()) return base::Errorf("未返回视频地址：{}", brief(doc));
    }
    res.CostCNY = catalog::VideoCostCNY(m.ID, tier, seconds);
    return probeSave(tok, res, ".mp4", m);
  }

  return base::Errorf("不支持探测的模型类型 {}", m.Kind);
}

// Builds the file name from the model ID and local time: a slash becomes "_" so it cannot open a
// subdirectory, and dots are dropped. "seedance-2.0-fast" at 14:05:09 with ".mp4" gives
// "seedance-20-fast_140509.mp4".
base::Error Engine::probeSave(const base::Token& tok, ProbeResult& res, std::string_view defaultExt,
                              const catalog::Model& m) {
  std::string name;
  for (char c : m.ID) {
    if (c == '/') name += '_';
    else if (c != '.') name += c;
  }
  // Appended piece by piece: "_" + std::string trips a false GCC 12 -Wrestrict warning.
  name += '_';
  name += timeOfDay();
  name += media::ExtFromURL(res.URL, defaultExt);
  std::string path = kit_.Abs(media::Rel({"probe", name}));
  if (base::Error err = ai_->Download(tok, res.URL, path)) return base::Wrap(err, "结果下载失败：{}");
  // Assigned after the download succeeds, so a non-empty File means the result was fetched.
  res.File = path;
  return {};
}

}  // namespace pipeline
