// Every route against a second user's records: nothing of them is seen, changed or served.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/test_online.h"
#include "store/store.h"

namespace api {
namespace {

using testonline::Online;
using testonline::Reply;

// Gives one user a project, episode, shot, hit, ledger charge and media file, then sends a second
// user's requests at them and expects a 404 for each row of a table while the store stays as it
// was. The records go straight into the store and the data directory, so the routes under test
// play no part in the setup. A second test holds a run open and checks that the statistics show it
// to its owner alone.
struct Theirs {
  store::Project project;
  store::Episode episode;
  store::Shot shot;
  std::string hit;
  std::string media;  // "/media/projects/<id>/..."
};

// Lin's records, made straight in the store, with a file and a ledger row.
Theirs linRecords(Online& o) {
  Theirs t;
  // The owner id has to be the one the first user signs in with, or the owner's own requests would
  // be refused too.
  t.project = o.rig.project([](store::Project& p) { p.Owner = "10001"; });
  t.episode = o.rig.episode(t.project.ID, 1);
  t.shot = o.rig.shot(t.episode, 0);
  store::Hit h;
  h.ID = "hit_lin";
  h.Owner = "10001";
  h.Title = "林的爆款";
  EXPECT_FALSE(o.rig.st->PutHit(h).err);
  t.hit = h.ID;
  store::Charge c;
  c.Owner = "10001";
  // The project id ties the charge to the project, and it is what the ledger checks search for.
  c.ProjectID = t.project.ID;
  c.Kind = "llm";
  c.Model = "m";
  c.CostCNY = 1.5;
  EXPECT_FALSE(o.rig.st->AddCharge(c));
  // One relative path serves both the disk and the address. Project p1 gives
  // projects/p1/chars/a.png in the data directory and /media/projects/p1/chars/a.png as its
  // address.
  std::string rel = "projects/" + t.project.ID + "/chars/a.png";
  std::filesystem::create_directories((std::filesystem::path(o.rig.cfg.DataDir) / rel).parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // any request reads it.
  std::ofstream(std::filesystem::path(o.rig.cfg.DataDir) / rel) << "png";
  t.media = "/media/" + rel;
  return t;
}

TEST(Ownership, SecondUserSeesNothing) {
  Online o;
  std::string lin = o.SignIn(testonline::lin());
  std::string mo = o.SignIn(testonline::mo());
  Theirs t = linRecords(o);
  std::string p = "/api/projects/" + t.project.ID;
  std::string e = p + "/episodes/" + t.episode.ID;
  // A shot's address carries no project id, and its refusal speaks of the shot instead of the
  // project.
  std::string s = "/api/shots/" + t.shot.ID;

  // The owner reaches them (so the refusals below are about ownership, not broken routes).
  EXPECT_EQ(o.Get(p, lin).Status, 200);
  EXPECT_EQ(o.Get(t.media, lin).Status, 200);
  EXPECT_EQ(o.Get(p + "/ledger", lin).Status, 200);

  // The last media row goes through a parent folder and back. Its path is cleaned before the
  // project is taken from it, so it meets the same ownership check as the direct address.
  struct Case {
    std::string method, target;
    nlohmann::json body;
    std::string error;  // "" for the plain-text 404 of media
  } cases[] = {
      {"GET", p, nullptr, "未找到项目"},
      {"PATCH", p, {{"title", "x"}}, "未找到项目"},
      {"DELETE", p, nullptr, "未找到项目"},
      {"POST", p + "/run", nullptr, "未找到项目"},
      {"POST", p + "/pause", nullptr, "未找到项目"},
      {"POST", p + "/season", nullptr, "未找到项目"},
      {"GET", p + "/events", nullptr, "未找到项目"},
      {"GET", p + "/ledger", nullptr, "未找到项目"},
      {"PATCH", e, {{"title", "x"}}, "未找到项目"},
      {"POST", e + "/rerun", nullptr, "未找到项目"},
      {"POST", e + "/approve", nullptr, "未找到项目"},
      {"POST", e + "/shots", nullptr, "未找到项目"},
      {"PUT", e + "/order", {{"ids", {t.shot.ID}}}, "未找到项目"},
      {"PATCH", s, {{"prompt", "x"}}, "未找到镜头"},
      {"DELETE", s, nullptr, "未找到镜头"},
      {"POST", s + "/regenerate", nullptr, "未找到镜头"},
      {"DELETE", "/api/hits/" + t.hit, nullptr, "未找到"},
      {"GET", t.media, nullptr, ""},
      {"GET", "/media/projects/" + t.project.ID + "/../" + t.project.ID + "/chars/a.png", nullptr, ""},
  };
  for (const Case& c : cases) {
    Reply r = o.Send(c.method, c.target, c.body, mo);
    EXPECT_EQ(r.Status, 404) << c.method << " " << c.target << ": " << r.Body;
    // The media handler answers with the standard not-found page, not JSON, so the body itself is
    // compared.
    if (c.error.empty()) {
      EXPECT_TRUE(r.Body.starts_with("404 page not found")) << c.target;
    } else {
      EXPECT_EQ(r.Error(), c.error) << c.method << " " << c.target;
    }
  }
  // Nothing changed.
  EXPECT_EQ(o.rig.st->Project(t.project.ID)->Title, t.project.Title);
  // The table sent a DELETE for both the shot and the hit.
  EXPECT_TRUE(o.rig.st->Shot(t.shot.ID));
  EXPECT_TRUE(o.rig.st->Hit(t.hit));
  // The refused run requests must not have started anything in the engine either.
  EXPECT_FALSE(o.rig.eng->Running(t.project.ID));

  // Lists leave them out.
  for (const auto& j : o.Get("/api/projects", mo).JSON()) EXPECT_NE(j["id"], t.project.ID);
  // The loop above would also pass on an empty list; this shows that the project is listed for its
  // owner.
  EXPECT_EQ(o.Get("/api/projects", lin).JSON().size(), 1u);
  for (const auto& j : o.Get("/api/hits", mo).JSON()) EXPECT_NE(j["id"], t.hit);
  Reply ledger = o.Get("/api/ledger", mo);
  EXPECT_EQ(ledger.Status, 200);
  // Searching the raw body catches the project id in whatever field it might appear.
  EXPECT_EQ(ledger.Body.find(t.project.ID), std::string::npos) << ledger.Body;
  EXPECT_NE(o.Get("/api/ledger", lin).Body.find(t.project.ID), std::string::npos);
}

TEST(Ownership, StatisticsNarrowed) {
  Online o;
  std::string lin = o.SignIn(testonline::lin());
  std::string mo = o.SignIn(testonline::mo());
  Theirs t = linRecords(o);
  // A run of Lin's that holds until released.
  base::CancelSource release;
  ASSERT_FALSE(o.rig.eng->launch(t.project.ID, pipeline::kRunEpisode, t.episode.ID,
                                 [tok = release.token()](const base::Token& run, pipeline::job&) {
                                   std::mutex mu;
                                   std::condition_variable_any cv;
                                   std::unique_lock lk(mu);
                                   // Two things can end the wait: the engine cancelling the run,
                                   // or the test cancelling release, which the callback passes on.
                                   base::CancelSource both = base::WithCancel(run);
                                   auto cb = tok.OnCancel([&] { both.Cancel(); });
                                   // The condition is never true, so the run lasts until it is
                                   // cancelled.
                                   both.token().Wait(cv, lk, [] { return false; });
                                   return base::Error{};
                                 }));
  auto runsOf = [&](const std::string& cookie) { return o.Get("/api/stats", cookie).JSON()["runs"]; };
  EXPECT_EQ(runsOf(lin).size(), 1u);
  EXPECT_EQ(runsOf(mo).size(), 0u);
  // Set for the second user's id and read back with that user's cookie, so the statistics have to
  // apply the limit kept for the caller.
  ASSERT_FALSE(o.rig.eng->SetLaneLimitFor("u-mo", "llm", 3));
  nlohmann::json lanes = o.Get("/api/stats", mo).JSON()["lanes"];
  bool found = false;
  for (const auto& l : lanes) found = found || (l["key"] == "llm" && l["limit"] == 3);
  EXPECT_TRUE(found) << lanes.dump();

  release.Cancel();
  // The run ends on its own time after the cancel, so its end is polled for.
  EXPECT_TRUE(testkit::Eventually([&] { return !o.rig.eng->Running(t.project.ID); }));
}

}  // namespace
}  // namespace api
