// While a run is registered for a project, every route that edits it or starts work on it
// answers 409 with the busy text and changes nothing.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/busy_routes.h"
#include "api/test_server.h"
#include "store/store.h"

namespace api {
namespace {

using apitest::Env;

TEST(Busy, EveryEditingRouteAnswers409WhileARunIsRegistered) {
  Env env;
  auto p = env.rig.project();
  auto e = env.rig.episode(p.ID, 1, [](store::Episode& x) { x.Status = "review"; });
  auto s1 = env.rig.shot(e, 1);
  auto s2 = env.rig.shot(e, 2);
  const auto cases = busytest::HeldOffCalls({p.ID, e.ID, s1.ID, s2.ID, {s2.ID, s1.ID}});
  for (std::string_view kind : {pipeline::kRunProject, pipeline::kRunShot}) {
    env.hold(p.ID, kind);
    auto before = env.rig.st->Snapshot(p.ID);
    ASSERT_TRUE(before.has_value());
    for (const auto& c : cases) {
      auto r = env.call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, 409) << kind << " " << c.method << " " << c.path << ": " << r.body;
      EXPECT_EQ(r.error(), "该项目正在运行，请先暂停") << kind << " " << c.method << " " << c.path;
    }
    auto after = env.rig.st->Snapshot(p.ID);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*base::json::Encode(*after), *base::json::Encode(*before)) << kind << ": nothing changed";
    env.rig.eng->Pause(p.ID);
  }
}

// The table above is the route table's: every route that writes under a project or a shot
// is held off by a run or named as left open, and every entry is a route.
TEST(Busy, TheHeldOffTableCoversEveryWriteUnderAProject) {
  Env env;
  std::set<std::pair<std::string, std::string>> routes;
  for (const auto& [method, pattern] : env.api->Handler().Routes()) routes.emplace(method, pattern);
  std::set<std::pair<std::string, std::string>> named;
  for (const auto& r : busytest::kHeldOff) named.emplace(r.method, r.pattern);
  for (const auto& r : busytest::kLeftOpen) named.emplace(r.method, r.pattern);
  for (const auto& [method, pattern] : routes) {
    if (busytest::WritesUnderAProject(method, pattern)) {
      EXPECT_TRUE(named.contains({method, pattern}))
          << method << " " << pattern << ": held off while a run is registered (api/busy_routes.h), or left open";
    }
  }
  for (const auto& r : named) EXPECT_TRUE(routes.contains(r)) << r.first << " " << r.second << " is no route";
}

// The project and episode edits hold off a run's registration from their check to their
// write: a start in between is refused, the edit lands, and a start after it goes ahead.
TEST(Busy, NoRunStartsBetweenAnAPIEditsCheckAndItsWrite) {
  Env env;
  auto p = env.rig.project();
  auto e = env.rig.episode(p.ID, 1, [](store::Episode& x) { x.Status = "review"; });
  struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"project", R"({"title":"改名"})"},
      {"episode", R"({"selected":true})"},
  };
  for (const auto& c : cases) {
    std::string path = "/api/projects/" + p.ID + (std::string_view(c.path) == "episode" ? "/episodes/" + e.ID : "");
    base::Error start;
    env.rig.eng->SetEditGateForTesting([&](std::string_view pid) {
      start = env.rig.eng->launch(std::string(pid), pipeline::kRunShot, "x",
                                  [](const base::Token&, pipeline::job&) { return base::Error{}; });
    });
    auto r = env.call("PATCH", path, c.body);
    env.rig.eng->SetEditGateForTesting({});
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_TRUE(base::Is(start, pipeline::ErrBusy)) << c.path << ": " << start.Message();
  }
  EXPECT_EQ(env.rig.st->Project(p.ID)->Title, "改名");
  EXPECT_TRUE(env.rig.st->Episode(e.ID)->Selected);
  EXPECT_FALSE(env.rig.eng->Admit(p.ID));
}

}  // namespace
}  // namespace api
