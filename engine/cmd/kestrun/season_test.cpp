// A mock season made over HTTP alone, and the same season surviving kills at random moments:
// each restart resumes it, and in the end it is done with nothing lost and nothing booked twice.

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/num.h"
#include "blackbox.h"
#include "testing/program.h"

namespace {

using testkit::Program;

// Slack for a loaded machine under the sanitizers, not a measurement: a season made in
// under a minute and a half in a full test run took over five at load 38 on eight cores.
// It stays below the test runner's limit of ten minutes, so a stuck season still fails
// here, with its log.
constexpr auto kSeasonCeiling = std::chrono::minutes(9);

// A small season: two short episodes, no previz stop, made as fast as mock mode allows.
const nlohmann::json kBrief = {{"title", "雨夜来信"}, {"brief", "一封迟到十年的信改变了两个人的命运"},
                               {"genre", "都市"},     {"episodes", 2},
                               {"ep_seconds", 20},     {"mode", "season"},
                               {"previz_gate", false}, {"concurrency", 2}};

std::unique_ptr<Program> start() {
  testkit::ProgramOptions o;
  o.Env["KR_MOCK_SPEED"] = "1000";
  auto p = Program::Start(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

nlohmann::json snapshot(Program& p, const std::string& id) { return blackbox::snapshot(p, id); }
nlohmann::json waitEnd(Program& p, const std::string& id) { return blackbox::waitEnd(p, id, kSeasonCeiling); }

// Rows of a query, each as its columns joined with "|".
using blackbox::rows;

// The shots that the mock writer's storyboards give this brief's two episodes.
constexpr size_t kSeasonShots = 10;

void expectDone(const nlohmann::json& snap) {
  EXPECT_EQ(snap["project"]["status"], "done") << snap["project"].dump();
  ASSERT_TRUE(snap["episodes"].is_array());
  EXPECT_EQ(snap["episodes"].size(), 2u);
  for (const auto& e : snap["episodes"]) {
    EXPECT_EQ(e["status"], "done") << e.dump();
    EXPECT_TRUE(e.contains("final")) << e.dump();
  }
  // Every design item is done with both pictures, and the storyboards are whole: kills leave
  // neither a half-stored storyboard nor an item whose status missed its last picture.
  for (const auto& [kind, a, b] : {std::tuple{"characters", "sheet", "lineart"}, {"scenes", "lineart", "concept"}}) {
    ASSERT_TRUE(snap[kind].is_array()) << kind;
    EXPECT_FALSE(snap[kind].empty()) << kind;
    for (const auto& r : snap[kind]) {
      EXPECT_EQ(r["status"], "done") << r.dump();
      EXPECT_TRUE(r.contains(a) && r.contains(b)) << r.dump();
    }
  }
  ASSERT_TRUE(snap["shots"].is_array());
  EXPECT_EQ(snap["shots"].size(), kSeasonShots);
  for (const auto& s : snap["shots"]) {
    if (s.value("disabled", false)) continue;
    EXPECT_EQ(s["status"], "done") << s.dump();
  }
}

// How far a season has got, learnt from the records its events carry: each record's parts
// (media, script, reports) and whether it is done. Stored work survives a kill and redone
// work adds nothing new, so the count only grows, across restarts too.
class Progress {
 public:
  // Takes in one event; true when it tells that the project's run is over.
  bool add(const nlohmann::json& ev) {
    if (!ev.is_object() || !ev.contains("project_id") || !ev["data"].is_object()) return false;
    record(ev["data"]);
    return ev["type"] == "project" && ev["data"].value("status", "") != "running";
  }
  // Takes in what a snapshot holds: the work that got stored after the last event seen.
  void addSnapshot(const nlohmann::json& snap) {
    if (snap["project"].is_object()) record(snap["project"]);
    for (const char* kind : {"characters", "scenes", "episodes", "shots"}) {
      if (!snap[kind].is_array()) continue;
      for (const auto& r : snap[kind]) record(r);
    }
  }
  size_t size() const { return facts_.size(); }

 private:
  void record(const nlohmann::json& d) {
    std::string id = d.value("id", "");
    for (const auto& [k, v] : d.items()) {
      if (v.is_object()) facts_.insert(id + "|" + k);
      if (k == "status" && v == "done") facts_.insert(id + "|done");
    }
  }

  std::set<std::string> facts_;
};

TEST(Season, MadeOverHTTPAlone) {
  auto p = start();
  ASSERT_TRUE(p);
  nlohmann::json brief = kBrief;
  brief["start"] = true;
  auto created = p->Do("POST", "/api/projects", brief.dump());
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->Status, 201) << created->Body;
  std::string id = nlohmann::json::parse(created->Body)["id"];
  auto snap = waitEnd(*p, id);
  expectDone(snap);
  // Every episode's video is served.
  for (const auto& e : snap["episodes"]) {
    auto r = p->Get("/media/" + e["final"]["path"].get<std::string>());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Header.Get("Content-Type"), "video/mp4");
  }
  auto ledger = p->JSON("GET", "/api/projects/" + id + "/ledger");
  ASSERT_TRUE(ledger.has_value()) << ledger.error().Message();
  EXPECT_GT((*ledger)["total_cny"].get<double>(), 0);
}

// A point below what this brief's season makes in Progress: its finished records alone
// hold 80 facts, and intermediate states add a few. The kill moments are spread below it;
// a season that made less would end before the last kill, and the test says so.
constexpr size_t kSeasonProgress = 70;
constexpr size_t kKills = 20;

TEST(Season, SurvivesKillsAtRandomMoments) {
  auto p = start();
  ASSERT_TRUE(p);
  nlohmann::json brief = kBrief;
  brief["start"] = false;
  auto created = p->JSON("POST", "/api/projects", brief.dump());
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  std::string id = (*created)["id"];

  // The moments: distinct points of the season's progress, in order.
  base::Rand rnd(base::HashFnv1a64("kestrun season kills"));
  std::set<size_t> at;
  while (at.size() < kKills) at.insert(1 + static_cast<size_t>(rnd.Intn(kSeasonProgress - 1)));

  // Identifiers of records seen at any moment: none may vanish.
  std::set<std::string> seen;
  auto note = [&](const nlohmann::json& snap) {
    for (const char* kind : {"characters", "scenes", "episodes", "shots"}) {
      if (snap[kind].is_array()) {
        for (const auto& r : snap[kind]) seen.insert(r["id"].get<std::string>());
      }
    }
  };
  Progress progress;
  size_t kills = 0;
  for (size_t moment : at) {
    auto stream = p->Stream("/api/stream?project=" + id);
    ASSERT_TRUE(stream->WaitEvents(1));
    auto run = p->Do("POST", "/api/projects/" + id + "/run");
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->Status, 202) << run->Body;
    bool ended = false;
    auto reached = stream->WaitEvent(
        [&](const nlohmann::json& e) {
          ended = progress.add(e);
          return ended || progress.size() >= moment;
        },
        kSeasonCeiling);
    ASSERT_TRUE(reached) << "no progress at " << progress.size() << "\n" << p->Stderr();
    ASSERT_FALSE(ended) << "the season ended at " << progress.size() << " before the kill at " << moment << ":\n"
                        << reached->dump();
    ASSERT_FALSE(p->Signal(SIGKILL));
    ASSERT_EQ(p->Wait(), 128 + SIGKILL);
    ++kills;
    ASSERT_FALSE(p->Restart()) << p->Stderr();
    auto snap = snapshot(*p, id);
    note(snap);
    progress.addSnapshot(snap);
    // The process goes on between the event that reached the moment and the kill; on a slow
    // machine it may finish the season there, and then nothing is left to interrupt.
    if (snap["project"]["status"] == "done") break;
  }
  EXPECT_GT(kills, 0u);

  auto run = p->Do("POST", "/api/projects/" + id + "/run");
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->Status, 202) << run->Body;
  auto snap = waitEnd(*p, id);
  expectDone(snap);
  std::set<std::string> now;
  for (const char* kind : {"characters", "scenes", "episodes", "shots"}) {
    for (const auto& r : snap[kind]) now.insert(r["id"].get<std::string>());
  }
  for (const auto& s : seen) EXPECT_TRUE(now.contains(s)) << s << " was lost";

  ASSERT_FALSE(p->Signal(SIGTERM));
  ASSERT_EQ(p->Wait(), 0);
  std::string db = p->DataDir() + "/kestrun.db";
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // No row written twice: two rows of one shot that only the key tells apart. (Rows of
  // design items name no item, so parallel ones in the same millisecond look alike.)
  auto twice = rows(db,
                    "SELECT count(*), project_id, episode_id, shot_id, kind, task, model, detail, ts "
                    "FROM charges WHERE shot_id != '' GROUP BY owner, project_id, episode_id, shot_id, kind, "
                    "task, model, units, unit, detail, cost, live, ts HAVING count(*) > 1");
  EXPECT_TRUE(twice.empty()) << fmt::format("{}", fmt::join(twice, "\n"));
}

}  // namespace
