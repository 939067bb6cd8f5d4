#pragma once
// A writer for engine tests: the seeded mock writer with hooks that run before each call
// (to fail it, or hold it until the run is cancelled), edit its replies, and a journal of
// the calls in the order they began and ended.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipeline/job.h"
#include "pipeline/test_rig.h"
#include "script/mock.h"

namespace pipeline::testrig {

class TestWriter final : public script::Writer {
 public:
  // Runs before each call: op is "blueprint", "bible", "outline", "script", "doctor",
  // "revise" or "storyboard"; num the episode's number (0 before the outline). An error
  // fails the call (with no tokens spent).
  std::function<base::Error(const base::Token&, const std::string& op, int64_t num)> before;
  std::function<void(script::BibleOutput&)> bible;
  std::function<void(std::vector<script::EpisodePlan>&)> outline;
  // The overall score of a review of episode num after rev revisions.
  std::function<int64_t(int64_t num, int64_t rev, int64_t mock)> score;

  // "begin op num" and "end op num" entries.
  std::vector<std::string> journal() const {
    std::lock_guard g(mu_);
    return journal_;
  }
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& e : journal()) n += e.starts_with("begin " + op + " ") ? 1 : 0;
    return n;
  }

  script::Reply<store::Hit> AnalyzeHit(const base::Token& tok, const std::string& text) const override {
    return mock_.AnalyzeHit(tok, text);
  }
  script::Reply<script::BibleOutput> Bible(const base::Token& tok, const script::Ctx& ctx) const override {
    return call("bible", 0, tok, [&] {
      auto r = mock_.Bible(tok, ctx);
      if (bible && !r.err) bible(r.value);
      return r;
    });
  }
  script::Reply<store::Blueprint> Blueprint(const base::Token& tok, const script::Ctx& ctx) const override {
    return call("blueprint", 0, tok, [&] { return mock_.Blueprint(tok, ctx); });
  }
  script::Reply<store::DoctorReport> Doctor(const base::Token& tok, const script::Ctx& ctx, const store::Episode& ep,
                                            const store::Script& s) const override {
    return call("doctor", ep.Num, tok, [&] {
      auto r = mock_.Doctor(tok, ctx, ep, s);
      if (score && !r.err) r.value.Overall = score(ep.Num, ep.Revisions, r.value.Overall);
      return r;
    });
  }
  script::Reply<store::Script> Episode(const base::Token& tok, const script::Ctx& ctx,
                                       const store::Episode& ep) const override {
    return call("script", ep.Num, tok, [&] { return mock_.Episode(tok, ctx, ep); });
  }
  script::Reply<std::vector<script::EpisodePlan>> Outline(const base::Token& tok,
                                                          const script::Ctx& ctx) const override {
    return call("outline", 0, tok, [&] {
      auto r = mock_.Outline(tok, ctx);
      if (outline && !r.err) outline(r.value);
      return r;
    });
  }
  script::Reply<store::Script> Revise(const base::Token& tok, const script::Ctx& ctx, const store::Episode& ep,
                                      const store::Script& s, const store::DoctorReport& rep) const override {
    return call("revise", ep.Num, tok, [&] { return mock_.Revise(tok, ctx, ep, s, rep); });
  }
  script::Reply<std::vector<script::ShotPlan>> Storyboard(const base::Token& tok, const script::Ctx& ctx,
                                                          const store::Episode& ep,
                                                          const store::Script& s) const override {
    return call("storyboard", ep.Num, tok, [&] { return mock_.Storyboard(tok, ctx, ep, s); });
  }

 private:
  template <class Fn>
  auto call(const std::string& op, int64_t num, const base::Token& tok, Fn fn) const -> decltype(fn()) {
    note(fmt::format("begin {} {}", op, num));
    decltype(fn()) r;
    if (base::Error err = before ? before(tok, op, num) : base::Error{}) {
      r.err = err;
    } else {
      r = fn();
    }
    note(fmt::format("end {} {}", op, num));
    return r;
  }
  void note(std::string s) const {
    std::lock_guard g(mu_);
    journal_.push_back(std::move(s));
  }

  script::MockWriter mock_{1000};
  mutable std::mutex mu_;
  mutable std::vector<std::string> journal_;
};

// A job of the project whose writer is w, made as a run would make it otherwise; a live
// one pays for its writer calls (it holds the store for them) whatever w is.
inline std::shared_ptr<job> jobWith(Rig& rig, const std::string& pid, std::shared_ptr<const script::Writer> w,
                                    std::function<void(catalog::Routing&)> tune = {}, bool live = false) {
  catalog::Routing route = rig.eng->RoutingFor("");
  if (tune) tune(route);
  return std::make_shared<job>(*rig.eng, pid, "", rig.ai, live, std::move(w), std::move(route),
                               rig.eng->LanesFor(""));
}

// Holds a writer call until the run's token fires, then fails it with the cancellation.
inline base::Error holdUntilCancelled(const base::Token& tok) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  tok.Wait(cv, lk, [] { return false; });
  return tok.Err();
}

}  // namespace pipeline::testrig
