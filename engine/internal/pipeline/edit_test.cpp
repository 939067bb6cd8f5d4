/*
 * Tests the shot patch on its own and then the engine's edits against a real store. The patch
 * tests decode JSON and run a table of cases through apply on one fixed shot. The edit tests build
 * a Board, an episode with known shots, call the engine, and compare the stored order with ids
 * remembered from the start. Failure paths are reached by starting a run that blocks edits, by a
 * gate that is called in the middle of an edit, and by database triggers that reject chosen
 * writes.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "pipeline/edit.h"
#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using testrig::Rig;
using Keys = std::vector<std::string>;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

store::Character character(std::string key) {
  store::Character c;
  c.Key = std::move(key);
  return c;
}
store::Scene scene(std::string key) {
  store::Scene s;
  s.Key = std::move(key);
  return s;
}

TEST(ShotPatch, DecodesAbsentNullAndPresentKeys) {
  // The unlisted key "other" is there to show that decoding ignores it instead of failing.
  auto p = base::json::Decode<ShotPatch>(
      R"({"camera": null, "dialogue": "", "characters": [], "duration": 7, "disabled": false, "other": 1})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_FALSE(p->Camera);  // null leaves the field alone, as absence does
  EXPECT_FALSE(p->Action);
  EXPECT_EQ(p->Dialogue, std::optional<std::string>(""));
  EXPECT_EQ(p->Characters, std::optional<Keys>(Keys{}));
  EXPECT_EQ(p->Duration, std::optional<int64_t>(7));
  EXPECT_EQ(p->Disabled, std::optional<bool>(false));
  // Disabled is present with the value false, and that still counts: changesCut asks whether a
  // field is given, not what it holds.
  EXPECT_TRUE(p->changesCut());
  EXPECT_FALSE(base::json::Decode<ShotPatch>(R"({"camera": "近景"})")->changesCut());
}

TEST(ShotPatch, AppliesInOrderWithClampsAndLimits) {
  const std::vector<store::Character> chars = {character("hero"), character("villain"), character("aunt")};
  const std::vector<store::Scene> scenes = {scene("roof"), scene("hall")};
  // An empty err means the patch must be accepted. Refused cases leave check empty, because apply
  // may stop with the shot half changed.
  struct Case {
    const char* name;
    ShotPatch patch;
    std::string err;
    std::function<void(const store::Shot&)> check;
  };
  const std::string dialogue130 = repeat("台", 130);
  // The first three cases carry more than one bad field and expect only the earliest error, which
  // pins the order scene, kind, speaker, transition.
  const std::vector<Case> cases = {
      {"unknown scene first", {.SceneKey = "moon", .Kind = "dance", .Speaker = "ghost"}, "未知场景 \"moon\"", {}},
      {"unknown kind", {.SceneKey = "hall", .Kind = "dance", .Speaker = "ghost"}, "未知镜头类型 \"dance\"", {}},
      {"unknown speaker", {.Speaker = "ghost", .Transition = "wipe"}, "未知角色 \"ghost\"", {}},
      {"bad transition", {.Transition = "wipe"}, "转场需为 cut 或 fade", {}},
      {"quoting", {.SceneKey = std::string("a\"\n\x01\xff")}, "未知场景 \"a\\\"\\n\\x01\\xff\"", {}},
      {"duration low", {.Duration = 1}, "", [](const store::Shot& s) { EXPECT_EQ(s.Duration, 2); }},
      {"duration high", {.Duration = 40}, "", [](const store::Shot& s) { EXPECT_EQ(s.Duration, 15); }},
      {"trims", {.TrimIn = 31.5, .TrimOut = 1.234}, "",
       [](const store::Shot& s) {
         EXPECT_EQ(s.TrimIn, 30);
         EXPECT_DOUBLE_EQ(s.TrimOut, 1.23);
       }},
      {"trims below zero and not a number", {.TrimIn = -2, .TrimOut = std::numeric_limits<double>::quiet_NaN()}, "",
       [](const store::Shot& s) {
         // Both end at 0 by different routes: -2 through the clamp, NaN through the test ahead of
         // it.
         EXPECT_EQ(s.TrimIn, 0);
         EXPECT_EQ(s.TrimOut, 0);
       }},
      {"trim rounds to hundredths", {.TrimIn = 2.675001, .TrimOut = 29.999}, "",
       [](const store::Shot& s) {
         // The input lies just above the half step, so the result does not hang on how a double
         // stores 2.675.
         EXPECT_DOUBLE_EQ(s.TrimIn, 2.68);
         // 29.999 is inside the range and reaches the upper bound only by rounding.
         EXPECT_EQ(s.TrimOut, 30);
       }},
      {"characters filtered once, speaker appended",
       {.Characters = Keys{"villain", "nobody", "villain", "hero"}, .Speaker = "aunt"}, "",
       [](const store::Shot& s) {
         // The unknown key and the second villain are dropped, then aunt is appended because the
         // speaker must be in the list.
         EXPECT_EQ(s.Characters.Items(), (Keys{"villain", "hero", "aunt"}));
         EXPECT_EQ(s.Speaker, "aunt");
       }},
      {"stored speaker joins a new list", {.Characters = Keys{"hero"}}, "",
       [](const store::Shot& s) { EXPECT_EQ(s.Characters.Items(), (Keys{"hero", "villain"})); }},
      {"empty speaker clears", {.Characters = Keys{}, .Speaker = ""}, "",
       [](const store::Shot& s) {
         EXPECT_EQ(s.Speaker, "");
         // An emptied list must still count as set, which keeps it apart from one that was never
         // given.
         EXPECT_TRUE(s.Characters.IsSet());
         EXPECT_TRUE(s.Characters.empty());
       }},
      {"texts trimmed and cut by code points",
       {.Camera = "  " + repeat("镜", 90) + "\n", .Dialogue = dialogue130, .Emotion = repeat("a", 41),
        .VideoPrompt = repeat("é", 1001)},
       "",
       [&](const store::Shot& s) {
         // Trimming has to come before the cut: if the two leading spaces counted towards the
         // limit, only 78 characters would be left.
         EXPECT_EQ(s.Camera, repeat("镜", 80));
         EXPECT_EQ(s.Dialogue, repeat("台", 120));
         EXPECT_EQ(s.Emotion, repeat("a", 40));
         // Each é takes two bytes, so a limit counted in bytes would keep only 500 of them.
         EXPECT_EQ(s.VideoPrompt, repeat("é", 1000));
         EXPECT_TRUE(base::utf8::Valid(s.VideoPrompt));
       }},
      {"every limit",
       {.Camera = repeat("字", 81), .Composition = repeat("字", 201), .Action = repeat("字", 301),
        .Continuity = repeat("字", 121), .Goal = repeat("字", 81), .Blocking = repeat("字", 201),
        .OpenState = repeat("字", 161), .Beats = repeat("字", 401), .CloseState = repeat("字", 161),
        .CameraEnd = repeat("字", 81), .Audio = repeat("字", 121), .Hold = repeat("字", 161),
        .Avoid = repeat("字", 121), .LineartPrompt = repeat("字", 1001), .ColorPrompt = repeat("字", 1001)},
       "",
       [](const store::Shot& s) {
         // Counts code points. The size in bytes would be three times as large for this character.
         auto n = [](const std::string& t) { return base::utf8::Count(t); };
         EXPECT_EQ(n(s.Camera), 80u);
         EXPECT_EQ(n(s.Composition), 200u);
         EXPECT_EQ(n(s.Action), 300u);
         EXPECT_EQ(n(s.Continuity), 120u);
         EXPECT_EQ(n(s.Goal), 80u);
         EXPECT_EQ(n(s.Blocking), 200u);
         EXPECT_EQ(n(s.OpenState), 160u);
         EXPECT_EQ(n(s.Beats), 400u);
         EXPECT_EQ(n(s.CloseState), 160u);
         EXPECT_EQ(n(s.CameraEnd), 80u);
         EXPECT_EQ(n(s.Audio), 120u);
         EXPECT_EQ(n(s.Hold), 160u);
         EXPECT_EQ(n(s.Avoid), 120u);
         EXPECT_EQ(n(s.LineartPrompt), 1000u);
         EXPECT_EQ(n(s.ColorPrompt), 1000u);
       }},
      {"absent fields stay", {.Kind = "emotion", .Disabled = true}, "",
       [](const store::Shot& s) {
         EXPECT_EQ(s.Kind, "emotion");
         EXPECT_TRUE(s.Disabled);
         EXPECT_EQ(s.Camera, "中景");
         EXPECT_EQ(s.SceneKey, "roof");
         EXPECT_EQ(s.Duration, 5);
       }},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of this shot. Its stored speaker, villain, is what joins
    // the list in the case that patches only Characters.
    store::Shot s;
    s.SceneKey = "roof";
    s.Kind = "dialogue";
    s.Camera = "中景";
    s.Duration = 5;
    s.Speaker = "villain";
    s.Characters = Keys{"villain"};
    base::Error err = c.patch.apply(s, chars, scenes);
    // Success is checked the same way as refusal, as an error whose message is empty.
    EXPECT_EQ(err.Message(), c.err) << c.name;
    if (c.check) c.check(s);
  }
}

// An episode of n shots at positions 1..n, in a project with two scenes and characters.
struct Board {
  Rig rig;
  store::Project p;
  store::Episode ep;
  std::vector<store::Shot> shots;

  // Camera and Emotion carry the shot's number and shot 2 has its own Kind, so an inserted shot
  // shows which neighbour it was copied from.
  explicit Board(int n) {
    p = rig.project();
    store::Scene first;
    first.ID = NewID("scn");
    first.ProjectID = p.ID;
    first.Key = "street";
    EXPECT_FALSE(rig.st->PutScene(first).err);
    rig.character(p.ID, "hero");
    rig.character(p.ID, "villain");
    ep = rig.episode(p.ID, 3);
    for (int i = 1; i <= n; ++i) {
      shots.push_back(rig.shot(ep, i, [&](store::Shot& s) {
        s.SceneKey = "street";
        s.Camera = "机位" + std::to_string(i);
        s.Emotion = "情绪" + std::to_string(i);
        s.Kind = i == 2 ? "emotion" : "dialogue";
        s.Characters = Keys{"hero"};
      }));
    }
  }

  // Shot identifiers in position order, and whether positions run 1..n.
  Keys order() {
    Keys ids;
    auto now = rig.st->Shots(ep.ID);
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].Idx, static_cast<int64_t>(i) + 1) << "positions have a gap or a repeat";
      ids.push_back(now[i].ID);
    }
    return ids;
  }
  // Takes the original 1-based positions and reads the list saved at construction, so ids({3, 1})
  // names the same shots however they have moved since.
  Keys ids(std::initializer_list<int> positions) {
    Keys out;
    for (int k : positions) out.push_back(shots[static_cast<size_t>(k - 1)].ID);
    return out;
  }
  bool cutEdited() { return rig.st->Episode(ep.ID)->CutEdited; }
  // A run that holds until paused.
  void hold() {
    // The job sleeps on its token, so the project stays busy until Pause ends the run.
    ASSERT_FALSE(rig.eng->launch(p.ID, kRunShot, "x", [](const base::Token& tok, job&) {
      return tok.Sleep(std::chrono::hours(1));
    }));
  }
};

TEST(Edit, EveryEditIsRefusedWhileTheProjectRuns) {
  Board b(2);
  b.hold();
  // The patch and the order {"x"} below are invalid on purpose: ErrBusy must come back before
  // either is looked at.
  ShotPatch bad{.Kind = "dance"};
  EXPECT_TRUE(base::Is(b.rig.eng->UpdateShot(b.shots[0].ID, bad).error(), ErrBusy));
  EXPECT_TRUE(base::Is(b.rig.eng->InsertShot(b.p.ID, b.ep.ID, "", bad).error(), ErrBusy));
  EXPECT_TRUE(base::Is(b.rig.eng->DeleteShot(b.shots[0].ID), ErrBusy));
  EXPECT_TRUE(base::Is(b.rig.eng->ReorderShots(b.p.ID, b.ep.ID, {"x"}), ErrBusy));
  b.rig.eng->Pause(b.p.ID);
  EXPECT_EQ(b.order(), b.ids({1, 2}));
  EXPECT_FALSE(b.cutEdited());
}

// An edit holds off registration from its check to its write: a run that tries to start
// in between is refused, and starts once the edit is done.
TEST(Edit, NoRunStartsBetweenAnEditsCheckAndItsWrite) {
  Board b(3);
  // Brings UpdateShot and InsertShot to the plain Error that the other two edits return, so one
  // table can hold all four.
  auto errOf = [](const auto& r) { return r ? base::Error{} : r.error(); };
  struct Case {
    const char* name;
    std::function<base::Error()> edit;
  } cases[] = {
      {"update", [&] { return errOf(b.rig.eng->UpdateShot(b.shots[0].ID, ShotPatch{.Camera = "近景"})); }},
      {"insert", [&] { return errOf(b.rig.eng->InsertShot(b.p.ID, b.ep.ID, "", ShotPatch{})); }},
      {"delete", [&] { return b.rig.eng->DeleteShot(b.shots[1].ID); }},
      {"reorder", [&] {
         Keys now;
         // Builds the present order in reverse. It is read from the store because the cases share
         // one board, and the earlier ones have added a shot and deleted another.
         for (const auto& s : b.rig.st->Shots(b.ep.ID)) now.insert(now.begin(), s.ID);
         return b.rig.eng->ReorderShots(b.p.ID, b.ep.ID, now);
       }},
  };
  for (const auto& c : cases) {
    base::Error admit, start;
    int entered = 0;
    // Called from inside the edit. It tries to be admitted and to start a run for the same
    // project, and both attempts must be refused.
    b.rig.eng->SetEditGateForTesting([&](std::string_view pid) {
      ++entered;
      admit = b.rig.eng->Admit(pid);
      start = b.rig.eng->launch(std::string(pid), kRunShot, "x", [](const base::Token&, job&) { return base::Error{}; });
    });
    EXPECT_FALSE(c.edit()) << c.name;
    // The gate captures this iteration's locals by reference, so it is removed before they go out
    // of scope.
    b.rig.eng->SetEditGateForTesting({});
    // Shows that the gate really ran, and that each edit passes through it exactly once.
    EXPECT_EQ(entered, 1) << c.name;
    EXPECT_TRUE(base::Is(admit, ErrBusy)) << c.name << ": " << admit.Message();
    EXPECT_TRUE(base::Is(start, ErrBusy)) << c.name << ": " << start.Message();
    EXPECT_FALSE(b.rig.eng->Admit(b.p.ID)) << c.name << ": the claim outlived its edit";
  }
}

TEST(Edit, MissingRecordsAreRefused) {
  Board b(2);
  auto other = b.rig.project();
  ShotPatch none;
  EXPECT_TRUE(base::Is(b.rig.eng->UpdateShot("sh_none", none).error(), ErrMissing));
  EXPECT_TRUE(base::Is(b.rig.eng->InsertShot(b.p.ID, "ep_none", "", none).error(), ErrMissing));
  // The episode exists but belongs to another project, which is answered just like an unknown id.
  EXPECT_TRUE(base::Is(b.rig.eng->InsertShot(other.ID, b.ep.ID, "", none).error(), ErrMissing));
  EXPECT_TRUE(base::Is(b.rig.eng->InsertShot(b.p.ID, b.ep.ID, "sh_none", none).error(), ErrMissing));
  EXPECT_TRUE(base::Is(b.rig.eng->DeleteShot("sh_none"), ErrMissing));
  EXPECT_TRUE(base::Is(b.rig.eng->ReorderShots(other.ID, b.ep.ID, b.ids({1, 2})), ErrMissing));
  EXPECT_EQ(b.order(), b.ids({1, 2}));
  EXPECT_FALSE(b.cutEdited());
}

TEST(Edit, UpdateStoresValidPatchesAndMarksCutChanges) {
  Board b(2);
  const std::string id = b.shots[0].ID;
  // The camera is valid and the transition is not; nothing of the patch may reach the store, so
  // the old camera is expected below.
  auto refused = b.rig.eng->UpdateShot(id, {.Camera = "新机位", .Transition = "wipe"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "转场需为 cut 或 fade");
  EXPECT_EQ(b.rig.st->Shot(id)->Camera, "机位1");

  auto got = b.rig.eng->UpdateShot(id, {.Camera = " 新机位 ", .Speaker = "villain"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Camera, "新机位");
  EXPECT_EQ(got->Characters.Items(), (Keys{"hero", "villain"}));
  // The returned shot must equal the stored record as a whole, not only in the patched fields.
  EXPECT_EQ(*b.rig.st->Shot(id), *got);
  // Camera and speaker are not among the fields changesCut looks at, so the flag stays off until
  // Disabled is patched.
  EXPECT_FALSE(b.cutEdited());

  ASSERT_TRUE(b.rig.eng->UpdateShot(id, {.Disabled = true}).has_value());
  EXPECT_TRUE(b.rig.st->Shot(id)->Disabled);
  EXPECT_TRUE(b.cutEdited());
}

TEST(Edit, InsertPlacesCopiesAndRenumbers) {
  Board b(5);
  auto got = b.rig.eng->InsertShot(b.p.ID, b.ep.ID, b.shots[1].ID, {.Composition = "；远处高楼", .Action = "回头；"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The shot goes in after the second, so two shots are ahead of it and its position is 3; the old
  // 3, 4 and 5 become 4, 5 and 6.
  EXPECT_EQ(got->Idx, 3);
  // Num comes from the episode, which the board creates with 3, and only by chance equals the
  // position.
  EXPECT_EQ(got->Num, 3);
  EXPECT_EQ(got->ProjectID, b.p.ID);
  EXPECT_EQ(got->EpisodeID, b.ep.ID);
  EXPECT_EQ(got->SceneKey, "street");
  EXPECT_EQ(got->Kind, "emotion");
  EXPECT_EQ(got->Camera, "机位2");
  EXPECT_EQ(got->Emotion, "情绪2");
  EXPECT_EQ(got->Characters.Items(), Keys{"hero"});
  EXPECT_EQ(got->Duration, 5);
  EXPECT_EQ(got->Transition, "cut");
  EXPECT_EQ(got->Stage, "lineart");
  EXPECT_EQ(got->Status, "pending");
  // The pieces join to "；远处高楼；回头；" and the outer separators are trimmed, while the one in the
  // middle stays.
  EXPECT_EQ(got->LineartPrompt, "远处高楼；回头");
  Keys want = b.ids({1, 2});
  want.push_back(got->ID);
  for (const std::string& id : b.ids({3, 4, 5})) want.push_back(id);
  EXPECT_EQ(b.order(), want);
  EXPECT_TRUE(b.cutEdited());

  // Without "after" at the end, with the patch's own line-art prompt.
  auto last = b.rig.eng->InsertShot(b.p.ID, b.ep.ID, "", {.LineartPrompt = "线稿"});
  ASSERT_TRUE(last.has_value());
  // Five shots and the one inserted above make six, so this one lands at 7 and copies the original
  // fifth.
  EXPECT_EQ(last->Idx, 7);
  EXPECT_EQ(last->Camera, "机位5");
  EXPECT_EQ(last->LineartPrompt, "线稿");

  // A refused patch stores nothing and moves nothing.
  want.push_back(last->ID);
  auto refused = b.rig.eng->InsertShot(b.p.ID, b.ep.ID, b.shots[0].ID, {.Speaker = "ghost"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "未知角色 \"ghost\"");
  EXPECT_EQ(b.order(), want);
}

TEST(Edit, InsertIntoAnEmptyEpisodeTakesTheFirstScene) {
  Board b(0);
  auto got = b.rig.eng->InsertShot(b.p.ID, b.ep.ID, "", {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Idx, 1);
  EXPECT_EQ(got->SceneKey, "street");
  EXPECT_EQ(got->Kind, "action");
  // With no composition and no action the joined text is a lone separator, which trimming removes.
  EXPECT_EQ(got->LineartPrompt, "");
}

TEST(Edit, DeleteClosesTheGap) {
  Board b(3);
  // Deleting the first shot forces both others to move, 2 to 1 and 3 to 2.
  ASSERT_FALSE(b.rig.eng->DeleteShot(b.shots[0].ID));
  EXPECT_FALSE(b.rig.st->Shot(b.shots[0].ID));
  EXPECT_EQ(b.order(), b.ids({2, 3}));
  EXPECT_TRUE(b.cutEdited());
}

TEST(Edit, ReorderNeedsEveryShotOnce) {
  Board b(3);
  Board other(1);
  // The short, long and empty lists fail on length. The repeated id and the foreign shot have the
  // right length and are caught one by one in the loop.
  struct Case {
    const char* name;
    Keys ids;
  } refused[] = {
      {"one missing", b.ids({3, 1})},
      {"one repeated", b.ids({3, 1, 1})},
      {"one too many", b.ids({3, 1, 2, 2})},
      {"another episode's shot", {b.shots[2].ID, b.shots[0].ID, other.shots[0].ID}},
      {"empty", {}},
  };
  for (const Case& c : refused) {
    EXPECT_TRUE(base::Is(b.rig.eng->ReorderShots(b.p.ID, b.ep.ID, c.ids), ErrShotOrder)) << c.name;
    EXPECT_EQ(b.order(), b.ids({1, 2, 3})) << c.name;
  }
  EXPECT_FALSE(b.cutEdited());
  ASSERT_FALSE(b.rig.eng->ReorderShots(b.p.ID, b.ep.ID, b.ids({3, 1, 2})));
  // Shot 3 goes to position 1, shot 1 to 2 and shot 2 to 3, so no shot keeps its place.
  EXPECT_EQ(b.order(), b.ids({3, 1, 2}));
  EXPECT_TRUE(b.cutEdited());
}

// Makes the database refuse chosen writes, through a second connection to the same file.
class Refuse {
 public:
  // Triggers belong to the database file, not to a connection, so those created here also act on
  // the engine's writes.
  explicit Refuse(const Rig& rig) {
    EXPECT_EQ(sqlite3_open((rig.cfg.DataDir + "/kestrun.db").c_str(), &db_), SQLITE_OK);
  }
  ~Refuse() { sqlite3_close(db_); }
  // Every new shot.
  void newShots() {
    // SQLite fires BEFORE INSERT triggers even for an upsert that ends as an update. The NOT
    // EXISTS clause lets writes to shots already stored pass, so followers can still move.
    exec("CREATE TRIGGER refuse_new BEFORE INSERT ON docs WHEN NEW.kind = 'shot' AND NOT EXISTS "
         "(SELECT 1 FROM docs WHERE kind = 'shot' AND id = NEW.id) BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  // Every change of one record.
  void updatesOf(const std::string& id) {
    // Only updates of this id are refused; deleting it or inserting it again still works.
    exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON docs WHEN NEW.id = '" + id +
         "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }

 private:
  void exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    // On success msg is still null, which sqlite3_free accepts.
    sqlite3_free(msg);
  }
  sqlite3* db_ = nullptr;
};

TEST(Edit, FailedWritesLeaveTheShotsAsTheyWere) {
  {
    Board b(4);
    // Declared after the board, so its connection is closed before the rig is destroyed.
    Refuse refuse(b.rig);
    refuse.newShots();
    // The followers move to 3, 4 and 5 first, then storing the new shot fails and undo must bring
    // them back to 2, 3 and 4.
    auto got = b.rig.eng->InsertShot(b.p.ID, b.ep.ID, b.shots[0].ID, {});
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(b.order(), b.ids({1, 2, 3, 4}));
  }
  {
    Board b(4);
    Refuse refuse(b.rig);
    refuse.updatesOf(b.shots[3].ID);  // the last follower to move
    // Shots 2 and 3 have moved when shot 4 is refused, so moveShots itself puts them back and the
    // new shot is never written.
    EXPECT_FALSE(b.rig.eng->InsertShot(b.p.ID, b.ep.ID, b.shots[0].ID, {}).has_value());
    EXPECT_EQ(b.order(), b.ids({1, 2, 3, 4}));
  }
  {
    Board b(4);
    Refuse refuse(b.rig);
    refuse.updatesOf(b.shots[0].ID);  // moved last: the others move first and come back
    // True here means an error came back. Shots 2, 3 and 4 move to 1, 2 and 3 before the move of
    // shot 1 to 4 is refused.
    EXPECT_TRUE(b.rig.eng->ReorderShots(b.p.ID, b.ep.ID, b.ids({2, 3, 4, 1})));
    EXPECT_EQ(b.order(), b.ids({1, 2, 3, 4}));
    EXPECT_FALSE(b.cutEdited());
  }
  {
    Board b(4);
    Refuse refuse(b.rig);
    refuse.updatesOf(b.shots[3].ID);
    // The delete succeeds and shot 3 moves to 2, then shot 4 is refused. Shot 3 returns to its
    // place and the deleted shot is stored again from the copy read at the start.
    EXPECT_TRUE(b.rig.eng->DeleteShot(b.shots[1].ID));
    EXPECT_EQ(b.order(), b.ids({1, 2, 3, 4}));
    store::Shot back = *b.rig.st->Shot(b.shots[1].ID);
    // The timestamp is evened out so that the comparison covers the remaining fields.
    back.UpdatedAt = b.shots[1].UpdatedAt;
    EXPECT_EQ(back, b.shots[1]);
  }
}

}  // namespace
}  // namespace pipeline
