#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/parallel_for.h"
#include "platform/cpus.h"
#include "random_field.h"
#include "reference_solver.h"
#include "roundtrip/gradient_solve.h"

namespace {

struct gradient_planes {
  int w;
  int h;
  std::vector<float> gx;
  std::vector<float> gy;
  std::vector<float> out;
};

gradient_planes random_planes(int w, int h) {
  random_field f = make_random_field(w, h, 1, 8.0f);
  std::vector<float> out(f.gx.size());
  return {w, h, std::move(f.gx), std::move(f.gy), std::move(out)};
}

using solve_fn = void (*)(int w, int h, float* gx, float* gy, float* out);

template <solve_fn solve>
void bm_solve(benchmark::State& state) {
  gradient_planes p =
      random_planes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The loop variable is the library's idiom and is meant to go unread.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    solve(p.w, p.h, p.gx.data(), p.gy.data(), p.out.data());
    benchmark::DoNotOptimize(p.out.data());
  }
}

void one_thread_solve(int w, int h, float* gx, float* gy, float* out) {
  reconstruct_from_gradients(w, h, gx, gy, out);
}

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
    reference_reconstruct(p.w, p.h, p.gx.data(), p.gy.data(), p.out.data());
    benchmark::DoNotOptimize(p.out.data());
    const auto t1 = clock::now();
    reconstruct_from_gradients(p.w, p.h, p.gx.data(), p.gy.data(), p.out.data());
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

// The solver on state.range(2) threads, and on one thread in turn on the same planes: "speedup"
// is one-thread time over this count's time.
void bm_solver_threads(benchmark::State& state) {
  gradient_planes p =
      random_planes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(2));
  using clock = std::chrono::steady_clock;
  double one_seconds = 0.0;
  double many_seconds = 0.0;
  // The loop variable is the library's idiom and is meant to go unread.
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const auto t0 = clock::now();
    reconstruct_from_gradients(p.w, p.h, p.gx.data(), p.gy.data(), p.out.data(), 1);
    benchmark::DoNotOptimize(p.out.data());
    const auto t1 = clock::now();
    reconstruct_from_gradients(p.w, p.h, p.gx.data(), p.gy.data(), p.out.data(), threads);
    benchmark::DoNotOptimize(p.out.data());
    const auto t2 = clock::now();
    const double many = std::chrono::duration<double>(t2 - t1).count();
    one_seconds += std::chrono::duration<double>(t1 - t0).count();
    many_seconds += many;
    state.SetIterationTime(many);
  }
  state.counters["one_thread_ms"] =
      benchmark::Counter(one_seconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["speedup"] = one_seconds / many_seconds;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({512, 512})->Args({1021, 1031})->Args({4096, 4096})->Args({6000, 4000});
  b->Unit(benchmark::kMillisecond);
}

// Lengths whose FFTW real plans would be slow, against the 4096 x 4096 yardstick.
void awkward_sizes(benchmark::internal::Benchmark* b) {
  b->Args({4096, 4096})->Args({4093, 4091})->Args({3499, 4463})->Args({5351, 4521});
  b->Args({2357, 3403})->Args({1021, 1031})->Args({999983, 1})->Args({1, 999983});
  // Twice a prime: 4078 x 3022 = 2 * 2039 x 2 * 1511, 6002 x 4006 = 2 * 3001 x 2 * 2003.
  b->Args({4078, 3022})->Args({6002, 4006})->Args({3967, 2741});
  b->Unit(benchmark::kMillisecond);
}

void thread_counts(benchmark::internal::Benchmark* b) {
  for (const int threads : {2, 4, 8}) {
    b->Args({4096, 4096, threads})->Args({6000, 4000, threads})->Args({4093, 4091, threads});
  }
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(bm_solver)->Apply(sizes);
BENCHMARK(bm_solver)->Apply(awkward_sizes)->Name("bm_solver_awkward");
BENCHMARK(bm_reference)->Apply(sizes);
BENCHMARK(bm_solver_vs_reference)->Apply(sizes)->UseManualTime();
BENCHMARK(bm_solver_threads)->Apply(thread_counts)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("hardware_concurrency",
                              std::to_string(std::thread::hardware_concurrency()));
  benchmark::AddCustomContext("available_cpus", std::to_string(available_cpus(max_threads)));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
