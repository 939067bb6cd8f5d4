#include "script/llm.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "catalog/catalog.h"
#include "script/normalize.h"
#include "script/prompts.h"
#include "script/style.h"
#include "script/tables.h"

namespace script {
namespace {

constexpr int kAttempts = 3;
constexpr int kMaxTokenLimit = 16000;
constexpr std::array<std::string_view, 4> kRoles = {"writer", "doctor", "board", "radar"};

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

template <class T>
Reply<T> failed(Usage usage, base::Error err) {
  return Reply<T>{T{}, std::move(usage), std::move(err)};
}

}  // namespace

std::string modelName(std::string_view id) {
  auto m = catalog::Get(id);
  return m ? m->Name : std::string(id);
}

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

std::vector<std::string> LLMWriter::chain(std::string_view role) const {
  catalog::Routing r = Routing ? Routing() : catalog::DefaultRouting();
  std::string primary = model(role);
  std::string vendor = vendorOf(primary);
  std::set<std::string> seen{primary};
  std::vector<std::string> same, other;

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

LLMWriter::Spent LLMWriter::callModel(const base::Token& tok, std::string_view role, const std::string& model,
                                      int maxTokens, std::string prompt, const DecodeFn& decode) const {
  Spent s;
  if (!AI) {
    s.err = orvane::ErrNoKey;
    return s;
  }
  int limit = maxTokens;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      auto wait = std::chrono::seconds(2) * (attempt * attempt);
      base::Error werr = Sleep ? Sleep(tok, wait) : tok.Sleep(wait);
      if (werr || tok.Done()) {
        s.err = tok.Err() ? tok.Err() : werr;
        return s;
      }
    }
    std::vector<orvane::Message> msgs = {{"system", std::string(systemPrompt())}, {"user", prompt}};
    auto res = AI->Chat(tok, model, msgs, temperatureOf(role), limit, true);
    if (!res) {
      s.err = res.error();
      if (!orvane::Retryable(s.err) || tok.Done()) return s;
      continue;
    }
    s.usage.Add(Usage{model, res->PromptTokens, res->CompletionTokens,
                      catalog::LLMCostCNY(model, res->PromptTokens, res->CompletionTokens), "", ""});
    base::Error derr = decode(res->Content);
    if (!derr) {
      s.err = {};
      return s;
    }
    s.err = base::Wrap(derr, "{} 输出无法解析: {}", model);
    if (res->FinishReason == "length") limit = std::min(limit * 2, kMaxTokenLimit);
    prompt += "\n\n";
    prompt += kRetryJSONNote;
  }
  return s;
}

LLMWriter::Spent LLMWriter::call(const base::Token& tok, std::string_view role, int maxTokens,
                                 const std::string& prompt, const DecodeFn& decode) const {
  std::vector<std::string> models = chain(role);
  Spent out;
  std::vector<std::string> notes;
  for (const auto& m : models) {
    Spent s = callModel(tok, role, m, maxTokens, prompt, decode);
    out.usage.Add(s.usage);
    if (!s.err) {
      if (!notes.empty()) {
        out.usage.From = models.front();
        out.usage.Note = fmt::format("{}，已自动改用 {}", joinNotes(notes), modelName(m));
      }
      return out;
    }
    if (!tok.Done() && orvane::StatusOf(s.err) != 0) {
      notes.push_back(fmt::format("{} 不可用（{}）", modelName(m), orvane::Reason(s.err)));
      continue;
    }
    out.err = notes.empty() ? s.err : base::Wrap(s.err, "{}；{}", joinNotes(notes));
    return out;
  }
  out.err = base::New(joinNotes(notes));
  return out;
}

template <class T>
LLMWriter::Spent LLMWriter::ask(const base::Token& tok, std::string_view role, int maxTokens,
                                const std::string& prompt, T& target) const {
  // Each attempt decodes into a fresh value, so nothing of a failed reply survives.
  return call(tok, role, maxTokens, prompt, [&target](std::string_view content) -> base::Error {
    T v{};
    TRY(Decode(content, v));
    target = std::move(v);
    return {};
  });
}

Reply<store::Blueprint> LLMWriter::Blueprint(const base::Token& tok, const Ctx& ctx) const {
  BlueprintReply r;
  auto s = ask(tok, "writer", 2000, blueprintPrompt(ctx), r);
  if (s.err) return failed<store::Blueprint>(s.usage, s.err);
  store::Blueprint bp;
  bp.Positioning = r.Positioning;
  bp.Audience = r.Audience;
  bp.CoreHook = r.CoreHook;
  bp.Formula = r.Formula;
  bp.Borrowed = ToList(r.Borrowed);
  bp.Original = ToList(r.Original);
  bp.SellingPoints = ToList(r.SellingPoints);
  bp.Avoid = ToList(r.Avoid);
  bp.Originality = std::clamp<int64_t>(r.Originality, 0, 100);
  return {std::move(bp), s.usage, {}};
}

Reply<BibleOutput> LLMWriter::Bible(const base::Token& tok, const Ctx& ctx) const {
  BibleOutput out;
  auto s = ask(tok, "writer", 4000, biblePrompt(ctx), out);
  if (s.err) return failed<BibleOutput>(s.usage, s.err);
  if (out.Characters.empty()) return failed<BibleOutput>(s.usage, base::New("剧集圣经缺少角色"));
  FixBible(out);
  return {std::move(out), s.usage, {}};
}

Reply<std::vector<EpisodePlan>> LLMWriter::Outline(const base::Token& tok, const Ctx& ctx) const {
  // The engine fixes the count before this stage; without one there is nothing to ask.
  if (ctx.Brief.Episodes <= 0) return {};
  OutlineReply r;
  auto s = ask(tok, "writer", 5000, outlinePrompt(ctx), r);
  if (s.err) return failed<std::vector<EpisodePlan>>(s.usage, s.err);
  if (r.Episodes.empty()) return failed<std::vector<EpisodePlan>>(s.usage, base::New("分集大纲为空"));
  return {FixOutline(r.Episodes, ctx.Brief.Episodes), s.usage, {}};
}

Reply<store::Script> LLMWriter::Episode(const base::Token& tok, const Ctx& ctx, const store::Episode& ep) const {
  store::Script script;
  auto s = ask(tok, "writer", 4000, episodePrompt(ctx, ep), script);
  if (s.err) return failed<store::Script>(s.usage, s.err);
  FixScript(script, ctx.Characters, ctx.Scenes);
  if (script.Scenes.empty()) return failed<store::Script>(s.usage, base::New("剧本为空"));
  return {std::move(script), s.usage, {}};
}

Reply<store::DoctorReport> LLMWriter::Doctor(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                             const store::Script& script) const {
  DoctorReply r;
  auto s = ask(tok, "doctor", 1800, doctorPrompt(ctx, script, ep), r);
  if (s.err) return failed<store::DoctorReport>(s.usage, s.err);
  store::DoctorReport report;
  report.Overall = r.Overall;
  report.Verdict = r.Verdict;
  report.Dimensions = base::List<store::DoctorDim>::Empty();
  for (const auto& d : r.Dimensions) report.Dimensions.push_back(store::DoctorDim{d.Key, "", d.Score, d.Comment});
  report.Issues = base::List<store::DoctorIssue>::Empty();
  for (size_t i = 0; i < r.Issues.size() && i < 4; ++i) report.Issues.push_back(r.Issues[i]);
  NormalizeReport(report);
  return {std::move(report), s.usage, {}};
}

Reply<store::Script> LLMWriter::Revise(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                       const store::Script& script, const store::DoctorReport& report) const {
  store::Script revised;
  auto s = ask(tok, "writer", 4000, revisePrompt(ctx, script, report, ep), revised);
  if (s.err) return failed<store::Script>(s.usage, s.err);
  FixScript(revised, ctx.Characters, ctx.Scenes);
  if (revised.Scenes.empty()) return failed<store::Script>(s.usage, base::New("改写结果为空"));
  return {std::move(revised), s.usage, {}};
}

Reply<std::vector<ShotPlan>> LLMWriter::Storyboard(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                                   const store::Script& script) const {
  StoryboardReply r;
  auto s = ask(tok, "board", 12000, storyboardPrompt(ctx, script, ep), r);
  if (s.err) return failed<std::vector<ShotPlan>>(s.usage, s.err);
  auto shots = FixShots(r.Shots, ctx.Characters, ctx.Scenes, lookOf(ctx), visualNotes(ctx));
  if (shots.empty()) return failed<std::vector<ShotPlan>>(s.usage, ErrEmptyBoard);
  return {std::move(shots), s.usage, {}};
}

Reply<store::Hit> LLMWriter::AnalyzeHit(const base::Token& tok, const std::string& text) const {
  HitReply r;
  auto s = ask(tok, "radar", 2000, radarPrompt(text), r);
  if (s.err) return failed<store::Hit>(s.usage, s.err);
  store::Hit h;
  h.Kind = "case";
  h.Source = "radar";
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
  h.Heat = std::clamp<int64_t>(r.Heat, 0, 100);
  return {std::move(h), s.usage, {}};
}

}  // namespace script
