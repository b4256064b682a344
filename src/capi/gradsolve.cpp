#include "capi/gradsolve.h"

#include <fftw3.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "parallel/parallel_for.h"
#include "platform/cpus.h"
#include "platform/memory.h"
#include "solver/gradients.h"
#include "solver/solver.h"

namespace {

struct plane_size {
  std::size_t w;
  std::size_t h;
  std::size_t n;  // w * h: each side is below 2^31, so it cannot wrap
};

plane_size size_of(int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  return {w, h, w * h};
}

// A float is NaN or infinite exactly when its exponent bits are all ones. A test of the bits
// that never branches lets the scan vectorise.
bool all_finite(const float* p, std::size_t n) {
  constexpr std::uint32_t exponent = 0x7f800000u;
  std::uint32_t not_finite = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, p + i, sizeof bits);
    not_finite |= static_cast<std::uint32_t>((bits & exponent) == exponent);
  }
  return not_finite == 0;
}

std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

// Beyond this many pixels the byte counts below could wrap; such a field never fits anyway.
constexpr std::size_t most_pixels = SIZE_MAX / 64;

std::size_t solve_bytes(const plane_size& s, int threads) {
  return solver_work_bytes(static_cast<int>(s.w), static_cast<int>(s.h), threads);
}

// Reading the limits takes some fifteen small files under /proc and /sys, about 0.2 ms: more
// than 1 % of a solve that needs less than this (a million pixels or so), which is therefore
// attempted unchecked; where its memory is refused all the same, the status says so.
constexpr std::size_t unchecked_bytes = std::size_t{16} << 20;

// The command's size check: what may become resident against the control groups' headroom and
// the machine's memory, and with the workers' stacks against the address-space limits.
bool fits_in_memory(const plane_size& s, int threads) {
  if (s.n > most_pixels) return false;
  const std::size_t bytes = solve_bytes(s, threads);
  if (bytes < unchecked_bytes) return true;
  const memory_headroom room = usable_memory();
  return bytes <= room.resident &&
         add_saturating(bytes, worker_address_space_bytes(threads)) <= room.address_space;
}

// FFTW's own lock serialises our planning with anyone else's in the process. Set when the
// library is loaded, before any thread of ours plans, so that no planning of the process's can
// be under way unlocked while ours starts.
const bool planner_locked = (fftw_make_planner_thread_safe(), true);

// The one place that calls the solver, which reads gx and gy and writes only out.
void solve(const plane_size& s, const float* gx, const float* gy, float* out, int threads) {
  reconstruct_from_gradients(static_cast<int>(s.w), static_cast<int>(s.h), gx, gy, out, threads);
}

}  // namespace

extern "C" {

const char* gs_status_text(gs_status status) {
  // A C caller may pass any int: compare it as one.
  switch (static_cast<int>(status)) {
    case GS_OK:
      return "success";
    case GS_INVALID_SIZE:
      return "invalid size: width and height must be at least 1";
    case GS_NULL_POINTER:
      return "a plane or result pointer is NULL";
    case GS_INVALID_THREADS:
      return "invalid thread count: give a whole number from 0 to 1024";
    case GS_NOT_FINITE:
      return "an input value is not finite (NaN or infinity)";
    case GS_OVERFLOW:
      return "the gradients are too large: the reconstruction overflows single precision";
    case GS_TOO_LARGE:
      return "too large: the solve needs more memory than the process may use";
    case GS_NO_MEMORY:
      return "not enough memory";
    case GS_INTERNAL_ERROR:
      return "internal error in libgradsolve";
  }
  return "unknown status";
}

const char* gs_version(void) { return GRADSOLVE_VERSION; }

gs_status gs_reconstruct(const float* gx, const float* gy, int width, int height, int threads,
                         float* out) {
  if (gx == nullptr || gy == nullptr || out == nullptr) return GS_NULL_POINTER;
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  if (threads < 0 || threads > max_threads) return GS_INVALID_THREADS;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    const plane_size s = size_of(width, height);
    if (!fits_in_memory(s, workers)) return GS_TOO_LARGE;
    if (!all_finite(gx, s.n) || !all_finite(gy, s.n)) return GS_NOT_FINITE;
    solve(s, gx, gy, out, workers);
    return all_finite(out, s.n) ? GS_OK : GS_OVERFLOW;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

gs_status gs_gradients(const float* image, int width, int height, float* gx, float* gy) {
  if (image == nullptr || gx == nullptr || gy == nullptr) return GS_NULL_POINTER;
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  const plane_size s = size_of(width, height);
  if (!all_finite(image, s.n)) return GS_NOT_FINITE;
  for (std::size_t k = 0; k < s.h; ++k) {
    const float* row = image + k * s.w;
    horizontal_differences(row, gx + k * s.w, s.w);
    if (k + 1 < s.h) {
      vertical_differences(row, row + s.w, gy + k * s.w, s.w);
    } else {
      std::memset(gy + k * s.w, 0, s.w * sizeof(float));
    }
  }
  return GS_OK;
}

gs_status gs_integrability_residual(const float* f, const float* gx, const float* gy, int width,
                                    int height, double* residual) {
  if (f == nullptr || gx == nullptr || gy == nullptr || residual == nullptr) {
    return GS_NULL_POINTER;
  }
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  const plane_size s = size_of(width, height);
  if (!all_finite(f, s.n) || !all_finite(gx, s.n) || !all_finite(gy, s.n)) return GS_NOT_FINITE;
  *residual = integrability_residual(f, gx, gy, s.w, s.h);
  return GS_OK;
}

}  // extern "C"
