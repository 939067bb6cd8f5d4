// Health, settings, the connection and model tests, the catalogue, routing, lane limits,
// statistics and the season estimate.

#include <chrono>
#include <map>
#include <vector>

#include "api/online.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "catalog/routing.h"
#include "media/media.h"
#include "orvane/orvane.h"
#include "pipeline/fixes.h"
#include "store/store.h"

namespace api {

namespace {

// Answers the JSON routes for health, settings, catalogue, routing, lanes, statistics and
// estimates by putting a question to the engine or catalogue and writing the result back. On the
// desktop, address and key come from the engine's client; online, the signed-in user's record
// tells whether a key exists. Routing, lanes and estimates go by the requester's owner text, so
// one handler serves both editions. Handlers that call a model take a slot of gatewayCalls_ first
// and then run under a deadline. A body that does not decode is answered 400 before anything is
// changed.
constexpr std::string_view kVersion = "0.1.0";

// The hint of a key: bullets for a short one, else its first 8 and last 4 characters.
std::string maskKey(std::string_view key) {
  // Works on code points, not bytes, so a key with multi-byte characters is not cut inside one.
  std::u32string runes = base::utf8::Decode(key);
  if (runes.empty()) return "";
  // With 12 characters or fewer, the first 8 and last 4 would show the whole key. The 15
  // characters of "sk-abcdefghijkl" become "sk-abcde…ijkl", which hides "fgh".
  if (runes.size() <= 12) {
    std::string out;
    for (size_t i = 0; i < runes.size(); ++i) out += "•";
    return out;
  }
  return base::utf8::Encode(std::u32string_view(runes).substr(0, 8)) + "…" +
         base::utf8::Encode(std::u32string_view(runes).substr(runes.size() - 4));
}

// An empty address means "keep the current one", so a plain string will do. The key needs an
// optional because "" is a value of its own: it clears the key.
struct settingsBody {
  std::string BaseURL;
  std::optional<std::string> APIKey;  // absent or null: keep the current key
};
inline constexpr auto JsonFields(const settingsBody*) {
  using namespace base::json;
  return std::tuple{Field("base_url", &settingsBody::BaseURL), Field("api_key", &settingsBody::APIKey)};
}

// A body without a limit leaves 0, which the engine refuses as outside 1-64.
struct laneBody {
  int64_t Limit = 0;
};
inline constexpr auto JsonFields(const laneBody*) {
  using namespace base::json;
  return std::tuple{Field("limit", &laneBody::Limit)};
}

// Zero or less in the two numbers means "not given"; estimate puts its defaults there.
struct estimateBody {
  std::string Tier;
  int64_t Episodes = 0;
  int64_t EpSeconds = 0;
};
inline constexpr auto JsonFields(const estimateBody*) {
  using namespace base::json;
  return std::tuple{Field("tier", &estimateBody::Tier), Field("episodes", &estimateBody::Episodes),
                    Field("ep_seconds", &estimateBody::EpSeconds)};
}

// Routing is what the requester has in force, Defaults what a reset goes back to.
struct catalogReply {
  std::vector<catalog::Model> Models;
  catalog::Routing Routing;
  catalog::Routing Defaults;
  std::vector<catalog::ShotKind> ShotKinds;
  std::vector<catalog::QualityTier> Tiers;
  std::vector<pipeline::LaneStat> Lanes;
  double CNYPerUSD = 0;
  double Markup = 0;
  std::map<std::string, catalog::PriceSheet> Prices;
  std::vector<pipeline::FixCode> FixCodes;
};
// The order of the fields here is the order of the keys in the reply, which the tests compare.
inline constexpr auto JsonFields(const catalogReply*) {
  using namespace base::json;
  using C = catalogReply;
  return std::tuple{Field("models", &C::Models),         Field("routing", &C::Routing),
                    Field("defaults", &C::Defaults),     Field("shot_kinds", &C::ShotKinds),
                    Field("tiers", &C::Tiers),           Field("lanes", &C::Lanes),
                    Field("cny_per_usd", &C::CNYPerUSD), Field("markup", &C::Markup),
                    Field("prices", &C::Prices),         Field("fix_codes", &C::FixCodes)};
}

}  // namespace

net::Response Server::health(net::Request& req) const {
  // Read once, so that "mode" and "live" cannot disagree within one reply.
  bool live = eng_->Live();
  bool keySet = false;
  if (cfg_.SaaS()) {
    const store::User* u = userFrom(req);
    // This route is open without a session; u is then null and the answer is false.
    keySet = u && !u->KeyEnc.empty();
  } else {
    keySet = eng_->Client()->Configured();
  }
  base::json::Writer w;
  w.BeginObject();
  // The comma operator runs Key before its value, so each such line writes one complete member.
  w.Key("ok"), w.Bool(true);
  w.Key("version"), w.String(kVersion);
  w.Key("edition"), w.String(cfg_.Edition);
  w.Key("mode"), w.String(live ? "live" : "mock");
  w.Key("live"), w.Bool(live);
  w.Key("key_set"), w.Bool(keySet);
  if (!cfg_.SaaS()) {
    w.Key("force_mock"), w.Bool(cfg_.ForceMock);
    w.Key("base_url"), w.String(eng_->Client()->Credentials().first);
  }
  w.Key("ffmpeg"), w.Bool(eng_->Kit().HasFFmpeg());
  // Apart from the desktop block above because keys go out in the order written, and "ffmpeg"
  // stands between them.
  if (!cfg_.SaaS()) w.Key("data_dir"), w.String(cfg_.DataDir);
  w.EndObject();
  return writeJSON(200, w.Take());
}

// Shared by getSettings and putSettings, so a change answers with the same text as a later read.
std::string Server::settingsReply(const net::Request& req) const {
  std::string baseURL = cfg_.BaseURL, hint;
  bool keySet = false;
  if (cfg_.SaaS()) {
    if (const store::User* u = userFrom(req)) {
      keySet = !u->KeyEnc.empty();
      // The user record holds the key sealed, so the hint is the prefix stored beside it and
      // nothing is opened here.
      hint = u->KeyPrefix;
    }
  } else {
    auto [url, key] = eng_->Client()->Credentials();
    baseURL = url;
    keySet = !key.empty();
    hint = maskKey(key);
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("edition"), w.String(cfg_.Edition);
  w.Key("base_url"), w.String(baseURL);
  // The configured address; "base_url" above differs from it once putSettings has set another.
  w.Key("default_base_url"), w.String(cfg_.BaseURL);
  w.Key("api_key_set"), w.Bool(keySet);
  w.Key("api_key_hint"), w.String(hint);
  w.Key("force_mock"), w.Bool(cfg_.ForceMock);
  w.Key("mock_speed"), w.Double(cfg_.MockSpeed);
  w.Key("cny_per_usd"), w.Double(cfg_.CNYPerUSD);
  w.Key("live"), w.Bool(eng_->Live());
  w.EndObject();
  return w.Take();
}

net::Response Server::getSettings(net::Request& req) const { return writeJSON(200, settingsReply(req)); }

// Checks everything before Configure is called: a body with a refused address leaves its key
// unapplied too.
net::Response Server::putSettings(net::Request& req, const base::Token&) const {
  settingsBody body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  auto [curURL, curKey] = eng_->Client()->Credentials();
  std::string url(base::utf8::TrimRight(base::utf8::TrimSpace(body.BaseURL), U"/"));
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
    return writeErr(400, "Base URL 需以 http:// 或 https:// 开头");
  }
  if (url.empty()) url = curURL;
  // Absent or null keeps the current key; "" or blanks alone clear it.
  std::string key = body.APIKey ? std::string(base::utf8::TrimSpace(*body.APIKey)) : curKey;
  if (base::Error err = eng_->Configure(url, key)) return writeErr(500, err.Message());
  return writeJSON(200, settingsReply(req));
}

// A model that fails is a result, not a failed request: the reply is 200 with "ok" false and the
// error text. A missing key answers 400.
net::Response Server::testSettings(net::Request& req, const base::Token& tok) const {
  const auto& ai = eng_->Client();
  if (!ai->Configured()) return writeErr(400, "请先填写 Orvane API Key");
  std::string model = eng_->Routing().LLM["radar"];
  auto slot = gatewayCalls_->Take(owner(req));
  if (!slot) return callsBusy();
  // The 40 seconds start after the slot is taken.
  auto limit = base::WithTimeout(tok, std::chrono::seconds(40));
  // A steady clock, so a change of the system time cannot distort the latency.
  auto start = std::chrono::steady_clock::now();
  base::Error err = ai->Ping(limit.token(), model);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  base::json::Writer w;
  w.BeginObject();
  w.Key("ok"), w.Bool(!err);
  w.Key("model"), w.String(model);
  if (err) {
    w.Key("error"), w.String(err.Message());
  } else {
    w.Key("latency_ms"), w.Int(elapsed.count());
  }
  w.EndObject();
  return writeJSON(200, w.Take());
}

// The body is decoded before a slot is taken, so a malformed one occupies none.
net::Response Server::probeModel(net::Request& req, const base::Token& tok) const {
  pipeline::ProbeRequest body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  auto slot = gatewayCalls_->Take(owner(req));
  if (!slot) return callsBusy();
  auto limit = base::WithTimeout(tok, std::chrono::seconds(900));
  return writeJSON(200, eng_->Probe(limit.token(), body));
}

net::Response Server::catalog(net::Request& req) const {
  std::string o = owner(req);
  // One read for both values, so exchange rate and markup belong together.
  catalog::Rates rates = catalog::CurrentRates();
  // Designated initialisers must follow the order of the members in catalogReply.
  catalogReply out{
      .Models = catalog::All(),
      .Routing = eng_->RoutingFor(o),
      .Defaults = catalog::DefaultRouting(),
      .ShotKinds = catalog::ShotKinds(),
      .Tiers = catalog::QualityTiers(),
      .Lanes = eng_->LanesFor(o).Stats(),
      .CNYPerUSD = rates.CNYPerUSD,
      .Markup = rates.Markup,
      .Prices = catalog::Prices(std::chrono::system_clock::now()),
      .FixCodes = pipeline::FixCodes(),
  };
  return writeJSON(200, out);
}

net::Response Server::putRouting(net::Request& req, const base::Token&) const {
  catalog::Routing body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  // Merge takes JSON text, so the decoded body is encoded again. It lays the text over the
  // defaults, not over the owner's current routing: a choice left out of the body returns to its
  // default.
  auto text = base::json::Encode(body);
  if (!text) return writeErr(400, text.error().Message());
  catalog::Routing merged = catalog::Merge(*text);
  if (base::Error err = eng_->SetRoutingFor(owner(req), merged)) return writeErr(500, err.Message());
  return writeJSON(200, merged);
}

net::Response Server::resetRouting(net::Request& req, const base::Token&) const {
  std::string o = owner(req);
  if (base::Error err = eng_->ResetRoutingFor(o)) return writeErr(500, err.Message());
  // Read back from the engine, so the reply shows the routing in force after the reset.
  return writeJSON(200, eng_->RoutingFor(o));
}

net::Response Server::putLane(net::Request& req, const base::Token&) const {
  laneBody body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  std::string o = owner(req);
  // The engine checks lane name and range; its error decides the status through replyErr.
  if (base::Error err = eng_->SetLaneLimitFor(o, req.Param("key"), body.Limit)) return replyErr(err);
  return writeJSON(200, eng_->LanesFor(o).Stats());
}

net::Response Server::stats(net::Request& req) const { return writeJSON(200, ownStats(req)); }

net::Response Server::estimate(net::Request& req) const {
  estimateBody body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  // An empty body therefore estimates 10 episodes of 60 seconds, and -1 seconds also counts as 60.
  if (body.Episodes <= 0) body.Episodes = 10;
  if (body.EpSeconds <= 0) body.EpSeconds = 60;
  return writeJSON(200, catalog::EstimateSeason(eng_->RoutingFor(owner(req)), body.Tier, body.Episodes, body.EpSeconds));
}

}  // namespace api
