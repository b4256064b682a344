#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "solver.h"

namespace {

void bm_solve(benchmark::State& state) {
  image_width = static_cast<int>(state.range(0));
  image_height = static_cast<int>(state.range(1));
  const std::size_t n = static_cast<std::size_t>(image_width) * image_height;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
  std::vector<float> gx(n);
  std::vector<float> gy(n);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    gx[i] = dist(rng);
    gy[i] = dist(rng);
  }
  // The loop variable is the library's idiom and is meant to go unread.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    reconstruct_from_gradients(gx.data(), gy.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(bm_solve)->Args({512, 512})->Args({1021, 1031})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
