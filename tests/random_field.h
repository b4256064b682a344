#pragma once

// Gradient fields of random values for the solver's tests and benchmarks: uniform in
// [-amplitude, amplitude], gx's values drawn first, then gy's, the field's outside included.

#include <cstddef>
#include <random>
#include <vector>

struct random_field {
  int w;
  int h;
  std::vector<float> gx;
  std::vector<float> gy;
};

inline random_field make_random_field(int w, int h, unsigned seed, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  random_field f{w, h, std::vector<float>(n), std::vector<float>(n)};
  for (auto& v : f.gx) v = dist(rng);
  for (auto& v : f.gy) v = dist(rng);
  return f;
}
