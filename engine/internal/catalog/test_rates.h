// Moments and rate sets the price and routing tests share.
#pragma once

#include <chrono>

#include "base/scope.h"
#include "catalog/catalog.h"

namespace catalog::testrates {

using namespace std::chrono_literals;

// The promotion of h3-turbo-i2v ends at 2026-10-01T07:00:00Z.
inline const Instant kPromoEnd = std::chrono::sys_days{2026y / std::chrono::October / 1} + 7h;
inline const Instant kInPromo = std::chrono::sys_days{2026y / std::chrono::September / 1};
inline const Instant kAfterPromo = std::chrono::sys_days{2026y / std::chrono::November / 1};

struct RateSet {
  double cny, markup;
};
inline const RateSet kDefault{7.2, 1.3};
inline const RateSet kPlain{7.0, 1.0};

}  // namespace catalog::testrates

// Tests that change the rates put the defaults back on every way out.
#define WITH_RATES(r)                       \
  ::catalog::SetRates((r).cny, (r).markup); \
  DEFER(::catalog::SetRates(7.2, 1.3);)
