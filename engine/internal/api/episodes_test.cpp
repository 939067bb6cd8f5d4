// Episode and shot endpoints over a real server: the guards, the episode edit, the retake's
// stage rule and the decoding errors of every body.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_server.h"
#include "store/store.h"

namespace api {
namespace {

using apitest::Env;
using apitest::keysOf;
using Keys = std::vector<std::string>;

TEST(Episodes, PatchSelectsAndChecksTheProject) {
  Env env;
  auto p = env.rig.project();
  auto other = env.rig.project();
  auto e = env.rig.episode(p.ID, 1);
  // An episode that exists, but in the other project: the path below joins its id to the first
  // project's.
  auto theirs = env.rig.episode(other.ID, 1);
  std::string path = "/api/projects/" + p.ID + "/episodes/" + e.ID;

  auto r = env.call("PATCH", path, R"({"selected":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["selected"], false);
  // Both sides are ordered lists, so adding, dropping or moving a field of the episode's JSON
  // fails here.
  EXPECT_EQ(keysOf(r.json()), (Keys{"id", "project_id", "num", "title", "synopsis", "hook_open", "turning_point",
                                    "cliffhanger", "emotion", "satisfaction", "paywall", "revisions", "selected",
                                    "status", "stage", "progress", "duration", "cost_cny", "created_at",
                                    "updated_at"}));
  auto same = env.call("PATCH", path);
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.json()["selected"], false) << "an empty body changes nothing";
  // At least as late, not strictly later: the empty edit goes through the store too, and two
  // writes can fall on the same clock reading.
  EXPECT_GE(same.json()["updated_at"].get<int64_t>(), r.json()["updated_at"].get<int64_t>());
  // null counts as absent. The flag was set to false above, so a null that reset it to true would
  // show.
  EXPECT_EQ(env.call("PATCH", path, R"({"selected":null})").json()["selected"], false);

  // An episode of another project and one that does not exist must answer alike, so that the reply
  // does not tell which of the two it was.
  for (const std::string& bad : {"/api/projects/" + p.ID + "/episodes/" + theirs.ID,
                                 "/api/projects/" + p.ID + "/episodes/ep_missing"}) {
    auto miss = env.call("PATCH", bad, R"({"selected":true})");
    EXPECT_EQ(miss.status, 404) << bad;
    EXPECT_EQ(miss.error(), "未找到剧集") << bad;
  }
  auto badBody = env.call("PATCH", path, R"({"selected":"yes"})");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_TRUE(badBody.error().starts_with("请求体格式错误: ")) << badBody.body;

  // From here on the project counts as running. The body sent next is cut short on purpose:
  // decoding it first would answer 400 instead of 409.
  env.hold(p.ID);
  auto busy = env.call("PATCH", path, "{");
  EXPECT_EQ(busy.status, 409) << "the running check comes before the body";
  EXPECT_EQ(busy.error(), "该项目正在运行，请先暂停");
}

TEST(Shots, GuardsAnswerTheirOwnTexts) {
  Env env;
  auto mine = env.rig.project();
  // Another owner makes this project, its episode and its shot foreign to the requester. The rows
  // below expect the same 404 text for them as for ids that do not exist.
  auto foreign = env.rig.project([](store::Project& q) { q.Owner = "u9"; });
  auto fe = env.rig.episode(foreign.ID, 1);
  auto fs = env.rig.shot(fe, 1);
  struct {
    const char* method;
    std::string path;
    const char* want;
  } cases[] = {
      {"PATCH", "/api/shots/sh_missing", "未找到镜头"},
      {"PATCH", "/api/shots/" + fs.ID, "未找到镜头"},
      {"DELETE", "/api/shots/" + fs.ID, "未找到镜头"},
      {"POST", "/api/shots/" + fs.ID + "/regenerate", "未找到镜头"},
      {"PATCH", "/api/projects/" + foreign.ID + "/episodes/" + fe.ID, "未找到项目"},
      {"POST", "/api/projects/" + foreign.ID + "/episodes/" + fe.ID + "/rerun", "未找到项目"},
      {"POST", "/api/projects/prj_missing/episodes/x/approve", "未找到项目"},
      {"POST", "/api/projects/prj_missing/episodes/x/shots", "未找到项目"},
      {"PUT", "/api/projects/prj_missing/episodes/x/order", "未找到项目"},
      {"POST", "/api/projects/" + foreign.ID + "/run", "未找到项目"},
      {"DELETE", "/api/projects/" + foreign.ID, "未找到项目"},
  };
  // "{}" is a well-formed body for each of these endpoints, so a 404 here comes from the guard and
  // not from a decoding error.
  for (const auto& c : cases) {
    auto r = env.call(c.method, c.path, "{}");
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), c.want) << c.method << " " << c.path;
  }
  // The replies alone would not show a delete that went through before its 404, so the store is
  // asked as well.
  EXPECT_TRUE(env.rig.st->Shot(fs.ID)) << "nothing was touched";
  (void)mine;
}

// The three values are a known stage in the wrong case, an unknown word and a known stage after a
// space. None of them may be corrected silently or passed on to the engine.
TEST(Shots, RetakeStageMustBeKnown) {
  Env env;
  auto p = env.rig.project();
  auto e = env.rig.episode(p.ID, 1);
  auto s = env.rig.shot(e, 1);
  for (const char* stage : {"Video", "audio", " video"}) {
    // Doubled braces are literal ones to fmt, so "audio" is sent as {"stage":"audio"}.
    auto r = env.call("POST", "/api/shots/" + s.ID + "/regenerate", fmt::format(R"({{"stage":"{}"}})", stage));
    EXPECT_EQ(r.status, 400) << stage;
    EXPECT_EQ(r.error(), "stage 需为 lineart / keyframe / video") << stage;
  }
}

// The project, episode and shot all exist, so the guards let the requests through and the body
// decides. Most rows give one field the wrong JSON type; "{" is cut short and "[1]" is not an
// object. The two rows for /shots aim at its two decodes: "after" is a field of insertBody,
// "duration" is not.
TEST(Shots, EveryBodyIsDecodedStrictly) {
  Env env;
  auto p = env.rig.project();
  auto e = env.rig.episode(p.ID, 1);
  auto s = env.rig.shot(e, 1);
  std::string ep = "/api/projects/" + p.ID + "/episodes/" + e.ID;
  struct {
    const char* method;
    std::string path;
    const char* body;
  } cases[] = {
      {"POST", ep + "/rerun", R"({"from":3})"},
      {"POST", ep + "/shots", R"({"after":[]})"},
      {"POST", ep + "/shots", R"({"duration":"long"})"},
      {"PUT", ep + "/order", R"({"ids":"a,b"})"},
      {"PATCH", "/api/shots/" + s.ID, R"({"disabled":1})"},
      {"POST", "/api/shots/" + s.ID + "/regenerate", R"({"fixes":"x"})"},
      {"POST", "/api/shots/" + s.ID + "/regenerate", "{"},
      {"POST", "/api/projects/" + p.ID + "/season", R"({"concurrency":true})"},
      {"POST", "/api/projects", R"({"hit_ids":"f-1"})"},
      {"PUT", "/api/lanes/llm", R"({"limit":"2"})"},
      {"POST", "/api/estimate", "[1]"},
      {"PUT", "/api/settings", R"({"api_key":5})"},
      {"POST", "/api/models/probe", R"({"images":"x"})"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body;
    // Only the common prefix is compared; the text after it is the decoder's detail and differs
    // from row to row.
    EXPECT_TRUE(r.error().starts_with("请求体格式错误: ")) << c.method << " " << c.path << ": " << r.body;
  }
}

}  // namespace
}  // namespace api
