// Shot frames and clips: the line art, the keyframe painted over it (referring to the
// previous keyframe of the same scene), the clip after them, and failures kept on the shot.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "media/mockart.h"
#include "pipeline/engine.h"
#include "pipeline/fixes.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "script/style.h"
#include "store/store.h"

namespace pipeline {

namespace {

namespace utf8 = base::utf8;

// An unknown kind gives an empty label, not an error, so captions and log lines still form.
std::string kindLabel(std::string_view kind) {
  if (kind == "dialogue") return "对白";
  if (kind == "multi") return "多人同框";
  if (kind == "action") return "动作";
  if (kind == "establishing") return "空镜";
  if (kind == "emotion") return "情绪特写";
  return "";
}

std::string stageLabel(std::string_view stage) {
  if (stage == "lineart") return "线稿";
  if (stage == "keyframe") return "上色";
  if (stage == "video") return "视频";
  return "";
}

// Episode and shot are padded to two digits: episode 3, shot 7 of kind dialogue reads "EP03 · S07
// · 对白".
std::string caption(const store::Shot& s) { return fmt::format("EP{:02d} · S{:02d} · {}", s.Num, s.Idx, kindLabel(s.Kind)); }

std::string joinNotes(const std::vector<std::string>& notes) { return fmt::format("{}", fmt::join(notes, "；")); }

nlohmann::json shotData(const store::Shot& s) { return {{"episode", s.Num}, {"shot", s.ID}}; }

// Whether a reference reaches the model: a live request leaves out placeholder pictures
// (made in mock mode, never uploaded), so they get neither a number nor a note.
bool usable(const std::optional<store::Media>& m, bool live) {
  // In mock mode any picture present counts. In a live run it needs a URL, or a local path that
  // does not end in .svg.
  if (!m) return false;
  return !live || !m->URL.empty() || (!m->Path.empty() && !m->Path.ends_with(".svg"));
}

}  // namespace

store::Scene sceneOf(const job& j, std::string_view key) {
  for (store::Scene& sc : j.st().Scenes(j.pid)) {
    if (sc.Key == key) return std::move(sc);
  }
  // An unknown key yields a scene with only its key set, so callers can go on without a check: its
  // pictures are absent and its name is empty.
  store::Scene empty;
  empty.Key = std::string(key);
  return empty;
}

// Returns the last enabled shot listed before this one, and whether it shares the scene. It does
// not search further back: with scenes A, B, A the third shot gets the second and false, not the
// first. Shots are taken in the order the store lists them.
std::pair<store::Shot, bool> prevInScene(const job& j, const store::Shot& shot) {
  std::optional<store::Shot> prev;
  for (store::Shot& s : j.st().Shots(shot.EpisodeID)) {
    if (s.Disabled || s.ID == shot.ID || s.Idx >= shot.Idx) continue;
    prev = std::move(s);
  }
  if (!prev) return {store::Shot{}, false};
  // Worked out before prev is moved from on the next line.
  bool same = prev->SceneKey == shot.SceneKey;
  return {std::move(*prev), same};
}

// Builds the request for the line art. Each reference is pushed before its note is written, so
// Refs.size() is its picture number: with a scene picture and two characters, the scene is 图1 and
// the characters are 图2 and 图3. Push and note must stay together, or the prompt points at the
// wrong picture.
imageReq lineartReq(const job& j, const store::Shot& shot) {
  store::Project p = j.project();
  std::vector<store::Character> chars = j.st().Characters(j.pid);
  store::Scene scene = sceneOf(j, shot.SceneKey);

  imageReq q;
  std::vector<std::string> notes;
  if (usable(scene.Lineart, j.live)) {
    q.Refs.push_back(scene.Lineart);
    notes.push_back(fmt::format("图{} 是场景「{}」的线稿，沿用其空间结构与透视", q.Refs.size(), scene.Name));
  }
  for (const store::Character& c : castOf(chars, shot.Characters)) {
    // A character passed over here takes no number, so the following ones stay in step with Refs.
    if (!usable(c.Lineart, j.live)) continue;
    q.Refs.push_back(c.Lineart);
    notes.push_back(fmt::format("图{} 是角色「{}」的线稿设定", q.Refs.size(), c.Name));
  }
  // A scene without description reads as its name alone (and an unknown one not at all).
  std::string where = scene.Name;
  if (!scene.Description.empty()) where += (where.empty() ? "" : "，") + scene.Description;

  q.Prompt = joinSentences({
      "短剧分镜线稿（storyboard line art），画幅 " + p.Aspect,
      "场景：" + where,
      "镜头：" + shot.Camera,
      "构图：" + shot.Composition,
      "画面内容：" + shot.LineartPrompt,
      castLine(chars, shot),
      labeled("站位：", shot.Blocking, 100),
      labeled("这是镜头首帧：", shot.OpenState, 80),
      joinNotes(notes),
      "黑白线稿，只画轮廓线与结构线，不上色、不画阴影，画面铺满整个画幅，不要分镜格线或任何边框，不要任何文字",
  });
  q.Aspect = p.Aspect;
  q.Dir = "shots";
  q.Name = shot.ID + "_lineart";
  q.EpisodeID = shot.EpisodeID;
  q.ShotID = shot.ID;
  q.HQ = false;
  // Everything the mock needs is captured by value, since the request outlives the locals of this
  // function.
  q.Mock = [id = shot.ID, kind = shot.Kind, n = static_cast<int>(shot.Characters.size()), aspect = p.Aspect,
            cap = caption(shot)] { return media::MockShotLineart(id, kind, n, aspect, cap); };
  return q;
}

// Builds the request for the painted frame. The shot's line art must exist already, as it goes in
// unchecked as the first reference and the prompt calls it 图1. The rest follow in order: with two
// character sheets, a concept and a previous keyframe, they are 图2 and 图3, 图4, and 图5.
imageReq keyframeReq(const job& j, const store::Shot& shot) {
  store::Project p = j.project();
  std::vector<store::Character> chars = j.st().Characters(j.pid);
  store::Scene scene = sceneOf(j, shot.SceneKey);
  script::Look look = script::LookFor(p.Style);

  imageReq q;
  std::vector<std::string> notes;
  q.Refs.push_back(shot.Lineart);  // always 图1
  for (const store::Character& c : castOf(chars, shot.Characters)) {
    if (!usable(c.Sheet, j.live)) continue;
    q.Refs.push_back(c.Sheet);
    notes.push_back(fmt::format("「{}」严格参照图{} 的角色设定（{}）", c.Name, q.Refs.size(), utf8::Ellipsize(c.Appearance, 50)));
  }
  if (usable(scene.Concept, j.live)) {
    q.Refs.push_back(scene.Concept);
    notes.push_back(fmt::format("场景色调与陈设参照图{} 的概念图", q.Refs.size()));
  }
  auto [prev, same] = prevInScene(j, shot);
  // The previous frame is used only within the same scene; from another one it would pull in the
  // wrong light and setting.
  if (same && usable(prev.Keyframe, j.live)) {
    q.Refs.push_back(prev.Keyframe);
    std::string note = fmt::format(
        "图{} 是上一个镜头的画面：保持同一场景的光线方向、色调、服装、发型、道具与人物站位关系一致", q.Refs.size());
    std::string_view cont = utf8::TrimSpace(shot.Continuity);
    if (!cont.empty()) note += fmt::format("（承接：{}）", cont);
    notes.push_back(std::move(note));
  }

  std::vector<std::string> parts;
  parts.push_back(look.Medium == "live"
                      ? "以图1 的分镜线稿为构图依据，生成照片级真人实拍电影剧照，不是插画，不要任何线稿感"
                      : "按图1 的分镜线稿构图上色，生成电影感关键帧");
  parts.push_back(joinNotes(notes));
  parts.push_back(castLine(chars, shot));
  parts.push_back(labeled("站位：", shot.Blocking, 100));
  parts.push_back(labeled("这是视频的首帧，画面定格在：", shot.OpenState, 80));
  parts.push_back(labeled("保持：", shot.Hold, 60));
  for (const std::string& code : shot.Fixes) {
    // Codes that are unknown or belong to another stage are passed over, so a fix meant for the
    // clip does not enter this prompt.
    const FixCode* row = FindFixCode(code);
    if (row && row->Stage == "keyframe") parts.push_back("重拍修正·" + row->Hint);
  }
  parts.push_back(labeled("避免：", shot.Avoid, 60));
  parts.push_back("光影与色调：" + look.Sanitize(shot.ColorPrompt));
  parts.push_back("情绪：" + shot.Emotion);
  parts.push_back(styleLine(p));
  parts.push_back("画幅 " + p.Aspect +
                  "，完全保持线稿的构图、透视与人物姿态不变，五官精致，画面铺满整个画幅，不要画框线，不要任何文字和水印");
  q.Prompt = joinSentences(parts);
  q.Aspect = p.Aspect;
  q.Dir = "shots";
  q.Name = shot.ID + "_keyframe";
  q.EpisodeID = shot.EpisodeID;
  q.ShotID = shot.ID;
  q.HQ = p.Tier == "premium";
  // The palette seed is worked out now, while the job is at hand; the mock keeps only the result
  // and no reference to the job.
  q.Mock = [id = shot.ID, kind = shot.Kind, n = static_cast<int>(shot.Characters.size()), aspect = p.Aspect,
            cap = caption(shot), seed = paletteSeed(j.st().Scenes(j.pid), j.pid, shot)] {
    return media::MockShotColor(id, kind, n, aspect, cap, seed);
  };
  return q;
}

namespace {

// Applies fn through the store and keeps cur as stored; when the write fails (the shot
// went away, the database is closing) it is skipped and the run goes on with the change
// made locally.
void updateShot(job& j, store::Shot& cur, const std::function<void(store::Shot&)>& fn) {
  // fn may run on the stored shot and, if the write fails, on cur as well, so it should only
  // assign values and not count or append. On success cur becomes the stored shot, including
  // changes made elsewhere meanwhile.
  auto out = j.st().UpdateShot(cur.ID, fn);
  j.skipFailed(out.err);
  if (out.err) {
    fn(cur);
    return;
  }
  cur = std::move(out.value);
}

}  // namespace

// Puts a failed step on the shot and returns the error to pass up. A cancellation is kept apart:
// the shot goes back to pending, so a pause does not look like a failure.
base::Error failShot(const base::Token& tok, job& j, std::string_view stage, const base::Error& cause,
                     const store::Shot& shot) {
  store::Shot cur = shot;
  const base::Error err = base::NoteResources(cause);
  if (tok.Done() || base::IsCancellation(err)) {
    // A pause: the stage word stays that of the interrupted step, nothing is logged.
    updateShot(j, cur, [](store::Shot& s) { s.Status = "pending"; });
    // The token's own error wins when it is done, whatever error the interrupted call came back
    // with.
    return tok.Done() ? tok.Err() : err;
  }
  updateShot(j, cur, [&](store::Shot& s) {
    s.Status = "failed";
    s.Error = err.Message();
    s.Stage = std::string(stage);
  });
  j.log("error", "shot", fmt::format("EP{:02d}-S{:02d} {}失败：{}", shot.Num, shot.Idx, stageLabel(stage), shortText(err)),
        shotData(shot));
  j.bumpEpisode(shot.EpisodeID);
  return err;
}

// Makes whichever of the two frames the shot lacks and returns the shot as it then stands. Frames
// already present are kept, so a run that stopped after the line art continues with the keyframe.
base::Result<store::Shot> shotFrames(const base::Token& tok, job& j, std::string_view shotID) {
  auto found = j.st().Shot(shotID);
  if (!found) return base::Fail(ErrMissing);
  store::Shot cur = std::move(*found);
  updateShot(j, cur, [](store::Shot& s) {
    s.Status = "running";
    s.Error.clear();
  });

  // One row for each step; the member pointer names the field to test and fill, so both steps
  // share the loop below.
  struct frame {
    std::string_view stage;
    std::optional<store::Media> store::Shot::*field;
    std::string_view role;
    imageReq (*request)(const job&, const store::Shot&);
  };
  // The order matters: keyframeReq refers to the line art that the first turn puts into cur.
  for (const frame& f : {frame{"lineart", &store::Shot::Lineart, "shot_lineart", &lineartReq},
                         frame{"keyframe", &store::Shot::Keyframe, "keyframe", &keyframeReq}}) {
    if (cur.*f.field) continue;
    updateShot(j, cur, [&](store::Shot& s) { s.Stage = std::string(f.stage); });
    const imageReq req = f.request(j, cur);
    auto pic = j.image(tok, f.role, req);
    if (!pic) return base::Fail(failShot(tok, j, f.stage, pic.error(), cur));
    // The picture goes on the shot before its job is dropped. Stopped between the two, the next
    // run finds the field filled and does not make the picture again.
    updateShot(j, cur, [&](store::Shot& s) { s.*f.field = *pic; });
    j.dropJob(j.pictureKey(req));
    j.bumpEpisode(cur.EpisodeID);
  }
  return cur;
}

// Takes a shot from its present state to done: frames first, then the clip. Failures from the
// frame steps were already noted on the shot by failShot, so they are only passed up here.
base::Error runShot(const base::Token& tok, job& j, std::string_view shotID, std::string_view videoModel) {
  store::Shot cur = TRY(shotFrames(tok, j, shotID));
  // A clip on record is made again if clipWhole does not accept it; having the field set is not
  // enough.
  if (!cur.Video || !clipWhole(tok, j, *cur.Video)) {
    updateShot(j, cur, [](store::Shot& s) { s.Stage = "video"; });
    auto clip = j.shotVideo(tok, videoModel, cur);
    if (!clip) return failShot(tok, j, "video", clip.error(), cur);
    updateShot(j, cur, [&](store::Shot& s) {
      s.Video = clip->Media;
      s.VideoModel = clip->Model;
    });
    j.dropJob(j.clipKey(cur));
    auto m = catalog::Get(clip->Model);
    // Falls back to the model's identifier when the catalog has no entry or no name for it.
    std::string name = m && !m->Name.empty() ? m->Name : clip->Model;
    nlohmann::json data = shotData(cur);
    data["model"] = clip->Model;
    j.log("success", "video",
          fmt::format("EP{:02d}-S{:02d} {}镜头成片 · {} · {}s", cur.Num, cur.Idx, kindLabel(cur.Kind), name, cur.Duration),
          std::move(data));
  }
  // Also reached when the clip was already whole, because shotFrames has set the status to running
  // and it must not stay so.
  updateShot(j, cur, [](store::Shot& s) {
    s.Stage = "done";
    s.Status = "done";
  });
  j.bumpEpisode(cur.EpisodeID);
  return {};
}

}  // namespace pipeline
