/*
 * Rounds doubles, converts them to integers and draws repeatable pseudo-random numbers; Intn and
 * Perm advance the seeded state through Uint64, so call order changes the results.
 */
#include "base/num.h"

#include <cmath>
#include <limits>

namespace base {

double RoundTo(double x, double unit) {
  if (!std::isfinite(x) || unit <= 0) return x;
  // With unit 0.05 the scale is 20, so 1.23 becomes 24.6, then 25, then 1.25.
  double scale = 1.0 / unit;
  return std::round(x * scale) / scale;
}

int64_t TruncToInt64(double x) {
  if (std::isnan(x)) return 0;
  // As a double this literal is 2^63, one past the largest int64_t, so >= keeps the cast below in
  // range.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

namespace {
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

Rand::Rand(uint64_t seed) {
  for (auto& w : s_) w = splitmix(seed);
}

uint64_t Rand::Uint64() {
  uint64_t result = rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

int64_t Rand::Intn(int64_t n) {
  if (n <= 0) return 0;
  uint64_t un = static_cast<uint64_t>(n);
  // Reject the top partial block so every value is equally likely.
  uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % un + 1) % un;
  // For n = 10, 2^64 mod 10 is 6, so the top 6 values are drawn again.
  for (;;) {
    uint64_t v = Uint64();
    if (v <= limit) return static_cast<int64_t>(v % un);
  }
}

std::vector<int> Rand::Perm(int n) {
  std::vector<int> p;
  if (n <= 0) return p;
  p.resize(n);
  for (int i = 0; i < n; ++i) p[i] = i;
  for (int i = n - 1; i > 0; --i) {
    // The bound i + 1 lets an element stay in place, which a uniform shuffle needs.
    int j = static_cast<int>(Intn(i + 1));
    std::swap(p[i], p[j]);
  }
  return p;
}

}  // namespace base
