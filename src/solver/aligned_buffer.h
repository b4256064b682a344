#pragma once

// Cache-line aligned double buffers for the solver's work memory. FFTW runs a plan made on one
// array on another only if both have the same alignment (fftw_alignment_of), so every buffer
// and every piece carved out of one starts on a 64-byte boundary.
//
// allocate_doubles gives a buffer that owns its memory and frees it on destruction; it throws
// std::bad_alloc when the memory is refused and leaves nothing allocated. Every function here
// may run on several threads at once.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

// 64 bytes: a cache line, and enough for any of FFTW's SIMD code paths.
inline constexpr std::align_val_t buffer_alignment{64};
inline constexpr std::size_t doubles_per_line = 8;

struct aligned_deleter {
  void operator()(double* p) const { ::operator delete[](p, buffer_alignment); }
};
using double_buffer = std::unique_ptr<double[], aligned_deleter>;

// Buffers from this size on are asked to be backed by transparent huge pages: their first
// touch then costs one fault per 2 MiB instead of one per 4 KiB, a tenth of the time it takes to
// fill a W x H plane. Every such buffer is written whole, so the resident set grows by no more
// than the partly used huge pages at its two ends.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
inline constexpr std::size_t huge_page_threshold = 4 * huge_page_bytes;

// The huge page advice is only advice: where the kernel declines it, nothing changes but speed,
// so its result is deliberately not acted on.
inline void advise_huge_pages(void* p, std::size_t bytes) {
  if (bytes < huge_page_threshold) return;
  // The advice applies to whole huge pages: from the first boundary inside the buffer.
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(p) % huge_page_bytes;
  const std::size_t skip = misalignment == 0 ? 0 : huge_page_bytes - misalignment;
  const std::size_t length = (bytes - skip) / huge_page_bytes * huge_page_bytes;
  static_cast<void>(madvise(static_cast<char*>(p) + skip, length, MADV_HUGEPAGE));
}

// Uninitialised on purpose: every element is written before it is read, and pages not yet
// written stay out of the resident set. Throws std::bad_alloc, also for a count whose byte size
// would not fit in a size_t.
// Never of size zero, so that every buffer is a distinct valid array.
inline double_buffer allocate_doubles(std::size_t count) {
  count = count == 0 ? 1 : count;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
  void* p = ::operator new[](count * sizeof(double), buffer_alignment);
  advise_huge_pages(p, count * sizeof(double));
  return double_buffer(static_cast<double*>(p));
}

inline std::size_t round_to_line(std::size_t count) {
  return (count + doubles_per_line - 1) / doubles_per_line * doubles_per_line;
}

// count doubles rounded up to an odd number of cache lines. Pieces of work memory that lie this
// far apart do not map to the same cache sets, as pieces a power of two apart do: a block of
// columns 4096 long, written a row at a time, at a power-of-two stride takes a fifth longer to
// gather.
inline std::size_t separate_lines(std::size_t count) {
  return round_to_line(count) | doubles_per_line;
}
