/*
 * Checks the error helpers on errors built by hand, with no gateway involved. Most tests are
 * tables of an error and the answer wanted for it. Rows with a wrapped error matter because
 * callers add their own text around a failure, and the payload must still be found beneath it.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "orvane/orvane.h"
#include "testing/eventually.h"

namespace orvane {
namespace {

// Goes through ToError, so the status and body sit in the payload where the helpers look; the
// operation text plays no part in their answers.
base::Error apiErr(int status, std::string body = "") { return APIError{"GET /x", status, std::move(body)}.ToError(); }

// The limit counts characters, not bytes: each Chinese character here takes three bytes in UTF-8,
// so a cut after two bytes would split the first one. The "…" comes on top of the limit, and text
// exactly at the limit gets none.
TEST(Truncate, CutsByCharacters) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"", 0, ""},
      {"短剧孵化器", 2, "短剧…"},
      {"短剧", 2, "短剧"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.n), c.want) << c.in << " " << c.n;
}

// Only the message is shortened, to 480 of the 600 characters. Reason parses the body from the
// payload, where a cut could break its JSON.
TEST(APIError, TextCutsTheBodyButKeepsItWhole) {
  std::string body(600, 'x');
  base::Error err = APIError{"POST /chat/completions", 502, body}.ToError();
  EXPECT_EQ(err.Message(), "POST /chat/completions → HTTP 502: " + std::string(480, 'x') + "…");
  ASSERT_NE(err.As<APIError>(), nullptr);
  EXPECT_EQ(err.As<APIError>()->Body, body);
  // The status is found through wraps.
  EXPECT_EQ(StatusOf(base::Wrap(err, "模型：{}")), 502);
  EXPECT_EQ(StatusOf(base::New("plain")), 0);
  EXPECT_EQ(StatusOf(base::Error()), 0);
}

TEST(Retryable, ClassifiesFailures) {
  base::CancelSource cancelled;
  cancelled.Cancel();
  base::CancelSource expired = base::WithTimeout(base::Token(), std::chrono::seconds(0));
  // The table reads this token's error while it is being built, so the deadline must have passed
  // by then.
  ASSERT_TRUE(testkit::Eventually([&] { return expired.token().Done(); }));
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"429", apiErr(429), true},
      {"500", apiErr(500), true},
      {"503 wrapped", base::Wrap(apiErr(503), "seedance 轮询连续失败: {}"), true},
      {"400", apiErr(400), false},
      {"401", apiErr(401), false},
      {"404", apiErr(404), false},
      {"422", apiErr(422), false},
      {"none", base::Error(), false},
      {"cancelled", base::Wrap(cancelled.token().Err(), "request: {}"), false},
      {"deadline", base::Wrap(expired.token().Err(), "request: {}"), true},
      {"no key", ErrNoKey, false},
      {"bad key", ErrBadKey, false},
      {"transport", base::New("connection refused"), true},
      {"decode", base::New("decode /chat/completions: json: invalid document (body: <html>)"), true},
  };
  // A status decides first: 503 passes as 500 or more, 404 fails at once. Without one, an empty
  // error, a cancellation and the two key errors give false, and whatever remains, such as a
  // refused connection, gives true.
  for (const auto& c : cases) EXPECT_EQ(Retryable(c.err), c.want) << c.name;
}

// Only the gateway's word ends a held job: a failed job, an unknown one, a refusal for good.
TEST(JobGone, OnlyTheGatewaysWord) {
  base::CancelSource cancelled;
  cancelled.Cancel();
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"failed job", base::Error::WithPayload(std::string("fal 生成失败: {}"), JobFailed{}), true},
      {"failed job wrapped", base::Wrap(base::Error::WithPayload("seedance 生成失败: x", JobFailed{}), "Seedance：{}"),
       true},
      {"unknown job", base::Wrap(apiErr(404), "fal 轮询连续失败: {}"), true},
      {"402", apiErr(402), true},
      {"422", apiErr(422), true},
      {"key refused", apiErr(401), false},
      {"key forbidden", apiErr(403), false},
      {"429", apiErr(429), false},
      {"500s", base::Wrap(apiErr(500), "seedance 轮询连续失败: {}"), false},
      {"transport", base::New("Failed to connect to 127.0.0.1 port 1 after 0 ms"), false},
      {"cancelled", cancelled.token().Err(), false},
      {"download refused", base::Error::WithPayload("download x: HTTP 404", DownloadRefused{404}), false},
      {"none", base::Error(), false},
  };
  // A JobFailed payload settles the answer before any status is read. Otherwise 422 lies within
  // 400 to 499 and is not excepted, so it gives true, while 500 lies outside. Errors without an
  // APIError have status 0, which is why the refused download gives false despite its 404.
  for (const auto& c : cases) EXPECT_EQ(JobGone(c.err), c.want) << c.name;
}

// The order is error.message, error as a string, detail, then message, and a value that is empty
// or not a string passes the turn on. A message of the wrong type is different: it rejects the
// whole document, so the raw body is shown even though "error" holds usable text. A blank body
// leaves "HTTP 502 " and the last trim removes the trailing blank.
TEST(Reason, PrefersTheGatewayMessage) {
  std::string longText(300, 'y');
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"error object", apiErr(400, R"({"error":{"message":"quota exceeded","type":"x"}})"), "HTTP 400 quota exceeded"},
      {"error string", apiErr(403, R"({"error":"forbidden"})"), "HTTP 403 forbidden"},
      {"detail", apiErr(422, R"({"detail":"prompt too long"})"), "HTTP 422 prompt too long"},
      {"detail list", apiErr(422, R"({"detail":[{"msg":"x"}],"message":"bad input"})"), "HTTP 422 bad input"},
      {"error object without message", apiErr(400, R"({"error":{"code":1},"detail":"d"})"), "HTTP 400 d"},
      {"empty error falls through", apiErr(400, R"({"error":"","message":"m"})"), "HTTP 400 m"},
      {"nothing usable keeps the body", apiErr(400, R"({"code":7})"), R"(HTTP 400 {"code":7})"},
      {"message not a string keeps the body", apiErr(400, R"({"message":5,"error":"e"})"),
       R"(HTTP 400 {"message":5,"error":"e"})"},
      {"empty body", apiErr(502, ""), "HTTP 502"},
      {"blank body", apiErr(502, "  \n"), "HTTP 502"},
      {"plain text", apiErr(500, longText), "HTTP 500 " + std::string(120, 'y') + "…"},
      {"wrapped", base::Wrap(apiErr(429, R"({"error":{"message":"slow down"}})"), "Seedance：{}"),
       "HTTP 429 slow down"},
      {"other error", base::New(std::string(130, 'z')), std::string(120, 'z') + "…"},
  };
  // Without an APIError there is no "HTTP" prefix, just the error's own message cut to 120
  // characters.
  for (const auto& c : cases) EXPECT_EQ(Reason(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace orvane
