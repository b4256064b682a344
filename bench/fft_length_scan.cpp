// Times a forward and a backward real FFT of two sequences of each length, by FFTW's direct plan
// and by Bluestein's path, and prints one line per length: the data behind the solver's rule
// for picking the method.
//   fft_length_scan FIRST LAST [STEP]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "solver/real_fft.h"

namespace {

// Seconds per forward-and-backward pair, the best of a few batches.
double seconds_per_pair(const real_fft& f) {
  const std::size_t n = f.n;
  const double_buffer x = allocate_doubles(2 * round_to_line(n));
  const double_buffer s = allocate_doubles(2 * round_to_line(2 * (n / 2 + 1)));
  const std::size_t work_doubles = std::max<std::size_t>(real_fft_work_doubles(n, f.method), 8);
  const double_buffer work = allocate_doubles(work_doubles);
  double* x0 = x.get();
  double* x1 = x0 + round_to_line(n);
  double* s0 = s.get();
  double* s1 = s0 + round_to_line(2 * (n / 2 + 1));
  for (std::size_t j = 0; j < n; ++j) {
    x0[j] = static_cast<double>(j % 7);
    x1[j] = static_cast<double>(j % 5);
  }
  using clock = std::chrono::steady_clock;
  const std::size_t reps = std::max<std::size_t>(1, 2000000 / (n + 1));
  double best = 1e30;
  for (int batch = 0; batch < 3; ++batch) {
    const auto t0 = clock::now();
    for (std::size_t r = 0; r < reps; ++r) {
      forward_pair(f, x0, x1, s0, s1, work.get());
      backward_pair(f, s0, s1, x0, x1, work.get());
      const double scale = 1.0 / static_cast<double>(n);
      for (std::size_t j = 0; j < n; ++j) {
        x0[j] *= scale;
        x1[j] *= scale;
      }
    }
    best = std::min(
        best, std::chrono::duration<double>(clock::now() - t0).count() / static_cast<double>(reps));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: fft_length_scan FIRST LAST [STEP]\n");
    return 2;
  }
  const long first = std::atol(argv[1]);
  const long last = std::atol(argv[2]);
  const long step = argc > 3 ? std::atol(argv[3]) : 1;
  if (first < 2 || last < first || step < 1) {
    std::fprintf(stderr, "fft_length_scan: need 2 <= FIRST <= LAST and STEP >= 1\n");
    return 2;
  }
  std::printf("n largest_prime direct_ns_per_element bluestein_ns_per_element chosen\n");
  for (long n = first; n <= last; n += step) {
    const auto length = static_cast<std::size_t>(n);
    const double direct = seconds_per_pair(make_real_fft(length, fft_method::direct));
    const double bluestein = seconds_per_pair(make_real_fft(length, fft_method::bluestein));
    std::printf("%ld %zu %.2f %.2f %s\n", n, largest_prime_factor(length), direct * 1e9 / n,
                bluestein * 1e9 / n,
                method_for_length(length) == fft_method::direct ? "direct" : "bluestein");
  }
  return 0;
}
