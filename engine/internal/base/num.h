#pragma once
// Numbers shared across subsystems: money and progress rounding, 64-bit FNV-1a, and the
// seeded generator behind every mock output. The generator is ours, so the same seed
// gives the same draws on every platform and compiler.

#include <cstdint>
#include <string_view>
#include <vector>

namespace base {

// Rounds half away from zero to a multiple of unit (0.01 for money, 0.001 for progress).
double RoundTo(double x, double unit);
inline double RoundMoney(double x) { return RoundTo(x, 0.01); }
inline double RoundProgress(double x) { return RoundTo(x, 0.001); }

// Converts to a whole number toward zero; NaN gives 0 and out-of-range values clamp.
int64_t TruncToInt64(double x);

class Fnv1a64 {
 public:
  static constexpr uint64_t kOffset = 14695981039346656037ull;
  static constexpr uint64_t kPrime = 1099511628211ull;
  Fnv1a64& Add(std::string_view bytes) {
    for (unsigned char c : bytes) AddByte(c);
    return *this;
  }
  Fnv1a64& AddByte(unsigned char c) {
    h_ = (h_ ^ c) * kPrime;
    return *this;
  }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = kOffset;
};

inline uint64_t HashFnv1a64(std::string_view s) { return Fnv1a64().Add(s).Sum(); }

// xoshiro256** seeded through SplitMix64. Draws:
//   Uint64: the raw 64-bit output;   Int63: Uint64 >> 1;
//   Float64: (Uint64 >> 11) * 2^-53, in [0, 1);
//   Intn(n): uniform in 0..n-1 by rejection on the 64-bit output (n <= 0 gives 0, no draw);
//   Perm(n): Fisher-Yates from the end, swapping i with Intn(i + 1).
class Rand {
 public:
  explicit Rand(uint64_t seed);
  uint64_t Uint64();
  int64_t Int63() { return static_cast<int64_t>(Uint64() >> 1); }
  double Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }
  int64_t Intn(int64_t n);
  std::vector<int> Perm(int n);

 private:
  uint64_t s_[4];
};

}  // namespace base
