#pragma once

// The outputs of both programs (GradSolve and GradSolve-mpi), declared once: each file's name
// in the working directory (what the report prints and what users' scripts look for), its
// encoding, the plane of the round trip it holds, its "Writing" line, in the order the files are
// reported and renamed into place. The workspace counts the PFMs' row lists from it, the writers
// (in memory, streamed out of core, every rank's rows in GradSolve-mpi) make each file from the
// plane it names, the report announces each by its role.
//
// Constant data and pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/report.h"

enum class output_encoding {
  pgm,  // a binary PGM of the run's sample size (pgm_maxval_for in netpbm/samples.h)
  pfm,  // a one-channel PFM in the machine's byte order, rows bottom-up
};

// The planes an output is made from.
enum class output_plane {
  samples,         // the reconstruction's samples (the image run)
  error_samples,   // the difference's samples (the image run)
  reconstruction,  // the reconstruction's floats, shifted to minimum 0
  difference,      // the difference's floats (the image run)
};

struct output_file {
  const char* name;
  output_encoding encoding;
  output_plane plane;
  output_role role;
};

// The image run's files: the two PGMs, and with --float the two PFMs after them.
inline constexpr output_file image_outputs[] = {
    {"Reconstructed.pgm", output_encoding::pgm, output_plane::samples, output_role::reconstruction},
    {"Error.pgm", output_encoding::pgm, output_plane::error_samples, output_role::error},
    {"Reconstructed.pfm", output_encoding::pfm, output_plane::reconstruction,
     output_role::reconstruction},
    {"Error.pfm", output_encoding::pfm, output_plane::difference, output_role::error},
};
// The image run's files without --float.
inline constexpr std::size_t image_pgm_outputs = 2;

// The gradient run's one file.
inline constexpr output_file field_outputs[] = {
    {"Reconstructed.pfm", output_encoding::pfm, output_plane::reconstruction,
     output_role::reconstruction},
};

// The clone run's one file: the target with the region solved in, in the target's sample size.
inline constexpr const char* cloned_pgm = "Cloned.pgm";

// A run's files, in order.
inline std::span<const output_file> run_outputs(bool gradients, bool write_float) {
  if (gradients) return field_outputs;
  return std::span<const output_file>(image_outputs)
      .first(write_float ? std::size(image_outputs) : image_pgm_outputs);
}

// Of those, the PFMs: each is written from a row list of its own.
inline std::size_t pfm_outputs(std::span<const output_file> files) {
  std::size_t n = 0;
  for (const output_file& f : files) n += f.encoding == output_encoding::pfm ? 1 : 0;
  return n;
}

// Where a run's planes lie for its writers: rows of samples packed (sample bytes x W a row) and
// the float planes' rows float_stride floats apart; a plane the run has not is null.
struct output_planes {
  const std::uint8_t* samples = nullptr;
  const std::uint8_t* error_samples = nullptr;
  const float* reconstruction = nullptr;
  const float* difference = nullptr;
  std::size_t float_stride = 0;
};

inline const void* plane_of(const output_planes& planes, output_plane p) {
  switch (p) {
    case output_plane::samples:
      return planes.samples;
    case output_plane::error_samples:
      return planes.error_samples;
    case output_plane::reconstruction:
      return planes.reconstruction;
    case output_plane::difference:
      return planes.difference;
  }
  return nullptr;
}
