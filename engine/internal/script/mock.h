#pragma once
// The seeded offline writer: every operation waits a simulated, cancellable time and then
// writes from the brief, the project's records and one of three story families. Output
// depends only on its inputs; it never calls a model and never touches the store.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "script/mock_data.h"
#include "script/types.h"

namespace script {

class MockWriter final : public Writer {
 public:
  // Every simulated wait is divided by Speed; 0 or less counts as 1.
  double Speed = 1;

  MockWriter() = default;
  explicit MockWriter(double speed) : Speed(speed) {}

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

  // The simulated wait in whole milliseconds for an operation of ms milliseconds and the
  // unseeded factor r in [0, 1): (0.7 + 0.6·r) · ms ÷ Speed.
  int64_t Delay(int64_t ms, double r) const;
};


// The 63-bit seed of a list of parts: FNV-1a over each part followed by a zero byte.
uint64_t mockSeed(std::initializer_list<std::string_view> parts);

// The story family a brief's keywords (and those of its reference hits) point to.
const storyFamily& pickFamily(const Brief& brief);

// Cast slots, in order: A the lead, B the partner, V the antagonist, S the assistant.
struct Cast {
  std::array<std::string, 4> Names;
  std::array<std::string, 4> Keys;  // empty for a slot the project has no character for
};
Cast cast(std::span<const store::Character> characters);

// Replaces {A} {B} {V} {S} by the cast names in one left-to-right pass.
std::string fill(std::string_view tmpl, const std::array<std::string, 4>& names);

// The text when it holds anything besides white space, else the fallback.
std::string nz(std::string_view text, std::string_view fallback);
// The trimmed text, cut to n code points plus "…" when longer.
std::string trimRunes(std::string_view text, size_t n);

}  // namespace script
