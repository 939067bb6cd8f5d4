/*
 * Drives Engine::Probe against the rig's fake gateway and compares two views of each call: the
 * returned ProbeResult and the request body kept in the gateway's journal. A table covers the
 * successful paths for chat, image and video models; further tests cover early refusals, a failed
 * download, a blank answer and mock mode. The last test calls redact and brief directly, without a
 * rig. Charges are checked as well, since a probe reports a price but must not book it.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "catalog/catalog.h"
#include "pipeline/probe.h"
#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using testrig::model;
using testrig::Rig;
namespace fs = std::filesystem;

// The body of the last POST whose path names the endpoint.
nlohmann::json sent(const testkit::FakeGateway& gw, std::string_view pattern) {
  // Stays null when no POST matched, which the caller checks for. Polling requests are skipped by
  // method, and later POSTs overwrite earlier ones.
  nlohmann::json body;
  for (const auto& r : gw.Journal(pattern)) {
    if (r.Method == "POST") body = r.JSON();
  }
  return body;
}

TEST(Probe, EachKindAgainstTheGateway) {
  // Without live mode Probe refuses before sending, and no case below would reach the gateway.
  Rig rig({.live = true});
  const std::string img = rig.gw->RootURL() + "/files/key.png";
  struct Case {
    const char* name;
    ProbeRequest req;
    std::string submitPath;  // where the body goes
    std::string ext;         // of the saved file; empty: no file
    // A negative value skips the price check, as in the chat row.
    double cost;
    std::function<void(const ProbeResult&, const nlohmann::json& body)> check;
  };
  const std::vector<Case> cases = {
      {"chat", {.Model = "deepseek/deepseek-v4-pro"}, "*/chat/completions", "",
       -1,
       [](const ProbeResult& r, const nlohmann::json& body) {
         EXPECT_EQ(r.Text, "ok");
         // Request is filled for image and video models only, so a chat probe leaves it null.
         EXPECT_TRUE(r.Request.is_null());
         EXPECT_EQ(body["model"], "deepseek/deepseek-v4-pro");
         EXPECT_EQ(body["messages"], nlohmann::json::parse(R"([{"role":"user","content":"用一句话介绍你自己。"}])"));
         EXPECT_EQ(body["max_tokens"], 64);
         // The probe passes a temperature of 0, which must be left out of the body rather than
         // sent as a value.
         EXPECT_FALSE(body.contains("temperature"));
         for (const char* k : {"finish_reason", "prompt_tokens", "completion_tokens", "reasoning_tokens", "reasoning_chars"}) {
           EXPECT_TRUE(r.Detail.contains(k)) << k;
         }
       }},
      {"image with defaults", {.Model = "nb2"}, "*/proxy/fal/fal-ai/nano-banana-2", ".png",
       catalog::ImageCostCNY("nb2"),
       [](const ProbeResult& r, const nlohmann::json& body) {
         EXPECT_EQ(body["prompt"], "短剧女主角全身角色设定线稿，黑白线条，白色背景");
         EXPECT_EQ(body["aspect_ratio"], "9:16");
         EXPECT_EQ(body["resolution"], "1K");
         // With no inline pictures there is nothing to shorten, so the recorded body equals the
         // sent one.
         EXPECT_EQ(r.Request, body);
       }},
      {"edit image, pictures cut to its limit",
       {.Model = "nb2-edit", .Prompt = "  改成夜景 ", .Images = std::vector<std::string>(12, img), .Aspect = "1:1"},
       "*/proxy/fal/fal-ai/nano-banana-2/edit", ".png", catalog::ImageCostCNY("nb2-edit"),
       [](const ProbeResult&, const nlohmann::json& body) {
         // The prompt was given with spaces around it; they are trimmed before the body is built.
         EXPECT_EQ(body["prompt"], "改成夜景");
         EXPECT_EQ(body["aspect_ratio"], "1:1");
         // Twelve pictures went in and the model's limit keeps ten.
         EXPECT_EQ(body["image_urls"].size(), 10u);
       }},
      {"reference video with three pictures",
       {.Model = "wan3-r2v", .Images = {img, img, img}}, "*/proxy/fal/alibaba/wan-3.0/reference-to-video", ".mp4",
       catalog::VideoCostCNY("wan3-r2v", "draft", 2),
       [](const ProbeResult&, const nlohmann::json& body) {
         const catalog::Model m = model("wan3-r2v");
         // Pins the whole preface: picture 1 as the opening frame, pictures 2 and 3 as design
         // sheets, then the default prompt, since the case gives none.
         EXPECT_EQ(body["prompt"], refTag(1, m) + " 为本镜头首帧画面与构图参考。" + refTag(2, m) +
                                       " 是主角的设定图，外观保持一致。" + refTag(3, m) +
                                       " 是主角的设定图，外观保持一致。人物缓缓抬头看向镜头，神情坚定，镜头缓慢推近");
         EXPECT_EQ(body["duration"], 2);  // raised to the model's shortest clip
         EXPECT_EQ(body["resolution"], model("wan3-r2v").VideoRes("draft"));
       }},
      {"task video, seconds lowered", {.Model = "seedance-2.0-fast", .Images = {img}, .Tier = "premium", .Duration = 40},
       "*/proxy/volcengine/*", ".mp4", catalog::VideoCostCNY("seedance-2.0-fast", "premium", 10),
       [](const ProbeResult&, const nlohmann::json& body) {
         // 40 seconds were asked for; the expected cost in this row is also computed from 10, so
         // body and price must agree.
         EXPECT_EQ(body["duration"], 10);
         EXPECT_EQ(body["resolution"], model("seedance-2.0-fast").VideoRes("premium"));
       }},
      {"image-to-video prompt has no preface", {.Model = "h3-i2v", .Prompt = "跑", .Images = {img}, .Duration = 6},
       "*/proxy/fal/minimax/h3/image-to-video", ".mp4", catalog::VideoCostCNY("h3-i2v", "draft", 6),
       [](const ProbeResult&, const nlohmann::json& body) { EXPECT_EQ(body["prompt"], "跑"); }},
  };
  for (const Case& c : cases) {
    // Otherwise a case that sent nothing could pick up a POST left by an earlier one.
    rig.gw->ClearJournal();
    ProbeResult r = rig.eng->Probe(base::Token{}, c.req);
    EXPECT_TRUE(r.OK) << c.name << ": " << r.Error;
    EXPECT_EQ(r.Error, "") << c.name;
    EXPECT_EQ(r.Model, c.req.Model) << c.name;
    EXPECT_EQ(r.Endpoint, model(c.req.Model).Endpoint) << c.name;
    if (c.cost >= 0) {
      EXPECT_DOUBLE_EQ(r.CostCNY, c.cost) << c.name;
    }
    if (c.ext.empty()) {
      EXPECT_EQ(r.File, "") << c.name;
      EXPECT_EQ(r.URL, "") << c.name;
    } else {
      EXPECT_FALSE(r.URL.empty()) << c.name;
      fs::path f(r.File);
      EXPECT_EQ(f.parent_path(), fs::path(rig.cfg.DataDir) / "probe") << c.name;
      std::string stem = c.req.Model;
      // Mirrors how probeSave drops dots. Slashes need no handling here because no model in the
      // table that saves a file has one in its ID.
      std::erase(stem, '.');
      EXPECT_TRUE(f.filename().string().starts_with(stem + "_")) << c.name << ": " << f;
      EXPECT_EQ(f.extension(), c.ext) << c.name;
      EXPECT_EQ(f.stem().string().size(), stem.size() + 7) << c.name;  // "_" and the six-digit time
      EXPECT_TRUE(fs::exists(f)) << c.name;
    }
    nlohmann::json body = sent(*rig.gw, c.submitPath);
    // Stops here because the check function reads fields out of the body, which a null value does
    // not have.
    ASSERT_FALSE(body.is_null()) << c.name;
    c.check(r, body);
  }
  EXPECT_TRUE(rig.charges("").empty());
  EXPECT_TRUE(rig.st->Charges("", "", 100)->empty());
}

TEST(Probe, FailuresKeepWhatWasFilledIn) {
  Rig rig({.live = true});
  const std::string img = rig.gw->RootURL() + "/files/key.png";
  // Generation itself still works; only fetching the finished file fails, which is how the
  // download row gets past submit and wait.
  rig.gw->Always("GET", "/files/*", testkit::Reply::Text(404, "gone"));
  struct Case {
    const char* name;
    ProbeRequest req;
    std::string err;  // the start of it
    // Whether any request under /v1/ is expected. The first three rows are refused before anything
    // is sent.
    bool sends;
  } cases[] = {
      {"unknown model", {.Model = "nope"}, "未知模型 nope", false},
      {"edit without pictures", {.Model = "nb2-edit"}, "编辑模型需要至少一张输入图", false},
      {"video without pictures", {.Model = "omni-i2v"}, "视频模型需要至少一张输入图（关键帧）", false},
      {"download", {.Model = "nb2"}, "结果下载失败：", true},
  };
  for (const Case& c : cases) {
    rig.gw->ClearJournal();
    ProbeResult r = rig.eng->Probe(base::Token{}, c.req);
    EXPECT_FALSE(r.OK) << c.name;
    // Compares the start only, because the download error carries its wrapped cause after the
    // prefix.
    EXPECT_TRUE(r.Error.starts_with(c.err)) << c.name << ": " << r.Error;
    EXPECT_EQ(r.File, "") << c.name;
    EXPECT_EQ(rig.gw->Count("*/v1/*") > 0, c.sends) << c.name;
  }
  ProbeResult unknown = rig.eng->Probe(base::Token{}, {.Model = "nope"});
  // Exactly 0 rather than merely small: an unknown model returns before the latency is computed.
  EXPECT_EQ(unknown.LatencyMS, 0);
  EXPECT_EQ(unknown.Endpoint, "");
  EXPECT_TRUE(rig.st->Charges("", "", 100)->empty());
}

TEST(Probe, EmptyAnswerStillReportsCostAndDetail) {
  Rig rig({.live = true});
  // The content is only whitespace, which trims to nothing and counts as an empty answer, while
  // the usage numbers remain valid for pricing.
  rig.gw->Push("POST", "*/chat/completions", testkit::Reply::JSON(200, nlohmann::json::parse(R"({
      "choices": [{"message": {"content": " \n", "reasoning_content": "嗯嗯"}, "finish_reason": "length"}],
      "usage": {"prompt_tokens": 1000, "completion_tokens": 64, "completion_tokens_details": {"reasoning_tokens": 60}}
    })")));
  ProbeResult r = rig.eng->Probe(base::Token{}, {.Model = "deepseek/deepseek-v4-pro", .MaxTokens = 64});
  EXPECT_FALSE(r.OK);
  // The count is in code points of the reasoning text: two characters, not their six bytes nor the
  // 60 reasoning tokens.
  EXPECT_EQ(r.Error, "返回内容为空（finish_reason=length，推理 2 字）");
  EXPECT_DOUBLE_EQ(r.CostCNY, catalog::LLMCostCNY("deepseek/deepseek-v4-pro", 1000, 64));
  EXPECT_EQ(r.Detail, nlohmann::json::parse(R"({"finish_reason":"length","prompt_tokens":1000,"completion_tokens":64,
                                                "reasoning_tokens":60,"reasoning_chars":2})"));
  auto text = base::json::Encode(r);
  ASSERT_TRUE(text.has_value());
  // Omit fields left unset disappear from the JSON: here an empty File and a null Request.
  EXPECT_EQ(text->find("\"file\""), std::string::npos);
  EXPECT_EQ(text->find("\"request\""), std::string::npos);
}

TEST(Probe, MockModeSendsNothing) {
  // The default rig is not live.
  Rig rig;
  ProbeResult r = rig.eng->Probe(base::Token{}, {.Model = "nb2"});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "当前为模拟模式，请先配置 Orvane Key");
  // Endpoint is filled before the live check, so even a refused probe reports it.
  EXPECT_EQ(r.Endpoint, model("nb2").Endpoint);
}

TEST(Probe, RedactAndBrief) {
  std::string uri = "data:image/png;base64,";
  // Pads to exactly 300000 bytes with the prefix included, matching the size that redact prints.
  uri += std::string(300000 - uri.size(), 'A');
  // Places the picture at three depths: a direct field, a list item and an object inside that
  // list. The plain text "data" has no colon and must survive unchanged.
  nlohmann::json body = {{"prompt", "data"}, {"image_url", uri}, {"list", {1, uri, {{"deep", uri}}}}};
  nlohmann::json got = redact(body);
  EXPECT_EQ(got["prompt"], "data");
  EXPECT_EQ(got["image_url"], "data:…(300000 bytes)");
  EXPECT_EQ(got["list"][1], "data:…(300000 bytes)");
  EXPECT_EQ(got["list"][2]["deep"], "data:…(300000 bytes)");
  EXPECT_EQ(body["image_url"], uri);  // a copy
  // The byte 0xff cannot occur in UTF-8, so dumping the body throws and redact answers null.
  EXPECT_TRUE(redact(nlohmann::json{{"bad", std::string("\xff")}}).is_null());

  EXPECT_EQ(brief(nlohmann::json{{"a", 1}}), R"({"a":1})");
  std::string long_ = brief(nlohmann::json(std::string(300, 'x')));
  // 240 characters are kept and the "…" adds one.
  EXPECT_EQ(base::utf8::Count(long_), 241u);
  EXPECT_TRUE(long_.ends_with("…"));
}

}  // namespace
}  // namespace pipeline
