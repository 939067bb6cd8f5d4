/*
 * Carries out hand edits of an episode's shots: a patch rewrites fields of one shot, and inserts,
 * deletes and reorders keep the episode's positions at 1..n. Each Engine method looks up its
 * record, takes the project's edit claim into a local that lasts until it returns, and only then
 * reads the neighbours and writes. Position changes are separate store updates, so the helpers
 * keep a list of moves with old and new positions and write the old ones back when a later step
 * fails. Edits that alter the cut finish by setting CutEdited on the episode.
 */
#include "pipeline/edit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/num.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "pipeline/job.h"
#include "pipeline/text.h"
#include "store/store.h"

namespace pipeline {

namespace {

namespace utf8 = base::utf8;

// Trimmed and cut to limit code points, never inside a character.
std::string clip(std::string_view s, size_t limit) { return utf8::Head(utf8::TrimSpace(s), limit); }

// NaN is caught first because every comparison in std::clamp is false for it and it would pass
// straight through. Rounding comes after the clamp: 31.5 gives 30, 2.675001 gives 2.68.
double clampTrim(double v) {
  if (std::isnan(v)) return 0;
  return base::RoundTo(std::clamp(v, 0.0, 30.0), 0.01);
}

bool hasKey(const auto& items, std::string_view key) {
  return std::ranges::any_of(items, [&](const auto& x) { return x.Key == key; });
}

// One shot moving from one position to another.
struct shotMove {
  std::string id;
  int64_t from = 0;
  int64_t to = 0;
};

// Applies the moves, each in its own update. When one fails, the moves already made are
// put back, so the episode keeps consecutive positions, and its error is returned.
base::Error moveShots(store::Store& st, const std::vector<shotMove>& moves) {
  for (size_t i = 0; i < moves.size(); ++i) {
    const shotMove& m = moves[i];
    auto out = st.UpdateShot(m.id, [&](store::Shot& s) { s.Idx = m.to; });
    if (!out.err) continue;
    // Counts down from i - 1 to 0, newest move first. The move that failed is not touched, and a
    // failure on the first move leaves nothing to put back.
    for (size_t k = i; k-- > 0;) {
      // A failure here goes to skipFailed instead of being returned, so the caller still sees the
      // error that started the rollback.
      skipFailed(moves[k].id, st.UpdateShot(moves[k].id, [&](store::Shot& s) { s.Idx = moves[k].from; }));
    }
    return out.err;
  }
  return {};
}

// For a list that moveShots completed, when a later write of the same edit fails; moveShots
// already puts back its own partial work.
void undo(store::Store& st, const std::vector<shotMove>& moves) {
  for (const shotMove& m : moves) skipFailed(m.id, st.UpdateShot(m.id, [&](store::Shot& s) { s.Idx = m.from; }));
}

// Gives the shots positions 1..n in the given order; only shots whose position changes
// are written. Returns the moves made, or the first failure with all moves undone.
base::Result<std::vector<shotMove>> renumber(store::Store& st, const std::vector<store::Shot>& shots) {
  std::vector<shotMove> moves;
  for (size_t k = 0; k < shots.size(); ++k) {
    auto pos = static_cast<int64_t>(k) + 1;
    // After the second of four shots is deleted, the rest hold 1, 3, 4: the first is skipped and
    // the moves are 3 to 2 and 4 to 3.
    if (shots[k].Idx != pos) moves.push_back({shots[k].ID, shots[k].Idx, pos});
  }
  TRY(moveShots(st, moves));
  return moves;
}

// Runs after the shots are stored, so a failure here goes to skipFailed and does not turn the
// finished edit into an error.
void markCutEdited(store::Store& st, std::string_view episodeID) {
  skipFailed(episodeID, st.UpdateEpisode(episodeID, [](store::Episode& e) { e.CutEdited = true; }));
}

}  // namespace

base::Error ShotPatch::apply(store::Shot& shot, std::span<const store::Character> characters,
                             std::span<const store::Scene> scenes) const {
  if (SceneKey) {
    if (!hasKey(scenes, *SceneKey)) return base::Errorf("未知场景 {}", quote(*SceneKey));
    shot.SceneKey = *SceneKey;
  }
  if (Kind) {
    if (!hasKey(catalog::ShotKinds(), *Kind)) return base::Errorf("未知镜头类型 {}", quote(*Kind));
    shot.Kind = *Kind;
  }
  // Unknown keys are dropped rather than refused, and a repeated key keeps its first place:
  // villain, nobody, villain, hero becomes villain, hero.
  if (Characters) {
    std::vector<std::string> keys;
    for (const std::string& k : *Characters) {
      if (hasKey(characters, k) && std::ranges::find(keys, k) == keys.end()) keys.push_back(k);
    }
    shot.Characters = std::move(keys);
  }
  if (Speaker) {
    if (!Speaker->empty() && !hasKey(characters, *Speaker)) return base::Errorf("未知角色 {}", quote(*Speaker));
    shot.Speaker = *Speaker;
  }
  // Runs even when the patch names neither field, and must follow both: a new list {hero} on a
  // shot whose stored speaker is villain becomes {hero, villain}, so the speaker is among the
  // shot's characters.
  if (!shot.Speaker.empty() && std::ranges::find(shot.Characters, shot.Speaker) == shot.Characters.end()) {
    shot.Characters.push_back(shot.Speaker);
  }
  if (Transition) {
    if (*Transition != "cut" && *Transition != "fade") return base::New("转场需为 cut 或 fade");
    shot.Transition = *Transition;
  }
  if (Duration) shot.Duration = std::clamp<int64_t>(*Duration, 2, 15);
  if (TrimIn) shot.TrimIn = clampTrim(*TrimIn);
  if (TrimOut) shot.TrimOut = clampTrim(*TrimOut);
  if (Disabled) shot.Disabled = *Disabled;

  // Ties a patch field to its target by reference, so the loop below writes straight into shot.
  // Limits count code points, not bytes.
  struct text {
    const std::optional<std::string>& from;
    std::string& to;
    size_t limit;
  };
  const text texts[] = {
      {Camera, shot.Camera, 80},           {Composition, shot.Composition, 200},
      {Action, shot.Action, 300},          {Dialogue, shot.Dialogue, 120},
      {Emotion, shot.Emotion, 40},         {Continuity, shot.Continuity, 120},
      {Goal, shot.Goal, 80},               {Blocking, shot.Blocking, 200},
      {OpenState, shot.OpenState, 160},    {Beats, shot.Beats, 400},
      {CloseState, shot.CloseState, 160},  {CameraEnd, shot.CameraEnd, 80},
      {Audio, shot.Audio, 120},            {Hold, shot.Hold, 160},
      {Avoid, shot.Avoid, 120},            {LineartPrompt, shot.LineartPrompt, 1000},
      {ColorPrompt, shot.ColorPrompt, 1000}, {VideoPrompt, shot.VideoPrompt, 1000},
  };
  for (const text& t : texts) {
    if (t.from) t.to = clip(*t.from, t.limit);
  }
  return {};
}

base::Result<store::Shot> Engine::UpdateShot(std::string_view shotID, const ShotPatch& patch) {
  auto shot = st_->Shot(shotID);
  if (!shot) return base::Fail(ErrMissing);
  auto claim = TRY(ClaimEdit(shot->ProjectID));
  auto characters = st_->Characters(shot->ProjectID);
  auto scenes = st_->Scenes(shot->ProjectID);
  // A refusal can leave a shot half changed, so the patch is tried on a copy before the store is
  // asked to update anything.
  store::Shot trial = *shot;
  TRY(patch.apply(trial, characters, scenes));
  // The patch is applied again to the record the store passes in, rather than writing the trial
  // copy over it.
  auto out = st_->UpdateShot(shot->ID, [&](store::Shot& s) {
    (void)patch.apply(s, characters, scenes);  // it passed on the trial copy
  });
  if (out.err) return base::Fail(out.err);
  if (patch.changesCut()) markCutEdited(*st_, shot->EpisodeID);
  return out.value;
}

base::Result<store::Shot> Engine::InsertShot(std::string_view projectID, std::string_view episodeID,
                                             std::string_view afterShotID, const ShotPatch& patch) {
  auto ep = st_->Episode(episodeID);
  if (!ep || ep->ProjectID != projectID) return base::Fail(ErrMissing);
  auto claim = TRY(ClaimEdit(projectID));
  std::vector<store::Shot> shots = st_->Shots(ep->ID);
  // The zero-based index the new shot will take, which is also the number of shots ahead of it. It
  // stays at the end when no afterShotID is given; after the second of five it is 2.
  size_t c = shots.size();
  if (!afterShotID.empty()) {
    auto it = std::ranges::find_if(shots, [&](const store::Shot& s) { return s.ID == afterShotID; });
    if (it == shots.end()) return base::Fail(ErrMissing);
    c = static_cast<size_t>(it - shots.begin()) + 1;
  }
  auto characters = st_->Characters(projectID);
  auto scenes = st_->Scenes(projectID);

  store::Shot s;
  s.ID = NewID("sh");
  s.ProjectID = ep->ProjectID;
  s.EpisodeID = ep->ID;
  s.Num = ep->Num;
  s.Kind = "action";
  s.Duration = 5;
  s.Transition = "cut";
  s.Stage = "lineart";
  s.Status = "pending";
  // The shot ahead lends its setting. Index 0 arises only in an empty episode, since a found
  // afterShotID gives at least 1.
  if (c > 0) {
    const store::Shot& prev = shots[c - 1];
    s.SceneKey = prev.SceneKey;
    s.Kind = prev.Kind;
    s.Camera = prev.Camera;
    s.Emotion = prev.Emotion;
    s.Characters = prev.Characters;
  } else if (!scenes.empty()) {
    s.SceneKey = scenes.front().Key;
  }
  // Comes after the defaults so the patch overrides them, and before the first store write so a
  // refusal moves nothing.
  TRY(patch.apply(s, characters, scenes));
  if (utf8::TrimSpace(s.LineartPrompt).empty()) {
    // Trimming the separator covers empty halves: with no composition only the action remains, and
    // with neither the prompt is empty.
    s.LineartPrompt = std::string(utf8::Trim(s.Composition + "；" + s.Action, U"；"));
  }
  s.Idx = static_cast<int64_t>(c) + 1;

  std::vector<shotMove> shift;
  for (size_t i = c; i < shots.size(); ++i) {
    // The follower at index i goes from position i + 1 to i + 2. Moves run in ascending order, so
    // two shots share a position between single updates.
    auto pos = static_cast<int64_t>(i) + 2;
    if (shots[i].Idx != pos) shift.push_back({shots[i].ID, shots[i].Idx, pos});
  }
  TRY(moveShots(*st_, shift));
  auto out = st_->PutShot(s);
  if (out.err) {
    // The followers close up again, so no position stays empty.
    undo(*st_, shift);
    return base::Fail(out.err);
  }
  markCutEdited(*st_, ep->ID);
  return out.value;
}

base::Error Engine::DeleteShot(std::string_view shotID) {
  auto shot = st_->Shot(shotID);
  if (!shot) return ErrMissing;
  auto claim = TRY(ClaimEdit(shot->ProjectID));
  TRY(st_->DeleteShot(shot->ID));
  // The list is read again after the delete, so it holds only the remaining shots.
  auto moved = renumber(*st_, st_->Shots(shot->EpisodeID));
  if (!moved) {
    // The others are back in place; the shot returns to its own.
    skipFailed(shot->ID, st_->PutShot(*shot));
    return moved.error();
  }
  markCutEdited(*st_, shot->EpisodeID);
  return {};
}

base::Error Engine::ReorderShots(std::string_view projectID, std::string_view episodeID,
                                 const std::vector<std::string>& shotIDs) {
  auto ep = st_->Episode(episodeID);
  if (!ep || ep->ProjectID != projectID) return ErrMissing;
  auto claim = TRY(ClaimEdit(projectID));
  std::vector<store::Shot> shots = st_->Shots(ep->ID);
  // Equal length, known ids and no repeats together prove that shotIDs is a permutation of the
  // episode's shots.
  if (shotIDs.size() != shots.size()) return ErrShotOrder;
  std::vector<store::Shot> ordered;
  std::set<std::string_view> seen;
  for (const std::string& id : shotIDs) {
    auto it = std::ranges::find_if(shots, [&](const store::Shot& s) { return s.ID == id; });
    if (it == shots.end() || !seen.insert(id).second) return ErrShotOrder;
    ordered.push_back(*it);
  }
  TRY(renumber(*st_, ordered));
  markCutEdited(*st_, ep->ID);
  return {};
}

}  // namespace pipeline
