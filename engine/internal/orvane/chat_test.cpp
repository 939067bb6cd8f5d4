/*
 * Runs Chat and Ping against a fake gateway and checks both the bodies sent and the results read
 * back. Replies pushed for the route are used up in order, one for each request, and the journal
 * holds the requests that arrived, so a test can tell a resend from a single try. With nothing
 * pushed, the gateway answers with a completion that Chat accepts. Waits for pacing slots are
 * recorded by the fixture's time_ and can be compared as seconds.
 */
#include <gtest/gtest.h>

#include "orvane/test_helpers.h"

namespace orvane {
namespace {

using json = nlohmann::json;
using testkit::Reply;

class ChatTest : public testutil::GatewayTest {};

// Builds the smallest usual success: one finished choice and no usage, so the token counts of the
// result stay 0.
json completion(std::string content) {
  return {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                                    {"finish_reason", "stop"}}})}};
}

// The three token counts differ (11, 22, 7), and so do the two texts, so fields swapped in
// decoding or in the ChatResult initializer would show.
TEST_F(ChatTest, SendsTheRequestAndReadsTheReply) {
  gw_->Push("POST", "/v1/chat/completions",
            Reply::JSON(200, {{"choices", json::array({{{"message", {{"content", "你好"}, {"reasoning_content", "想想"}}},
                                                       {"finish_reason", "length"}}})},
                              {"usage",
                               {{"prompt_tokens", 11},
                                {"completion_tokens", 22},
                                {"completion_tokens_details", {{"reasoning_tokens", 7}}}}}}));
  auto r = client_->Chat(tok_, "deepseek/deepseek-v4-pro", {{"system", "写剧本"}, {"user", "第一集"}}, 0.7, 2048, true);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Content, "你好");
  EXPECT_EQ(r->Reasoning, "想想");
  EXPECT_EQ(r->FinishReason, "length");
  EXPECT_EQ(r->PromptTokens, 11);
  EXPECT_EQ(r->CompletionTokens, 22);
  EXPECT_EQ(r->ReasoningTokens, 7);

  auto j = gw_->Journal();
  ASSERT_EQ(j.size(), 1u);
  // Compares the whole body, so an extra key fails the test as surely as a missing one.
  EXPECT_EQ(j[0].JSON(), (json{{"model", "deepseek/deepseek-v4-pro"},
                               {"messages", json::array({{{"role", "system"}, {"content", "写剧本"}},
                                                         {{"role", "user"}, {"content", "第一集"}}})},
                               {"temperature", 0.7},
                               {"max_tokens", 2048},
                               {"response_format", {{"type", "json_object"}}}}));
}

TEST_F(ChatTest, OptionalKeysLeftOutAndPing) {
  ASSERT_TRUE(client_->Chat(tok_, "m", {{"user", "x"}}, 0, 0, false).has_value());
  // Negative values must act like zero; a -1 or -5 in the body would break the comparison below.
  ASSERT_TRUE(client_->Chat(tok_, "m", {{"user", "x"}}, -1, -5, false).has_value());
  // Ping returns an error object, so false means success.
  EXPECT_FALSE(client_->Ping(tok_, "qwen/qwen3-max"));
  auto j = gw_->Journal();
  ASSERT_EQ(j.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(j[i].JSON(), (json{{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "x"}}})}}));
  }
  // Ping passes temperature 0, which is left out, while its limit of 4 tokens is sent.
  EXPECT_EQ(j[2].JSON(), (json{{"model", "qwen/qwen3-max"},
                               {"messages", json::array({{{"role", "user"}, {"content", "ping"}}})},
                               {"max_tokens", 4}}));
}

// The resend needs both JSON mode and status 400: the plain 400 row and the 429 and 500 rows stop
// after one request. When the second try fails, its error is the one returned, so 400 followed by
// 500 ends with status 500.
TEST_F(ChatTest, JSONModeIsDroppedOnceAfterA400) {
  struct Case {
    const char* name;
    bool jsonMode;
    std::vector<Reply> replies;
    size_t requests;
    int status;  // of the final error, 0 for success
  } cases[] = {
      {"json 400 then ok", true, {Reply::Text(400, "response_format unsupported"), Reply::JSON(200, completion("{}"))},
       2, 0},
      {"json 400 twice", true, {Reply::Text(400, "a"), Reply::Text(400, "b")}, 2, 400},
      {"json 400 then 500", true, {Reply::Text(400, "a"), Reply::Text(500, "b")}, 2, 500},
      {"plain 400", false, {Reply::Text(400, "a")}, 1, 400},
      {"json 429", true, {Reply::Text(429, "a")}, 1, 429},
      {"json 500", true, {Reply::Text(500, "a")}, 1, 500},
  };
  for (const auto& c : cases) {
    // Both are cleared so that requests and replies of one case cannot shift the counts of the
    // next.
    gw_->ClearJournal();
    gw_->ClearRules();
    for (const Reply& r : c.replies) gw_->Push("POST", "/v1/chat/completions", r);
    auto r = client_->Chat(tok_, "m", {{"user", "x"}}, 0, 0, c.jsonMode);
    auto j = gw_->Journal();
    ASSERT_EQ(j.size(), c.requests) << c.name;
    EXPECT_EQ(j[0].JSON().contains("response_format"), c.jsonMode) << c.name;
    if (c.requests > 1) {
      EXPECT_FALSE(j[1].JSON().contains("response_format")) << c.name;
    }
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Content, "{}");
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(StatusOf(r.error()), c.status) << c.name;
    }
  }
}

// At 60 requests a minute the slots lie 1 second apart. The first try finds its slot free and does
// not sleep; the resend takes the next slot, so the only wait recorded is 1 second.
TEST_F(ChatTest, ResendTakesASecondPacingSlot) {
  client_->SetRPM(60);
  gw_->Push("POST", "/v1/chat/completions", Reply::Text(400, "no json mode"));
  ASSERT_TRUE(client_->Chat(tok_, "m", {{"user", "x"}}, 0, 0, true).has_value());
  EXPECT_EQ(time_.Seconds(), (std::vector<double>{1}));
}

// Each reply here has status 200, so the failure comes from decoding or from the empty list of
// choices. Only the start of the message is compared, because a decode error goes on with the
// parser's text and the body.
TEST_F(ChatTest, UnusableReplies) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"no choices", Reply::JSON(200, {{"choices", json::array()}}), "chat: 空响应"},
      {"missing choices", Reply::JSON(200, {{"usage", {{"prompt_tokens", 3}}}}), "chat: 空响应"},
      {"not JSON", Reply::Text(200, "<html>gateway</html>"), "decode /chat/completions: "},
      {"choices of the wrong type", Reply::JSON(200, {{"choices", "x"}}), "decode /chat/completions: "},
  };
  for (const auto& c : cases) {
    gw_->Push("POST", "/v1/chat/completions", c.reply);
    auto r = client_->Chat(tok_, "m", {{"user", "x"}}, 0, 0, false);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
  }
  // An empty content is no error here; the writers judge it.
  gw_->Push("POST", "/v1/chat/completions", Reply::JSON(200, completion("")));
  auto r = client_->Chat(tok_, "m", {{"user", "x"}}, 0, 0, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Content, "");
}

}  // namespace
}  // namespace orvane
