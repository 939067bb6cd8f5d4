/*
 * Runs the preproduction and episode stages against a scripted writer and judges them by what they
 * leave behind: stored records, the project's messages, booked charges and the writer's journal. A
 * test usually sets up a project on a Rig, adjusts the TestWriter's hooks, builds a job with
 * jobWith, calls the stage directly and reads the store back. Errors are false on success, hence
 * the ASSERT_FALSE around stage calls. The hooks run inside a stage, so a test can fail it, cancel
 * it or look at it half way. Resuming is tested by giving a second job the same project and
 * writer, so that only stored results can spare a call.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/test_rig.h"
#include "pipeline/test_writer.h"

namespace pipeline {
namespace {

using testrig::eventually;
using testrig::jobWith;
using testrig::Rig;
using testrig::TestWriter;

// Sorts the tasks so that a comparison does not depend on the order of booking: charges booked as
// blueprint, bible, outline come back as bible, blueprint, outline. Duplicates stay in, so the
// size is also the number of charges of that kind.
std::vector<std::string> tasksOf(const std::vector<store::Charge>& rows, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.Kind == kind) out.push_back(r.Task);
  }
  std::ranges::sort(out);
  return out;
}

// From a bare brief to designed characters and scenes; a second pass finds every result
// and does nothing at all.
TEST(Preproduction, RunsEachStageOnceInOrder) {
  Rig rig;
  auto p = rig.project([](store::Project& p) {
    // Two spaces rather than an empty string: a title made of whitespace has to count as blank
    // too.
    p.Title = "  ";
    p.Mode = "test";
    p.Concurrency = 2;
    p.Episodes = 4;
    p.EpSeconds = 30;
  });
  auto w = std::make_shared<TestWriter>();
  auto j = jobWith(rig, p.ID, w);
  ASSERT_FALSE(ensurePreproduction({}, *j));

  auto got = *rig.st->Project(p.ID);
  ASSERT_TRUE(got.Blueprint && got.Bible);
  EXPECT_EQ(got.Title, got.Bible->Title) << "a blank title takes the bible's";
  EXPECT_EQ(got.Stage, "design");
  auto chars = rig.st->Characters(p.ID);
  auto scenes = rig.st->Scenes(p.ID);
  ASSERT_FALSE(chars.empty());
  ASSERT_FALSE(scenes.empty());
  // Tags count from 1 without a gap in the order the store lists the cast, so index 0 must carry
  // tag 1.
  for (size_t i = 0; i < chars.size(); ++i) {
    EXPECT_EQ(chars[i].Tag, static_cast<int64_t>(i + 1));
    EXPECT_EQ(chars[i].Status, "done");
    EXPECT_TRUE(chars[i].Sheet && chars[i].Lineart);
  }
  for (const auto& s : scenes) {
    EXPECT_EQ(s.Status, "done");
    EXPECT_TRUE(s.Lineart && s.Concept);
  }
  auto eps = rig.st->Episodes(p.ID);
  ASSERT_EQ(eps.size(), 4u);
  for (const auto& ep : eps) {
    EXPECT_EQ(ep.Status, "planned");
    // With 4 episodes and a concurrency of 2, episodes 1 and 2 are selected and 3 and 4 are not.
    EXPECT_EQ(ep.Selected, ep.Num <= 2) << "test mode selects up to the concurrency";
  }

  auto msgs = rig.messages(p.ID);
  std::string title = got.Bible->Title;
  // The seven lines up to the start of the art work have a fixed order and are compared one by
  // one. Of the lines after them only the last one and the total are checked.
  std::vector<std::string> head(msgs.begin(), msgs.begin() + 7);
  EXPECT_EQ(head[0], "爆款雷达：拆解参考爆款结构，制定原创蓝图…");
  EXPECT_EQ(head[1], fmt::format("爆款蓝图就绪：{} · 原创度 {}", got.Blueprint->Formula, got.Blueprint->Originality));
  EXPECT_EQ(head[2], "主笔撰写剧集圣经：世界观 · 角色 · 场景…");
  EXPECT_EQ(head[3], fmt::format("剧集圣经完成：《{}》· {} 个角色 · {} 个场景", title, chars.size(), scenes.size()));
  EXPECT_EQ(head[4], "规划第一季 4 集分集大纲，布置付费卡点…");
  // Matched by its beginning because a list of paywall episodes may follow the count.
  EXPECT_TRUE(head[5].starts_with("分集大纲完成：4 集")) << head[5];
  EXPECT_EQ(head[6], fmt::format("美术部开工：{} 个角色（设定图→线稿）+ {} 个场景（线稿→概念图）", chars.size(), scenes.size()));
  EXPECT_EQ(msgs.back(), "角色与场景设定全部就绪");
  // The 8 is the seven opening lines plus the closing one; between them each character and each
  // scene adds one line. Three characters and two scenes would give 13.
  EXPECT_EQ(msgs.size(), 8 + chars.size() + scenes.size());
  EXPECT_EQ(rig.logs(p.ID)[1].Data, (nlohmann::json{{"model", "mock"}}));

  auto rows = rig.charges(p.ID);
  EXPECT_EQ(tasksOf(rows, "llm"), (std::vector<std::string>{"bible", "blueprint", "outline"}));
  // Two images for each design: sheet and line art for a character, line art and concept for a
  // scene. Three characters and two scenes would give 10 charges.
  EXPECT_EQ(tasksOf(rows, "image").size(), 2 * (chars.size() + scenes.size()));
  EXPECT_GT(got.Progress, 0.25);

  // Everything exists now.
  auto calls = w->journal().size();
  // Writer calls, messages and charges must all stand still in the second pass, and an equal
  // UpdatedAt shows that the project record was not stamped again either.
  auto before = *rig.st->Project(p.ID);
  // A new job, so whatever lets the stages skip their work has to come from the store and not from
  // the first job's memory.
  ASSERT_FALSE(ensurePreproduction({}, *jobWith(rig, p.ID, w)));
  EXPECT_EQ(w->journal().size(), calls);
  EXPECT_EQ(rig.messages(p.ID).size(), msgs.size());
  EXPECT_EQ(rig.charges(p.ID).size(), rows.size());
  EXPECT_EQ(rig.st->Project(p.ID)->UpdatedAt, before.UpdatedAt);
}

// The writer's season length is taken only when the brief leaves it to the writer.
TEST(Preproduction, BibleSetsTheAutomaticEpisodeCount) {
  struct Row {
    bool autoEps;
    int64_t episodes, concurrency, suggested;
    int64_t wantEpisodes, wantConcurrency;
  };
  // With no count in the brief the suggestion is kept between 6 and 24: 3 becomes 6 and 30 becomes
  // 24, while a suggestion of 0 becomes 12. The concurrency is held between 1 and the resulting
  // count, so 0 becomes 1 and 10 becomes 6 for six episodes. The fifth row already has 8 episodes
  // and keeps them; the last is not automatic, so its 0 stays and the suggested 9 is ignored.
  const Row rows[] = {
      {true, 0, 4, 3, 6, 4},   {true, 0, 10, 30, 24, 10}, {true, 0, 0, 0, 12, 1},
      {true, 0, 10, 6, 6, 6},  {true, 8, 4, 3, 8, 4},     {false, 0, 3, 9, 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("auto {} episodes {} concurrency {} suggested {}", r.autoEps, r.episodes, r.concurrency,
                             r.suggested));
    Rig rig;
    auto p = rig.project([&](store::Project& p) {
      p.AutoEps = r.autoEps;
      p.Episodes = r.episodes;
      p.Concurrency = r.concurrency;
    });
    auto w = std::make_shared<TestWriter>();
    // The hook changes the writer's answer before the stage gets it, so only the season length
    // differs between rows.
    w->bible = [&](script::BibleOutput& b) { b.Episodes = r.suggested; };
    ASSERT_FALSE(stageBible({}, *jobWith(rig, p.ID, w)));
    auto got = *rig.st->Project(p.ID);
    EXPECT_EQ(got.Episodes, r.wantEpisodes);
    EXPECT_EQ(got.Concurrency, r.wantConcurrency);
    auto last = rig.messages(p.ID).back();
    std::string suffix = fmt::format(" · 编剧按故事体量定为 {} 集", r.wantEpisodes);
    // The suffix has to appear exactly in the automatic rows. The row that keeps its own 8
    // episodes gets it too, because the line depends on AutoEps and not on whose number won.
    EXPECT_EQ(last.ends_with(suffix), r.autoEps) << last;
    EXPECT_EQ(got.Title, "测试剧") << "a title of its own stays";
  }
}

// A bible without characters is written again; scenes come only when there are none.
TEST(Preproduction, BibleAgainWhenCharactersAreGone) {
  Rig rig;
  auto p = rig.project([](store::Project& p) {
    store::Bible b;
    b.Title = "旧圣经";
    p.Bible = b;
  });
  store::Scene old;
  old.ID = NewID("scn");
  old.ProjectID = p.ID;
  old.Key = "s9";
  old.Name = "旧场景";
  ASSERT_FALSE(rig.st->PutScene(old).err);
  auto w = std::make_shared<TestWriter>();
  ASSERT_FALSE(stageBible({}, *jobWith(rig, p.ID, w)));
  EXPECT_EQ(w->count("bible"), 1);
  EXPECT_NE(rig.st->Project(p.ID)->Bible->Title, "旧圣经");
  EXPECT_FALSE(rig.st->Characters(p.ID).empty());
  // The cast and the scenes are judged separately: the new bible's characters are stored, but its
  // scenes are left out because the project already has one. A second entry here would mean that
  // both sets were mixed.
  auto scenes = rig.st->Scenes(p.ID);
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0].Key, "s9");
}

// Test mode selects as many episodes as the concurrency allows, season mode selects them all. The
// closing line names the paywall episodes only when there are some.
TEST(Preproduction, OutlineSelectsByMode) {
  struct Row {
    std::string mode;
    int64_t episodes, concurrency;
    std::vector<int64_t> paywalls;
    int64_t wantStored;
    size_t wantSelected;
    std::string wantLine;
  };
  // The last row starts without an episode count: 12 is stored in place of 0, and 3 of those 12
  // are selected.
  const Row rows[] = {
      {"test", 12, 2, {}, 12, 2, "分集大纲完成：12 集"},
      {"season", 12, 2, {3, 10}, 12, 12, "分集大纲完成：12 集 · 付费卡点 EP03 / EP10"},
      {"test", 0, 3, {5}, 12, 3, "分集大纲完成：12 集 · 付费卡点 EP05"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.wantLine);
    Rig rig;
    auto p = rig.project([&](store::Project& p) {
      p.Mode = r.mode;
      p.Episodes = r.episodes;
      p.Concurrency = r.concurrency;
    });
    auto w = std::make_shared<TestWriter>();
    w->outline = [&](std::vector<script::EpisodePlan>& plans) {
      // Sets the flag on each plan, clearing it where the row does not ask for it, so the writer's
      // own paywalls cannot show up in the closing line. The numbers 3 and 10 come out as EP03 /
      // EP10.
      for (auto& e : plans) e.Paywall = std::ranges::find(r.paywalls, e.Num.Value) != r.paywalls.end();
    };
    ASSERT_FALSE(stageOutline({}, *jobWith(rig, p.ID, w)));
    EXPECT_EQ(rig.st->Project(p.ID)->Episodes, r.wantStored);
    auto eps = rig.st->Episodes(p.ID);
    ASSERT_EQ(eps.size(), 12u) << "the writer plans the stored count";
    EXPECT_EQ(std::ranges::count_if(eps, [](const auto& e) { return e.Selected; }), r.wantSelected);
    auto msgs = rig.messages(p.ID);
    // The opening line already carries the resolved count, so a 0 has to be replaced before the
    // line is written.
    EXPECT_EQ(msgs.front(), fmt::format("规划第一季 {} 集分集大纲，布置付费卡点…", r.wantStored));
    EXPECT_EQ(msgs.back(), r.wantLine);
    EXPECT_EQ(rig.st->Project(p.ID)->Stage, "outline");
  }
}

// The shutdown comes between a writer's answer and the storing of what it made (the
// outline's episodes; the bible with its cast and scenes). While the close waits, the
// answer's hold keeps the store open and all of it is stored; when the store closes anyway
// (its wait given up), none of it is. Either way the next run writes it once, whole.
TEST(Preproduction, AStopBeforeAnAnswerIsStoredLeavesAllOfItOrNone) {
  using Stage = base::Error (*)(const base::Token&, job&);
  // What the stage made: its records, and whether they are each there once.
  using Made = std::function<std::pair<size_t, bool>(Rig&, const std::string&)>;
  // Compares the whole list and not just its size: an outline stored twice or with a gap, such as
  // 1, 1, 2, fails even though it has three entries.
  const Made episodes = [](Rig& rig, const std::string& pid) {
    std::vector<int64_t> nums;
    for (const store::Episode& ep : rig.st->Episodes(pid)) nums.push_back(ep.Num);
    return std::pair{nums.size(), nums == std::vector<int64_t>{1, 2, 3}};
  };
  // Adds up characters, scenes and the bible, so 0 means that nothing of the answer was kept. The
  // tags must run 1, 2, 3 and so on, which a cast stored twice would break; an empty cast does not
  // pass either.
  const Made cast = [](Rig& rig, const std::string& pid) {
    auto chars = rig.st->Characters(pid);
    size_t n = chars.size() + rig.st->Scenes(pid).size() + (rig.st->Project(pid)->Bible ? 1 : 0);
    bool once = !chars.empty();
    for (size_t i = 0; i < chars.size(); ++i) once = once && chars[i].Tag == static_cast<int64_t>(i + 1);
    return std::pair{n, once};
  };
  struct Row {
    const char* task;
    Stage stage;
    const Made& made;
    bool closeAtOnce;  // Close without a wait
    int wantCalls;     // writer calls for the task in all
  };
  const Row rows[] = {
      {"outline", &stageOutline, episodes, false, 1},
      {"outline", &stageOutline, episodes, true, 2},
      {"bible", &stageBible, cast, false, 1},
      {"bible", &stageBible, cast, true, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{}, {}", r.task, r.closeAtOnce ? "the store closes first" : "the close waits"));
    Rig rig;
    auto p = rig.project([](store::Project& p) {
      p.Mode = "season";
      p.Episodes = 3;
      p.Concurrency = 1;
    });
    auto w = std::make_shared<TestWriter>();
    auto j = jobWith(rig, p.ID, w, {}, true);
    std::thread closer;
    // The engine calls this between a writer's answer and the storing of it, the one moment the
    // test is about. Other tasks pass through untouched.
    rig.eng->SetStoringForTesting([&](std::string_view task) {
      if (task != r.task) return;
      if (r.closeAtOnce) {
        // This close does not wait for the hold, so the stage goes on to a store that is already
        // closed.
        EXPECT_FALSE(rig.eng->Close());
        return;
      }
      // The waiting close needs a thread of its own. It waits for the hold of the very stage that
      // is inside this hook, so closing in place would block that stage until the minute ran out.
      closer = std::thread([&] { EXPECT_FALSE(rig.eng->Close(base::Clock::now() + std::chrono::minutes(1))); });
      // The hook returns only when the job has seen the closing. Without this wait the stage could
      // store everything before the close began, and the row would prove nothing.
      ASSERT_TRUE(eventually([&] { return j->closing().Done(); }));
    });
    base::Error err = r.stage({}, *j);
    // The stage must succeed when the close waits for it and report an error when the store closed
    // first.
    EXPECT_EQ(!err, !r.closeAtOnce) << err.Message();
    // The rows that close at once start no thread, and joining one that was not started throws. In
    // the other rows the join has to happen before the iteration ends, since destroying a joinable
    // std::thread terminates the process.
    if (closer.joinable()) closer.join();
    j.reset();

    rig.open();
    // Read before the stage runs again: this is what the interrupted run alone left in the store.
    // The complete set is measured after the second run, so the test need not know how large the
    // writer's cast is.
    auto [kept, _] = r.made(rig, p.ID);
    ASSERT_FALSE(r.stage({}, *jobWith(rig, p.ID, w, {}, true)));
    auto [all, once] = r.made(rig, p.ID);
    EXPECT_EQ(kept, r.closeAtOnce ? 0 : all) << "all or none";
    EXPECT_TRUE(once);
    // A stored answer is found by the second run, so one call is enough; a lost one has to be
    // asked for again, which makes two.
    EXPECT_EQ(w->count(r.task), r.wantCalls);
    EXPECT_EQ(tasksOf(rig.charges(p.ID), "llm").size(), static_cast<size_t>(r.wantCalls))
        << "every answer asked for is booked";
  }
}

// An outline an older run left short is asked again, and only its missing episodes are
// added: the stored one keeps its identity and its script.
TEST(Preproduction, AShortOutlineIsCompletedOnResume) {
  Rig rig;
  auto p = rig.project([](store::Project& p) {
    p.Mode = "season";
    p.Episodes = 3;
  });
  store::Script written;
  written.Scenes.emplace_back();
  // Episode 2 is the one stored, so the completion has to add one episode before it and one after
  // it. Its script with a single empty scene tells it from a freshly planned episode.
  auto kept = rig.episode(p.ID, 2, [&](store::Episode& e) { e.Script = written; });
  auto w = std::make_shared<TestWriter>();
  ASSERT_FALSE(stageOutline({}, *jobWith(rig, p.ID, w)));
  auto eps = rig.st->Episodes(p.ID);
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[1].ID, kept.ID);
  EXPECT_TRUE(eps[1].Script);
  EXPECT_EQ(eps[0].Num, 1);
  EXPECT_EQ(eps[2].Num, 3);
  ASSERT_FALSE(stageOutline({}, *jobWith(rig, p.ID, w)));
  EXPECT_EQ(w->count("outline"), 1) << "a whole outline is not asked again";
}

// A writer failure ends the preproduction with the stage's prefix; a cancellation stops
// before the next stage.
TEST(Preproduction, StopsAtAFailedOrCancelledStage) {
  struct Row {
    std::string op;
    bool cancel;
    std::string wantPrefix;
    // Operations in the order they began, ending with the one that failed. A further entry would
    // mean that a later stage still ran.
    std::vector<std::string> wantCalled;
  };
  const Row rows[] = {
      {"blueprint", false, "爆款蓝图：", {"blueprint"}},
      {"bible", false, "剧集圣经：", {"blueprint", "bible"}},
      {"outline", false, "分集大纲：", {"blueprint", "bible", "outline"}},
      {"bible", true, "", {"blueprint", "bible"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op + (r.cancel ? " cancelled" : " failed"));
    Rig rig;
    auto p = rig.project([](store::Project& p) { p.Episodes = 2; });
    auto w = std::make_shared<TestWriter>();
    base::CancelSource cs;
    w->before = [&](const base::Token& tok, const std::string& op, int64_t) -> base::Error {
      if (op != r.op) return {};
      if (!r.cancel) return base::New("模型没有回应");
      // Cancels from inside the writer's call and answers with the token's own error, so what
      // reaches the test must still be recognisable as a cancellation, without a failure's prefix
      // being required.
      cs.Cancel();
      return tok.Err();
    };
    base::Error err = ensurePreproduction(cs.token(), *jobWith(rig, p.ID, w));
    ASSERT_TRUE(err);
    if (r.cancel) {
      EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), r.wantPrefix + "模型没有回应");
    }
    std::vector<std::string> called;
    for (const auto& e : w->journal()) {
      // The first six characters are the word begin and its space; the operation runs from there
      // to the next space. Without a second space substr clamps the length and takes the rest.
      if (e.starts_with("begin ")) called.push_back(e.substr(6, e.find(' ', 6) - 6));
    }
    EXPECT_EQ(called, r.wantCalled);
    // Binds only in the outline row, where a failed answer must leave no episode behind.
    EXPECT_TRUE(rig.st->Episodes(p.ID).empty() || r.op != "outline");
    for (const auto& c : rig.st->Characters(p.ID)) EXPECT_FALSE(c.Sheet) << "no design after a stop";
  }
}

// Only selected episodes that still need work are queued; failures never hold the
// episodes after them up.
TEST(Episodes, SchedulesWhatIsLeftInOrder) {
  Rig rig;
  auto p = rig.project([](store::Project& p) {
    p.Concurrency = 0;
    p.PrevizGate = true;
  });
  // Of these seven, only 3 (failed), 4 (paused) and 6 (queued) are to run. Episodes 1 and 2 have
  // nothing left to do here, 5 stops at the previz gate because it is not approved, and 7 is not
  // selected.
  const std::vector<std::pair<std::string, bool>> states = {
      {"done", true},    {"review", true}, {"failed", true}, {"paused", true},
      {"previz", true},  {"queued", true}, {"planned", false}};
  std::vector<store::Episode> eps;
  for (size_t i = 0; i < states.size(); ++i) {
    eps.push_back(rig.episode(p.ID, static_cast<int64_t>(i + 1), [&](store::Episode& e) {
      e.Status = states[i].first;
      e.Selected = states[i].second;
      e.PrevizOK = i == 5;  // approved, back in the queue
      // An old error on each episode shows which ones were touched: a chosen episode gets a new
      // error, the others keep this one.
      e.Error = "上次的错误";
    }));
  }
  auto w = std::make_shared<TestWriter>();
  w->before = [](const base::Token&, const std::string& op, int64_t) -> base::Error {
    return op == "script" ? base::New("写不出来") : base::Error{};
  };
  auto j = jobWith(rig, p.ID, w);
  // The stage itself succeeds although all three scripts fail; the failures are recorded on the
  // episodes.
  ASSERT_FALSE(stageEpisodes({}, *j));

  // A concurrency of 0 still gives one slot. With a single slot the order of entry below is fixed
  // and can be compared exactly.
  EXPECT_EQ(j->lanes.Episode->Limit(), 1);
  EXPECT_EQ(rig.st->Project(p.ID)->Stage, "episodes");
  auto msgs = rig.messages(p.ID);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0], "开始孵化 3 集 · 孵化槽并发 1 · 剧本按集顺序定稿以保证剧情连贯");
  std::vector<std::string> entered;
  for (const auto& m : msgs) {
    if (m.find("进入孵化槽") != std::string::npos) entered.push_back(m.substr(0, 4));
  }
  EXPECT_EQ(entered, (std::vector<std::string>{"EP03", "EP04", "EP06"}));
  for (size_t i = 0; i < eps.size(); ++i) {
    auto got = *rig.st->Episode(eps[i].ID);
    bool chosen = i == 2 || i == 3 || i == 5;
    EXPECT_EQ(got.Status, chosen ? "failed" : states[i].first) << i + 1;
    EXPECT_EQ(got.Error, chosen ? "剧本：写不出来" : "上次的错误") << i + 1;
  }

  // Nothing left: no stage word, no line.
  auto q = rig.project([](store::Project& p) { p.Stage = "design"; });
  rig.episode(q.ID, 1, [](store::Episode& e) { e.Status = "done"; });
  ASSERT_FALSE(stageEpisodes({}, *jobWith(rig, q.ID, w)));
  EXPECT_EQ(rig.st->Project(q.ID)->Stage, "design");
  EXPECT_TRUE(rig.messages(q.ID).empty());
}

// With three slots the episodes overlap, yet each script is written only after the script
// before it passed the doctor.
TEST(Episodes, ScriptsFinalInEpisodeOrder) {
  Rig rig;
  auto p = rig.project([](store::Project& p) { p.Concurrency = 3; });
  for (int n = 1; n <= 4; ++n) rig.episode(p.ID, n);
  auto w = std::make_shared<TestWriter>();
  // A constant 90 lets a script pass the doctor at its first attempt, which is why exactly four
  // scripts are expected for four episodes.
  w->score = [](int64_t, int64_t, int64_t) { return 90; };
  std::mutex mu;
  std::vector<std::string> faults;
  w->before = [&](const base::Token&, const std::string& op, int64_t num) -> base::Error {
    // Ends an episode right after its script has passed, so the test covers the script order and
    // nothing later.
    if (op == "storyboard") return base::New("到此为止");
    if (op != "script" || num == 1) return {};
    auto j = w->journal();
    // When script 3 begins, the journal must already hold the end of doctor 2. Faults are
    // collected under a lock because the hook runs for several episodes at once.
    if (std::ranges::find(j, fmt::format("end doctor {}", num - 1)) == j.end()) {
      std::lock_guard g(mu);
      faults.push_back(fmt::format("script {} began before doctor {} ended", num, num - 1));
    }
    return {};
  };
  auto j = jobWith(rig, p.ID, w);
  ASSERT_FALSE(stageEpisodes({}, *j));
  // The text after the check is evaluated only when the check fails, so front() is not reached
  // with an empty list.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(w->count("script"), 4);
  EXPECT_EQ(j->lanes.Episode->Limit(), 3);
  for (const auto& ep : rig.st->Episodes(p.ID)) {
    EXPECT_EQ(ep.Status, "failed");
    EXPECT_EQ(ep.Error, "分镜：到此为止");
  }
}

// Cancelled while episode 2 writes: the episodes behind it never start and stay queued.
TEST(Episodes, CancelledWhileWaitingAtTheGate) {
  Rig rig;
  auto p = rig.project([](store::Project& p) { p.Concurrency = 2; });
  std::vector<store::Episode> eps;
  for (int n = 1; n <= 4; ++n) eps.push_back(rig.episode(p.ID, n));
  auto w = std::make_shared<TestWriter>();
  base::CancelSource cs;
  w->before = [&](const base::Token& tok, const std::string& op, int64_t num) -> base::Error {
    if (op == "storyboard") return base::New("到此为止");
    if (op == "script" && num == 2) {
      cs.Cancel();
      return tok.Err();
    }
    return {};
  };
  base::Error err = stageEpisodes(cs.token(), *jobWith(rig, p.ID, w));
  EXPECT_TRUE(base::IsCancellation(err));
  // The interrupted episode is paused, while those behind it keep the status they had. Nothing is
  // asserted about episode 1, whose storyboard races with the cancellation.
  EXPECT_EQ(rig.st->Episode(eps[1].ID)->Status, "paused");
  EXPECT_EQ(rig.st->Episode(eps[2].ID)->Status, "queued");
  EXPECT_EQ(rig.st->Episode(eps[3].ID)->Status, "queued");
  // Scripts 1 and 2 were asked for; episodes 3 and 4 did not get as far as the writer.
  EXPECT_EQ(w->count("script"), 2);
  for (const auto& m : rig.messages(p.ID, "error")) EXPECT_EQ(m.find("EP02"), std::string::npos) << m;
}

}  // namespace
}  // namespace pipeline
