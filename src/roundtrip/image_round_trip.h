#pragma once

// The image round trip in memory, as the command computes it, for the entry points that hold
// the whole image (the command's in-memory run, libgradsolve's round trips and so the Python
// module): the stages of roundtrip/image_stages.h over the whole plane (out of core and
// GradSolve-mpi run them over their own stores, outofcore/image_out_of_core.cpp and
// mpi_app/image_run.cpp), from a greyscale raster to the reconstruction's and the difference's
// samples, their float planes and the mean square error, over the caller's buffers. No printing,
// no files: the caller reads and writes, and hooks at the stage boundaries let it say what the
// report says, or start a file's write as soon as its data is final.
//
//   1. the input minimum: the smallest sample, by the running-minimum rule (roundtrip/stages.h)
//      from input_minimum_start;
//   2. the solve: each row's divergence formed from the samples (the float image value
//      round_to_float(sample - input minimum), its forward differences rounded to float, their
//      backward differences as solver/gradients.h's divergence_row stores them) straight into
//      the work plane, less size.screen times the image's row when screened, the solver's
//      passes, and the reconstruction narrowed to float in place (roundtrip/plane_solve.h);
//   3. the pass: the reconstruction shifted to minimum 0, its samples written over the input's,
//      the difference (image value less shifted value) into the plane beside it and its samples
//      into error_samples (shift_and_compare);
//   4. the squared-error sum, one float sum in index order, run behind the pass on a thread of
//      its own when threads > 1, and the mean square error.
// The bits of every output are the same for every thread count.
//
// Sizes: 1 <= width, height <= INT_MAX, sample_bytes 1 or 2 (netpbm/samples.h). Memory: exactly
// what image_round_trip_workspace lists: the caller's raster, error samples and W x H double
// plane (10 bytes a pixel for one-byte samples, 12 for two), and the driver's own scratch of a
// few rows per thread, the solver's plan and a few floats per chunk, which the call allocates
// from the caller's table and releases before it returns. The plane holds both float planes
// afterwards, row k of the reconstruction at first_float_plane(plane, width).row(k) and of the
// difference at second_float_plane(plane, width).row(k): the --float outputs cost nothing more.
//
// Threads: threads workers, 1 to max_threads (parallel/parallel_for.h); with more than one, the
// sum runs on one more thread beside them (image_round_trip_threads counts it). minimum,
// solving, solved, outputs_final and stages.begin run on the calling thread; stages.advance runs
// on the workers, several at once (roundtrip/stage_hooks.h). Calls on different buffers may run
// at once.
//
// Failures: std::bad_alloc when memory or a plan is refused (before the plane is written);
// std::logic_error when the table lacks the driver's rows. What a hook throws leaves the call
// once its own threads have ended.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "roundtrip/plane_solve.h"
#include "roundtrip/stage_hooks.h"
#include "roundtrip/workspace.h"

struct image_round_trip_size {
  int width = 0;
  int height = 0;
  int sample_bytes = 1;
  int threads = 1;
  // lambda >= 0 of the screened solve, whose data term is the float image itself: each row's
  // right-hand side the divergence less lambda times the image's row, every coefficient
  // divided by (eigenvalue - lambda) (solver/passes.h), as editing/poisson.h's
  // reconstruct_screened with the image as data. 0 is the Poisson round trip, to the bit.
  double screen = 0.0;
};

// The run's table: the caller's input_samples, error_samples (uint8, W x H x sample_bytes each)
// and work_plane (double, W x H), and the driver's own rows. Sizes below 1 x 1 give counts of 0;
// counts never wrap.
workspace image_round_trip_workspace(const image_round_trip_size& size);

// Threads a call runs at once, the caller's own among them: for the address-space check.
int image_round_trip_threads(int threads);

struct image_round_trip_buffers {
  std::uint8_t* samples = nullptr;        // in: the input raster; out: the reconstruction's
  std::uint8_t* error_samples = nullptr;  // out: the difference's samples
  double* plane = nullptr;                // work plane, uninitialised; out: both float planes
};

struct image_round_trip_hooks {
  std::function<void(float input_minimum)> minimum;  // the input minimum, before the solve
  std::function<void()> solving;                     // just before the solve
  std::function<void()> solved;                      // the solve done, before the pass
  // Every sample and float of the outputs is final; the squared-error sum may still be running.
  std::function<void()> outputs_final;
  // The solve's passes and the comparing pass, as they go.
  stage_hooks stages;
};

struct image_round_trip_result {
  float input_minimum = 0.0f;
  float reconstruction_minimum = 0.0f;
  float mean_square_error = 0.0f;
};

// The round trip over buffers, with its scratch from table (image_round_trip_workspace's rows,
// to which a caller may have added its own).
image_round_trip_result run_image_round_trip(const image_round_trip_size& size,
                                             const workspace& table,
                                             const image_round_trip_buffers& buffers,
                                             const image_round_trip_hooks& hooks = {});

// The minimum of count samples from start by the running-minimum rule, split over threads in
// chunk_count(threads, count) chunks, minima[c] chunk c's (one float a chunk), joined in index
// order: every image store's input minimum, over its rows or a slab of them.
float samples_minimum(int threads, const std::uint8_t* samples, int sample_bytes, std::size_t count,
                      float start, float* minima);

// The divergence's rows of an image whose sample row k lies at sample_row(k) (a rank's slab and
// the rows just outside it, in the MPI program): the source the round trip's solve forms them
// with, the float image's values (image_values) and their differences (solver/gradients.h) in
// the worker's 2 x width extra floats. sample_row is called for the rows the chunks need: their
// own and the ones just above and below.
// With screen > 0 the source carries the screened solve's data term, the image's own rows.
divergence_source image_divergence_source(
    const std::function<const std::uint8_t*(std::size_t k)>& sample_row, int sample_bytes,
    float input_minimum, std::size_t width, std::size_t height, double screen = 0.0);
