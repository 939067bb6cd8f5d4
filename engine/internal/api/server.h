#pragma once
// The API server: the route table of the JSON API, the event stream, the media files and
// the front-end, with the middleware chain of the edition in force. It owns no state of its
// own: records come from the store, work from the engine, live events from the hub.
//
// Every handler takes its owner from the request (owner()): the signed-in user's ID in the
// online edition, "" in the desktop edition. Each route says where it runs: inline handlers
// read only memory (store copies, catalogue, estimate); blocking ones write, wait or call out.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "api/list_cache.h"
#include "api/stream.h"
#include "base/error.h"
#include "base/keylock.h"
#include "base/seal.h"
#include "base/slots.h"
#include "config/config.h"
#include "net/server.h"
#include "pipeline/engine.h"
#include "store/records.h"
#include "webui/webui.h"

namespace store {
class Store;
}
namespace auth {
class Accounts;
class Limiter;
}
namespace net {
class Client;
}
namespace orvane {
class Client;
}
namespace events {
class Hub;
}

namespace api {

// The request value under which the online gate leaves the signed-in store::User.
inline constexpr std::string_view kUserKey = "user";

// What the server is made of; every pointer is required.
// A sign-in that finds the account calls all taken waits this long for one before it is
// refused: a burst of first sign-ins is served in turn, a hung account service still refuses.
inline constexpr std::chrono::milliseconds kSignInWait = std::chrono::seconds(15);

struct Deps {
  config::Config Cfg;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<events::Hub> Hub;
  std::shared_ptr<pipeline::Engine> Engine;
  const webui::Tree* UI = nullptr;  // nullptr: the tree built into this executable
  // Test seam: the page client also admits 127.0.0.1 (online edition), for a page that hangs.
  bool PagesLoopbackForTesting = false;
  // The event stream's keep-alive period, at which an online stream's session is checked.
  std::chrono::milliseconds StreamPing = Streams::kPing;
  // How long a sign-in waits for an account call when all are taken.
  std::chrono::milliseconds SignInWait = kSignInWait;
};

class Server : public std::enable_shared_from_this<Server> {
  struct Private {};

 public:
  // Made once at start-up; read-only afterwards, so every handler may run on any thread.
  static base::Result<std::shared_ptr<Server>> New(Deps d);
  Server(Private, Deps d);

  // The one router start-up serves: every route behind the edition's middleware chain.
  // The Server must outlive it.
  net::Router Handler() const;

  const config::Config& Config() const { return cfg_; }

  // ----- requester -----
  // The signed-in user the gate left on the request, or nullptr (always in the desktop edition).
  static const store::User* userFrom(const net::Request& req);
  // The requester's owner text: the user's ID online, "" on the desktop.
  static std::string owner(const net::Request& req);
  bool owns(const net::Request& req, const store::Project& p) const;
  // The project when it exists and the requester owns it.
  std::optional<store::Project> ownProject(const net::Request& req, std::string_view id) const;
  bool visibleHit(const net::Request& req, const store::Hit& h) const;
  // Engine statistics narrowed to the requester (unchanged on the desktop).
  pipeline::Stats ownStats(const net::Request& req) const;
  // The hash of the request's session cookie, "" without one.
  static std::string sessionHash(const net::Request& req);

 private:
  // ----- health, settings, catalogue, routing, lanes, estimate, statistics (settings.cpp) -----
  net::Response health(net::Request& req) const;
  net::Response getSettings(net::Request& req) const;
  net::Response putSettings(net::Request& req, const base::Token& tok) const;
  net::Response testSettings(net::Request& req, const base::Token& tok) const;
  net::Response probeModel(net::Request& req, const base::Token& tok) const;
  net::Response catalog(net::Request& req) const;
  net::Response putRouting(net::Request& req, const base::Token& tok) const;
  net::Response resetRouting(net::Request& req, const base::Token& tok) const;
  net::Response putLane(net::Request& req, const base::Token& tok) const;
  net::Response stats(net::Request& req) const;
  net::Response estimate(net::Request& req) const;
  std::string settingsReply(const net::Request& req) const;

  // ----- projects (projects.cpp) -----
  net::Response listProjects(net::Request& req) const;
  // The requester's project list as listProjects sends it, made afresh.
  base::Result<std::string> listBytes(const net::Request& req) const;
  net::Response createProject(net::Request& req, const base::Token& tok) const;
  net::Response getProject(net::Request& req) const;
  net::Response patchProject(net::Request& req, const base::Token& tok) const;
  net::Response deleteProject(net::Request& req, const base::Token& tok) const;
  net::Response runProject(net::Request& req, const base::Token& tok) const;
  net::Response pauseProject(net::Request& req, const base::Token& tok) const;
  net::Response seasonProject(net::Request& req, const base::Token& tok) const;
  net::Response projectEvents(net::Request& req, const base::Token& tok) const;
  net::Response ledger(net::Request& req, const base::Token& tok) const;

  // ----- episodes and shots (episodes.cpp) -----
  net::Response patchEpisode(net::Request& req, const base::Token& tok) const;
  net::Response rerunEpisode(net::Request& req, const base::Token& tok) const;
  net::Response approvePreviz(net::Request& req, const base::Token& tok) const;
  net::Response insertShot(net::Request& req, const base::Token& tok) const;
  net::Response reorderShots(net::Request& req, const base::Token& tok) const;
  net::Response patchShot(net::Request& req, const base::Token& tok) const;
  net::Response deleteShot(net::Request& req, const base::Token& tok) const;
  net::Response regenerateShot(net::Request& req, const base::Token& tok) const;

  // ----- online sign-in, sessions, gate and the requester's gateway client (auth.cpp) -----
  net::Response login(net::Request& req) const;
  // A sign-in once its account call is held: the password tried, the key assured, the
  // session made.
  net::Response tryLogin(net::Request& req, const base::Token& tok, const std::string& account,
                         const std::string& password) const;
  net::Response logout(net::Request& req, const base::Token& tok) const;
  net::Response me(net::Request& req) const;
  net::Response meReply(const store::User* u) const;
  // Session lookup and the 401 of closed paths (online edition; memory reads only).
  net::Middleware gate() const;
  std::optional<store::User> sessionUser(const net::Request& req) const;
  base::Error ensureKey(const base::Token& tok, store::User& u, std::string_view webToken) const;
  base::Result<std::shared_ptr<orvane::Client>> client(const net::Request& req) const;

  // ----- reference hits (hits.cpp) -----
  net::Response listHits(net::Request& req) const;
  net::Response analyzeHit(net::Request& req, const base::Token& tok) const;
  net::Response deleteHit(net::Request& req, const base::Token& tok) const;

  // ----- gateway balance, top-up and payments (pay.cpp) -----
  net::Response orvaneGet(std::string_view path, net::Request& req, const base::Token& tok) const;
  net::Response topup(net::Request& req, const base::Token& tok) const;
  net::Response payPackages(net::Request& req, const base::Token& tok) const;
  net::Response payCreate(net::Request& req, const base::Token& tok) const;
  net::Response payQuery(net::Request& req, const base::Token& tok) const;
  net::Response payOrders(net::Request& req, const base::Token& tok) const;

  // ----- event stream (stream.cpp) -----
  net::Response stream(net::Request& req) const;
  // The per-connection filter: none on the desktop; online, the requester's own events.
  Streams::Filter eventFilter(const net::Request& req) const;
  // The session an online stream ends with (none on the desktop).
  Streams::Session streamSession(const net::Request& req) const;

  // ----- media and front-end files (media.cpp) -----
  // Every path below "/media/" (the handler removes the prefix itself).
  net::Response mediaHandler(net::Request& req, const base::Token& tok) const;
  // Every path and method no other route takes (API paths never reach it).
  net::Response uiHandler(net::Request& req) const;
  // The online edition's index page: the tree's page with the online title; empty otherwise.
  static std::string saasIndex(const config::Config& cfg, const webui::Tree& ui);
  // The strong entity tag of bytes made at run time: the start of their SHA-256, quoted.
  static std::string contentTag(std::string_view bytes);

  // ----- middleware and routes (routes.cpp) -----
  // The desktop edition answers only requests whose Host names this machine (listening on
  // every interface, also any IP address).
  bool localHost(std::string_view host) const;

  const config::Config cfg_;
  const std::shared_ptr<store::Store> st_;
  const std::shared_ptr<events::Hub> hub_;
  const std::shared_ptr<pipeline::Engine> eng_;
  const webui::Tree& ui_;
  // Every open event stream, each with its own subscription of the hub (stream.cpp).
  const std::shared_ptr<Streams> streams_;
  // The project lists as sent, per owner, and their rows (projects.cpp).
  const std::unique_ptr<ListCache> lists_ = std::make_unique<ListCache>();
  const std::string saasIndex_ = saasIndex(cfg_, ui_);
  const std::string saasIndexTag_ = contentTag(saasIndex_);
  // The page client of hit analysis: public addresses only in the online edition.
  std::unique_ptr<net::Client> pages_;
  // Waits on outside services, each bounded apart from the server's workers so that hangs
  // never take the threads the engine's own records need (set by New): fetches of that
  // client; calls of the gateway's model API (per user online); and calls of the account
  // service (sign-in per client address, top-up per user).
  std::unique_ptr<base::Slots> fetches_;
  std::unique_ptr<base::Slots> gatewayCalls_;
  std::unique_ptr<base::Slots> accountCalls_;
  const std::chrono::milliseconds signInWait_;
  // Steps that read and then write what belongs to one owner, one at a time per owner:
  // the project count and the new project; the key assurance of a sign-in and its save.
  const std::unique_ptr<base::KeyLock> creates_ = std::make_unique<base::KeyLock>();
  const std::unique_ptr<base::KeyLock> signins_ = std::make_unique<base::KeyLock>();
  // Online edition only (set by New).
  std::optional<base::Sealer> sealer_;
  std::unique_ptr<auth::Accounts> acct_;
  std::unique_ptr<auth::Limiter> limiter_;
};

}  // namespace api
