/*
 * Runs MockWriter and its helpers at a speed where waits vanish and compares the results with
 * fixed values, with the story family's own text pools, or with a second run. The usual path is
 * urbanBrief, then withBible to add a cast and scenes, then episodeOf to turn one outline plan
 * into a stored episode, which feeds Episode, Doctor, Revise and Storyboard. That order matters,
 * because the outline fills the cast's names into its text. Results come from seeds built from the
 * inputs, so golden values hold from run to run. Two tests use slow writers to look at
 * cancellation.
 */
#include "script/mock.h"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/utf8.h"
#include "script/hits.h"
#include "script/internal.h"
#include "script/normalize.h"

namespace script {
namespace {

constexpr double kFast = 1e7;  // every simulated wait rounds down to 0 ms

// Several later numbers hang on this brief: ten episodes put the paywalls at 3 and 7, and 60
// seconds per episode limit a storyboard to 60 / 6 = 10 shots. Changing a field here also moves
// the golden values.
Ctx urbanBrief() {
  Ctx c;
  c.Brief.Title = "烬雪归来";
  c.Brief.Idea = "被继妹害死的豪门千金重生回订婚宴前夜";
  c.Brief.Genre = "女频·都市";
  c.Brief.Episodes = 10;
  c.Brief.EpSeconds = 60;
  return c;
}

// A project as the engine would hold it after a mock bible: the four characters and
// the family's five scenes.
Ctx withBible(Ctx c) {
  MockWriter w(kFast);
  auto bible = w.Bible({}, c);
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so only
  // compile in functions returning void. episodeOf has the same limit.
  EXPECT_FALSE(bible.err);
  for (const auto& p : bible.value.Characters) {
    store::Character ch;
    ch.ProjectID = "prj_a";
    ch.Key = p.Key;
    ch.Name = p.Name;
    ch.Role = p.Role;
    c.Characters.push_back(ch);
  }
  for (const auto& p : bible.value.Scenes) {
    store::Scene s;
    s.ProjectID = "prj_a";
    s.Key = p.Key;
    s.Name = p.Name;
    s.Description = p.Description;
    s.Mood = p.Mood;
    s.TimeOfDay = p.TimeOfDay;
    s.Palette = p.Palette;
    c.Scenes.push_back(s);
  }
  // Set last: the bible was generated from the context as it came in, before characters and scenes
  // were added to it.
  c.Bible = ToBible(bible.value);
  return c;
}

// Episode numbers are 1-based and must lie within 1..Brief.Episodes. The revision count is only
// stored on the result and has no part in the outline, so two calls that differ only in revisions
// give the same plan text.
store::Episode episodeOf(const Ctx& c, int64_t num, int64_t revisions = 0) {
  MockWriter w(kFast);
  auto plans = w.Outline({}, c);
  EXPECT_FALSE(plans.err);
  store::Episode ep;
  ep.ProjectID = "prj_a";
  ep.Num = num;
  ep.Revisions = revisions;
  // at() throws std::out_of_range for a number the outline lacks, which fails the test instead of
  // reading past the end.
  const EpisodePlan& p = plans.value.at(static_cast<size_t>(num - 1));
  ep.Title = p.Title;
  ep.Synopsis = p.Synopsis;
  ep.HookOpen = p.HookOpen;
  ep.TurningPoint = p.TurningPoint;
  ep.Cliffhanger = p.Cliffhanger;
  return ep;
}

store::Hit hitWith(std::string genre, std::string title, std::vector<std::string> tags) {
  store::Hit h;
  h.Genre = std::move(genre);
  h.Title = std::move(title);
  h.Tags = std::move(tags);
  return h;
}

// ----- seeds, determinism and golden values -----

TEST(MockSeed, GoldenValues) {
  // FNV-1a over "bp\0\0\0\0" and over "episode\0prj_a\0" "7\0", top bit cleared.
  EXPECT_EQ(mockSeed({"bp", "", "", ""}), 335768539885320031ull);
  // The literal in the comment above is split before the 7 because "\07" would be read as a single
  // octal escape. Each part is followed by one zero byte, so the four parts of the first case
  // leave four zeros after "bp".
  EXPECT_EQ(mockSeed({"episode", "prj_a", "7"}), 9010661091561921725ull);
  EXPECT_LT(mockSeed({"radar", "任何文本"}), uint64_t{1} << 63);
  // The boundaries between seed parts count: "ab" + "" differs from "a" + "b".
  EXPECT_NE(mockSeed({"ab", ""}), mockSeed({"a", "b"}));
}

// A change to the hash, the generator or the order of draws shows up here even when the output
// still looks plausible. Such a change alters what existing inputs produce, so new golden values
// should be a deliberate decision.
TEST(MockWriter, GoldenOutputPinsGeneratorAndHash) {
  Ctx c = urbanBrief();
  MockWriter w(kFast);
  auto bp = w.Blueprint({}, c);
  ASSERT_FALSE(bp.err);
  EXPECT_EQ(bp.value.CoreHook, "秦曼当众把一杯红酒泼在沈知意脸上");
  EXPECT_EQ(bp.value.Originality, 86);

  c = withBible(c);
  store::Episode ep = episodeOf(c, 1);
  auto doc = w.Doctor({}, c, ep, {});
  ASSERT_FALSE(doc.err);
  std::vector<int64_t> scores;
  for (const auto& d : doc.value.Dimensions) scores.push_back(d.Score);
  EXPECT_EQ(scores, (std::vector<int64_t>{79, 80, 73, 72, 71, 74, 82, 69, 68, 78}));
  // The ten scores add up to 746, and integer division by 10 drops the remainder: 74, not 75.
  EXPECT_EQ(doc.value.Overall, 74);

  // The storyboard's draws (camera per beat, then the speech draws, then one per shot)
  // decide every kind and duration.
  auto script = w.Episode({}, c, ep);
  ASSERT_FALSE(script.err);
  auto board = w.Storyboard({}, c, ep, script.value);
  ASSERT_FALSE(board.err);
  std::vector<std::string> kinds;
  std::vector<int64_t> durations;
  for (const auto& p : board.value) {
    kinds.push_back(p.Kind);
    durations.push_back(p.Duration.Value);
  }
  // The script would give 13 shots but the limit is 10. Four beats of the first scene, an
  // establishing shot, four beats of the second scene and another establishing shot make ten, so
  // the third scene's own beats are cut off.
  EXPECT_EQ(kinds, (std::vector<std::string>{"action", "dialogue", "action", "emotion", "establishing", "action",
                                             "emotion", "multi", "emotion", "establishing"}));
  EXPECT_EQ(durations, (std::vector<int64_t>{6, 7, 6, 7, 6, 5, 7, 6, 7, 5}));
}

// Two writers with different speeds must agree, so speed may influence the wait but never the
// generated content.
TEST(MockWriter, EqualInputsGiveEqualOutputAtAnySpeed) {
  Ctx c = withBible(urbanBrief());
  // A hit in the brief makes the comparison cover text that is derived from hits as well.
  c.Brief.Hits = {builtinHits().at(0)};
  store::Episode ep = episodeOf(c, 2, 1);
  MockWriter a(kFast);
  MockWriter b(kFast * 10);
  // One script feeds both writers in the later steps, so a difference in Episode cannot spread and
  // blur which operation disagrees.
  auto script = a.Episode({}, c, ep);
  ASSERT_FALSE(script.err);

  EXPECT_EQ(a.Blueprint({}, c).value, b.Blueprint({}, c).value);
  EXPECT_EQ(a.Bible({}, c).value, b.Bible({}, c).value);
  EXPECT_EQ(a.Outline({}, c).value, b.Outline({}, c).value);
  EXPECT_EQ(script.value, b.Episode({}, c, ep).value);
  EXPECT_EQ(a.Doctor({}, c, ep, script.value).value, b.Doctor({}, c, ep, script.value).value);
  store::DoctorReport none;
  EXPECT_EQ(a.Revise({}, c, ep, script.value, none).value, b.Revise({}, c, ep, script.value, none).value);
  EXPECT_EQ(a.Storyboard({}, c, ep, script.value).value, b.Storyboard({}, c, ep, script.value).value);
  EXPECT_EQ(a.AnalyzeHit({}, "《逆光》\n一句梗概").value, b.AnalyzeHit({}, "《逆光》\n一句梗概").value);
}

// Eight threads share one const writer. If a call kept its generator state in the object, the
// interleaved draws would make some boards differ from the one computed beforehand.
TEST(MockWriter, OneValueServesConcurrentCalls) {
  Ctx c = withBible(urbanBrief());
  store::Episode ep = episodeOf(c, 4);
  const MockWriter w(kFast);
  auto script = w.Episode({}, c, ep).value;
  const auto want = w.Storyboard({}, c, ep, script).value;
  // Sized before the threads start, so each thread assigns its own element and the vector never
  // reallocates under them. That is why no lock is needed.
  std::vector<std::vector<ShotPlan>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop variable changes while the thread may still
    // be starting. The other captures are references and stay valid until the joins below.
    threads.emplace_back([&, i] { got[i] = w.Storyboard({}, c, ep, script).value; });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// Changes one input at a time and looks at which results move. The equality for the script matters
// as much as the inequalities: it fixes that a higher revision count alone leaves Episode's output
// as it was.
TEST(MockWriter, SeedInputsChangeTheOutput) {
  Ctx c = withBible(urbanBrief());
  MockWriter w(kFast);
  store::Episode ep = episodeOf(c, 3);
  auto first = w.Episode({}, c, ep).value;

  store::Episode otherProject = ep;
  otherProject.ProjectID = "prj_b";
  store::Episode revised = ep;
  revised.Revisions = 1;

  // Project and number enter the script's seed; the revision count does not.
  EXPECT_NE(w.Episode({}, c, otherProject).value, first);
  EXPECT_EQ(w.Episode({}, c, revised).value, first);
  // The revision count enters the review's and the storyboard's seeds.
  EXPECT_NE(w.Doctor({}, c, ep, first).value, w.Doctor({}, c, revised, first).value);
  EXPECT_NE(w.Storyboard({}, c, ep, first).value, w.Storyboard({}, c, revised, first).value);
  // The outline follows title and idea.
  Ctx other = c;
  // A single added full stop is enough, since the seed takes the text as it stands and not its
  // meaning.
  other.Brief.Idea += "。";
  EXPECT_NE(w.Outline({}, c).value, w.Outline({}, other).value);
}

// ----- waits and cancellation -----

TEST(MockWriter, DelayFollowsSpeed) {
  // The expected values fit ms × (0.7 + 0.6 × r) / speed, rounded down, with a speed of zero or
  // less treated as 1. For 2200 ms at speed 4 and r = 0.999 that is 2200 × 1.2994 / 4 = 714.67, so
  // 714. With r = 0.5 the factor is exactly 1.
  struct Case {
    double speed;
    int64_t ms;
    double r;
    int64_t want;
  } cases[] = {
      {1, 2000, 0, 1400},   {1, 2000, 0.5, 2000}, {0, 2000, 0.5, 2000},
      {-3, 2000, 0.5, 2000}, {4, 2000, 0.5, 500},  {4, 2200, 0.999, 714},
  };
  for (const auto& tc : cases) {
    MockWriter w(tc.speed);
    EXPECT_EQ(w.Delay(tc.ms, tc.r), tc.want) << "speed " << tc.speed << " r " << tc.r;
  }
}

// The token is canceled before any call starts. Each operation must then return the cancellation
// error together with an empty value and zero usage, so a caller books no tokens for work that was
// stopped.
TEST(MockWriter, CanceledBeforeTheWaitEndsReturnsTheTokensError) {
  base::CancelSource src;
  src.Cancel();
  base::Token tok = src.token();
  Ctx c = withBible(urbanBrief());
  store::Episode ep = episodeOf(c, 1);
  // Built by a fast writer with an empty token, because the operations under test need a real
  // script as input while their own token is already canceled.
  auto script = MockWriter(kFast).Episode({}, c, ep).value;
  // Normal speed, so a call that ignored its token would sleep for real and then return a filled
  // result.
  MockWriter w(1);

  struct Got {
    const char* op;
    base::Error err;
    Usage usage;
    bool empty;
  };
  auto bp = w.Blueprint(tok, c);
  auto bi = w.Bible(tok, c);
  auto ou = w.Outline(tok, c);
  auto es = w.Episode(tok, c, ep);
  auto dr = w.Doctor(tok, c, ep, script);
  auto rv = w.Revise(tok, c, ep, script, {});
  auto sb = w.Storyboard(tok, c, ep, script);
  auto ah = w.AnalyzeHit(tok, "《逆光》");
  const Got got[] = {
      {"Blueprint", bp.err, bp.usage, bp.value == store::Blueprint{}},
      {"Bible", bi.err, bi.usage, bi.value == BibleOutput{}},
      {"Outline", ou.err, ou.usage, ou.value.empty()},
      {"Episode", es.err, es.usage, es.value == store::Script{}},
      {"Doctor", dr.err, dr.usage, dr.value == store::DoctorReport{}},
      {"Revise", rv.err, rv.usage, rv.value == store::Script{}},
      {"Storyboard", sb.err, sb.usage, sb.value.empty()},
      {"AnalyzeHit", ah.err, ah.usage, ah.value == store::Hit{}},
  };
  for (const auto& g : got) {
    SCOPED_TRACE(g.op);
    EXPECT_TRUE(base::Is(g.err, base::ErrCanceled));
    EXPECT_EQ(g.usage, Usage{});
    EXPECT_TRUE(g.empty);
  }
}

TEST(MockWriter, CancelDuringTheWaitEndsTheCall) {
  base::CancelSource src;
  MockWriter w(0.001);  // a wait of well over half an hour unless canceled
  // The short sleep gives Outline time to enter its wait. Should the cancel win the race anyway,
  // the call still ends with the same error, so timing cannot make the test fail.
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.Cancel();
  });
  auto r = w.Outline(src.token(), urbanBrief());
  // The thread has to be joined before it and src leave scope: destroying a joinable std::thread
  // terminates the program, and the lambda holds a reference to src.
  canceler.join();
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled));
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(r.usage, Usage{});
}

// Token counts are fixed per operation, which lets code that adds up usage be tested against known
// sums.
TEST(MockWriter, UsageOfEachOperation) {
  Ctx c = withBible(urbanBrief());
  store::Episode ep = episodeOf(c, 1);
  MockWriter w(kFast);
  // Kept as a whole result because its usage is compared in the table and its value is the input
  // of Doctor, Revise and Storyboard.
  auto script = w.Episode({}, c, ep);
  struct Case {
    const char* op;
    Usage got;
    int64_t in, out;
  } cases[] = {
      {"Blueprint", w.Blueprint({}, c).usage, 1800, 700},
      {"Bible", w.Bible({}, c).usage, 2600, 1800},
      {"Outline", w.Outline({}, c).usage, 3000, 2600},
      {"Episode", script.usage, 2400, 1500},
      {"Doctor", w.Doctor({}, c, ep, script.value).usage, 2000, 600},
      {"Revise", w.Revise({}, c, ep, script.value, {}).usage, 2600, 1500},
      {"Storyboard", w.Storyboard({}, c, ep, script.value).usage, 2200, 2400},
      {"AnalyzeHit", w.AnalyzeHit({}, "一部短剧").usage, 1200, 900},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.op);
    EXPECT_EQ(tc.got, (Usage{"mock", tc.in, tc.out, 0, "", ""}));
  }
}

// ----- family choice and small helpers -----

TEST(PickFamily, KeywordsOfBriefAndHits) {
  struct Case {
    const char* name;
    Brief brief;
    std::string want;
  };
  // The genre here is the urban family's own label, yet 末世 in the idea decides, so a matching
  // keyword outranks a genre that names another family.
  Brief doom;
  doom.Genre = "女频·都市";
  doom.Idea = "末世里开一家花店";
  Brief palaceTag;
  // The idea carries no keyword on purpose, leaving the hit's tags as the only thing that can lead
  // to the ancient family.
  palaceTag.Idea = "一个普通的故事";
  palaceTag.Hits = {hitWith("女频", "某剧", {"宅斗", "宫"})};
  Brief hitGenre;
  hitGenre.Hits = {hitWith("科幻", "", {})};
  Brief prince;
  prince.Title = "王爷请自重";
  Brief plain;
  // Without a keyword the urban family is the default, and the entirely empty brief in the table
  // ends there too.
  plain.Idea = "职场女孩逆袭";
  const Case cases[] = {
      {"doom idea beats urban genre", doom, "男频·奇幻"},
      {"palace tag of a hit", palaceTag, "女频·古装"},
      {"genre of a hit", hitGenre, "男频·奇幻"},
      {"title keyword", prince, "女频·古装"},
      {"no keyword", plain, "女频·都市"},
      {"empty brief", Brief{}, "女频·都市"},
  };
  for (const auto& tc : cases) EXPECT_EQ(pickFamily(tc.brief).Genre, tc.want) << tc.name;
}

TEST(MockHelpers, FillCastNzTrimRunes) {
  std::vector<store::Character> two(2);
  two[0].Name = "甲";
  two[0].Key = "c1";
  two[1].Name = "{A}";  // inserted names are not scanned again
  two[1].Key = "c2";
  Cast c = cast(two);
  // Only two characters were given, so the third and fourth slots fall back to stock names while
  // their keys stay empty. A name is therefore present in each slot even when no stored character
  // stands behind it.
  EXPECT_EQ(c.Names, (std::array<std::string, 4>{"甲", "{A}", "反派", "助手"}));
  EXPECT_EQ(c.Keys, (std::array<std::string, 4>{"c1", "c2", "", ""}));
  // {B} becomes the second name, which is itself the text "{A}" and stays as inserted. The real
  // {A} becomes 甲, {V} and {S} take the stock names, and the unknown {X} and the unclosed brace
  // pass through unchanged.
  EXPECT_EQ(fill("{B}对{A}说：{V}{S}{X}{", c.Names), "{A}对甲说：反派助手{X}{");
  // The ideographic space U+3000 counts as blank. A value that is not blank comes back untrimmed,
  // as the next case shows.
  EXPECT_EQ(nz(" \u3000\n", "后备"), "后备");
  EXPECT_EQ(nz(" 有 ", "后备"), " 有 ");
  // Trimming comes before counting, so five characters between spaces fit a limit of 5. The
  // ellipsis is added on top of the limit: six characters become five plus "…".
  EXPECT_EQ(trimRunes("  一二三四五  ", 5), "一二三四五");
  EXPECT_EQ(trimRunes("一二三四五六", 5), "一二三四五…");
}

// ----- operations -----

TEST(MockBible, TitleEpisodeCountAndCast) {
  MockWriter w(kFast);
  Ctx c = urbanBrief();
  c.Brief.Title = "  逆光而行 ";
  auto kept = w.Bible({}, c).value;
  EXPECT_EQ(kept.Title, "逆光而行");
  EXPECT_EQ(kept.Episodes.Value, 0);  // a planned count gets no proposal
  EXPECT_EQ(kept.Genre, "女频·都市");
  EXPECT_EQ(kept.Themes, (FlexStrings{"复仇", "成长", "真相"}));
  ASSERT_EQ(kept.Characters.size(), 4u);
  const storyFamily& f = urbanFamily();
  // The pools must be listed in the order A, B, V, S, because position i also selects the look,
  // role and age of character "c" + (i + 1).
  const std::vector<std::string>* pools[] = {&f.NamesA, &f.NamesB, &f.NamesV, &f.NamesS};
  for (size_t i = 0; i < 4; ++i) {
    const auto& ch = kept.Characters[i];
    EXPECT_EQ(ch.Key, "c" + std::to_string(i + 1));
    // Names and looks are drawn, so membership in the pool is all that can be asked. Role and age
    // are fixed for each slot and compared exactly.
    EXPECT_NE(std::ranges::find(*pools[i], ch.Name), pools[i]->end()) << ch.Name;
    EXPECT_NE(std::ranges::find(f.Looks[i], ch.Appearance), f.Looks[i].end());
    EXPECT_EQ(ch.Role, f.Roles[i]);
    EXPECT_EQ(ch.Age, f.Ages[i]);
  }
  EXPECT_EQ(kept.Scenes, f.Scenes);
  // A leftover brace would mean a placeholder that was never filled in.
  EXPECT_EQ(kept.Logline.find('{'), std::string::npos);
  EXPECT_NE(kept.Logline.find(kept.Characters[0].Name), std::string::npos);

  // A blank title comes from the family; an automatic count is proposed in 8..16.
  c.Brief.Title = " ";
  c.Brief.Style = " 水彩 ";
  c.Brief.Episodes = 0;
  c.Brief.AutoEps = true;
  std::set<int64_t> counts;
  // Each idea gives a new seed. The range 8..16 holds nine values, and asking for more than three
  // distinct ones over forty seeds catches a proposal that is stuck on a constant while still
  // staying in range.
  for (int i = 0; i < 40; ++i) {
    c.Brief.Idea = "灵感" + std::to_string(i);
    auto b = w.Bible({}, c).value;
    EXPECT_NE(std::ranges::find(f.Titles, b.Title), f.Titles.end()) << b.Title;
    EXPECT_EQ(b.VisualStyle, "水彩，" + f.VisualStyle);
    EXPECT_GE(b.Episodes.Value, 8);
    EXPECT_LE(b.Episodes.Value, 16);
    counts.insert(b.Episodes.Value);
  }
  EXPECT_GT(counts.size(), 3u);
}

TEST(MockBlueprint, BorrowedTagsAndAudience) {
  MockWriter w(kFast);
  Ctx c = urbanBrief();
  // Without hits, Borrowed holds just its two fixed lines, and formula and audience come from
  // defaults.
  auto plain = w.Blueprint({}, c).value;
  EXPECT_EQ(plain.Borrowed.Items(), (std::vector<std::string>{"付费卡点沿用「揭晓前一秒」的悬念前置结构",
                                                             "每 15 秒一个情绪点、每集一次打脸的高频节奏"}));
  EXPECT_EQ(plain.Formula, "复仇 × 成长 × 真相");
  EXPECT_EQ(plain.Audience, "女性 18-40，追求爽感与情绪释放");
  EXPECT_EQ(plain.Positioning, "女频·都市 原创：被继妹害死的豪门千金重生回订婚宴前夜");
  EXPECT_EQ(plain.Original.Items().at(2), "新母题：" + urbanFamily().World);
  EXPECT_EQ(plain.Original.Items().at(3), "视觉差异化：" + urbanFamily().VisualStyle + "，线稿分镜锁定构图");

  // Four hits are supplied but only the first three are borrowed from; with the two fixed lines
  // that makes the five entries expected below.
  std::vector<store::Hit> hits(4);
  for (size_t i = 0; i < hits.size(); ++i) {
    hits[i].Title = "剧" + std::to_string(i);
    // Longer than the 26 characters that are kept, so the cut falls after 截断 and the number at the
    // end disappears. The borrowed lines are then told apart by the hit titles.
    hits[i].Hook = "一个长度超过二十六个字符的开场钩子描述，用来检查截断是否正确生效吧" + std::to_string(i);
    hits[i].Tags = {"重生", "标签" + std::to_string(i)};
  }
  // The first hit has no audience, so the first one that is filled in wins, and the third hit's
  // value is ignored.
  hits[1].Audience = "男性 20-35";
  hits[2].Audience = "女性";
  c.Brief.Hits = hits;
  c.Brief.Genre = "";
  c.Brief.Idea = "";
  auto bp = w.Blueprint({}, c).value;
  ASSERT_EQ(bp.Borrowed.size(), 5u);  // three hits, then the two fixed lines
  EXPECT_EQ(bp.Borrowed[0], "借鉴剧0的钩子结构：" + trimRunes(hits[0].Hook, 26));
  EXPECT_TRUE(std::string_view(bp.Borrowed[2]).ends_with("…"));
  // Tags are collected in hit order without repeats until there are three: 重生 and 标签0 from the
  // first hit, then 标签1 from the second, whose 重生 is already present.
  EXPECT_EQ(bp.Formula, "重生 × 标签0 × 标签1");
  EXPECT_EQ(bp.Audience, "男性 20-35");
  // With genre and idea blank, the family's label and the first 36 characters of its world text
  // take their place.
  EXPECT_EQ(bp.Positioning, "女频·都市 原创：" + trimRunes(urbanFamily().World, 36));
  EXPECT_GE(bp.Originality, 78);
  EXPECT_LE(bp.Originality, 92);
}

TEST(MockOutline, PaywallsArcAndPools) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  const storyFamily& f = urbanFamily();
  Cast cs = cast(c.Characters);

  auto ten = w.Outline({}, c).value;
  ASSERT_EQ(ten.size(), 10u);
  for (size_t i = 0; i < ten.size(); ++i) {
    const EpisodePlan& p = ten[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.Num.Value, static_cast<int64_t>(i + 1));
    EXPECT_EQ(p.Title, f.EpisodeTitles[i % 12]);
    // Either of two neighbouring pool entries is accepted, because a draw decides between them.
    // Turn and cliffhanger depend on the position alone: for i = 2 they are entries (2 × 2 + 1) %
    // 6 = 5 and (3 × 2 + 2) % 6 = 2.
    EXPECT_TRUE(p.HookOpen == fill(f.Hooks[i % 6], cs.Names) || p.HookOpen == fill(f.Hooks[(i + 1) % 6], cs.Names));
    EXPECT_EQ(p.TurningPoint, fill(f.Turns[(2 * i + 1) % 6], cs.Names));
    EXPECT_EQ(p.Cliffhanger, fill(f.Cliffs[(3 * i + 2) % 6], cs.Names));
    EXPECT_EQ(p.Synopsis, p.HookOpen + "，" + p.TurningPoint + "。");
    EXPECT_GE(p.Emotion.Value, -4);
    EXPECT_LE(p.Emotion.Value, 4);
    EXPECT_GE(p.Satisfaction.Value, 4);
    EXPECT_LE(p.Satisfaction.Value, 10);
    bool paywall = i + 1 == 3 || i + 1 == 7;
    EXPECT_EQ(p.Paywall.Value, paywall);
    if (paywall) {
      EXPECT_EQ(p.Emotion.Value, -4);
    }
  }
  // The last episode has its own fixed values, whatever the curve before it gives.
  EXPECT_EQ(ten.back().Emotion.Value, 3);
  EXPECT_EQ(ten.back().Satisfaction.Value, 10);

  c.Brief.Episodes = 1;
  auto one = w.Outline({}, c).value;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].Paywall.Value);
  // A single episode is both a paywall and the finale. The finale's 3 wins over the paywall's -4,
  // which pins the order in which the two rules apply.
  EXPECT_EQ(one[0].Emotion.Value, 3);
  EXPECT_EQ(one[0].Satisfaction.Value, 10);

  c.Brief.Episodes = 0;
  auto none = w.Outline({}, c);
  // Zero episodes is a valid request with an empty answer, not an error.
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  // Titles repeat after twelve episodes; the ancient pools wrap at five.
  Ctx palace;
  palace.Brief.Genre = "古装";
  palace.Brief.Episodes = 13;
  auto thirteen = w.Outline({}, palace).value;
  ASSERT_EQ(thirteen.size(), 13u);
  EXPECT_EQ(thirteen[12].Title, thirteen[0].Title);
  const storyFamily& a = ancientFamily();
  // This context has no characters, so the text is filled with the stock names of an empty cast.
  Cast defaults = cast({});
  // Index 7 gives 23, and 23 % 5 = 3. The urban pools wrap at six and would give 5 instead, so the
  // modulus must follow the pool's size.
  EXPECT_EQ(thirteen[7].Cliffhanger, fill(a.Cliffs[(3 * 7 + 2) % 5], defaults.Names));
  for (const auto& p : thirteen) EXPECT_EQ(p.HookOpen.find('{'), std::string::npos);
}

TEST(MockEpisode, ScenesBeatsAndSpeakers) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  store::Episode ep = episodeOf(c, 1);
  auto s = w.Episode({}, c, ep).value;
  EXPECT_EQ(s.Logline, ep.Synopsis);
  EXPECT_EQ(s.HookOpen, ep.HookOpen);
  EXPECT_EQ(s.Cliffhanger, ep.Cliffhanger);
  ASSERT_EQ(s.Scenes.size(), 3u);
  // The picks fit (num + 2k) % 5 for k = 0, 1, 2 as zero-based positions. Episode 1 gives 1, 3 and
  // 0, which are the keys s2, s4 and s1.
  EXPECT_EQ(s.Scenes[0].SceneKey, "s2");
  EXPECT_EQ(s.Scenes[1].SceneKey, "s4");
  EXPECT_EQ(s.Scenes[2].SceneKey, "s1");
  EXPECT_EQ(s.Scenes[0].Heading, "内景 集团顶层会议室 日");
  EXPECT_EQ(s.Scenes[2].Heading, "内景 顶层豪宅客厅 夜");

  struct Want {
    std::string type, character, emotion;
  };
  // The beat layout is fixed: 4 + 4 + 3 = 11 beats. The shot-count test below relies on that sum.
  const std::vector<std::vector<Want>> want = {
      {{"action", "", ""}, {"dialogue", "c3", "轻蔑"}, {"action", "", ""}, {"dialogue", "c1", "冷静"}},
      {{"action", "", ""}, {"dialogue", "c2", "强势"}, {"dialogue", "c3", "慌乱"}, {"dialogue", "c1", "锋利"}},
      {{"action", "", ""}, {"dialogue", "c4", "急切"}, {"action", "", ""}},
  };
  const storyFamily& f = urbanFamily();
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(s.Scenes[i].Beats.size(), want[i].size());
    for (size_t j = 0; j < want[i].size(); ++j) {
      const auto& b = s.Scenes[i].Beats[j];
      EXPECT_EQ(b.Type, want[i][j].type);
      EXPECT_EQ(b.Character, want[i][j].character);
      EXPECT_EQ(b.Emotion, want[i][j].emotion);
      EXPECT_FALSE(b.Text.empty());
      EXPECT_EQ(b.Text.find('{'), std::string::npos);
    }
  }
  // The plan's three dramatic fields land at fixed places: the hook opens the first scene, the
  // turning point opens the second, and the cliffhanger closes the third.
  EXPECT_EQ(s.Scenes[0].Beats[0].Text, ep.HookOpen);
  EXPECT_EQ(s.Scenes[1].Beats[0].Text, ep.TurningPoint);
  EXPECT_EQ(s.Scenes[2].Beats[2].Text, ep.Cliffhanger);
  EXPECT_NE(std::ranges::find(f.LinesS, s.Scenes[2].Beats[1].Text), f.LinesS.end());

  // A project without scenes or characters still gets a three-scene script in "s1".
  Ctx bare = urbanBrief();
  ep.ProjectID = "prj_bare";
  auto b = w.Episode({}, bare, ep);
  ASSERT_FALSE(b.err);
  ASSERT_EQ(b.value.Scenes.size(), 3u);
  for (const auto& sc : b.value.Scenes) {
    EXPECT_EQ(sc.SceneKey, "s1");
    EXPECT_EQ(sc.Heading, "内景 场景 日");
  }
}

TEST(MockEpisode, OutdoorHeading) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  // The plan text stays that of episode 1. Scene picks follow Num, so changing the number
  // afterwards is enough to reach the outdoor scene.
  store::Episode ep = episodeOf(c, 1);
  ep.Num = 2;  // scenes 2, 4, 1 of the list: s3 "雨夜街头" opens the script
  auto s = w.Episode({}, c, ep).value;
  ASSERT_FALSE(s.Scenes.empty());
  EXPECT_EQ(s.Scenes[0].Heading, "外景 雨夜街头 夜");
}

TEST(MockDoctor, ScoresCommentsIssuesAndVerdict) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  std::set<std::string> verdicts;
  // Thirty numbers with two revision counts give sixty seeds, enough to test the score ranges and
  // to meet more than one verdict.
  for (int64_t num = 1; num <= 30; ++num) {
    for (int64_t rev : {0, 1}) {
      store::Episode ep;
      ep.ProjectID = "prj_a";
      ep.Num = num;
      ep.Revisions = rev;
      auto r = w.Doctor({}, c, ep, {}).value;
      // The trace number encodes both loop values: 121 means episode 12, revision 1.
      SCOPED_TRACE(num * 10 + rev);
      ASSERT_EQ(r.Dimensions.size(), 10u);
      int64_t sum = 0;
      // Comments pair with doctorDimensions by index, so both tables must keep the same order.
      auto comments = mockDoctorComments();
      for (size_t i = 0; i < 10; ++i) {
        const auto& d = r.Dimensions[i];
        EXPECT_EQ(d.Key, doctorDimensions[i].Key);
        EXPECT_EQ(d.Label, doctorDimensions[i].Label);
        // A revised episode scores within a higher band, 72..97 instead of 63..91, so a rewrite
        // can be seen to help even though the ranges overlap.
        EXPECT_GE(d.Score, rev == 0 ? 63 : 72);
        EXPECT_LE(d.Score, rev == 0 ? 91 : 97);
        EXPECT_EQ(d.Comment, d.Score >= 75 ? comments[i].Good : comments[i].Weak);
        sum += d.Score;
      }
      EXPECT_EQ(r.Overall, sum / 10);
      const char* want = r.Overall >= 85   ? "可直接开拍：钩子与反转到位，付费欲望强"
                         : r.Overall >= 75 ? "整体合格：结尾钩子与台词还可再加码"
                                           : "节奏偏慢：建议改写后再进入分镜";
      EXPECT_EQ(r.Verdict, want);
      verdicts.insert(r.Verdict);
      ASSERT_GE(r.Issues.size(), 2u);
      ASSERT_LE(r.Issues.size(), 3u);
      std::set<std::string> distinct;
      // The set drops repeats, so equal sizes mean that no issue was listed twice.
      for (const auto& is : r.Issues) distinct.insert(is.Issue);
      EXPECT_EQ(distinct.size(), r.Issues.size());
    }
  }
  EXPECT_GE(verdicts.size(), 2u);
}

TEST(MockRevise, AppendsOneBeatAndExtendsTheCliffhanger) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  store::Episode ep = episodeOf(c, 1);
  const store::Script given = w.Episode({}, c, ep).value;
  // Compared after the call to show that Revise works on its own copy and leaves the caller's
  // script as it was.
  const store::Script copy = given;
  auto r = w.Revise({}, c, ep, given, {}).value;
  EXPECT_EQ(given, copy);
  EXPECT_EQ(r.Cliffhanger, given.Cliffhanger + "——而真相，远比这更可怕。");
  ASSERT_EQ(r.Scenes.size(), given.Scenes.size());
  EXPECT_EQ(r.Scenes[0], given.Scenes[0]);
  const auto& last = r.Scenes.back().Beats;
  ASSERT_EQ(last.size(), given.Scenes.back().Beats.size() + 1);
  EXPECT_EQ(last.back(), (store::Beat{"action", "", "镜头急推，定格在" + c.Characters[0].Name + "骤然收缩的瞳孔上", ""}));

  // With no scene there is nowhere to append the closing beat. Only the cliffhanger grows, and no
  // scene is invented to hold a beat.
  store::Script empty;
  empty.Logline = "梗概";
  empty.Cliffhanger = "悬念";
  auto e = w.Revise({}, urbanBrief(), ep, empty, {}).value;
  store::Script want = empty;
  want.Cliffhanger = "悬念——而真相，远比这更可怕。";
  EXPECT_EQ(e, want);
}

TEST(MockStoryboard, ShotShapesLimitsAndTiming) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  std::set<std::string> kinds;
  for (int64_t num = 1; num <= 10; ++num) {
    store::Episode ep = episodeOf(c, num);
    auto script = w.Episode({}, c, ep).value;
    auto r = w.Storyboard({}, c, ep, script);
    ASSERT_FALSE(r.err);
    const auto& shots = r.value;
    SCOPED_TRACE(num);
    ASSERT_FALSE(shots.empty());
    EXPECT_LE(shots.size(), 10u);  // 60 seconds ÷ 6
    // No establishing shot opens the first scene; each later scene opens with one.
    EXPECT_NE(shots[0].Continuity, "转场：建立新场景空间");
    // Starting from the first shot's own scene keeps the scene-change branch from firing on the
    // opening shot.
    std::string prevScene = shots[0].SceneKey;
    for (size_t i = 0; i < shots.size(); ++i) {
      const ShotPlan& p = shots[i];
      kinds.insert(p.Kind);
      EXPECT_GE(p.Duration.Value, 4);
      EXPECT_LE(p.Duration.Value, 10);
      std::string d = std::to_string(p.Duration.Value);
      // The beat timing text has to mention the shot's own duration, for example "6s" for a
      // six-second shot, so the two cannot drift apart.
      EXPECT_NE(p.Beats.find(d + "s"), std::string::npos) << p.Beats;
      if (p.SceneKey != prevScene) {
        EXPECT_EQ(p.Continuity, "转场：建立新场景空间");
        EXPECT_EQ(p.Kind, "establishing");
        EXPECT_TRUE(p.Characters.empty());
        EXPECT_EQ(p.Camera, "大远景，缓慢推进");
        EXPECT_EQ(p.Transition, "fade");
      }
      prevScene = p.SceneKey;
      if (!p.Dialogue.empty()) {
        EXPECT_FALSE(p.Speaker.empty());
        // A speaker must also be in the shot's character list, or a line would belong to someone
        // who is not in the picture.
        EXPECT_NE(std::ranges::find(p.Characters, p.Speaker), p.Characters.end());
        EXPECT_TRUE(p.Beats.starts_with("0–1s 抬眼蓄势；"));
        EXPECT_NE(p.VideoPrompt.find(p.Dialogue), std::string::npos);
      }
      if (p.Kind == "multi") {
        EXPECT_EQ(p.Characters.size(), 2u);
      }
      if (p.Kind == "emotion") {
        EXPECT_EQ(p.Camera, "特写，缓慢推近");
      }
    }
  }
  // The checks for spoken and scene-opening shots sit behind conditions and would pass unnoticed
  // if no such shot appeared; these two lines make sure that both kinds did.
  EXPECT_TRUE(kinds.contains("dialogue"));
  EXPECT_TRUE(kinds.contains("establishing"));
}

TEST(MockStoryboard, ShotCountFollowsEpisodeLength) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  store::Episode ep = episodeOf(c, 1);
  auto script = w.Episode({}, c, ep).value;
  // Eleven beats and two scene openings: all 13 shots fit under the cap of 14 that 90
  // seconds and more give, and a 10-second episode still allows 5.
  struct Case {
    int64_t seconds;
    size_t want;
  } cases[] = {{10, 5}, {30, 5}, {48, 8}, {90, 13}, {600, 13}};
  // The limit is seconds / 6, held within 5..14: 10 / 6 = 1 is raised to 5, 48 / 6 = 8 is used as
  // it is, and 90 / 6 = 15 is lowered to 14, which 13 shots do not reach.
  for (const auto& tc : cases) {
    c.Brief.EpSeconds = tc.seconds;
    auto r = w.Storyboard({}, c, ep, script);
    EXPECT_EQ(r.value.size(), tc.want) << tc.seconds;
  }
}

TEST(MockStoryboard, EmptyScriptFailsLikeAnEmptyModelBoard) {
  MockWriter w(kFast);
  Ctx c = withBible(urbanBrief());
  store::Episode ep = episodeOf(c, 1);
  store::Script noBeats;
  // A scene that has no beats must count as empty too; otherwise its heading alone could pass for
  // content.
  noBeats.Scenes = std::vector<store::ScriptScene>{{"s1", "内景 顶层豪宅客厅 夜", std::vector<store::Beat>{}}};
  for (const store::Script& s : {store::Script{}, noBeats}) {
    auto r = w.Storyboard({}, c, ep, s);
    EXPECT_TRUE(base::Is(r.err, ErrEmptyBoard));
    EXPECT_EQ(r.err.Message(), "分镜为空");
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(r.usage.Model, "mock");  // the simulated tokens are still booked
  }
}

TEST(MockAnalyzeHit, TitlePlatformLoglineAndFormula) {
  MockWriter w(kFast);
  auto longLine = w.AnalyzeHit({}, "  这是一部没有书名号而且第一行特别长的短剧介绍文字\n\n  ").value;
  // Without 《》 in the text, the trimmed first line becomes the title, cut to 16 characters plus
  // the ellipsis and wrapped in title marks.
  EXPECT_EQ(longLine.Title, "《这是一部没有书名号而且第一行特别…》");
  EXPECT_EQ(longLine.Platform, "短剧平台");
  EXPECT_EQ(longLine.Kind, "case");
  EXPECT_EQ(longLine.Source, "radar");
  EXPECT_TRUE(longLine.ID.empty());
  EXPECT_EQ(longLine.CreatedAt, 0);
  // Without a rest the logline is the best formula's; no keyword picks the first formula.
  const store::Hit first = builtinHits().at(0);
  EXPECT_EQ(longLine.Logline, first.Logline);
  EXPECT_EQ(longLine.Genre, first.Genre);
  EXPECT_GE(longLine.Heat, 70);
  EXPECT_LE(longLine.Heat, 91);

  // Here the marked title wins over the rest of its line, and the text after the first line
  // becomes the logline.
  auto named = w.AnalyzeHit({}, "抖音爆款《逃出生天》第一行\n末世降临，少年觉醒进化异能，在虫族包围中带领幸存者突围。").value;
  EXPECT_EQ(named.Title, "《逃出生天》");
  EXPECT_EQ(named.Platform, "抖音");
  EXPECT_EQ(named.Logline, "末世降临，少年觉醒进化异能，在虫族包围中带领幸存者突围。");
  EXPECT_EQ(named.Genre, "男频·奇幻");  // two tags of the evolution formula beat one of another
  const auto& tags = named.Tags.Items();
  EXPECT_NE(std::ranges::find(tags, "末世"), tags.end());

  auto palace = w.AnalyzeHit({}, "红果与快手同步上线：穿越王妃宫斗宅斗大戏").value;
  // Two platforms are named in the text, but the result holds just one.
  EXPECT_EQ(palace.Platform, "红果");
  EXPECT_EQ(palace.Genre, "女频·古装");
}

}  // namespace
}  // namespace script
