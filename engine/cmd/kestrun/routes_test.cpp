// Every API route of the desktop edition through the built program: success replies with the
// key order of each record, error replies with their statuses and texts, busy projects and
// cross-site writes. One program serves the suite; its data folder is seeded with a project
// that has every record kind with every field set. Mock work is slowed so far that a started
// run stays registered, unchanged, until it is paused.

#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/busy_routes.h"
#include "blackbox.h"
#include "testing/program.h"

namespace {

using namespace blackbox;

// ----- key orders of the records -----
#define PROJECT_KEYS                                                                                              \
  "id", "owner?", "title", "brief", "genre", "style", "aspect", "language?", "episodes", "auto_episodes?",        \
      "ep_seconds", "mode", "concurrency", "previz_gate?", "no_subtitles?", "tier", "formula_ids", "hit_ids",     \
      "status", "stage", "progress", "blueprint?", "bible?", "cover?", "cost_cny", "error?", "live", "created_at", \
      "updated_at", "started_at?", "finished_at?"
// In these lists a trailing "?" marks a key that may be absent. The macros expand to bare string
// lists, so PROJECT_KEYS can also be extended in place, as the list row does with its counts. This
// one names 44 keys.
#define SHOT_KEYS                                                                                                  \
  "id", "project_id", "episode_id", "num", "idx", "scene_key", "kind", "characters", "camera", "composition",      \
      "action", "dialogue", "speaker", "emotion", "duration", "transition?", "continuity?", "goal?", "blocking?",   \
      "open_state?", "beats?", "close_state?", "camera_end?", "audio?", "hold?", "avoid?", "fixes?",               \
      "lineart_prompt", "color_prompt", "video_prompt", "trim_in?", "trim_out?", "disabled?", "lineart?",          \
      "keyframe?", "video?", "video_model?", "stage", "status", "attempts", "error?", "cost_cny", "created_at",     \
      "updated_at"
// All 29 names here occur in the first seeded episode, while the second goes without some of the
// optional ones.
#define EPISODE_KEYS                                                                                               \
  "id", "project_id", "num", "title", "synopsis", "hook_open", "turning_point", "cliffhanger", "emotion",         \
      "satisfaction", "paywall", "script?", "doctor?", "revisions", "selected", "previz_ok?", "status", "stage",    \
      "progress", "final?", "subs?", "cut_edited?", "duration", "cost_cny", "error?", "started_at?", "finished_at?", \
      "created_at", "updated_at"
// Each of the five keys is optional, so an order check alone would accept an empty object; the
// size check on the character's sheet closes that gap.
#define MEDIA_KEYS "path?", "url?", "model?", "cost?", "at?"
#define CHARGE_GROUP_KEYS "kind", "key", "calls", "units", "unit", "cost_cny", "live_cny"
#define LANE_KEYS "key", "label", "limit", "active", "waiting", "done", "failed", "max?", "shared?"

// Declaration order matters: these strings are built at start-up from top to bottom, and the
// episode paths append to kProjectPath, which must already hold its value.
const std::string kProjectPath = "/api/projects/" + std::string(kPrj);
const std::string kEp1Path = kProjectPath + "/episodes/" + std::string(kEp1);
const std::string kEp2Path = kProjectPath + "/episodes/" + std::string(kEp2);
const std::string kOtherPath = "/api/projects/" + std::string(kOther);
// The index is not range-checked; the suite uses 0 to 2, matching the three seeded shots.
std::string shotPath(int i) { return "/api/shots/" + std::string(kShots[i]); }

// Fixture around one program process shared by every test. Edits made by one test are therefore
// visible to the next, so tests either put things back or compare against a snapshot taken at
// their own start.
class Routes : public ::testing::Test {
 protected:
  // Runs once before the first test. Ownership moves out of the smart pointer into the static raw
  // pointer, because the program has to outlive the individual fixture objects; TearDownTestSuite
  // frees it.
  static void SetUpTestSuite() {
    testkit::ProgramOptions o;
    // With work slowed this far, a run started by one request is still registered when the next
    // requests look at it. At normal speed the checks for "running" and for 409 would race against
    // the run finishing.
    o.Env["KR_MOCK_SPEED"] = "0.00001";
    program_ = startSeeded(o).release();
  }
  // Also correct after a failed start, since deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
  }
  // A fatal failure in SetUp keeps googletest from running the test body, so the tests and helpers
  // can dereference program_ without checking it again.
  void SetUp() override { ASSERT_TRUE(program_) << "the program did not start"; }

  // Sends one request and reports only transport failures; the status is left to the caller,
  // because many tests expect an error status. The check is an EXPECT because googletest's ASSERT
  // macros need a function returning void, so a failed request still hands its Reply back.
  static Reply req(std::string method, std::string_view path, std::string body = "", net::Headers h = {}) {
    Reply r = call(*program_, std::move(method), path, std::move(body), std::move(h));
    EXPECT_TRUE(r.transport.empty()) << path << ": " << r.transport;
    return r;
  }
  // For reads that must succeed. The document is returned by value, so callers store it, or the
  // member they need, in a local before looping over a part of it: before C++23, looping directly
  // over get(...)["models"] would walk a temporary already destroyed.
  static ojson get(std::string_view path) {
    Reply r = req("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.json;
  }
  // Pauses the project's run and checks that none is left registered.
  static void pause(std::string_view pid) {
    Reply r = req("POST", "/api/projects/" + std::string(pid) + "/pause");
    EXPECT_EQ(r.status, 200) << r.body;
    // A nested pair that begins with a string makes nlohmann build an object, here {"ok":true},
    // and not an array.
    EXPECT_EQ(r.json, ojson({{"ok", true}}));
    // Read straight after the reply, with no waiting or retry: the pause may answer only once the
    // run is unregistered. Tests depend on this when they start another run or edit the project
    // right after a pause.
    EXPECT_EQ(get("/api/projects/" + std::string(pid))["running"], false);
  }

  // Null until the suite's set-up has run, and again after its tear-down.
  static testkit::Program* program_;
};
testkit::Program* Routes::program_ = nullptr;

// Checks the seeded records as they stand before any work is done. Exact counts, such as two log
// rows here and none in the other project, hold only while no run has been started, so this test
// comes first; googletest keeps definition order unless told to shuffle.
TEST_F(Routes, RecordsAreWrittenWithTheirKeysInOrder) {
  Reply detail = req("GET", kProjectPath);
  ASSERT_EQ(detail.status, 200) << detail.body;
  // "<", ">" and "&" inside texts are escaped.
  EXPECT_NE(detail.body.find(R"("雨夜\u003c来信\u003e\u0026")"), std::string::npos) << detail.body;
  const ojson& d = detail.json;
  // keyOrder answers an empty string when the keys fit the list, and otherwise a text that appears
  // in the failure output.
  EXPECT_EQ(keyOrder(d, {"project", "characters", "scenes", "episodes", "shots", "running", "run_kind?", "run_target?"}),
            "");
  EXPECT_EQ(d["running"], false);
  EXPECT_EQ(keyOrder(d["project"], {PROJECT_KEYS}), "");
  // PROJECT_KEYS names 31 keys, so 30 means a single one is absent. Without the size, a lost
  // optional key would pass the order check unnoticed.
  EXPECT_EQ(d["project"].size(), 30u) << "every key but the owner";
  EXPECT_EQ(keyOrder(d["project"]["blueprint"], {"positioning", "audience", "core_hook", "formula", "borrowed",
                                                 "original", "selling_points", "avoid", "originality"}),
            "");
  EXPECT_EQ(keyOrder(d["project"]["bible"],
                     {"title", "logline", "genre", "tone", "world", "visual_style", "season_arc", "themes"}),
            "");
  // Fatal, because d is const: indexing a const nlohmann array past its end is undefined
  // behaviour, not a null value.
  ASSERT_EQ(d["characters"].size(), 1u);
  const ojson& c = d["characters"][0];
  EXPECT_EQ(keyOrder(c, {"id", "project_id", "key", "name", "role", "gender", "age", "personality", "motivation",
                         "secret", "appearance", "voice", "language?", "tag", "sheet?", "lineart?", "status", "error?",
                         "created_at", "updated_at"}),
            "");
  // Equal to the number of names listed above, so the optional keys are all present as well.
  EXPECT_EQ(c.size(), 20u);
  EXPECT_EQ(keyOrder(c["sheet"], {MEDIA_KEYS}), "");
  EXPECT_EQ(c["sheet"].size(), 5u);
  ASSERT_EQ(d["scenes"].size(), 1u);
  EXPECT_EQ(keyOrder(d["scenes"][0], {"id", "project_id", "key", "name", "description", "mood", "time_of_day",
                                      "palette", "lineart?", "concept?", "status", "error?", "created_at",
                                      "updated_at"}),
            "");
  EXPECT_EQ(d["scenes"][0].size(), 14u);
  ASSERT_EQ(d["episodes"].size(), 2u);
  const ojson& e = d["episodes"][0];
  EXPECT_EQ(keyOrder(e, {EPISODE_KEYS}), "");
  EXPECT_EQ(e.size(), 29u);
  EXPECT_EQ(keyOrder(d["episodes"][1], {EPISODE_KEYS}), "");
  // An unset optional field is left out of the object altogether; it is not written as null.
  EXPECT_FALSE(d["episodes"][1].contains("final"));
  EXPECT_EQ(keyOrder(e["script"], {"logline", "hook_open", "cliffhanger", "scenes"}), "");
  EXPECT_EQ(keyOrder(e["script"]["scenes"][0], {"scene_key", "heading", "beats"}), "");
  EXPECT_EQ(keyOrder(e["script"]["scenes"][0]["beats"][0], {"type", "character?", "text", "emotion?"}), "");
  // Four keys means that both optional ones, the character and the emotion, are set on this beat.
  EXPECT_EQ(e["script"]["scenes"][0]["beats"][0].size(), 4u);
  EXPECT_EQ(keyOrder(e["doctor"], {"overall", "verdict", "dimensions", "issues"}), "");
  EXPECT_EQ(keyOrder(e["doctor"]["dimensions"][0], {"key", "label", "score", "comment"}), "");
  EXPECT_EQ(keyOrder(e["doctor"]["issues"][0], {"issue", "fix"}), "");
  ASSERT_EQ(d["shots"].size(), 3u);
  EXPECT_EQ(keyOrder(d["shots"][0], {SHOT_KEYS}), "");
  EXPECT_EQ(d["shots"][0].size(), 43u) << "every key but \"disabled\"";
  // The third shot supplies the key that the first one lacks, so between them the two records
  // cover the whole of SHOT_KEYS.
  EXPECT_EQ(keyOrder(d["shots"][2], {SHOT_KEYS}), "");
  EXPECT_EQ(d["shots"][2]["disabled"], true);

  // The list row: the project's keys, then the counts, the thumbnails and the run flag.
  ojson list = get("/api/projects");
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  // The row is found by id, so the check does not depend on where the project stands in the list.
  // The pointer refers into list, which must stay alive and unmodified while row is in use.
  const ojson* row = nullptr;
  for (const auto& r : list) {
    if (r["id"] == kPrj) row = &r;
  }
  ASSERT_TRUE(row) << list.dump();
  EXPECT_EQ(keyOrder(*row, {PROJECT_KEYS, "episodes_total", "episodes_selected", "episodes_done", "thumbs", "running"}),
            "");
  EXPECT_EQ((*row)["episodes_total"], 2);
  EXPECT_EQ((*row)["episodes_selected"], 1);
  EXPECT_EQ((*row)["episodes_done"], 1);
  // Order counts here: the pictures of the three shots come first, in shot order, and the
  // character's picture follows.
  EXPECT_EQ((*row)["thumbs"], ojson({"projects/prj_bb1/ep1/sh_bb1.svg", "projects/prj_bb1/ep1/sh_bb2.svg",
                                     "projects/prj_bb1/ep1/sh_bb3.svg", "projects/prj_bb1/chars/c1.svg"}));
  EXPECT_EQ((*row)["running"], false);

  // The project log, oldest first, and its limit.
  ojson events = get(kProjectPath + "/events");
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(keyOrder(events[0], {"seq", "project_id", "ts", "level", "topic", "message", "data?"}), "");
  EXPECT_EQ(events[0]["data"], ojson({{"model", "m"}}));
  EXPECT_EQ(keyOrder(events[1], {"seq", "project_id", "ts", "level", "topic", "message"}), "");
  // The limit keeps the newest rows: with two rows stored, limit=1 gives the second and drops the
  // first.
  EXPECT_EQ(get(kProjectPath + "/events?limit=1"), ojson::array({events[1]}));
  // A limit that is not a number is ignored, not refused, so both rows come back.
  EXPECT_EQ(get(kProjectPath + "/events?limit=x").size(), 2u);
  // A project without log rows answers an empty array; null would fail this comparison.
  EXPECT_EQ(get(kOtherPath + "/events"), ojson::array());

  // The ledger of the project and of everything.
  for (const std::string& path : {kProjectPath + "/ledger", std::string("/api/ledger")}) {
    SCOPED_TRACE(path);
    ojson l = get(path);
    EXPECT_EQ(keyOrder(l, {"rates", "by_model", "by_task", "by_scope", "recent", "total_cny"}), "");
    EXPECT_EQ(keyOrder(l["rates"], {"cny_per_usd", "markup"}), "");
    // Both routes are held to the same figures, which works because the seeded charges all belong
    // to one project.
    ASSERT_EQ(l["by_model"].size(), 2u) << l.dump();
    for (const char* g : {"by_model", "by_task", "by_scope"}) {
      for (const auto& row : l[g]) EXPECT_EQ(keyOrder(row, {CHARGE_GROUP_KEYS}), "") << g;
    }
    ASSERT_EQ(l["by_scope"].size(), 1u);
    // The meaning of a scope depends on the route: the overall ledger groups by project, while a
    // project's own ledger groups by episode.
    EXPECT_EQ(l["by_scope"][0]["key"], path == "/api/ledger" ? kPrj : kEp1);
    ASSERT_EQ(l["recent"].size(), 2u);
    for (const auto& c : l["recent"]) {
      EXPECT_EQ(keyOrder(c, {"seq", "project_id", "episode_id?", "shot_id?", "kind", "task", "model", "units", "unit",
                             "detail?", "cost_cny", "live", "ts"}),
                "");
    }
    // Adding the sizes makes the check independent of which row comes first. A full row has 13
    // keys; the other lacks shot_id and detail, which leaves 11, so the sum is 24.
    EXPECT_EQ(l["recent"][0].size() + l["recent"][1].size(), 13u + 11u) << "one row has a shot and a detail";
    // Compared exactly, with no tolerance: a sum carrying rounding noise, such as
    // 0.32000000000000006, would fail.
    EXPECT_EQ(l["total_cny"], 0.32);
  }
  ojson empty = get(kOtherPath + "/ledger");
  EXPECT_EQ(empty["by_model"], ojson::array());
  EXPECT_EQ(empty["recent"], ojson::array());
  // nlohmann compares numbers by value, so both 0 and 0.0 are accepted.
  EXPECT_EQ(empty["total_cny"], 0);

  ojson health = get("/api/health");
  EXPECT_EQ(keyOrder(health, {"ok", "version", "edition", "mode", "live", "key_set", "force_mock", "base_url", "ffmpeg",
                              "data_dir"}),
            "");
  EXPECT_EQ(health["version"], "0.1.0");
  EXPECT_EQ(health["edition"], "client");
  EXPECT_EQ(health["mode"], "mock");
  // Confirms that the program works in the folder prepared for this suite and not in some default
  // one.
  EXPECT_EQ(health["data_dir"], program_->DataDir());

  ojson settings = get("/api/settings");
  EXPECT_EQ(keyOrder(settings, {"edition", "base_url", "default_base_url", "api_key_set", "api_key_hint", "force_mock",
                                "mock_speed", "cny_per_usd", "live"}),
            "");

  ojson cat = get("/api/catalog");
  EXPECT_EQ(keyOrder(cat, {"models", "routing", "defaults", "shot_kinds", "tiers", "lanes", "cny_per_usd", "markup",
                           "prices", "fix_codes"}),
            "");
  // Pins the catalog's size, so adding or removing a model means changing this number too.
  ASSERT_EQ(cat["models"].size(), 20u);
  for (const auto& m : cat["models"]) {
    EXPECT_EQ(keyOrder(m, {"id", "name", "vendor", "family", "kind", "mode", "provider", "endpoint", "price_usd?",
                           "per_sec?", "promo_per_sec?", "promo_until?", "tok_cny_per_m?", "in_cny_per_m?",
                           "out_cny_per_m?", "res?", "max_refs?", "min_dur?", "max_dur?", "audio", "strengths", "color",
                           "preferred"}),
              "")
        << m["id"];
    // Prices are keyed by model id, so each model needs an entry. For an id without one,
    // operator[] on this non-const document gives null, and the value() call below then throws.
    ojson sheet = cat["prices"][m["id"].get<std::string>()];
    EXPECT_EQ(keyOrder(sheet, {"tiers?", "per_call?", "in?", "out?", "base?", "promo_until?"}), "") << m["id"];
    // A sheet without tiers falls back to an empty array, so the loop simply does not run.
    for (const auto& t : sheet.value("tiers", ojson::array())) {
      EXPECT_EQ(keyOrder(t, {"tier", "res", "per_sec", "base", "promo?"}), "") << m["id"];
    }
  }
  for (const char* r : {"routing", "defaults"}) EXPECT_EQ(keyOrder(cat[r], {"video", "image", "llm"}), "") << r;
  // True as long as no routing has been changed; the test that does change it resets it before it
  // ends.
  EXPECT_EQ(cat["routing"], cat["defaults"]);
  ASSERT_EQ(cat["shot_kinds"].size(), 5u);
  for (const auto& k : cat["shot_kinds"]) EXPECT_EQ(keyOrder(k, {"key", "label", "hint"}), "");
  ASSERT_EQ(cat["tiers"].size(), 3u);
  for (const auto& t : cat["tiers"]) EXPECT_EQ(keyOrder(t, {"key", "label", "mult", "hint"}), "");
  ASSERT_EQ(cat["fix_codes"].size(), 10u);
  for (const auto& f : cat["fix_codes"]) EXPECT_EQ(keyOrder(f, {"code", "label", "stage", "hint"}), "");
  std::vector<std::string> lanes;
  for (const auto& l : cat["lanes"]) {
    EXPECT_EQ(keyOrder(l, {LANE_KEYS}), "");
    lanes.push_back(l["key"]);
  }
  // The sequence is part of the contract: the lane limit check in a later test takes index 2 to be
  // the image lane.
  EXPECT_EQ(lanes, (std::vector<std::string>{"episode", "llm", "image", "video", "ffmpeg"}));

  ojson stats = get("/api/stats");
  EXPECT_EQ(keyOrder(stats, {"lanes", "runs", "live"}), "");
  EXPECT_EQ(stats["lanes"].size(), 5u);

  Reply est = req("POST", "/api/estimate", "");
  ASSERT_EQ(est.status, 200) << est.body;
  EXPECT_EQ(keyOrder(est.json, {"shots_per_episode", "per_episode_cny", "design_cny", "total_cny", "breakdown"}), "");
  // A map: its keys in sorted order.
  EXPECT_EQ(keyOrder(est.json["breakdown"], {"image", "llm", "video"}), "");
  // An empty body is 10 episodes of 60 seconds.
  EXPECT_EQ(est.json, req("POST", "/api/estimate", R"({"episodes":10,"ep_seconds":60,"tier":""})").json);

  ojson hits = get("/api/hits");
  // Guards the loop below, which would pass without checking a thing if the list were empty.
  ASSERT_FALSE(hits.empty());
  for (const auto& h : hits) {
    EXPECT_EQ(keyOrder(h, {"id", "owner?", "kind", "title", "platform", "genre", "tags", "logline", "hook",
                           "core_conflict", "beats", "reversals", "paywall", "satisfaction", "why", "audience", "tips",
                           "heat", "source", "created_at"}),
              "")
        << h["id"];
  }

  Reply probe = req("POST", "/api/models/probe", R"({"model":"seedance-2.0"})");
  // A failed probe is still a successful request: the status is 200, and the outcome is carried by
  // "ok" and "error" in the body.
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(keyOrder(probe.json, {"ok", "model", "endpoint", "request?", "url?", "file?", "text?", "detail?",
                                  "latency_ms", "cost_cny", "error?"}),
            "");
  EXPECT_EQ(probe.json["ok"], false);
  EXPECT_EQ(probe.json["error"], "当前为模拟模式，请先配置 Orvane Key");
}

// An error reply: its status and text (or the beginning of the text).
struct ErrCase {
  std::string method, path, body;
  int status;
  std::string text;
  // Set where the text ends in the decoder's own message, which is not pinned word for word. Rows
  // that leave the member out get false and are compared in full.
  bool prefix = false;
};

// Works through a table of requests that must fail, then compares both projects, the settings and
// the lanes with snapshots taken beforehand, so a request that answers an error but still stores
// something is caught.
TEST_F(Routes, ErrorsAnswerTheirStatusAndTextAndChangeNothing) {
  const std::string decodeErr = "请求体格式错误: ";
  const std::string none = "/api/projects/prj_none";
  // A built-in reference hit.
  std::string builtin;
  // The id is looked up at run time instead of being written into the table. It has to exist:
  // deleting an unknown hit answers 404, while the refusal tested with this one is a 400.
  for (const auto& h : get("/api/hits")) {
    if (h["id"].get<std::string>().starts_with("f-")) builtin = h["id"];
  }
  ASSERT_FALSE(builtin.empty());
  // 5u << 20 is 5,242,880 characters of filler. The text around it is well-formed JSON, so the
  // decode error expected for this row comes from the size and not from the syntax.
  std::string huge = R"({"tier":")" + std::string(5u << 20, 'x') + R"("})";
  // Several rows sit just outside what is accepted: a lane limit of 65 against 1-64, "Video" where
  // "video" is meant, an order that names every shot but one of them twice, and 1.5e400, which is
  // beyond the range of a double. Each row is sent on its own, and since none may change anything,
  // their order does not matter.
  const std::vector<ErrCase> cases = {
      // Missing projects, episodes and shots.
      {"GET", none, "", 404, "未找到项目"},
      {"PATCH", none, "{}", 404, "未找到项目"},
      {"DELETE", none, "", 404, "未找到项目"},
      {"POST", none + "/run", "", 404, "未找到项目"},
      {"POST", none + "/pause", "", 404, "未找到项目"},
      {"POST", none + "/season", "", 404, "未找到项目"},
      {"GET", none + "/events", "", 404, "未找到项目"},
      {"GET", none + "/ledger", "", 404, "未找到项目"},
      {"PATCH", none + "/episodes/" + std::string(kEp1), "{}", 404, "未找到项目"},
      {"PATCH", kProjectPath + "/episodes/" + std::string(kOtherEp), "{}", 404, "未找到剧集"},
      {"PATCH", kProjectPath + "/episodes/ep_none", "{}", 404, "未找到剧集"},
      {"POST", kProjectPath + "/episodes/ep_none/rerun", "", 404, "未找到"},
      {"POST", kProjectPath + "/episodes/" + std::string(kOtherEp) + "/rerun", "", 404, "未找到"},
      {"POST", kProjectPath + "/episodes/ep_none/approve", "", 404, "未找到"},
      {"PATCH", "/api/shots/sh_none", "{}", 404, "未找到镜头"},
      {"DELETE", "/api/shots/sh_none", "", 404, "未找到镜头"},
      {"POST", "/api/shots/sh_none/regenerate", "", 404, "未找到镜头"},
      {"DELETE", "/api/hits/hit_none", "", 404, "未找到"},
      {"GET", "/api/nothing", "", 404, "not found"},
      {"DELETE", "/api/health", "", 404, "not found"},
      // Bodies that do not decode: syntax, wrong types, beyond the limit, form encoding.
      {"POST", "/api/projects", "{", 400, decodeErr, true},
      {"POST", "/api/projects", R"({"episodes":"3"})", 400, decodeErr, true},
      {"PATCH", kProjectPath, R"({"title":7})", 400, decodeErr, true},
      {"POST", kOtherPath + "/season", R"({"concurrency":true})", 400, decodeErr, true},
      {"PATCH", kEp1Path, R"({"selected":"yes"})", 400, decodeErr, true},
      {"POST", kEp2Path + "/rerun", "[", 400, decodeErr, true},
      {"POST", kEp1Path + "/shots", R"({"after":1})", 400, decodeErr, true},
      {"POST", kEp1Path + "/shots", R"({"duration":"4"})", 400, decodeErr, true},
      {"PUT", kEp1Path + "/order", R"({"ids":"sh_bb1"})", 400, decodeErr, true},
      {"PATCH", shotPath(0), R"({"disabled":1})", 400, decodeErr, true},
      {"POST", shotPath(0) + "/regenerate", R"({"fixes":"face"})", 400, decodeErr, true},
      {"PUT", "/api/settings", R"({"base_url":null,)", 400, decodeErr, true},
      {"POST", "/api/models/probe", R"({"images":{}})", 400, decodeErr, true},
      {"PUT", "/api/routing", R"({"llm":[]})", 400, decodeErr, true},
      {"PUT", "/api/lanes/llm", R"({"limit":1.5e400})", 400, decodeErr, true},
      {"POST", "/api/estimate", "tier=draft", 400, decodeErr, true},
      {"POST", "/api/estimate", huge, 400, decodeErr, true},
      {"POST", "/api/estimate", R"({"tier":1,"tier":"draft"})", 400, decodeErr + R"(json: key "tier" given more than once)"},
      {"POST", "/api/hits/analyze", R"({"text":["x"]})", 400, decodeErr, true},
      // Validation and the engine's refusals.
      {"POST", kEp2Path + "/approve", "", 400, "该集不在预演待确认状态"},
      {"POST", kEp2Path + "/rerun", R"({"from":"Script"})", 400, R"(未知起点 "Script")"},
      {"PUT", kEp1Path + "/order", R"({"ids":["sh_bb1","sh_bb2"]})", 400, "镜头列表与本集不一致，请刷新后重试"},
      {"PUT", kEp1Path + "/order", R"({"ids":["sh_bb1","sh_bb1","sh_bb2","sh_bb3"]})", 400,
       "镜头列表与本集不一致，请刷新后重试"},
      {"POST", shotPath(0) + "/regenerate", R"({"stage":"Video"})", 400, "stage 需为 lineart / keyframe / video"},
      {"POST", shotPath(0) + "/regenerate", R"({"model":"nope"})", 400, R"(未知视频模型 "nope")"},
      {"POST", shotPath(0) + "/regenerate", R"({"fixes":["bogus"]})", 400, R"(未知失败码 "bogus")"},
      {"PATCH", shotPath(0), R"({"kind":"nope"})", 400, R"(未知镜头类型 "nope")"},
      {"PATCH", shotPath(0), R"({"scene_key":"s9"})", 400, R"(未知场景 "s9")"},
      {"PATCH", shotPath(0), R"({"speaker":"c9"})", 400, R"(未知角色 "c9")"},
      {"PATCH", shotPath(0), R"({"transition":"wipe"})", 400, "转场需为 cut 或 fade"},
      {"POST", kEp1Path + "/shots", R"({"kind":"nope"})", 400, R"(未知镜头类型 "nope")"},
      {"PUT", "/api/settings", R"({"base_url":"ftp://example.test"})", 400, "Base URL 需以 http:// 或 https:// 开头"},
      {"PUT", "/api/settings", R"({"base_url":"HTTP://127.0.0.1:1"})", 400, "Base URL 需以 http:// 或 https:// 开头"},
      {"POST", "/api/settings/test", "", 400, "请先填写 Orvane API Key"},
      {"PUT", "/api/lanes/video", R"({"limit":65})", 400, "并发数需在 1-64 之间"},
      {"PUT", "/api/lanes/video", "", 400, "并发数需在 1-64 之间"},
      {"PUT", "/api/lanes/bogus", R"({"limit":2})", 400, "未知通道 bogus"},
      {"DELETE", "/api/hits/" + builtin, "", 400, "内置条目不可删除"},
      {"POST", "/api/hits/analyze", R"({"text":"  "})", 400, "请粘贴爆款资料（剧名/简介/热榜描述/评论）或填写链接"},
  };
  // Both projects are kept as serialized text, so the later comparison notices changed values,
  // added records and a changed key order alike.
  std::string before = get(kProjectPath).dump() + get(kOtherPath).dump();
  ojson settings = get("/api/settings"), catalog = get("/api/catalog");
  for (const ErrCase& c : cases) {
    // Only the first 60 characters of the body go into the trace; otherwise the oversized row
    // would flood the failure output.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    net::Headers h;
    // Only the form-encoded row needs a different content type, and it is recognised by its body,
    // so that text has to match the row in the table.
    if (c.body == "tier=draft") h.Set("Content-Type", "application/x-www-form-urlencoded");
    Reply r = req(c.method, c.path, c.body, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    // Every error body is one JSON object followed by a newline.
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    EXPECT_EQ(keyOrder(r.json, {"error"}), "") << r.body;
    if (c.prefix) {
      // The length comparison requires some detail after the fixed beginning; the bare prefix
      // alone would fail.
      EXPECT_TRUE(r.error().starts_with(c.text) && r.error().size() > c.text.size()) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
  }
  ojson after = get(kProjectPath);
  // The refused run, rerun and regenerate requests must not leave a run registered behind their
  // error reply.
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after.dump() + get(kOtherPath).dump(), before) << "nothing changed";
  EXPECT_EQ(get("/api/settings"), settings);
  // Only the lanes are compared, as they are the part of the catalog that the refused limit
  // requests could have altered.
  EXPECT_EQ(get("/api/catalog")["lanes"], catalog["lanes"]);
  // Every request above that was not a GET left one line in the access log.
  EXPECT_TRUE(program_->WaitLog("PUT /api/lanes/bogus → 400 (")) << program_->Stderr();
  // An absence cannot be waited for, so it is checked after the wait for a later line. The read in
  // question is the first request of this test, long done by now.
  EXPECT_EQ(program_->Stderr().find("GET /api/hits →"), std::string::npos) << "a successful read is not logged";
  // A read that fails is logged, in contrast to one that succeeds.
  EXPECT_NE(program_->Stderr().find("GET /api/projects/prj_none → 404 ("), std::string::npos);
}

// Goes through the writes that succeed. What it does to the first project's selection and shot
// order is put back along the way, because later tests use the same storyboard; the other project
// stays in season mode and the image lane keeps its new limit.
TEST_F(Routes, SuccessRepliesAndTheirStatuses) {
  // Create: the defaults of an empty body; a stored project answers 201.
  Reply created = req("POST", "/api/projects", "");
  ASSERT_EQ(created.status, 201) << created.body;
  const ojson& p = created.json;
  EXPECT_EQ(keyOrder(p, {PROJECT_KEYS}), "");
  EXPECT_EQ(p["title"], "");
  EXPECT_EQ(p["episodes"], 10);
  EXPECT_EQ(p["ep_seconds"], 60);
  EXPECT_EQ(p["mode"], "test");
  EXPECT_EQ(p["concurrency"], 1);
  EXPECT_EQ(p["previz_gate"], true);
  // A false flag is omitted, so subtitles being on shows as a missing key.
  EXPECT_FALSE(p.contains("no_subtitles"));
  EXPECT_EQ(p["aspect"], "9:16");
  EXPECT_EQ(p["language"], "普通话");
  EXPECT_EQ(p["tier"], "standard");
  EXPECT_EQ(p["status"], "draft");
  // The key has no "?" in PROJECT_KEYS, so it must be present even with nothing to list, and it is
  // then null and not an empty array.
  EXPECT_EQ(p["formula_ids"], nullptr);
  EXPECT_EQ(p["hit_ids"], nullptr);
  std::string id = p["id"];
  EXPECT_TRUE(id.starts_with("prj")) << id;
  // The reply to the create request has to equal the stored record, including generated values
  // such as the id and the timestamps.
  EXPECT_EQ(get("/api/projects/" + id)["project"], p);

  Reply brief = req("POST", "/api/projects",
                    R"({"title":"  标题 ","episodes":250,"ep_seconds":5,"mode":"season","aspect":"1:1",)"
                    R"("subtitles":false,"tier":"premium","hit_ids":["hit_none"],"language":"  "})");
  ASSERT_EQ(brief.status, 201) << brief.body;
  EXPECT_EQ(brief.json["title"], "标题");
  // Out-of-range numbers are moved to the nearest bound instead of being refused: 250 episodes
  // become 100, and 5 seconds become 20.
  EXPECT_EQ(brief.json["episodes"], 100);
  EXPECT_EQ(brief.json["ep_seconds"], 20);
  EXPECT_EQ(brief.json["mode"], "season");
  EXPECT_FALSE(brief.json.contains("previz_gate"));
  EXPECT_EQ(brief.json["no_subtitles"], true);
  EXPECT_EQ(brief.json["aspect"], "1:1");
  EXPECT_EQ(brief.json["tier"], "premium");
  // Two spaces count as no language at all, so the default applies.
  EXPECT_EQ(brief.json["language"], "普通话");
  // An id that matches no hit is dropped without an error; the list is then empty and written as
  // null.
  EXPECT_EQ(brief.json["hit_ids"], nullptr);

  // Edit, and delete with everything of the project.
  Reply patched = req("PATCH", "/api/projects/" + id, R"({"title":" 新 ","concurrency":0,"mode":"Season"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(keyOrder(patched.json, {PROJECT_KEYS}), "");
  EXPECT_EQ(patched.json["title"], "新");
  // Zero is raised to 1, the lowest concurrency.
  EXPECT_EQ(patched.json["concurrency"], 1);
  // Mode names are case-sensitive: "Season" is not recognised, and the stored mode stays as it was
  // while the rest of the edit goes through.
  EXPECT_EQ(patched.json["mode"], "test");
  for (const std::string& del : {id, brief.json["id"].get<std::string>()}) {
    Reply gone = req("DELETE", "/api/projects/" + del);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body, "{\"ok\":true}\n");
    // Reading the project again shows that it is really gone and not merely reported as deleted.
    EXPECT_EQ(req("GET", "/api/projects/" + del).status, 404);
  }

  // Episode selection: an empty body changes nothing.
  Reply sel = req("PATCH", kEp2Path, R"({"selected":true})");
  ASSERT_EQ(sel.status, 200) << sel.body;
  EXPECT_EQ(keyOrder(sel.json, {EPISODE_KEYS}), "");
  EXPECT_EQ(sel.json["selected"], true);
  Reply same = req("PATCH", kEp2Path, "");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.json["selected"], true);
  // Returns the second episode to its seeded, unselected state.
  EXPECT_EQ(req("PATCH", kEp2Path, R"({"selected":false})").json["selected"], false);

  // Storyboard: insert at the end, reorder, edit, delete.
  Reply ins = req("POST", kEp1Path + "/shots", "");
  ASSERT_EQ(ins.status, 201) << ins.body;
  EXPECT_EQ(keyOrder(ins.json, {SHOT_KEYS}), "");
  // Positions count from 1, so a shot appended to the three seeded ones gets 4.
  EXPECT_EQ(ins.json["idx"], 4);
  EXPECT_EQ(ins.json["episode_id"], kEp1);
  std::string added = ins.json["id"];
  // The doubled braces are fmt's way to write a literal brace. The new shot moves from last place
  // to first and the seeded ones are reversed, so the two positions checked below both change.
  std::string order = fmt::format(R"({{"ids":["{}","sh_bb3","sh_bb2","sh_bb1"]}})", added);
  Reply ord = req("PUT", kEp1Path + "/order", order);
  EXPECT_EQ(ord.status, 200) << ord.body;
  EXPECT_EQ(ord.body, "{\"ok\":true}\n");
  ojson shots = get(kProjectPath)["shots"];
  ASSERT_EQ(shots.size(), 4u);
  EXPECT_EQ(shots[0]["id"], added);
  EXPECT_EQ(shots[3]["id"], "sh_bb1");
  Reply edit = req("PATCH", "/api/shots/" + added, R"({"action":"新动作","duration":99})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(keyOrder(edit.json, {SHOT_KEYS}), "");
  EXPECT_EQ(edit.json["action"], "新动作");
  // Limited to the maximum of 15 seconds, not refused.
  EXPECT_EQ(edit.json["duration"], 15);
  Reply del = req("DELETE", "/api/shots/" + added);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  // Restores the seeded order. This works only after the added shot is deleted, since an order
  // must name exactly the episode's shots.
  EXPECT_EQ(req("PUT", kEp1Path + "/order", R"({"ids":["sh_bb1","sh_bb2","sh_bb3"]})").status, 200);
  shots = get(kProjectPath)["shots"];
  ASSERT_EQ(shots.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shots[i]["id"], kShots[i]);
    // The positions are consecutive again from 1, with no gap left by the deleted shot.
    EXPECT_EQ(shots[i]["idx"], i + 1);
  }

  // Work started in the background answers 202 and is registered until paused.
  struct {
    // The kind decides what the target is: an episode id for a rerun, a shot id for a retake, and
    // the project's own id for a full run. Initializers follow the member order.
    std::string path, body, pid, kind, target;
  } starts[] = {
      {kEp2Path + "/rerun", "", std::string(kPrj), "episode", std::string(kEp2)},
      {shotPath(1) + "/regenerate", "", std::string(kPrj), "shot", std::string(kShots[1])},
      {kOtherPath + "/run", "", std::string(kOther), "project", std::string(kOther)},
  };
  // Each run is paused before the next one starts. The first two belong to the same project, so
  // without the pause the second would be answered with 409.
  for (const auto& s : starts) {
    SCOPED_TRACE(s.path);
    Reply r = req("POST", s.path, s.body);
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    // Read directly after the 202, so the run must be registered before the reply is sent, not at
    // some later point in the background.
    ojson snap = get("/api/projects/" + s.pid);
    EXPECT_EQ(snap["running"], true);
    EXPECT_EQ(snap["run_kind"], s.kind);
    EXPECT_EQ(snap["run_target"], s.target);
    // Other runs may be listed as well, so it is enough that one entry belongs to this project.
    bool listed = false;
    ojson stats = get("/api/stats");
    for (const auto& run : stats["runs"]) {
      EXPECT_EQ(keyOrder(run, {"project_id", "kind", "target"}), "");
      listed = listed || run["project_id"] == s.pid;
    }
    EXPECT_TRUE(listed);
    pause(s.pid);
  }
  Reply season = req("POST", kOtherPath + "/season", "");
  EXPECT_EQ(season.status, 202) << season.body;
  // Comparing the raw text also fixes the key order and the value used when the body names no
  // concurrency.
  EXPECT_EQ(season.body, "{\"ok\":true,\"concurrency\":1}\n");
  ojson other = get(kOtherPath);
  EXPECT_EQ(other["project"]["mode"], "season");
  // Starting a season selects the episode as well as switching the mode.
  EXPECT_EQ(other["episodes"][0]["selected"], true);
  pause(kOther);
  // Pausing a project without a run is no error.
  pause(kOther);

  // Settings: the base address loses its trailing slashes; a key is hinted, then cleared.
  ojson s0 = get("/api/settings");
  Reply put = req("PUT", "/api/settings", R"({"base_url":" http://127.0.0.1:9/// "})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(keyOrder(put.json, {"edition", "base_url", "default_base_url", "api_key_set", "api_key_hint",
                                "force_mock", "mock_speed", "cny_per_usd", "live"}),
            "");
  // The surrounding spaces go first; only then are the three slashes at the end and can be
  // removed.
  EXPECT_EQ(put.json["base_url"], "http://127.0.0.1:9");
  EXPECT_EQ(get("/api/health")["base_url"], "http://127.0.0.1:9");
  EXPECT_EQ(req("PUT", "/api/settings", "").json, put.json) << "an empty body keeps address and key";
  Reply key = req("PUT", "/api/settings", R"({"api_key":"sk-1234567890abcd"})");
  // The 17-character key is shown as its first eight and last four characters, with the five
  // between them replaced by an ellipsis.
  EXPECT_EQ(key.json["api_key_hint"], "sk-12345…abcd");
  EXPECT_EQ(key.json["api_key_set"], true);
  // An empty api_key clears the key, whereas a body without that field keeps it, as shown above.
  // The original address goes back in the same request, so the whole settings record must equal
  // the first snapshot.
  Reply cleared = req("PUT", "/api/settings", R"({"api_key":"","base_url":")" + s0["base_url"].get<std::string>() + "\"}");
  EXPECT_EQ(cleared.json, s0);
  EXPECT_EQ(get("/api/health")["mode"], "mock");

  // Routing: a partial body keeps the defaults elsewhere; a reset gives the defaults.
  ojson defaults = get("/api/catalog")["defaults"];
  std::string otherLLM;
  ojson models = get("/api/catalog")["models"];
  for (const auto& m : models) {
    // Takes a language model other than the default writer; with the default itself, the change
    // would be indistinguishable from no change. The last match wins.
    if (m["kind"] == "llm" && m["id"] != defaults["llm"]["writer"]) otherLLM = m["id"];
  }
  ASSERT_FALSE(otherLLM.empty());
  // One valid and one unknown model in the same body: the writer is changed, while "nope" is
  // replaced by the default doctor and does not cause an error.
  Reply routed = req("PUT", "/api/routing", R"({"llm":{"writer":")" + otherLLM + R"(","doctor":"nope"}})");
  ASSERT_EQ(routed.status, 200) << routed.body;
  ojson want = defaults;
  want["llm"]["writer"] = otherLLM;
  EXPECT_EQ(routed.json, want);
  // Read back through the catalog, to show that the routing was stored and not just echoed.
  EXPECT_EQ(get("/api/catalog")["routing"], want);
  Reply reset = req("POST", "/api/routing/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.json, defaults);

  // Lane limits answer the five lanes.
  Reply lane = req("PUT", "/api/lanes/image", R"({"limit":3})");
  ASSERT_EQ(lane.status, 200) << lane.body;
  ASSERT_EQ(lane.json.size(), 5u);
  EXPECT_EQ(keyOrder(lane.json[2], {LANE_KEYS}), "");
  EXPECT_EQ(lane.json[2]["key"], "image");
  EXPECT_EQ(lane.json[2]["limit"], 3);
}

// A project with a registered run must refuse its edits with 409, whatever their bodies hold, and
// accept them again once it is paused.
TEST_F(Routes, BusyProjectRefusesEveryEdit) {
  // A retake of one shot keeps a run registered for the project.
  Reply started = req("POST", shotPath(2) + "/regenerate", R"({"stage":"lineart"})");
  ASSERT_EQ(started.status, 202) << started.body;
  // What the refused requests would change; the run itself goes on changing its own shot
  // and the project's progress.
  auto editable = [](const ojson& snap) {
    // Builds a reduced view of a snapshot for comparison. The "episodes" and "shots" members start
    // out as null, which nlohmann turns into an array on the first push_back.
    ojson v = {{"title", snap["project"]["title"]}, {"mode", snap["project"]["mode"]}};
    for (const auto& e : snap["episodes"]) v["episodes"].push_back({e["id"], e["selected"], e["status"], e["stage"]});
    for (const auto& s : snap["shots"]) {
      v["shots"].push_back({s["id"], s["idx"], s["action"]});
      // The shot being retaken is left out here because the run itself may change its status and
      // stage. The fixes key is optional, so null stands in when it is absent and both snapshots
      // stay comparable.
      if (s["id"] != kShots[2]) v["shots"].push_back({s["status"], s["stage"], s.value("fixes", ojson())});
    }
    return v;
  };
  // Taken after the start, so what the start itself changed is already part of the baseline.
  ojson before = get(kProjectPath);
  ASSERT_EQ(before["running"], true);
  EXPECT_EQ(before["run_target"], kShots[2]);
  const std::string busy = "该项目正在运行，请先暂停";
  // The order passed in differs from the stored one, sh_bb1, sh_bb2, sh_bb3, so a reorder that got
  // through would show up in the positions that editable compares.
  auto cases = api::busytest::HeldOffCalls(
      {std::string(kPrj), std::string(kEp1), std::string(kShots[0]), std::string(kShots[1]), {"sh_bb2", "sh_bb1", "sh_bb3"}});
  cases.push_back({"PATCH", kProjectPath, "{"});  // refused before the body is read
  // If the body were decoded first, this text would give 400; a 409 shows that the busy check
  // comes before it.
  cases.push_back({"PATCH", kEp1Path, "not json"});
  cases.push_back({"POST", kEp2Path + "/rerun", R"({"from":"storyboard"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = req(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.error(), busy);
  }
  ojson after = get(kProjectPath);
  EXPECT_EQ(editable(after), editable(before)) << "nothing changed";
  EXPECT_EQ(after["running"], true);
  // A project of its own is not refused.
  EXPECT_EQ(req("PATCH", kOtherPath, R"({"genre":"悬疑"})").status, 200);
  pause(kPrj);
  // The empty object changes nothing; what counts is that the same route now answers 200.
  EXPECT_EQ(req("PATCH", kProjectPath, "{}").status, 200);
}

// Covers two separate checks: writes are refused by their Origin header, and requests of either
// kind by their Host header.
TEST_F(Routes, CrossSiteWritesAreRefused) {
  std::string before = get(kProjectPath).dump();
  const std::string self = "http://" + program_->Addr();
  // The paths and bodies are usable ones, so a 403 can only come from the origin, and a write that
  // slipped through would take effect.
  struct {
    std::string method, path, body;
  } writes[] = {
      {"POST", "/api/projects", "{}"},
      {"PATCH", kProjectPath, R"({"title":"x"})"},
      {"DELETE", kProjectPath, ""},
      {"POST", kProjectPath + "/run", ""},
      {"PUT", kEp1Path + "/order", R"({"ids":["sh_bb2","sh_bb1","sh_bb3"]})"},
      {"DELETE", shotPath(0), ""},
      {"PUT", "/api/settings", R"({"base_url":"http://127.0.0.1:2"})"},
      {"PUT", "/api/lanes/llm", R"({"limit":2})"},
  };
  for (const std::string& origin : std::initializer_list<std::string>{"http://evil.example", "null", "http://127.0.0.1:1", "http://localhost." + program_->Addr().substr(program_->Addr().rfind(':'))}) {
    for (const auto& w : writes) {
      SCOPED_TRACE(origin + " " + w.method + " " + w.path);
      net::Headers h;
      h.Set("Origin", origin);
      Reply r = req(w.method, w.path, w.body, h);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.error(), "跨站请求已拒绝");
    }
  }
  // Would reveal a changed title, a swapped order or a deleted shot of the project aimed at, even
  // if the reply had been 403.
  EXPECT_EQ(get(kProjectPath).dump(), before);
  // Reads from a foreign page, and writes from the program's own pages, pass.
  net::Headers foreign;
  foreign.Set("Origin", "http://evil.example");
  EXPECT_EQ(req("GET", kProjectPath, "", foreign).status, 200);
  net::Headers own;
  // Browsers send Origin with their own page's writes too, so the header's presence alone must not
  // lead to a refusal.
  own.Set("Origin", self);
  EXPECT_EQ(req("PATCH", kOtherPath, R"({"style":"水彩"})", own).status, 200);
  // A request naming a host other than this machine is refused whatever it asks.
  for (const char* method : {"GET", "POST"}) {
    // No Origin is set here, so the refusal rests on the Host value alone; the GET shows that this
    // check, unlike the one on the origin, applies to reads.
    auto r = program_->Raw(method, "/api/projects", {{"Host", "evil.example"}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, 403) << method;
    // With exceptions switched off, a malformed body parses to a discarded value, which equals
    // nothing, so the expectation fails and prints the body instead of the test ending in a throw.
    EXPECT_EQ(ojson::parse(r->Body, nullptr, false), ojson({{"error", "仅接受本机地址的请求"}})) << r->Body;
  }
}

}  // namespace
