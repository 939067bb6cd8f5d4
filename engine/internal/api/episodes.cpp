// Episode and shot endpoints: selection, reruns, previz approval and the storyboard edits.
// Thin by design: the engine validates, refuses work on a running project and starts runs.

#include <optional>
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/server.h"
#include "pipeline/edit.h"
#include "store/store.h"

namespace api {

namespace {

struct episodeBody {
  // An optional keeps an absent key apart from false. patchEpisode writes the flag only when it
  // holds a value, so {} or {"selected":null} leaves the stored selection as it was.
  std::optional<bool> Selected;
};
inline constexpr auto JsonFields(const episodeBody*) {
  using namespace base::json;
  return std::tuple{Field("selected", &episodeBody::Selected)};
}

struct rerunBody {
  // Empty when the body gives no stage; rerunEpisode then puts "script" in its place.
  std::string From;
};
inline constexpr auto JsonFields(const rerunBody*) {
  using namespace base::json;
  return std::tuple{Field("from", &rerunBody::From)};
}

// Read from the same body as a pipeline::ShotPatch, so neither of the two decodes may reject the
// keys that belong to the other.
struct insertBody {
  std::string After;
};
inline constexpr auto JsonFields(const insertBody*) {
  using namespace base::json;
  return std::tuple{Field("after", &insertBody::After)};
}

struct shotOrderBody {
  std::vector<std::string> IDs;
};
inline constexpr auto JsonFields(const shotOrderBody*) {
  using namespace base::json;
  return std::tuple{Field("ids", &shotOrderBody::IDs)};
}

struct retakeBody {
  std::string Stage;
  std::string Model;
  std::optional<std::vector<std::string>> Fixes;  // absent or null: keep the shot's codes
};
inline constexpr auto JsonFields(const retakeBody*) {
  using namespace base::json;
  return std::tuple{Field("stage", &retakeBody::Stage), Field("model", &retakeBody::Model),
                    Field("fixes", &retakeBody::Fixes)};
}

}  // namespace

net::Response Server::patchEpisode(net::Request& req, const base::Token&) const {
  std::string pid = req.Param("id");
  auto ep = st_->Episode(req.Param("eid"));
  // The episode is looked up by its own id alone, so its project must be compared with the one in
  // the path. Without that, an episode of another project could be edited here while the claim is
  // held on the wrong project.
  if (!ep || ep->ProjectID != pid) return writeErr(404, "未找到剧集");
  // Held until the write is done: no run starts in between.
  auto claim = eng_->ClaimEdit(pid);
  // Checked before the body is decoded: a running project answers 409 even when the body is
  // malformed.
  if (!claim) return replyErr(claim.error());
  episodeBody b;
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  auto out = st_->UpdateEpisode(ep->ID, [&](store::Episode& e) {
    // With nothing selected in the body the update still runs and the reply is the stored episode,
    // with 200.
    if (b.Selected) e.Selected = *b.Selected;
  });
  if (out.err) return replyErr(out.err);
  return writeJSON(200, out.value);
}

net::Response Server::rerunEpisode(net::Request& req, const base::Token&) const {
  rerunBody b;
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  // Only the empty stage is settled here. Any other text goes to the engine as it came, and its
  // refusal is answered through replyErr.
  if (b.From.empty()) b.From = "script";
  if (base::Error err = eng_->RerunEpisode(req.Param("id"), req.Param("eid"), b.From)) return replyErr(err);
  return writeOK(202);
}

net::Response Server::approvePreviz(net::Request& req, const base::Token&) const {
  if (base::Error err = eng_->ApprovePreviz(req.Param("id"), req.Param("eid"))) return replyErr(err);
  return writeOK(202);
}

net::Response Server::insertShot(net::Request& req, const base::Token&) const {
  insertBody b;
  pipeline::ShotPatch patch;
  // One body fills both structs: "after" gives the place and the patch gives the new shot's
  // fields. Both decodes must succeed before the engine is called, so a bad body inserts nothing.
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  if (base::Error err = decode(req.Body, patch)) return writeErr(400, err.Message());
  auto shot = eng_->InsertShot(req.Param("id"), req.Param("eid"), b.After, patch);
  if (!shot) return replyErr(shot.error());
  return writeJSON(201, *shot);
}

net::Response Server::reorderShots(net::Request& req, const base::Token&) const {
  shotOrderBody b;
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  if (base::Error err = eng_->ReorderShots(req.Param("id"), req.Param("eid"), b.IDs)) return replyErr(err);
  return writeOK();
}

net::Response Server::patchShot(net::Request& req, const base::Token&) const {
  pipeline::ShotPatch patch;
  if (base::Error err = decode(req.Body, patch)) return writeErr(400, err.Message());
  auto shot = eng_->UpdateShot(req.Param("id"), patch);
  if (!shot) return replyErr(shot.error());
  return writeJSON(200, *shot);
}

net::Response Server::deleteShot(net::Request& req, const base::Token&) const {
  if (base::Error err = eng_->DeleteShot(req.Param("id"))) return replyErr(err);
  return writeOK();
}

net::Response Server::regenerateShot(net::Request& req, const base::Token&) const {
  retakeBody b;
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  // An empty stage has two readings. {} has no fixes either and becomes "video"; {"fixes":[]} does
  // hold a list, though an empty one, so the stage stays empty for the engine to derive.
  if (b.Stage.empty()) {
    // With codes the engine derives the stage from them.
    if (!b.Fixes) b.Stage = "video";
  } else if (b.Stage != "lineart" && b.Stage != "keyframe" && b.Stage != "video") {
    // The comparison is exact, without trimming or folding case: "Video" and " video" are refused
    // here, before the engine is asked for anything.
    return writeErr(400, "stage 需为 lineart / keyframe / video");
  }
  if (base::Error err = eng_->RegenerateShot(req.Param("id"), b.Stage, b.Model, b.Fixes)) return replyErr(err);
  return writeOK(202);
}

}  // namespace api
