#pragma once
// Records for the benchmarks, deterministic: filler text, shots and episodes as a run would
// leave them, and the 60-episode, 900-shot project the snapshot benchmarks read. A store
// filled here looks like one after a crash mid-run: every project's last episode is in
// production with its first shots running, the rest done.

#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/json.h"
#include "base/num.h"
#include "store/store.h"

namespace benchfill {

// Chinese filler of about n characters, deterministic.
inline std::string text(base::Rand& r, int n) {
  static const char* words[] = {"镜头", "缓缓", "推近", "她的", "眼神", "冰冷", "雨夜", "霓虹", "街角",
                                "豪门", "复仇", "真相", "逆光", "特写", "回眸", "转身", "颤抖", "沉默"};
  std::string out;
  for (int i = 0; i < n / 2; ++i) out += words[r.Intn(18)];
  return out;
}

// The shots a crash leaves running.
constexpr int kRunningShots = 3;

inline store::Shot makeShot(base::Rand& r, const std::string& pid, const std::string& eid, int num, int idx,
                            bool running = false) {
  store::Shot s;
  s.ID = "sh_" + pid + "_" + std::to_string(num) + "_" + std::to_string(idx);
  s.ProjectID = pid;
  s.EpisodeID = eid;
  s.Num = num;
  s.Idx = idx;
  s.SceneKey = "s" + std::to_string(1 + r.Intn(8));
  s.Kind = "dialogue";
  s.Characters = {"c1", "c2"};
  s.Camera = text(r, 12);
  s.Composition = text(r, 16);
  s.Action = text(r, 40);
  s.Dialogue = text(r, 24);
  s.Speaker = "c1";
  s.Emotion = "愤怒";
  s.Duration = 4;
  s.Transition = "cut";
  s.LineartPrompt = text(r, 120);
  s.ColorPrompt = text(r, 160);
  s.VideoPrompt = text(r, 140);
  s.Keyframe = store::Media{"projects/" + pid + "/shots/" + s.ID + "_kf.png", "", "img-model", 0.2, 1};
  s.Stage = running ? "video" : "done";
  s.Status = running ? "running" : "done";
  return s;
}

inline store::Episode makeEpisode(base::Rand& r, const std::string& pid, int num, bool running = false) {
  store::Episode e;
  e.ID = "ep_" + pid + "_" + std::to_string(num);
  e.ProjectID = pid;
  e.Num = num;
  e.Title = text(r, 8);
  e.Synopsis = text(r, 80);
  e.HookOpen = text(r, 20);
  e.TurningPoint = text(r, 20);
  e.Cliffhanger = text(r, 20);
  store::Script sc;
  sc.Logline = text(r, 30);
  for (int i = 0; i < 3; ++i) {
    store::ScriptScene ss;
    ss.SceneKey = "s1";
    ss.Heading = text(r, 10);
    for (int b = 0; b < 6; ++b) ss.Beats.push_back(store::Beat{"dialogue", "c1", text(r, 30), "怒"});
    sc.Scenes.push_back(std::move(ss));
  }
  e.Script = std::move(sc);
  e.Doctor = store::DoctorReport{85, text(r, 30), {store::DoctorDim{"hook", "钩子", 88, text(r, 20)}}, {}};
  e.Status = running ? "running" : "done";
  e.Stage = running ? "shots" : "done";
  return e;
}

// Fills st with project id: 8 characters, 60 episodes of 15 shots each.
inline void FillSnapshotProject(store::Store& st, const std::string& id) {
  base::Rand r(3);
  store::Project p;
  p.ID = id;
  p.Title = text(r, 8);
  p.Brief = text(r, 200);
  p.Bible = store::Bible{text(r, 8), text(r, 40), "都市", "爽", text(r, 60), "写实", text(r, 80), {"逆袭"}};
  if (st.PutProject(p).err) std::abort();
  for (int c = 0; c < 8; ++c) {
    store::Character ch;
    ch.ID = "chr_" + std::to_string(c);
    ch.ProjectID = p.ID;
    ch.Tag = c + 1;
    ch.Appearance = text(r, 60);
    if (st.PutCharacter(ch).err) std::abort();
  }
  for (int e = 1; e <= 60; ++e) {
    auto ep = makeEpisode(r, p.ID, e);
    if (st.PutEpisode(ep).err) std::abort();
    for (int i = 1; i <= 15; ++i) {
      if (st.PutShot(makeShot(r, p.ID, ep.ID, e, i)).err) std::abort();
    }
  }
}

// A database file of n documents written straight into its table, a realistic mix: each
// project with 8 characters, 6 scenes, 60 episodes and the rest shots. With allRunning every
// shot was running at the crash, the worst a restart can find.
inline void FillDocs(const std::string& path, int n, bool allRunning = false) {
  auto st = store::Store::Open(path);
  if (!st) std::abort();
  (void)(*st)->Close();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(kind,id,project_id,data,updated_at) VALUES(?,?,?,?,1)", -1, &ins,
                     nullptr);
  base::Rand r(11);
  int docs = 0, p = 0;
  auto add = [&](const char* kind, const std::string& id, const std::string& pid, const std::string& data) {
    sqlite3_bind_text(ins, 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, pid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, data.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
    ++docs;
  };
  while (docs < n) {
    std::string pid = "prj_" + std::to_string(p++);
    store::Project pr;
    pr.ID = pid;
    pr.Title = text(r, 8);
    pr.Brief = text(r, 100);
    add("project", pid, pid, *base::json::Encode(pr));
    for (int c = 0; c < 8 && docs < n; ++c) {
      store::Character ch;
      ch.ID = pid + "_c" + std::to_string(c);
      ch.ProjectID = pid;
      ch.Appearance = text(r, 60);
      ch.Personality = text(r, 30);
      add("character", ch.ID, pid, *base::json::Encode(ch));
    }
    for (int s = 0; s < 6 && docs < n; ++s) {
      store::Scene sc;
      sc.ID = pid + "_s" + std::to_string(s);
      sc.ProjectID = pid;
      sc.Description = text(r, 60);
      add("scene", sc.ID, pid, *base::json::Encode(sc));
    }
    for (int e = 1; e <= 60 && docs < n; ++e) {
      bool producing = e == 60;
      auto ep = makeEpisode(r, pid, e, producing);
      add("episode", ep.ID, pid, *base::json::Encode(ep));
      for (int i = 1; i <= 15 && docs < n; ++i) {
        auto sh = makeShot(r, pid, ep.ID, e, i, allRunning || (producing && i <= kRunningShots));
        add("shot", sh.ID, pid, *base::json::Encode(sh));
      }
    }
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

// A store of n small projects, the size of a long project list: each with two characters
// (sheets), four episodes and three shots an episode (keyframes), so every list row has its
// counts and four thumbnails.
inline void FillProjects(store::Store& st, int n) {
  base::Rand r(17);
  std::vector<store::Shot> shots;
  for (int p = 0; p < n; ++p) {
    store::Project pr;
    pr.ID = "prj_" + std::to_string(p);
    pr.Title = text(r, 8);
    pr.Brief = text(r, 60);
    pr.Genre = "都市";
    pr.Status = "done";
    pr.Episodes = 4;
    if (st.PutProject(pr).err) std::abort();
    for (int c = 0; c < 2; ++c) {
      store::Character ch;
      ch.ID = pr.ID + "_c" + std::to_string(c);
      ch.ProjectID = pr.ID;
      ch.Tag = c + 1;
      ch.Sheet = store::Media{"projects/" + pr.ID + "/chars/" + ch.ID + ".png", "", "img-model", 0.2, 1};
      if (st.PutCharacter(ch).err) std::abort();
    }
    for (int e = 1; e <= 4; ++e) {
      store::Episode ep;
      ep.ID = "ep_" + pr.ID + "_" + std::to_string(e);
      ep.ProjectID = pr.ID;
      ep.Num = e;
      ep.Selected = true;
      ep.Status = "done";
      if (st.PutEpisode(ep).err) std::abort();
      for (int i = 1; i <= 3; ++i) shots.push_back(makeShot(r, pr.ID, ep.ID, e, i));
    }
  }
  if (st.PutShots(std::move(shots))) std::abort();
}

}  // namespace benchfill
