// Reference hits: the list a requester may see, analysis of pasted text and fetched pages,
// and deleting one's own hits.

#include "api/online.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/utf8.h"
#include "fetch/fetch.h"
#include "store/store.h"

namespace api {

namespace {

constexpr auto kFetchLimit = std::chrono::seconds(20);
constexpr auto kAnalyzeLimit = std::chrono::seconds(180);
constexpr size_t kMaterialChars = 6000;

struct analyzeBody {
  std::string Text;
  std::string URL;
};
inline constexpr auto JsonFields(const analyzeBody*) {
  using namespace base::json;
  return std::tuple{Field("text", &analyzeBody::Text), Field("url", &analyzeBody::URL)};
}

}  // namespace

net::Response Server::listHits(net::Request& req) const {
  std::vector<store::Hit> out;
  for (store::Hit& h : st_->Hits()) {
    if (visibleHit(req, h)) out.push_back(std::move(h));
  }
  return writeJSON(200, out);
}

net::Response Server::analyzeHit(net::Request& req, const base::Token& tok) const {
  analyzeBody body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  std::string text(base::utf8::TrimSpace(body.Text));
  std::string url(base::utf8::TrimSpace(body.URL));
  std::string material = text;
  if (!url.empty()) {
    // Refused at once when full: a page that hangs holds its thread for the whole limit.
    // A fetch that cannot start is a failed fetch: pasted text goes on alone.
    auto slot = fetches_->Take(owner(req));
    if (!slot && text.empty()) return writeErr(429, "同时抓取的链接过多，请稍后再试");
    if (slot) {
      base::CancelSource limit = base::WithTimeout(tok, kFetchLimit);
      auto page = fetch::Text(limit.token(), *pages_, url);
      if (page) {
        material = std::string(base::utf8::TrimSpace(text + "\n" + *page));
      } else if (text.empty()) {
        return writeErr(502, "抓取失败：" + page.error().Message());
      }
    }
  }
  if (material.empty()) return writeErr(400, "请粘贴爆款资料（剧名/简介/热榜描述/评论）或填写链接");
  material = base::utf8::Ellipsize(material, kMaterialChars);
  // The writer's call waits on the gateway as long as a balance read can.
  auto call = gatewayCalls_->Take(owner(req));
  if (!call) return callsBusy();
  base::CancelSource limit = base::WithTimeout(tok, kAnalyzeLimit);
  auto hit = eng_->AnalyzeHit(limit.token(), owner(req), material);
  if (!hit) return writeErr(502, hit.error().Message());
  return writeJSON(200, *hit);
}

net::Response Server::deleteHit(net::Request& req, const base::Token&) const {
  std::string id = req.Param("id");
  auto h = st_->Hit(id);
  if (!h || h->Owner != owner(req)) return writeErr(404, "未找到");
  if (id.starts_with("f-") || id.starts_with("c-")) return writeErr(400, "内置条目不可删除");
  if (base::Error err = st_->DeleteHit(id)) return writeErr(500, err.Message());
  return writeOK();
}

}  // namespace api
