// Paid model jobs against the fake gateway as a program of its own, so its jobs outlive the
// engine: a live test project paused or killed with its clips in flight, edited while paused,
// resumed against a gateway that forgot its jobs, or run on a data folder that fills up, pays
// each job once, books each once, and its cost is what its ledger says.

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "blackbox.h"
#include "testing/program.h"

namespace {

using nlohmann::json;
using testkit::Program;
using testkit::TempDir;

// Slack for a loaded machine under the sanitizers, not a measurement (see season_test.cpp).
constexpr auto kCeiling = std::chrono::minutes(9);

constexpr std::string_view kChat = "/v1/chat/completions";
constexpr std::string_view kPictures = "/v1/proxy/fal/";
constexpr std::string_view kClips = "/v1/proxy/volcengine/contents/generations/tasks";

// The scenario's storyboard: three dialogue shots, so every clip is a video task.
constexpr size_t kShots = 3;

// One episode of the shortest length, no previz stop.
json brief(std::string_view mode) {
  return {{"title", "雨夜来信"}, {"brief", "一封迟到十年的信改变了两个人的命运"},
          {"genre", "都市"},     {"episodes", 1},
          {"ep_seconds", 20},     {"mode", mode},
          {"concurrency", 1},     {"previz_gate", false},
          {"tier", "standard"}};
}

// What the gateway received, read from its journal file.
struct Received {
  size_t chats = 0;
  std::vector<std::string> pictures, clips;  // submitted bodies
  std::set<std::string> polledClips;         // task identifiers asked after
};

// The fake gateway program with the scenario that ships, its jobs done at their first poll,
// plus one rule: clip tasks answer "running" while the hold file exists. Restarting it on
// the same address forgets its jobs.
class Gateway {
 public:
  // slowClipsMs, slowChatsMs: each clip submission, each chat is answered that late (0: at once).
  explicit Gateway(const TempDir& dir, int slowClipsMs = 0, int slowChatsMs = 0)
      : dir_(dir.Path().string()), port_(testkit::FreePort()) {
    const std::string src = std::string(std::getenv("KR_SOURCE_DIR") ? std::getenv("KR_SOURCE_DIR") : ".") +
                            "/engine/cmd/fakegateway/scenarios";
    std::ifstream in(src + "/season.json");
    json sc = json::parse(in, nullptr, false);
    EXPECT_TRUE(sc.is_object()) << "no scenario in " << src;
    if (!sc.is_object()) return;
    sc["video_file"] = src + "/" + sc.value("video_file", "");
    // Each picture and clip done at its first poll: the test holds clips itself.
    sc["queue"]["statuses"] = json::array({"COMPLETED"});
    sc["tasks"]["statuses"] = json::array({"succeeded"});
    json hold = {{"method", "GET"},
                 {"path", std::string(kClips) + "/*"},
                 {"while_file", hold_ = dir_ + "/hold"},
                 {"always", {{"json", {{"status", "running"}}}}}};
    sc["routes"].insert(sc["routes"].begin(), hold);
    if (slowClipsMs > 0) {
      json slow = {{"method", "POST"}, {"path", kClips}, {"always", {{"builtin", true}, {"delay_ms", slowClipsMs}}}};
      sc["routes"].insert(sc["routes"].begin(), slow);
    }
    if (slowChatsMs > 0) {
      for (json& r : sc["routes"]) {
        if (r.value("path", "") == kChat && r.contains("always")) r["always"]["delay_ms"] = slowChatsMs;
      }
    }
    std::ofstream(dir_ + "/scenario.json") << sc.dump();
  }

  base::Error Start() {
    testkit::ProgramOptions o;
    o.Executable = KR_FAKEGATEWAY_PATH;
    o.Args = {dir_ + "/scenario.json", "--addr", fmt::format("127.0.0.1:{}", port_), "--journal",
              dir_ + "/journal", "--quiet"};
    o.WaitReady = false;
    proc_.reset();
    auto p = Program::Start(o);
    if (!p) return p.error();
    proc_ = std::move(*p);
    if (!proc_->WaitStdout("http://")) return base::Errorf("the fake gateway did not start: {}", proc_->Stderr());
    return {};
  }
  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
    proc_.reset();
  }

  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  void Hold() { std::ofstream(hold_) << ""; }
  void Release() { std::filesystem::remove(hold_); }

  Received Journal() const {
    Received r;
    std::ifstream in(dir_ + "/journal");
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      std::string method = j.value("method", ""), path = j.value("path", ""), body = j.value("body", "");
      // Bodies as their JSON's text, so an escaped text reads as itself.
      if (json b = json::parse(body, nullptr, false); !b.is_discarded()) {
        body = b.dump(-1, ' ', false, json::error_handler_t::replace);
      }
      if (method == "POST" && path == kChat) ++r.chats;
      if (method == "POST" && path.starts_with(kPictures)) r.pictures.push_back(body);
      if (method == "POST" && path == kClips) r.clips.push_back(body);
      if (method == "GET" && path.starts_with(std::string(kClips) + "/")) r.polledClips.insert(path);
    }
    return r;
  }

 private:
  std::string dir_, hold_;
  int port_;
  std::unique_ptr<Program> proc_;
};

std::unique_ptr<Program> startEngine(const Gateway& gw, std::string dataDir = "") {
  testkit::ProgramOptions o;
  o.Env["ORVANE_BASE_URL"] = gw.BaseURL();
  o.Env["ORVANE_API_KEY"] = "test-key";
  o.DataDir = std::move(dataDir);
  auto p = Program::Start(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

json snapshot(Program& p, const std::string& id) { return blackbox::snapshot(p, id); }

void run(Program& p, const std::string& id) {
  auto r = p.Do("POST", "/api/projects/" + id + "/run");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Status, 202) << r->Body;
}

json waitEnd(Program& p, const std::string& id) { return blackbox::waitEnd(p, id, kCeiling); }

// Every clip submitted and asked after at least once: its handle is stored (a handle goes
// into the store before the first poll), and the gateway holds the job.
bool clipsInFlight(const Gateway& gw, size_t n) {
  return testkit::Eventually(
      [&] {
        Received r = gw.Journal();
        return r.clips.size() >= n && r.polledClips.size() >= n;
      },
      kCeiling);
}

std::string dbOf(Program& p) { return p.DataDir() + "/kestrun.db"; }

// Ledger rows by kind.
std::map<std::string, size_t> rowsByKind(Program& p, const std::string& id) {
  std::map<std::string, size_t> out;
  for (const std::string& r :
       blackbox::rows(dbOf(p), "SELECT kind, COUNT(*) FROM charges WHERE project_id='" + id + "' GROUP BY kind")) {
    auto bar = r.find('|');
    if (bar != std::string::npos) out[r.substr(0, bar)] = std::stoul(r.substr(bar + 1));
  }
  return out;
}

size_t distinct(const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()).size(); }

// The figures the closing note reports, on the test's output.
void report(const std::string& name, const Received& got, const std::map<std::string, size_t>& rows,
            double cost, double booked) {
  std::printf("[figures] %s: clip submissions %zu for %zu shots, picture submissions %zu (%zu distinct), "
              "chats %zu; ledger rows video %zu image %zu llm %zu; project cost %.2f, ledger %.2f\n",
              name.c_str(), got.clips.size(), kShots, got.pictures.size(), distinct(got.pictures), got.chats,
              rows.count("video") ? rows.at("video") : 0, rows.count("image") ? rows.at("image") : 0,
              rows.count("llm") ? rows.at("llm") : 0, cost, booked);
  std::fflush(stdout);
}

// The project ended done; each picture step was submitted once and each job the engine
// collected is booked once; the project's cost is what its ledger holds.
void expectPaidOnce(Program& p, const std::string& id, const json& snap, const Received& got, size_t clipJobs,
                    const std::string& name) {
  EXPECT_EQ(snap["project"]["status"], "done") << snap["project"].dump() << "\n" << p.Stderr();
  ASSERT_TRUE(snap["shots"].is_array());
  EXPECT_EQ(snap["shots"].size(), kShots);
  const size_t pictureSteps = 2 * (snap["characters"].size() + snap["scenes"].size() + snap["shots"].size());
  EXPECT_EQ(got.pictures.size(), pictureSteps) << "one submission per picture step";
  EXPECT_EQ(distinct(got.pictures), got.pictures.size()) << "no request was sent twice";
  EXPECT_EQ(got.clips.size(), clipJobs);

  auto rows = rowsByKind(p, id);
  EXPECT_EQ(rows["llm"], got.chats) << "every writer call booked once";
  EXPECT_EQ(rows["image"], got.pictures.size()) << "one row per picture job";
  EXPECT_EQ(rows["video"], kShots) << "one row per clip collected";
  for (const json& s : snap["shots"]) {
    auto n = blackbox::rows(dbOf(p), "SELECT COUNT(*) FROM charges WHERE kind='video' AND shot_id='" +
                                         s["id"].get<std::string>() + "'");
    EXPECT_EQ(n, std::vector<std::string>{"1"}) << s["id"];
  }
  auto sum = blackbox::rows(dbOf(p), "SELECT ROUND(SUM(cost),2) FROM charges WHERE project_id='" + id + "'");
  ASSERT_EQ(sum.size(), 1u);
  const double booked = std::stod(sum[0]);
  const double cost = snap["project"].value("cost_cny", 0.0);
  EXPECT_NEAR(cost, booked, 0.011);
  report(name, got, rows, cost, booked);
}

std::string createProject(Program& p, std::string_view mode) {
  auto created = p.JSON("POST", "/api/projects", brief(mode).dump());
  EXPECT_TRUE(created.has_value()) << created.error().Message();
  return created ? (*created)["id"].get<std::string>() : "";
}

// The gateway started, an engine over it, and a test project's run started.
std::pair<std::unique_ptr<Program>, std::string> startTestRun(Gateway& gw) {
  EXPECT_FALSE(gw.Start());
  auto p = startEngine(gw);
  if (!p) return {};
  std::string id = createProject(*p, "test");
  run(*p, id);
  return {std::move(p), id};
}

enum class Stop { Pause, Kill };
struct InFlight {
  const char* name;
  Stop stop;
  bool editShot;        // the first shot's motion prompt is changed while paused
  bool gatewayForgets;  // the gateway is restarted (its jobs gone) while paused
  size_t clipJobs;      // clip submissions in all
};
void PrintTo(const InFlight& c, std::ostream* os) { *os << c.name; }

// One case per test, so each stays within the runner's limit for one test.
class ClipsInFlight : public ::testing::TestWithParam<InFlight> {};

// Paused, killed, edited or facing a gateway that forgot its jobs, while every clip is in
// flight; then run again to the end.
TEST_P(ClipsInFlight, ArePaidOnce) {
  const InFlight& tc = GetParam();
  TempDir dir;
  Gateway gw(dir);
  gw.Hold();
  auto [p, id] = startTestRun(gw);
  ASSERT_TRUE(p);
  ASSERT_TRUE(clipsInFlight(gw, kShots)) << p->Stderr();

  if (tc.stop == Stop::Pause) {
    ASSERT_TRUE(p->JSON("POST", "/api/projects/" + id + "/pause").has_value());
    ASSERT_EQ(waitEnd(*p, id)["project"]["status"], "paused");
  } else {
    ASSERT_FALSE(p->Signal(SIGKILL));
    ASSERT_TRUE(p->Wait().has_value());
    ASSERT_FALSE(p->Restart());
  }
  if (tc.editShot) {
    const std::string edited = snapshot(*p, id)["shots"][0]["id"];
    json patch = {{"video_prompt", "林夏把信贴在胸口，人物不说话"}};
    auto r = p->Do("PATCH", "/api/shots/" + edited, patch.dump());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Status, 200) << r->Body;
  }
  if (tc.gatewayForgets) {
    gw.Stop();
    ASSERT_FALSE(gw.Start());
  }
  gw.Release();
  run(*p, id);
  json snap = waitEnd(*p, id);
  Received got = gw.Journal();
  expectPaidOnce(*p, id, snap, got, tc.clipJobs, tc.name);
  if (tc.editShot) {
    size_t withEdit = 0;
    for (const std::string& body : got.clips) withEdit += body.find("林夏把信贴在胸口") != std::string::npos;
    EXPECT_EQ(withEdit, 1u) << "the edited shot alone is asked again";
    EXPECT_EQ(distinct(got.clips), got.clips.size());
  }
}

INSTANTIATE_TEST_SUITE_P(PaidJobs, ClipsInFlight,
                         ::testing::Values(InFlight{"pause", Stop::Pause, false, false, kShots},
                                           InFlight{"kill", Stop::Kill, false, false, kShots},
                                           InFlight{"edit", Stop::Pause, true, false, kShots + 1},
                                           InFlight{"forgotten", Stop::Pause, false, true, 2 * kShots}),
                         [](const ::testing::TestParamInfo<InFlight>& info) { return std::string(info.param.name); });

// Rounds of a soak, from KR_PAID_ROUNDS when set (for the figures), else a few.
int rounds(int otherwise) {
  const char* v = std::getenv("KR_PAID_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : otherwise;
}

// The project's job handles still in the store.
std::string handlesLeft(Program& p, const std::string& id) {
  auto n = blackbox::rows(dbOf(p), "SELECT COUNT(*) FROM jobs WHERE project_id='" + id + "'");
  return n.empty() ? "" : n[0];
}

bool over(Program& p, const std::string& id) {
  json snap = snapshot(p, id);
  return snap.is_object() && !snap.value("running", true);
}

// SIGTERM while the clips are made, round after round (restart, run again), at delays that
// vary from round to round: each picture and clip is submitted once and booked once, and no
// handle is left once the project is done.
TEST(PaidJobs, SigtermRoundsPayEachJobOnce) {
  TempDir dir;
  Gateway gw(dir);
  auto [p, id] = startTestRun(gw);
  ASSERT_TRUE(p);
  // The first stop once clips are asked for: no writer call is left to be cut off.
  ASSERT_TRUE(testkit::Eventually([&] { return !gw.Journal().clips.empty(); }, kCeiling)) << p->Stderr();
  uint32_t seed = 38;
  const int n = rounds(4);
  int stopped = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      if (snapshot(*p, id)["project"]["status"] == "done") break;
      run(*p, id);
    }
    seed = seed * 1664525u + 1013904223u;
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + (seed >> 8) % 6000));
    if (over(*p, id)) continue;
    ASSERT_FALSE(p->Signal(SIGTERM));
    auto status = p->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p->Stderr();
    ++stopped;
    ASSERT_FALSE(p->Restart());
  }
  if (snapshot(*p, id)["project"]["status"] != "done") run(*p, id);
  json snap = waitEnd(*p, id);
  Received got = gw.Journal();
  expectPaidOnce(*p, id, snap, got, kShots, fmt::format("{} SIGTERM rounds", stopped));
  EXPECT_EQ(handlesLeft(*p, id), "0");
}

// The writer's chats are slow (each answered after 1.5 s) and SIGTERM comes while they are
// on their way, round after round: a chat on its way is answered and booked before the
// store closes and none is sent after the signal, so every chat the gateway received is on
// the ledger once.
TEST(PaidJobs, SigtermDuringSlowChatsBooksEveryChatOnce) {
  TempDir dir;
  Gateway gw(dir, 0, 1500);
  auto [p, id] = startTestRun(gw);
  ASSERT_TRUE(p);
  uint32_t seed = 47;
  int stopped = 0;
  size_t sentAfter = 0;  // chats the gateway received after a signal
  for (int i = 0; i < rounds(6); ++i) {
    if (i > 0) run(*p, id);
    // Each stop while a chat is on its way, at a point within it that varies.
    const size_t seen = gw.Journal().chats;
    ASSERT_TRUE(testkit::Eventually([&] { return gw.Journal().chats > seen || over(*p, id); }, kCeiling))
        << p->Stderr();
    if (over(*p, id)) break;
    seed = seed * 1664525u + 1013904223u;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + (seed >> 8) % 1300));
    if (!gw.Journal().clips.empty() || over(*p, id)) break;  // the writing is over
    const size_t before = gw.Journal().chats;
    ASSERT_FALSE(p->Signal(SIGTERM));
    auto status = p->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p->Stderr();
    sentAfter += gw.Journal().chats - before;
    ++stopped;
    ASSERT_FALSE(p->Restart());
  }
  if (snapshot(*p, id)["project"]["status"] != "done") run(*p, id);
  json snap = waitEnd(*p, id);
  Received got = gw.Journal();
  EXPECT_EQ(sentAfter, 0u) << "no chat is sent after the signal, over " << stopped << " stops";
  expectPaidOnce(*p, id, snap, got, kShots, fmt::format("{} SIGTERM rounds during slow chats", stopped));
  EXPECT_GE(stopped, 1);
  EXPECT_EQ(handlesLeft(*p, id), "0");
}

// The gateway answers each clip submission only after 3 s, and the project is paused while
// one is on its way, a few times over: over the pauses and resumes, one submission per clip,
// each booked once.
TEST(PaidJobs, PausesInsideSlowSubmissionsPayEachClipOnce) {
  TempDir dir;
  Gateway gw(dir, 3000);
  auto [p, id] = startTestRun(gw);
  ASSERT_TRUE(p);
  int pauses = 0;
  for (size_t seen = 0; pauses < rounds(3);) {
    ASSERT_TRUE(testkit::Eventually([&] { return gw.Journal().clips.size() > seen || over(*p, id); }, kCeiling))
        << p->Stderr();
    if (over(*p, id)) break;
    seen = gw.Journal().clips.size();
    ASSERT_TRUE(p->JSON("POST", "/api/projects/" + id + "/pause").has_value());
    ASSERT_EQ(waitEnd(*p, id)["project"]["status"], "paused");
    ++pauses;
    run(*p, id);
  }
  json snap = waitEnd(*p, id);
  Received got = gw.Journal();
  expectPaidOnce(*p, id, snap, got, kShots, fmt::format("{} pauses inside slow clip submissions", pauses));
  EXPECT_GE(pauses, 1);
  EXPECT_EQ(handlesLeft(*p, id), "0");
}

// Clip submissions answered 8 s late, and SIGTERM while one is on its way: the process
// keeps its five seconds and ends without the job, but names each such submission as it
// closes, and the next run warns in the project's log, once for each, that the request may
// have been charged before it submits again.
TEST(PaidJobs, RepliesLaterThanTheShutdownAreSaidAndWarnedOf) {
  TempDir dir;
  Gateway gw(dir, 8000);
  auto [p, id] = startTestRun(gw);
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually([&] { return !gw.Journal().clips.empty(); }, kCeiling)) << p->Stderr();
  ASSERT_FALSE(p->Signal(SIGTERM));
  auto status = p->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p->Stderr();
  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t unanswered = count(p->Stderr(), "submission unanswered when the store closed");
  EXPECT_GE(unanswered, 1u) << p->Stderr();
  EXPECT_EQ(count(p->Stderr(), "[engine] store closed with paid requests"), 1u);

  ASSERT_FALSE(p->Restart());
  run(*p, id);
  json snap = waitEnd(*p, id);
  Received got = gw.Journal();
  auto warned = blackbox::rows(dbOf(*p), "SELECT COUNT(*) FROM events WHERE project_id='" + id +
                                             "' AND level='warn' AND message LIKE '%可能已计费%'");
  EXPECT_EQ(warned, std::vector<std::string>{std::to_string(unanswered)});
  expectPaidOnce(*p, id, snap, got, kShots + unanswered, fmt::format("{} replies later than the shutdown", unanswered));
  EXPECT_EQ(handlesLeft(*p, id), "0");
}

// ffprobe's length of a media file, 0 when it cannot read one.
double probeLength(const std::string& path) {
  std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  return n > 0 ? std::atof(buf) : 0;
}

// A season on a data folder that fills up while its clips are in flight ends without them;
// once space is freed it resumes and ends done, with every stored clip whole, each clip
// paid for once (the made ones are downloaded again) and nothing unbooked.
TEST(PaidJobs, ASeasonOnAFullDiskResumesOnceSpaceIsFreed) {
  TempDir dir;
  const std::string data = dir.File("data");
  std::filesystem::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};

  Gateway gw(dir);
  gw.Hold();
  ASSERT_FALSE(gw.Start());
  auto p = startEngine(gw, data);
  ASSERT_TRUE(p);
  const std::string id = createProject(*p, "season");
  run(*p, id);
  ASSERT_TRUE(clipsInFlight(gw, kShots)) << p->Stderr();

  // The disk fills up, then the clips finish.
  const std::string filler = data + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  gw.Release();
  // The clips are made but cannot be stored: the run ends without them.
  ASSERT_TRUE(testkit::Eventually([&] { return !snapshot(*p, id).value("running", true); }, kCeiling))
      << p->Stderr();
  EXPECT_NE(snapshot(*p, id)["project"]["status"], "done");

  std::filesystem::remove(filler);
  run(*p, id);
  json snap = waitEnd(*p, id);
  Received got = gw.Journal();
  expectPaidOnce(*p, id, snap, got, kShots, "full disk");
  for (const json& s : snap["shots"]) {
    ASSERT_TRUE(s.contains("video")) << s.dump();
    EXPECT_GT(probeLength(data + "/" + s["video"]["path"].get<std::string>()), 0) << s.dump();
  }
  for (const json& e : snap["episodes"]) {
    ASSERT_TRUE(e.contains("final")) << e.dump();
    EXPECT_GT(probeLength(data + "/" + e["final"]["path"].get<std::string>()), 0) << e.dump();
  }
}

}  // namespace
