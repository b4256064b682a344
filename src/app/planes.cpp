#include "app/planes.h"

#include <cstdint>

#include "netpbm/pfm.h"
#include "parallel/parallel_for.h"
#include "platform/memory.h"
#include "solver/solver.h"

namespace {

// The image runs keep every plane to the end. The reconstruction takes gx's storage and the
// difference gy's, which the solver no longer reads once it has formed the divergence; the
// reconstruction's samples take the input's storage.
constexpr plane_use image8_planes[] = {
    {plane_name::input_samples, 1},
    {plane_name::gx, 4},
    {plane_name::gy, 4},
    {plane_name::error_samples, 1},
};
constexpr plane_use image16_planes[] = {
    {plane_name::input_samples, 2},
    {plane_name::gx, 4},
    {plane_name::gy, 4},
    {plane_name::error_samples, 2},
};
constexpr plane_use gradient_planes[] = {
    {plane_name::gx, 4},
    {plane_name::gy, 4},
    {plane_name::reconstruction, 4},
};

std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

}  // namespace

std::span<const plane_use> run_planes(run_kind kind) {
  switch (kind) {
    case run_kind::image8:
      return image8_planes;
    case run_kind::image16:
      return image16_planes;
    case run_kind::gradients:
      return gradient_planes;
  }
  return {};
}

std::size_t run_bytes(const run_shape& s) {
  const std::size_t n = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
  std::size_t per_pixel = 0;
  for (const plane_use& p : run_planes(s.kind)) per_pixel += p.sample_bytes;
  if (per_pixel != 0 && n > SIZE_MAX / per_pixel) return SIZE_MAX;
  std::size_t bytes = n * per_pixel;
  bytes = add_saturating(bytes, solver_work_bytes(s.width, s.height, s.threads));
  if (s.kind != run_kind::gradients) {
    const std::size_t row_chunks = chunk_count(s.threads, static_cast<std::size_t>(s.height));
    bytes = add_saturating(
        bytes, row_chunks * image_row_buffers * static_cast<std::size_t>(s.width) * sizeof(float));
  }
  // The minimum scans keep one float a chunk.
  bytes = add_saturating(bytes, chunk_count(s.threads, n) * sizeof(float));
  // A PFM goes out as a list of its rows; the files are written one at a time.
  if (s.write_float || s.kind == run_kind::gradients) {
    bytes = add_saturating(bytes, pfm_write_bytes(s.height));
  }
  return bytes;
}

bool run_fits_in_memory(const run_shape& s) {
  if (s.width < 1 || s.height < 1) return false;
  const std::size_t bytes = run_bytes(s);
  const memory_headroom room = usable_memory();
  return bytes <= room.resident &&
         add_saturating(bytes, worker_address_space_bytes(s.threads)) <= room.address_space;
}

void check_plane(run_kind kind, plane_name name, std::size_t sample_bytes) {
  for (const plane_use& p : run_planes(kind)) {
    if (p.name == name && p.sample_bytes == sample_bytes) return;
  }
  throw std::logic_error("a plane the run's memory table does not list");
}
