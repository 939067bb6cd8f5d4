/*
 * Exercises the engine's settings: lane limits, model routing, the client and key chosen for an
 * owner, the stored key with the secret file that seals it, and the analysis of a hit. The tests
 * drive an engine through Rig, then check both what the engine answers and what reached the store
 * or the data folder. Where a restart matters, rig.open() starts again from the same store and
 * config, so that what was saved is read back. secretOf and secretFiles look at the disk directly,
 * so the Secret tests do not depend on the engine's own account of it.
 */
#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/seal.h"
#include "base/utf8.h"
#include "pipeline/test_rig.h"
#include "script/hits.h"

namespace pipeline {
namespace {

using testrig::Rig;

// The rows run in order against one engine. The refused ones must leave no trace, so that after
// the last row only video differs, at 12, and the stored record carries all five lanes.
TEST(SetLaneLimit, DesktopRangeAndStoredLimits) {
  Rig rig;
  struct Row {
    std::string key;
    int64_t n;
    // Empty means the call must succeed.
    std::string err;
  };
  const Row rows[] = {
      {"video", 65, "并发数需在 1-64 之间"},
      {"video", 0, "并发数需在 1-64 之间"},
      {"gpu", 3, "未知通道 gpu"},
      {"video", 12, ""},
  };
  for (const auto& r : rows) {
    base::Error err = rig.eng->SetLaneLimit(r.key, r.n);
    EXPECT_EQ(err ? err.Message() : "", r.err) << r.key << " " << r.n;
  }
  EXPECT_EQ(rig.eng->SharedLanes().Video->Limit(), 12);
  // Both sides are parsed, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(rig.st->Setting("lanes")),
            nlohmann::json::parse(R"({"episode":2,"llm":6,"image":8,"video":12,"ffmpeg":2})"));
}

// A user may set only the lanes that are theirs, from 1 up to the shared lane's limit: for llm 12
// passes and 13 does not. The ffmpeg and episode lanes are refused with a reason of their own,
// distinct from that of an unknown lane.
TEST(SetLaneLimitFor, OnlineUserLanesUnderTheSharedOnes) {
  Rig rig({.saas = true});
  struct Row {
    std::string key;
    int64_t n;
    std::string err;
  };
  const Row rows[] = {
      {"llm", 13, "并发数需在 1-12 之间"},
      {"llm", 0, "并发数需在 1-12 之间"},
      {"ffmpeg", 1, "该通道由服务器统一调度（孵化槽跟随项目并发）"},
      {"episode", 1, "该通道由服务器统一调度（孵化槽跟随项目并发）"},
      {"gpu", 1, "未知通道 gpu"},
      {"llm", 3, ""},
  };
  for (const auto& r : rows) {
    base::Error err = rig.eng->SetLaneLimitFor("u1", r.key, r.n);
    EXPECT_EQ(err ? err.Message() : "", r.err) << r.key << " " << r.n;
  }
  EXPECT_EQ(rig.eng->LanesFor("u1").LLM->Limit(), 3);
  EXPECT_EQ(rig.eng->LanesFor("u2").LLM->Limit(), 6) << "another user keeps the defaults";
  // Only the three lanes a user may set are stored; image and video are written with the values u1
  // had without choosing them.
  EXPECT_EQ(nlohmann::json::parse(rig.st->Setting("lanes:u1")),
            nlohmann::json::parse(R"({"llm":3,"image":8,"video":10})"));
  // The lane handles are compared, not their limits: equal limits on two separate lanes would not
  // share one count.
  EXPECT_EQ(rig.eng->LanesFor("").LLM, rig.eng->SharedLanes().LLM) << "no owner: the shared lanes";

  // Stored limits above the shared lane's are capped when a user's lanes are built.
  ASSERT_FALSE(rig.st->SetSetting("lanes:u3", R"({"llm": 40, "image": 2, "episode": 5})"));
  // The record asks for llm 40, image 2 and episode 5. The first is cut to the shared 12, the
  // second fits and stays, and the third has no effect, since that lane is not the user's to set.
  Lanes u3 = rig.eng->LanesFor("u3");
  EXPECT_EQ(u3.LLM->Limit(), 12);
  EXPECT_EQ(u3.Image->Limit(), 2);
  EXPECT_EQ(u3.Episode->Limit(), 2);
  EXPECT_EQ(u3.FFmpeg, rig.eng->SharedLanes().FFmpeg);
}

// Eight threads ask for the lanes of an owner not seen before. If two of them each got a lane with
// limit 2, four calls could run at once for that owner.
TEST(SetLaneLimitFor, AnOwnersLanesMadeAtOnceAreOneSet) {
  Rig rig({.saas = true});
  ASSERT_FALSE(rig.st->SetSetting("lanes:u9", R"({"llm": 2})"));
  constexpr int kCallers = 8;
  // Sized before the threads start, so each writes a slot of its own and no lock is needed.
  std::vector<Lanes> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = rig.eng->LanesFor("u9"); });
  // The joins must come before the reads below; they make the threads' writes visible here.
  for (auto& t : callers) t.join();
  for (const Lanes& l : got) {
    EXPECT_EQ(l.LLM, got[0].LLM) << "one lane object per owner, or its limit would not hold";
    EXPECT_EQ(l.LLM->Limit(), 2);
  }
}

// An owner without routing of their own follows the shared one, and a reset brings them back to
// it. u2 is checked while u1 has its own, to show that one owner's choice does not leak to
// another.
TEST(Routing, OwnersFallBackToTheSharedRouting) {
  Rig rig({.saas = true});
  catalog::Routing shared = catalog::DefaultRouting();
  shared.LLM["writer"] = "qwen/qwen3-max";
  ASSERT_FALSE(rig.eng->SetRouting(shared));
  EXPECT_EQ(rig.eng->RoutingFor("u1"), shared);

  catalog::Routing own = catalog::DefaultRouting();
  own.Image["keyframe"] = {"nb2"};
  ASSERT_FALSE(rig.eng->SetRoutingFor("u1", own));
  EXPECT_EQ(rig.eng->RoutingFor("u1"), own);
  EXPECT_EQ(rig.eng->RoutingFor("u2"), shared);
  ASSERT_FALSE(rig.eng->ResetRoutingFor("u1"));
  EXPECT_EQ(rig.eng->RoutingFor("u1"), shared);
  // An empty owner stands for the shared routing itself, so this reset goes back to the built-in
  // defaults and not to the value set above.
  ASSERT_FALSE(rig.eng->ResetRoutingFor(""));
  EXPECT_EQ(rig.eng->Routing(), catalog::DefaultRouting());
}

// Three states are walked through in order: no resolver, a resolver that knows u1, and a changed
// key for u1. A client is reused while the key stays the same and replaced once the resolver
// returns another.
TEST(ClientFor, OnePerOwnerAndKey) {
  Rig rig({.saas = true});
  EXPECT_EQ(*rig.eng->ClientFor("u1"), rig.ai) << "no resolver: the shared client";
  EXPECT_FALSE(rig.eng->Live()) << "no resolver and no key";

  // The resolver captures this map by reference, so the change to k2 further down is seen at its
  // next call without setting the resolver again.
  std::map<std::string, std::string> keys = {{"u1", "k1"}};
  const base::Error noKey = base::New("账号尚未开通 Orvane Key，请退出后重新登录");
  rig.eng->SetKeyResolver([&](std::string_view owner) -> base::Result<std::string> {
    auto it = keys.find(std::string(owner));
    if (it == keys.end()) return base::Fail(noKey);
    return it->second;
  });
  EXPECT_TRUE(rig.eng->Live()) << "a resolver makes the engine live even for users without keys";
  auto a = rig.eng->ClientFor("u1");
  auto b = rig.eng->ClientFor("u1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->Credentials().second, "k1");
  keys["u1"] = "k2";
  // The resolver now returns k2, so the client made for k1 must not be handed out again.
  auto c = rig.eng->ClientFor("u1");
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  EXPECT_EQ((*c)->Credentials().second, "k2");
  auto none = rig.eng->ClientFor("u9");
  ASSERT_FALSE(none);
  // The resolver's own error must come through recognisable, not only as some failure.
  EXPECT_TRUE(base::Is(none.error(), noKey));
}

TEST(Live, FollowsTheSharedKeyAndForcedMock) {
  Rig rig({.live = true});
  EXPECT_TRUE(rig.eng->Live());
  // The rig is live just as the one above; ForceMock alone turns the answer to false.
  Rig forced({.live = true, .tune = [](config::Config& c) { c.ForceMock = true; }});
  EXPECT_FALSE(forced.eng->Live());
}

// The desktop key at rest: sealed on save, opened at the next start; a clear-text value
// of an older installation still works; a sealed value that cannot be opened is no key.
TEST(Configure, KeyIsSealedAtRestAndOpenedAtStart) {
  Rig rig;
  // An empty base URL keeps the configured one, which is then stored, as checked below.
  ASSERT_FALSE(rig.eng->Configure("", "sk-desk-123"));
  std::string stored = rig.st->Setting("api_key");
  EXPECT_EQ(stored.find("sk-desk-123"), std::string::npos);
  EXPECT_TRUE(stored.starts_with("sealed:"));
  EXPECT_EQ(rig.st->Setting("base_url"), rig.cfg.BaseURL);
  // The mask leaves only the nine read, write and execute bits and drops special ones; the result
  // must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(Engine::SecretPath(rig.cfg)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // With the config key cleared, the key seen after reopening can only have come from the store.
  rig.cfg.APIKey = "";
  rig.open();
  EXPECT_EQ(rig.ai->Credentials().second, "sk-desk-123");

  // Written straight to the store, past Configure, to get a value without the sealed: prefix.
  ASSERT_FALSE(rig.st->SetSetting("api_key", "sk-old-clear"));
  ASSERT_FALSE(rig.st->SetSetting("base_url", "http://127.0.0.1:9/v2"));
  rig.open();
  EXPECT_EQ(rig.ai->Credentials(), (std::pair<std::string, std::string>("http://127.0.0.1:9/v2", "sk-old-clear")));
  ASSERT_FALSE(rig.eng->Configure("http://127.0.0.1:9/v3", "sk-old-clear"));
  EXPECT_TRUE(rig.st->Setting("api_key").starts_with("sealed:")) << "sealed at the next save";

  // Another installation's secret: the stored key cannot be opened.
  std::filesystem::remove(Engine::SecretPath(rig.cfg));
  std::vector<std::string> lines;
  auto prev = base::SetLogSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  rig.open();
  // The earlier sink goes back before the checks, because a failing ASSERT leaves the test at once
  // and would keep a sink that refers to a dead local vector.
  base::SetLogSinkForTesting(prev);
  EXPECT_EQ(rig.ai->Credentials().second, "") << "never sent as a clear-text key";
  EXPECT_FALSE(rig.eng->Live());
  ASSERT_EQ(lines.size(), 1u);
  // The log line may report the trouble but must not carry the stored value.
  EXPECT_EQ(lines[0].find("sealed:"), std::string::npos);

  ASSERT_FALSE(rig.eng->Configure("", ""));
  EXPECT_EQ(rig.st->Setting("api_key"), "") << "an empty key is stored empty";
}

// The secret file as it is on disk, trimmed; "" when it cannot be read.
std::string secretOf(const Rig& rig) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends.
  std::ifstream in(Engine::SecretPath(rig.cfg), std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(base::utf8::TrimSpace(s));
}

// The names in the data folder that belong to the secret.
std::vector<std::string> secretFiles(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(rig.cfg.DataDir)) {
    std::string name = e.path().filename().string();
    // Matching by prefix also catches files set aside or left over next to the secret, which is
    // what the tests count.
    if (name.starts_with("kestrun.secret")) out.push_back(name);
  }
  // Directory order is unspecified. Sorted, the plain name comes first, being a prefix of the
  // others, and tests rely on that when they take files[1] as the one set aside.
  std::sort(out.begin(), out.end());
  return out;
}

// Engines that save their first key at the same moment all end with the one secret on disk,
// round after round, and leave nothing else beside it.
TEST(Secret, RacingFirstSavesShareOneSecret) {
  // Four engines in each of twelve rounds give 48 first saves, since one lucky order would prove
  // little.
  constexpr int kEngines = 4, kRounds = 12;
  Rig rig;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Without the file, and with engines built anew below, no secret is left over from the round
    // before, on disk or in an engine.
    std::filesystem::remove(Engine::SecretPath(rig.cfg));
    std::vector<std::shared_ptr<Engine>> engines;
    for (int i = 0; i < kEngines; ++i) engines.push_back(New(rig.cfg, rig.st, rig.hub, rig.ai, media::New(rig.cfg.DataDir)));
    // Holds the threads until all four have arrived, so that the saves start as close together as
    // possible.
    std::barrier start(kEngines);
    std::vector<std::thread> ts;
    std::vector<base::Error> errs(kEngines);
    for (int i = 0; i < kEngines; ++i) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        errs[i] = engines[i]->Configure("", "sk-first-" + std::to_string(i));
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& err : errs) EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(secretFiles(rig), std::vector<std::string>{"kestrun.secret"});
    // Made from the file, independently of the engines, to judge what each of them seals.
    base::Sealer onDisk(secretOf(rig));
    for (int i = 0; i < kEngines; ++i) {
      std::string key = "sk-again-" + std::to_string(i);
      // After the race the store holds only the key written last, which says nothing of the other
      // engines. So each saves again, one at a time, and its value is opened before the next one
      // overwrites it.
      ASSERT_FALSE(engines[i]->Configure("", key));
      // Cuts the seven characters of the prefix; the sealer takes only what follows.
      auto opened = onDisk.Open(rig.st->Setting("api_key").substr(std::string_view("sealed:").size()));
      ASSERT_TRUE(opened.has_value()) << "engine " << i << " sealed under a secret of its own";
      EXPECT_EQ(*opened, key);
    }
  }
}

// A secret that cannot be read is never replaced: the save fails naming the file and
// changes nothing, and the key sealed before opens again once the file reads. A file that
// reads but has another length is kept aside, and a new secret is made.
TEST(Secret, UnreadableKeptAndMalformedSetAside) {
  Rig rig;
  const std::string path = Engine::SecretPath(rig.cfg);
  ASSERT_FALSE(rig.eng->Configure("", "sk-before"));
  // The secret and the sealed value are kept from the healthy state, to prove later that the
  // refused save touched neither.
  const std::string secret = secretOf(rig);
  const std::string sealed = rig.st->Setting("api_key");

  // A folder in the secret's place, for a fresh engine (nothing cached).
  std::filesystem::rename(path, path + ".held");
  std::filesystem::create_directory(path);
  rig.open();
  EXPECT_EQ(rig.ai->Credentials().second, "") << "what cannot be opened is no key";
  // Both arguments are new, so that a save which stored the URL before failing on the key would be
  // noticed.
  base::Error err = rig.eng->Configure("http://127.0.0.1:9/v9", "sk-new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(path), std::string::npos) << err.Message();
  EXPECT_TRUE(std::filesystem::is_directory(path)) << "the file stays as it was";
  EXPECT_EQ(rig.st->Setting("api_key"), sealed);
  EXPECT_NE(rig.st->Setting("base_url"), "http://127.0.0.1:9/v9");
  EXPECT_NE(rig.ai->Credentials().second, "sk-new");
  EXPECT_EQ(secretFiles(rig), (std::vector<std::string>{"kestrun.secret", "kestrun.secret.held"}));

  // The folder is empty, so a plain remove is enough; it must go before the real file can take its
  // name back.
  std::filesystem::remove(path);
  std::filesystem::rename(path + ".held", path);
  rig.open();
  EXPECT_EQ(rig.ai->Credentials().second, "sk-before") << "readable again, the earlier key opens";

  // A file of any length but the one the engine writes: cut short by an interrupted write
  // (40 bytes still unlocks nothing sealed under the whole secret), or longer.
  struct malformed {
    std::string name, content;
  };
  // Or of the length but not hexadecimal digits: a file zeroed by a crash, or written by
  // something else; taking it would seal under a key anyone can guess.
  for (const malformed& c : {malformed{"8 bytes", "0123abcd"}, malformed{"40 bytes", secret.substr(0, 40)},
                             malformed{"one byte over", secret + "0"}, malformed{"twice", secret + secret},
                             malformed{"zeroed", std::string(64, '\0')}, malformed{"64 z", std::string(64, 'z')},
                             malformed{"one digit off", secret.substr(0, 63) + "g"}}) {
    SCOPED_TRACE(c.name);
    // Clears the secret and the file set aside by the previous case; otherwise the count of two
    // below would not hold.
    for (const std::string& name : secretFiles(rig)) std::filesystem::remove(rig.cfg.DataDir + "/" + name);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the engine opens. Writing a std::string also keeps the zero bytes of the zeroed case.
    std::ofstream(path, std::ios::trunc) << c.content;
    rig.open();
    EXPECT_EQ(rig.ai->Credentials().second, "") << "nothing is opened under a malformed secret";
    ASSERT_FALSE(rig.eng->Configure("", "sk-after"));
    auto files = secretFiles(rig);
    // Exactly two: the new secret and the old content under its new name.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[1].starts_with("kestrun.secret.bad-")) << files[1];
    std::ifstream aside(rig.cfg.DataDir + "/" + files[1]);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>()), c.content);
    EXPECT_NE(secretOf(rig), secret);
    EXPECT_EQ(secretOf(rig).size(), secret.size());
    rig.open();
    EXPECT_EQ(rig.ai->Credentials().second, "sk-after");
  }
}

// A secret file others may read is made the owner's alone, and still opens what it sealed.
TEST(Secret, OpenToOthersIsMadeTheOwnersAlone) {
  Rig rig;
  const std::string path = Engine::SecretPath(rig.cfg);
  ASSERT_FALSE(rig.eng->Configure("", "sk-kept"));
  // Read and write for owner, group and others, 4 + 2 for each: the 0666 that the log line must
  // name.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_read | std::filesystem::perms::others_write);
  std::vector<std::string> lines;
  auto prev = base::SetLogSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  rig.open();
  base::SetLogSinkForTesting(prev);
  EXPECT_EQ(rig.ai->Credentials().second, "sk-kept");
  // Back to 0600 after merely opening; no save was needed.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mode 0666"), std::string::npos) << lines[0];
}

// A folder or a link to nothing in the secret's place: one line at start-up, whether or not
// a key is stored, and one at each save it refuses; the thing itself is left alone.
TEST(Secret, FolderOrDanglingLinkIsSaidAtStartAndAtEachSave) {
  struct Case {
    const char* name;
    bool keyStored;
    std::function<void(const std::string&)> make;
    // A piece of the expected log line that tells the folder from the link.
    std::string why;
  };
  const Case cases[] = {
      {"folder, no key", false, [](const std::string& p) { std::filesystem::create_directory(p); }, "是一个目录，不是文件"},
      {"folder, a sealed key", true, [](const std::string& p) { std::filesystem::create_directory(p); },
       "是一个目录，不是文件"},
      {"link to nothing, no key", false,
       [](const std::string& p) { std::filesystem::create_symlink(p + ".gone", p); }, ".gone 的链接，那里没有文件"},
      {"link to nothing, a sealed key", true,
       [](const std::string& p) { std::filesystem::create_symlink(p + ".gone", p); }, ".gone 的链接，那里没有文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string path = Engine::SecretPath(rig.cfg);
    if (c.keyStored) {
      ASSERT_FALSE(rig.eng->Configure("", "sk-stored"));
    }
    // Does nothing when no key was saved and no secret exists; otherwise it frees the name for the
    // folder or link.
    std::filesystem::remove(path);
    c.make(path);
    std::vector<std::string> lines;
    auto prev = base::SetLogSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
    rig.open();
    // Counted before the saves, to tell the start-up line from theirs: 1 at start and 1 for each
    // of two saves make 3.
    const size_t atStart = lines.size();
    for (int save = 0; save < 2; ++save) EXPECT_TRUE(rig.eng->Configure("", "sk-new"));
    base::SetLogSinkForTesting(prev);
    ASSERT_EQ(atStart, 1u);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines) {
      EXPECT_NE(l.find(path), std::string::npos) << l;
      EXPECT_NE(l.find(c.why), std::string::npos) << l;
    }
    // is_symlink looks at the link itself; a check that followed it would find nothing.
    EXPECT_TRUE(std::filesystem::is_symlink(path) || std::filesystem::is_directory(path));
    // Had a save written through the link, its target kestrun.secret.gone would be listed here
    // too.
    EXPECT_EQ(secretFiles(rig), std::vector<std::string>{"kestrun.secret"});
  }
}

// The returned hit must equal the stored one, under the given owner and without a charge. The
// second half passes a token cancelled before the call and expects a cancellation error, not an
// ordinary failure.
TEST(AnalyzeHit, MockWriterStoresAHitOfTheOwner) {
  Rig rig({.saas = true});
  auto hit = rig.eng->AnalyzeHit({}, "u1", "霸总追妻，契约婚姻，三次反转");
  ASSERT_TRUE(hit) << hit.error().Message();
  EXPECT_TRUE(hit->ID.starts_with("hit_"));
  EXPECT_EQ(hit->Owner, "u1");
  EXPECT_EQ(rig.st->Hit(hit->ID), *hit);
  EXPECT_TRUE(rig.st->Charges("", "", 100)->empty()) << "hit analyses are not booked";

  base::CancelSource cs;
  cs.Cancel();
  auto cancelled = rig.eng->AnalyzeHit(cs.token(), "u1", "文本");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::IsCancellation(cancelled.error()));
}

}  // namespace
}  // namespace pipeline
