// Project endpoints over a real server: create rules, list rows, detail, edits, delete, run,
// pause, season, the log and the ledger, with the exact texts and key orders.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_online.h"
#include "api/test_server.h"
#include "store/store.h"

namespace api {
namespace {

using apitest::Env;
using apitest::keysOf;
using Keys = std::vector<std::string>;

// A stored draft project has no owner, blueprint, bible, cover, error or times of a run.
const Keys kDraftKeys = {"id",          "title",     "brief",       "genre",      "style",    "aspect",
                         "language",    "episodes",  "ep_seconds",  "mode",       "concurrency", "previz_gate",
                         "tier",        "formula_ids", "hit_ids",   "status",     "stage",    "progress",
                         "cost_cny",    "live",      "created_at",  "updated_at"};

// Takes its own copy of the keys, so the shared constant stays as it is. The new keys go at the
// end, because the tests compare the order too.
Keys with(Keys k, std::initializer_list<std::string> more) {
  k.insert(k.end(), more);
  return k;
}

// A create request without a body must succeed and store the defaults, and "{}" must give the same
// ones. The key list is compared in order, so a new field that is always written breaks this test.
TEST(Projects, CreateWithAnEmptyBodyStoresTheDefaults) {
  Env env;
  auto r = env.call("POST", "/api/projects");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = r.json();
  EXPECT_EQ(keysOf(j), kDraftKeys);
  EXPECT_TRUE(j["id"].get<std::string>().starts_with("prj_"));
  EXPECT_EQ(j["title"], "");
  EXPECT_EQ(j["episodes"], 10);
  EXPECT_EQ(j["ep_seconds"], 60);
  EXPECT_EQ(j["mode"], "test");
  EXPECT_EQ(j["concurrency"], 1);
  EXPECT_EQ(j["previz_gate"], true);
  // Keys at their default are left out of the record, so subtitles being on shows only as a
  // missing key.
  EXPECT_FALSE(j.contains("no_subtitles"));
  EXPECT_EQ(j["aspect"], "9:16");
  EXPECT_EQ(j["language"], "普通话");
  EXPECT_EQ(j["tier"], "standard");
  EXPECT_EQ(j["status"], "draft");
  // Unlike the flags, an empty hit list keeps its key and is written as null.
  EXPECT_TRUE(j["hit_ids"].is_null());
  EXPECT_FALSE(env.rig.eng->Running(j["id"].get<std::string>()));
  // The same as "{}".
  auto same = env.call("POST", "/api/projects", "{}").json();
  for (const char* k : {"episodes", "ep_seconds", "mode", "concurrency", "previz_gate", "aspect", "language", "tier"}) {
    EXPECT_EQ(same[k], j[k]) << k;
  }
}

// Sends one small body per rule and compares only the keys that the rule concerns.
TEST(Projects, CreateNormalisesTheBrief) {
  // A limit of 4 lies below the season's 10, so the cap shows in the cases.
  Env env({.tune = [](config::Config& c) { c.MaxConcurrency = 4; }});
  // The desktop's user has an empty owner, so the first hit is visible and the one of "u2" is not.
  // The last cases use both.
  for (auto [id, owner] : {std::pair{"f-one", ""}, std::pair{"hit_foreign", "u2"}}) {
    store::Hit h;
    h.ID = id;
    h.Owner = owner;
    h.Kind = "case";
    ASSERT_FALSE(env.rig.st->PutHit(h).err);
  }
  // In want, null means that the key must be missing from the reply. The one exception is hit_ids,
  // where null is the value itself.
  struct {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> want;
  } cases[] = {
      {"too many episodes", R"({"episodes":250})", {{"episodes", 100}}},
      {"negative episodes", R"({"episodes":-3})", {{"episodes", 1}, {"concurrency", 1}}},
      {"automatic count", R"({"auto_episodes":true,"episodes":7})", {{"episodes", 0}, {"auto_episodes", true}}},
      {"short episodes", R"({"ep_seconds":5})", {{"ep_seconds", 20}}},
      {"long episodes", R"({"ep_seconds":600})", {{"ep_seconds", 180}}},
      {"season caps concurrency at the count", R"({"mode":"season","episodes":3})",
       {{"mode", "season"}, {"concurrency", 3}, {"previz_gate", nullptr}}},
      {"season caps at the configured limit", R"({"mode":"season","episodes":12})", {{"concurrency", 4}}},
      {"given concurrency", R"({"concurrency":2,"episodes":12})", {{"concurrency", 2}}},
      {"capital season is a test", R"({"mode":"Season"})", {{"mode", "test"}}},
      {"gate off in a test", R"({"previz_gate":false})", {{"previz_gate", nullptr}}},
      {"gate on in a season", R"({"mode":"season","previz_gate":true})", {{"previz_gate", true}}},
      {"subtitles off", R"({"subtitles":false})", {{"no_subtitles", true}}},
      {"subtitles on", R"({"subtitles":true})", {{"no_subtitles", nullptr}}},
      {"square", R"({"aspect":"1:1"})", {{"aspect", "1:1"}}},
      {"unknown aspect", R"({"aspect":"4:3"})", {{"aspect", "9:16"}}},
      {"language cut to 20", R"({"language":"  )" + std::string(30, 'a') + R"(  "})",
       {{"language", std::string(20, 'a')}}},
      {"tier", R"({"tier":"premium"})", {{"tier", "premium"}}},
      {"unknown tier", R"({"tier":"gold"})", {{"tier", "standard"}}},
      {"trimmed texts", R"({"title":"  标题 ","brief":"\n简介\t"})", {{"title", "标题"}, {"brief", "简介"}}},
      {"visible hits kept with repeats", R"({"hit_ids":["f-one","nope","hit_foreign","f-one"]})",
       {{"hit_ids", nlohmann::ordered_json::array({"f-one", "f-one"})}}},
      {"no visible hit", R"({"hit_ids":["nope"]})", {{"hit_ids", nullptr}}},
  };
  for (const auto& c : cases) {
    auto r = env.call("POST", "/api/projects", c.body);
    ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
    auto j = r.json();
    for (const auto& [key, want] : c.want) {
      // The check must not use j[key] for a missing key, since that would add it to the object as
      // null.
      if (want.is_null() && key != "hit_ids") {
        EXPECT_FALSE(j.contains(key)) << c.name << ": " << key;
      } else {
        EXPECT_EQ(j[key], want) << c.name << ": " << key;
      }
    }
  }
}

// With "start" the request creates the project and begins a run in one step.
TEST(Projects, CreateAndStart) {
  Env env;
  auto r = env.call("POST", "/api/projects", R"({"title":"开跑","start":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = r.json()["id"];
  // The run works on its own threads, so the status is polled instead of read once.
  EXPECT_TRUE(pipeline::testrig::eventually([&] { return env.rig.st->Project(id)->Status != "draft"; }));
  // Stops the run, so that it doesn't go on while the test's environment is taken down.
  env.rig.eng->Pause(id);
}

// One project with records below it, a bare one and one of another owner. This checks the counts,
// the choice of thumbnails, the order of the rows and the running flag.
TEST(Projects, ListRowsCarryCountsThumbsAndRunning) {
  Env env;
  auto p = env.rig.project();
  auto e1 = env.rig.episode(p.ID, 1, [](store::Episode& e) { e.Status = "done"; });
  env.rig.episode(p.ID, 2, [](store::Episode& e) { e.Status = "review"; });
  // Done but not selected: it counts in the total and in neither of the other two, which gives 3,
  // 2 and 2.
  env.rig.episode(p.ID, 3, [](store::Episode& e) { e.Selected = false; e.Status = "done"; });
  env.rig.shot(e1, 1, [](store::Shot& s) { s.Keyframe = pipeline::testrig::media("projects/p/k1.png"); });
  env.rig.shot(e1, 2);
  env.rig.shot(e1, 3, [](store::Shot& s) { s.Keyframe = pipeline::testrig::media("", "http://x"); });  // path empty, still taken
  env.rig.character(p.ID, "a", [](store::Character& c) { c.Sheet = pipeline::testrig::media("projects/p/a.png"); });
  env.rig.character(p.ID, "b", [](store::Character& c) { c.Sheet = pipeline::testrig::media("projects/p/b.png"); });
  // The list stops at four pictures. The two keyframes come first, then the sheets of a and b, so
  // this third sheet has no place left.
  env.rig.character(p.ID, "c", [](store::Character& c) { c.Sheet = pipeline::testrig::media("projects/p/c.png"); });
  auto bare = env.rig.project();
  auto foreign = env.rig.project([](store::Project& q) { q.Owner = "someone"; });
  // Registers a run for the project without doing any work, which is enough for the running flag.
  env.hold(p.ID);

  auto r = env.get("/api/projects");
  ASSERT_EQ(r.status, 200);
  auto list = r.json();
  ASSERT_EQ(list.size(), 2u) << "a project with an owner is not the desktop's";
  // Newest first.
  EXPECT_EQ(list[0]["id"], bare.ID);
  EXPECT_EQ(list[0]["thumbs"], nlohmann::ordered_json::array());
  EXPECT_EQ(list[0]["running"], false);
  auto row = list[1];
  EXPECT_EQ(row["id"], p.ID);
  // The expected keys are taken from the stored record's own encoding, so a new project field
  // doesn't break this test. Only the five added keys are fixed.
  Keys stored = keysOf(nlohmann::ordered_json::parse(*base::json::Encode(*env.rig.st->Project(p.ID))));
  EXPECT_EQ(keysOf(row), with(stored, {"episodes_total", "episodes_selected", "episodes_done", "thumbs", "running"}));
  EXPECT_EQ(row["episodes_total"], 3);
  EXPECT_EQ(row["episodes_selected"], 2);
  EXPECT_EQ(row["episodes_done"], 2);
  EXPECT_EQ(row["thumbs"], nlohmann::ordered_json::array({"projects/p/k1.png", "", "projects/p/a.png",
                                                           "projects/p/b.png"}));
  EXPECT_EQ(row["running"], true);
  (void)foreign;
}

// The list row as read from the store's full lists, the plain way: every episode, every shot
// in list order, every character in list order.
nlohmann::ordered_json rowFromLists(store::Store& st, const store::Project& p, bool running) {
  auto row = nlohmann::ordered_json::parse(*base::json::Encode(p));
  int64_t total = 0, selected = 0, done = 0;
  for (const auto& e : st.Episodes(p.ID)) {
    ++total;
    // A bool adds 0 or 1, so this counts the selected episodes. The next line counts those that
    // are also done or in review.
    selected += e.Selected;
    done += e.Selected && (e.Status == "done" || e.Status == "review");
  }
  auto thumbs = nlohmann::ordered_json::array();
  // Keyframes come before character sheets, and the limit of four covers both together. A picture
  // with an empty path still takes a place.
  for (const auto& s : st.ProjectShots(p.ID)) {
    if (s.Keyframe && thumbs.size() < 4) thumbs.push_back(s.Keyframe->Path);
  }
  for (const auto& c : st.Characters(p.ID)) {
    if (c.Sheet && thumbs.size() < 4) thumbs.push_back(c.Sheet->Path);
  }
  row["episodes_total"] = total;
  row["episodes_selected"] = selected;
  row["episodes_done"] = done;
  row["thumbs"] = thumbs;
  row["running"] = running;
  return row;
}

// Each case builds one project and may change it after a first read; the row must be the one
// the full lists give, with the thumbnails named, right after every change.
TEST(Projects, ListRowsFollowTheRecordsBelowThem) {
  using pipeline::testrig::media;
  using Thumbs = std::vector<std::string>;
  // One case: build the records, compare the thumbnails, then change something and compare again.
  // A case without a change ends after the first read.
  struct Case {
    const char* name;
    std::function<void(Env&, const store::Project&)> build;
    Thumbs thumbs;
    std::function<void(Env&, const store::Project&)> change;  // then read again
    Thumbs after;
  };
  // Returns an edit that sets a shot's keyframe, usable both for creating a shot and for updating
  // one.
  auto kf = [](std::string path) { return [path](store::Shot& s) { s.Keyframe = media(path); }; };
  // Shots of the episode at the given places, each with a picture named "<num>-<idx>".
  auto pictured = [&](Env& env, const store::Episode& e, std::initializer_list<int64_t> places) {
    for (int64_t idx : places) {
      env.rig.shot(e, idx, kf("projects/x/" + std::to_string(e.Num) + "-" + std::to_string(idx) + ".png"));
    }
  };
  auto sheet = [](int64_t tag, std::string path) {
    // An empty path leaves the character without a sheet. The tag decides its place among the
    // characters.
    return [tag, path](store::Character& c) {
      c.Tag = tag;
      if (!path.empty()) c.Sheet = media(path);
    };
  };
  // Finds a shot by its episode number and its place, since the ids are made when the records are
  // created.
  auto shotID = [](Env& env, const store::Project& p, int64_t num, int64_t idx) {
    for (const auto& s : env.rig.st->ProjectShots(p.ID)) {
      if (s.Num == num && s.Idx == idx) return s.ID;
    }
    // Marks the test as failed and returns an empty id, because a lambda that returns a value
    // can't use ASSERT.
    ADD_FAILURE() << "no shot " << num << "/" << idx;
    return std::string();
  };
  std::vector<Case> cases = {
      {"nothing below it", [](Env&, const store::Project&) {}, {}, {}, {}},
      {"episodes counted, no pictures",
       [](Env& env, const store::Project& p) {
         env.rig.episode(p.ID, 1, [](store::Episode& e) { e.Status = "done"; });
         env.rig.episode(p.ID, 2, [](store::Episode& e) { e.Status = "review"; });
         env.rig.episode(p.ID, 3, [](store::Episode& e) { e.Status = "running"; });
         env.rig.episode(p.ID, 4, [](store::Episode& e) { e.Selected = false; e.Status = "done"; });
       },
       {},
       [](Env& env, const store::Project& p) {
         // Turns the running and the unselected episode into selected, done ones, so the counts go
         // from 4, 3 and 2 to 4, 4 and 4.
         for (const auto& e : env.rig.st->Episodes(p.ID)) {
           (void)env.rig.st->UpdateEpisode(e.ID, [](store::Episode& x) { x.Status = "done"; x.Selected = true; });
         }
       },
       {}},
      {"shots with and without pictures, then sheets",
       [&](Env& env, const store::Project& p) {
         auto e = env.rig.episode(p.ID, 1);
         env.rig.shot(e, 3, kf("projects/x/s3.png"));
         env.rig.shot(e, 1);
         // Has a picture with a URL but no path. It gives the empty first entry, ahead of shot 3,
         // while shot 1 has no picture yet.
         env.rig.shot(e, 2, [](store::Shot& s) { s.Keyframe = media("", "http://x/only-url"); });
         env.rig.character(p.ID, "b", sheet(2, "projects/x/b.png"));
         env.rig.character(p.ID, "n", sheet(1, ""));
         env.rig.character(p.ID, "c", sheet(3, "projects/x/c.png"));
         // Created last but with the lowest tag, so it is the first sheet in the list. The
         // character with tag 1 has no sheet and is passed over.
         env.rig.character(p.ID, "a", sheet(0, "projects/x/a.png"));
       },
       {"", "projects/x/s3.png", "projects/x/a.png", "projects/x/b.png"},
       [&](Env& env, const store::Project& p) {
         (void)env.rig.st->UpdateShot(shotID(env, p, 1, 1), kf("projects/x/s1.png"));
       },
       {"projects/x/s1.png", "", "projects/x/s3.png", "projects/x/a.png"}},
      {"more than four shots with pictures, across episodes",
       [&](Env& env, const store::Project& p) {
         // Episode 2 is created before episode 1, and the shots are added out of order. The list
         // must follow episode number and place, not the order of creation.
         auto e2 = env.rig.episode(p.ID, 2);
         auto e1 = env.rig.episode(p.ID, 1);
         pictured(env, e2, {5, 2, 4});
         pictured(env, e1, {3, 1, 2});
         env.rig.character(p.ID, "a", sheet(1, "projects/x/a.png"));
       },
       {"projects/x/1-1.png", "projects/x/1-2.png", "projects/x/1-3.png", "projects/x/2-2.png"},
       [&](Env& env, const store::Project& p) {
         // A shot that moves ahead of the others and one that loses its picture.
         (void)env.rig.st->UpdateShot(shotID(env, p, 2, 5), [](store::Shot& s) { s.Num = 1; s.Idx = 0; });
         (void)env.rig.st->UpdateShot(shotID(env, p, 1, 2), [](store::Shot& s) { s.Keyframe.reset(); });
       },
       {"projects/x/2-5.png", "projects/x/1-1.png", "projects/x/1-3.png", "projects/x/2-2.png"}},
      {"more than four sheets",
       [&](Env& env, const store::Project& p) {
         // The tags are given out of order; the first four by tag must be chosen, whatever the
         // order of creation.
         for (int64_t tag : {6, 2, 5, 1, 4, 3}) {
           env.rig.character(p.ID, "k" + std::to_string(tag), sheet(tag, "projects/x/c" + std::to_string(tag) + ".png"));
         }
       },
       {"projects/x/c1.png", "projects/x/c2.png", "projects/x/c3.png", "projects/x/c4.png"},
       [&](Env& env, const store::Project& p) {
         // A single keyframe goes ahead of the sheets and pushes the fourth one out.
         auto e = env.rig.episode(p.ID, 1);
         env.rig.shot(e, 1, kf("projects/x/s1.png"));
       },
       {"projects/x/s1.png", "projects/x/c1.png", "projects/x/c2.png", "projects/x/c3.png"}},
      {"deleted shots leave the list",
       [&](Env& env, const store::Project& p) {
         auto e1 = env.rig.episode(p.ID, 1);
         auto e2 = env.rig.episode(p.ID, 2);
         pictured(env, e1, {1, 2, 3});
         pictured(env, e2, {1, 2});
       },
       {"projects/x/1-1.png", "projects/x/1-2.png", "projects/x/1-3.png", "projects/x/2-1.png"},
       [&](Env& env, const store::Project& p) {
         // Removes one shot by itself and then the shots of episode 2 together. Of the five
         // pictures, 1-1 and 1-3 remain.
         ASSERT_FALSE(env.rig.st->DeleteShot(shotID(env, p, 1, 2)));
         auto eps = env.rig.st->Episodes(p.ID);
         ASSERT_EQ(eps.size(), 2u);
         ASSERT_FALSE(env.rig.st->DeleteShots(eps[1].ID));
       },
       {"projects/x/1-1.png", "projects/x/1-3.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto p = env.rig.project();
    auto other = env.rig.project();  // its records must not count for p
    auto oe = env.rig.episode(other.ID, 1);
    env.rig.shot(oe, 0, kf("projects/other/s.png"));
    c.build(env, p);
    auto check = [&](const Thumbs& want) {
      auto list = env.get("/api/projects").json();
      ASSERT_EQ(list.size(), 2u);
      // The row is looked up by id, so the check doesn't depend on how the two projects are
      // sorted.
      auto row = list[0]["id"] == p.ID ? list[0] : list[1];
      // The whole row is compared with a plain build from the records. The named thumbnails are
      // checked as well, so a mistake shared by both ways of building would still show.
      EXPECT_EQ(row, rowFromLists(*env.rig.st, *env.rig.st->Project(p.ID), false));
      EXPECT_EQ(row["thumbs"], nlohmann::ordered_json(want));
    };
    // This first read also makes the server keep the row. Without it, the read after the change
    // couldn't show a stale one.
    check(c.thumbs);
    if (!c.change) continue;
    c.change(env, p);
    check(c.after);
  }
}

// The list as a plain per-request build writes it: the owner's projects newest first, each
// its stored JSON with the row's keys added at its end, read from the store's full lists.
std::string listFromLists(store::Store& st, pipeline::Engine& eng, std::string_view owner = "") {
  std::string out = "[";
  for (const auto& p : st.Projects()) {
    if (p.Owner != owner) continue;
    int64_t total = 0, selected = 0, done = 0;
    for (const auto& e : st.Episodes(p.ID)) {
      ++total;
      selected += e.Selected;
      done += e.Selected && (e.Status == "done" || e.Status == "review");
    }
    std::vector<std::string> thumbs;
    for (const auto& s : st.ProjectShots(p.ID)) {
      if (s.Keyframe && thumbs.size() < 4) thumbs.push_back(s.Keyframe->Path);
    }
    for (const auto& c : st.Characters(p.ID)) {
      if (c.Sheet && thumbs.size() < 4) thumbs.push_back(c.Sheet->Path);
    }
    std::string row = *base::json::Encode(p);
    // Drops the closing brace of the project's JSON so that the row's keys can follow inside the
    // same object.
    row.pop_back();
    row += ",\"episodes_total\":" + std::to_string(total) + ",\"episodes_selected\":" + std::to_string(selected) +
           ",\"episodes_done\":" + std::to_string(done) + ",\"thumbs\":" + *base::json::Encode(thumbs) +
           ",\"running\":" + (eng.Running(p.ID) ? "true" : "false") + "}";
    // A size above 1 means that a row already follows the opening bracket.
    if (out.size() > 1) out += ',';
    out += row;
  }
  return out + "]\n";
}

// The list's bytes are kept between requests; after every change below them, over the API
// or by a run, the next request sends what a build from the records gives, byte for byte.
TEST(Projects, ListBytesFollowEveryChange) {
  using pipeline::testrig::media;
  Env env;
  // Compares the reply with a build from the records, then reads again. Calling it after each step
  // makes sure that there is a kept list which the next change has to replace.
  auto same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    auto r = env.get("/api/projects");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, listFromLists(*env.rig.st, *env.rig.eng));
    EXPECT_EQ(env.get("/api/projects").body, r.body) << "a second read, the same bytes";
  };
  same("empty");
  // Another owner's project exists from the start and must not show up in any of the lists below.
  env.rig.project([](store::Project& q) { q.Owner = "someone"; });
  // The markup characters in the title check that both ways of building escape text alike, as the
  // comparison is by bytes.
  auto made = env.call("POST", "/api/projects", R"({"title":"<一>&","episodes":3})");
  ASSERT_EQ(made.status, 201);
  std::string id = made.json()["id"];
  same("created");
  auto bare = env.call("POST", "/api/projects", R"({"title":"二"})");
  ASSERT_EQ(bare.status, 201);
  same("another");
  ASSERT_EQ(env.call("PATCH", "/api/projects/" + id, R"({"title":"改"})").status, 200);
  same("edited");

  // A run's progress, as its stages write it.
  auto e1 = env.rig.episode(id, 1);
  same("an episode");
  auto sh = env.rig.shot(e1, 1);
  same("a shot");
  (void)env.rig.st->UpdateShot(sh.ID, [](store::Shot& s) { s.Keyframe = media("projects/x/k1.png"); });
  same("its keyframe");
  env.rig.character(id, "a", [](store::Character& c) { c.Sheet = media("projects/x/a.png"); });
  same("a sheet");
  (void)env.rig.st->UpdateEpisode(e1.ID, [](store::Episode& e) { e.Status = "done"; });
  same("the episode done");
  (void)env.rig.st->UpdateProject(id, [](store::Project& p) { p.Progress = 40; p.Stage = "episodes"; });
  same("the project's progress");
  // Only the run state changes here and no record does, so a list kept by the records alone would
  // still say false.
  env.hold(id);
  same("registered");
  env.rig.eng->Pause(id);
  same("paused");
  ASSERT_EQ(env.call("POST", "/api/projects/" + id + "/run").status, 202);
  // The run is stopped before comparing; otherwise it could write between the request and the
  // build from the records.
  env.rig.eng->Pause(id);
  same("run and paused");

  ASSERT_FALSE(env.rig.st->DeleteShot(sh.ID));
  same("the shot deleted");
  ASSERT_EQ(env.call("DELETE", "/api/projects/" + id).status, 200);
  same("deleted");
  ASSERT_EQ(env.call("DELETE", "/api/projects/" + bare.json()["id"].get<std::string>()).status, 200);
  same("one with nothing below it deleted");
  // Only the other owner's project is left, and the list is an empty array and not null.
  EXPECT_EQ(env.get("/api/projects").body, "[]\n");
}

// Lists made while writes land are never kept as newer than they are: once the writes
// stop, the next list is the records' own.
TEST(Projects, ListsRacedByWritesEndCurrent) {
  // Three readers keep asking for the list while 200 title changes are written. If a list were
  // kept as newer than the records it was made from, the last read would return an old title.
  Env env;
  auto p = env.rig.project();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // Each thread has a client of its own, so the requests really overlap.
      net::Client c(Env::noProxy());
      while (!stop) (void)c.Get({}, env.url("/api/projects"));
    });
  }
  for (int i = 0; i < 200; ++i) {
    (void)env.rig.st->UpdateProject(p.ID, [i](store::Project& q) { q.Title = "t" + std::to_string(i); });
  }
  stop = true;
  // The readers are joined before the final read, so no request that is still under way can change
  // what is kept.
  for (auto& t : readers) t.join();
  EXPECT_EQ(env.get("/api/projects").body, listFromLists(*env.rig.st, *env.rig.eng));
}

// Online, each user's list is kept apart: a change to one user's project changes that
// user's bytes alone.
TEST(Projects, EachOwnerHasAListOfItsOwn) {
  testonline::Online o;
  std::string lin = o.SignIn(testonline::lin());
  std::string mo = o.SignIn(testonline::mo());
  auto mine = o.Send("POST", "/api/projects", {{"title", "林的"}}, lin);
  ASSERT_EQ(mine.Status, 201) << mine.Body;
  ASSERT_EQ(o.Send("POST", "/api/projects", {{"title", "莫的"}}, mo).Status, 201);
  // Each user's list is compared with a build limited to that owner, so a project that slips into
  // the other list is noticed.
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(o.Get("/api/projects", lin).Body, listFromLists(*o.rig.st, *o.rig.eng, testonline::lin().ID));
    EXPECT_EQ(o.Get("/api/projects", mo).Body, listFromLists(*o.rig.st, *o.rig.eng, testonline::mo().ID));
  };
  check("created");
  // Taken before the edit, to show that the other user's reply stays the same byte for byte.
  std::string before = o.Get("/api/projects", mo).Body;
  std::string id = mine.JSON()["id"];
  ASSERT_EQ(o.Send("PATCH", "/api/projects/" + id, {{"title", "林改"}}, lin).Status, 200);
  check("one edited");
  EXPECT_EQ(o.Get("/api/projects", mo).Body, before);
  EXPECT_NE(o.Get("/api/projects", lin).Body.find("林改"), std::string::npos);
}

// The detail reply is the stored snapshot with the run's keys at its end. The key lists are
// compared in order, for an idle and for a running project.
TEST(Projects, DetailIsTheSnapshotWithTheRun) {
  Env env;
  auto p = env.rig.project();
  auto e = env.rig.episode(p.ID, 1);
  env.rig.shot(e, 1);
  auto r = env.get("/api/projects/" + p.ID);
  ASSERT_EQ(r.status, 200);
  // An idle project has "running" as its last key, without run_kind or run_target.
  EXPECT_EQ(keysOf(r.json()), (Keys{"project", "characters", "scenes", "episodes", "shots", "running"}));
  EXPECT_EQ(r.json()["characters"], nlohmann::ordered_json::array());
  EXPECT_EQ(r.json()["shots"].size(), 1u);
  EXPECT_EQ(keysOf(r.json()["shots"][0]),
            (Keys{"id", "project_id", "episode_id", "num", "idx", "scene_key", "kind", "characters", "camera",
                  "composition", "action", "dialogue", "speaker", "emotion", "duration", "lineart_prompt",
                  "color_prompt", "video_prompt", "stage", "status", "attempts", "cost_cny", "created_at",
                  "updated_at"}));
  env.rig.character(p.ID, "a");
  EXPECT_EQ(keysOf(env.get("/api/projects/" + p.ID).json()["characters"][0]),
            (Keys{"id", "project_id", "key", "name", "role", "gender", "age", "personality", "motivation", "secret",
                  "appearance", "voice", "tag", "status", "created_at", "updated_at"}));

  // From here on a run is registered, and its kind and target appear after "running".
  env.hold(p.ID);
  auto busy = env.get("/api/projects/" + p.ID).json();
  EXPECT_EQ(keysOf(busy), (Keys{"project", "characters", "scenes", "episodes", "shots", "running", "run_kind",
                                "run_target"}));
  EXPECT_EQ(busy["running"], true);
  EXPECT_EQ(busy["run_kind"], "project");
  EXPECT_EQ(busy["run_target"], p.ID);

  auto foreign = env.rig.project([](store::Project& q) { q.Owner = "u1"; });
  // A project of someone else answers just like one that doesn't exist, so the reply doesn't tell
  // which ids are in use.
  for (const std::string& id : {std::string("prj_missing"), foreign.ID}) {
    auto miss = env.get("/api/projects/" + id);
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.body, "{\"error\":\"未找到项目\"}\n");
  }
}

// The cases are sent one after another to the same project and build on each other: the null case
// expects the title and the gate that earlier cases set. Reordering them changes the expected
// values.
TEST(Projects, PatchAppliesTheEditRules) {
  // The limit of 5 is above the project's 3 episodes, so the case that sends 9 and gets 5 shows
  // that the count plays no part in an edit.
  Env env({.tune = [](config::Config& c) { c.MaxConcurrency = 5; }});
  auto p = env.rig.project([](store::Project& q) {
    q.Mode = "test";
    q.Concurrency = 1;
    q.Episodes = 3;
    q.Language = "普通话";
  });
  struct {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> want;
  } cases[] = {
      {"empty body changes nothing", "", {{"mode", "test"}, {"concurrency", 1}}},
      {"texts trimmed", R"({"title":" 新名 ","genre":"都市"})", {{"title", "新名"}, {"genre", "都市"}}},
      {"unknown mode ignored", R"({"mode":"Season"})", {{"mode", "test"}}},
      {"season", R"({"mode":"season"})", {{"mode", "season"}}},
      {"concurrency capped by the limit, not the count", R"({"concurrency":9})", {{"concurrency", 5}}},
      {"zero concurrency is one", R"({"concurrency":0})", {{"concurrency", 1}}},
      {"blank language", R"({"language":"  "})", {{"language", "普通话"}}},
      {"tier", R"({"tier":"x"})", {{"tier", "standard"}}},
      {"subtitles off", R"({"subtitles":false})", {{"no_subtitles", true}}},
      {"gate", R"({"previz_gate":true})", {{"previz_gate", true}}},
      {"null keeps the field", R"({"title":null,"previz_gate":null})", {{"title", "新名"}, {"previz_gate", true}}},
      {"fixed after creation", R"({"episodes":50,"aspect":"16:9"})", {{"episodes", 3}, {"aspect", "9:16"}}},
  };
  for (const auto& c : cases) {
    auto r = env.call("PATCH", "/api/projects/" + p.ID, c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto j = r.json();
    EXPECT_EQ(j["id"], p.ID);
    for (const auto& [key, want] : c.want) EXPECT_EQ(j[key], want) << c.name << ": " << key;
  }
  // A number sent as text is an error, not converted. Only the start of the message is compared,
  // as the rest describes the details.
  auto bad = env.call("PATCH", "/api/projects/" + p.ID, R"({"concurrency":"2"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.error().starts_with("请求体格式错误: ")) << bad.body;
}

// Deleting must take the records, the folder and a registered run with it, while the rest of the
// data folder stays.
TEST(Projects, DeleteRemovesRecordsAndFolder) {
  Env env;
  auto p = env.rig.project();
  auto e = env.rig.episode(p.ID, 1);
  env.rig.shot(e, 1);
  auto folder = std::filesystem::path(env.rig.cfg.DataDir) / "projects" / p.ID;
  // A nested folder with a file in it, so that removing only an empty folder wouldn't pass.
  std::filesystem::create_directories(folder / "ep01");
  { std::ofstream(folder / "ep01" / "clip.mp4") << "x"; }
  // The project counts as running when the delete arrives: a delete ends the run itself instead of
  // answering busy.
  env.hold(p.ID);

  auto r = env.call("DELETE", "/api/projects/" + p.ID);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(env.rig.eng->Running(p.ID));
  EXPECT_FALSE(env.rig.st->Project(p.ID));
  EXPECT_TRUE(env.rig.st->Episodes(p.ID).empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The database lies next to the projects folder and must survive, so the removal has to stay
  // within the project's own folder.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(env.rig.cfg.DataDir) / "kestrun.db"));
  EXPECT_EQ(env.call("DELETE", "/api/projects/" + p.ID).status, 404);
}

// A delete racing requests that would start work on the project: once DELETE answers,
// nothing of the project is left in any table, its folder or the ledger summaries, and
// every racing request answered as for a busy or a missing project, never 202.
TEST(Projects, DeleteRacingRunsLeavesNothingBehind) {
  // While the file named here exists, the mock's model calls wait. Each round creates it to keep
  // the first run busy and removes it once the requests are done.
  Env env({.tune = [](config::Config& c) { c.MockHold = c.DataDir + "/hold"; }});
  const std::string hold = env.rig.cfg.MockHold;
  constexpr int kRounds = 50;
  constexpr int kRacers = 5;
  int leftBehind = 0;  // rounds that left something of the deleted project
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    { std::ofstream(hold) << ""; }  // the project's own run waits in its first model call
    auto made = env.call("POST", "/api/projects", R"({"title":"删除竞速","start":true})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = made.json()["id"];

    // Five racers and one delete make six arrivals. Nobody goes on before the last one is there,
    // so the requests start as close together as possible.
    std::latch go(kRacers + 1);
    // Each thread writes only its own element, and the values are read after the joins, so no lock
    // is needed.
    std::vector<int> racers(kRacers);
    int deleted = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        racers[i] = env.call("POST", "/api/projects/" + id + "/run").status;
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      deleted = env.call("DELETE", "/api/projects/" + id).status;
    });
    for (auto& t : threads) t.join();
    std::filesystem::remove(hold);
    // A run that slipped through would go on now; it is waited for before looking.
    ASSERT_TRUE(pipeline::testrig::eventually([&] { return !env.rig.eng->Running(id); }));

    EXPECT_EQ(deleted, 200);
    // 409 while the first run or the delete holds the project, 404 once it is gone. A 202 would
    // mean that a run started on a project being deleted.
    for (int status : racers) EXPECT_TRUE(status == 404 || status == 409) << status;
    size_t left = 0;
    // Each leftover adds at least 1, over records, log, charges, ledger summary and folder, so a
    // single comparison with 0 covers them all.
    left += env.rig.st->Project(id).has_value();
    left += env.rig.st->Characters(id).size() + env.rig.st->Scenes(id).size();
    left += env.rig.st->Episodes(id).size() + env.rig.st->ProjectShots(id).size();
    left += env.rig.logs(id).size() + env.rig.charges(id).size();
    // The summary is read across all projects and searched for the id, since a total kept apart
    // from the charges could outlive them.
    auto scopes = env.rig.st->ChargeSummary("", "", "project");
    ASSERT_TRUE(scopes.has_value());
    for (const auto& g : *scopes) left += g.Key == id;
    left += std::filesystem::exists(std::filesystem::path(env.rig.cfg.DataDir) / "projects" / id);
    EXPECT_EQ(left, 0u) << "records, log, ledger or folder of the deleted project";
    leftBehind += left > 0;
  }
  // Prints the number of rounds that left something behind; the checks above decide whether the
  // test passes.
  std::printf("[figures] delete racing %d runs: %d of %d rounds left something behind\n", kRacers, leftBehind,
              kRounds);
  std::fflush(stdout);
}

// Takes one project through busy, paused and season, then checks how the season's concurrency is
// chosen for small projects and for a given number.
TEST(Projects, RunPauseAndSeason) {
  Env env({.tune = [](config::Config& c) { c.MaxConcurrency = 8; }});
  auto p = env.rig.project([](store::Project& q) {
    q.Episodes = 12;
    q.Mode = "test";
  });
  auto e1 = env.rig.episode(p.ID, 1);
  auto e2 = env.rig.episode(p.ID, 2, [](store::Episode& e) { e.Selected = false; });

  env.hold(p.ID);
  auto busy = env.call("POST", "/api/projects/" + p.ID + "/run");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "该项目正在运行，请先暂停");
  // The body is broken on purpose: a 409 instead of a 400 shows which check comes first.
  auto season = env.call("POST", "/api/projects/" + p.ID + "/season", "{");
  EXPECT_EQ(season.status, 409) << "admission comes before the body";
  auto pause = env.call("POST", "/api/projects/" + p.ID + "/pause");
  EXPECT_EQ(pause.status, 200);
  EXPECT_EQ(pause.body, "{\"ok\":true}\n");
  EXPECT_FALSE(env.rig.eng->Running(p.ID));
  EXPECT_EQ(env.call("POST", "/api/projects/" + p.ID + "/pause").status, 200) << "also when nothing runs";

  auto s = env.call("POST", "/api/projects/" + p.ID + "/season");
  EXPECT_EQ(s.status, 202) << s.body;
  EXPECT_EQ(s.body, "{\"ok\":true,\"concurrency\":8}\n") << "10 for 12 episodes, then the limit";
  // The season starts a real run. It is paused before the stored values are read.
  env.rig.eng->Pause(p.ID);
  EXPECT_EQ(env.rig.st->Project(p.ID)->Mode, "season");
  EXPECT_EQ(env.rig.st->Project(p.ID)->Concurrency, 8);
  // This episode was created unselected, and the season request has to select it.
  EXPECT_TRUE(env.rig.st->Episode(e2.ID)->Selected);
  (void)e1;

  auto few = env.rig.project([](store::Project& q) { q.Episodes = 3; });
  // With 3 episodes the season takes 3 and not 10, so the limit of 8 isn't reached.
  EXPECT_EQ(env.call("POST", "/api/projects/" + few.ID + "/season").body, "{\"ok\":true,\"concurrency\":3}\n");
  env.rig.eng->Pause(few.ID);
  auto given = env.rig.project([](store::Project& q) { q.Episodes = 3; });
  // A given number wins over the episode count.
  EXPECT_EQ(env.call("POST", "/api/projects/" + given.ID + "/season", R"({"concurrency":2})").body,
            "{\"ok\":true,\"concurrency\":2}\n");
  env.rig.eng->Pause(given.ID);

  auto run = env.call("POST", "/api/projects/" + few.ID + "/run");
  EXPECT_EQ(run.status, 202);
  EXPECT_EQ(run.body, "{\"ok\":true}\n");
  env.rig.eng->Pause(few.ID);
}

// 205 lines are written, five more than the default of 200, so a reply without a limit has to
// leave out the oldest ones.
TEST(Projects, EventsListTheLogWithALimit) {
  Env env;
  auto p = env.rig.project();
  EXPECT_EQ(env.get("/api/projects/" + p.ID + "/events").body, "[]\n");
  for (int i = 0; i < 205; ++i) env.rig.hub->Log(p.ID, "info", "test", fmt::format("第{}行", i));
  struct {
    const char* query;
    size_t want;
  } cases[] = {{"", 200}, {"?limit=3", 3}, {"?limit=abc", 200}, {"?limit=0", 200}, {"?limit=501", 200},
               {"?limit=%2B5", 5}};
  for (const auto& c : cases) {
    auto r = env.get("/api/projects/" + p.ID + "/events" + c.query);
    ASSERT_EQ(r.status, 200);
    auto j = r.json();
    ASSERT_EQ(j.size(), c.want) << c.query;
    // The lines are numbered from 0, so the last of 205 is 204. A limit keeps the newest lines but
    // still lists them from old to new.
    EXPECT_EQ(j.back()["message"], "第204行") << c.query << ": oldest first, ending at the latest";
  }
  EXPECT_EQ(keysOf(env.get("/api/projects/" + p.ID + "/events?limit=1").json()[0]),
            (Keys{"seq", "project_id", "ts", "level", "topic", "message"}));
}

// Checks the empty ledger as exact text, then the groups and totals for one project and for all of
// them.
TEST(Projects, LedgerGroupsAndTotals) {
  Env env;
  auto p = env.rig.project();
  auto q = env.rig.project();
  auto empty = env.get("/api/projects/" + p.ID + "/ledger");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(keysOf(empty.json()), (Keys{"rates", "by_model", "by_task", "by_scope", "recent", "total_cny"}));
  // Without charges the groups are empty arrays and not null, and the total is written as 0.
  EXPECT_EQ(empty.body,
            R"({"rates":{"cny_per_usd":7.2,"markup":1.3},"by_model":[],"by_task":[],"by_scope":[],"recent":[],)"
            R"("total_cny":0})"
            "\n");

  auto add = [&](const std::string& pid, std::string model, double cost) {
    store::Charge c;
    c.ProjectID = pid;
    c.EpisodeID = "ep_1";
    c.Kind = "llm";
    c.Task = "script";
    c.Model = std::move(model);
    c.Units = 1;
    c.Unit = "call";
    c.CostCNY = cost;
    ASSERT_FALSE(env.rig.st->AddCharge(c));
  };
  // Two charges of 0.333 make 0.666, which is shown as 0.67. Rounding each one first would give
  // 0.66.
  add(p.ID, "m1", 0.333);
  add(p.ID, "m2", 0.333);
  add(q.ID, "m1", 1);
  // The limit of 1 shortens only the recent list; both models still appear in the groups and count
  // in the total.
  auto one = env.get("/api/projects/" + p.ID + "/ledger?limit=1").json();
  EXPECT_EQ(one["by_model"].size(), 2u);
  EXPECT_EQ(one["by_scope"][0]["key"], "ep_1");
  EXPECT_EQ(one["recent"].size(), 1u);
  EXPECT_EQ(one["total_cny"], 0.67);
  auto all = env.get("/api/ledger").json();
  EXPECT_EQ(all["recent"].size(), 3u);
  EXPECT_EQ(all["by_scope"].size(), 2u) << "grouped by project without one";
  // The three charges add up to 1.666, shown as 1.67.
  EXPECT_EQ(all["total_cny"], 1.67);
  EXPECT_EQ(env.get("/api/projects/prj_nope/ledger").body, "{\"error\":\"未找到项目\"}\n");
}

}  // namespace
}  // namespace api
