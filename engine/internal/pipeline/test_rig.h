#pragma once
// The engine's test rig: a real store in a temp folder, the hub over it, a gateway client
// (against the fake gateway when the test is live), the media kit and the engine itself,
// plus small record builders and log readers.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "events/events.h"
#include "media/media.h"
#include "media/test_clips.h"
#include "orvane/orvane.h"
#include "pipeline/engine.h"
#include "pipeline/stages.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/fake_gateway.h"
#include "testing/temp_dir.h"

namespace pipeline::testrig {

// Waits on a condition another thread makes true (a generous ceiling, never a timing check).
// Runs here may wait on ffmpeg, which a loaded two-core machine under the sanitizers slows to
// minutes, so the ceiling is wider than the default.
template <class Pred>
bool eventually(Pred pred) {
  return testkit::Eventually(pred, std::chrono::minutes(5));
}

inline catalog::Model model(std::string_view id) { return *catalog::Get(id); }

inline store::Media media(std::string path, std::string url = "") {
  store::Media m;
  m.Path = std::move(path);
  m.URL = std::move(url);
  return m;
}

// A real clip of one second, made once per test program: the fake gateway serves it for
// every video result, so downloaded clips pass the whole-video check. Empty without ffmpeg.
inline const std::string& sampleClip() {
  static const std::string bytes = [] {
    testkit::TempDir d;
    media::Kit k = media::New(d.Path().string());
    std::string path = (d.Path() / "sample.mp4").string();
    if (!k.HasFFmpeg()) return std::string();
    media::testfix::MakeClip(k, path, 1, 64, 112, 2, 12);
    return media::testfix::ReadFile(path);
  }();
  return bytes;
}

// A chat answered as the fake gateway does after d, with a blueprint the writer decodes
// (its formula "f").
inline testkit::Reply blueprintChat(std::chrono::milliseconds d) {
  testkit::Reply r;
  r.Builtin = true;
  r.Content = R"({"positioning":"p","audience":"a","core_hook":"h","formula":"f","originality":80})";
  return r.After(d);
}

struct RigOpts {
  bool live = false;  // start the fake gateway and give the shared client its key
  bool saas = false;
  std::function<void(config::Config&)> tune = {};
};

class Rig {
 public:
  testkit::TempDir dir;
  config::Config cfg;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<events::Hub> hub;
  std::unique_ptr<testkit::FakeGateway> gw;
  std::shared_ptr<orvane::Client> ai;
  std::shared_ptr<Engine> eng;

  explicit Rig(RigOpts o = {}) {
    cfg.DataDir = dir.Path().string();
    cfg.MockSpeed = 1000;  // simulated waits of a few milliseconds
    cfg.RPM = 0;
    cfg.Edition = o.saas ? "saas" : "client";
    if (o.live) {
      testkit::Options go;
      if (!sampleClip().empty()) go.VideoBytes = sampleClip();
      auto g = testkit::FakeGateway::Start(go);
      EXPECT_TRUE(g.has_value());
      gw = std::move(*g);
      cfg.BaseURL = gw->BaseURL();
      cfg.APIKey = "test-key";
    } else {
      cfg.BaseURL = "http://127.0.0.1:9/v1";
    }
    if (o.tune) o.tune(cfg);
    open();
  }

  // (Re)opens store, hub, client and engine over the same folder.
  void open() {
    eng.reset();
    hub.reset();
    st.reset();
    auto s = store::Store::Open(cfg.DataDir + "/kestrun.db");
    EXPECT_TRUE(s.has_value());
    st = std::shared_ptr<store::Store>(std::move(*s));
    hub = std::shared_ptr<events::Hub>(events::NewHub(*st));
    ai = orvane::New(cfg.BaseURL, cfg.APIKey);
    ai->SetRPM(0);
    ai->SetTimingForTesting({.Now = {}, .Sleep = [](const base::Token& t, base::Clock::duration) { return t.Err(); }});
    eng = New(cfg, st, hub, ai, media::New(cfg.DataDir));
  }

  store::Project project(std::function<void(store::Project&)> fn = {}) {
    store::Project p;
    p.ID = NewID("prj");
    p.Title = "测试剧";
    p.Aspect = "9:16";
    p.Tier = "standard";
    p.Style = "国漫厚涂";
    p.Status = "draft";
    if (fn) fn(p);
    auto out = st->PutProject(p);
    EXPECT_FALSE(out.err);
    return out.value;
  }
  store::Episode episode(const std::string& pid, int64_t num, std::function<void(store::Episode&)> fn = {}) {
    store::Episode e;
    e.ID = NewID("ep");
    e.ProjectID = pid;
    e.Num = num;
    e.Selected = true;
    e.Status = "planned";
    if (fn) fn(e);
    auto out = st->PutEpisode(e);
    EXPECT_FALSE(out.err);
    return out.value;
  }
  store::Shot shot(const store::Episode& ep, int64_t idx, std::function<void(store::Shot&)> fn = {}) {
    store::Shot s;
    s.ID = NewID("sh");
    s.ProjectID = ep.ProjectID;
    s.EpisodeID = ep.ID;
    s.Num = ep.Num;
    s.Idx = idx;
    s.Kind = "dialogue";
    s.Duration = 5;
    s.Status = "pending";
    if (fn) fn(s);
    auto out = st->PutShot(s);
    EXPECT_FALSE(out.err);
    return out.value;
  }
  store::Character character(const std::string& pid, const std::string& key, std::function<void(store::Character&)> fn = {}) {
    store::Character c;
    c.ID = NewID("chr");
    c.ProjectID = pid;
    c.Key = key;
    c.Name = "角色" + key;
    if (fn) fn(c);
    auto out = st->PutCharacter(c);
    EXPECT_FALSE(out.err);
    return out.value;
  }

  // The job of a run of the project, as launch would make it.
  std::shared_ptr<job> jobFor(const std::string& pid) {
    auto j = eng->newJobForTesting(pid);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().Message());
    return j ? *j : nullptr;
  }

  std::vector<store::LogEvent> logs(const std::string& pid) {
    auto ev = st->Events(pid, 500);
    return ev ? *ev : std::vector<store::LogEvent>{};
  }
  std::vector<std::string> messages(const std::string& pid, const std::string& level = "") {
    std::vector<std::string> out;
    for (const auto& e : logs(pid)) {
      if (level.empty() || e.Level == level) out.push_back(e.Message);
    }
    return out;
  }
  std::vector<store::Charge> charges(const std::string& pid) {
    auto c = st->Charges(pid, "", 1000);
    return c ? *c : std::vector<store::Charge>{};
  }
};

}  // namespace pipeline::testrig
