// The one path of a paid picture or clip, in the order a step takes it:
//   collect   a job an earlier run left for this very request is fetched, never paid again;
//   submit    otherwise the routed models are tried in turn, and the job a model accepts is
//             held (its handle stored) before any wait: the one place a paid job is made;
//   wait      for the job's result address, in a slot of the step's lane;
//   download  the file, once more when that fails (from the address the job gives again
//             when the first one has gone);
//   book      one ledger row, in one transaction with the result kept on the handle, and the
//             costs added up (the closing engine keeps the store open for both, for a while).
// A held job is dropped only on the gateway's word (orvane::JobGone), or once its result is
// on its record. A step that stops for any other reason (a pause, failed polls, a file
// that cannot be stored) keeps it for the next run, and tries no other model.

#include <algorithm>

#include "base/fs.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "orvane/orvane.h"
#include "pipeline/stages.h"

namespace pipeline {

namespace {

constexpr int kTries = 2;

std::string displayName(const std::string& id) {
  auto m = catalog::Get(id);
  return m && !m->Name.empty() ? m->Name : id;
}

// A download refused with a client status: the address no longer serves the file (it
// expired or was removed), so the job is asked for its result again.
bool addressGone(const base::Error& err) {
  const auto* r = err.As<orvane::DownloadRefused>();
  return r && r->Status >= 400 && r->Status < 500;
}

// One try of a model.
struct tried {
  base::Result<store::Media> got;
  // A paid job stays held: the step stops without another try, and the next run collects
  // the job instead of paying for another.
  bool kept = false;
  // A failure of the engine's own, which every other model would meet too: a shortage of
  // descriptors or memory, a mark the store refused.
  bool local = false;
};

class paidPath {
 public:
  paidPath(const base::Token& tok, job& j, const paidStep& s)
      : tok_(tok), j_(j), s_(s), slot_(*(s.Video ? j.lanes.Video : j.lanes.Image)) {}

  // The job an earlier run left for this very request: its booked result, or its result
  // fetched and booked now. None when there is nothing to collect, and the step pays.
  base::Result<std::optional<store::Media>> collect(std::span<const std::string> chain) {
    std::optional<heldJob> held = TRY(j_.takeHeld(s_.Key));
    if (!held) return std::nullopt;
    std::optional<paidRequest> now = sameRequest(chain, *held);
    if (!now) {
      j_.dropJob(s_.Key);  // the step now asks for something else
      return std::nullopt;
    }
    if (held->Booked) return *held->Booked;
    auto url = addressInSlot(*held);
    if (!url) {
      if (tok_.Done()) return base::Fail(tok_.Err());
      if (!orvane::JobGone(url.error())) return base::Fail(stepFailure(held->Model, url.error()));
      base::Logf("[jobs] {}: {}", s_.Key, url.error());
      j_.dropJob(s_.Key);
      return std::nullopt;
    }
    auto got = downloadAndBook(*held, *now, *url);
    if (got) return *got;
    if (tok_.Done()) return base::Fail(tok_.Err());
    return base::Fail(stepFailure(held->Model, got.error()));
  }

  // The models in turn, at most two tries each, until one makes the result; one warning
  // after each model that was tried and failed.
  base::Result<store::Media> submitAlongChain(std::span<const std::string> chain) {
    base::Error last;
    for (const std::string& id : chain) {
      base::Error err;
      bool triedModel = false;
      bool keyframeOnly = false;
      for (int n = 0; n < kTries; ++n) {
        base::Try<paidRequest> r = s_.Request(id, n, keyframeOnly);
        if (!r.Out && r.Next == base::Then::Skip) {
          if (r.Out.error()) last = r.Out.error();
          break;
        }
        triedModel = true;
        if (s_.Attempting) s_.Attempting(id);
        tried t = r.Out ? tryModel(*r.Out) : tried{base::Fail(r.Out.error()), false, base::OutOfResources(r.Out.error())};
        if (t.got) return t.got;
        // A cancelled run, or a job the closing engine refused, stops at once without a warning.
        if (tok_.Done()) return base::Fail(tok_.Err());
        if (j_.closing().Done()) return base::Fail(refusedAtClose());
        if (t.kept || t.local) return base::Fail(stepFailure(id, t.got.error()));
        // A mark left by a request that got no reply stays until the next one replaces it.
        if (!markLeft_) j_.dropJob(s_.Key);
        err = base::Wrap(t.got.error(), "{}：{}", displayName(id));
        if (again(id, t.got.error(), keyframeOnly) != base::Then::Retry) break;
      }
      if (!triedModel) continue;
      s_.Warn(displayName(id), err);
      last = std::move(err);
    }
    return base::Fail(last ? last : base::New(s_.NoModel));
  }

 private:
  // The held job's request when the step would send it now (same model, still routed, and
  // the same body); none when the step now asks for something else.
  std::optional<paidRequest> sameRequest(std::span<const std::string> chain, const heldJob& held) const {
    if (std::ranges::find(chain, held.Model) == chain.end()) return std::nullopt;
    base::Try<paidRequest> r = s_.Request(held.Model, 0, held.KeyframeOnly);
    if (!r.Out || requestHash(r.Out->Endpoint, r.Out->Body) != held.RequestHash) return std::nullopt;
    return std::move(*r.Out);
  }

  // Submit and hold, then wait, in one slot of the lane; then download and book.
  tried tryModel(const paidRequest& r) {
    std::optional<heldJob> h;
    std::string url;
    base::Error err = slot_.Run(tok_, [&]() -> base::Error {
      h = TRY(submitAndHold(r));
      url = TRY(waitFor(*h));
      return {};
    });
    // Nothing was made. Nothing wrong with the model or the gateway either when the process
    // is short of descriptors or memory, or the store refused the mark.
    if (err && !h) return {base::Fail(err), false, markFailed_ || base::OutOfResources(err)};
    // The job is made: only the gateway's word that it is gone earns another try. A wait
    // cut short, or failed polls, say nothing of the job, so it stays held for the next run.
    if (err) return {base::Fail(err), tok_.Done() || base::OutOfResources(err) || !orvane::JobGone(err)};
    // Made and paid for: a file that cannot be stored keeps the handle.
    return {downloadAndBook(*h, r, url), true};
  }

  // The one place a paid job is made. It is refused unsent once the run is cancelled or the
  // engine has begun to close; once sent, its reply is awaited whatever the run does, and
  // the job it accepted is held before any wait (the closing engine keeps the store open for
  // that, for a while). A mark goes with it as it leaves, once its pacing slot is taken: a
  // reply that never comes (a time-out, a reset, the process ended first) leaves the mark,
  // and the step's next submission, or the next run, says the request may have been charged.
  base::Result<heldJob> submitAndHold(const paidRequest& r) {
    base::CancelSource gate = base::WithCancel(tok_);
    base::CancelCallback onClose = j_.closing().OnCancel([gate] { gate.Cancel(); });
    heldJob h;
    h.Model = r.Model;
    h.KeyframeOnly = r.KeyframeOnly;
    h.RequestHash = requestHash(r.Endpoint, r.Body);
    // The store stays open from before the send until the job is held.
    base::Error err = [&]() -> base::Error {
      Engine::StoreHold hold = TRY(j_.e.HoldStore(Engine::HoldFor::Send));
      if (gate.token().Done()) return gate.token().Err();
      bool left = false;
      auto leaving = [&]() -> base::Error {
        if (markLeft_) j_.warnUnanswered(s_.Key);
        if (base::Error err = j_.markSubmission(s_.Key, h.RequestHash)) {
          markFailed_ = true;
          return err;
        }
        left = true;
        return {};
      };
      base::Error sent = j_.unanswered(s_.Key, leaving, [&](const orvane::Client::OnSend& onSend) -> base::Error {
        if (r.Task) {
          h.Task = TRY(j_.ai->SeedanceSubmit(gate.token(), r.Body, onSend));
        } else {
          h.Fal = TRY(j_.ai->FalSubmit(gate.token(), r.Endpoint, r.Body, onSend));
        }
        return {};
      });
      if (!left) return sent;  // refused unsent: nothing to mark or hold
      markLeft_ = sent && orvane::Unanswered(sent);
      if (markLeft_) {
        // The gateway may have it: the mark stays.
      } else if (sent || h.Fal.Inline) {
        j_.dropJob(s_.Key);  // answered: no job to hold
      } else if (r.Task) {
        j_.holdJob(s_.Key, h.RequestHash, taskHandle(r.Model, r.KeyframeOnly, h.Task));
      } else {
        j_.holdJob(s_.Key, h.RequestHash, falHandle(r.Model, r.KeyframeOnly, h.Fal));
      }
      return sent;
    }();
    if (err && !tok_.Done() && j_.closing().Done() && base::IsCancellation(err)) {
      j_.stopForClose();
      return base::Fail(refusedAtClose());
    }
    if (err) return base::Fail(err);
    return h;
  }

  base::Result<std::string> waitFor(const heldJob& h) { return resultAddress(tok_, j_, h, s_.Video); }

  base::Result<std::string> addressInSlot(const heldJob& h) {
    std::string url;
    TRY(slot_.Run(tok_, [&]() -> base::Error {
      url = TRY(waitFor(h));
      return {};
    }));
    return url;
  }

  base::Result<store::Media> downloadAndBook(const heldJob& h, const paidRequest& r, std::string url) {
    store::Media got = TRY(downloadWithRetry(h, r, std::move(url)));
    Engine::StoreHold hold = TRY(j_.e.HoldStore(Engine::HoldFor::Write));
    TRY(s_.Book(r, got));
    return got;
  }

  // A made job's file, outside the slot. A failed download is tried once more: from the
  // same address, or from the address the job gives again when that one has gone.
  base::Result<store::Media> downloadWithRetry(const heldJob& h, const paidRequest& r, std::string url) {
    auto got = s_.Download(r, url);
    if (got || tok_.Done()) return got;
    base::Logf("[jobs] {}: {}; fetching it again", s_.Key, got.error());
    if (addressGone(got.error())) url = TRY(addressInSlot(h));
    return s_.Download(r, url);
  }

  // The step's failure, said as the model's (and as a shortage of the process's own when it is one).
  static base::Error stepFailure(const std::string& model, const base::Error& err) {
    return base::NoteResources(base::Wrap(err, "{}：{}", displayName(model)));
  }

  base::Then again(const std::string& id, const base::Error& err, bool& keyframeOnly) const {
    if (s_.Again) return s_.Again(id, err, keyframeOnly);
    return orvane::Retryable(err) ? base::Then::Retry : base::Then::Done;
  }

  const base::Token& tok_;
  job& j_;
  const paidStep& s_;
  Lane& slot_;
  bool markLeft_ = false;    // the last submission got no reply: its mark stays
  bool markFailed_ = false;  // the store refused the mark of the last submission
};

}  // namespace

base::Result<std::string> resultAddress(const base::Token& tok, job& j, const heldJob& h, bool video) {
  if (!h.Task.empty()) return TRY(j.ai->SeedanceWait(tok, h.Task, kVideoPoll)).VideoURL;
  nlohmann::json doc = TRY(j.ai->FalWait(tok, h.Fal, video ? kVideoPoll : kImagePoll));
  std::string url = video ? orvane::VideoURL(doc) : orvane::ImageURL(doc);
  if (url.empty()) {
    // Finished without a file: the job is over, as a failed one is.
    return base::Fail(base::Error::WithPayload(video ? "未返回视频地址" : "未返回图片地址", orvane::JobFailed{}));
  }
  return url;
}

base::Result<store::Media> collectOrSubmit(const base::Token& tok, job& j, std::span<const std::string> chain,
                                           const paidStep& s) {
  paidPath path(tok, j, s);
  std::optional<store::Media> collected = TRY(path.collect(chain));
  if (collected) return std::move(*collected);
  return path.submitAlongChain(chain);
}

}  // namespace pipeline
