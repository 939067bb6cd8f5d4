#pragma once
// Inside the engine: the stages of a run as free functions over its job, and the pieces of
// picture and clip requests the makers share. Each takes the run's token first where it
// waits. Not for use outside the pipeline folder.

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fallback.h"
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
// Whether the stored episode numbers hold every one of the planned 1..planned (a
// non-empty outline counts as whole while no count is planned).
bool outlineWhole(const std::set<int64_t>& nums, int64_t planned);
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
// The two picture requests (roles "shot_lineart" and "keyframe") with their prompts and
// numbered references.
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
// The ledger row of a picture or a clip: booked with its stored job when result is given
// (its error returned), else charged.
base::Error chargeImage(job& j, std::string_view role, std::string_view model, double cost, const imageReq& req,
                        std::string_view jobKey = {}, const store::Media* result = nullptr);
base::Result<nlohmann::json> videoInput(job& j, int64_t seconds, bool keyframeOnly, const catalog::Model& m,
                                        const store::Shot& shot, const store::Project& p);
base::Error chargeVideo(job& j, std::string_view tier, int64_t seconds, double cost, const store::Shot& shot,
                        const catalog::Model& m, std::string_view jobKey = {}, const store::Media* result = nullptr);
std::string motionPrompt(const job& j, const store::Shot& shot);

// ----- paid gateway steps: one collect-or-submit path for pictures and clips (collect.cpp) -----
// What one model is sent for a step.
struct paidRequest {
  std::string Model;  // catalogue identifier
  std::string Endpoint;
  nlohmann::json Body;
  bool KeyframeOnly = false;  // a clip's request without the cast's sheets
  bool Task = false;          // the video task service; else the queue
};
// What differs between the makers; the path itself is collectOrSubmit.
struct paidStep {
  std::string Key;     // the handle's key (job::pictureKey, job::clipKey)
  bool Video = false;  // the video lane, poll interval and result address; else the image ones
  // The request model id gets now on try n; Skip passes the model over (an error given
  // becomes the last failure), any other failure counts as a failed try.
  std::function<base::Try<paidRequest>(const std::string& id, int n, bool keyframeOnly)> Request;
  // Before each try of a model that was not passed over; may be empty.
  std::function<void(const std::string& id)> Attempting;
  // The made job's file from url, stored below the project's folder: its record, not booked.
  std::function<base::Result<store::Media>(const paidRequest& r, const std::string& url)> Download;
  // Books the stored result under Key: its ledger row and the result on the handle, at once.
  // An error when the booking was refused: the result is then not the step's.
  std::function<base::Error(const paidRequest& r, const store::Media& result)> Book;
  // After a try that failed before anything was made: Retry or Done; may turn keyframeOnly
  // on. Empty: Retry exactly when Retryable says so.
  std::function<base::Then(const std::string& id, const base::Error& err, bool& keyframeOnly)> Again;
  // The warning after a model's last failed try (its display name, the wrapped error).
  std::function<void(const std::string& name, const base::Error& err)> Warn;
  std::string NoModel;  // the error when no model could be tried
};
// The step's result: a booked result of an earlier run handed back; else its held job
// collected when the request is still the same; else the chain walked (two tries per model,
// one warning per failed model). A held job, just made or left by an earlier run, is
// dropped only when the gateway says it is gone; a made job whose file cannot be stored, a
// wait that failed any other way (failed polls, a lack of descriptors or memory) keeps its
// handle and fails the step without trying another model, so the next run collects it.
// A store that cannot say whether a job is held fails the step too: it never pays on a guess.
base::Result<store::Media> collectOrSubmit(const base::Token& tok, job& j, std::span<const std::string> chain,
                                           const paidStep& s);
// The result address of an accepted job, waited for (the picture's or the clip's).
base::Result<std::string> resultAddress(const base::Token& tok, job& j, const heldJob& h, bool video);

}  // namespace pipeline
