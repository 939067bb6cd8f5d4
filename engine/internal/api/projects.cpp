// Project endpoints: list, create, read, edit, delete, run, pause, season, the project log
// and the ledger.

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "api/reply.h"
#include "api/server.h"
#include "base/num.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "script/style.h"
#include "store/store.h"

namespace api {

namespace {

// The one error listBytes gives for a failed read or encoding; listProjects turns it into a 500.
constexpr base::ErrorId kEncode{"encode project"};

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// The dialogue language as stored: the trimmed text or "普通话", at most 20 characters.
std::string language(std::string_view s) { return base::utf8::Head(script::LanguageOf(s), 20); }

// The match is exact, so "Draft", "gold" and an empty text all become "standard". An unknown tier
// is never refused.
std::string tierOf(std::string_view s) { return s == "draft" || s == "premium" ? std::string(s) : "standard"; }

// A whole number as written ("+7", "-3", "012"); 0 for anything else.
int64_t atoi0(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so one plus is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.starts_with('+')) return 0;  // not "++7"
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "3x" gives 0, as do an empty text and a number too large for
  // 64 bits.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Appends a record's JSON with more keys added at its end: {...,"k":v}.
void appendWithKeys(std::string& out, std::string_view encoded, std::string_view more) {
  // Text that doesn't end as an object is passed through unchanged, and the extra keys are
  // dropped.
  if (encoded.size() < 2 || encoded.back() != '}') {
    out += encoded;
    return;
  }
  encoded.remove_suffix(1);
  out += encoded;
  // The closing brace is already gone, so a size of 1 means the object was empty. {"a":1} with
  // "b":2 becomes {"a":1,"b":2}, while {} becomes {"b":2} without a stray comma.
  if (encoded.size() > 1) out += ',';
  out += more;
  out += '}';
}

// The body of a create request. Plain fields use their zero value for "not given", and
// createProject fills in the defaults. The two optional flags need three states, because a missing
// value means something other than false for PrevizGate and is kept apart from it for Subtitles.
struct createBody {
  std::string Title, Brief, Genre, Style;
  bool AutoEpisodes = false;
  int64_t Episodes = 0;
  int64_t EpSeconds = 0;
  std::string Mode;
  int64_t Concurrency = 0;
  std::optional<bool> PrevizGate;
  std::optional<bool> Subtitles;
  std::string Aspect, Language, Tier;
  std::vector<std::string> HitIDs;
  bool Start = false;
};
inline constexpr auto JsonFields(const createBody*) {
  using namespace base::json;
  using B = createBody;
  return std::tuple{Field("title", &B::Title),
                    Field("brief", &B::Brief),
                    Field("genre", &B::Genre),
                    Field("style", &B::Style),
                    Field("auto_episodes", &B::AutoEpisodes),
                    Field("episodes", &B::Episodes),
                    Field("ep_seconds", &B::EpSeconds),
                    Field("mode", &B::Mode),
                    Field("concurrency", &B::Concurrency),
                    Field("previz_gate", &B::PrevizGate),
                    Field("subtitles", &B::Subtitles),
                    Field("aspect", &B::Aspect),
                    Field("language", &B::Language),
                    Field("tier", &B::Tier),
                    Field("hit_ids", &B::HitIDs),
                    Field("start", &B::Start)};
}

// The body of an edit. A field that is missing or null stays empty here and leaves the stored
// value alone. The episode count and the aspect have no field, so they can't be changed after
// creation.
struct patchBody {
  std::optional<std::string> Title, Brief, Genre, Style, Language, Tier, Mode;
  std::optional<int64_t> Concurrency;
  std::optional<bool> PrevizGate;
  std::optional<bool> Subtitles;
};
inline constexpr auto JsonFields(const patchBody*) {
  using namespace base::json;
  using B = patchBody;
  return std::tuple{Field("title", &B::Title),        Field("brief", &B::Brief),
                    Field("genre", &B::Genre),        Field("style", &B::Style),
                    Field("language", &B::Language),  Field("tier", &B::Tier),
                    Field("mode", &B::Mode),          Field("concurrency", &B::Concurrency),
                    Field("previz_gate", &B::PrevizGate), Field("subtitles", &B::Subtitles)};
}

// A concurrency of 0 or less lets seasonProject choose the number.
struct seasonBody {
  int64_t Concurrency = 0;
};
inline constexpr auto JsonFields(const seasonBody*) {
  using namespace base::json;
  return std::tuple{Field("concurrency", &seasonBody::Concurrency)};
}

struct ledgerReply {
  catalog::Rates Rates;
  std::vector<store::ChargeGroup> ByModel, ByTask, ByScope;
  std::vector<store::Charge> Recent;
  double TotalCNY = 0;
};
// The order of the fields is the order of the keys in the reply, which the tests compare as exact
// text.
inline constexpr auto JsonFields(const ledgerReply*) {
  using namespace base::json;
  using L = ledgerReply;
  return std::tuple{Field("rates", &L::Rates),       Field("by_model", &L::ByModel), Field("by_task", &L::ByTask),
                    Field("by_scope", &L::ByScope),  Field("recent", &L::Recent),    Field("total_cny", &L::TotalCNY)};
}

}  // namespace

net::Response Server::listProjects(net::Request& req) const {
  // The list is kept encoded per owner until a record below it changes or a run starts or
  // ends: a flood of lists is a flood of writes of the same bytes. The clocks are read
  // before the records, so a list is never kept as newer than what it was made of.
  ListCache::Clocks at{st_->ProjectClock(), eng_->RunsClock()};
  auto bytes = lists_->Get(owner(req), at, [&] { return listBytes(req); });
  if (!bytes) return writeErr(500, bytes.error().Message());
  net::Response resp = net::Response::JSON(200, "");
  // The kept text goes out as a prefix before an empty body. Its handle is passed beside the view,
  // so the reply has its own hold on the text it sends.
  resp.Prefix = net::SharedBytes{*bytes, **bytes};
  return resp;
}

base::Result<std::string> Server::listBytes(const net::Request& req) const {
  // The counts, thumbnails and encoded project come from the store, which keeps them until
  // the project or a record below it changes; each row is kept as long (up to its run key).
  auto sums = st_->ProjectSummaries(4);
  if (!sums) return base::Fail(kEncode);
  // Pointers into *sums, which must stay unchanged until the rows are built. The running state is
  // read once here and stored beside each project, because a kept row can't contain it.
  std::vector<std::pair<const store::ProjectSummary*, bool>> mine;
  for (const store::ProjectSummary& sum : *sums) {
    if (owns(req, sum.Project)) mine.emplace_back(&sum, eng_->Running(sum.Project.ID));
  }
  std::vector<std::string_view> rows;
  // Starts with the three bytes of "[" and "]\n". Each row then adds 7, for a comma and the longer
  // ending "false}".
  size_t size = 3;
  for (const auto& [sum, running] : mine) {
    // The builder runs only when no row is kept for this encoded project. A kept row ends in
    // "running": without a value, so a run that starts or stops doesn't make it stale.
    rows.push_back(TRY(lists_->Row(sum->Project.ID, sum->ProjectJSON, [&]() -> base::Result<std::string> {
      auto thumbsJSON = base::json::Encode(sum->Thumbs);
      if (!thumbsJSON) return base::Fail(kEncode);
      std::string r;
      appendWithKeys(r, *sum->ProjectJSON,
                     fmt::format(R"("episodes_total":{},"episodes_selected":{},"episodes_done":{},)"
                                 R"("thumbs":{},"running":)",
                                 sum->EpisodesTotal, sum->EpisodesSelected, sum->EpisodesDone, *thumbsJSON));
      r.pop_back();  // the closing brace comes after the run key
      return r;
    })));
    size += rows.back().size() + 7;
  }
  std::string out;
  out.reserve(size);  // the list is kept: no more room than it takes
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += rows[i];
    // rows and mine were filled in the same order, so index i is the same project in both. This
    // closes the object that the kept row left open.
    out += mine[i].second ? "true}" : "false}";
  }
  out += "]\n";
  return out;
}

net::Response Server::createProject(net::Request& req, const base::Token& tok) const {
  createBody b;
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  std::string o = owner(req);
  // The count and the store of the new project are one step per owner: concurrent creates
  // of one user never pass the limit together.
  std::optional<base::KeyLock::Held> counted;
  // The limit applies online and only when it is above 0. Otherwise no lock is taken.
  if (cfg_.SaaS() && cfg_.UserProjects > 0) {
    auto held = creates_->Lock(tok, o);
    if (!held) return replyErr(held.error());
    counted.emplace(std::move(*held));
    // With a limit of 3, a user who has 3 projects is refused the fourth. The lock is held from
    // before the count until after the write.
    if (static_cast<int64_t>(st_->CountProjects(o)) >= cfg_.UserProjects) {
      return writeErr(429, fmt::format("在线版每个账号最多 {} 个项目，请先删除旧项目", cfg_.UserProjects));
    }
  }

  store::Project p;
  p.ID = pipeline::NewID("prj");
  p.Owner = o;
  p.Title = trimmed(b.Title);
  p.Brief = trimmed(b.Brief);
  p.Genre = trimmed(b.Genre);
  p.Style = trimmed(b.Style);
  p.AutoEps = b.AutoEpisodes;
  // An automatic count leaves Episodes at 0. Otherwise a missing or zero count becomes 10 and the
  // rest is held to 1 to 100: -3 gives 1 and 250 gives 100.
  if (!p.AutoEps) p.Episodes = std::clamp<int64_t>(b.Episodes == 0 ? 10 : b.Episodes, 1, 100);
  p.EpSeconds = std::clamp<int64_t>(b.EpSeconds == 0 ? 60 : b.EpSeconds, 20, 180);
  p.Mode = b.Mode == "season" ? "season" : "test";
  // A season starts from 10 and a test from 1 unless a number is given. The episode count and then
  // the configured limit lower it: a season of 12 episodes under a limit of 4 gives 10, then 4.
  int64_t c = b.Concurrency > 0 ? b.Concurrency : (p.Mode == "season" ? 10 : 1);
  // An automatic count is 0 at this point and must not pull the concurrency down.
  if (p.Episodes > 0 && p.Episodes < c) c = p.Episodes;
  c = std::min(c, cfg_.MaxConcurrency);
  p.Concurrency = std::max<int64_t>(c, 1);
  // Without a choice in the request, the gate is on for a test and off for a season.
  p.PrevizGate = b.PrevizGate ? *b.PrevizGate : p.Mode == "test";
  // Stored the other way round, so that a request that doesn't mention subtitles keeps them.
  p.NoSubtitles = b.Subtitles && !*b.Subtitles;
  p.Aspect = b.Aspect == "16:9" || b.Aspect == "1:1" ? b.Aspect : "9:16";
  p.Language = language(b.Language);
  p.Tier = tierOf(b.Tier);
  for (const std::string& id : b.HitIDs) {
    auto h = st_->Hit(id);
    // Unknown hits and hits this user may not see are left out without an error. Repeated ids stay
    // repeated.
    if (h && visibleHit(req, *h)) p.HitIDs.push_back(id);
  }
  p.Status = "draft";

  auto put = st_->PutProject(std::move(p));
  // The lock ends once the project is stored and so counts towards the limit. Starting the run
  // doesn't need it.
  counted.reset();
  if (put.err) return writeErr(500, put.err.Message());
  store::Project stored = std::move(put.value);
  if (b.Start) {
    if (base::Error err = eng_->Start(stored.ID)) return replyErr(err);
    // The run may already have changed the record, so it is read again for the reply. If it can't
    // be read, the copy from the write is sent.
    if (auto now = st_->Project(stored.ID)) stored = std::move(*now);
  }
  return writeJSON(201, stored);
}

net::Response Server::getProject(net::Request& req) const {
  std::string id = req.Param("id");
  // The store keeps the snapshot encoded until the project changes: the reply shares those
  // bytes up to their closing brace and adds only the run's keys.
  auto snap = st_->SnapshotJSON(id);
  if (!snap) {
    if (base::Is(snap.error(), store::ErrNotFound)) return writeErr(404, "未找到项目");
    return writeErr(500, snap.error().Message());
  }
  const std::string& text = **snap;
  if (text.size() < 2 || text.back() != '}') return writeErr(500, "encode snapshot");
  pipeline::RunState run = eng_->RunInfo(id);
  std::string more = run.Found ? R"(,"running":true)" : R"(,"running":false)";
  // The kind and the target are added only when they have text, so an idle project's reply ends
  // with "running":false.
  for (auto [key, value] : {std::pair{"run_kind", &run.Kind}, std::pair{"run_target", &run.Target}}) {
    if (value->empty()) continue;
    more += fmt::format(R"(,"{}":)", key);
    base::json::AppendQuoted(more, *value);
  }
  more += "}\n";
  net::Response resp = net::Response::JSON(200, std::move(more));
  // Everything but the last brace is shared. The body begins with a comma and brings its own
  // closing brace, so the two parts join into one object.
  resp.Prefix = net::SharedBytes{*snap, std::string_view(text).substr(0, text.size() - 1)};
  return resp;
}

net::Response Server::patchProject(net::Request& req, const base::Token&) const {
  std::string id = req.Param("id");
  // Held until the write is done: no run starts in between.
  auto claim = eng_->ClaimEdit(id);
  // The claim comes before the body is read, so a project that can't be edited is reported even
  // when the body is malformed.
  if (!claim) return replyErr(claim.error());
  patchBody b;
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  int64_t maxC = cfg_.MaxConcurrency;
  auto out = st_->UpdateProject(id, [&](store::Project& p) {
    if (b.Title) p.Title = trimmed(*b.Title);
    if (b.Brief) p.Brief = trimmed(*b.Brief);
    if (b.Genre) p.Genre = trimmed(*b.Genre);
    if (b.Style) p.Style = trimmed(*b.Style);
    if (b.Language) p.Language = language(*b.Language);
    if (b.Tier) p.Tier = tierOf(*b.Tier);
    // An unknown mode is ignored here and keeps the stored one, whereas createProject turns it
    // into "test".
    if (b.Mode && (*b.Mode == "test" || *b.Mode == "season")) p.Mode = *b.Mode;
    // Capped by the configured limit but not by the episode count: with a limit of 5, a 9 becomes
    // 5. Zero and negative numbers become 1.
    if (b.Concurrency) p.Concurrency = *b.Concurrency > 0 ? std::min(*b.Concurrency, maxC) : 1;
    if (b.PrevizGate) p.PrevizGate = *b.PrevizGate;
    if (b.Subtitles) p.NoSubtitles = !*b.Subtitles;
  });
  if (out.err) return replyErr(out.err);
  return writeJSON(200, out.value);
}

net::Response Server::deleteProject(net::Request& req, const base::Token&) const {
  std::string id = req.Param("id");
  if (!st_->Project(id)) return writeErr(404, "未找到项目");
  if (base::Error err = eng_->DeleteProject(id)) {
    // The project can become busy or vanish after the check above. These two errors keep their own
    // replies; other failures are a 500.
    if (base::Is(err, pipeline::ErrBusy) || base::Is(err, pipeline::ErrMissing)) return replyErr(err);
    return writeErr(500, err.Message());
  }
  return writeOK();
}

net::Response Server::runProject(net::Request& req, const base::Token&) const {
  if (base::Error err = eng_->Start(req.Param("id"))) return replyErr(err);
  return writeOK(202);
}

net::Response Server::pauseProject(net::Request& req, const base::Token&) const {
  // Pausing a project that isn't running also answers ok.
  eng_->Pause(req.Param("id"));
  return writeOK();
}

net::Response Server::seasonProject(net::Request& req, const base::Token&) const {
  std::string id = req.Param("id");
  // Admission comes first: a running project gets its 409 even if the body is broken, and nothing
  // has been changed yet.
  if (base::Error err = eng_->Admit(id)) return replyErr(err);
  seasonBody b;
  if (base::Error err = decode(req.Body, b)) return writeErr(400, err.Message());
  auto p = st_->Project(id);
  if (!p) return writeErr(404, "未找到项目");
  // Without a given number, 1 to 9 episodes run all at once and anything else starts from 10,
  // including a count of 0. Twelve episodes under a limit of 8 give 10, then 8.
  int64_t c = b.Concurrency > 0 ? b.Concurrency : (p->Episodes >= 1 && p->Episodes <= 9 ? p->Episodes : 10);
  c = std::min(c, cfg_.MaxConcurrency);
  auto up = st_->UpdateProject(id, [&](store::Project& q) {
    q.Mode = "season";
    q.Concurrency = c;
  });
  if (up.err) return replyErr(up.err);
  // A season covers the whole project, so episodes left out before are selected. This and the new
  // mode are written before the start, so the run finds them in place.
  for (const store::Episode& e : st_->Episodes(id)) {
    if (e.Selected) continue;
    (void)st_->UpdateEpisode(e.ID, [](store::Episode& x) { x.Selected = true; });
  }
  if (base::Error err = eng_->Start(id)) return replyErr(err);
  return writeJSON(202, fmt::format(R"({{"ok":true,"concurrency":{}}})", c));
}

net::Response Server::projectEvents(net::Request& req, const base::Token&) const {
  // A missing or unreadable limit arrives as 0, and the store then applies its own default.
  auto ev = st_->Events(req.Param("id"), atoi0(req.Query("limit")));
  if (!ev) return writeErr(500, ev.error().Message());
  return writeJSON(200, *ev);
}

net::Response Server::ledger(net::Request& req, const base::Token&) const {
  std::string id = req.Param("id");
  // Without an id the ledger spans the owner's projects, and the third grouping is by project
  // instead of by episode.
  if (!id.empty() && !st_->Project(id)) return writeErr(404, "未找到项目");
  std::string o = owner(req);
  ledgerReply out;
  out.Rates = catalog::CurrentRates();
  // The store returns its groups in this order, and the three moves below rely on the positions.
  const std::string_view groupings[] = {"model", "task", id.empty() ? "project" : "episode"};
  auto read = st_->Ledger(id, o, groupings, atoi0(req.Query("limit")));
  if (!read) return writeErr(500, read.error().Message());
  out.ByModel = std::move(read->Groups[0]);
  out.ByTask = std::move(read->Groups[1]);
  out.ByScope = std::move(read->Groups[2]);
  out.Recent = std::move(read->Recent);
  // Summed from the groups and not from Recent, so the limit on recent entries doesn't change the
  // total.
  double total = 0;
  for (const auto& g : out.ByModel) total += g.CostCNY;
  // Rounds to whole cents by adding half a cent and cutting off the rest: 0.666 becomes 0.671,
  // then 67.1, then 67, which gives 0.67.
  out.TotalCNY = static_cast<double>(base::TruncToInt64((total + 0.005) * 100)) / 100;
  return writeJSON(200, out);
}

}  // namespace api
