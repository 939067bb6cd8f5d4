/*
 * Pins how a picture request becomes a request body, reference addresses, a media record and
 * ledger rows. The live tests run job::image against the rig's gateway, whose rules set the
 * answers and whose journal counts the submits, while the mock test runs the same entry point on a
 * rig that is not live. In the LiveImage tests route must come first, because it creates the
 * project and job the other steps use.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/mockart.h"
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

TEST(ImageBody, EveryFamilyAndAspect) {
  // Every row is given these references, so the rows without image_urls also prove that only edit
  // models send them.
  std::vector<std::string> refs = {"https://x/a.png"};
  struct Row {
    std::string model, aspect;
    bool hq;
    json want;
  };
  const Row rows[] = {
      {"nb2", "4:3", true,
       {{"prompt", "P"}, {"num_images", 1}, {"aspect_ratio", "4:3"}, {"output_format", "png"}, {"resolution", "2K"},
        {"safety_tolerance", "4"}, {"limit_generations", true}}},
      {"nb2", "2:3", false,
       {{"prompt", "P"}, {"num_images", 1}, {"aspect_ratio", "9:16"}, {"output_format", "png"}, {"resolution", "1K"},
        {"safety_tolerance", "4"}, {"limit_generations", true}}},
      {"nb2-edit", "9:16", false,
       {{"prompt", "P"}, {"num_images", 1}, {"aspect_ratio", "9:16"}, {"output_format", "png"}, {"resolution", "1K"},
        {"safety_tolerance", "4"}, {"limit_generations", true}, {"image_urls", refs}}},
      {"gpt-image-2.5", "4:3", false,
       {{"prompt", "P"}, {"image_size", "portrait_16_9"}, {"quality", "high"}, {"num_images", 1},
        {"output_format", "png"}}},
      {"gpt-image-2.5", "1:1", false,
       {{"prompt", "P"}, {"image_size", "square_hd"}, {"quality", "high"}, {"num_images", 1}, {"output_format", "png"}}},
      {"gpt-image-2.5-edit", "16:9", true,
       {{"prompt", "P"}, {"image_size", "landscape_16_9"}, {"quality", "high"}, {"num_images", 1},
        {"output_format", "png"}, {"image_urls", refs}}},
  };
  // The whole object is compared, so an extra field fails as surely as a missing one.
  for (const auto& r : rows) EXPECT_EQ(imageBody("P", refs, r.aspect, r.hq, model(r.model)), r.want) << r.model;
}

TEST(RefURLs, AddressesFilesAndPlaceholders) {
  Rig rig;
  auto p = rig.project();
  auto j = rig.jobFor(p.ID);
  // An error object is true when it holds an error, so ASSERT_FALSE here means the write
  // succeeded.
  ASSERT_FALSE(rig.eng->Kit().Write("projects/x/a.png", "PNGDATA"));
  // Seven entries of which four survive: the svg with an address, the png file and the two bare
  // addresses. The empty slot, the svg without an address and the media with neither path nor
  // address drop out.
  std::vector<std::optional<store::Media>> refs = {
      std::nullopt, media("projects/x/sheet.svg"), media("projects/x/b.svg", "https://gw/b.png"), media(""),
      media("projects/x/a.png"), media("", "https://gw/c.png"), media("", "https://gw/d.png")};
  auto all = refURLs(*j, refs, 0);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0], "https://gw/b.png") << "a picture from the gateway goes back by its address";
  EXPECT_TRUE((*all)[1].starts_with("data:image/png;base64,"));
  // With a cap of 2 the walk ends after b.png and the encoded a.png; the skipped entries before
  // them did not count.
  auto two = refURLs(*j, refs, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // This file was never written, so reading it fails, and with it the whole call.
  std::vector<std::optional<store::Media>> missing = {media("projects/x/gone.png")};
  EXPECT_FALSE(refURLs(*j, missing, 0));
}

class LiveImage : public ::testing::Test {
 public:
  Rig rig{{.live = true}};
  store::Project p;
  std::shared_ptr<job> j;

  // The routing is saved before the job is made, since a job carries the routing it was built
  // with. Each call also starts a new project, so charges and warnings looked up by p.ID begin
  // empty for every table row. A failed assertion in here leaves only this helper, not the calling
  // test.
  void route(std::vector<std::string> keyframe) {
    catalog::Routing r = catalog::DefaultRouting();
    r.Image["keyframe"] = std::move(keyframe);
    ASSERT_FALSE(rig.eng->SetRouting(r));
    p = rig.project();
    j = rig.jobFor(p.ID);
    ASSERT_TRUE(j->live);
  }
  imageReq req(bool hq = false) {
    imageReq q;
    q.Prompt = "关键帧";
    q.Aspect = "9:16";
    q.Dir = "shots";
    q.Name = "sh_1_key";
    q.HQ = hq;
    q.ShotID = "sh_1";
    return q;
  }
  // Takes the endpoint without the proxy prefix, as it stands in the catalogue.
  size_t submits(std::string_view endpoint) {
    return rig.gw->Count("/v1/proxy/fal/" + std::string(endpoint));
  }
};

TEST_F(LiveImage, FallsBackInRoutedOrderWithOneWarningPerFailedModel) {
  struct Row {
    std::string name;
    int status;
    size_t gptTries;
  };
  // A refusal such as 422 is final for the model, while a 500 earns one more submit before the
  // chain moves on.
  for (const Row& r : {Row{"refused: one try", 422, 1}, Row{"server error: a second try", 500, 2}}) {
    route({"gpt-image-2.5"});
    // The gateway outlives a row, so its rules and journal are cleared; otherwise the first row's
    // submit would add to the second row's count.
    rig.gw->ClearRules();
    rig.gw->ClearJournal();
    // The rule matches only the openai path, which leaves nb2 free to succeed.
    rig.gw->Always("POST", "/v1/proxy/fal/openai/*", Reply::JSON(r.status, {{"detail", "nope"}}));
    auto got = j->image({}, "keyframe", req(true));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(submits("openai/gpt-image-2.5/sunburst/text-to-image"), r.gptTries) << r.name;
    EXPECT_EQ(submits("fal-ai/nano-banana-2"), 1u) << "nb2 is appended to the chain";
    EXPECT_EQ(got->Model, "nb2");
    EXPECT_EQ(got->Path, "projects/" + p.ID + "/shots/sh_1_key.png");
    EXPECT_TRUE(rig.eng->Kit().Exists(got->Path));
    EXPECT_FALSE(got->URL.empty());
    auto warns = rig.messages(p.ID, "warn");
    // One warning per model, not per try: the 500 row submits twice and still warns once.
    ASSERT_EQ(warns.size(), 1u) << r.name;
    EXPECT_TRUE(warns[0].starts_with("GPT Image 2.5 生成失败，切换备用模型：GPT Image 2.5："));
    auto rows = rig.charges(p.ID);
    ASSERT_EQ(rows.size(), 1u) << "failed attempts book nothing";
    EXPECT_EQ(rows[0].Model, "nb2");
    // The detail follows the HQ flag because the model that delivered, nb2, is not of the
    // gpt-image family.
    EXPECT_EQ(rows[0].Detail, "2K");
    EXPECT_EQ(rows[0].Task, "keyframe");
    EXPECT_EQ(rows[0].Unit, "张");
    EXPECT_EQ(rows[0].ShotID, "sh_1");
    EXPECT_TRUE(rows[0].Live);
    EXPECT_DOUBLE_EQ(rows[0].CostCNY, catalog::ImageCostCNY("nb2"));
  }
}

TEST_F(LiveImage, EveryModelFailingReturnsTheLastWrappedError) {
  route({"nb2", "gpt-image-2.5"});
  rig.gw->Always("POST", "/v1/proxy/fal/*", Reply::JSON(400, {{"detail", "bad"}}));
  auto got = j->image({}, "keyframe", req());
  ASSERT_FALSE(got);
  // The error belongs to the model tried last, here the second in the chain, and the gateway
  // status can still be read through the wrapping.
  EXPECT_TRUE(got.error().Message().starts_with("GPT Image 2.5：")) << got.error().Message();
  EXPECT_EQ(orvane::StatusOf(got.error()), 400);
  EXPECT_EQ(submits("fal-ai/nano-banana-2"), 1u) << "a chain holding nb2 gets no second one";
  EXPECT_EQ(rig.messages(p.ID, "warn").size(), 2u) << "the last model warns too";
  EXPECT_TRUE(rig.charges(p.ID).empty());
}

TEST_F(LiveImage, EditModelWithoutAddressesIsSkippedSilently) {
  route({"nb2-edit", "gpt-image-2.5-edit"});
  imageReq q = req();
  // The only reference is an svg without an address, so refURLs returns an empty list. Both edit
  // models are then skipped without an error, which is why no warning is expected, and the
  // appended nb2 makes the picture.
  q.Refs = {media("projects/x/line.svg")};
  auto got = j->image({}, "keyframe", q);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Model, "nb2");
  EXPECT_EQ(rig.gw->Count("/v1/proxy/fal/*edit*"), 0u);
  EXPECT_TRUE(rig.messages(p.ID, "warn").empty());
}

TEST_F(LiveImage, ExtensionComesFromTheAddress) {
  route({"nb2"});
  rig.gw->PutFile("pic.webp", "WEBP", "image/webp");
  // The address carries a query after the name, and none of it may end up in the file's extension.
  rig.gw->Push("POST", "/v1/proxy/fal/*",
               Reply::JSON(200, {{"images", json::array({{{"url", rig.gw->RootURL() + "/files/pic.webp?sig=1"}}})}}));
  auto got = j->image({}, "keyframe", req());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Path, "projects/" + p.ID + "/shots/sh_1_key.webp");
}

// Cancelled at each wait of a picture: the cancellation comes back at once, nothing is
// booked and no warning is written.
TEST_F(LiveImage, CancellationAtEachWaitBooksNothing) {
  struct Row {
    std::string name;
    std::function<void(LiveImage&)> setup;
    std::function<bool(LiveImage&)> waiting;
  };
  // Each row blocks one wait and says how to tell that the call has reached it. In the lane row
  // the test takes a slot itself and then lowers the limit to 1, so the picture has to queue.
  const Row rows[] = {
      {"lane", [](LiveImage& t) { ASSERT_FALSE(t.j->lanes.Image->Acquire({})); t.j->lanes.Image->SetLimit(1); },
       [](LiveImage& t) { return t.j->lanes.Image->Stat().Waiting == 1; }},
      {"poll", [](LiveImage& t) { t.rig.gw->Always("GET", "/v1/proxy/fal/*", Reply::Hung()); },
       [](LiveImage& t) { return t.rig.gw->Count("/v1/proxy/fal/*status*") >= 1; }},
      {"download", [](LiveImage& t) { t.rig.gw->Always("GET", "/files/*", Reply::Hung()); },
       [](LiveImage& t) { return t.rig.gw->Count("/files/*") >= 1; }},
  };
  for (const auto& r : rows) {
    route({"nb2"});
    rig.gw->ClearRules();
    rig.gw->ClearJournal();
    r.setup(*this);
    base::CancelSource cs;
    // Starts as an error that is not a cancellation, so a call that never ran could not pass the
    // check below.
    base::Result<store::Media> got = base::Fail(base::New("not run"));
    std::thread t([&] { got = j->image(cs.token(), "keyframe", req()); });
    ASSERT_TRUE(eventually([&] { return r.waiting(*this); })) << r.name;
    // The cancel and join come before the hangs are released, so the thread can end only because
    // the cancellation broke the wait.
    cs.Cancel();
    t.join();
    rig.gw->ReleaseHangs();
    // The slot was taken with a bare Acquire in the setup, so no Lane::Run gives it back.
    if (r.name == "lane") release(*j->lanes.Image, Lane::Outcome::kUncounted);
    ASSERT_FALSE(got) << r.name;
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << r.name << ": " << got.error().Message();
    EXPECT_TRUE(rig.charges(p.ID).empty()) << r.name;
    EXPECT_TRUE(rig.messages(p.ID, "warn").empty()) << r.name;
  }
}

TEST(MockImage, PlaceholderUnderTheFirstFittingModel) {
  Rig rig;
  auto p = rig.project();
  auto j = rig.jobFor(p.ID);
  struct Row {
    std::string role;
    bool refs;
    std::string want;
  };
  // The last row has no references, yet it expects an edit model: the keyframe chain holds no t2i
  // model, so the mock maker keeps the first entry.
  const Row rows[] = {{"keyframe", true, "nb2-edit"}, {"sheet", false, "gpt-image-2.5"}, {"keyframe", false, "nb2-edit"}};
  int n = 0;
  for (const auto& r : rows) {
    imageReq q;
    q.Dir = "shots";
    q.Name = "pic" + std::to_string(++n);
    q.Mock = [] { return media::MockShotLineart("seed", "dialogue", 1, "9:16", "镜头"); };
    // The empty first slot shows that one filled reference anywhere is enough to ask for edit
    // mode.
    if (r.refs) q.Refs = {std::nullopt, media("projects/x/a.png")};
    auto got = j->image({}, r.role, q);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Model, r.want) << r.role << " " << r.refs;
    EXPECT_EQ(got->URL, "");
    EXPECT_EQ(got->Path, "projects/" + p.ID + "/shots/" + q.Name + ".svg");
    EXPECT_TRUE(rig.eng->Kit().Exists(got->Path));
    EXPECT_DOUBLE_EQ(got->Cost, catalog::ImageCostCNY(r.want));
  }
  auto rows2 = rig.charges(p.ID);
  ASSERT_EQ(rows2.size(), 3u);
  for (const auto& c : rows2) EXPECT_FALSE(c.Live);
  // Index 1 is the sheet row, the one priced as gpt-image-2.5.
  EXPECT_EQ(rows2[1].Detail, "high") << "a gpt-image model is booked as high";

  auto bare = j->image({}, "poster", imageReq{});  // a role no routing knows
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "图像环节 poster 未配置模型");

  // The simulated wait is cancellable and books nothing.
  rig.eng->SetSleepForTesting([](const base::Token& tok, base::Clock::duration) { return tok.Sleep(std::chrono::hours(1)); });
  base::CancelSource cs;
  // Cancels once the lane shows the call inside its slot, so the cancellation hits the simulated
  // wait and not the queue. Should that never show, it cancels anyway when eventually gives up,
  // and the test still ends.
  std::thread t([&] { (void)testrig::eventually([&] { return j->lanes.Image->Stat().Active == 1; }); cs.Cancel(); });
  imageReq q;
  q.Dir = "shots";
  q.Name = "x";
  auto cancelled = j->image(cs.token(), "sheet", q);
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  // Still the three rows from the table: neither the unrouted role nor the cancelled wait added
  // one.
  EXPECT_EQ(rig.charges(p.ID).size(), 3u);
}

}  // namespace
}  // namespace pipeline
