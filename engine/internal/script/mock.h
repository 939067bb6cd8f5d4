#pragma once
// The seeded offline writer: every operation waits a simulated, cancellable time and then
// writes from the brief, the project's records and one of three story families. Output
// depends only on its inputs; it never calls a model and never touches the store.

#include <cstdint>
#include <string>
#include <vector>

#include "script/types.h"

namespace script {

class MockWriter final : public Writer {
 public:
  // Every simulated wait is divided by Speed; 0 or less counts as 1.
  double Speed = 1;
  // While a file exists at this path, every simulated call waits before it starts (see
  // config::Config::MockHold).
  std::string Hold;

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

}  // namespace script
