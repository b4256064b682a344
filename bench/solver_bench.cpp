#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

#include "reference_solver.h"
#include "solver.h"

namespace {

struct gradient_planes {
  std::vector<float> gx;
  std::vector<float> gy;
  std::vector<float> out;
};

gradient_planes random_planes(int w, int h) {
  image_width = w;
  image_height = h;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
  gradient_planes p{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    p.gx[i] = dist(rng);
    p.gy[i] = dist(rng);
  }
  return p;
}

using solve_fn = void (*)(float* gx, float* gy, float* out);

template <solve_fn solve>
void bm_solve(benchmark::State& state) {
  gradient_planes p =
      random_planes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The loop variable is the library's idiom and is meant to go unread.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    solve(p.gx.data(), p.gy.data(), p.out.data());
    benchmark::DoNotOptimize(p.out.data());
  }
}

void one_thread_solve(float* gx, float* gy, float* out) { reconstruct_from_gradients(gx, gy, out); }

void bm_solver(benchmark::State& state) { bm_solve<one_thread_solve>(state); }
void bm_reference(benchmark::State& state) { bm_solve<reference_reconstruct>(state); }

// Both solves in turn on the same planes, so load on a shared machine hits both alike; the
// time reported is the solver's, and "ratio" is solver time over reference time.
void bm_solver_vs_reference(benchmark::State& state) {
  gradient_planes p =
      random_planes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  using clock = std::chrono::steady_clock;
  double solver_seconds = 0.0;
  double reference_seconds = 0.0;
  // The loop variable is the library's idiom and is meant to go unread.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const auto t0 = clock::now();
    reference_reconstruct(p.gx.data(), p.gy.data(), p.out.data());
    benchmark::DoNotOptimize(p.out.data());
    const auto t1 = clock::now();
    reconstruct_from_gradients(p.gx.data(), p.gy.data(), p.out.data());
    benchmark::DoNotOptimize(p.out.data());
    const auto t2 = clock::now();
    const double solver = std::chrono::duration<double>(t2 - t1).count();
    reference_seconds += std::chrono::duration<double>(t1 - t0).count();
    solver_seconds += solver;
    state.SetIterationTime(solver);
  }
  state.counters["reference_ms"] =
      benchmark::Counter(reference_seconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = solver_seconds / reference_seconds;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({512, 512})->Args({1021, 1031})->Args({4096, 4096})->Args({6000, 4000});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(bm_solver)->Apply(sizes);
BENCHMARK(bm_reference)->Apply(sizes);
BENCHMARK(bm_solver_vs_reference)->Apply(sizes)->UseManualTime();

BENCHMARK_MAIN();
