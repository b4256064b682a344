#pragma once

// Cache-line aligned double buffers for the solver's work memory. FFTW runs a plan made on one
// array on another only if both have the same alignment (fftw_alignment_of), so every buffer
// and every piece carved out of one starts on a 64-byte boundary.

#include <cstddef>
#include <memory>
#include <new>

// 64 bytes: a cache line, and enough for any of FFTW's SIMD code paths.
inline constexpr std::align_val_t buffer_alignment{64};
inline constexpr std::size_t doubles_per_line = 8;

struct aligned_deleter {
  void operator()(double* p) const { ::operator delete[](p, buffer_alignment); }
};
using double_buffer = std::unique_ptr<double[], aligned_deleter>;

// Uninitialised on purpose: every element is written before it is read, and pages not yet
// written stay out of the resident set. Throws std::bad_alloc.
inline double_buffer allocate_doubles(std::size_t count) {
  return double_buffer(
      static_cast<double*>(::operator new[](count * sizeof(double), buffer_alignment)));
}

inline std::size_t round_to_line(std::size_t count) {
  return (count + doubles_per_line - 1) / doubles_per_line * doubles_per_line;
}
