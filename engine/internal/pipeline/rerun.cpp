/*
 * Restarts work on stored episodes and shots: an episode from a chosen start point, one shot from
 * a chosen stage, or the project's run once an episode's previz is approved. Each entry point
 * checks its arguments and the project's admission, then gives launch a prepare step that resets
 * the stored records and the work that follows it. Failure codes steer a shot retake: cleanFixes
 * validates and orders them, and retakeStage turns them into the stage to start from.
 */
#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "catalog/catalog.h"
#include "pipeline/fixes.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "store/store.h"

namespace pipeline {

namespace {

// Ranks follow the order in which a shot is made, so a smaller rank redoes more; -1 marks an empty
// or unknown stage.
int stageRank(std::string_view stage) {
  if (stage == "lineart") return 0;
  if (stage == "keyframe") return 1;
  if (stage == "video") return 2;
  return -1;
}

// The episode loses its finished video; one that counted as done without it would
// stay done when the retake never reassembles, so it waits in review instead.
void dropFinal(store::Episode& e) {
  e.Final.reset();
  e.Duration = 0;
  if (e.Status == "done") e.Status = "review";
}

}  // namespace

// Marks each code's row in FixCodes() and reads the marks back in row order, so repeats collapse
// and the input order is lost. One unknown or blank code fails the whole list.
base::Result<std::vector<std::string>> cleanFixes(std::span<const std::string> codes) {
  std::vector<bool> given(FixCodes().size(), false);
  for (const std::string& raw : codes) {
    std::string_view code = base::utf8::TrimSpace(raw);
    const FixCode* f = FindFixCode(code);
    if (!f) return base::Fail(base::Errorf("未知失败码 {}", quote(code)));
    // The pointer difference is a row index only as long as FindFixCode returns pointers into the
    // FixCodes() table.
    given[static_cast<size_t>(f - FixCodes().data())] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i]) out.push_back(FixCodes()[i].Code);
  }
  return out;
}

// Starts from the given stage, if known, and moves earlier when a code asks for it: "video" with
// F-STATE becomes "keyframe". With no known stage or code the answer is "video".
std::string retakeStage(std::string_view stage, std::span<const std::string> codes) {
  std::string cur = stageRank(stage) >= 0 ? std::string(stage) : std::string();
  for (const std::string& code : codes) {
    const FixCode* f = FindFixCode(code);
    if (!f) continue;
    if (!cur.empty() && stageRank(cur) <= stageRank(f->Stage)) continue;
    cur = f->Stage;
  }
  return cur.empty() ? "video" : cur;
}

base::Error Engine::RerunEpisode(std::string_view projectID, std::string_view episodeID, std::string_view from) {
  auto ep = st_->Episode(episodeID);
  if (!ep || ep->ProjectID != projectID) return ErrMissing;
  // Admission comes before the start point check, so a busy project is reported first.
  TRY(Admit(projectID));
  if (from != "script" && from != "storyboard" && from != "assemble") {
    return base::Errorf("未知起点 {}", quote(from));
  }
  std::string eid = ep->ID;
  std::string start(from);
  // The resets run once the run is registered, so no other run sees them half done and a
  // refused start changes nothing.
  auto prepare = [eid, start](job& j) -> base::Error {
    store::Store& st = j.st();
    if (start == "script" || start == "storyboard") j.skipFailed(st.DeleteShots(eid));
    j.skipFailed(st.UpdateEpisode(eid, [&](store::Episode& e) {
      if (start == "script") {
        e.Script.reset();
        e.Doctor.reset();
        e.Revisions = 0;
        e.Progress = 0;
      }
      // New shots need a new approval; reassembly keeps the shots and their approval.
      if (start != "assemble") e.PrevizOK = false;
      e.Final.reset();
      e.Duration = 0;
      e.Selected = true;
      e.Status = "queued";
      e.Error.clear();
    }));
    return {};
  };
  auto work = [eid](const base::Token& tok, job& j) -> base::Error {
    TRY(ensurePreproduction(tok, j));
    return runEpisode(tok, j, eid);
  };
  return launch(projectID, kRunEpisode, eid, work, prepare);
}

base::Error Engine::RegenerateShot(std::string_view shotID, std::string_view stageIn, std::string_view videoModel,
                                   const std::optional<std::vector<std::string>>& fixes) {
  auto shot = st_->Shot(shotID);
  if (!shot) return ErrMissing;
  if (!videoModel.empty()) {
    auto m = catalog::Get(videoModel);
    if (!m || m->Kind != "video") return base::Errorf("未知视频模型 {}", quote(videoModel));
  }
  std::string stage(stageIn);
  std::optional<std::vector<std::string>> codes;
  // An absent list leaves the stage as passed and the stored fixes alone; an empty list clears the
  // stored fixes.
  if (fixes) {
    codes = TRY(cleanFixes(*fixes));
    stage = retakeStage(stage, *codes);
  }
  TRY(Admit(shot->ProjectID));
  auto ep = st_->Episode(shot->EpisodeID);
  bool frameOnly = ep && ep->Status == "previz" && !ep->PrevizOK;

  std::string sid = shot->ID;
  std::string eid = shot->EpisodeID;
  std::string model(videoModel);
  auto prepare = [sid, eid, stage, model, codes](job& j) -> base::Error {
    auto out = j.st().UpdateShot(sid, [&](store::Shot& s) {
      // A reset stage takes the later ones with it: lineart drops three results, keyframe two,
      // video one.
      if (stage == "lineart") s.Lineart.reset();
      if (stage == "lineart" || stage == "keyframe") s.Keyframe.reset();
      s.Video.reset();
      if (!model.empty()) s.VideoModel = model;
      if (codes) s.Fixes = *codes;
      s.Status = "pending";
      s.Error.clear();
    });
    // A failed shot update returns here, before the episode loses its finished video.
    TRY(out.err);
    // The old finished video no longer shows this shot.
    j.skipFailed(j.st().UpdateEpisode(eid, dropFinal));
    return {};
  };
  if (frameOnly) {
    auto work = [sid, stage, model](const base::Token& tok, job& j) -> base::Error {
      if (stage == "video") return runShot(tok, j, sid, model);
      TRY(shotFrames(tok, j, sid));
      // The new frames wait for approval, with the clip as the shot's next stage.
      j.skipFailed(j.st().UpdateShot(sid, [](store::Shot& s) {
        s.Status = "pending";
        s.Stage = "video";
      }));
      return {};
    };
    return launch(shot->ProjectID, kRunFrame, sid, work, prepare);
  }
  auto work = [sid, eid, model](const base::Token& tok, job& j) -> base::Error {
    TRY(runShot(tok, j, sid, model));
    return finishEpisode(tok, j, eid);
  };
  return launch(shot->ProjectID, kRunShot, sid, work, prepare);
}

base::Error Engine::ApprovePreviz(std::string_view projectID, std::string_view episodeID) {
  auto ep = st_->Episode(episodeID);
  if (!ep || ep->ProjectID != projectID) return ErrMissing;
  TRY(Admit(projectID));
  if (ep->Status != "previz") return base::New("该集不在预演待确认状态");
  std::string eid = ep->ID;
  auto prepare = [eid](job& j) -> base::Error {
    j.skipFailed(j.st().UpdateEpisode(eid, [](store::Episode& e) {
      e.Selected = true;
      e.PrevizOK = true;
      e.Status = "queued";
      e.Error.clear();
    }));
    return {};
  };
  // Approval starts a run of the whole project, not of this episode alone.
  return launch(projectID, kRunProject, projectID, runProject, prepare);
}

}  // namespace pipeline
