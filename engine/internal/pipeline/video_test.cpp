/*
 * Tests clip making from the pure helpers up to whole runs of shotVideo. The helper tests compare
 * lengths, tags and request bodies with fixed values. The Clips fixture runs a live job against a
 * scripted gateway and then reads the requests, warnings, shot record and charges it left behind.
 * The last test runs the simulated maker, with ffmpeg where it is installed and without it. Runs
 * that must be cancelled go on a second thread, and their result is read after the join.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/num.h"
#include "pipeline/internal.h"
#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using nlohmann::json;
using testkit::Reply;
using testrig::eventually;
using testrig::Rig;

using testrig::media;
using testrig::model;

TEST(ClipSeconds, ClampedToTheModel) {
  catalog::Model free;
  struct Row {
    int64_t planned;
    std::string model;
    int64_t want;
  };
  // An empty name stands for a model without bounds, where 7 stays as planned and 0 and -2 become
  // 5. The others show the clamps: omni-i2v cuts 12 to 10, h3-i2v lifts 3 to 5, and wan3-i2v keeps
  // to the range from 2 to 30.
  const Row rows[] = {{12, "omni-i2v", 10}, {3, "h3-i2v", 5}, {0, "", 5}, {-2, "", 5}, {7, "", 7}, {1, "wan3-i2v", 2}, {40, "wan3-i2v", 30}};
  for (const auto& r : rows) {
    catalog::Model m = r.model.empty() ? free : model(r.model);
    EXPECT_EQ(clipSeconds(r.planned, m), r.want) << r.planned << " " << r.model;
  }
}

// The two seedance models differ in provider and so in tag. Omni's first picture is number 0,
// while the others start at 1.
TEST(RefTag, PerProviderAndFamily) {
  EXPECT_EQ(refTag(1, model("seedance-2.0")), "[图1]");
  EXPECT_EQ(refTag(2, model("seedance-2.5-r2v")), "@Image2");
  EXPECT_EQ(refTag(1, model("omni-r2v")), "<IMAGE_REF_0>");
  EXPECT_EQ(refTag(3, model("wan3-r2v")), "Image 3");
  EXPECT_TRUE(privacyBlocked(base::New("HTTP 422: Content blocked by PRIVACY review")));
  EXPECT_FALSE(privacyBlocked(base::New("HTTP 422: bad")));
  EXPECT_FALSE(privacyBlocked({}));
}

TEST(VideoBody, EveryFamily) {
  std::vector<std::string> one = {"K"}, three = {"K", "S1", "S2"};
  struct Row {
    std::string model, aspect;
    std::vector<std::string> refs;
    json want;
  };
  // Bodies are compared whole, so a missing or an extra field fails the row. The "1:1" rows tell
  // apart the families that pass the shape on (wan) from those that turn it into "9:16" (omni),
  // and the seedance rows expect the length as a string unless the provider takes its own body.
  const Row rows[] = {
      {"h3-i2v", "9:16", one,
       {{"prompt", "P"}, {"image_url", "K"}, {"duration", 5}, {"resolution", "R"}, {"prompt_expansion_mode", "disabled"}}},
      {"wan3-i2v", "1:1", one,
       {{"prompt", "P"}, {"start_image_url", "K"}, {"duration", 5}, {"resolution", "R"}, {"audio", true},
        {"aspect_ratio", "1:1"}}},
      {"omni-i2v", "1:1", one,
       {{"prompt", "P"}, {"image_url", "K"}, {"duration", 5}, {"resolution", "R"}, {"aspect_ratio", "9:16"}}},
      {"seedance-2.5-i2v", "9:16", one,
       {{"prompt", "P"}, {"image_url", "K"}, {"resolution", "R"}, {"duration", "5"}, {"generate_audio", true}}},
      {"seedance-2.5-r2v", "16:9", three,
       {{"prompt", "P"}, {"image_urls", three}, {"resolution", "R"}, {"duration", "5"}, {"aspect_ratio", "16:9"},
        {"generate_audio", true}}},
      {"h3-max-r2v", "9:16", three,
       {{"prompt", "P"}, {"reference_image_urls", three}, {"duration", 5}, {"resolution", "R"},
        {"aspect_ratio", "9:16"}, {"prompt_expansion_mode", "disabled"}}},
      {"omni-r2v", "16:9", three,
       {{"prompt", "P"}, {"image_urls", three}, {"duration", 5}, {"resolution", "R"}, {"aspect_ratio", "16:9"}}},
      {"wan3-r2v", "9:16", three,
       {{"prompt", "P"}, {"reference_image_urls", three}, {"duration", 5}, {"resolution", "R"}, {"audio", true},
        {"aspect_ratio", "9:16"}}},
      {"seedance-2.0", "9:16", three,
       {{"model", "doubao-seedance-2-0-260128"},
        {"content",
         {{{"type", "text"}, {"text", "P"}},
          {{"type", "image_url"}, {"image_url", {{"url", "K"}}}, {"role", "reference_image"}},
          {{"type", "image_url"}, {"image_url", {{"url", "S1"}}}, {"role", "reference_image"}},
          {{"type", "image_url"}, {"image_url", {{"url", "S2"}}}, {"role", "reference_image"}}}},
        {"ratio", "9:16"},
        {"resolution", "R"},
        {"duration", 5},
        {"generate_audio", true},
        {"watermark", false}}},
  };
  for (const auto& r : rows) {
    auto got = videoBody("P", r.refs, r.aspect, "R", model(r.model), 5);
    ASSERT_TRUE(got) << r.model << ": " << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.model;
  }
  // A copy of a real model with just its family changed, so the error still names wan3-i2v.
  // Changing Mode next reaches the second error, in the reference branch.
  catalog::Model odd = model("wan3-i2v");
  odd.Family = "other";
  EXPECT_EQ(videoBody("P", one, "9:16", "R", odd, 5).error().Message(), "未适配的图生视频模型 wan3-i2v");
  odd.Mode = "r2v";
  EXPECT_EQ(videoBody("P", one, "9:16", "R", odd, 5).error().Message(), "未适配的参考生视频模型 wan3-i2v");
  EXPECT_EQ(videoBody("P", {}, "9:16", "R", model("h3-i2v"), 5).error().Message(), "缺少输入图");
}

// A live rig with a premium project, episode 3 and two characters. Tests read the job through j,
// and a test that changes the routing makes j anew.
class Clips : public ::testing::Test {
 public:
  Rig rig{{.live = true}};
  store::Project p;
  store::Episode ep;
  std::shared_ptr<job> j;

  void SetUp() override {
    p = rig.project([](store::Project& p) { p.Tier = "premium"; });
    ep = rig.episode(p.ID, 3);
    rig.character(p.ID, "c1", [](auto& c) {
      c.Name = "林夏";
      c.Appearance = "黑长直";
      // This sheet has no web address, so it cannot be sent to a model; the other character's
      // sheet has one. Picture counts in the tests below follow from this.
      c.Sheet = media("projects/x/c1.svg");  // a placeholder sheet
    });
    rig.character(p.ID, "c2", [](auto& c) {
      c.Name = "周野";
      c.Appearance = "寸头";
      c.Sheet = media("projects/x/c2.png", "https://gw/c2.png");
    });
    j = rig.jobFor(p.ID);
  }
  // Each call stores a new shot with number 4, so its log lines start with EP03-S04. fn runs last
  // and can override the defaults, for example to drop the keyframe.
  store::Shot shot(std::function<void(store::Shot&)> fn = {}) {
    return rig.shot(ep, 4, [&](store::Shot& s) {
      s.Kind = "multi";
      s.Characters = {"c1", "c2"};
      s.Duration = 6;
      s.Keyframe = media("projects/x/k.png", "https://gw/k.png");
      if (fn) fn(s);
    });
  }
};

TEST_F(Clips, ReferencePrefaceKeepsThePlacesOfPlaceholderSheets) {
  store::Shot s = shot();
  auto body = videoInput(*j, 6, false, model("omni-r2v"), s, p);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((*body)["image_urls"], json({"https://gw/k.png", "https://gw/c2.png"}));
  std::string prompt = (*body)["prompt"];
  EXPECT_TRUE(prompt.starts_with("<IMAGE_REF_0> 是本镜头的首帧：视频从<IMAGE_REF_0>的画面开始，构图、人物位置、光影与画风都与它一致。"
                                 "<IMAGE_REF_1> 是角色「林夏」的设定图，外观保持一致：黑长直。"))
      << prompt;
  EXPECT_EQ(prompt.find("周野」的设定图"), std::string::npos);
  EXPECT_EQ((*body)["aspect_ratio"], "9:16");

  // The same shot with keyframeOnly must lose the sheet from the picture list and the sentence
  // about it from the prompt, since a tag without a picture would point at nothing.
  auto keyOnly = videoInput(*j, 6, true, model("omni-r2v"), s, p);
  ASSERT_TRUE(keyOnly);
  EXPECT_EQ((*keyOnly)["image_urls"], json({"https://gw/k.png"}));
  EXPECT_EQ(std::string((*keyOnly)["prompt"]).find("设定图"), std::string::npos);

  auto i2v = videoInput(*j, 6, false, model("h3-i2v"), s, p);
  ASSERT_TRUE(i2v);
  EXPECT_EQ((*i2v)["image_url"], "https://gw/k.png");
  // Equality, not a prefix: an image-to-video prompt carries no preface at all.
  EXPECT_EQ((*i2v)["prompt"], motionPrompt(*j, s));

  // A missing keyframe and a simulated one fail with different messages, because the second can be
  // cured by colouring the shot again.
  store::Shot noKey = shot([](store::Shot& x) { x.Keyframe.reset(); });
  EXPECT_EQ(videoInput(*j, 6, false, model("h3-i2v"), noKey, p).error().Message(), "缺少关键帧");
  store::Shot mockKey = shot([](store::Shot& x) { x.Keyframe = media("projects/x/k.svg"); });
  EXPECT_EQ(videoInput(*j, 6, false, model("h3-i2v"), mockKey, p).error().Message(),
            "关键帧为模拟素材，不能作为模型输入，请先重做上色");
}

// The premium multi-shot chain is seedance-2.5-r2v, h3-max-r2v, wan3-r2v. The override
// goes first and is not tried again; a privacy refusal retries once with the keyframe.
TEST_F(Clips, OverridePrivacyRetryAndFallback) {
  store::Shot s = shot();
  // Two refusals are queued for the override: the first leads to the keyframe-only retry, the
  // second ends that model. The 400 then ends seedance after one try, and wan3, with no reply
  // queued, gets the gateway's normal answer.
  rig.gw->Push("POST", "/v1/proxy/fal/minimax/*", Reply::JSON(422, {{"detail", "privacy check failed"}}));
  rig.gw->Push("POST", "/v1/proxy/fal/minimax/*", Reply::JSON(422, {{"detail", "privacy check failed"}}));
  rig.gw->Push("POST", "/v1/proxy/fal/bytedance/*", Reply::JSON(400, {{"detail", "bad"}}));
  auto got = j->shotVideo({}, "h3-max-r2v", s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Model, "wan3-r2v");

  auto subs = rig.gw->Journal("/v1/proxy/fal/*-to-video");
  std::vector<std::string> order;
  for (const auto& r : subs) {
    // The journal pattern picks the paths that end in "-to-video", and the method test keeps just
    // the submissions among them.
    if (r.Method == "POST") order.push_back(r.Path);
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "/v1/proxy/fal/minimax/h3-max/reference-to-video");
  EXPECT_EQ(order[1], "/v1/proxy/fal/minimax/h3-max/reference-to-video");
  EXPECT_EQ(order[2], "/v1/proxy/fal/bytedance/seedance-2.5/reference-to-video");
  EXPECT_EQ(order[3], "/v1/proxy/fal/alibaba/wan-3.0/reference-to-video");
  std::vector<json> bodies;
  for (const auto& r : subs) {
    if (r.Method == "POST") bodies.push_back(r.JSON());
  }
  // Two pictures: the keyframe and the one sheet that has an address.
  EXPECT_EQ(bodies[0]["reference_image_urls"].size(), 2u);
  EXPECT_EQ(bodies[1]["reference_image_urls"], json({"https://gw/k.png"})) << "keyframe only after the refusal";
  EXPECT_EQ(bodies[2]["duration"], "6");

  auto warns = rig.messages(p.ID, "warn");
  // One warning for the switch to the keyframe alone and two for moving on to the next model. The
  // successful model logs none.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0], "EP03-S04 MiniMax H3 Max 参考 参考图被隐私审核拦截，改为仅用关键帧重试");
  EXPECT_TRUE(warns[1].starts_with("EP03-S04 MiniMax H3 Max 参考 失败，自动切换下一个模型：")) << warns[1];
  EXPECT_TRUE(warns[2].starts_with("EP03-S04 Seedance 2.5 参考生视频 失败，自动切换下一个模型：")) << warns[2];
  EXPECT_EQ(rig.logs(p.ID)[0].Data, (json{{"episode", 3}, {"shot", s.ID}}));

  EXPECT_EQ(got->Media.Path, "projects/" + p.ID + "/shots/" + s.ID + "_wan3-r2v.mp4");
  EXPECT_TRUE(rig.eng->Kit().Exists(got->Media.Path));
  auto after = *rig.st->Shot(s.ID);
  // Two tries of the override, one of seedance and one of wan3 make 4.
  EXPECT_EQ(after.Attempts, 4);
  EXPECT_EQ(after.VideoModel, "wan3-r2v");
  auto rows = rig.charges(p.ID);
  // Three of the four submissions failed, and just the one that gave a clip is charged.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "video");
  EXPECT_EQ(rows[0].Task, "multi");
  EXPECT_EQ(rows[0].Units, 6);
  EXPECT_EQ(rows[0].Unit, "秒");
  EXPECT_EQ(rows[0].Detail, model("wan3-r2v").VideoRes("premium") + " · 6s");
  EXPECT_DOUBLE_EQ(rows[0].CostCNY, catalog::VideoCostCNY("wan3-r2v", "premium", 6));
  // The shot's total is rounded as money, while the charge row is compared with the unrounded
  // price.
  EXPECT_DOUBLE_EQ(rig.st->Shot(s.ID)->CostCNY, base::RoundMoney(rows[0].CostCNY));
}

// Routes premium multi shots to a model of the task service, whose body has its own shape and
// whose ID holds a dot.
TEST_F(Clips, TaskServiceAndDotlessFileNames) {
  catalog::Routing r = catalog::DefaultRouting();
  r.Video["premium"]["multi"] = {"seedance-2.0"};
  ASSERT_FALSE(rig.eng->SetRouting(r));
  // A job is given its route when it is made, so the one from SetUp would still follow the old
  // chain.
  j = rig.jobFor(p.ID);
  store::Shot s = shot();
  auto got = j->shotVideo({}, "", s);
  ASSERT_TRUE(got) << got.error().Message();
  // "seedance-2.0" loses its dot in the name.
  EXPECT_EQ(got->Media.Path, "projects/" + p.ID + "/shots/" + s.ID + "_seedance-20.mp4");
  auto posts = rig.gw->Journal("/v1/proxy/volcengine/*");
  ASSERT_FALSE(posts.empty());
  json body = posts[0].JSON();
  EXPECT_EQ(body["content"].size(), 3u) << "text, keyframe, one real sheet";
  EXPECT_TRUE(std::string(body["content"][0]["text"]).starts_with("[图1] 是本镜头的首帧"));
}

// Stops a run at three points: queued for the lane, polling the gateway and downloading the file.
// Each must end in the cancellation error, with no charge and no warning, because a warning would
// mean that the chain took the cancellation for a failed model.
TEST_F(Clips, CancellationAtEachWaitBooksNothing) {
  struct Row {
    std::string name;
    std::function<void(Clips&)> setup;
    std::function<bool(Clips&)> waiting;
  };
  // setup blocks the run at one place and waiting tells when it has got there. The lane row takes
  // a slot itself and sets the limit to 1, so the run has to queue; the other two make the gateway
  // hang on status requests or on file requests.
  const Row rows[] = {
      {"lane", [](Clips& t) { ASSERT_FALSE(t.j->lanes.Video->Acquire({})); t.j->lanes.Video->SetLimit(1); },
       [](Clips& t) { return t.j->lanes.Video->Stat().Waiting == 1; }},
      {"poll", [](Clips& t) { t.rig.gw->Always("GET", "/v1/proxy/fal/*", Reply::Hung()); },
       [](Clips& t) { return t.rig.gw->Count("/v1/proxy/fal/*status*") >= 1; }},
      {"download", [](Clips& t) { t.rig.gw->Always("GET", "/files/*", Reply::Hung()); },
       [](Clips& t) { return t.rig.gw->Count("/files/*") >= 1; }},
  };
  for (const auto& r : rows) {
    // Clears the hanging rule and the request counts of the row before, which would otherwise stop
    // this row too early or make its waiting test true at once.
    rig.gw->ClearRules();
    rig.gw->ClearJournal();
    r.setup(*this);
    store::Shot s = shot();
    base::CancelSource cs;
    // Starts as a different error, so the check for cancellation cannot pass unless shotVideo has
    // really returned one.
    base::Result<clipResult> got = base::Fail(base::New("not run"));
    std::thread t([&] { got = j->shotVideo(cs.token(), "", s); });
    // Cancelling before the run has reached its blocked point would test an earlier exit instead.
    ASSERT_TRUE(eventually([&] { return r.waiting(*this); })) << r.name;
    cs.Cancel();
    t.join();
    rig.gw->ReleaseHangs();
    // Gives back the slot that setup took; without this the next rows would queue in the lane and
    // never reach the gateway.
    if (r.name == "lane") release(*j->lanes.Video, Lane::Outcome::kUncounted);
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << r.name << ": " << got.error().Message();
    EXPECT_TRUE(rig.charges(p.ID).empty()) << r.name;
    EXPECT_TRUE(rig.messages(p.ID, "warn").empty()) << r.name;
  }
}

// The planned length of 2 lies below the model's minimum, so both halves also check that the
// clamped length of 5 is what gets drawn and priced.
TEST(MockClip, SynthesisedOrTheKeyframeStandsIn) {
  Rig rig;
  auto p = rig.project();
  auto ep = rig.episode(p.ID, 1);
  auto s = rig.shot(ep, 2, [](store::Shot& x) {
    x.Duration = 2;
    x.Keyframe = media("projects/x/k.svg");
  });
  auto j = rig.jobFor(p.ID);
  if (rig.eng->Kit().HasFFmpeg()) {
    auto got = j->shotVideo({}, "", s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Model, "seedance-2.0");
    EXPECT_EQ(got->Media.Path, "projects/" + p.ID + "/shots/" + s.ID + "_video.mp4");
    auto info = rig.eng->Kit().Probe({}, rig.eng->Kit().Abs(got->Media.Path));
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_NEAR(info->Duration, 5, 0.5) << "seedance-2.0 asks at least 5 seconds";
    EXPECT_EQ(rig.st->Shot(s.ID)->Attempts, 0) << "mock clips leave the attempt count alone";
  }

  // Without ffmpeg the keyframe picture is the clip, priced like one.
  media::Kit bare = rig.eng->Kit();
  // An empty FFmpeg path makes the copied kit report that it has none, so this half runs the same
  // way on machines that do have it.
  bare.FFmpeg.clear();
  rig.eng = New(rig.cfg, rig.st, rig.hub, rig.ai, bare);
  // The earlier job refers to the engine that was just replaced, so a new one must be made before
  // the next call.
  j = rig.jobFor(p.ID);
  auto got = j->shotVideo({}, "", s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Media.Path, "projects/x/k.svg");
  int64_t secs = clipSeconds(2, model("seedance-2.0"));
  EXPECT_DOUBLE_EQ(got->Media.Cost, catalog::VideoCostCNY("seedance-2.0", "standard", secs));
  auto rows = rig.charges(p.ID);
  // There are two rows when the ffmpeg half ran and one when it did not. The first row holds the
  // same length either way, so the checks on it need no branch.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].Units, secs);
  EXPECT_FALSE(rows[0].Live);

  // The simulated wait is cancellable and books nothing.
  size_t before = rows.size();
  // With a sleep of an hour, cancellation is the one way this run ends in reasonable time.
  rig.eng->SetSleepForTesting([](const base::Token& tok, base::Clock::duration) { return tok.Sleep(std::chrono::hours(1)); });
  base::CancelSource cs;
  // Waits until the run holds its lane slot before cancelling, so the token fires after the queue
  // and not during it.
  std::thread t([&] {
    (void)eventually([&] { return j->lanes.Video->Stat().Active == 1; });
    cs.Cancel();
  });
  auto cancelled = j->shotVideo(cs.token(), "", s);
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  // Compared with the count taken before, because the earlier clips of this test have already been
  // charged.
  EXPECT_EQ(rig.charges(p.ID).size(), before);
}

}  // namespace
}  // namespace pipeline
