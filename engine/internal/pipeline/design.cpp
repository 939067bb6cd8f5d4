/*
 * Fills in the design pictures a project still lacks: a sheet and line art for each character,
 * line art and a concept picture for each scene. The stage function lists the incomplete items,
 * starts one task per item and waits for them together. Within an item the two pictures are made
 * in order, because the second takes the first as its reference. Each picture is written to the
 * record as soon as it exists, so a failure or a restart costs only what is still missing. One
 * item's failure is recorded on that item and counted, and the others go on.
 */
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "media/mockart.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "script/style.h"
#include "store/store.h"

namespace pipeline {

namespace {

// Decides the wording of the sheet and concept prompts only; both line art prompts read the same
// for either look.
bool liveAction(const store::Project& p) { return script::LookFor(p.Style).Medium == "live"; }

std::string sheetPrompt(const store::Character& c, const store::Project& p) {
  if (liveAction(p)) {
    return fmt::format(
        "真人演员定妆照（character reference photo sheet）：{}，{}，{}岁，{}。外观：{}。"
        "画面：同一位演员的正面、侧面、背面全身站姿，加三个面部特写（平静、微笑、愤怒），纯浅灰色摄影棚背景，"
        "均匀柔和的棚拍灯光。{}。真实的皮肤、头发与布料质感，面部与服装细节清晰，无文字、无水印。",
        c.Name, c.Gender, c.Age, c.Role, c.Appearance, styleLine(p));
  }
  return fmt::format(
      "角色设定图（character turnaround sheet）：{}，{}，{}岁，{}。外观：{}。"
      "画面：左侧为正面、侧面、背面三视图全身站姿，右侧为三个面部特写（平静、微笑、愤怒），纯浅色背景，"
      "均匀柔和的光照。{}。线条干净，结构准确，无文字、无水印。",
      c.Name, c.Gender, c.Age, c.Role, c.Appearance, styleLine(p));
}

// Names no character: everything about the figure comes from the sheet passed as reference, so the
// sheet has to exist first.
constexpr std::string_view kLineartPrompt =
    "把这张角色设定图转换为干净的黑白线稿（clean line art）：保留全部轮廓、发型、五官与服装细节，"
    "去除所有颜色与明暗，纯白背景，线条粗细均匀，无文字。";

// Drawn from words alone. The aspect is written into the prompt as well as set on the request, so
// "9:16" reads "9:16 画幅构图".
std::string sceneLineartPrompt(const store::Scene& s, const store::Project& p) {
  return fmt::format(
      "场景设计线稿（layout line art）：{}。{}。黑白线稿，透视准确，空间层次清晰。{} 画幅构图。"
      "画面铺满整个画幅，不留任何边框，无人物，无文字。",
      s.Name, s.Description, p.Aspect);
}

// Mood, time of day and palette enter here and not in the line art prompt; name and description
// are left out because the reference already carries the layout.
std::string conceptPrompt(const store::Scene& s, const store::Project& p) {
  std::string_view kind = liveAction(p) ? "真实场景实拍剧照（电影美术置景质感，不是插画）" : "场景概念图";
  return fmt::format("按这张场景线稿生成{}：{}氛围，{}，主色调{}。{}。保持线稿的构图与透视不变，无人物，无文字。",
                     kind, s.Mood, s.TimeOfDay, s.Palette, styleLine(p));
}

// The picture that completes an item marks it done in the same write: a design pass picks
// items by their missing pictures, so one killed between the two writes would stay
// "pending" for good.
void doneWhenComplete(auto& item, bool complete) {
  // An item still short of a picture keeps the "running" its task set. The test belongs inside the
  // store update, where item already holds the picture just assigned.
  if (complete) item.Status = "done";
}

// The ending of one design item that failed: back to "pending" when the run was cancelled
// (nothing logged), else "failed" with the full text and one error line. set applies a
// change to the item's record.
template <class Set>
base::Error itemFailed(job& j, const base::Token& tok, const base::Error& cause, const Set& set, std::string line) {
  // Tested before the cause is used: a picture call cut short by the cancel also arrives here as
  // an error, and would otherwise be recorded as a failure.
  if (tok.Done()) {
    set([](auto& x) { x.Status = "pending"; });
    return tok.Err();
  }
  const base::Error err = base::NoteResources(cause);
  set([&](auto& x) {
    x.Status = "failed";
    x.Error = err.Message();
  });
  j.log("error", "art", std::move(line) + shortText(err));
  return err;
}

// A design picture request: no episode, no shot, never high quality.
imageReq designReq(std::string prompt, std::optional<store::Media> ref, std::string aspect, std::string dir,
                   std::string name, std::function<std::string()> mock) {
  imageReq r;
  r.Prompt = std::move(prompt);
  // With no reference Refs stays empty instead of holding an empty entry; a character sheet and a
  // scene's line art are asked for this way.
  if (ref) r.Refs.push_back(std::move(ref));
  r.Aspect = std::move(aspect);
  r.Dir = std::move(dir);
  r.Name = std::move(name);
  r.Mock = std::move(mock);
  return r;
}

}  // namespace

// Returns an error only when the run was cancelled; failed items end up in the closing warning.
// Items are picked by missing pictures, not by Status, so a "failed" one is tried again on the
// next pass.
base::Error stageDesign(const base::Token& tok, job& j) {
  std::vector<std::string> chars, scenes;
  for (const store::Character& c : j.st().Characters(j.pid)) {
    if (!c.Sheet || !c.Lineart) chars.push_back(c.ID);
  }
  for (const store::Scene& s : j.st().Scenes(j.pid)) {
    if (!s.Lineart || !s.Concept) scenes.push_back(s.ID);
  }
  // Leaves before the stage is set or a line logged, so a project with every picture shows no
  // trace of the pass.
  if (chars.empty() && scenes.empty()) return {};

  j.setStage("design");
  j.log("info", "art",
        fmt::format("美术部开工：{} 个角色（设定图→线稿）+ {} 个场景（线稿→概念图）", chars.size(), scenes.size()));
  std::mutex mu;
  int failed = 0;
  auto count = [&](const base::Error& err) {
    // A cancelled item went back to "pending", so it does not count as failed.
    if (!err || tok.Done()) return;
    std::lock_guard g(mu);
    ++failed;
  };
  base::WaitGroup wg;
  // The tasks borrow tok, j, count and through it mu and failed, all by reference, so this
  // function must not return between here and wg.Wait().
  for (const std::string& id : chars) {
    j.task(wg, "design " + id, [&, id] { count(designCharacter(tok, j, id)); });
  }
  for (const std::string& id : scenes) {
    j.task(wg, "design " + id, [&, id] { count(designScene(tok, j, id)); });
  }
  wg.Wait();
  if (tok.Done()) return tok.Err();

  if (failed == 0) {
    j.log("success", "art", "角色与场景设定全部就绪");
  } else {
    j.log("warn", "art", fmt::format("{} 项美术设定失败，镜头将以文字描述补位，可在美术部重试", failed));
  }
  j.refreshProgress();
  return {};
}

base::Error designCharacter(const base::Token& tok, job& j, std::string_view characterID) {
  auto c = j.st().Character(characterID);
  if (!c) return ErrMissing;
  // Writes to the store's record, while c is what this call goes on working from; that is why a
  // new picture is assigned to both.
  auto set = [&](const std::function<void(store::Character&)>& fn) { j.skipFailed(j.st().UpdateCharacter(c->ID, fn)); };
  set([](store::Character& x) {
    x.Status = "running";
    x.Error.clear();
  });
  const store::Project p = j.project();

  // TRY inside leaves this lambda, not the function, so a failure of either picture reaches the
  // one itemFailed call below.
  base::Error err = [&]() -> base::Error {
    if (!c->Sheet) {
      imageReq req = designReq(sheetPrompt(*c, p), std::nullopt, "16:9", "characters", c->ID + "_sheet",
                               [c = *c] { return media::MockSheet(c.ID, c.Name, c.Role, true); });
      c->Sheet = TRY(j.image(tok, "sheet", req));
      set([&](store::Character& x) {
        x.Sheet = c->Sheet;
        doneWhenComplete(x, x.Sheet && x.Lineart);
      });
      // Comes after the record has the picture: until then the held job is the way a restarted run
      // gets the paid result back.
      j.dropJob(j.pictureKey(req));
    }
    // With a sheet already on record this is the only picture made, using that sheet as its
    // reference.
    if (!c->Lineart) {
      imageReq req = designReq(std::string(kLineartPrompt), c->Sheet, "16:9", "characters", c->ID + "_lineart",
                               [c = *c] { return media::MockSheet(c.ID, c.Name, c.Role, false); });
      c->Lineart = TRY(j.image(tok, "char_lineart", req));
      set([&](store::Character& x) {
        x.Lineart = c->Lineart;
        doneWhenComplete(x, x.Sheet && x.Lineart);
      });
      j.dropJob(j.pictureKey(req));
    }
    return {};
  }();
  if (err) return itemFailed(j, tok, err, set, fmt::format("角色「{}」设定失败：", c->Name));
  set([](store::Character& x) { x.Status = "done"; });
  // The model named is the sheet's, even when the sheet came from an earlier run and only the line
  // art was made now.
  j.log("success", "art", fmt::format("角色设定完成：{}（{}）", c->Name, c->Role),
        {{"model", c->Sheet ? c->Sheet->Model : ""}});
  j.refreshProgress();
  return {};
}

// Works like designCharacter with the order turned round: line art first, from words, then the
// concept picture coloured from it.
base::Error designScene(const base::Token& tok, job& j, std::string_view sceneID) {
  auto s = j.st().Scene(sceneID);
  if (!s) return ErrMissing;
  auto set = [&](const std::function<void(store::Scene&)>& fn) { j.skipFailed(j.st().UpdateScene(s->ID, fn)); };
  set([](store::Scene& x) {
    x.Status = "running";
    x.Error.clear();
  });
  const store::Project p = j.project();

  base::Error err = [&]() -> base::Error {
    if (!s->Lineart) {
      imageReq req = designReq(sceneLineartPrompt(*s, p), std::nullopt, p.Aspect, "scenes", s->ID + "_lineart",
                               [id = s->ID, caption = s->Name + " · 线稿", aspect = p.Aspect] {
                                 return media::MockShotLineart(id, "establishing", 0, aspect, caption);
                               });
      s->Lineart = TRY(j.image(tok, "scene_lineart", req));
      set([&](store::Scene& x) {
        x.Lineart = s->Lineart;
        doneWhenComplete(x, x.Lineart && x.Concept);
      });
      j.dropJob(j.pictureKey(req));
    }
    // The reference is the line art made just above or the one already on record, so a retry after
    // a failed concept picture pays for one picture, not two.
    if (!s->Concept) {
      imageReq req = designReq(conceptPrompt(*s, p), s->Lineart, p.Aspect, "scenes", s->ID + "_concept",
                               [id = s->ID, caption = s->Name, aspect = p.Aspect] {
                                 return media::MockShotColor(id, "establishing", 0, aspect, caption, id);
                               });
      s->Concept = TRY(j.image(tok, "scene_concept", req));
      set([&](store::Scene& x) {
        x.Concept = s->Concept;
        doneWhenComplete(x, x.Lineart && x.Concept);
      });
      j.dropJob(j.pictureKey(req));
    }
    return {};
  }();
  if (err) return itemFailed(j, tok, err, set, fmt::format("场景「{}」设计失败：", s->Name));
  set([](store::Scene& x) { x.Status = "done"; });
  j.log("success", "art", fmt::format("场景设计完成：{}（线稿 → 概念图）", s->Name),
        {{"model", s->Concept ? s->Concept->Model : ""}});
  j.refreshProgress();
  return {};
}

}  // namespace pipeline
