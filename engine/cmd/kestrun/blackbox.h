#pragma once
// What the program's tests share: replies read with their key order, the check of a
// record's keys against the order it must have, a project's snapshot and the wait for its
// run's end, direct access to the program's database file, and a data folder seeded with a
// project of every record kind.

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/program.h"

namespace blackbox {

using ojson = nlohmann::ordered_json;

// A reply: status, body, and the body parsed in its own key order (null when not JSON).
struct Reply {
  int status = 0;
  std::string body;
  ojson json;
  std::string contentType;
  std::string transport;  // the transport error, when there was no reply

  // The "error" text of an error reply ("" when there is none).
  std::string error() const {
    return json.is_object() && json.contains("error") && json["error"].is_string() ? json["error"].get<std::string>()
                                                                                   : "";
  }
};

inline Reply call(testkit::Program& p, std::string method, std::string_view path, std::string body = "",
                  net::Headers h = {}) {
  Reply out;
  auto r = p.Do(std::move(method), path, std::move(body), std::move(h));
  if (!r) {
    out.transport = r.error().Message();
    return out;
  }
  out.status = r->Status;
  out.contentType = r->Header.Get("Content-Type");
  out.body = std::move(r->Body);
  out.json = ojson::parse(out.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

// The keys of a record in the order they must be written; a key ending in "?" is left out
// when empty. Returns "" when obj has exactly the required keys and any of the optional
// ones, in that order; else what differs.
inline std::string keyOrder(const ojson& obj, std::initializer_list<std::string_view> order) {
  if (!obj.is_object()) return "not an object: " + obj.dump();
  std::vector<std::string> got, want;
  for (const auto& [k, v] : obj.items()) got.push_back(k);
  for (std::string_view k : order) {
    bool optional = k.ends_with('?');
    if (optional) k.remove_suffix(1);
    if (!optional || obj.contains(std::string(k))) want.emplace_back(k);
  }
  if (got == want) return "";
  return fmt::format("keys\n  {}\nwant\n  {}", fmt::join(got, ","), fmt::join(want, ","));
}

// The project's snapshot (null when it cannot be read).
inline nlohmann::json snapshot(testkit::Program& p, const std::string& id) {
  auto s = p.JSON("GET", "/api/projects/" + id);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nlohmann::json();
}

// Waits until the project's run is over; its final snapshot.
inline nlohmann::json waitEnd(testkit::Program& p, const std::string& id, std::chrono::steady_clock::duration ceiling) {
  nlohmann::json snap;
  bool ended = testkit::Eventually(
      [&] {
        if (!p.Running()) return true;
        snap = snapshot(p, id);
        return snap.is_object() && !snap.value("running", true) && snap["project"]["status"] != "running";
      },
      ceiling);
  EXPECT_TRUE(ended && p.Running()) << p.Stderr();
  return snap;
}

// Rows of a query on a database file, each as its columns joined with "|"; an error
// message as the only row when the query fails.
inline std::vector<std::string> rows(const std::string& db, const std::string& sql, bool write = false) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(db.c_str(), &h, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"cannot open " + db};
  }
  char* err = nullptr;
  sqlite3_exec(
      h, sql.c_str(),
      [](void* o, int n, char** v, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
        static_cast<std::vector<std::string>*>(o)->push_back(row);
        return 0;
      },
      &out, &err);
  if (err) {
    out = {std::string("sql: ") + err};
    sqlite3_free(err);
  }
  sqlite3_close(h);
  return out;
}

inline std::string dbPath(const testkit::Program& p) { return p.DataDir() + "/kestrun.db"; }

// ----- the seeded data folder -----
// Project kPrj: every field of every record set, so each record is written with all its
// keys. One episode (kEp1) with three shots and a second episode (kEp2) without; one
// character, one scene, two log lines and two ledger rows. Project kOther has one episode
// (kOtherEp) and nothing else.
inline constexpr std::string_view kPrj = "prj_bb1", kEp1 = "ep_bb1", kEp2 = "ep_bb2";
inline constexpr std::string_view kShots[] = {"sh_bb1", "sh_bb2", "sh_bb3"};
inline constexpr std::string_view kOther = "prj_bb2", kOtherEp = "ep_bb3";

inline ojson media(std::string path) {
  return {{"path", std::move(path)}, {"url", "http://127.0.0.1:1/x"}, {"model", "m"}, {"cost", 0.5}, {"at", 1700000000000}};
}

inline std::vector<std::pair<std::string, ojson>> seedDocs() {
  std::string prj(kPrj);
  ojson project = {
      {"id", prj},
      {"title", "雨夜<来信>&"},
      {"brief", "一封迟到十年的信"},
      {"genre", "都市"},
      {"style", "写实"},
      {"aspect", "9:16"},
      {"language", "普通话"},
      {"episodes", 2},
      {"auto_episodes", true},
      {"ep_seconds", 60},
      {"mode", "test"},
      {"concurrency", 1},
      {"previz_gate", true},
      {"no_subtitles", true},
      {"tier", "standard"},
      {"formula_ids", {"f-1"}},
      {"hit_ids", {"f-1"}},
      {"status", "review"},
      {"stage", "episodes"},
      {"progress", 0.5},
      {"blueprint",
       {{"positioning", "p"}, {"audience", "a"}, {"core_hook", "h"}, {"formula", "f"}, {"borrowed", {"b"}},
        {"original", {"o"}}, {"selling_points", {"s"}}, {"avoid", {"v"}}, {"originality", 80}}},
      {"bible",
       {{"title", "t"}, {"logline", "l"}, {"genre", "g"}, {"tone", "t"}, {"world", "w"}, {"visual_style", "v"},
        {"season_arc", "s"}, {"themes", {"x"}}}},
      {"cover", "c.png"},
      {"cost_cny", 1.5},
      {"error", "上次失败"},
      {"live", false},
      {"created_at", 1700000000000},
      {"updated_at", 1700000000000},
      {"started_at", 1700000000000},
      {"finished_at", 1700000000000},
  };
  ojson character = {{"id", "chr_bb1"},  {"project_id", prj},  {"key", "c1"},          {"name", "林夏"},
                     {"role", "主角"},   {"gender", "女"},     {"age", "25"},          {"personality", "p"},
                     {"motivation", "m"}, {"secret", "s"},     {"appearance", "a"},    {"voice", "v"},
                     {"language", "普通话"}, {"tag", 1},       {"sheet", media("projects/prj_bb1/chars/c1.svg")},
                     {"lineart", media("projects/prj_bb1/chars/c1-line.svg")},
                     {"status", "done"}, {"error", "e"},       {"created_at", 1700000000000},
                     {"updated_at", 1700000000000}};
  ojson scene = {{"id", "scn_bb1"},   {"project_id", prj},       {"key", "s1"},       {"name", "雨夜街角"},
                 {"description", "d"}, {"mood", "m"},           {"time_of_day", "夜"}, {"palette", "p"},
                 {"lineart", media("projects/prj_bb1/scenes/s1-line.svg")},
                 {"concept", media("projects/prj_bb1/scenes/s1.svg")},
                 {"status", "done"},  {"error", "e"},            {"created_at", 1700000000000},
                 {"updated_at", 1700000000000}};
  auto episode = [&](std::string id, std::string project, int num, bool full) {
    ojson e = {{"id", id},           {"project_id", project}, {"num", num},         {"title", "第一封信"},
               {"synopsis", "s"},    {"hook_open", "h"},      {"turning_point", "t"}, {"cliffhanger", "c"},
               {"emotion", 3},       {"satisfaction", 7},     {"paywall", false}};
    if (full) {
      e["script"] = {{"logline", "l"},
                     {"hook_open", "h"},
                     {"cliffhanger", "c"},
                     {"scenes",
                      {{{"scene_key", "s1"},
                        {"heading", "h"},
                        {"beats", {{{"type", "dialogue"}, {"character", "c1"}, {"text", "你好"}, {"emotion", "e"}}}}}}}};
      e["doctor"] = {{"overall", 80},
                     {"verdict", "v"},
                     {"dimensions", {{{"key", "hook"}, {"label", "l"}, {"score", 70}, {"comment", "c"}}}},
                     {"issues", {{{"issue", "i"}, {"fix", "f"}}}}};
    }
    e["revisions"] = 1;
    e["selected"] = num == 1;
    if (full) e["previz_ok"] = true;
    e["status"] = full ? "review" : "planned";
    e["stage"] = full ? "done" : "script";
    e["progress"] = full ? 1.0 : 0.0;
    if (full) {
      e["final"] = media("projects/prj_bb1/ep1/final.mp4");
      e["subs"] = media("projects/prj_bb1/ep1/final.srt");
      e["cut_edited"] = true;
    }
    e["duration"] = full ? 58.5 : 0.0;
    e["cost_cny"] = full ? 1.25 : 0.0;
    if (full) {
      e["error"] = "e";
      e["started_at"] = 1700000000000;
      e["finished_at"] = 1700000000000;
    }
    e["created_at"] = 1700000000000;
    e["updated_at"] = 1700000000000;
    return e;
  };
  auto shot = [&](std::string id, int idx) {
    return ojson{{"id", id},
                 {"project_id", prj},
                 {"episode_id", std::string(kEp1)},
                 {"num", 1},
                 {"idx", idx},
                 {"scene_key", "s1"},
                 {"kind", "dialogue"},
                 {"characters", {"c1"}},
                 {"camera", "c"},
                 {"composition", "c"},
                 {"action", "a"},
                 {"dialogue", "你好"},
                 {"speaker", "c1"},
                 {"emotion", "e"},
                 {"duration", 4},
                 {"transition", "cut"},
                 {"continuity", "c"},
                 {"goal", "g"},
                 {"blocking", "b"},
                 {"open_state", "o"},
                 {"beats", "b"},
                 {"close_state", "c"},
                 {"camera_end", "c"},
                 {"audio", "a"},
                 {"hold", "h"},
                 {"avoid", "a"},
                 {"fixes", {"face"}},
                 {"lineart_prompt", "l"},
                 {"color_prompt", "c"},
                 {"video_prompt", "v"},
                 {"trim_in", 0.5},
                 {"trim_out", 0.25},
                 {"disabled", idx == 3},
                 {"lineart", media(fmt::format("projects/prj_bb1/ep1/{}-line.svg", id))},
                 {"keyframe", media(fmt::format("projects/prj_bb1/ep1/{}.svg", id))},
                 {"video", media(fmt::format("projects/prj_bb1/ep1/{}.mp4", id))},
                 {"video_model", "seedance-2.0"},
                 {"stage", "done"},
                 {"status", "done"},
                 {"attempts", 1},
                 {"error", "e"},
                 {"cost_cny", 0.75},
                 {"created_at", 1700000000000},
                 {"updated_at", 1700000000000}};
  };
  ojson other = {{"id", std::string(kOther)}, {"title", "另一个"}, {"aspect", "9:16"}, {"episodes", 1},
                 {"ep_seconds", 60},          {"mode", "test"},  {"concurrency", 1},  {"tier", "standard"},
                 {"status", "draft"},         {"created_at", 1600000000000}, {"updated_at", 1600000000000}};
  std::vector<std::pair<std::string, ojson>> out = {
      {"project", project},
      {"project", other},
      {"character", character},
      {"scene", scene},
      {"episode", episode(std::string(kEp1), prj, 1, true)},
      {"episode", episode(std::string(kEp2), prj, 2, false)},
      {"episode", episode(std::string(kOtherEp), std::string(kOther), 1, false)},
  };
  for (int i = 0; i < 3; ++i) out.emplace_back("shot", shot(std::string(kShots[i]), i + 1));
  return out;
}

inline std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Starts the program, lets it make its database, stops it, writes the seed into the file
// and starts it again.
inline std::unique_ptr<testkit::Program> startSeeded(testkit::ProgramOptions o = {}) {
  auto started = testkit::Program::Start(std::move(o));
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message());
  if (!started) return nullptr;
  auto p = std::move(*started);
  EXPECT_FALSE(p->Signal(SIGTERM));
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  std::string sql = "BEGIN;";
  for (const auto& [kind, doc] : seedDocs()) {
    std::string pid = kind == "project" ? doc["id"].get<std::string>() : doc["project_id"].get<std::string>();
    sql += fmt::format("INSERT INTO docs(kind,id,project_id,data,updated_at) VALUES({},{},{},{},{});", sqlText(kind),
                       sqlText(doc["id"].get<std::string>()), sqlText(pid), sqlText(doc.dump()),
                       doc["updated_at"].get<int64_t>());
  }
  sql += "INSERT INTO events(project_id,ts,level,topic,message,data) VALUES"
         "('prj_bb1',1700000000001,'info','system','开始','{\"model\":\"m\"}'),"
         "('prj_bb1',1700000000002,'warn','shot','慢了',NULL);";
  sql += "INSERT INTO charges(project_id,episode_id,shot_id,kind,task,model,units,unit,detail,cost,live,ts) VALUES"
         "('prj_bb1','ep_bb1','sh_bb1','image','keyframe','nano-banana',1,'张','1024x1792',0.3,0,1700000000003),"
         "('prj_bb1','ep_bb1','','llm','script','deepseek-v3',1200,'tokens','',0.02,0,1700000000004);";
  sql += "COMMIT;";
  EXPECT_EQ(rows(dbPath(*p), sql, true), std::vector<std::string>{});
  EXPECT_FALSE(p->Restart()) << p->Stderr();
  return p;
}

}  // namespace blackbox
