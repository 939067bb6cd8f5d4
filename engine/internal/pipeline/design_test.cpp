/*
 * Runs the design stage on a fresh rig per case and checks what it leaves behind. The cases cover
 * which pictures are made and charged when one item fails, the order of status and picture in the
 * published events, the state after a cancel, and the requests that reach the gateway. Characters
 * and scenes are put in the store first, then stageDesign is called directly, and the results are
 * read from the store, the charges, the logs, the event subscription or the gateway's journal.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "pipeline/test_rig.h"
#include "pipeline/test_writer.h"

namespace pipeline {
namespace {

using testrig::eventually;
using testrig::media;
using testrig::Rig;

// The scene has neither picture, so a pass has to make both. The check is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
store::Scene putScene(Rig& rig, const std::string& pid, const std::string& key, const std::string& name) {
  store::Scene s;
  s.ID = NewID("scn");
  s.ProjectID = pid;
  s.Key = key;
  s.Name = name;
  s.Status = "pending";
  auto out = rig.st->PutScene(s);
  EXPECT_FALSE(out.err);
  return out.value;
}

// Sorted because items run as separate tasks and their charges may land in any order. Repeats are
// kept, so comparing the list also checks how many of each were paid.
std::vector<std::string> imageTasks(Rig& rig, const std::string& pid) {
  std::vector<std::string> out;
  for (const auto& c : rig.charges(pid)) {
    if (c.Kind == "image") out.push_back(c.Task);
  }
  std::ranges::sort(out);
  return out;
}

// Missing pictures only; a failed item is recorded and counted but stops nothing.
TEST(Design, MakesWhatIsMissingAndCountsFailures) {
  Rig rig;
  auto p = rig.project();
  auto a = rig.character(p.ID, "c1", [](auto& c) { c.Role = "女主"; });
  auto b = rig.character(p.ID, "c2", [](auto& c) { c.Role = "男主"; });
  // Marked "done" yet short of its line art: the pass must pick it up by the missing picture,
  // whatever the status says.
  auto half = rig.character(p.ID, "c3", [](auto& c) {
    c.Role = "反派";
    c.Status = "done";
    c.Sheet = media("projects/x/c3_sheet.png");
    c.Sheet->Model = "gpt-image-2";
  });
  // Has both pictures, so it must be left out: the start line below counts 3 characters, not 4.
  rig.character(p.ID, "c4", [](auto& c) {
    c.Sheet = media("projects/x/c4_sheet.png");
    c.Lineart = media("projects/x/c4_lineart.png");
  });
  auto good = putScene(rig, p.ID, "s1", "天台");
  auto bad = putScene(rig, p.ID, "s2", "地库");
  // A folder where the concept picture would go: its write fails.
  std::filesystem::create_directories(rig.dir.Path() / "projects" / p.ID / "scenes" / (bad.ID + "_concept.svg"));

  auto j = rig.jobFor(p.ID);
  // No error although one scene fails: a failed item does not fail the stage.
  ASSERT_FALSE(stageDesign({}, *j));

  EXPECT_EQ(rig.st->Project(p.ID)->Stage, "design");
  for (const auto& id : {a.ID, b.ID, half.ID}) {
    auto c = *rig.st->Character(id);
    EXPECT_EQ(c.Status, "done");
    ASSERT_TRUE(c.Sheet && c.Lineart);
  }
  EXPECT_EQ(rig.st->Character(half.ID)->Sheet->Path, "projects/x/c3_sheet.png") << "the sheet on record stays";
  auto s1 = *rig.st->Scene(good.ID);
  EXPECT_EQ(s1.Status, "done");
  EXPECT_TRUE(s1.Lineart && s1.Concept);
  EXPECT_EQ(s1.Lineart->Path, "projects/" + p.ID + "/scenes/" + good.ID + "_lineart.svg");
  auto s2 = *rig.st->Scene(bad.ID);
  EXPECT_EQ(s2.Status, "failed");
  EXPECT_FALSE(s2.Error.empty());
  EXPECT_TRUE(s2.Lineart) << "the line art made before the failure stays";
  EXPECT_FALSE(s2.Concept);

  // Three line arts but two sheets, since c3 brought its own; two scene line arts but one concept
  // picture, since the blocked one is not charged.
  EXPECT_EQ(imageTasks(rig, p.ID), (std::vector<std::string>{"char_lineart", "char_lineart", "char_lineart",
                                                             "scene_concept", "scene_lineart", "scene_lineart",
                                                             "sheet", "sheet"}));
  auto logs = rig.logs(p.ID);
  // Seven lines: the start, three finished characters, one finished scene, one error and the
  // closing warning.
  ASSERT_EQ(logs.size(), 7u);
  EXPECT_EQ(logs.front().Message, "美术部开工：3 个角色（设定图→线稿）+ 2 个场景（线稿→概念图）");
  EXPECT_EQ(logs.back().Level, "warn");
  EXPECT_EQ(logs.back().Message, "1 项美术设定失败，镜头将以文字描述补位，可在美术部重试");
  int errors = 0;
  for (const auto& l : logs) {
    EXPECT_EQ(l.Topic, "art");
    // The model was set by hand on c3's sheet, so seeing it here shows that the line reports the
    // sheet and not the new line art.
    if (l.Message == "角色设定完成：角色c3（反派）") {
      EXPECT_EQ(l.Data, (nlohmann::json{{"model", "gpt-image-2"}}));
    }
    if (l.Message == "场景设计完成：天台（线稿 → 概念图）") {
      EXPECT_EQ(l.Data, (nlohmann::json{{"model", s1.Concept->Model}}));
    }
    if (l.Level == "error") {
      ++errors;
      EXPECT_TRUE(l.Message.starts_with("场景「地库」设计失败：")) << l.Message;
    }
  }
  EXPECT_EQ(errors, 1);

  // Only the failed scene is left; a project with every picture changes nothing.
  std::filesystem::remove_all(rig.dir.Path() / "projects" / p.ID / "scenes" / (bad.ID + "_concept.svg"));
  // The scene's "failed" status does not keep it out of the second pass.
  ASSERT_FALSE(stageDesign({}, *rig.jobFor(p.ID)));
  EXPECT_EQ(rig.st->Scene(bad.ID)->Status, "done");
  // Moves the stage away from "design", so that a pass which set it again with nothing to do would
  // be noticed.
  ASSERT_FALSE(rig.st->UpdateProject(p.ID, [](store::Project& x) { x.Stage = "outline"; }).err);
  auto n = rig.logs(p.ID).size();
  ASSERT_FALSE(stageDesign({}, *rig.jobFor(p.ID)));
  EXPECT_EQ(rig.logs(p.ID).size(), n);
  EXPECT_EQ(rig.st->Project(p.ID)->Stage, "outline");
}

// No moment of the pass shows an item with both pictures that is not done: a process
// killed there would leave it "pending" behind a pass that looks only at pictures.
TEST(Design, TheCompletingPictureMarksTheItemDone) {
  Rig rig;
  auto p = rig.project();
  rig.character(p.ID, "c1");
  // Starts with line art only, so here the sheet is the completing picture; for c1 it is the line
  // art. Both branches of designCharacter are covered.
  rig.character(p.ID, "c2", [](auto& c) { c.Lineart = media("projects/x/c2_lineart.png"); });
  putScene(rig, p.ID, "s1", "天台");
  // Subscribed after the items are stored, so the events read below come from the pass itself.
  auto sub = rig.hub->Subscribe(p.ID);
  ASSERT_FALSE(stageDesign({}, *rig.jobFor(p.ID)));
  sub.Unsubscribe();

  int complete = 0;
  while (events::EventPtr ev = sub.Events->TryReceive()) {
    if (ev->Type != "character" && ev->Type != "scene") continue;
    auto d = nlohmann::json::parse(*ev->Data.JSON());
    bool both = ev->Type == "character" ? d.contains("sheet") && d.contains("lineart")
                                        : d.contains("lineart") && d.contains("concept");
    if (!both) continue;
    ++complete;
    EXPECT_EQ(d["status"], "done") << d.dump();
  }
  // At least one event for each of the three items, which also keeps the loop from passing with
  // nothing checked. It is a lower bound because an item is written again after its completing
  // picture.
  EXPECT_GE(complete, 3);
}

// Cancelled while pictures are being made: every unfinished item is pending again and
// nothing is logged after the start line.
TEST(Design, CancelledItemsArePending) {
  Rig rig;
  auto p = rig.project();
  std::atomic<int> waiting = 0;
  // Holds each picture at its sleep until the cancel, so the items are certain to be unfinished
  // when it comes. The counter is atomic because the item tasks call this from their own threads.
  rig.eng->SetSleepForTesting([&](const base::Token& tok, base::Clock::duration) {
    ++waiting;
    return testrig::holdUntilCancelled(tok);
  });
  auto c = rig.character(p.ID, "c1");
  auto s = putScene(rig, p.ID, "s1", "天台");
  base::CancelSource cs;
  base::Error err;
  std::thread t([&] { err = stageDesign(cs.token(), *rig.jobFor(p.ID)); });
  // Two waits: the character's sheet and the scene's line art. The second picture of each cannot
  // start before its first is done.
  ASSERT_TRUE(eventually([&] { return waiting == 2; }));
  EXPECT_EQ(rig.st->Character(c.ID)->Status, "running");
  cs.Cancel();
  t.join();
  // err is written by the thread, so it is read only after the join.
  EXPECT_TRUE(base::IsCancellation(err));
  EXPECT_EQ(rig.st->Character(c.ID)->Status, "pending");
  EXPECT_EQ(rig.st->Scene(s.ID)->Status, "pending");
  EXPECT_EQ(rig.messages(p.ID).size(), 1u);
  EXPECT_TRUE(rig.charges(p.ID).empty());
}

// The prompts and aspects the gateway sees, for a drawn and a live-action look.
TEST(Design, PromptsFollowTheLook) {
  struct Row {
    std::string style;
    std::string sheetOpening, conceptKind;
  };
  // Both rows use the same character and scene, so only the style can account for the different
  // openings.
  const Row rows[] = {
      {"国漫厚涂", "角色设定图（character turnaround sheet）：林夏，女，24岁，女主。外观：黑长直。", "按这张场景线稿生成场景概念图："},
      {"都市写实", "真人演员定妆照（character reference photo sheet）：林夏，女，24岁，女主。外观：黑长直。",
       "按这张场景线稿生成真实场景实拍剧照（电影美术置景质感，不是插画）："},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.style);
    // A live rig sends the requests to the test gateway, whose journal is read below; the mock
    // pictures would leave nothing there.
    Rig rig{{.live = true}};
    auto p = rig.project([&](store::Project& p) {
      p.Style = r.style;
      p.Aspect = "9:16";
    });
    rig.character(p.ID, "c1", [](auto& c) {
      c.Name = "林夏";
      c.Gender = "女";
      c.Age = "24";
      c.Role = "女主";
      c.Appearance = "黑长直";
    });
    auto s = putScene(rig, p.ID, "s1", "天台");
    ASSERT_FALSE(stageDesign({}, *rig.jobFor(p.ID)));
    EXPECT_EQ(rig.st->Scene(s.ID)->Status, "done");

    std::map<std::string, nlohmann::json> byKind;
    for (const auto& rec : rig.gw->Journal("/v1/proxy/fal/*")) {
      // Other methods are skipped, as only the submissions carry a prompt.
      if (rec.Method != "POST") continue;
      nlohmann::json b = rec.JSON();
      std::string prompt = b.value("prompt", "");
      // Requests are told apart by how their prompt opens, since the two items run side by side
      // and journal order says nothing.
      if (prompt.starts_with(r.sheetOpening)) byKind["sheet"] = b;
      if (prompt.starts_with("把这张角色设定图转换为干净的黑白线稿（clean line art）：")) byKind["lineart"] = b;
      if (prompt.starts_with("场景设计线稿（layout line art）：天台。")) byKind["scene"] = b;
      if (prompt.starts_with(r.conceptKind)) byKind["concept"] = b;
    }
    // A prompt with an unexpected opening leaves its key out. Stopping here keeps the lookups
    // below from inserting empty entries.
    ASSERT_EQ(byKind.size(), 4u);
    // A request may give its shape as a ratio or as a named size, depending on the model, so the
    // checks below accept either form.
    auto aspect = [](const nlohmann::json& b) {
      return b.contains("aspect_ratio") ? b["aspect_ratio"].get<std::string>() : b.value("image_size", "");
    };
    // The sheet stays 16:9 although the project is 9:16; the scene follows the project.
    EXPECT_TRUE(aspect(byKind["sheet"]) == "16:9" || aspect(byKind["sheet"]) == "landscape_16_9");
    EXPECT_TRUE(aspect(byKind["scene"]) == "9:16" || aspect(byKind["scene"]) == "portrait_16_9");
    EXPECT_TRUE(byKind["sheet"]["prompt"].get<std::string>().ends_with("无文字、无水印。"));
    EXPECT_NE(byKind["scene"]["prompt"].get<std::string>().find("9:16 画幅构图"), std::string::npos);
    EXPECT_EQ(byKind["lineart"]["image_urls"].size(), 1u) << "the sheet is the one reference";
    EXPECT_EQ(byKind["concept"]["image_urls"].size(), 1u) << "the scene's line art is the one reference";
  }
}

}  // namespace
}  // namespace pipeline
