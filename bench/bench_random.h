// A fixed pseudo-random generator for the benchmark inputs, so that they
// are the same with every standard library.
#pragma once

#include <cmath>
#include <cstdint>

namespace kyt::bench {

// splitmix64's mixing step.
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() { return Mix(state_++ * 0xD1B54A32D192ED03ULL); }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  uint64_t Below(uint64_t bound) { return Next() % bound; }
  bool Chance(double p) { return Unit() < p; }

 private:
  uint64_t state_;
};

// Log-uniform in [low, high): as many values of 100 to 1,000 as of 1,000 to
// 10,000.
inline uint64_t LogUniform(Random& random, double low, double high) {
  return static_cast<uint64_t>(std::exp(std::log(low) + random.Unit() * (std::log(high) - std::log(low))));
}

}  // namespace kyt::bench
