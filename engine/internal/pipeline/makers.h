#pragma once
// The makers of a run's pictures, clips and episode videos. Each is an interface with a
// live version (the gateway's models; cuts with their loudness evened out) and a mock one
// (simulated waits and placeholder art), chosen once per run as the writer is. They keep
// no state of their own: what they make is stored, booked and logged through the run's
// job. Not for use outside the pipeline folder.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "store/records.h"

namespace pipeline {

class job;

// One picture request of a run.
struct imageReq {
  std::string Prompt;
  std::vector<std::optional<store::Media>> Refs;  // in prompt order; empty ones are skipped
  std::string Aspect;
  std::string Dir;   // below the project's folder
  std::string Name;  // without extension
  std::string EpisodeID;
  std::string ShotID;
  bool HQ = false;
  std::function<std::string()> Mock;  // the placeholder picture (SVG)
};

// A generated clip and the model that made it.
struct clipResult {
  store::Media Media;
  std::string Model;
};

// A finished episode video: paths relative to the data directory.
struct assembled {
  std::string Final;
  std::string Subs;  // empty without cues or when the file could not be written
  double Duration = 0;
};

class PictureMaker {
 public:
  virtual ~PictureMaker() = default;
  // The picture of req from the first model of chain (the role's routed models, never
  // empty) that makes one, stored below the project's folder and booked.
  virtual base::Result<store::Media> Make(const base::Token& tok, job& j, std::string_view role,
                                          std::vector<std::string> chain, const imageReq& req) const = 0;
};

class ClipMaker {
 public:
  virtual ~ClipMaker() = default;
  // The shot's clip from the first model of chain that makes one, stored and booked.
  virtual base::Result<clipResult> Make(const base::Token& tok, job& j, std::span<const std::string> chain,
                                        const store::Shot& shot, const store::Project& p) const = 0;
};

class Assembler {
 public:
  virtual ~Assembler() = default;
  // Standardises, checks and joins the ready shots' clips, writes the SubRip file and burns
  // in subtitles, label and metadata. The working folder is gone on every way out.
  virtual base::Result<assembled> Assemble(const base::Token& tok, job& j, std::span<const store::Shot> shots,
                                           const store::Episode& ep) const = 0;
};

// The three makers of one run.
struct Makers {
  std::shared_ptr<const PictureMaker> Pictures;
  std::shared_ptr<const ClipMaker> Clips;
  std::shared_ptr<const Assembler> Assembly;
};

// Makers keep no state, so one of each version serves every run.
template <class Maker, class Live, class Mock>
std::shared_ptr<const Maker> chooseMaker(bool live) {
  static const std::shared_ptr<const Maker> kLive = std::make_shared<const Live>();
  static const std::shared_ptr<const Maker> kMock = std::make_shared<const Mock>();
  return live ? kLive : kMock;
}

std::shared_ptr<const PictureMaker> NewPictureMaker(bool live);
std::shared_ptr<const ClipMaker> NewClipMaker(bool live);
std::shared_ptr<const Assembler> NewAssembler(bool live);
inline Makers MakersFor(bool live) { return {NewPictureMaker(live), NewClipMaker(live), NewAssembler(live)}; }

}  // namespace pipeline
