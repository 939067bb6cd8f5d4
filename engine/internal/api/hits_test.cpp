// Reference hits: visibility, analysis of text and pages, deletion; the online page fetch.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_online.h"
#include "store/store.h"

namespace api {
namespace {

using testonline::Online;
using testonline::Reply;

// Drives the hit routes through a test server, online with signed-in users and on the desktop
// without a sign-in, and compares the replies with what the store holds. The pages to fetch come
// from a fake gateway on this machine, so its request counts show whether a refused address was
// contacted at all. The last test fills the fetch bound with pages that hang: it has to see those
// requests arrive before it probes the bound, and release them before it joins the threads.
TEST(Hits, VisibleOnlyToTheirOwner) {
  Online o;
  std::string lin = o.SignIn(testonline::lin());
  std::string mo = o.SignIn(testonline::mo());
  Reply made = o.Send("POST", "/api/hits/analyze", {{"text", "《逆袭千金》豪门复仇，三天登顶热榜"}}, lin);
  ASSERT_EQ(made.Status, 200) << made.Body;
  std::string id = made.JSON()["id"];
  EXPECT_TRUE(id.starts_with("hit_"));
  EXPECT_EQ(made.JSON()["owner"], "10001");
  EXPECT_EQ(o.rig.st->Hit(id)->Owner, "10001");

  auto ids = [&](const std::string& cookie) {
    std::vector<std::string> out;
    for (const auto& h : o.Get("/api/hits", cookie).JSON()) out.push_back(h["id"]);
    return out;
  };
  auto linIDs = ids(lin), moIDs = ids(mo);
  EXPECT_NE(std::find(linIDs.begin(), linIDs.end(), id), linIDs.end());
  EXPECT_EQ(std::find(moIDs.begin(), moIDs.end(), id), moIDs.end());
  // Both lists hold the same built-in hits, so the first user's is longer by exactly the one hit
  // analysed above.
  EXPECT_EQ(linIDs.size(), moIDs.size() + 1) << "the built-in hits are everyone's";
  for (const std::string& h : moIDs) EXPECT_TRUE(h.starts_with("f-") || h.starts_with("c-")) << h;

  // Another user's hit gets a plain 404, so the reply does not give away that the id exists.
  Reply foreign = o.Send("DELETE", "/api/hits/" + id, nullptr, mo);
  EXPECT_EQ(foreign.Status, 404);
  EXPECT_EQ(foreign.Error(), "未找到");
  // The second user has analysed nothing, so the first id in that list is a built-in one.
  Reply builtin = o.Send("DELETE", "/api/hits/" + moIDs.front(), nullptr, lin);
  EXPECT_EQ(builtin.Status, 404) << "built-in hits are nobody's online";
  // Read between the refused deletion and the owner's, which shows that the 404 above also left
  // the record in place.
  EXPECT_TRUE(o.rig.st->Hit(id));
  Reply own = o.Send("DELETE", "/api/hits/" + id, nullptr, lin);
  EXPECT_EQ(own.Status, 200);
  EXPECT_FALSE(o.rig.st->Hit(id));
}

TEST(Hits, AnalyseAndFetchRules) {
  Online o;
  std::string lin = o.SignIn(testonline::lin());
  // A page on this machine stands for an inner address: the online fetch never reaches it.
  auto page = std::move(*testkit::FakeGateway::Start());
  page->Always("GET", "/drama", testkit::Reply::Text(200, "<title>逆袭</title>"));
  std::string port = page->Addr().substr(page->Addr().rfind(':') + 1);
  struct Case {
    std::string name;
    nlohmann::json body;
    int status;
    std::string error;  // prefix
  } cases[] = {
      {"empty body", nullptr, 400, "请粘贴爆款资料（剧名/简介/热榜描述/评论）或填写链接"},
      {"blank text", {{"text", "  \n "}}, 400, "请粘贴爆款资料（剧名/简介/热榜描述/评论）或填写链接"},
      {"ftp address only", {{"url", "ftp://example.com/x"}}, 502, "抓取失败：链接需以 http(s):// 开头"},
      {"loopback page", {{"url", page->RootURL() + "/drama"}}, 502, "抓取失败："},
      {"decimal loopback", {{"url", "http://2130706433:" + port + "/drama"}}, 502, "抓取失败："},
      {"mapped loopback", {{"url", "http://[::ffff:127.0.0.1]:" + port + "/drama"}}, 502, "抓取失败："},
      {"private", {{"url", "http://10.0.0.5/"}}, 502, "抓取失败："},
      {"shared space", {{"url", "http://100.64.1.1/"}}, 502, "抓取失败："},
      {"refused page with text analyses the text", {{"text", "霸总短剧"}, {"url", "http://10.0.0.5/"}}, 200, ""},
      {"bad body", "{", 400, "请求体格式错误: "},
  };
  for (const Case& c : cases) {
    // A string body is posted raw, so that the lone brace reaches the server as broken JSON.
    Reply r = c.body.is_string() ? o.Do({.Method = "POST", .Target = "/api/hits/analyze", .Body = c.body.get<std::string>(),
                                         .Cookie = lin})
                                 : o.Send("POST", "/api/hits/analyze", c.body, lin);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    // An empty expected error matches any reply, so for the row that succeeds only the status
    // counts.
    EXPECT_TRUE(r.Error().starts_with(c.error)) << c.name << ": " << r.Body;
    // Picks the rows refused for their address. The ftp row expects a longer text, fails on its
    // scheme and is left out by the exact comparison.
    if (c.status == 502 && c.error == "抓取失败：") {
      EXPECT_NE(r.Error().find("不允许抓取内网或保留地址"), std::string::npos) << c.name << ": " << r.Body;
    }
  }
  // The error text alone would not show that the loopback rows were stopped before a request went
  // out; the page's own count does.
  EXPECT_EQ(page->Count(), 0u);
}

TEST(Hits, DesktopFetchesAnyPage) {
  Online o(false);
  auto page = std::move(*testkit::FakeGateway::Start());
  page->Always("GET", "/drama", testkit::Reply::Text(200, "<title>逆袭 &amp; 归来</title><p>第一集</p>"));
  page->Always("GET", "/gone", testkit::Reply::Text(404, "gone"));
  Reply r = o.Send("POST", "/api/hits/analyze", {{"url", page->RootURL() + "/drama"}});
  EXPECT_EQ(r.Status, 200) << r.Body;
  // An owner that is absent and one that is empty both pass here.
  EXPECT_EQ(r.JSON().value("owner", ""), "");
  // The page's own 404 is reported as a 502, with the page's status kept in the message.
  Reply gone = o.Send("POST", "/api/hits/analyze", {{"url", page->RootURL() + "/gone"}});
  EXPECT_EQ(gone.Status, 502);
  EXPECT_EQ(gone.Error(), "抓取失败：HTTP 404");
  // The same failing link does no harm once text comes with it: the text is analysed alone.
  Reply textToo = o.Send("POST", "/api/hits/analyze", {{"text", "霸总"}, {"url", page->RootURL() + "/gone"}});
  EXPECT_EQ(textToo.Status, 200);
  std::string formula;
  for (const store::Hit& h : o.rig.st->Hits()) {
    if (h.ID.starts_with("f-")) formula = h.ID;
  }
  ASSERT_FALSE(formula.empty());
  Reply builtin = o.Send("DELETE", "/api/hits/" + formula, nullptr);
  // The desktop says why with a 400, where the online edition answers 404 for the same kind of
  // hit.
  EXPECT_EQ(builtin.Status, 400);
  EXPECT_EQ(builtin.Error(), "内置条目不可删除");
}

// Fetches of pages that never answer are bounded apart from the server's workers: past the
// bound (in total; online, also per user) an analysis with an address is refused at once.
TEST(Hits, PageFetchesInFlightAreBounded) {
  auto page = std::move(*testkit::FakeGateway::Start());
  page->Always("GET", "/hang", testkit::Reply::Hung());
  page->Always("GET", "/ok", testkit::Reply::Text(200, "<title>逆袭归来</title><p>第一集</p>"));
  nlohmann::json hang = {{"url", page->RootURL() + "/hang"}};
  const std::string kFull = "同时抓取的链接过多，请稍后再试";

  // Each hanging analysis on a thread of its own; their replies once the page lets go.
  struct Hanging {
    std::vector<std::thread> threads;
    std::vector<Reply> replies;
    std::mutex mu;
    void Add(std::function<Reply()> call) {
      threads.emplace_back([this, call = std::move(call)] {
        // Called before the lock is taken. Under the lock the first hung request would hold back
        // the others, and they would never hang side by side.
        Reply r = call();
        std::lock_guard g(mu);
        replies.push_back(std::move(r));
      });
    }
    // Must run before the object goes away, since destroying a thread that is still joinable ends
    // the program. The replies are complete only after it.
    void Join() {
      for (auto& t : threads) t.join();
    }
  };

  {
    Online o(false);
    Hanging h;
    constexpr size_t kTotal = 16;
    for (size_t i = 0; i < kTotal; ++i) h.Add([&] { return o.Send("POST", "/api/hits/analyze", hang); });
    // Once all 16 requests have reached the page, every slot is known to be taken. Without this
    // wait the next request could get in before one of the threads.
    ASSERT_TRUE(page->WaitRequests(kTotal, "/hang"));
    Reply full = o.Send("POST", "/api/hits/analyze", hang);
    EXPECT_EQ(full.Status, 429) << full.Body;
    EXPECT_EQ(full.Error(), kFull);
    // Pasted text alone fetches nothing and takes no slot.
    EXPECT_EQ(o.Send("POST", "/api/hits/analyze", {{"text", "霸总"}}).Status, 200);
    // With text beside the link, a fetch that cannot start is a failed fetch: the text
    // is analysed alone and the page is never asked.
    Reply textToo = o.Send("POST", "/api/hits/analyze", {{"text", "霸总 重生 逆袭"}, {"url", page->RootURL() + "/ok"}});
    EXPECT_EQ(textToo.Status, 200) << textToo.Body;
    EXPECT_FALSE(textToo.JSON().value("id", "").empty()) << textToo.Body;
    EXPECT_EQ(page->Count("/ok"), 0u);
    // The joins below would wait on the hung fetches if these were not released first.
    page->ReleaseHangs();
    h.Join();
    for (const Reply& r : h.replies) EXPECT_EQ(r.Status, 502) << r.Body;
    EXPECT_EQ(o.Send("POST", "/api/hits/analyze", {{"url", page->RootURL() + "/ok"}}).Status, 200)
        << "slots are given back";
  }

  // A page server of its own: released hangs stay released.
  page = std::move(*testkit::FakeGateway::Start());
  page->Always("GET", "/hang", testkit::Reply::Hung());
  // Built again because the address has to be that of the new page server.
  hang = {{"url", page->RootURL() + "/hang"}};
  {
    Online o;
    // Online, a loopback page is refused before any request, so without this nothing could hang
    // here.
    o.LoopbackPages();
    std::string lin = o.SignIn(testonline::lin()), mo = o.SignIn(testonline::mo());
    Hanging h;
    // Two fetches are far below the total of 16, so the 429 for the third comes from the bound per
    // user.
    for (int i = 0; i < 2; ++i) h.Add([&] { return o.Send("POST", "/api/hits/analyze", hang, lin); });
    ASSERT_TRUE(page->WaitRequests(2, "/hang"));
    Reply full = o.Send("POST", "/api/hits/analyze", hang, lin);
    EXPECT_EQ(full.Status, 429) << full.Body;
    EXPECT_EQ(full.Error(), kFull);
    // Another user's share is their own.
    h.Add([&] { return o.Send("POST", "/api/hits/analyze", hang, mo); });
    // The third request arrives while the first user is still at the bound.
    EXPECT_TRUE(page->WaitRequests(3, "/hang"));
    page->ReleaseHangs();
    h.Join();
  }
}

}  // namespace
}  // namespace api
