/*
 * Runs LLMWriter against a fake gateway and checks which models it asks, what each request holds,
 * how long it waits between attempts and what usage, value or error comes back. The fixture
 * scripts replies per model, the gateway's journal records the chats that arrived, and the
 * replaced sleep records the waits. A test sets up its scripts first, calls one operation, then
 * reads Models, Chats and Waits to see the path the writer took. The gateway handler and the test
 * body share the scripts and the wait list, so both are touched under one mutex.
 */
#include "script/llm.h"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "script/prompts.h"
#include "testing/fake_gateway.h"

namespace script {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// With default routing these serve the roles used below: kPro the writer, kQwen the doctor, kFlash
// both board and radar. Two share a vendor and one does not, which lets the chain tests tell the
// other-vendor step from the same-vendor step.
constexpr const char* kPro = "deepseek/deepseek-v4-pro";
constexpr const char* kFlash = "deepseek/deepseek-v4-flash";
constexpr const char* kQwen = "qwen/qwen3-max";

// The token counts feed the usage assertions. A finish of "length" marks the reply as cut off,
// which makes the writer raise its token limit on the next attempt.
testkit::Reply Answer(std::string content, int64_t in = 100, int64_t out = 50, std::string finish = "stop") {
  return testkit::Reply::JSON(
      200, {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", finish}}})},
            {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}});
}

// The message comes back inside the writer's fallback note and error text, so tests compare it
// literally, as in "HTTP 404 model not found".
testkit::Reply Refuse(int status, std::string message) {
  return testkit::Reply::JSON(status, {{"error", {{"message", message}}}});
}

// A fake gateway whose chat replies are scripted per model; a model without a script
// answers 500. Waits between attempts are recorded instead of slept.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = testkit::FakeGateway::Start();
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    gw_->Handle("POST", "/v1/chat/completions", [this](const testkit::Received& r) {
      std::string model = r.JSON().value("model", "");
      std::lock_guard lk(mu_);
      // The lookup creates an empty queue for an unscripted model, and the next line then turns it
      // into the 500 reply.
      auto& queue = scripts_[model];
      if (queue.empty()) return Refuse(500, "no script for " + model);
      testkit::Reply next = queue.front();
      // The last reply stays in the queue. With two scripted replies the first is served once and
      // the second from then on, so one scripted refusal covers all three attempts of a model.
      if (queue.size() > 1) queue.erase(queue.begin());
      return next;
    });
    ai_ = orvane::New(gw_->BaseURL(), "test-key");
    ai_->SetRPM(0);
    writer_.AI = ai_;
    // The token is checked before recording, which keeps the seam's contract that a fired token
    // ends the wait with its error. Waits are stored as whole seconds, so the pauses compare as
    // plain 2 and 8.
    writer_.SleepForTesting = [this](const base::Token& tok, base::Clock::duration d) -> base::Error {
      if (tok.Done()) return tok.Err();
      std::lock_guard lk(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return {};
    };
  }

  // Replies for one model, in order; the last one repeats.
  void Script(const std::string& model, std::vector<testkit::Reply> replies) {
    // Replaces what was queued for the model, so a test can call this again between steps without
    // leftovers from the step before.
    std::lock_guard lk(mu_);
    scripts_[model] = std::move(replies);
  }

  // Reads the gateway's journal, so refused and dropped requests count as chats too, not just the
  // ones that got an answer.
  std::vector<json> Chats() const {
    std::vector<json> out;
    for (const auto& r : gw_->Journal("/v1/chat/completions")) out.push_back(r.JSON());
    return out;
  }
  std::vector<std::string> Models() const {
    std::vector<std::string> out;
    for (const auto& c : Chats()) out.push_back(c.value("model", ""));
    return out;
  }
  std::vector<int64_t> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

  // The keys c1 and s1 matter to the repair test: a shot that names 沈知意 must resolve to c1, and a
  // shot without a scene must land on s1.
  static Ctx Project() {
    Ctx ctx;
    ctx.Brief.Title = "烬雪";
    ctx.Brief.Idea = "重生复仇";
    ctx.Brief.Episodes = 3;
    ctx.Brief.EpSeconds = 60;
    store::Character c;
    c.Key = "c1";
    c.Name = "沈知意";
    ctx.Characters = {c};
    store::Scene s;
    s.Key = "s1";
    s.Name = "客厅";
    ctx.Scenes = {s};
    return ctx;
  }

  std::unique_ptr<testkit::FakeGateway> gw_;
  std::shared_ptr<orvane::Client> ai_;
  LLMWriter writer_;
  // Guards scripts_ and waits_.
  std::mutex mu_;
  std::map<std::string, std::vector<testkit::Reply>> scripts_;
  std::vector<int64_t> waits_;
};

TEST_F(WriterTest, ChainsFollowRoutingAndCatalogue) {
  struct Case {
    const char* role;
    std::vector<std::string> want;
  };
  // The routed model leads, then the other vendor's, then the routed vendor's second model. For
  // the writer that is kPro, kQwen, kFlash; the doctor starts at kQwen, so both deepseek models
  // follow as other vendors.
  const Case defaults[] = {
      {"writer", {kPro, kQwen, kFlash}},
      {"doctor", {kQwen, kPro, kFlash}},
      {"board", {kFlash, kQwen, kPro}},
      {"radar", {kFlash, kQwen, kPro}},
  };
  for (const auto& c : defaults) EXPECT_EQ(writer_.chain(c.role), c.want) << c.role;

  catalog::Routing r = catalog::DefaultRouting();
  // Captures r by reference, so each edit below is seen by the next chain or model call without
  // setting Routing again.
  writer_.Routing = [&] { return r; };
  r.LLM["writer"] = "volcengine/doubao-seed-2-0-pro";
  EXPECT_EQ(writer_.chain("writer"),
            (std::vector<std::string>{"volcengine/doubao-seed-2-0-pro", kQwen, kFlash, kPro}));
  r.LLM["writer"] = "nobody/unknown";
  // An identifier the catalogue does not know still goes first; it is tried as routed, with the
  // known models behind it.
  EXPECT_EQ(writer_.chain("writer"), (std::vector<std::string>{"nobody/unknown", kQwen, kFlash, kPro}));
  r.LLM["writer"] = "";
  // An empty entry counts as not routed and gives the built-in default for the role.
  EXPECT_EQ(writer_.model("writer"), kPro);
  EXPECT_EQ(modelName(kQwen), "Qwen3 Max");
  EXPECT_EQ(modelName("nobody/unknown"), "nobody/unknown");
}

// Every operation sends its role's temperature, its token limit, JSON mode and its prompt.
TEST_F(WriterTest, RequestShapeOfEveryOperation) {
  Ctx ctx = Project();
  store::Episode ep;
  ep.Num = 1;
  store::Script script;
  script.Scenes = {store::ScriptScene{"s1", "内景 客厅 夜", {{"action", "", "门开了。", ""}}}};
  const std::string sceneReply =
      R"({"scenes": [{"scene_key": "s1", "heading": "内景 客厅 夜", "beats": [{"type": "action", "text": "门开了。"}]}]})";

  struct Case {
    const char* name;
    const char* model;
    double temperature;
    int maxTokens;
    std::string reply;
    std::string prompt;
    std::function<base::Error()> run;
  };
  // The expected prompts come from the same builder functions, so a change of wording does not
  // break this test. What it pins is which prompt, model, temperature and token limit belong to
  // which operation.
  const Case cases[] = {
      {"blueprint", kPro, 0.85, 2000, R"({"positioning": "p"})", blueprintPrompt(ctx),
       [&] { return writer_.Blueprint({}, ctx).err; }},
      {"bible", kPro, 0.85, 4000, R"({"characters": [{"name": "A"}]})", biblePrompt(ctx),
       [&] { return writer_.Bible({}, ctx).err; }},
      {"outline", kPro, 0.85, 5000, R"({"episodes": [{"title": "t"}]})", outlinePrompt(ctx),
       [&] { return writer_.Outline({}, ctx).err; }},
      {"episode", kPro, 0.85, 4000, sceneReply, episodePrompt(ctx, ep), [&] { return writer_.Episode({}, ctx, ep).err; }},
      {"doctor", kQwen, 0.3, 1800, R"({"overall": 80})", doctorPrompt(ctx, script, ep),
       [&] { return writer_.Doctor({}, ctx, ep, script).err; }},
      {"revise", kPro, 0.85, 4000, sceneReply, revisePrompt(ctx, script, store::DoctorReport{}, ep),
       [&] { return writer_.Revise({}, ctx, ep, script, store::DoctorReport{}).err; }},
      {"storyboard", kFlash, 0.5, 12000, R"({"shots": [{"kind": "action"}]})", storyboardPrompt(ctx, script, ep),
       [&] { return writer_.Storyboard({}, ctx, ep, script).err; }},
      {"radar", kFlash, 0.3, 2000, R"({"title": "x"})", radarPrompt("《某剧》"),
       [&] { return writer_.AnalyzeHit({}, "《某剧》").err; }},
  };
  for (const auto& c : cases) {
    // Clears the chats of the previous case, since the assertions below expect exactly one request
    // and read it at index 0.
    gw_->ClearJournal();
    Script(c.model, {Answer(c.reply)});
    base::Error err = c.run();
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    auto chats = Chats();
    ASSERT_EQ(chats.size(), 1u) << c.name;
    const json& req = chats[0];
    EXPECT_EQ(req["model"], c.model) << c.name;
    EXPECT_DOUBLE_EQ(req["temperature"].get<double>(), c.temperature) << c.name;
    EXPECT_EQ(req["max_tokens"], c.maxTokens) << c.name;
    EXPECT_EQ(req["response_format"]["type"], "json_object") << c.name;
    ASSERT_EQ(req["messages"].size(), 2u) << c.name;
    EXPECT_EQ(req["messages"][0]["role"], "system");
    EXPECT_EQ(req["messages"][0]["content"], std::string(systemPrompt()));
    EXPECT_EQ(req["messages"][1]["role"], "user");
    EXPECT_EQ(req["messages"][1]["content"], c.prompt) << c.name;
  }
}

TEST_F(WriterTest, RoutingIsReadOnEveryCall) {
  catalog::Routing r = catalog::DefaultRouting();
  writer_.Routing = [&] { return r; };
  Script(kPro, {Answer(R"({"positioning": "p"})")});
  Script(kQwen, {Answer(R"({"positioning": "q"})")});
  EXPECT_EQ(writer_.Blueprint({}, Project()).value.Positioning, "p");
  // The same writer object is used for both calls; only the routing behind the lambda changes, so
  // a model cached by the writer would show up as a second kPro chat.
  r.LLM["writer"] = kQwen;
  EXPECT_EQ(writer_.Blueprint({}, Project()).value.Positioning, "q");
  EXPECT_EQ(Models(), (std::vector<std::string>{kPro, kQwen}));
}

TEST_F(WriterTest, UnparsableOutputRetriesTheSameModelOnly) {
  Script(kPro, {Answer("抱歉，我只能用文字回答。", 100, 40)});
  // This reply would decode, yet it must stay unused: a model that answers badly is retried, but
  // only a refusal by the gateway moves on to the next model.
  Script(kQwen, {Answer(R"({"characters": [{"name": "A"}]})")});
  auto rep = writer_.Bible({}, Project());
  ASSERT_TRUE(rep.err);
  // Only the start is compared, because the JSON parser's own detail follows it.
  EXPECT_TRUE(rep.err.Message().starts_with(std::string(kPro) + " 输出无法解析: JSON 解析失败: ")) << rep.err.Message();
  EXPECT_EQ(Models(), (std::vector<std::string>{kPro, kPro, kPro}));
  EXPECT_EQ(Waits(), (std::vector<int64_t>{2, 8}));
  EXPECT_EQ(rep.usage.Model, kPro);
  // Failed attempts are paid for as well, so usage sums all three: 3 × 100 tokens in, 3 × 40 out,
  // and three times the cost of one chat.
  EXPECT_EQ(rep.usage.In, 300);
  EXPECT_EQ(rep.usage.Out, 120);
  EXPECT_NEAR(rep.usage.CostCNY, 3 * catalog::LLMCostCNY(kPro, 100, 40), 1e-12);
  EXPECT_TRUE(rep.usage.From.empty());

  // Each retry carries one more copy of the note; the token limit stays without "length".
  auto chats = Chats();
  // The note is set off by a blank line. It is appended to the prompt of the previous attempt,
  // which is why the third chat carries it twice.
  std::string note = std::string("\n\n") + std::string(kRetryJSONNote);
  std::string base = chats[0]["messages"][1]["content"];
  EXPECT_EQ(chats[1]["messages"][1]["content"], base + note);
  EXPECT_EQ(chats[2]["messages"][1]["content"], base + note + note);
  for (const auto& c : chats) EXPECT_EQ(c["max_tokens"], 4000);
}

TEST_F(WriterTest, CutOffRepliesDoubleTheTokenLimit) {
  struct Case {
    const char* name;
    const char* model;
    std::function<void()> run;
    std::vector<int> want;
  };
  Ctx ctx = Project();
  ctx.Brief.Episodes = 10;
  store::Episode ep;
  ep.Num = 1;
  // The limit doubles after each cut-off reply and stops at 16000. The storyboard's 12000 would
  // become 24000 and is capped at once; the outline goes 5000, 10000, then 16000 instead of 20000.
  const Case cases[] = {
      {"storyboard", kFlash, [&] { (void)writer_.Storyboard({}, ctx, ep, store::Script{}); }, {12000, 16000, 16000}},
      {"outline", kPro, [&] { (void)writer_.Outline({}, ctx); }, {5000, 10000, 16000}},
  };
  for (const auto& c : cases) {
    gw_->ClearJournal();
    // The JSON breaks off inside a string, so decoding fails, and "length" tells the writer that
    // the limit was the cause.
    Script(c.model, {Answer(R"({"episodes": [{"title": "截断)", 10, 5000, "length")});
    c.run();
    std::vector<int> limits;
    for (const auto& chat : Chats()) limits.push_back(chat["max_tokens"]);
    EXPECT_EQ(limits, c.want) << c.name;
  }
}

TEST_F(WriterTest, RefusedModelFallsBackWithANote) {
  Script(kPro, {Refuse(404, "model not found")});
  Script(kQwen, {Answer(R"({"positioning": "p", "originality": 140, "borrowed": "钩子；节奏"})", 10, 20)});
  auto rep = writer_.Blueprint({}, Project());
  ASSERT_FALSE(rep.err) << rep.err.Message();
  // A 404 is not retried on the same model: kPro is asked once, no wait is recorded, and kQwen is
  // next.
  EXPECT_EQ(Models(), (std::vector<std::string>{kPro, kQwen}));
  EXPECT_TRUE(Waits().empty());
  EXPECT_EQ(rep.usage.Model, kQwen);
  EXPECT_EQ(rep.usage.From, kPro);
  EXPECT_EQ(rep.usage.Note, "DeepSeek V4 Pro 不可用（HTTP 404 model not found），已自动改用 Qwen3 Max");
  // Only the model that answered has token counts here; the refused attempt adds nothing.
  EXPECT_EQ(rep.usage.In, 10);
  // The fallback's reply passes through the same repairs: 140 is cut to 100, and the single string
  // is split at the full-width semicolon into two items.
  EXPECT_EQ(rep.value.Originality, 100);
  EXPECT_EQ(rep.value.Borrowed.Items(), (std::vector<std::string>{"钩子", "节奏"}));
}

TEST_F(WriterTest, TransportFailureAfterARefusalStops) {
  Script(kPro, {Refuse(503, "overloaded")});
  Script(kQwen, {testkit::Reply::Dropped()});
  // Scripted to succeed, so that a chat to kFlash would make the call pass. A dropped connection
  // is no refusal, so once kQwen has used up its attempts the chain must end there.
  Script(kFlash, {Answer(R"({"positioning": "p"})")});
  auto rep = writer_.Blueprint({}, Project());
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(Models(), (std::vector<std::string>{kPro, kPro, kPro, kQwen, kQwen, kQwen}));
  // The backoff starts again at 2 seconds for the second model instead of carrying on from 8.
  EXPECT_EQ(Waits(), (std::vector<int64_t>{2, 8, 2, 8}));
  EXPECT_TRUE(rep.err.Message().starts_with("DeepSeek V4 Pro 不可用（HTTP 503 overloaded）；")) << rep.err.Message();
  // The final error is the transport failure, which has no HTTP status; the earlier 503 survives
  // only in the message prefix.
  EXPECT_EQ(orvane::StatusOf(rep.err), 0);
  EXPECT_EQ(rep.usage.In, 0);
}

TEST_F(WriterTest, EveryModelRefused) {
  Script(kPro, {Refuse(401, "bad key")});
  Script(kQwen, {Refuse(429, "slow down")});
  Script(kFlash, {Refuse(400, "bad request")});
  auto rep = writer_.Blueprint({}, Project());
  ASSERT_TRUE(rep.err);
  EXPECT_EQ(rep.err.Message(),
            "DeepSeek V4 Pro 不可用（HTTP 401 bad key）；Qwen3 Max 不可用（HTTP 429 slow down）；"
            "DeepSeek V4 Flash 不可用（HTTP 400 bad request）");
  // 429 is retried on its model; a 400 in JSON mode is resent once without JSON mode.
  EXPECT_EQ(Models(), (std::vector<std::string>{kPro, kQwen, kQwen, kQwen, kFlash, kFlash}));
  // These two waits belong to the 429 retries of kQwen. The 401 moves on directly, and the resend
  // without JSON mode after the 400 happens without a pause.
  EXPECT_EQ(Waits(), (std::vector<int64_t>{2, 8}));
}

TEST_F(WriterTest, MissingKeyNeverFallsBack) {
  writer_.AI = orvane::New(gw_->BaseURL(), "");
  auto rep = writer_.Blueprint({}, Project());
  EXPECT_TRUE(base::Is(rep.err, orvane::ErrNoKey));
  // The missing key is found before anything is sent, so the gateway sees no request and usage
  // stays at its default.
  EXPECT_EQ(gw_->Count("/v1/chat/completions"), 0u);
  EXPECT_EQ(rep.usage, Usage{});
}

TEST_F(WriterTest, CancelledDuringTheWaitStopsAtOnce) {
  // The wait itself is the real one on the token; the seam only says when it began.
  std::promise<void> waiting;
  writer_.SleepForTesting = [&](const base::Token& tok, base::Clock::duration d) {
    // A promise can be set only once, so a second wait would throw here. The test relies on the
    // cancel ending the call during its first wait.
    waiting.set_value();
    return tok.Sleep(d);
  };
  // A status that is retried is needed here: it is what leads the writer into a wait, and without
  // one the canceller would block forever and the join would hang.
  Script(kPro, {Refuse(503, "overloaded")});
  base::CancelSource src;
  // The future is moved into the thread, and the cancel fires only after the writer has begun to
  // wait, so the one kPro chat is already done by then.
  std::thread canceller([&, started = waiting.get_future()]() mutable {
    started.wait();
    src.Cancel();
  });
  auto rep = writer_.Blueprint(src.token(), Project());
  canceller.join();
  EXPECT_TRUE(base::Is(rep.err, base::ErrCanceled)) << rep.err.Message();
  EXPECT_EQ(Models(), (std::vector<std::string>{kPro}));
}

TEST_F(WriterTest, EmptyResultsFailAtOnce) {
  Ctx ctx = Project();
  store::Episode ep;
  ep.Num = 1;
  struct Case {
    const char* name;
    const char* model;
    const char* reply;
    const char* want;
    std::function<Reply<int>()> run;
  };
  // Drops the value and keeps usage and error, so operations with different result types fit in
  // one table.
  auto errOf = [](auto rep) { return Reply<int>{0, rep.usage, rep.err}; };
  const Case cases[] = {
      {"bible", kPro, R"({"title": "T", "characters": []})", "剧集圣经缺少角色", [&] { return errOf(writer_.Bible({}, ctx)); }},
      {"outline", kPro, R"({"episodes": []})", "分集大纲为空", [&] { return errOf(writer_.Outline({}, ctx)); }},
      {"episode", kPro, R"({"scenes": [{"beats": [{"text": "  "}]}]})", "剧本为空",
       [&] { return errOf(writer_.Episode({}, ctx, ep)); }},
      {"revise", kPro, R"({"scenes": []})", "改写结果为空",
       [&] { return errOf(writer_.Revise({}, ctx, ep, store::Script{}, store::DoctorReport{})); }},
      {"storyboard", kFlash, R"({"shots": []})", "分镜为空",
       [&] { return errOf(writer_.Storyboard({}, ctx, ep, store::Script{})); }},
  };
  for (const auto& c : cases) {
    gw_->ClearJournal();
    Script(c.model, {Answer(c.reply, 7, 3)});
    auto rep = c.run();
    ASSERT_TRUE(rep.err) << c.name;
    EXPECT_EQ(rep.err.Message(), c.want) << c.name;
    // Both writers fail an empty storyboard with the same error, tested by identity.
    EXPECT_EQ(base::Is(rep.err, ErrEmptyBoard), std::string_view(c.name) == "storyboard") << c.name;
    // Valid JSON with nothing in it is a final answer: it is not retried, but its tokens are still
    // reported.
    EXPECT_EQ(gw_->Count("/v1/chat/completions"), 1u) << c.name;
    EXPECT_EQ(rep.usage.In, 7) << c.name;
  }

  gw_->ClearJournal();
  // With no episodes to plan there is nothing to ask for, so the outline succeeds with an empty
  // list and no chat is sent.
  ctx.Brief.Episodes = 0;
  auto none = writer_.Outline({}, ctx);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(gw_->Count("/v1/chat/completions"), 0u);
}

TEST_F(WriterTest, RepliesAreRepaired) {
  Ctx ctx = Project();
  ctx.Brief.Episodes = 6;
  store::Episode ep;
  ep.Num = 1;

  // Covers three repairs: the title loses its brackets, the capitalised "Characters" is still
  // read, and the second c1 becomes c2 because keys must be unique.
  Script(kPro, {Answer(R"({"title": "《烬雪》", "Characters": [{"key": "c1", "name": "A"}, {"key": "c1"}]})")});
  auto bible = writer_.Bible({}, ctx);
  ASSERT_FALSE(bible.err) << bible.err.Message();
  EXPECT_EQ(bible.value.Title, "烬雪");
  EXPECT_EQ(bible.value.Characters[1].Key, "c2");

  // One planned episode out of six is padded to the full six. Emotion arrives as the string "9"
  // and is limited to 5, and for six episodes the paywalls fall on the second and fourth.
  Script(kPro, {Answer(R"({"episodes": [{"num": "1", "title": "起", "emotion": "9"}]})")});
  auto outline = writer_.Outline({}, ctx);
  ASSERT_EQ(outline.value.size(), 6u);
  EXPECT_EQ(outline.value[0].Emotion, 5);
  EXPECT_TRUE(outline.value[1].Paywall);
  EXPECT_TRUE(outline.value[3].Paywall);

  // An overall of 0 is replaced by a computed score, the one dimension given is completed to ten
  // with its label filled in from the key, and the fifth issue is cut.
  Script(kQwen, {Answer(R"({"overall": 0, "verdict": "还行", "dimensions": [{"key": "hook", "score": "90分"}],
      "issues": [{"issue": "1"}, {"issue": "2"}, {"issue": "3"}, {"issue": "4"}, {"issue": "5"}]})")});
  auto doctor = writer_.Doctor({}, ctx, ep, store::Script{});
  ASSERT_FALSE(doctor.err) << doctor.err.Message();
  EXPECT_EQ(doctor.value.Overall, 72);
  EXPECT_EQ(doctor.value.Dimensions.size(), 10u);
  EXPECT_EQ(doctor.value.Dimensions[0].Label, "开场钩子");
  EXPECT_EQ(doctor.value.Issues.size(), 4u);

  // The shot gives a name where a key belongs, no scene, and a duration as text. It comes back
  // with c1, s1 and 20 seconds limited to 12.
  Script(kFlash, {Answer(R"({"shots": [{"kind": "dialogue", "characters": "沈知意", "dialogue": "走。", "duration": "20秒"}]})")});
  auto board = writer_.Storyboard({}, ctx, ep, store::Script{});
  ASSERT_FALSE(board.err) << board.err.Message();
  EXPECT_EQ(board.value[0].Duration, 12);
  EXPECT_EQ(board.value[0].SceneKey, "s1");
  EXPECT_EQ(std::vector<std::string>(board.value[0].Characters), std::vector<std::string>{"c1"});

  struct HitCase {
    const char* reply;
    const char* title;
    int64_t heat;
  };
  // Heat is read out of surrounding text and kept within 0 to 100. A blank title gets a fixed
  // name, while a hit title, unlike a bible title, keeps its brackets.
  for (auto c : {HitCase{R"({"title": "  ", "heat": 140})", "未命名爆款", 100},
                 HitCase{R"({"title": "《某剧》", "heat": "热度 85"})", "《某剧》", 85},
                 HitCase{R"({"title": "x", "heat": -3})", "x", 0}}) {
    Script(kFlash, {Answer(c.reply)});
    auto hit = writer_.AnalyzeHit({}, "资料");
    ASSERT_FALSE(hit.err) << hit.err.Message();
    EXPECT_EQ(hit.value.Title, c.title);
    EXPECT_EQ(hit.value.Heat, c.heat);
    // The reply holds neither kind nor source; the writer sets both, and leaves the ID empty.
    EXPECT_EQ(hit.value.Kind, "case");
    EXPECT_EQ(hit.value.Source, "radar");
    EXPECT_TRUE(hit.value.ID.empty());
  }
}

// A reply that decodes halfway leaves nothing behind in the next attempt's result.
TEST_F(WriterTest, FailedAttemptLeavesNoTrace) {
  // The title is valid but the numeric logline makes decoding fail. The second reply has no title,
  // so an empty one proves that each attempt decodes into a fresh value.
  Script(kPro, {Answer(R"({"title": "坏标题", "logline": 5, "characters": [{"name": "X"}]})"),
                Answer(R"({"characters": [{"name": "A"}]})")});
  auto rep = writer_.Bible({}, Project());
  ASSERT_FALSE(rep.err) << rep.err.Message();
  EXPECT_EQ(rep.value.Title, "");
  ASSERT_EQ(rep.value.Characters.size(), 1u);
  EXPECT_EQ(rep.value.Characters[0].Name, "A");
  EXPECT_EQ(Models().size(), 2u);
}

}  // namespace
}  // namespace script
