// Throughput of every checksum path over a warm buffer, next to a plain read
// of the same buffer, which bounds what a checksum pass can reach.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/checksum.h"

namespace kyt {
namespace {

constexpr size_t kLargest = size_t{64} << 20;

// One buffer for every benchmark, filled once with random bytes.
const uint8_t* WarmBuffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(kLargest);
    std::mt19937_64 random(1);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      uint64_t word = random();
      std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
  }();
  return buffer.data();
}

using CrcFunction = uint32_t (*)(uint32_t, const uint8_t*, size_t);

void BM_Crc(benchmark::State& state, CrcFunction update, bool available) {
  if (!available) {
    state.SkipWithError("this CPU lacks the instructions of this path");
    return;
  }
  const uint8_t* data = WarmBuffer();
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    uint32_t crc = update(0xFFFFFFFF, data, size);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Reads every 64-bit word once; four sums so that the additions do not
// chain and only the reading counts.
void BM_MemoryRead(benchmark::State& state) {
  const uint8_t* data = WarmBuffer();
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    uint64_t sums[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < size; i += 32) {
      for (int k = 0; k < 4; ++k) {
        uint64_t word;
        std::memcpy(&word, data + i + 8 * k, 8);
        sums[k] += word;
      }
    }
    uint64_t total = sums[0] + sums[1] + sums[2] + sums[3];
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(4 << 10)->Arg(1 << 20)->Arg(static_cast<int64_t>(kLargest));
}

BENCHMARK_CAPTURE(BM_Crc, bytewise, CrcUpdateBytewise, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Crc, slicing, CrcUpdateSlicing, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Crc, clmul, CrcUpdateClmul, CpuHasClmul())->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Crc, avx512, CrcUpdateAvx512, CpuHasAvx512Clmul())->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Crc, dispatched, CrcUpdate, true)->Apply(Sizes);
BENCHMARK(BM_MemoryRead)->Apply(Sizes);

}  // namespace
}  // namespace kyt
