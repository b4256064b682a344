#pragma once

// The table of what one rank of the MPI program holds (roundtrip/workspace.h): its slab of the
// input, its part of the work plane (FFTW-MPI's local size, which also holds its columns after the
// transpose), the rows just outside its slab, its outputs' rows, its workers' scratch, the
// solver's plan and FFTW-MPI's transpose buffer, and on rank 0 a raster read from a stream or
// parsed from text before it is dealt. Each rank weighs its own table against its own limits
// before anything is read, and allocates from it. Pure functions of their arguments.
//
// Per pixel of its slab a rank holds the image run's ten bytes of GradSolve's (the samples, the
// double plane that later holds both float planes, the error samples; twelve for two-byte
// samples) and the gradient run's sixteen (both fields and the plane), so that its memory falls
// as 1 / P; FFTW-MPI's buffer adds a block of rows by a block of columns, 1 / P of the plane,
// while the transposes run. The error samples are made only once the solve is over, and the
// image run's samples may be let go of before the transposes (image_samples_may_be_read_twice):
// the buffer's row counts only what it needs beyond the room of what is not held beside it.

#include <cstddef>

#include "cluster/slabs.h"
#include "roundtrip/workspace.h"

namespace buffer_name {
// The rows just outside the rank's slab, from its neighbours.
inline constexpr buffer_tag edge_rows{"edge rows"};
// Rank 0: a raster read from a stream or parsed (P2), before it is dealt.
inline constexpr buffer_tag whole_raster{"whole raster"};
// A byte a stretch of a row of the rank's slab (image_zero_stretches): whether all its
// differences are zero, found by the compare pass's workers, so that the ordered sum steps over
// those stretches.
inline constexpr buffer_tag zero_stretches{"zero stretches"};
// FFTW-MPI's own buffer for an in-place transpose, made in its plan.
inline constexpr buffer_tag transpose_buffer{"transpose buffer"};
// On one host, the rank's part of the window its columns move through (mpi_app/slab_solve.h).
inline constexpr buffer_tag column_window{"column window"};
}  // namespace buffer_name

// Threads a rank runs at once: its workers and the sums' thread beside the writes.
constexpr int rank_threads(int threads) { return threads + 1; }

// Floats of each row worker's own scratch in the image run: a row of the float image and the one
// below it (roundtrip/stages.h's image_values).
std::size_t image_source_floats(std::size_t width);

// Whether the image run may let go of its samples (and the rows beside its slab) once the
// divergence is formed and read its rows again after the solve, the same on every rank: only a
// binary raster in a regular file can be read again (by_offset), where a stream or a plain
// raster, which rank 0 reads whole and deals, is kept; and only on more than one rank, where the
// transposes' buffer of the cross-host path (which the table counts on one host too, should the
// window not be made) takes the samples' room. The run reads twice only where its table with the
// samples kept does not fit (mpi_app/image_run.cpp): a second read costs a pass over the file.
bool image_samples_may_be_read_twice(int ranks, bool by_offset);

// Floats a mark of zero_stretches covers, and marks for a slab row of width pixels. 256 floats:
// a kilobyte of differences a byte, a table of a thousandth of the slab's plane.
inline constexpr std::size_t zero_stretch = 256;
constexpr std::size_t zero_stretches_per_row(std::size_t width) {
  return (width + zero_stretch - 1) / zero_stretch;
}

// The image run's table. whole_raster: this rank (rank 0) reads the raster whole from a stream
// or a plain file and deals it. read_twice: the samples let go of during the solve.
workspace image_rank_workspace(const plane_split& split, int ranks, int threads, int sample_bytes,
                               bool whole_raster, bool read_twice);

// Floats of the gradient run's edge rows: gy's row above the slab and then the reconstruction's
// row below it, received from the neighbours (with the row on the other side, unused).
std::size_t field_edge_floats(std::size_t width);

// The gradient run's table. whole_field: this rank (rank 0) reads a field whole from a stream and
// deals it, one field at a time.
workspace field_rank_workspace(const plane_split& split, int ranks, int threads, bool whole_field);
