// Body decoding, error statuses, reply encoding and the access log.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/reply.h"
#include "base/log.h"
#include "pipeline/engine.h"
#include "store/store.h"

namespace api {
namespace {

// Target of the decode tests. Each member starts in a state that shows whether decode wrote to it:
// N at 7, Name empty, Flag and Tags unset.
struct body {
  std::string Name;
  int64_t N = 7;  // a handler's default survives an empty body
  std::optional<bool> Flag;
  base::List<std::string> Tags;
};
// Ties the JSON keys to the members. The parameter has no name because only its type matters, to
// pick this overload for body. A key not listed here, such as the "x" in the table below, counts
// as unknown and is skipped.
inline constexpr auto JsonFields(const body*) {
  using namespace base::json;
  return std::tuple{Field("name", &body::Name), Field("n", &body::N), Field("flag", &body::Flag),
                    Field("tags", &body::Tags)};
}

// Runs decode over a table of bodies. An empty wantErr marks a row that must succeed, and only
// then are wantName and wantN compared; in the fault rows they are not read.
TEST(Decode, AcceptsOneValueAndNamesEveryFault) {
  struct {
    const char* name;
    std::string in;
    std::string wantErr;  // prefix of the error; "" for success
    std::string wantName;
    int64_t wantN;
  } cases[] = {
      {"empty body keeps the defaults", "", "", "", 7},
      {"blank body too", " \r\n\t", "", "", 7},
      {"empty object", "{}", "", "", 7},
      {"null", "null", "", "", 7},
      {"unknown keys skipped", R"({"x":[1,{"y":2}],"name":"a"})", "", "a", 7},
      {"trailing text not read", R"({"name":"b"} garbage {)", "", "b", 7},
      {"second value not read", R"({"n":1}{"n":2})", "", "", 1},
      {"cut short", "{", "请求体格式错误: ", "", 7},
      {"form encoded", "name=a&n=2", "请求体格式错误: ", "", 7},
      {"wrong type", R"({"n":"5"})", "请求体格式错误: n: ", "", 7},
      {"fraction for an integer", R"({"n":1.5})", "请求体格式错误: ", "", 7},
      {"array at the top", "[]", "请求体格式错误: ", "", 7},
      {"bad UTF-8", "{\"name\":\"\xff\"}", "请求体格式错误: ", "", 7},
      // Whichever of a repeated key's values comes first, a wrong one is a fault.
      {"repeated key, wrong value first", R"({"n":"x","n":3})", "请求体格式错误: json: key \"n\"", "", 7},
      {"repeated key, wrong value last", R"({"n":3,"n":"x"})", "请求体格式错误: ", "", 7},
      {"repeated key, both readable: the last wins", R"({"name":"a","name":"b"})", "", "b", 7},
      {"repeated key, a later null keeps the earlier value", R"({"n":3,"n":null})", "", "", 3},
  };
  for (const auto& c : cases) {
    // A new body for each row, since decode leaves absent keys alone: a shared one would carry the
    // "b" of one row into the next and hide a missing write.
    body b;
    base::Error err = decode(c.in, b);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(b.Name, c.wantName) << c.name;
      EXPECT_EQ(b.N, c.wantN) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err.Message().starts_with(c.wantErr)) << c.name << ": " << err.Message();
      // Strictly longer than the expected prefix, so a reply of the bare prefix with no detail
      // behind it fails.
      EXPECT_GT(err.Message().size(), c.wantErr.size()) << c.name << ": the reader says what failed";
    }
  }
}

// For an optional and a list, null leaves the member unset, whereas false and [] are values: Flag
// then holds false and Tags is set though empty.
TEST(Decode, TellsAbsentAndNullFromAValue) {
  body b;
  ASSERT_FALSE(decode(R"({"flag":false,"tags":[]})", b));
  EXPECT_EQ(b.Flag, false);
  EXPECT_TRUE(b.Tags.IsSet());
  body n;
  ASSERT_FALSE(decode(R"({"flag":null,"tags":null})", n));
  EXPECT_FALSE(n.Flag.has_value());
  EXPECT_FALSE(n.Tags.IsSet());
}

TEST(Decode, ReadsOnlyTheFirstFourMebibytes) {
  // The padding alone fills the limit, so the 13 bytes of the value in front push the body past
  // it; decode keeps the value and 4194291 of the spaces.
  std::string pad(kDecodeLimit, ' ');
  body b;
  // The value ends inside the limit: what follows is never looked at.
  std::string fits = R"({"name":"ok"})" + pad;
  EXPECT_FALSE(decode(fits, b));
  EXPECT_EQ(b.Name, "ok");
  // The value runs past the limit: cut off.
  std::string cut = R"({"name":")" + std::string(kDecodeLimit, 'x') + R"("})";
  // The opening takes 9 bytes, so 4194295 of the x's remain and the closing quote is lost. The
  // whole text is valid JSON, so the error can come only from the cut.
  base::Error err = decode(cut, b);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("请求体格式错误: ")) << err.Message();
}

// The wrapped rows change the message but not the identity, once for busy and twice for quota.
// ErrShotOrder has no status of its own and falls to 400.
TEST(ErrCode, MapsByIdentityThroughWraps) {
  struct {
    base::Error err;
    int want;
  } cases[] = {
      {base::Wrap(pipeline::ErrBusy, "开始：{}"), 409},
      {base::Wrap(base::Wrap(pipeline::ErrQuota, "每人 2 个：{}"), "x{}"), 429},
      {pipeline::ErrMissing, 404},
      {base::Wrap(store::ErrNotFound, "shot: {}"), 404},
      {pipeline::ErrShotOrder, 400},
      {base::New("该项目正在运行，请先暂停"), 400},  // the same text is not the same error
  };
  for (const auto& c : cases) EXPECT_EQ(errCode(c.err), c.want) << c.err.Message();
}

TEST(Reply, EscapesMarkupAndEndsWithANewline) {
  net::Response r = writeErr(400, "a<b>&c");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Body, "{\"error\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  EXPECT_EQ(writeOK(202).Body, "{\"ok\":true}\n");
}

// The HTTP layer's refusals under /api/ are JSON, a busy server's in the system's words;
// elsewhere the plain text stays.
TEST(Reply, ServerRefusalsUnderTheAPISpeakJSON) {
  // Calls serverError directly, with no server running. The empty path does not begin with
  // "/api/", so it gets the plain text, which has no newline.
  struct Case {
    int status;
    std::string_view path;
    std::string body;
  } cases[] = {
      {503, "/api/auth/login", R"({"error":"同时处理的请求过多，请稍后再试"})" "\n"},
      {413, "/api/projects", R"({"error":"413 Request Entity Too Large"})" "\n"},
      {503, "/media/p/a.png", "503 Service Unavailable"},
      {503, "", "503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    net::Response r = serverError(c.status, c.path);
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_EQ(r.Body, c.body) << c.status << " " << c.path;
  }
}

// Rounding is to the nearest millisecond: 400µs gives 0s and 600µs gives 1ms. Trailing zeros of
// the fraction go, but smaller units stay once a larger one is printed: 3723010 ms is 1h, 2m and
// 3.010 s, written "1h2m3.01s", and a full hour is "1h0m0s".
TEST(CompactDuration, PrintsLikeTheStandardForm) {
  using namespace std::chrono;
  struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},         {microseconds(400), "0s"},       {microseconds(600), "1ms"},
      {milliseconds(12), "12ms"},     {milliseconds(1000), "1s"},      {milliseconds(1204), "1.204s"},
      {milliseconds(123500), "2m3.5s"}, {milliseconds(3600000), "1h0m0s"}, {milliseconds(3723010), "1h2m3.01s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactDuration(c.in), c.want) << c.in.count();
}

TEST(AccessLog, WritesWritesAndFailedReadsOfTheAPIOnly) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The call hands back the sink it replaces, kept for the end of the test. The line arrives as a
  // view, so it is copied into a string.
  auto old = base::SetLogSinkForTesting([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  // Only GET counts as a read here: HEAD with 200 is logged, GET with 200 is not. The event stream
  // stays silent whatever the method or status.
  struct {
    const char* method;
    const char* target;
    int status;
    bool logged;
  } cases[] = {
      {"GET", "/api/projects", 200, false},   {"GET", "/api/projects/x?y=1", 404, true},
      {"POST", "/api/projects", 201, true},    {"DELETE", "/api/shots/s", 200, true},
      {"PATCH", "/api/shots/s", 409, true},    {"PUT", "/api/settings", 200, true},
      {"GET", "/api/stream", 500, false},      {"POST", "/api/stream", 404, false},
      {"POST", "/media/x", 404, false},        {"GET", "/", 200, false},
      {"HEAD", "/api/health", 200, true},
  };
  for (const auto& c : cases) {
    lines.clear();
    // Wraps a stub that answers the row's status, so the middleware is tested without routes or a
    // network.
    net::Handler h = logging()([&](net::Request&) { return writeErr(c.status, "x"); });
    net::Request req = net::Request::Make(c.method, c.target);
    EXPECT_EQ(h(req).Status, c.status);
    // Taken only after the handler has returned: the sink locks the same mutex, so holding it
    // across the call would block the logging.
    std::lock_guard lk(mu);
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << c.method << " " << c.target;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.method << " " << c.target;
    // The log leaves out the query: "/api/projects/x?y=1" is expected as "/api/projects/x".
    // Without a '?', find gives npos and substr keeps the whole target.
    std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
    // The elapsed time varies from run to run, so the line is compared up to the opening bracket
    // and then only for its closing one.
    EXPECT_TRUE(lines[0].starts_with(fmt::format("{} {} → {} (", c.method, path, c.status))) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(")")) << lines[0];
  }
  base::SetLogSinkForTesting(old);
}

}  // namespace
}  // namespace api
