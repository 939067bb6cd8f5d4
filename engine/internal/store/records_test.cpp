/*
 * Pins down the JSON form of the store's records: which keys vanish when empty, which stay as null
 * or an empty list, and which must not appear even when set. Tests fill a record, encode it and
 * mostly inspect the result through asJSON; a few decode text again to check what loading accepts.
 */
#include "store/records.h"

#include <gtest/gtest.h>

namespace store {
namespace {

template <class T>
nlohmann::json asJSON(const T& v) {
  auto s = base::json::Encode(v);
  EXPECT_TRUE(s.has_value());
  return nlohmann::json::parse(*s);
}

TEST(Records, EmptyProjectKeepsNullListsAndOmitsAbsentParts) {
  Project p;
  p.ID = "prj_1";
  auto s = *base::json::Encode(p);
  // Compared as text because key order counts here, and asJSON would lose it: nlohmann::json sorts
  // object keys by default.
  EXPECT_EQ(s,
            R"({"id":"prj_1","title":"","brief":"","genre":"","style":"","aspect":"","episodes":0,"ep_seconds":0,)"
            R"("mode":"","concurrency":0,"tier":"","formula_ids":null,"hit_ids":null,"status":"","stage":"",)"
            R"("progress":0,"cost_cny":0,"live":false,"created_at":0,"updated_at":0})");
  // A default list encodes as null, Empty() as []; hit_ids goes from one to the other.
  p.HitIDs = List<std::string>::Empty();
  p.Bible = Bible{};
  auto j = asJSON(p);
  EXPECT_TRUE(j["hit_ids"].is_array());
  EXPECT_TRUE(j["bible"]["themes"].is_null());
  EXPECT_FALSE(j.contains("blueprint"));
}

TEST(Records, NeverWrittenFieldsStayOut) {
  Charge c;
  c.Owner = "u1";
  c.Kind = "llm";
  auto j = asJSON(c);
  EXPECT_FALSE(j.contains("owner"));
  EXPECT_FALSE(j.contains("episode_id"));
  User u;
  u.KeyEnc = "sealed";
  u.KeyPrefix = "sk-ab";
  j = asJSON(u);
  // Searches the whole text for the value, so the sealed key cannot slip through under another key
  // name.
  EXPECT_FALSE(j.dump().find("sealed") != std::string::npos);
  EXPECT_EQ(j["key_prefix"], "sk-ab");
  // Reading never fills them either.
  auto back = base::json::Decode<Charge>(R"({"owner":"x","kind":"image"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Owner, "");
  // Shows that the document was really read, so the empty Owner above is not just a record left at
  // its defaults.
  EXPECT_EQ(back->Kind, "image");
}

TEST(Records, ShotKeepsSpeechKeysAndDropsEmptyDirections) {
  Shot s;
  s.ID = "sh_1";
  auto j = asJSON(s);
  EXPECT_EQ(j["dialogue"], "");
  EXPECT_EQ(j["speaker"], "");
  EXPECT_TRUE(j["characters"].is_null());
  for (const char* k : {"transition", "fixes", "trim_in", "disabled", "video", "video_model", "error"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  // Unlike hit_ids in Project, fixes is left out both when null and when empty.
  s.Fixes = List<std::string>::Empty();
  EXPECT_FALSE(asJSON(s).contains("fixes"));
}

TEST(Records, HitHasNoUpdatedAt) {
  Hit h;
  h.ID = "f-1";
  h.CreatedAt = 5;
  auto j = asJSON(h);
  EXPECT_FALSE(j.contains("updated_at"));
  EXPECT_EQ(j["created_at"], 5);
}

TEST(Records, EpisodeRoundTripsNestedParts) {
  Episode e;
  e.ID = "ep_1";
  e.Num = 3;
  e.Script = Script{"一句话", "开场", "悬念", {ScriptScene{"s1", "内景 客厅 夜", {Beat{"dialogue", "c1", "你好", ""}}}}};
  e.Doctor = DoctorReport{82, "不错", {DoctorDim{"hook", "钩子", 90, "强"}}, {}};
  e.Final = Media{"projects/p/final/EP03_1.mp4", "", "", 0, 9};
  e.Duration = 61.25;
  auto back = base::json::Decode<Episode>(*base::json::Encode(e));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, e);
  // Older or newer documents still load: unknown keys are ignored, missing ones stay empty.
  auto old = base::json::Decode<Episode>(R"({"id":"ep_2","future_field":{"x":1}})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->ID, "ep_2");
  EXPECT_FALSE(old->Script.has_value());
}

TEST(Records, SnapshotListsAreAlwaysArrays) {
  Snapshot s;
  s.Project.ID = "prj_1";
  auto j = asJSON(s);
  // Store::SnapshotJSON writes these lists by hand, with brackets even around nothing, so the
  // encoder has to agree.
  for (const char* k : {"characters", "scenes", "episodes", "shots"}) EXPECT_TRUE(j[k].is_array()) << k;
}

TEST(Records, LogEventDataIsOptional) {
  LogEvent e;
  e.Message = "开始";
  EXPECT_FALSE(asJSON(e).contains("data"));
  e.Data = {{"model", "m1"}, {"episode", 2}};
  EXPECT_EQ(asJSON(e)["data"]["episode"], 2);
}

}  // namespace
}  // namespace store
