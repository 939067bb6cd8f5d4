#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Inner {
  std::string Path;
  double Cost = 0;
};
inline constexpr auto JsonFields(const Inner*) {
  using namespace json;
  return std::tuple{Omit("path", &Inner::Path), Omit("cost", &Inner::Cost)};
}

struct Rec {
  std::string ID;
  std::string Owner;
  int64_t N = 0;
  bool Flag = false;
  double Money = 0;
  List<std::string> Tags;
  List<std::string> Fixes;
  std::optional<Inner> Media;
  nlohmann::json Data;
  std::string Secret;
};
inline constexpr auto JsonFields(const Rec*) {
  using namespace json;
  return std::tuple{Field("id", &Rec::ID),       Omit("owner", &Rec::Owner), Field("n", &Rec::N),
                    Omit("flag", &Rec::Flag),    Field("money", &Rec::Money), Field("tags", &Rec::Tags),
                    Omit("fixes", &Rec::Fixes),  Omit("media", &Rec::Media), Omit("data", &Rec::Data),
                    Never(&Rec::Secret)};
}

TEST(Json, WritesRecordRules) {
  Rec r;
  r.ID = "a<b>&c";
  r.Secret = "hidden";
  EXPECT_EQ(*json::Encode(r), R"({"id":"a\u003cb\u003e\u0026c","n":0,"money":0,"tags":null})");
  r.Tags = List<std::string>::Empty();
  r.Fixes = List<std::string>::Empty();  // omitted when empty, set or not
  EXPECT_EQ(*json::Encode(r), R"({"id":"a\u003cb\u003e\u0026c","n":0,"money":0,"tags":[]})");
  r.Owner = "u1";
  r.Flag = true;
  r.Money = 46;
  r.N = -3;
  r.Tags.push_back("甜宠");
  r.Media = Inner{"projects/p/x.png", 0.12};
  r.Data = nlohmann::json{{"model", "m"}};
  EXPECT_EQ(*json::Encode(r),
            R"({"id":"a\u003cb\u003e\u0026c","owner":"u1","n":-3,"flag":true,"money":46,"tags":["甜宠"],)"
            R"("media":{"path":"projects/p/x.png","cost":0.12},"data":{"model":"m"}})");
}

TEST(Json, NumbersAndStrings) {
  struct {
    double in;
    const char* want;
  } nums[] = {{46, "46"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {-2.5, "-2.5"},
              {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789012, "123456789012"}, {0.000001, "0.000001"}};
  for (const auto& n : nums) {
    std::string out;
    ASSERT_TRUE(json::AppendNumber(out, n.in));
    EXPECT_EQ(out, n.want);
  }
  std::string s;
  json::AppendQuoted(s, "ok\n\"\\\x01\xff\u2028巢");
  EXPECT_EQ(s, R"("ok\n\"\\\u0001\ufffd\u2028巢")");
}

TEST(Json, NonFiniteIsAnEncodingError) {
  Rec r;
  r.Money = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::Encode(r).has_value());
  r.Money = std::nan("");
  EXPECT_FALSE(json::Encode(r).has_value());
}

TEST(Json, ReadsLeniently) {
  auto r = json::Decode<Rec>(R"({"id":"x","unknown":[1,2],"n":5,"tags":null,"fixes":[],"media":{"path":"p"},"secret":"s"})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ID, "x");
  EXPECT_EQ(r->N, 5);
  EXPECT_FALSE(r->Tags.IsSet());
  EXPECT_TRUE(r->Fixes.IsSet());
  ASSERT_TRUE(r->Media.has_value());
  EXPECT_EQ(r->Media->Path, "p");
  EXPECT_EQ(r->Secret, "");  // never read
  // Round trip.
  auto again = json::Decode<Rec>(*json::Encode(*r));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Media->Path, "p");
  // Bad documents and wrong types are errors, not exceptions.
  EXPECT_FALSE(json::Decode<Rec>("{broken").has_value());
  EXPECT_FALSE(json::Decode<Rec>(R"({"n":"five"})").has_value());
  EXPECT_FALSE(json::Decode<Rec>(R"({"n":1.5})").has_value());
  EXPECT_TRUE(json::Decode<Rec>(R"({"n":2.0})").has_value());
  EXPECT_FALSE(json::Decode<Rec>("\"\xff\"").has_value());
}

}  // namespace
}  // namespace base
