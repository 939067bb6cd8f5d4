#pragma once
// Inside the engine: the stages of a run as free functions over its job, and the pieces of
// picture and clip requests the makers share. Each takes the run's token first where it
// waits. Not for use outside the pipeline folder.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "catalog/catalog.h"
#include "pipeline/job.h"
#include "pipeline/makers.h"
#include "store/records.h"

namespace pipeline {

// The whole-project run.
base::Error runProject(const base::Token& tok, job& j);

// ----- preproduction (project.cpp, design.cpp) and episode scheduling -----
// Blueprint, bible, outline and design in order, each skipped when its result exists;
// no stage starts once the run is cancelled.
base::Error ensurePreproduction(const base::Token& tok, job& j);
base::Error stageBlueprint(const base::Token& tok, job& j);
base::Error stageBible(const base::Token& tok, job& j);
base::Error stageOutline(const base::Token& tok, job& j);
// Designs every character and scene that lacks a picture, all at once. Failed items are
// recorded on themselves; only the cancellation is returned.
base::Error stageDesign(const base::Token& tok, job& j);
base::Error designCharacter(const base::Token& tok, job& j, std::string_view characterID);
base::Error designScene(const base::Token& tok, job& j, std::string_view sceneID);
// Produces the selected episodes that still need work, up to the project's concurrency,
// with scripts finalised in episode order. Episode failures stay on the episodes; only
// the cancellation is returned.
base::Error stageEpisodes(const base::Token& tok, job& j);

// ----- episode production (episode.cpp) -----
// Script, doctor, at most one revision, storyboard, then the previz pass or the shots
// and the assembly. Opens the episode's script gate on every way out.
base::Error runEpisode(const base::Token& tok, job& j, std::string_view episodeID);
// Line art and keyframes of the shots that lack them; the episode then waits at "previz".
base::Error previzEpisode(const base::Token& tok, job& j, std::string_view episodeID);
// Runs of consecutive enabled shots of one scene, in Idx order; disabled shots belong to
// none and split none.
std::vector<std::vector<store::Shot>> sceneChains(std::span<const store::Shot> shots);

// ----- shot frames and clips (shot.cpp) -----
// Makes the missing line art and keyframe; the shot as stored after its last new picture.
base::Result<store::Shot> shotFrames(const base::Token& tok, job& j, std::string_view shotID);
// Frames, then the clip; videoModel overrides the routed model when not empty.
base::Error runShot(const base::Token& tok, job& j, std::string_view shotID, std::string_view videoModel);
// Records a failed step on the shot and logs it; a cancelled run leaves the shot pending
// at that step instead and returns the cancellation. Returns the error to hand on.
base::Error failShot(const base::Token& tok, job& j, std::string_view stage, const base::Error& err,
                     const store::Shot& shot);
base::Result<store::Media> shotLineart(const base::Token& tok, job& j, const store::Shot& shot);
base::Result<store::Media> shotKeyframe(const base::Token& tok, job& j, const store::Shot& shot);
// The two picture requests with their prompts and numbered references.
imageReq lineartReq(const job& j, const store::Shot& shot);
imageReq keyframeReq(const job& j, const store::Shot& shot);
// The last enabled shot of the episode before this one, and whether it shares its scene
// (false without one).
std::pair<store::Shot, bool> prevInScene(const job& j, const store::Shot& shot);
// The project's scene with the key, or an empty scene carrying only the key.
store::Scene sceneOf(const job& j, std::string_view key);
// False for a stored clip that is there but not a whole video (cut off by a full disk):
// it counts as missing. Stand-in pictures and lost files count as before.
bool clipWhole(const base::Token& tok, const job& j, const store::Media& clip);

// ----- episode assembly (assemble.cpp) -----
// Assembles the enabled shots that have clips, by the run's assembler, and closes the
// episode "done" or "review".
base::Error finishEpisode(const base::Token& tok, job& j, std::string_view episodeID);

// ----- what the makers share (image.cpp, video.cpp, motion.cpp) -----
// The addresses of the references a model can take, at most max of them (0: all): stored
// addresses as they are, local pictures as data URIs; placeholder pictures are left out.
base::Result<std::vector<std::string>> refURLs(const job& j, std::span<const std::optional<store::Media>> refs,
                                               int max);
void chargeImage(job& j, std::string_view role, std::string_view model, double cost, const imageReq& req,
                 std::string_view jobKey = {}, const store::Media* result = nullptr);
base::Result<std::string> generateVideo(const base::Token& tok, job& j, int64_t seconds, bool keyframeOnly,
                                        const catalog::Model& m, const store::Shot& shot, const store::Project& p,
                                        std::string_view jobKey = {});
base::Result<nlohmann::json> videoInput(job& j, int64_t seconds, bool keyframeOnly, const catalog::Model& m,
                                        const store::Shot& shot, const store::Project& p);
void chargeVideo(job& j, std::string_view tier, int64_t seconds, double cost, const store::Shot& shot,
                 const catalog::Model& m, std::string_view jobKey = {}, const store::Media* result = nullptr);
std::string motionPrompt(const job& j, const store::Shot& shot);

}  // namespace pipeline
