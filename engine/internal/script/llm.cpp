/*
 * Runs each writing stage by asking a language model and shaping its reply into a record. A stage
 * builds its prompt and hands it to ask, which decodes the reply inside detail::call; that
 * function walks the models given by chain, retries, and adds up usage. The stage then repairs,
 * clamps or copies the decoded value and rejects one that lacks its essential part. Usage travels
 * with failures too, so tokens spent on a useless reply are still reported.
 */
#include "script/llm.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fallback.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "script/internal.h"
#include "script/normalize.h"
#include "script/prompts.h"
#include "script/style.h"
#include "script/tables.h"

namespace script {
namespace {

constexpr int kAttempts = 3;
constexpr int kMaxTokenLimit = 16000;
// The order counts: chain offers the models routed to these roles as fallbacks in this sequence.
constexpr std::array<std::string_view, 4> kRoles = {"writer", "doctor", "board", "radar"};

// A role without an entry in the tables is asked at temperature 0.
double temperatureOf(std::string_view role) {
  const auto& t = tables().roleTemperature;
  auto it = t.find(std::string(role));
  return it == t.end() ? 0 : it->second;
}

std::string vendorOf(const std::string& id) {
  auto m = catalog::Get(id);
  return m ? m->Vendor : "";
}

std::string joinNotes(const std::vector<std::string>& notes) { return fmt::format("{}", fmt::join(notes, "；")); }

// The value stays default-constructed, so callers must look at the error before using it.
template <class T>
Reply<T> failed(Usage usage, base::Error err) {
  return Reply<T>{T{}, std::move(usage), std::move(err)};
}

}  // namespace

std::string modelName(std::string_view id) {
  auto m = catalog::Get(id);
  return m ? m->Name : std::string(id);
}

// A routed model wins unless its entry is missing or empty; then the default routing decides. A
// role unknown to both gives an empty name.
std::string LLMWriter::model(std::string_view role) const {
  std::string key(role);
  if (Routing) {
    catalog::Routing r = Routing();
    if (auto it = r.LLM.find(key); it != r.LLM.end() && !it->second.empty()) return it->second;
  }
  catalog::Routing def = catalog::DefaultRouting();
  auto it = def.LLM.find(key);
  return it == def.LLM.end() ? "" : it->second;
}

// Fallbacks from other vendors come before those of the primary's vendor, so trouble that affects
// a whole vendor is left behind at the first step. With primary A1, routed models B1 and A2 and a
// preferred C1, the chain is A1, B1, C1, A2.
std::vector<std::string> LLMWriter::chain(std::string_view role) const {
  catalog::Routing r = Routing ? Routing() : catalog::DefaultRouting();
  std::string primary = model(role);
  std::string vendor = vendorOf(primary);
  std::set<std::string> seen{primary};
  std::vector<std::string> same, other;

  // Skips duplicates, models missing from the catalog and those of another kind. The primary does
  // not pass through here, so it stays first whatever the catalog says about it.
  auto take = [&](const std::string& id) {
    if (seen.contains(id)) return;
    auto m = catalog::Get(id);
    if (!m || m->Kind != "llm") return;
    seen.insert(id);
    (m->Vendor == vendor ? same : other).push_back(id);
  };
  for (auto k : kRoles) {
    if (auto it = r.LLM.find(std::string(k)); it != r.LLM.end()) take(it->second);
  }
  for (const auto& m : catalog::All()) {
    if (m.Preferred) take(m.ID);
  }

  std::vector<std::string> out{primary};
  out.insert(out.end(), other.begin(), other.end());
  out.insert(out.end(), same.begin(), same.end());
  return out;
}

namespace detail {

// One model: up to three attempts, waiting 2 s and 8 s before the second and third. A reply
// that does not decode is asked again with a note (and twice the room when it was cut off);
// a chat failure is asked again only when another attempt may help. Another model is taken
// after a gateway refusal of any status; nothing else (cancellation, transport failures,
// undecodable output, the missing key) moves on.
Spent call(const LLMWriter& w, const base::Token& tok, std::string_view role, int maxTokens,
           const std::string& prompt, const DecodeFn& decode) {
  std::vector<std::string> models = w.chain(role);
  Spent out;
  std::vector<std::string> notes;
  std::string current;  // the prompt and limit of the model being tried
  int limit = 0;

  base::Fallback<std::string, std::string> fb;
  fb.Tries = kAttempts;
  fb.Attempt = [&](const std::string& model, int attempt) -> base::Try<std::string> {
    using Try = base::Try<std::string>;
    if (!w.AI) return Try::Fail(orvane::ErrNoKey, base::Then::Done);
    if (attempt == 0) {
      // Each model starts from the plain prompt and limit; retry notes and a raised limit from the
      // model before do not carry over.
      current = prompt;
      limit = maxTokens;
    } else {
      // Gives 2 s times 1 before the second attempt and 2 s times 4 before the third.
      auto wait = std::chrono::seconds(2) * (attempt * attempt);
      base::Error werr = w.SleepForTesting ? w.SleepForTesting(tok, wait) : tok.Sleep(wait);
      // The token is checked even after a wait without error, so a cancelled call sends no further
      // request. The token's own error is preferred as the cause.
      if (werr || tok.Done()) return Try::Fail(tok.Err() ? tok.Err() : werr, base::Then::Done);
    }
    std::vector<orvane::Message> msgs = {{"system", std::string(systemPrompt())}, {"user", current}};
    auto res = w.AI->Chat(tok, w.Sent.value_or(tok), model, msgs, temperatureOf(role), limit, true);
    if (!res) {
      bool again = orvane::Retryable(res.error()) && !tok.Done();
      return Try::Fail(res.error(), again ? base::Then::Retry : base::Then::Done);
    }
    // Counted before decoding, so replies that turn out unreadable are paid for in the total as
    // well.
    out.usage.Add(Usage{model, res->PromptTokens, res->CompletionTokens,
                        catalog::LLMCostCNY(model, res->PromptTokens, res->CompletionTokens), "", ""});
    base::Error derr = decode(res->Content);
    // The result is the model's name, which the fallback note needs; the content has already gone
    // into the decoder's target.
    if (!derr) return {model};
    // A limit of 2000 grows to 4000 and then 8000, while 12000 stops at the cap of 16000. Replies
    // that ended normally keep their limit, as more room would not help them.
    if (res->FinishReason == "length") limit = std::min(limit * 2, kMaxTokenLimit);
    current += "\n\n";
    current += kRetryJSONNote;
    return Try::Fail(base::Wrap(derr, "{} 输出无法解析: {}", model), base::Then::Retry);
  };
  fb.Failed = [&](const std::string& model, base::Error& err) {
    // A status other than 0 means the gateway answered with a refusal. Cancellation is tested
    // first, so a cancelled call does not go on to another model.
    if (!tok.Done() && orvane::StatusOf(err) != 0) {
      notes.push_back(fmt::format("{} 不可用（{}）", modelName(model), orvane::Reason(err)));
      return base::After::Next;
    }
    // Puts the earlier refusals in front of the final cause, so the message also tells why the
    // preferred models were passed over.
    if (!notes.empty()) err = base::Wrap(err, "{}；{}", joinNotes(notes));
    return base::After::Stop;
  };
  // The last error can be ignored here because Failed has already noted it along with the others.
  fb.RanOut = [&](base::Error) { return base::New(joinNotes(notes)); };

  auto answered = fb.Run(models);
  if (!answered) {
    out.err = answered.error();
  } else if (!notes.empty()) {
    // Notes exist only when a model was passed over, so From and Note stay empty when the first
    // model answered.
    out.usage.From = models.front();
    out.usage.Note = fmt::format("{}，已自动改用 {}", joinNotes(notes), modelName(*answered));
  }
  return out;
}

}  // namespace detail

namespace {

// One writer call decoding into target; each attempt decodes into a fresh value, so
// nothing of a failed reply survives.
template <class T>
detail::Spent ask(const LLMWriter& w, const base::Token& tok, std::string_view role, int maxTokens,
                  const std::string& prompt, T& target) {
  // The target is captured by reference, which is sound because call finishes before ask returns.
  // TRY leaves on failure before the assignment, so the target keeps its old value.
  return detail::call(w, tok, role, maxTokens, prompt, [&target](std::string_view content) -> base::Error {
    T v{};
    TRY(Decode(content, v));
    target = std::move(v);
    return {};
  });
}

}  // namespace

Reply<store::Blueprint> LLMWriter::Blueprint(const base::Token& tok, const Ctx& ctx) const {
  BlueprintReply r;
  auto s = ask(*this, tok, "writer", 2000, blueprintPrompt(ctx), r);
  if (s.err) return failed<store::Blueprint>(s.usage, s.err);
  store::Blueprint bp;
  bp.Positioning = r.Positioning;
  bp.Audience = r.Audience;
  bp.CoreHook = r.CoreHook;
  bp.Formula = r.Formula;
  // ToList leaves an empty list unset, so a list the model omitted is stored as null.
  bp.Borrowed = ToList(r.Borrowed);
  bp.Original = ToList(r.Original);
  bp.SellingPoints = ToList(r.SellingPoints);
  bp.Avoid = ToList(r.Avoid);
  bp.Originality = std::clamp<int64_t>(r.Originality, 0, 100);
  return {std::move(bp), s.usage, {}};
}

Reply<BibleOutput> LLMWriter::Bible(const base::Token& tok, const Ctx& ctx) const {
  BibleOutput out;
  auto s = ask(*this, tok, "writer", 4000, biblePrompt(ctx), out);
  if (s.err) return failed<BibleOutput>(s.usage, s.err);
  // A bible without characters is refused before FixBible runs; the reply was readable, so this is
  // not retried.
  if (out.Characters.empty()) return failed<BibleOutput>(s.usage, base::New("剧集圣经缺少角色"));
  FixBible(out);
  return {std::move(out), s.usage, {}};
}

Reply<std::vector<EpisodePlan>> LLMWriter::Outline(const base::Token& tok, const Ctx& ctx) const {
  // The engine fixes the count before this stage; without one there is nothing to ask.
  if (ctx.Brief.Episodes <= 0) return {};
  OutlineReply r;
  auto s = ask(*this, tok, "writer", 5000, outlinePrompt(ctx), r);
  if (s.err) return failed<std::vector<EpisodePlan>>(s.usage, s.err);
  if (r.Episodes.empty()) return failed<std::vector<EpisodePlan>>(s.usage, base::New("分集大纲为空"));
  // FixOutline gets the requested count because the model may return a different number of
  // episodes.
  return {FixOutline(r.Episodes, ctx.Brief.Episodes), s.usage, {}};
}

Reply<store::Script> LLMWriter::Episode(const base::Token& tok, const Ctx& ctx, const store::Episode& ep) const {
  store::Script script;
  auto s = ask(*this, tok, "writer", 4000, episodePrompt(ctx, ep), script);
  if (s.err) return failed<store::Script>(s.usage, s.err);
  // Comes before the emptiness test, which must judge the scenes left after the repair rather than
  // those in the reply.
  FixScript(script, ctx.Characters, ctx.Scenes);
  if (script.Scenes.empty()) return failed<store::Script>(s.usage, base::New("剧本为空"));
  return {std::move(script), s.usage, {}};
}

Reply<store::DoctorReport> LLMWriter::Doctor(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                             const store::Script& script) const {
  DoctorReply r;
  auto s = ask(*this, tok, "doctor", 1800, doctorPrompt(ctx, script, ep), r);
  if (s.err) return failed<store::DoctorReport>(s.usage, s.err);
  store::DoctorReport report;
  report.Overall = r.Overall;
  report.Verdict = r.Verdict;
  // Starts from an explicit empty list, unlike ToList, which leaves an empty one unset.
  report.Dimensions = base::List<store::DoctorDim>::Empty();
  for (const auto& d : r.Dimensions) report.Dimensions.push_back(store::DoctorDim{d.Key, "", d.Score, d.Comment});
  report.Issues = base::List<store::DoctorIssue>::Empty();
  // Keeps the first four issues in reply order; of six, the last two are dropped. NormalizeReport
  // runs afterwards, so it sees the shortened list.
  for (size_t i = 0; i < r.Issues.size() && i < 4; ++i) report.Issues.push_back(r.Issues[i]);
  NormalizeReport(report);
  return {std::move(report), s.usage, {}};
}

Reply<store::Script> LLMWriter::Revise(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                       const store::Script& script, const store::DoctorReport& report) const {
  store::Script revised;
  auto s = ask(*this, tok, "writer", 4000, revisePrompt(ctx, script, report, ep), revised);
  if (s.err) return failed<store::Script>(s.usage, s.err);
  // As in Episode, the repair precedes the emptiness test. The script passed in stays unchanged,
  // so a failed revision does not damage it.
  FixScript(revised, ctx.Characters, ctx.Scenes);
  if (revised.Scenes.empty()) return failed<store::Script>(s.usage, base::New("改写结果为空"));
  return {std::move(revised), s.usage, {}};
}

Reply<std::vector<ShotPlan>> LLMWriter::Storyboard(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                                   const store::Script& script) const {
  StoryboardReply r;
  auto s = ask(*this, tok, "board", 12000, storyboardPrompt(ctx, script, ep), r);
  if (s.err) return failed<std::vector<ShotPlan>>(s.usage, s.err);
  auto shots = FixShots(r.Shots, ctx.Characters, ctx.Scenes, lookOf(ctx), visualNotes(ctx));
  // Tests the repaired shots, and returns a named error where the other stages build a message on
  // the spot.
  if (shots.empty()) return failed<std::vector<ShotPlan>>(s.usage, ErrEmptyBoard);
  return {std::move(shots), s.usage, {}};
}

Reply<store::Hit> LLMWriter::AnalyzeHit(const base::Token& tok, const std::string& text) const {
  HitReply r;
  auto s = ask(*this, tok, "radar", 2000, radarPrompt(text), r);
  if (s.err) return failed<store::Hit>(s.usage, s.err);
  store::Hit h;
  // Kind and source are fixed here and not taken from the reply. ID, owner and creation time are
  // left unset.
  h.Kind = "case";
  h.Source = "radar";
  // Only a blank title is replaced; any other is kept as it came, outer spaces included.
  h.Title = base::utf8::TrimSpace(r.Title).empty() ? "未命名爆款" : r.Title;
  h.Platform = r.Platform;
  h.Genre = r.Genre;
  h.Tags = ToList(r.Tags);
  h.Logline = r.Logline;
  h.Hook = r.Hook;
  h.CoreConflict = r.CoreConflict;
  h.Beats = ToList(r.Beats);
  h.Reversals = ToList(r.Reversals);
  h.Paywall = r.Paywall;
  h.Satisfaction = ToList(r.Satisfaction);
  h.Why = r.Why;
  h.Audience = r.Audience;
  h.Tips = ToList(r.Tips);
  // Holds the model's figure to 0 through 100, so 250 becomes 100 and -5 becomes 0.
  h.Heat = std::clamp<int64_t>(r.Heat, 0, 100);
  return {std::move(h), s.usage, {}};
}

}  // namespace script
