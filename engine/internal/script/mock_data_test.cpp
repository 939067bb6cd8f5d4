/*
 * Checks the mock writer's fixed texts: pool sizes, the cast slots each pool may use, text lengths
 * and endings, and a few exact strings. Small helpers flatten a story family into named lists or
 * one list of strings, so the family tests can loop over all three families and report which one
 * failed. The last test checks the doctor and camera tables, which belong to no family. The tests
 * share no state and can run in any order.
 */
#include "script/mock_data.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "script/internal.h"
#include "script/normalize.h"

namespace script {
namespace {

struct FamilyCase {
  const char* name;
  // A reference to the object the accessor returns, so building a case copies no texts.
  const storyFamily& f;
};

// Two tests index their wants tables by this order, so a new or moved family needs its row at the
// same position in both.
std::vector<FamilyCase> families() {
  return {{"urban", urbanFamily()}, {"ancient", ancientFamily()}, {"fantasy", fantasyFamily()}};
}

// Points into a family without owning the list, so the family must outlive it. The name labels
// failures and lets a check exempt a list.
struct NamedList {
  std::string name;
  const std::vector<std::string>* items;
};

// Every text list of a family, so each check below covers all of them.
std::vector<NamedList> listsOf(const storyFamily& f) {
  std::vector<NamedList> out = {
      {"Themes", &f.Themes},         {"Titles", &f.Titles},
      {"NamesA", &f.NamesA},         {"NamesB", &f.NamesB},
      {"NamesV", &f.NamesV},         {"NamesS", &f.NamesS},
      {"Roles", &f.Roles},           {"Genders", &f.Genders},
      {"Ages", &f.Ages},             {"Personalities", &f.Personalities},
      {"Motivations", &f.Motivations}, {"Secrets", &f.Secrets},
      {"Voices", &f.Voices},         {"Hooks", &f.Hooks},
      {"Turns", &f.Turns},           {"Cliffs", &f.Cliffs},
      {"Actions", &f.Actions},       {"EpisodeTitles", &f.EpisodeTitles},
      {"LinesA", &f.LinesA},         {"LinesB", &f.LinesB},
      {"LinesV", &f.LinesV},         {"LinesS", &f.LinesS},
  };
  // Looks is an array of four pools, so it is added as Looks0 to Looks3, one per cast slot.
  for (size_t i = 0; i < 4; ++i) out.push_back({"Looks" + std::to_string(i), &f.Looks[i]});
  return out;
}

// Copies the single fields, every list and the scene texts, so a check on the result also reaches
// strings that listsOf leaves out.
std::vector<std::string> allTexts(const storyFamily& f) {
  std::vector<std::string> out = {f.Genre, f.Tone, f.World, f.VisualStyle, f.Logline, f.SeasonArc};
  for (const auto& l : listsOf(f)) out.insert(out.end(), l.items->begin(), l.items->end());
  for (const auto& s : f.Scenes) {
    out.insert(out.end(), {s.Key, s.Name, s.Description, s.Mood, s.TimeOfDay, s.Palette});
  }
  return out;
}

// The slots a pool uses, as a string of slot letters in ABVS order.
std::string slotsUsed(const std::vector<std::string>& pool) {
  // The outer loop runs over slots, not texts, so the result has a fixed order and no repeats: a
  // pool whose first text has {V} and second has {A} gives "AV". A pool without slots gives an
  // empty string.
  std::string out;
  for (const char* slot : {"{A}", "{B}", "{V}", "{S}"}) {
    for (const auto& t : pool) {
      if (t.find(slot) != std::string::npos) {
        out += slot[1];
        break;
      }
    }
  }
  return out;
}

// Limits count characters, not bytes, as a Chinese character takes three bytes in UTF-8. An
// unfilled slot such as {V} counts as three: the first urban hook is 17 characters, 11 Chinese
// ones plus two slots.
size_t runes(std::string_view s) { return base::utf8::Count(s); }

TEST(MockFamilies, ListSizes) {
  struct Want {
    size_t titles, names, looksPerSlot, hooks, linesA, linesB, linesV, linesS;
  };
  // Rows follow families(). The hooks number also sizes Turns and Cliffs, so those three pools
  // must grow together.
  const Want wants[] = {{6, 4, 2, 6, 6, 5, 5, 4}, {5, 3, 1, 5, 5, 4, 4, 4}, {5, 3, 1, 5, 4, 4, 4, 4}};
  auto fams = families();
  for (size_t i = 0; i < fams.size(); ++i) {
    SCOPED_TRACE(fams[i].name);
    const storyFamily& f = fams[i].f;
    const Want& w = wants[i];
    EXPECT_EQ(f.Themes.size(), 3u);
    EXPECT_EQ(f.Titles.size(), w.titles);
    for (const auto* names : {&f.NamesA, &f.NamesB, &f.NamesV, &f.NamesS}) EXPECT_EQ(names->size(), w.names);
    for (const auto* bySlot : {&f.Roles, &f.Genders, &f.Ages, &f.Personalities, &f.Motivations, &f.Secrets, &f.Voices}) {
      EXPECT_EQ(bySlot->size(), 4u);
    }
    for (const auto& looks : f.Looks) EXPECT_EQ(looks.size(), w.looksPerSlot);
    EXPECT_EQ(f.Scenes.size(), 5u);
    EXPECT_EQ(f.Hooks.size(), w.hooks);
    EXPECT_EQ(f.Turns.size(), w.hooks);
    EXPECT_EQ(f.Cliffs.size(), w.hooks);
    EXPECT_EQ(f.Actions.size(), 8u);
    EXPECT_EQ(f.EpisodeTitles.size(), 12u);
    EXPECT_EQ(f.LinesA.size(), w.linesA);
    EXPECT_EQ(f.LinesB.size(), w.linesB);
    EXPECT_EQ(f.LinesV.size(), w.linesV);
    EXPECT_EQ(f.LinesS.size(), w.linesS);
    // Scene keys follow position, from s1 at index 0 to s5 at index 4, so reordering scenes means
    // renumbering them.
    for (size_t s = 0; s < f.Scenes.size(); ++s) EXPECT_EQ(f.Scenes[s].Key, "s" + std::to_string(s + 1));
  }
}

TEST(MockFamilies, SlotsUsedByEachPool) {
  struct Want {
    const char *hooks, *turns, *cliffs;
  };
  const Want wants[] = {{"ABV", "ABVS", "ABVS"}, {"ABV", "ABVS", "ABVS"}, {"AV", "ABVS", "AB"}};
  auto fams = families();
  for (size_t i = 0; i < fams.size(); ++i) {
    SCOPED_TRACE(fams[i].name);
    const storyFamily& f = fams[i].f;
    EXPECT_EQ(slotsUsed(f.Hooks), wants[i].hooks);
    EXPECT_EQ(slotsUsed(f.Turns), wants[i].turns);
    EXPECT_EQ(slotsUsed(f.Cliffs), wants[i].cliffs);
    EXPECT_EQ(slotsUsed({f.Logline}), "ABV");
    // Only the lead is required in the season arc; the other slots are optional there.
    EXPECT_NE(slotsUsed({f.SeasonArc}).find('A'), std::string::npos);
    // The spoken lines, names and fixed fields carry no slot at all.
    for (const auto* pool : {&f.LinesA, &f.LinesB, &f.LinesV, &f.LinesS, &f.Titles, &f.Themes, &f.EpisodeTitles}) {
      EXPECT_EQ(slotsUsed(*pool), "");
    }
  }
  // Some items of the fantasy hooks name nobody.
  const auto& hooks = fantasyFamily().Hooks;
  EXPECT_TRUE(std::ranges::any_of(hooks, [](const std::string& h) { return slotsUsed({h}).empty(); }));
}

TEST(MockFamilies, TextLengthsAndEndings) {
  for (const auto& fc : families()) {
    SCOPED_TRACE(fc.name);
    const storyFamily& f = fc.f;
    for (const auto* pool : {&f.Hooks, &f.Turns, &f.Cliffs}) {
      for (const auto& t : *pool) EXPECT_LE(runes(t), 26u) << t;
    }
    for (const auto& t : f.Actions) EXPECT_LE(runes(t), 16u) << t;
    for (const auto* pool : {&f.LinesA, &f.LinesB, &f.LinesV, &f.LinesS}) {
      for (const auto& t : *pool) {
        EXPECT_LE(runes(t), 16u) << t;
        std::string_view v = t;
        // Only the full-width Chinese marks pass; an ASCII full stop, exclamation mark or question
        // mark fails.
        EXPECT_TRUE(v.ends_with("。") || v.ends_with("！") || v.ends_with("？")) << t;
      }
    }
    for (const auto& looks : f.Looks) {
      for (const auto& t : looks) {
        EXPECT_GE(runes(t), 23u) << t;
        EXPECT_LE(runes(t), 37u) << t;
      }
    }
  }
}

TEST(MockFamilies, TextsAreCleanAndPlaceholdersValid) {
  // The names contain no braces, so a brace left after filling comes from the template itself,
  // such as a mistyped slot.
  const std::array<std::string, 4> names{"甲", "乙", "丙", "丁"};
  for (const auto& fc : families()) {
    SCOPED_TRACE(fc.name);
    for (const auto& t : allTexts(fc.f)) {
      EXPECT_FALSE(t.empty());
      EXPECT_TRUE(base::utf8::Valid(t)) << t;
      EXPECT_EQ(t.find_first_of("\r\n\t"), std::string::npos) << t;
      EXPECT_EQ(base::utf8::TrimSpace(t), t) << t;
      std::string filled = fill(t, names);
      EXPECT_EQ(filled.find_first_of("{}"), std::string::npos) << t;
    }
    for (const auto& l : listsOf(fc.f)) {
      std::set<std::string> unique(l.items->begin(), l.items->end());
      // Several slots may share a role or a gender, so these two lists may repeat. Elsewhere a
      // duplicate shrinks the set below the list size and fails.
      if (l.name != "Roles" && l.name != "Genders") {
        EXPECT_EQ(unique.size(), l.items->size()) << l.name;
      }
    }
  }
}

TEST(MockFamilies, QuotedItems) {
  const storyFamily& u = urbanFamily();
  EXPECT_EQ(u.Hooks[0], "{V}当众把一杯红酒泼在{A}脸上");
  EXPECT_EQ(u.Turns[0], "{A}亮出早已备好的证据，{V}当场失态");
  EXPECT_EQ(u.Cliffs[0], "门外传来{V}的冷笑：「游戏才刚开始。」");
  EXPECT_EQ(u.Genre, "女频·都市");
  EXPECT_EQ(ancientFamily().Genre, "女频·古装");
  EXPECT_EQ(fantasyFamily().Genre, "男频·奇幻");
  EXPECT_EQ(fantasyFamily().Hooks[0], "天空裂开，巨型虫母俯瞰城市");
  EXPECT_EQ(ancientFamily().Scenes[3].TimeOfDay, "黄昏");
}

TEST(MockTables, DoctorCameraAndIssueTables) {
  auto comments = mockDoctorComments();
  // Must stop the test on a mismatch, because the loop uses the same index into doctorDimensions.
  // Comparing keys at each index then pins the order as well as the content.
  ASSERT_EQ(comments.size(), doctorDimensions.size());
  for (size_t i = 0; i < comments.size(); ++i) {
    EXPECT_EQ(comments[i].Key, doctorDimensions[i].Key);
    EXPECT_FALSE(comments[i].Good.empty());
    EXPECT_NE(comments[i].Good, comments[i].Weak);
  }
  EXPECT_EQ(mockDoctorIssues().size(), 6u);
  auto moves = mockCameraMoves();
  ASSERT_EQ(moves.size(), 7u);
  EXPECT_EQ(moves[0], "大远景，缓慢推进");
  EXPECT_EQ(moves[3], "特写，缓慢推近");
}

}  // namespace
}  // namespace script
