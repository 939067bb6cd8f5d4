/*
 * Checks which addresses a fetch may reach and how a fetched page becomes text. The network tests
 * run two local fake gateways: one plays the page a user named, the other the place that a refused
 * address would lead to, and its request count shows whether anything got through. Replies are
 * queued on a gateway before the Text call that consumes them. PublicIP and PageText need no
 * network and are checked from tables of inputs and wanted results.
 */
#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include "net/client.h"
#include "testing/fake_gateway.h"

namespace fetch {
namespace {

using testkit::FakeGateway;
using testkit::Reply;

TEST(PublicIP, Table) {
  struct Case {
    std::string ip;
    bool ok;
  } cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"2606:4700:4700::1111", true},
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      // loopback
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"::1", false},
      // private
      {"10.0.0.5", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      // link-local
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"febf::1", false},
      // multicast
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"ff02::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      // unspecified, "this network", shared space, broadcast and reserved
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"::", false},
      {"100.64.1.1", false},
      {"100.127.255.255", false},
      {"255.255.255.255", false},
      {"240.0.0.1", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"192.88.99.1", false},
      {"fec0::1", false},
      {"100::1", false},
      {"2001:db8::1", false},
      {"3fff::1", false},
      // translation and tunnels that carry an IPv4 address
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", false},
      {"2002:7f00:1::1", false},
      {"2001:0:4136:e378::1", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},
      // IPv4-mapped counts as IPv4
      {"::ffff:127.0.0.1", false},
      {"::ffff:7f00:1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:100.64.0.1", false},
      {"0:0:0:0:0:ffff:c0a8:0101", false},
      // not an address at all
      {"", false},
      {"localhost", false},
      {"2130706433", false},
      {"0177.0.0.1", false},
      {"1.2.3", false},
      {"fe80::1%eth0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicIP(c.ip), c.ok) << c.ip;
}

struct Pages {
  std::unique_ptr<FakeGateway> site;    // stands for the page a user names
  std::unique_ptr<FakeGateway> target;  // what a refused address would reach
  base::Token tok;

  // The target answers with a real page, so a request that slipped through would make Text succeed
  // and raise the target's count.
  Pages() {
    site = std::move(*FakeGateway::Start());
    target = std::move(*FakeGateway::Start());
    target->Always("", "*", Reply::Text(200, "<title>inside</title>"));
  }
  std::string port() const { return target->Addr().substr(target->Addr().rfind(':') + 1); }
};

// The fatal check comes first because error() is only meaningful on a failed result; it leaves
// this helper alone, so a caller's loop goes on to the next address. The url is used just as a
// label in messages.
void expectRefused(const base::Result<std::string>& r, const std::string& url) {
  ASSERT_FALSE(r) << url << " was fetched: " << *r;
  EXPECT_TRUE(base::Is(r.error(), ErrNotPublic)) << url << ": " << r.error().Message();
  // Searched for, not compared whole, because Text keeps the client's longer message under
  // ErrNotPublic.
  EXPECT_NE(r.error().Message().find("不允许抓取内网或保留地址"), std::string::npos);
}

TEST(Text, OnlineRefusesEveryInnerForm) {
  Pages p;
  auto online = NewClient({.Online = true});
  std::string port = p.port();
  // All of these name the target's own listening address or an inner one; none may connect.
  std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/",
      "http://localhost:" + port + "/",
      "http://2130706433:" + port + "/",   // decimal
      "http://0177.0.0.1:" + port + "/",   // octal
      "http://0x7f.0.0.1:" + port + "/",   // hexadecimal
      "http://017700000001:" + port + "/",  // octal, one number
      "http://127.1:" + port + "/",        // short form
      "http://[::1]:" + port + "/",
      "http://[::ffff:127.0.0.1]:" + port + "/",
      "http://[::ffff:7f00:1]:" + port + "/",
      "http://0.0.0.0:" + port + "/",
      "http://0:" + port + "/",
      "http://[::]:" + port + "/",
      "https://127.0.0.1:" + port + "/",
      "http://10.0.0.5/",
      "http://100.64.1.1/",
      "http://169.254.169.254/latest/meta-data/",
      "http://192.168.1.1/",
      "http://[fc00::1]/",
      "http://[fe80::1]/",
      "http://[::ffff:10.0.0.5]/",
      "http://[64:ff9b::a00:5]/",
  };
  for (const std::string& url : urls) expectRefused(Text(p.tok, *online, url), url);
  // An error alone would not prove that the target was left untouched; a count of zero does.
  EXPECT_EQ(p.target->Count(), 0u);
}

TEST(Text, OnlineChecksEveryRedirectHop) {
  Pages p;
  auto online = NewClient({.Online = true, .LoopbackForTesting = true});
  std::string port = p.port();
  std::vector<std::string> targets = {
      "http://127.0.0.2:" + port + "/",
      "http://2130706434:" + port + "/",
      "http://0177.0.0.2:" + port + "/",
      "http://[::1]:" + port + "/",
      "http://[::ffff:127.0.0.1]:" + port + "/",
      "http://0.0.0.0:" + port + "/",
      "http://10.0.0.5/",
      "http://172.16.0.1/",
      "http://192.168.0.10/",
      "http://100.64.1.1/",
      "http://169.254.169.254/",
      "http://[fd00::5]/",
      "http://[fe80::1]/",
      "http://[::ffff:192.168.0.1]/",
  };
  for (const std::string& to : targets) {
    Reply hop = Reply::Text(302, "");
    hop.Header.Set("Location", to);
    // Queued anew in each pass, since every fetch asks for the same path but must be sent to a
    // different place.
    p.site->Push("GET", "/page", hop);
    std::string url = p.site->RootURL() + "/page";
    expectRefused(Text(p.tok, *online, url), to);
  }
  // Two hops: the second one is checked as well.
  Reply first = Reply::Text(301, "");
  // A relative Location, so the first hop stays on the admitted site and only the second one
  // leaves it.
  first.Header.Set("Location", "/second");
  Reply second = Reply::Text(307, "");
  second.Header.Set("Location", "http://10.1.2.3/");
  p.site->Push("GET", "/first", first);
  p.site->Push("GET", "/second", second);
  expectRefused(Text(p.tok, *online, p.site->RootURL() + "/first"), "two hops");
  // Read before the fetch below, which is meant to reach the target and raises the count to one.
  EXPECT_EQ(p.target->Count(), 0u);

  // The same redirect to an admitted address is followed: refusals are not redirect failures.
  Reply ok = Reply::Text(302, "");
  ok.Header.Set("Location", "http://127.0.0.1:" + port + "/");
  p.site->Push("GET", "/page", ok);
  auto fetched = Text(p.tok, *online, p.site->RootURL() + "/page");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(*fetched, "标题：inside\ninside");
  EXPECT_EQ(p.target->Count(), 1u);
}

TEST(Text, SchemeStatusAndLimits) {
  Pages p;
  // Without Online no address rule is set, so the local site can be fetched without the test
  // exception.
  auto desktop = NewClient({});
  base::Token tok;
  // The upper-case HTTP row fixes that the scheme is compared with exact case.
  for (std::string url : {"ftp://example.com/x", "HTTP://127.0.0.1/", "example.com", ""}) {
    auto r = Text(tok, *desktop, url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::Is(r.error(), ErrScheme));
    EXPECT_EQ(r.error().Message(), "链接需以 http(s):// 开头");
  }
  p.site->Push("GET", "/gone", Reply::Text(404, "no"));
  auto gone = Text(tok, *desktop, p.site->RootURL() + "/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "HTTP 404");

  // The desktop client may fetch local pages; it sends the engine's user agent.
  p.site->Push("GET", "/ok", Reply::Text(200, "<title>A &amp; B</title><p>hi</p>"));
  // The title shows up twice: once on its own line, and again in the text line, because only the
  // tags around it are blanked out.
  EXPECT_EQ(*Text(tok, *desktop, p.site->RootURL() + "/ok"), "标题：A & B\nA & B hi");
  EXPECT_EQ(p.site->Journal("/ok").back().Header.Get("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Kestrun/0.1.0");

  // Only 2 MiB are read: a title closed after them is never seen.
  std::string big = "<title>" + std::string(2u << 20, 'x') + "</title>" + std::string(1u << 20, 'y');
  p.site->Push("GET", "/big", Reply::Text(200, big));
  auto cut = Text(tok, *desktop, p.site->RootURL() + "/big");
  ASSERT_TRUE(cut) << cut.error().Message();
  // The opening tag takes 7 of the 2,097,152 bytes, so the cut falls among the x characters. With
  // no closing tag the title pattern does not match, and the x characters count as visible text
  // instead.
  EXPECT_FALSE(cut->starts_with("标题：")) << cut->substr(0, 40);
  EXPECT_EQ(cut->find('y'), std::string::npos);

  // Visible text of 8000 characters keeps its first 5000 and "…".
  std::string words;
  // Each character takes three bytes in UTF-8, so a limit counted in bytes would give a much
  // shorter result than the one wanted here.
  for (int i = 0; i < 8000; ++i) words += "字";
  p.site->Push("GET", "/long", Reply::Text(200, "<body>" + words + "</body>"));
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "字";
  EXPECT_EQ(*Text(tok, *desktop, p.site->RootURL() + "/long"), want + "…");
}

// In the first row the full-width space collapses to a plain one, while the no-break space stays.
// In the second, the line break at the end comes from the text line, which is added even when
// empty.
TEST(PageText, Lines) {
  struct Case {
    std::string name, html, want;
  } cases[] = {
      {"title, description and text",
       "<html><head><TITLE lang=zh> 逆袭 &amp; 归来 </TITLE>"
       "<meta name=\"description\" content=\"豪门&quot;千金\"></head>"
       "<body><script type=x>var a = '<b>';</script><style>.a{}</style>"
       "<h1>第一集</h1>\n\n<p>她　回来了&nbsp;!</p></body></html>",
       "标题：逆袭 & 归来\n简介：豪门\"千金\n逆袭 & 归来 第一集 她 回来了\u00a0!"},
      {"meta with single quotes and other attributes",
       "<meta charset=utf-8><meta property=x name='description' data-x=1 content='短剧'>", "简介：短剧\n"},
      {"content before name is not recognised", "<meta content=\"x\" name=\"description\">", ""},
      {"no title, empty text line kept", "", ""},
      {"numeric references", "<p>&#37329;&#x5B57; &#0; &bogus; & x</p>", "金字 \uFFFD &bogus; & x"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageText(c.html), c.want) << c.name;
}

}  // namespace
}  // namespace fetch
