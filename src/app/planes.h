#pragma once

// The planes each kind of run allocates, in one table: run_bytes sums it for the memory check,
// and make_plane allocates only what it lists, at the sample size it lists, so the check and the
// allocations cannot drift apart. The input planes are allocated by the readers (the PGM pixels,
// the two PFM fields) once the check has passed; the rest through make_plane. The tables are
// constant, so every function here is safe from any thread.

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>

enum class run_kind {
  image8,     // a PGM with one-byte samples
  image16,    // a PGM with two-byte samples
  gradients,  // two PFM gradient fields
};

enum class plane_name {
  input_samples,   // the PGM raster; after the solve, the reconstruction's samples
  gx,              // horizontal gradients; in the image runs the reconstruction after the solve
  gy,              // vertical gradients; in the image runs the difference after the solve
  reconstruction,  // the gradient run's solver output, then shifted to minimum 0
  error_samples,   // the difference's samples
};

// The image runs form the float image (input minus its minimum) a row at a time, in this many
// row buffers per chunk of rows, instead of keeping a plane of it.
constexpr std::size_t image_row_buffers = 2;

struct plane_use {
  plane_name name;
  std::size_t sample_bytes;
};

// The planes of one kind of run, each width x height samples.
std::span<const plane_use> run_planes(run_kind kind);

struct run_shape {
  run_kind kind = run_kind::image8;
  int width = 0;
  int height = 0;
  int threads = 1;
  bool write_float = false;  // the image run also writes PFMs
};

// Bytes a run of this shape allocates: its planes, the solver's work memory and the small
// per-run extras. Saturates at SIZE_MAX instead of wrapping.
std::size_t run_bytes(const run_shape& shape);

// Whether such a run fits in the memory the process may use; asked before anything is allocated.
bool run_fits_in_memory(const run_shape& shape);

// Throws std::logic_error unless kind's table lists the plane with this sample size: a plane
// allocated outside the table would escape the memory check.
void check_plane(run_kind kind, plane_name name, std::size_t sample_bytes);

// A plane of n samples of per_sample T each, left uninitialised: every pass writes each element
// before reading it, and a page is not resident until its first write.
template <class T>
std::unique_ptr<T[]> make_plane(run_kind kind, plane_name name, std::size_t n,
                                std::size_t per_sample = 1) {
  check_plane(kind, name, sizeof(T) * per_sample);
  return std::make_unique_for_overwrite<T[]>(n * per_sample);
}
