// Whole seasons in process: mock writer and art, real ffmpeg, a real SQLite file, and one
// episode in live mode against the fake gateway.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/test_rig.h"
#include "pipeline/test_writer.h"
#include "script/mock.h"

extern char** environ;

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Reply;
using testrig::eventually;
using testrig::Rig;
using testrig::RigOpts;

constexpr auto kSeasonCeiling = std::chrono::minutes(10);  // a whole season under the sanitizers

// Standard output of a program run to its end.
std::string capture(const std::vector<std::string>& args) {
  int p[2];
  if (::pipe(p) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

json ffprobe(Rig& rig, const std::string& rel) {
  std::string out = capture({rig.eng->Kit().FFprobe, "-v", "error", "-print_format", "json", "-show_format",
                             "-show_streams", rig.eng->Kit().Abs(rel)});
  return json::parse(out, nullptr, false);
}

// The top-level box types of an MP4 file, in file order.
std::vector<std::string> topBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(data[at + i]);
    out.push_back(data.substr(at + 4, 4));
    if (size == 1 && at + 16 <= data.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(data[at + i]);
    }
    if (size < 8) break;
    at += size;
  }
  return out;
}

store::Project season(Rig& rig, std::function<void(store::Project&)> fn = {}) {
  return rig.project([&](store::Project& p) {
    p.Title = "雨夜来信";
    p.Brief = "失忆的外卖员收到一封来自十年后的信";
    p.Genre = "悬疑";
    p.Mode = "test";
    p.Episodes = 3;
    p.Concurrency = 3;
    p.EpSeconds = 20;  // the shortest episodes a project may ask for: five shots each
    if (fn) fn(p);
  });
}

bool waitIdle(Rig& rig, const std::string& pid) {
  return testkit::Eventually([&] { return !rig.eng->Running(pid); }, kSeasonCeiling);
}

// Collects every project event of one project while a run goes on.
class Watch {
 public:
  Watch(Rig& rig, std::string pid) : sub_(rig.hub->Subscribe(pid)), pid_(std::move(pid)) {
    t_ = std::thread([this] {
      while (auto ev = sub_.Events->Receive(cancel_.token())) {
        if ((*ev)->Type != "project") continue;
        if (const auto* p = (*ev)->Data.As<store::Project>(); p && p->ID == pid_) {
          std::lock_guard g(mu_);
          projects_.push_back(*p);
        }
      }
    });
  }
  ~Watch() {
    cancel_.Cancel();
    t_.join();
    sub_.Unsubscribe();
  }
  // Consecutive distinct values of one field.
  std::vector<std::string> seq(std::string store::Project::*field) {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& p : projects_) {
      if (out.empty() || out.back() != p.*field) out.push_back(p.*field);
    }
    return out;
  }
  // True once the newest project event seen carries the record's status and stage. Events
  // reach this thread on their own time, possibly after the run has left the registry.
  bool reached(const store::Project& end) {
    std::lock_guard g(mu_);
    return !projects_.empty() && projects_.back().Status == end.Status && projects_.back().Stage == end.Stage;
  }

 private:
  events::Subscription sub_;
  std::string pid_;
  base::CancelSource cancel_;
  std::mutex mu_;
  std::vector<store::Project> projects_;
  std::thread t_;
};

size_t indexOf(const std::vector<std::string>& v, const std::string& prefix) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].starts_with(prefix)) return i;
  }
  return v.size();
}

// Each ledger row counted once per (kind, task, episode, shot): nothing booked twice. The
// shots in flight when a process was killed are the exception: a result booked but not yet
// stored is lost with the process and made, and paid for, once more.
void expectBookedOnce(Rig& rig, const std::string& pid, const std::set<std::string>& inFlight = {}) {
  std::map<std::string, int> seen;
  std::map<std::string, bool> flying;
  for (const auto& c : rig.charges(pid)) {
    if (c.Kind == "image" && c.ShotID.empty()) continue;  // design rows carry no item
    std::string key = c.Kind + "/" + c.Task + "/" + c.EpisodeID + "/" + c.ShotID;
    ++seen[key];
    flying[key] = inFlight.contains(c.ShotID);
  }
  for (const auto& [k, n] : seen) {
    if (flying[k]) {
      EXPECT_LE(n, 2) << k;
    } else {
      EXPECT_EQ(n, 1) << k;
    }
  }
}

TEST(Season, BriefToThreeFinishedEpisodes) {
  Rig rig;
  ASSERT_TRUE(rig.eng->Kit().HasFFmpeg()) << "the season needs ffmpeg";
  auto p = season(rig);
  std::optional<Watch> watch(std::in_place, rig, p.ID);
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(waitIdle(rig, p.ID));
  auto got = *rig.st->Project(p.ID);
  EXPECT_TRUE(testkit::Eventually([&] { return watch->reached(got); })) << "the last project event never came";
  auto stages = watch->seq(&store::Project::Stage);
  auto statuses = watch->seq(&store::Project::Status);
  watch.reset();

  EXPECT_EQ(got.Status, "done") << got.Error;
  EXPECT_EQ(got.Stage, "");
  EXPECT_DOUBLE_EQ(got.Progress, 1.0);
  EXPECT_FALSE(got.Live);
  EXPECT_EQ(stages, (std::vector<std::string>{"", "blueprint", "bible", "outline", "design", "episodes", ""}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "done"}));

  // Records and files.
  const fs::path root = rig.dir.Path() / "projects" / p.ID;
  auto chars = rig.st->Characters(p.ID);
  auto scenes = rig.st->Scenes(p.ID);
  auto eps = rig.st->Episodes(p.ID);
  ASSERT_EQ(eps.size(), 3u);
  size_t shotCount = 0;
  for (const auto& c : chars) {
    EXPECT_TRUE(fs::exists(root / "characters" / (c.ID + "_sheet.svg")));
    EXPECT_TRUE(fs::exists(root / "characters" / (c.ID + "_lineart.svg")));
  }
  for (const auto& s : scenes) {
    EXPECT_TRUE(fs::exists(root / "scenes" / (s.ID + "_lineart.svg")));
    EXPECT_TRUE(fs::exists(root / "scenes" / (s.ID + "_concept.svg")));
  }
  for (const auto& ep : eps) {
    SCOPED_TRACE(ep.Num);
    EXPECT_EQ(ep.Status, "done") << ep.Error;
    EXPECT_EQ(ep.Stage, "done");
    EXPECT_DOUBLE_EQ(ep.Progress, 1.0);
    ASSERT_TRUE(ep.Final && ep.Subs);
    EXPECT_TRUE(ep.Final->Path.starts_with(fmt::format("projects/{}/final/EP{:02d}_", p.ID, ep.Num)));
    EXPECT_TRUE(ep.Final->Path.ends_with(".mp4"));
    EXPECT_TRUE(rig.eng->Kit().Exists(ep.Subs->Path));
    auto shots = rig.st->Shots(ep.ID);
    ASSERT_FALSE(shots.empty());
    shotCount += shots.size();
    EXPECT_GT(ep.Duration, 2.0 * static_cast<double>(shots.size())) << "every shot is in the finished video";
    for (const auto& s : shots) {
      EXPECT_EQ(s.Status, "done");
      EXPECT_EQ(s.Stage, "done");
      ASSERT_TRUE(s.Lineart && s.Keyframe && s.Video);
      for (const auto* m : {&*s.Lineart, &*s.Keyframe, &*s.Video}) {
        EXPECT_TRUE(m->Path.starts_with("projects/" + p.ID + "/shots/")) << m->Path;
        EXPECT_TRUE(rig.eng->Kit().Exists(m->Path)) << m->Path;
      }
    }

    json probe = ffprobe(rig, ep.Final->Path);
    ASSERT_TRUE(probe.is_object());
    std::map<std::string, json> streams;
    for (const auto& st : probe["streams"]) streams[st.value("codec_type", "")] = st;
    ASSERT_TRUE(streams.contains("video") && streams.contains("audio"));
    EXPECT_EQ(streams["video"]["codec_name"], "h264");
    EXPECT_EQ(streams["video"]["width"], 720);
    EXPECT_EQ(streams["video"]["height"], 1280);
    EXPECT_EQ(streams["video"]["r_frame_rate"], "24/1");
    EXPECT_EQ(streams["audio"]["codec_name"], "aac");
    json tags = probe["format"].value("tags", json::object());
    EXPECT_EQ(tags.value("title", ""), fmt::format("雨夜来信 EP{:02d} {}", ep.Num, ep.Title));
    EXPECT_EQ(tags.value("artist", ""), "Kestrun 巢芽（AI 生成）");
    EXPECT_EQ(tags.value("comment", ""), "AIGC：本视频由人工智能生成（Kestrun 巢芽 · Orvane）");
    auto boxes = topBoxes(rig.eng->Kit().Abs(ep.Final->Path));
    auto moov = std::ranges::find(boxes, "moov"), mdat = std::ranges::find(boxes, "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
    EXPECT_LT(moov, mdat) << "moov before mdat";
  }
  EXPECT_TRUE(!fs::exists(root / "tmp") || fs::is_empty(root / "tmp")) << "no working folder left";

  // The ledger: every call booked once, nothing live.
  std::map<std::string, size_t> kinds;
  std::map<std::string, size_t> llmTasks;
  for (const auto& c : rig.charges(p.ID)) {
    EXPECT_FALSE(c.Live);
    ++kinds[c.Kind];
    if (c.Kind == "llm") ++llmTasks[c.Task];
  }
  EXPECT_EQ(kinds["image"], 2 * (chars.size() + scenes.size() + shotCount));
  EXPECT_EQ(kinds["video"], shotCount);
  EXPECT_EQ(llmTasks["blueprint"], 1u);
  EXPECT_EQ(llmTasks["bible"], 1u);
  EXPECT_EQ(llmTasks["outline"], 1u);
  EXPECT_EQ(llmTasks["script"], 3u);
  EXPECT_EQ(llmTasks["doctor"], 3u);
  EXPECT_EQ(llmTasks["storyboard"], 3u);
  EXPECT_EQ(llmTasks["revise"], llmTasks["recheck"]);
  expectBookedOnce(rig, p.ID);

  // The main road in the log.
  auto msgs = rig.messages(p.ID);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "巢芽苏醒：测试模式 · 孵化槽 3 · 模拟引擎（未配置 Orvane Key）");
  std::vector<std::string> road = {
      "爆款雷达：拆解参考爆款结构，制定原创蓝图…",
      fmt::format("爆款蓝图就绪：{} · 原创度 {}", got.Blueprint->Formula, got.Blueprint->Originality),
      "主笔撰写剧集圣经：世界观 · 角色 · 场景…",
      fmt::format("剧集圣经完成：《{}》· {} 个角色 · {} 个场景", got.Bible->Title, chars.size(), scenes.size()),
      "规划第一季 3 集分集大纲，布置付费卡点…",
      "分集大纲完成：3 集",
      fmt::format("美术部开工：{} 个角色（设定图→线稿）+ {} 个场景（线稿→概念图）", chars.size(), scenes.size()),
      "角色与场景设定全部就绪",
      "开始孵化 3 集 · 孵化槽并发 3 · 剧本按集顺序定稿以保证剧情连贯",
  };
  size_t at = 0;
  for (const auto& want : road) {
    size_t i = indexOf(std::vector<std::string>(msgs.begin() + static_cast<long>(at), msgs.end()), want);
    ASSERT_LT(at + i, msgs.size()) << "missing or out of order: " << want;
    at += i + 1;
  }
  for (const auto& ep : eps) {
    auto shots = rig.st->Shots(ep.ID);
    int64_t planned = 0;
    for (const auto& s : shots) planned += s.Duration;
    std::string label = fmt::format("EP{:02d}", ep.Num);
    for (const auto& want : {fmt::format("{}《{}》进入孵化槽", label, ep.Title),
                             fmt::format("{} 分镜完成：{} 个镜头 · {} 秒", label, shots.size(), planned),
                             fmt::format("{} 出片：{} 个镜头 · {:.0f} 秒", label, shots.size(), ep.Duration)}) {
      EXPECT_NE(std::ranges::find(msgs, want), msgs.end()) << want;
    }
  }
  EXPECT_TRUE(msgs.back().starts_with("本轮孵化完成：3 集出片，累计耗时 ")) << msgs.back();
  EXPECT_TRUE(msgs.back().ends_with(fmt::format("，累计成本 ¥{:.2f}", got.CostCNY))) << msgs.back();
  EXPECT_TRUE(rig.messages(p.ID, "error").empty());

  // Scripts finished in episode order: each episode enters only after the one before has
  // its reviewed script.
  size_t last = 0;
  for (int n = 1; n <= 3; ++n) {
    size_t script = indexOf(msgs, fmt::format("EP{:02d} 剧本完成：", n));
    size_t review = indexOf(msgs, fmt::format("剧本医生 EP{:02d}：", n));
    ASSERT_LT(script, msgs.size());
    EXPECT_GT(script, last);
    last = review;
    if (n < 3) {
      EXPECT_LT(review, indexOf(msgs, fmt::format("EP{:02d}《", n + 1)));
    }
  }
}

TEST(Season, PrevizGateStopsEveryEpisodeBeforeItsClips) {
  Rig rig;
  auto p = season(rig, [](store::Project& p) { p.PrevizGate = true; });
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(waitIdle(rig, p.ID));
  auto got = *rig.st->Project(p.ID);
  EXPECT_EQ(got.Status, "previz") << got.Error;
  for (const auto& ep : rig.st->Episodes(p.ID)) {
    EXPECT_EQ(ep.Status, "previz");
    EXPECT_EQ(ep.Stage, "previz");
    EXPECT_FALSE(ep.Final);
    for (const auto& s : rig.st->Shots(ep.ID)) {
      EXPECT_TRUE(s.Lineart && s.Keyframe);
      EXPECT_FALSE(s.Video);
      EXPECT_EQ(s.Status, "pending");
      EXPECT_EQ(s.Stage, "video");
    }
    auto msgs = rig.messages(p.ID);
    EXPECT_NE(std::ranges::find(msgs, fmt::format("EP{:02d} 预演就绪：白模线稿与彩色关键帧已生成，请在分镜台检查剧情连贯与站位，"
                                                  "确认后开拍视频",
                                                  ep.Num)),
              msgs.end());
  }
  for (const auto& c : rig.charges(p.ID)) EXPECT_NE(c.Kind, "video");
  EXPECT_EQ(rig.messages(p.ID).back(), fmt::format("预演已就绪：3 集等待确认开拍，累计成本 ¥{:.2f}（视频尚未生成）", got.CostCNY));

  // A second run leaves the waiting episodes alone.
  auto n = rig.charges(p.ID).size();
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(waitIdle(rig, p.ID));
  EXPECT_EQ(rig.charges(p.ID).size(), n);
  EXPECT_EQ(rig.st->Project(p.ID)->Status, "previz");
}

// A smaller season for the interruptions: two episodes of five short shots.
store::Project shortSeason(Rig& rig) {
  return season(rig, [](store::Project& p) {
    p.Episodes = 2;
    p.Concurrency = 2;
    p.EpSeconds = 12;
  });
}

bool anyClip(Rig& rig, const std::string& pid) {
  for (const auto& s : rig.st->ProjectShots(pid)) {
    if (s.Video) return true;
  }
  return false;
}

// Holds a season once its first clip is on its way: that clip's simulated wait passes, every
// later clip waits until its run is cancelled, so whenever the test acts the run is still
// going and no more than one clip can have been made. Pictures pass: at mock speed 1000 their
// waits are at most 2 ms, a clip's at least 4 ms.
class ClipHold {
 public:
  explicit ClipHold(Rig& rig) {
    rig.eng->SetSleepForTesting([s = state_](const base::Token& tok, base::Clock::duration d) {
      if (d < std::chrono::milliseconds(3) || !s->held || s->first.exchange(false)) return tok.Sleep(d);
      return testrig::holdUntilCancelled(tok);
    });
  }
  void release() { state_->held = false; }

 private:
  struct State {
    std::atomic<bool> held = true, first = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

void expectNothingRunning(Rig& rig, const std::string& pid) {
  EXPECT_NE(rig.st->Project(pid)->Status, "running");
  for (const auto& e : rig.st->Episodes(pid)) EXPECT_TRUE(e.Status != "running" && e.Status != "queued") << e.Status;
  for (const auto& s : rig.st->ProjectShots(pid)) EXPECT_NE(s.Status, "running");
  for (const auto& c : rig.st->Characters(pid)) EXPECT_NE(c.Status, "running");
  for (const auto& s : rig.st->Scenes(pid)) EXPECT_NE(s.Status, "running");
}

// Resumed after a pause or a crash: no preproduction again, nothing booked twice, done.
void expectResumedToDone(Rig& rig, const std::string& pid, size_t logsBefore,
                         const std::set<std::string>& inFlight = {}) {
  ASSERT_FALSE(rig.eng->Start(pid));
  ASSERT_TRUE(waitIdle(rig, pid));
  auto got = *rig.st->Project(pid);
  EXPECT_EQ(got.Status, "done") << got.Error;
  for (const auto& e : rig.st->Episodes(pid)) EXPECT_EQ(e.Status, "done") << e.Error;
  std::map<std::string, int> llm;
  for (const auto& c : rig.charges(pid)) llm[c.Task] += c.Kind == "llm" ? 1 : 0;
  EXPECT_EQ(llm["blueprint"], 1);
  EXPECT_EQ(llm["bible"], 1);
  EXPECT_EQ(llm["outline"], 1);
  expectBookedOnce(rig, pid, inFlight);
  auto msgs = rig.messages(pid);
  for (size_t i = logsBefore; i < msgs.size(); ++i) {
    EXPECT_FALSE(msgs[i].starts_with("爆款雷达") || msgs[i].starts_with("主笔撰写") || msgs[i].starts_with("规划第一季") ||
                 msgs[i].starts_with("美术部开工"))
        << msgs[i];
  }
}

TEST(Season, PausedDuringShotsThenResumed) {
  Rig rig;
  auto p = shortSeason(rig);
  ClipHold hold(rig);
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(testkit::Eventually([&] { return anyClip(rig, p.ID); }, kSeasonCeiling));
  ASSERT_TRUE(rig.eng->Running(p.ID));
  rig.eng->Pause(p.ID);
  hold.release();
  ASSERT_FALSE(rig.eng->Running(p.ID));
  EXPECT_EQ(rig.st->Project(p.ID)->Status, "paused");
  expectNothingRunning(rig, p.ID);
  EXPECT_EQ(rig.messages(p.ID).back(), "已暂停，进度已保存，可随时继续孵化");
  expectResumedToDone(rig, p.ID, rig.messages(p.ID).size());
}

// The child half of the crash test: runs the season in the given folder until a clip
// exists (the later ones held), says so with a file and waits to be killed.
void crashChild(const char* dir) {
  Rig rig{{.tune = [dir](config::Config& c) { c.DataDir = dir; }}};
  ClipHold hold(rig);
  std::string pid = std::getenv("KR_SEASON_PROJECT");
  ASSERT_FALSE(rig.eng->Start(pid));
  ASSERT_TRUE(testkit::Eventually([&] { return anyClip(rig, pid); }, kSeasonCeiling));
  std::ofstream(fs::path(dir) / "clip-made") << "1";
  std::this_thread::sleep_for(kSeasonCeiling);  // the parent kills this process
  std::_Exit(3);
}

TEST(Season, KilledMidRunRecovers) {
  if (const char* dir = std::getenv("KR_SEASON_CHILD_DIR")) return crashChild(dir);

  Rig rig;
  auto p = shortSeason(rig);
  rig.eng.reset();
  rig.hub.reset();
  ASSERT_FALSE(rig.st->Close());
  rig.st.reset();

  std::string dir = rig.dir.Path().string();
  std::string filter = "--gtest_filter=Season.KilledMidRunRecovers";
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env = {"KR_SEASON_CHILD_DIR=" + dir, "KR_SEASON_PROJECT=" + p.ID};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp, argv = {exe.data(), filter.data(), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  bool made = testkit::Eventually([&] { return fs::exists(rig.dir.Path() / "clip-made"); }, kSeasonCeiling);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(made) << "the child never made a clip";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  rig.open();
  EXPECT_EQ(rig.st->Project(p.ID)->Status, "running") << "as the killed run left it";
  std::set<std::string> inFlight;
  for (const auto& s : rig.st->ProjectShots(p.ID)) {
    if (s.Status == "running") inFlight.insert(s.ID);
  }
  rig.eng->Recover();
  expectNothingRunning(rig, p.ID);
  EXPECT_EQ(rig.st->Project(p.ID)->Status, "paused");
  expectResumedToDone(rig, p.ID, rig.messages(p.ID).size(), inFlight);
}

// The ledger rows booked after seq, counted as "kind/task" for the llm and "kind" for the
// rest; rows of another episode than ep count under "other".
std::map<std::string, int> bookedSince(Rig& rig, const std::string& pid, int64_t seq, const std::string& ep) {
  std::map<std::string, int> out;
  for (const auto& c : rig.charges(pid)) {
    if (c.Seq <= seq) continue;
    if (c.EpisodeID != ep) ++out["other"];
    else if (c.Kind == "llm") ++out["llm/" + c.Task];
    else ++out[c.Kind];
  }
  return out;
}

int64_t lastSeq(Rig& rig, const std::string& pid) {
  int64_t seq = 0;
  for (const auto& c : rig.charges(pid)) seq = std::max(seq, c.Seq);
  return seq;
}


// A finished episode rerun from each start point and run to the end: done again with a new
// finished video, what the start point redoes made and booked anew, the rest kept, and the
// other episode and the preproduction untouched.
TEST(Season, EpisodeRerunsEndDoneAgain) {
  Rig rig;
  auto p = shortSeason(rig);
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(waitIdle(rig, p.ID));
  ASSERT_EQ(rig.st->Project(p.ID)->Status, "done");
  auto eps = rig.st->Episodes(p.ID);
  ASSERT_EQ(eps.size(), 2u);
  const std::string ep = eps[0].ID;
  const store::Episode other = eps[1];
  const auto otherShots = rig.st->Shots(other.ID);
  const size_t characters = rig.st->Characters(p.ID).size(), scenes = rig.st->Scenes(p.ID).size();

  struct Case {
    std::string from;
    bool newScript, newShots;
  } cases[] = {{"assemble", false, false}, {"storyboard", false, true}, {"script", true, true}};
  for (const Case& c : cases) {
    const store::Episode before = *rig.st->Episode(ep);
    const auto shotsBefore = rig.st->Shots(ep);
    const int64_t seq = lastSeq(rig, p.ID);
    ASSERT_FALSE(rig.eng->RerunEpisode(p.ID, ep, c.from)) << c.from;
    ASSERT_TRUE(waitIdle(rig, p.ID)) << c.from;

    const store::Episode after = *rig.st->Episode(ep);
    EXPECT_EQ(after.Status, "done") << c.from << ": " << after.Error;
    ASSERT_TRUE(after.Final) << c.from;
    EXPECT_NE(after.Final, before.Final) << c.from;
    EXPECT_TRUE(fs::exists(rig.eng->Kit().Abs(after.Final->Path))) << c.from;
    EXPECT_GT(after.Duration, 0) << c.from;
    EXPECT_EQ(after.Title, before.Title) << c.from;
    ASSERT_TRUE(after.Script) << c.from;

    const auto shotsAfter = rig.st->Shots(ep);
    ASSERT_FALSE(shotsAfter.empty()) << c.from;
    for (const auto& s : shotsAfter) {
      EXPECT_EQ(s.Status, "done") << c.from;
      EXPECT_TRUE(s.Video) << c.from;
    }
    if (c.newShots) {
      for (const auto& s : shotsBefore) EXPECT_FALSE(rig.st->Shot(s.ID)) << c.from << ": old shot " << s.ID << " kept";
    } else {
      EXPECT_EQ(shotsAfter, shotsBefore) << c.from;  // the clips are reassembled as they were
    }

    // Booked anew: only what the start point redoes, all of it for this episode.
    auto booked = bookedSince(rig, p.ID, seq, ep);
    std::map<std::string, int> want;
    if (c.newShots) {
      want["llm/storyboard"] = 1;
      want["image"] = booked["image"];
      want["video"] = booked["video"];
      EXPECT_GT(booked["image"], 0) << c.from;
      EXPECT_EQ(booked["video"], static_cast<int>(shotsAfter.size())) << c.from;
    }
    if (c.newScript) {
      want["llm/script"] = 1;
      want["llm/doctor"] = 1;
      want["llm/revise"] = booked["llm/revise"];
      want["llm/recheck"] = booked["llm/revise"];
      EXPECT_LE(booked["llm/revise"], 1) << c.from;
    }
    std::erase_if(booked, [](const auto& kv) { return kv.second == 0; });
    std::erase_if(want, [](const auto& kv) { return kv.second == 0; });
    EXPECT_EQ(booked, want) << c.from;

    // The rest of the season is as it was.
    EXPECT_EQ(*rig.st->Episode(other.ID), other) << c.from;
    EXPECT_EQ(rig.st->Shots(other.ID), otherShots) << c.from;
    EXPECT_EQ(rig.st->Characters(p.ID).size(), characters) << c.from;
    EXPECT_EQ(rig.st->Scenes(p.ID).size(), scenes) << c.from;
    EXPECT_EQ(rig.st->Project(p.ID)->Status, "done") << c.from;
  }
  const fs::path tmp = rig.dir.Path() / "projects" / p.ID / "tmp";
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp)) << "no working folder left";
}

// An episode approved at the previz gate: the run goes past the gate for it alone, makes
// its clips and finishes it; the other episode still waits, with no clip.
TEST(Season, ApprovedPrevizRunsPastTheGate) {
  Rig rig;
  auto p = season(rig, [](store::Project& p) {
    p.Episodes = 2;
    p.Concurrency = 2;
    p.EpSeconds = 12;
    p.PrevizGate = true;
  });
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(waitIdle(rig, p.ID));
  ASSERT_EQ(rig.st->Project(p.ID)->Status, "previz");
  auto eps = rig.st->Episodes(p.ID);
  ASSERT_EQ(eps.size(), 2u);
  const auto framed = rig.st->Shots(eps[0].ID);
  const int64_t seq = lastSeq(rig, p.ID);

  ASSERT_FALSE(rig.eng->ApprovePreviz(p.ID, eps[0].ID));
  ASSERT_TRUE(waitIdle(rig, p.ID));
  store::Episode approved = *rig.st->Episode(eps[0].ID);
  EXPECT_EQ(approved.Status, "done") << approved.Error;
  EXPECT_TRUE(approved.PrevizOK);
  ASSERT_TRUE(approved.Final);
  EXPECT_TRUE(fs::exists(rig.eng->Kit().Abs(approved.Final->Path)));
  auto shots = rig.st->Shots(eps[0].ID);
  ASSERT_EQ(shots.size(), framed.size());
  for (size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i].ID, framed[i].ID);
    EXPECT_EQ(shots[i].Status, "done");
    EXPECT_TRUE(shots[i].Video);
    EXPECT_EQ(shots[i].Keyframe, framed[i].Keyframe) << "the approved frames are kept";
  }
  // Only the clips were booked, one per shot of the approved episode.
  EXPECT_EQ(bookedSince(rig, p.ID, seq, eps[0].ID), (std::map<std::string, int>{{"video", static_cast<int>(shots.size())}}));

  store::Episode waiting = *rig.st->Episode(eps[1].ID);
  EXPECT_EQ(waiting.Status, "previz");
  EXPECT_FALSE(waiting.Final);
  for (const auto& s : rig.st->Shots(waiting.ID)) EXPECT_FALSE(s.Video);
  EXPECT_NE(rig.st->Project(p.ID)->Status, "done");
}

// One episode written and storyboarded offline (mock writer and art), its shots' frames
// dropped again and the previz gate off, so a live run makes the shots' pictures and clips
// (and the scenes' art too with scenes). The characters keep their placeholder sheets,
// which are never sent.
void writtenOffline(Rig& rig, int64_t epSeconds, bool scenes, store::Project& p) {
  p = season(rig, [&](store::Project& x) {
    x.Episodes = 1;
    x.Concurrency = 1;
    x.EpSeconds = epSeconds;
    x.PrevizGate = true;
  });
  {
    auto offline = std::make_shared<job>(*rig.eng, p.ID, "", rig.ai, false,
                                         std::make_shared<script::MockWriter>(1000), rig.eng->RoutingFor(""),
                                         rig.eng->LanesFor(""));
    ASSERT_FALSE(ensurePreproduction({}, *offline));
    ASSERT_FALSE(runEpisode({}, *offline, rig.st->Episodes(p.ID).at(0).ID));
  }
  for (const auto& s : rig.st->Scenes(p.ID)) {
    if (!scenes) break;
    ASSERT_FALSE(rig.st->UpdateScene(s.ID, [](store::Scene& x) {
      x.Lineart.reset();
      x.Concept.reset();
      x.Status = "pending";
    }).err);
  }
  for (const auto& s : rig.st->ProjectShots(p.ID)) {
    ASSERT_FALSE(rig.st->UpdateShot(s.ID, [](store::Shot& x) {
      x.Lineart.reset();
      x.Keyframe.reset();
      x.Stage = "lineart";
    }).err);
  }
  ASSERT_FALSE(rig.st->UpdateProject(p.ID, [](store::Project& x) { x.PrevizGate = false; }).err);
}

// Live mode through the fake gateway, one episode, with the first routed video model of
// every shot kind refusing: the next model makes the clips, and the ledger and the log say so.
TEST(Season, LiveEpisodeFallsBackToTheNextVideoModel) {
  Rig rig{{.live = true}};
  ASSERT_TRUE(rig.eng->Kit().HasFFmpeg());
  // The result file of every video job is a real clip.
  std::string clip = (rig.dir.Path() / "result.mp4").string();
  ASSERT_FALSE(rig.eng->Kit().MockClip({}, clip, 2, "#203040", "#c08040", 330, 720, 1280));
  std::ifstream in(clip, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  rig.gw->Handle("GET", "/files/*.mp4", [bytes](const testkit::Received&) {
    Reply r = Reply::Text(200, bytes);
    r.Header.Set("Content-Type", "video/mp4");
    return r;
  });

  // The writing and the storyboard are done offline first; live, the run makes pictures
  // and clips.
  store::Project p;
  ASSERT_NO_FATAL_FAILURE(writtenOffline(rig, 12, false, p));

  // One queued-job model, first in the chain of at least one shot, refuses every request.
  catalog::Routing route = rig.eng->RoutingFor("");
  auto shots = rig.st->ProjectShots(p.ID);
  auto first = [&](const store::Shot& s) { return route.Video.at(p.Tier).at(s.Kind).at(0); };
  std::string failing;
  for (const auto& s : shots) {
    if (testrig::model(first(s)).Provider != "volcengine") {
      failing = first(s);
      break;
    }
  }
  ASSERT_FALSE(failing.empty());
  const size_t affected = std::ranges::count_if(shots, [&](const auto& s) { return first(s) == failing; });
  rig.gw->Always("POST", "/v1/proxy/fal/" + testrig::model(failing).Endpoint + "*",
                 Reply::JSON(400, {{"error", "model offline"}}));

  int64_t offlineSeq = 0;
  for (const auto& c : rig.charges(p.ID)) offlineSeq = std::max(offlineSeq, c.Seq);
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(waitIdle(rig, p.ID));
  auto got = *rig.st->Project(p.ID);
  EXPECT_TRUE(got.Live);
  auto ep = rig.st->Episodes(p.ID).at(0);
  EXPECT_EQ(ep.Status, "done") << ep.Error;
  ASSERT_TRUE(ep.Final);

  size_t videoRows = 0;
  for (const auto& c : rig.charges(p.ID)) {
    if (c.Seq <= offlineSeq) continue;  // the offline writing and design
    EXPECT_TRUE(c.Live);
    if (c.Kind != "video") continue;
    ++videoRows;
    EXPECT_NE(c.Model, failing);
  }
  EXPECT_EQ(videoRows, shots.size());
  for (const auto& s : rig.st->ProjectShots(p.ID)) EXPECT_NE(s.VideoModel, failing);
  size_t switched = 0;
  const std::string name = testrig::model(failing).Name;
  for (const auto& m : rig.messages(p.ID, "warn")) {
    switched += m.find(name + " 失败，自动切换下一个模型") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(switched, affected) << "one warning per shot whose first model failed";
}


// What the fake gateway saw of a live run's paid jobs.
struct PaidJobs {
  size_t submitted = 0;  // picture and clip submissions
  size_t distinct = 0;   // of which with distinct bodies
  size_t rows = 0;       // image and video ledger rows booked after the offline part
};
PaidJobs paidJobs(Rig& rig, const std::string& pid, int64_t offlineSeq) {
  PaidJobs out;
  std::set<std::string> bodies;
  for (const auto& r : rig.gw->Journal("/v1/proxy/*")) {
    if (r.Method != "POST") continue;
    ++out.submitted;
    bodies.insert(r.Path + "\n" + r.Body);
  }
  out.distinct = bodies.size();
  for (const auto& c : rig.charges(pid)) out.rows += c.Seq > offlineSeq && c.Kind != "llm";
  return out;
}

// Live pictures and clips against the fake gateway, the first download of a picture and the
// first of a clip cut off. Cut once, the download is tried again and the project ends done;
// cut twice, the step fails with its paid job kept, and the next run collects it. Either
// way every job is submitted once and booked once, and no handle is left.
TEST(Season, LiveCutOffDownloadsAreFetchedAgainNotPaidAgain) {
  struct Case {
    const char* name;
    int cuts;
  };
  for (Case c : {Case{"cut once", 1}, Case{"cut twice", 2}}) {
    SCOPED_TRACE(c.name);
    Rig rig{{.live = true}};
    ASSERT_TRUE(rig.eng->Kit().HasFFmpeg());
    std::mutex mu;
    std::map<std::string, int> downloads;  // by file
    std::string cutPicture, cutClip;
    rig.gw->Handle("GET", "/files/*", [&](const testkit::Received& r) {
      std::lock_guard g(mu);
      const int n = ++downloads[r.Path];
      std::string& victim = r.Path.ends_with(".png") ? cutPicture : cutClip;
      if (victim.empty()) victim = r.Path;
      return victim == r.Path && n <= c.cuts ? Reply::Cut("partial") : Reply::Pass();
    });

    // The live run makes the scenes' art, the shots' frames and their clips.
    store::Project p;
    ASSERT_NO_FATAL_FAILURE(writtenOffline(rig, 20, true, p));
    const int64_t offlineSeq = lastSeq(rig, p.ID);

    // The keys the steps hold their jobs under.
    std::vector<std::string> keys;
    const std::string dir = "projects/" + p.ID + "/";
    for (const auto& s : rig.st->Scenes(p.ID)) {
      for (const char* step : {"_lineart", "_concept"}) keys.push_back(dir + "scenes/" + s.ID + step);
    }
    for (const auto& s : rig.st->ProjectShots(p.ID)) {
      for (const char* step : {"_lineart", "_keyframe", "_video"}) keys.push_back(dir + "shots/" + s.ID + step);
    }
    auto held = [&] {
      size_t n = 0;
      for (const auto& k : keys) {
        auto h = rig.st->Job(k);
        n += h && *h;
      }
      return n;
    };

    ASSERT_FALSE(rig.eng->Start(p.ID));
    ASSERT_TRUE(waitIdle(rig, p.ID));
    ASSERT_FALSE(cutPicture.empty());
    ASSERT_FALSE(cutClip.empty());
    const size_t heldAfterFirst = held();
    if (c.cuts > 1) {
      // Both cut-off steps failed as before, their paid jobs kept for the next run.
      size_t failedScenes = 0;
      std::vector<std::string> failedShots;
      for (const auto& s : rig.st->Scenes(p.ID)) failedScenes += s.Status == "failed";
      for (const auto& s : rig.st->ProjectShots(p.ID)) {
        if (s.Status == "failed") failedShots.push_back(s.ID);
      }
      EXPECT_EQ(failedScenes, 1u);
      ASSERT_EQ(failedShots.size(), 1u);
      EXPECT_EQ(heldAfterFirst, 2u);
      // The project's next run designs the scene; the shot, in an episode under review,
      // is retaken.
      ASSERT_FALSE(rig.eng->Start(p.ID));
      ASSERT_TRUE(waitIdle(rig, p.ID));
      ASSERT_FALSE(rig.eng->RegenerateShot(failedShots[0], "video", "", std::nullopt));
      ASSERT_TRUE(waitIdle(rig, p.ID));
    }

    const PaidJobs all = paidJobs(rig, p.ID, offlineSeq);
    std::printf("[figures] %s: submissions %zu (distinct %zu), ledger rows %zu, downloads of the cut picture %d and "
                "clip %d, handles after the first run %zu and at the end %zu\n",
                c.name, all.submitted, all.distinct, all.rows, downloads[cutPicture], downloads[cutClip],
                heldAfterFirst, held());
    std::fflush(stdout);
    store::Project got = *rig.st->Project(p.ID);
    EXPECT_EQ(got.Status, "done") << got.Error;
    for (const auto& s : rig.st->Characters(p.ID)) EXPECT_EQ(s.Status, "done") << s.Name << " " << s.Error;
    for (const auto& s : rig.st->Scenes(p.ID)) EXPECT_EQ(s.Status, "done") << s.Name << " " << s.Error;
    for (const auto& s : rig.st->ProjectShots(p.ID)) EXPECT_EQ(s.Status, "done") << s.ID << " " << s.Error;
    EXPECT_EQ(all.distinct, all.submitted) << "no request was submitted twice";
    EXPECT_EQ(all.rows, all.submitted) << "each job booked once";
    EXPECT_EQ(all.submitted, keys.size()) << "one job per step";
    EXPECT_EQ(downloads[cutPicture], c.cuts + 1);
    EXPECT_EQ(downloads[cutClip], c.cuts + 1);
    EXPECT_EQ(held(), 0u) << "no handle left";
  }
}

}  // namespace
}  // namespace pipeline
