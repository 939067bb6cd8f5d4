/*
 * Pins the wording the prompt builders and digests send to the model, mostly by exact or substring
 * comparison, so a change of phrasing, order or punctuation fails here first. Project supplies a
 * small brief with one character and one scene, and Ep makes numbered episodes whose texts carry
 * their number, so an expected string shows which episode it came from. The tests move from the
 * raw templates to single digests, then to the memory of earlier episodes, and last to whole
 * prompts with their sections and computed sizes. Each test builds its own context and changes it
 * as it goes, so the order of statements inside a test matters.
 */
#include "script/prompts.h"

#include <set>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "script/prompt_texts.h"

namespace script {
namespace {

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// An episode whose fields all end in its number. With scripted set it also carries a two-scene
// script, where the first scene is only action and the last holds one spoken line by c1, so a test
// can tell which scene was quoted.
store::Episode Ep(int64_t num, bool scripted) {
  store::Episode e;
  e.Num = num;
  e.Title = "标题" + std::to_string(num);
  e.Synopsis = "梗概" + std::to_string(num);
  e.HookOpen = "钩" + std::to_string(num);
  e.TurningPoint = "转" + std::to_string(num);
  e.Cliffhanger = "悬" + std::to_string(num);
  if (scripted) {
    store::Script s;
    // Odd episodes get an empty script logline and even ones a filled one, which lets one list
    // exercise both the logline and the fallback to Synopsis.
    s.Logline = num % 2 ? "" : "剧本梗概" + std::to_string(num);
    store::ScriptScene a;
    a.Heading = "内景 客厅 夜";
    a.Beats = {{"action", "", "第一场" + std::to_string(num), ""}};
    store::ScriptScene b;
    b.Heading = "外景 街头 夜";
    b.Beats = {{"dialogue", "c1", "尾场台词" + std::to_string(num), "冷"}};
    s.Scenes = {a, b};
    e.Script = s;
  }
  return e;
}

// Style, aspect and language stay blank, so tests built on this context also run through the
// defaults.
Ctx Project() {
  Ctx ctx;
  ctx.Brief.Title = "烬雪";
  ctx.Brief.Idea = "重生复仇";
  ctx.Brief.EpSeconds = 60;
  ctx.Brief.Episodes = 10;
  store::Character c;
  c.Key = "c1";
  c.Name = "沈知意";
  c.Role = "女主";
  c.Gender = "女";
  c.Age = "24";
  c.Personality = "隐忍";
  c.Motivation = "复仇";
  c.Secret = "重生";
  c.Voice = "清冷";
  c.Appearance = "黑长直";
  // The padding is deliberate: the character digest must print the language trimmed.
  c.Language = " 英语 ";
  ctx.Characters = {c};
  store::Scene s;
  s.Key = "s1";
  s.Name = "客厅";
  s.TimeOfDay = "夜";
  s.Mood = "压迫";
  s.Description = "落地窗";
  ctx.Scenes = {s};
  return ctx;
}

// Templates need unique names, valid UTF-8 and no carriage returns, and each must contain the word
// that asks for output. A failed insert into the set means a repeated name.
TEST(PromptTexts, TemplatesAreCleanData) {
  std::set<std::string> names;
  for (const auto& t : kPromptTemplates) {
    EXPECT_TRUE(names.insert(std::string(t.Name)).second) << t.Name;
    EXPECT_EQ(t.Text.find('\r'), std::string_view::npos) << t.Name;
    EXPECT_TRUE(base::utf8::Valid(t.Text)) << t.Name;
    EXPECT_TRUE(Has(std::string(t.Text), "输出")) << t.Name;
  }
  EXPECT_EQ(std::string_view(kSystemPrompt).find('\r'), std::string_view::npos);
  std::string sys(systemPrompt());
  EXPECT_TRUE(sys.starts_with("你是 Kestrun 巢芽的首席短剧编剧团队"));
  // Looks for six numbered rules, the first directly under its heading and the others at the start
  // of a line.
  for (auto rule : {"铁律：\n1. ", "\n2. ", "\n3. ", "\n4. ", "\n5. ", "\n6. "}) EXPECT_TRUE(Has(sys, rule)) << rule;
  EXPECT_TRUE(Has(sys, "20 字"));
  EXPECT_TRUE(Has(sys, "15-20 秒"));
}

// Every builder fills every slot of its template.
TEST(Prompts, NoSlotLeftUnfilled) {
  // The context is filled with a bible, a blueprint, a scripted first episode and an automatic
  // episode count, so optional sections are rendered too and their slots get checked.
  Ctx ctx = Project();
  ctx.Brief.AutoEps = true;
  ctx.Brief.Episodes = 0;
  ctx.Bible.emplace().Title = "烬雪";
  ctx.Bible->VisualStyle = "冷暖对比";
  ctx.Blueprint.emplace().Positioning = "定位";
  ctx.Episodes = {Ep(1, true), Ep(2, false)};
  store::Script script = *ctx.Episodes[0].Script;
  store::DoctorReport report;
  report.Issues = {{"问题", "改法"}};
  const std::string all[] = {
      blueprintPrompt(ctx),
      biblePrompt(ctx),
      outlinePrompt(ctx),
      episodePrompt(ctx, ctx.Episodes[1]),
      doctorPrompt(ctx, script, ctx.Episodes[1]),
      revisePrompt(ctx, script, report, ctx.Episodes[1]),
      storyboardPrompt(ctx, script, ctx.Episodes[1]),
      radarPrompt("《某剧》简介"),
  };
  for (const auto& p : all) {
    // Double braces mark template slots, so either pair left in the result means a slot that was
    // not replaced.
    EXPECT_FALSE(Has(p, "{{")) << p;
    EXPECT_FALSE(Has(p, "}}")) << p;
    EXPECT_TRUE(Has(p, "JSON")) << p;
  }
}

TEST(Digests, BriefDefaultsAndCounts) {
  Brief blank;
  blank.EpSeconds = 90;
  blank.AutoEps = true;
  // With AutoEps set and Episodes at 0 the digest gives the 6 to 24 range. In the second brief
  // Episodes is 10, and that number is printed although AutoEps is still set.
  EXPECT_EQ(briefDigest(blank),
            "创意：（未指定，请依据参考爆款自拟原创选题）\n题材：不限\n画风：国漫厚涂\n画幅：9:16\n对白语言：普通话\n"
            "集数：由编剧按故事体量决定（6–24 集），每集约 90 秒\n");

  Brief given;
  given.Title = "烬雪";
  // The idea keeps its surrounding spaces in the digest, unlike the character language, which is
  // trimmed.
  given.Idea = " 重生 ";
  given.Genre = "都市";
  given.Style = "电影感";
  given.Aspect = "16:9";
  given.Language = "粤语";
  given.AutoEps = true;
  given.Episodes = 10;
  given.EpSeconds = 60;
  EXPECT_EQ(briefDigest(given),
            "创意： 重生 \n题材：都市\n画风：电影感\n画幅：16:9\n对白语言：粤语\n集数：10 集，每集约 60 秒\n暂定剧名：烬雪\n");

  Ctx autoCtx;
  autoCtx.Brief = blank;
  std::string autoBible = biblePrompt(autoCtx);
  // The request for a suggested count and its JSON key appear together for an automatic season and
  // must both vanish for a fixed one, as checked below.
  EXPECT_TRUE(Has(autoBible, "按故事体量与季主线给出第一季建议集数 episodes（6–24 的整数，故事越复杂集数越多）。"));
  EXPECT_TRUE(Has(autoBible, "\"episodes\":建议集数,"));
  Ctx fixedCtx;
  fixedCtx.Brief = given;
  std::string fixedBible = biblePrompt(fixedCtx);
  EXPECT_FALSE(Has(fixedBible, "建议集数"));
  // The style in this brief resolves to the live medium, so the rule text from the mediumRules
  // table follows in brackets.
  EXPECT_TRUE(Has(fixedBible, "visual_style 必须以项目画风「电影感」为准，只补充色调、光影、质感，不得引入其他画风或媒介"
                              "（写实项目不得写插画、漫画、动漫、壁画、古画、水墨、油画等）。"));
  // This style names no medium, so there is no table rule and the sentence closes without
  // brackets.
  fixedCtx.Brief.Style = "赛博朋克";
  EXPECT_TRUE(Has(biblePrompt(fixedCtx), "不得引入其他画风或媒介。"));
}

TEST(Digests, RecordsLines) {
  store::Hit h;
  h.Title = "重生复仇";
  h.Genre = "女频";
  h.Platform = "红果";
  h.Hook = "钩";
  h.CoreConflict = "冲";
  h.Beats = {"EP1 a", "EP2 b"};
  h.Reversals = {"r1", "r2"};
  h.Paywall = "卡";
  h.Satisfaction = {"打脸", "逆袭"};
  h.Why = "因";
  EXPECT_EQ(hitsDigest(std::vector{h}),
            "- 重生复仇 [女频/红果] 钩子：钩｜冲突：冲｜节拍：EP1 a / EP2 b｜反转：r1 / r2｜卡点：卡｜爽点：打脸、逆袭｜爆因：因\n");
  EXPECT_EQ(hitsDigest({}), "（未选择参考爆款，请依据题材自行调用爆款规律）\n");

  // The trailing 80 has no line in the digest. In the bible below, the value G is likewise left
  // out.
  store::Blueprint bp{"P", "A", "H", "F", {"b1", "b2"}, {"o"}, {"s"}, {"x", "y"}, 80};
  EXPECT_EQ(blueprintDigest(bp), "定位：P\n受众：A\n核心钩子：H\n公式：F\n借鉴结构：b1；b2\n原创改造：o\n卖点：s\n禁区：x；y\n");
  EXPECT_EQ(blueprintDigest(std::nullopt), "");

  store::Bible b{"T", "L", "G", "Tone", "W", "V", "S", {}};
  EXPECT_EQ(bibleDigest(b), "剧名：T\n一句话：L\n基调：Tone\n世界观：W\n视觉风格：V\n季主线：S\n");

  Ctx ctx = Project();
  // The looks flag adds only the appearance, placed between motivation and language. The secret
  // and the voice set in Project show up in neither form.
  EXPECT_EQ(charactersDigest(ctx.Characters, false), "- c1=沈知意（女主，女，24）性格：隐忍；动机：复仇；对白语言：英语\n");
  EXPECT_EQ(charactersDigest(ctx.Characters, true),
            "- c1=沈知意（女主，女，24）性格：隐忍；动机：复仇；外观：黑长直；对白语言：英语\n");
  EXPECT_EQ(scenesDigest(ctx.Scenes), "- s1=客厅（夜，压迫）落地窗\n");

  store::Episode e = Ep(3, false);
  EXPECT_EQ(episodeLine(e), "EP03《标题3》 梗概3｜开场钩子：钩3｜反转：转3｜结尾钩子：悬3");
  e.Paywall = true;
  EXPECT_EQ(episodeLine(e), "EP03《标题3》【付费卡点】 梗概3｜开场钩子：钩3｜反转：转3｜结尾钩子：悬3");

  // Episode 5 stands first on purpose: neighbours must choose by Num, not by position. For episode
  // 3 it takes indexes 2, 3 and 4, and for episode 1 there is no predecessor, so two lines remain.
  std::vector<store::Episode> eps = {Ep(5, false), Ep(1, false), Ep(2, false), Ep(3, false), Ep(4, false)};
  EXPECT_EQ(neighbours(eps, 3), episodeLine(eps[2]) + "\n" + episodeLine(eps[3]) + "\n" + episodeLine(eps[4]) + "\n");
  EXPECT_EQ(neighbours(eps, 1), episodeLine(eps[1]) + "\n" + episodeLine(eps[2]) + "\n");

  EXPECT_EQ(langRule(Brief{}), "台词一律使用普通话（角色卡注明其他语言的角色除外），不要中英夹杂。");
}

TEST(Digests, PaywallSlots) {
  struct Case {
    int64_t n, a, b;
  };
  // Each case reads season length, first slot, second slot. Seasons of 1 and 3 episodes put both
  // slots on the last episode, 4 gives 2 and 3, 10 gives 3 and 7, and an empty season gives 0 and
  // 0.
  for (auto c : {Case{1, 1, 1}, Case{3, 3, 3}, Case{4, 2, 3}, Case{5, 2, 4}, Case{6, 2, 4}, Case{10, 3, 7},
                 Case{12, 4, 8}, Case{24, 7, 17}, Case{0, 0, 0}}) {
    EXPECT_EQ(paywallSlots(c.n), std::make_pair(c.a, c.b)) << c.n;
  }
  Ctx ctx = Project();
  // The outline prompt must quote the same slots for the brief's episode count, so the helper and
  // the prompt cannot drift apart.
  for (auto c : {Case{3, 3, 3}, Case{4, 2, 3}, Case{5, 2, 4}}) {
    ctx.Brief.Episodes = c.n;
    EXPECT_TRUE(Has(outlinePrompt(ctx), fmt::format("付费卡点建议放在第 {} 集与第 {} 集结尾", c.a, c.b))) << c.n;
  }
}

TEST(Digests, VisualNotes) {
  Ctx ctx = Project();
  EXPECT_EQ(visualNotes(ctx), "国漫厚涂");
  // The look is 2d by default, so the second clause, which names live action, is dropped and the
  // comma left behind is trimmed.
  ctx.Bible.emplace().VisualStyle = "冷暖对比，真人质感";
  EXPECT_EQ(visualNotes(ctx), "冷暖对比");
  // Here the only clause is foreign and nothing survives the filter, so the style name is used
  // instead.
  ctx.Bible->VisualStyle = "实拍";
  EXPECT_EQ(visualNotes(ctx), "国漫厚涂");
}

TEST(Memory, EarlierEpisodesAndLastScene) {
  Ctx ctx = Project();
  // Four finished episodes followed by an unscripted fifth, the usual state when episode 5 is
  // about to be written.
  for (int i = 1; i <= 4; ++i) ctx.Episodes.push_back(Ep(i, true));
  ctx.Episodes.push_back(Ep(5, false));

  std::string five = storySoFar(ctx, 5);
  // Episodes 1 and 3 show their synopsis because their script logline is empty, while 2 and 4 show
  // the logline. Only the last scene of episode 4 is quoted, with c1 resolved to the character's
  // name and no newline at the end.
  EXPECT_EQ(five,
            "EP01《标题1》梗概1｜结尾：悬1\nEP02《标题2》剧本梗概2｜结尾：悬2\nEP03《标题3》梗概3｜结尾：悬3\n"
            "EP04《标题4》剧本梗概4｜结尾：悬4\n【上一集结尾原文】\n【外景 街头 夜】\n沈知意（冷）：尾场台词4");
  std::string section = memorySection(ctx, 5);
  EXPECT_TRUE(section.starts_with("【前情（已定稿剧本）——本集必须与之连贯：开场紧接上一集结尾的时间线、地点与人物状态；"
                                  "人物关系、已揭示的秘密、伤势、道具与称谓不得矛盾】\n"));
  EXPECT_TRUE(section.ends_with("尾场台词4\n"));
  EXPECT_TRUE(Has(episodePrompt(ctx, ctx.Episodes[4]), section));

  // Nothing precedes the first episode, so the section is empty, heading included, and the prompt
  // must not carry a bare heading.
  EXPECT_EQ(storySoFar(ctx, 1), "");
  EXPECT_EQ(memorySection(ctx, 1), "");
  EXPECT_FALSE(Has(episodePrompt(ctx, ctx.Episodes[0]), "【前情"));

  // Episode n-1 without a script: earlier lines only.
  std::string six = storySoFar(ctx, 7);
  // The list ends at 5, so for episode 7 the previous one is absent altogether, not just
  // unscripted.
  EXPECT_FALSE(Has(six, "【上一集结尾原文】"));
  EXPECT_TRUE(six.starts_with("EP01"));

  Ctx twelve = Project();
  // Eleven finished episodes are more than the window of eight, so for episode 12 the recap runs
  // from 4 to 11.
  for (int i = 1; i <= 11; ++i) twelve.Episodes.push_back(Ep(i, true));
  std::string late = storySoFar(twelve, 12);
  EXPECT_TRUE(late.starts_with("EP04《标题4》"));
  EXPECT_FALSE(Has(late, "EP03《"));
  EXPECT_TRUE(Has(late, "EP11《标题11》"));

  // A long last scene is cut to 700 characters.
  Ctx longCtx = Project();
  longCtx.Episodes = {Ep(1, true)};
  // Far longer than the limit, so the cut is certain to fall inside this line.
  longCtx.Episodes[0].Script->Scenes.Items().back().Beats.Items()[0].Text = std::string(2000, 'x');
  std::string cut = storySoFar(longCtx, 2);
  std::string tail = cut.substr(cut.find("【上一集结尾原文】\n") + std::string("【上一集结尾原文】\n").size());
  // 700 characters plus the ellipsis. The count covers the whole quoted tail, so the scene heading
  // and speaker name use up part of the 700.
  EXPECT_EQ(base::utf8::Count(tail), 701u);
  EXPECT_TRUE(tail.ends_with("…"));
}

TEST(Prompts, SizesAndSections) {
  Ctx ctx = Project();
  store::Episode ep = Ep(2, false);
  struct Case {
    int64_t seconds, lines, shots;
  };
  // Both counts have a floor and a ceiling: 20 and 30 seconds give the same 8 lines and 5 shots,
  // and 120 and 200 seconds the same 24 lines and 14 shots. Sixty seconds lies between, with 12
  // and 10.
  for (auto c : {Case{60, 12, 10}, Case{30, 8, 5}, Case{200, 24, 14}, Case{20, 8, 5}, Case{120, 24, 14}}) {
    ctx.Brief.EpSeconds = c.seconds;
    EXPECT_TRUE(Has(episodePrompt(ctx, ep), fmt::format("台词约 {} 句", c.lines))) << c.seconds;
    EXPECT_TRUE(Has(storyboardPrompt(ctx, store::Script{}, ep), fmt::format("约 {} 个竖屏镜头（9:16）", c.shots)))
        << c.seconds;
  }

  ctx.Brief.EpSeconds = 60;
  std::string episode = episodePrompt(ctx, ep);
  // Checks that the sections come in this order. Starting from 0 with a strict comparison also
  // requires some text before the first marker.
  size_t last = 0;
  for (auto marker : {"【剧集圣经】", "【角色】", "【场景】（scene_key 必须取自这里）", "【前后集大纲】", "【本集大纲】",
                      "输出 JSON：", "场景 2-4 个。"}) {
    size_t at = episode.find(marker);
    // A missing marker ends the test here, since npos stored in last would make the later
    // comparisons fail as well.
    ASSERT_NE(at, std::string::npos) << marker;
    EXPECT_GT(at, last) << marker;
    last = at;
  }
  EXPECT_TRUE(episode.ends_with("场景 2-4 个。"));
  EXPECT_TRUE(Has(episode, "台词一律使用普通话"));

  store::Script script = *Ep(1, true).Script;
  std::string board = storyboardPrompt(ctx, script, ep);
  EXPECT_TRUE(Has(board, "「国漫厚涂」"));
  // No bible is set, so the colour and light notes fall back to the style name.
  EXPECT_TRUE(Has(board, "【色调与光影参考】\n国漫厚涂\n"));
  EXPECT_TRUE(Has(board, "；外观：黑长直"));
  EXPECT_TRUE(Has(board, "0–1.5s 抬眼；1.5–4s 说出台词；4–6s 转身落定"));
  // These are the keys that ShotPlan's JsonFields reads. A field added there has to be requested
  // in the prompt too, and belongs in this list.
  for (auto key : {"scene_key", "kind", "characters", "camera", "camera_end", "composition", "action", "dialogue",
                   "speaker", "emotion", "duration", "transition", "continuity", "goal", "blocking", "open_state",
                   "beats", "close_state", "audio", "hold", "avoid", "lineart_prompt", "color_prompt", "video_prompt"}) {
    EXPECT_TRUE(Has(board, fmt::format("\"{}\":", key))) << key;
  }
  for (int rule = 1; rule <= 14; ++rule) EXPECT_TRUE(Has(board, fmt::format("\n{}. ", rule))) << rule;

  std::string doctor = doctorPrompt(ctx, script, ep);
  EXPECT_TRUE(Has(doctor, "维度：hook=开场钩子，conflict=冲突密度，pacing=节奏，reversal=反转力度，dialogue=台词张力，"
                          "emotion=情绪曲线，visual=视觉可拍性，character=人物一致，cliffhanger=结尾钩子，originality=原创度"));
  // With no reference hits chosen, the doctor prompt carries the digest's fallback sentence under
  // its heading.
  EXPECT_TRUE(Has(doctor, "【参考爆款公式】\n（未选择参考爆款"));
  EXPECT_TRUE(Has(doctor, "【剧本】\n【内景 客厅 夜】\n△ 第一场1\n"));

  store::DoctorReport report;
  report.Issues = {{"钩子慢", "提前冲突"}, {"台词长", "缩短"}};
  // The scores sit around the threshold: 74 and 10 become improvement lines, 75 does not. Issues
  // come first, then weak dimensions, and the character section follows at once, so an extra line
  // between them would fail the match.
  report.Dimensions = {{"hook", "开场钩子", 74, "偏慢"}, {"pacing", "节奏", 75, "还行"}, {"visual", "视觉可拍性", 10, "难拍"}};
  std::string revise = revisePrompt(ctx, script, report, ep);
  EXPECT_TRUE(Has(revise, "【修改意见】\n- 钩子慢 → 提前冲突\n- 台词长 → 缩短\n- 提升「开场钩子」：偏慢\n- 提升「视觉可拍性」：难拍\n【角色】"));
  EXPECT_FALSE(Has(revise, "还行"));
  EXPECT_TRUE(Has(revise, "输出与原剧本相同结构的 JSON："));

  std::string radar = radarPrompt("  《某剧》火了 ");
  // Source text is quoted with its outer spaces intact.
  EXPECT_TRUE(Has(radar, "【资料】\n  《某剧》火了 \n"));
  EXPECT_TRUE(Has(radar, "\"heat\""));
}

}  // namespace
}  // namespace script
