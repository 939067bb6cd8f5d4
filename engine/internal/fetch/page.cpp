// Fetching a page and turning its HTML into a few lines of text.

#include <re2/re2.h>

#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "fetch/fetch.h"
#include "net/client.h"

namespace fetch {

constexpr base::ErrorId ErrNotPublic{"不允许抓取内网或保留地址"};
constexpr base::ErrorId ErrScheme{"链接需以 http(s):// 开头"};

namespace {

constexpr auto kPageLimit = std::chrono::seconds(20);
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr uint64_t kBodyLimit = 2u << 20;
constexpr size_t kTextChars = 5000;
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Kestrun/0.1.0";

// A few named references beyond the numeric ones; pages about dramas rarely use others.
struct Named {
  std::string_view name;
  std::string_view text;
};
constexpr Named kNamed[] = {
    {"amp", "&"},       {"lt", "<"},        {"gt", ">"},       {"quot", "\""},   {"apos", "'"},
    {"nbsp", "\u00a0"}, {"hellip", "…"},    {"mdash", "—"},    {"ndash", "–"},   {"ldquo", "“"},
    {"rdquo", "”"},     {"lsquo", "‘"},     {"rsquo", "’"},    {"middot", "·"},  {"bull", "•"},
    {"laquo", "«"},     {"raquo", "»"},     {"times", "×"},    {"yen", "¥"},     {"copy", "©"},
    {"reg", "®"},       {"trade", "™"},     {"ensp", "\u2002"}, {"emsp", "\u2003"}, {"thinsp", "\u2009"},
};

// The character of a numeric reference; U+FFFD for none, surrogates and zero.
char32_t codePoint(uint64_t n) {
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
  return static_cast<char32_t>(n);
}

}  // namespace

// With Online unset only the page timeout is changed, and every other setting keeps the client's
// own default.
std::unique_ptr<net::Client> NewClient(ClientOptions o) {
  net::ClientOptions co;
  co.Timeout = kPageLimit;
  if (o.Online) {
    co.ConnectTimeout = kConnectLimit;
    co.EnvProxy = false;
    bool lo = o.LoopbackForTesting;
    co.AllowIP = [lo](const std::string& ip) { return PublicIP(ip) || (lo && ip == "127.0.0.1"); };
    co.RefusedText = std::string(ErrNotPublic.Message());
  }
  return std::make_unique<net::Client>(std::move(co));
}

base::Result<std::string> Text(const base::Token& tok, net::Client& client, std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return base::Fail(ErrScheme);
  net::ClientRequest req;
  req.URL = std::string(url);
  req.Header.Set("User-Agent", kUserAgent);
  req.Token = tok;
  req.Timeout = kPageLimit;
  req.MaxBody = kBodyLimit;
  // A body over the limit is cut and still used, so PageText may get a page that ends inside a tag
  // or word.
  req.Cap = net::BodyCap::Truncate;
  auto got = client.Do(req);
  if (!got) {
    const base::Error& err = got.error();
    // Keep the client's text (what was fetched, why) under this module's own identity.
    if (base::Is(err, net::ErrAddressRefused)) return base::Fail(base::Error::Wrapped(err.Message(), ErrNotPublic));
    return base::Fail(err);
  }
  net::ClientResponse resp = std::move(*got);
  if (resp.Status >= 400) return base::Fail(base::Errorf("HTTP {}", resp.Status));
  return base::utf8::Ellipsize(PageText(resp.Body), kTextChars);
}

// Title and description are taken first, while the tags that mark them are still there. The
// title's words then appear again in the last line, because only its tags are blanked: title A and
// paragraph hi give a title line with A, then "A hi".
std::string PageText(std::string_view html) {
  static const RE2 kTitle("(?is)<title[^>]*>(.*?)</title>");
  static const RE2 kDesc(R"re((?is)<meta[^>]+name=["']description["'][^>]+content=["']([^"']*)["'])re");
  static const RE2 kScript("(?is)<script[^>]*>.*?</script>");
  static const RE2 kStyle("(?is)<style[^>]*>.*?</style>");
  static const RE2 kTag("(?s)<[^>]+>");
  static const RE2 kSpace(R"((?s)[\s\x{3000}]+)");

  // Bad bytes become U+FFFD first, so every pattern sees valid UTF-8.
  std::string page = base::utf8::Sanitize(html);
  std::string lines;
  auto line = [&](std::string_view label, std::string_view text) {
    if (!lines.empty()) lines += '\n';
    lines += label;
    lines += text;
  };
  std::string cap;
  if (RE2::PartialMatch(page, kTitle, &cap)) line("标题：", base::utf8::TrimSpace(UnescapeHTML(cap)));
  if (RE2::PartialMatch(page, kDesc, &cap)) line("简介：", base::utf8::TrimSpace(UnescapeHTML(cap)));
  // Scripts and styles go together with their content, so this must come before kTag, which would
  // leave their code behind as text. Each match becomes a space to keep neighbouring words apart.
  RE2::GlobalReplace(&page, kScript, " ");
  RE2::GlobalReplace(&page, kStyle, " ");
  RE2::GlobalReplace(&page, kTag, " ");
  // Decoding waits until the tags are gone, so an escaped &lt;b&gt; survives as visible text.
  // Spaces are collapsed afterwards so that decoded ones are covered too.
  std::string text = UnescapeHTML(page);
  RE2::GlobalReplace(&text, kSpace, " ");
  line("", base::utf8::TrimSpace(text));
  return lines;
}

// Works in one pass from left to right and does not look at decoded output again, so &amp;lt;
// becomes &lt; and is not decoded further.
std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp + 1;
    std::string_view rest = s.substr(i);
    if (rest.starts_with('#')) {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t j = hex ? 2 : 1;
      uint64_t n = 0;
      size_t digits = 0;
      // Eight digits at most keep n below 2^32 even in hexadecimal, so it cannot overflow.
      for (; j < rest.size() && digits < 8; ++j, ++digits) {
        char c = rest[j];
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) break;
        n = n * (hex ? 16 : 10) + d;
      }
      if (digits == 0) {
        // i already stands behind the ampersand, so the next round copies the # as plain text.
        out += '&';
        continue;
      }
      base::utf8::Append(out, codePoint(n));
      // For #x5B57; j stops at 6 and the semicolon adds one, so i moves on by 7.
      i += j + (j < rest.size() && rest[j] == ';' ? 1 : 0);
      continue;
    }
    bool found = false;
    for (const Named& e : kNamed) {
      if (rest.starts_with(e.name) && rest.size() > e.name.size() && rest[e.name.size()] == ';') {
        out.append(e.text);
        i += e.name.size() + 1;
        found = true;
        break;
      }
    }
    if (!found) out += '&';
  }
  return out;
}

}  // namespace fetch
