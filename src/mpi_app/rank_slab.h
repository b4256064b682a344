#pragma once

// The stages of the image round trip (roundtrip/image_stages.h) over one rank's slab of one
// plane of samples, shared by GradSolve-mpi's image runs: the PGM run (mpi_app/image_run.cpp),
// which reads its rows at their offset or has them dealt and writes its outputs' rows into the
// shared files, and the coded run (mpi_app/coded_run.cpp), which has one channel's rows in the
// slab at a time and gathers the outputs' rows on rank 0. Each run's store holds a rank_slab and
// adds its own reading and its own outputs; what lies between (the edge rows, the minimum, the
// solve, the compare pass and the ordered sum) is written here once.
//
// Sizes: the slab's rows of the split (cluster/slabs.h) of a width x height plane, 1 <= width,
// height; samples of sample_bytes (1 or 2). Memory: the buffers below, allocated by the run from
// its table (mpi_app/rank_workspace.h) under the names given beside them; nothing of these
// functions' own. What is modified: the buffers each function names below, nothing else. None
// refuses: the run's refusals (a read, an allocation, the solver's plans) come before or between
// these calls. Collective over comm, every rank calling each function in the same order, as
// mpi_app/slab_solve.h says; each runs threads workers and returns once they have ended.

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "cluster/slabs.h"
#include "mpi_app/slab_solve.h"
#include "roundtrip/image_stages.h"
#include "roundtrip/workspace.h"

struct rank_slab {
  MPI_Comm comm = MPI_COMM_NULL;
  int threads = 1;
  plane_split split;
  std::size_t width = 0;
  std::size_t height = 0;
  int sample_bytes = 1;
  std::unique_ptr<std::uint8_t[]> samples;     // input_samples: the slab's rows
  std::unique_ptr<std::uint8_t[]> edges;       // edge_rows: the row above, then the row below
  std::unique_ptr<std::uint8_t[]> errors;      // error_samples
  std::unique_ptr<std::uint8_t[]> zero_marks;  // zero_stretches: 1 where a stretch is all zero
  std::unique_ptr<float[]> minima;             // chunk_minima
  double_buffer plane;                         // work_plane
  slab_solver solver;                          // made by the run before solve_rank_slab

  std::size_t rows() const { return static_cast<std::size_t>(split.rows.count); }
  std::size_t row_bytes() const { return width * static_cast<std::size_t>(sample_bytes); }
};

// The rows just outside the slab, from the neighbours, into edges.
void exchange_rank_slab_edges(rank_slab& s);

// The input's minimum over every rank's samples, by the running-minimum rule from
// input_minimum_start, combined in rank order; the same on every rank. Uses minima.
float rank_slab_input_minimum(rank_slab& s);

// The solve from the slab's divergence (image_divergence_source over samples and edges);
// rows_formed as mpi_app/slab_solve.h's solve_slab calls it. The solver is destroyed after it,
// collectively. Fills plane (the reconstruction in its first float plane) and uses minima.
// Returns the reconstruction's minimum over the plane.
float solve_rank_slab(rank_slab& s, float input_minimum,
                      const std::function<void()>& rows_formed = {});

// shift_and_compare over the slab's rows into the plane's two float planes and errors, each
// row's stretches of all-zero differences marked in zero_marks.
void compare_rank_slab(rank_slab& s, const image_minima& m);

// Each zero_stretch-float stretch of a row of width differences marked in marks (a byte a
// stretch): 1 where every difference is zero (either sign), else 0. Any thread.
void mark_zero_stretches(const float* row, std::size_t width, std::uint8_t* marks);

// Whether a stretch of zero differences leaves partial as it is (every partial but a NaN or -0),
// so that the sum may step over it.
bool zero_stretches_keep(float partial);

// The squared-error sum continued from partial over one row of width differences by fold, from
// stretch to stretch, stepping over the marked ones where they leave the partial as it is; to
// the bit what folding the whole row gives. Any thread.
float sum_row(const squared_error_fold& fold, const float* row, std::size_t width,
              const std::uint8_t* marks, float partial);

// The squared-error sum over every rank's differences, continued from rank to rank over comm
// (which may be a duplicate of s.comm run beside other traffic) by fold in index order, stepping
// over the marked stretches, to the bit; the same on every rank.
float rank_slab_squared_error_sum(MPI_Comm comm, const rank_slab& s,
                                  const squared_error_fold& fold);
