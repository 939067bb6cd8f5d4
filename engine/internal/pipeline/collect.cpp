// The one path of a paid picture or clip: the job an earlier run left for this very request
// is collected; otherwise the routed models are tried in turn, each accepted job held
// before any wait. A job the gateway made is fetched again when its download fails and is
// never replaced by another paid job.

#include <algorithm>

#include "base/fallback.h"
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

// Submits the request and holds the accepted job under key before any wait.
base::Result<heldJob> submit(const base::Token& tok, job& j, const std::string& key, const paidRequest& r) {
  heldJob h;
  h.Model = r.Model;
  h.KeyframeOnly = r.KeyframeOnly;
  h.RequestHash = requestHash(r.Endpoint, r.Body);
  if (r.Task) {
    h.Task = TRY(j.ai->SeedanceSubmit(tok, r.Body));
    j.holdJob(key, h.RequestHash, taskHandle(r.Model, r.KeyframeOnly, h.Task));
    return h;
  }
  h.Fal = TRY(j.ai->FalSubmit(tok, r.Endpoint, r.Body));
  if (!h.Fal.Inline) j.holdJob(key, h.RequestHash, falHandle(r.Model, r.KeyframeOnly, h.Fal));
  return h;
}

}  // namespace

base::Result<std::string> resultAddress(const base::Token& tok, job& j, const heldJob& h, bool video) {
  if (!h.Task.empty()) return TRY(j.ai->SeedanceWait(tok, h.Task, kVideoPoll)).VideoURL;
  nlohmann::json doc = TRY(j.ai->FalWait(tok, h.Fal, video ? kVideoPoll : kImagePoll));
  std::string url = video ? orvane::VideoURL(doc) : orvane::ImageURL(doc);
  if (url.empty()) return base::Fail(base::New(video ? "未返回视频地址" : "未返回图片地址"));
  return url;
}

base::Result<store::Media> collectOrSubmit(const base::Token& tok, job& j, std::span<const std::string> chain,
                                           const paidStep& s) {
  Lane& slot = *(s.Video ? j.lanes.Video : j.lanes.Image);
  // The result address of a job, asked in a slot of the step's lane.
  auto address = [&](const heldJob& h) -> base::Result<std::string> {
    std::string url;
    TRY(slot.Run(tok, [&]() -> base::Error {
      url = TRY(resultAddress(tok, j, h, s.Video));
      return {};
    }));
    return url;
  };
  // A made job's file, outside the slot. A failed download is tried once more: from the
  // same address, or from the address the job gives again when that one has gone.
  auto fetch = [&](const heldJob& h, const paidRequest& r, std::string url) -> base::Result<store::Media> {
    auto got = s.Store(r, url);
    if (got || tok.Done()) return got;
    base::Logf("[jobs] {}: {}; fetching it again", s.Key, got.error());
    if (addressGone(got.error())) url = TRY(address(h));
    return s.Store(r, url);
  };

  // A job of an earlier run for this very request is collected, not paid for again.
  if (auto held = j.takeHeld(s.Key)) {
    std::optional<paidRequest> now;
    if (std::ranges::find(chain, held->Model) != chain.end()) {
      base::Try<paidRequest> r = s.Request(held->Model, 0, held->KeyframeOnly);
      if (r.Out && requestHash(r.Out->Endpoint, r.Out->Body) == held->RequestHash) now = std::move(*r.Out);
    }
    if (now && held->Booked) return *held->Booked;
    if (now) {
      auto url = address(*held);
      if (url) {
        auto got = fetch(*held, *now, *url);
        if (got) return got;
        if (tok.Done()) return base::Fail(tok.Err());
        // Made and paid for, but not stored here: the handle stays for the next run, which
        // downloads it again instead of paying again.
        return base::Fail(base::Wrap(got.error(), "{}：{}", displayName(held->Model)));
      }
      if (tok.Done()) return base::Fail(tok.Err());
      base::Logf("[jobs] {}: {}", s.Key, url.error());
    }
    j.dropJob(s.Key);
  }

  base::Fallback<std::string, store::Media> walk;
  walk.Tries = kTries;
  bool made = false;  // the gateway made the result: a failure after that is ours, not the model's
  bool keyframeOnly = false;
  walk.Attempt = [&](const std::string& id, int n) -> base::Try<store::Media> {
    using Try = base::Try<store::Media>;
    if (n == 0) keyframeOnly = false;
    base::Try<paidRequest> r = s.Request(id, n, keyframeOnly);
    if (!r.Out && r.Next == base::Then::Skip) return Try::Skip(r.Out.error());
    if (s.Attempting) s.Attempting(id);
    auto got = [&]() -> base::Result<store::Media> {
      if (!r.Out) return base::Fail(r.Out.error());
      heldJob h;
      std::string url;
      TRY(slot.Run(tok, [&]() -> base::Error {
        h = TRY(submit(tok, j, s.Key, *r.Out));
        url = TRY(resultAddress(tok, j, h, s.Video));
        return {};
      }));
      made = true;
      return fetch(h, *r.Out, url);
    }();
    if (got) return Try{std::move(got), base::Then::Retry};
    if (tok.Done()) return Try::Fail(tok.Err(), base::Then::Done);
    base::Error err = base::Wrap(got.error(), "{}：{}", displayName(id));
    // Its handle stays, so the next run collects this result instead of paying for another.
    if (made) return Try::Fail(std::move(err), base::Then::Done);
    j.dropJob(s.Key);
    base::Then next = s.Again ? s.Again(id, got.error(), keyframeOnly)
                              : orvane::Retryable(got.error()) ? base::Then::Retry : base::Then::Done;
    return Try::Fail(std::move(err), next);
  };
  walk.Failed = [&](const std::string& id, base::Error& err) {
    if (tok.Done()) {
      err = tok.Err();  // a cancelled run stops at once, without a warning
      return base::After::Stop;
    }
    if (made) return base::After::Stop;
    s.Warn(displayName(id), err);
    return base::After::Next;
  };
  walk.RanOut = [&](base::Error last) { return last ? last : base::New(s.NoModel); };
  return walk.Run(chain);
}

}  // namespace pipeline
