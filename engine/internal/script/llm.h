#pragma once
// The language-model writer: each operation builds its prompt, asks the model routed for
// its role through the gateway's chat, retries a model a few times, falls back to other
// catalogue models when the gateway refuses one, and decodes and repairs the reply. It
// holds no state between calls; many episodes of a run call it at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "catalog/routing.h"
#include "orvane/orvane.h"
#include "script/types.h"

namespace script {

class LLMWriter : public Writer {
 public:
  // The owner's gateway client.
  std::shared_ptr<orvane::Client> AI;
  // The owner's current routing, read afresh on every call; empty means the defaults.
  std::function<catalog::Routing()> Routing;
  // The wait between attempts of one model, replaced by tests. It must end at once with
  // the token's error when the token fires. Empty waits on the token.
  std::function<base::Error(const base::Token&, base::Clock::duration)> SleepForTesting;
  // When given, a chat once sent runs to its reply under this token, whatever the call's
  // token does (that one still ends every wait and keeps the next chat unsent): a chat is
  // paid once sent. Empty: under the call's token.
  std::optional<base::Token> Sent;

  LLMWriter() = default;
  LLMWriter(std::shared_ptr<orvane::Client> ai, std::function<catalog::Routing()> routing)
      : AI(std::move(ai)), Routing(std::move(routing)) {}

  Reply<store::Hit> AnalyzeHit(const base::Token& tok, const std::string& text) const override;
  Reply<BibleOutput> Bible(const base::Token& tok, const Ctx& ctx) const override;
  Reply<store::Blueprint> Blueprint(const base::Token& tok, const Ctx& ctx) const override;
  Reply<store::DoctorReport> Doctor(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                    const store::Script& script) const override;
  Reply<store::Script> Episode(const base::Token& tok, const Ctx& ctx, const store::Episode& ep) const override;
  Reply<std::vector<EpisodePlan>> Outline(const base::Token& tok, const Ctx& ctx) const override;
  Reply<store::Script> Revise(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                              const store::Script& script, const store::DoctorReport& report) const override;
  Reply<std::vector<ShotPlan>> Storyboard(const base::Token& tok, const Ctx& ctx, const store::Episode& ep,
                                          const store::Script& script) const override;

  // The model routed for a role, else the built-in default's.
  std::string model(std::string_view role) const;
  // The models to try for a role: the routed one, then other vendors' routed and
  // preferred language models, then the same vendor's.
  std::vector<std::string> chain(std::string_view role) const;
};

// The catalogue's display name of a model, or the identifier when it is unknown.
std::string modelName(std::string_view id);

// The note appended to the prompt after a reply that did not decode.
inline constexpr std::string_view kRetryJSONNote = "【注意】上一次输出不是合法 JSON，请严格只输出一个 JSON 对象。";

}  // namespace script
