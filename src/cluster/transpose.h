#pragma once

// FFTW-MPI's transposes of a plane of doubles between its row slabs and its column slabs
// (slabs.h): after rows_to_columns each rank holds whole columns, each contiguous (column j of its
// block at j * height, element k at + k), and columns_to_rows brings them back as rows. Data are
// moved, never computed on: the values arrive bit for bit.
//
// Plans are made with FFTW_ESTIMATE, so no timing chooses how the data move and planning never
// touches the arrays. Making and destroying a plan goes through FFTW's planner, which
// cluster_session makes thread-safe, so it may run beside other threads' FFTW planning. Making,
// running and destroying a plan are collective over the plan's communicator: every rank does
// each, in the same order, from the thread that made the session.

#include <fftw3-mpi.h>

#include <cstddef>

#include "cluster/slabs.h"
#include "solver/real_fft.h"

// Owns a transpose plan; destroying it is collective too.
using transpose_plan = plan_ptr;

// Plans the move from in, this rank's rows.count x width slab, to out, its columns.count x height
// slab; in == out transposes in place, which needs no second plane. Each array holds
// split.local_doubles doubles (more than either slab when FFTW needs room to work in). out's
// contents beyond its slab, and in's when in != out, are undefined afterwards. Null on every
// rank when FFTW makes no plan on some rank.
transpose_plan plan_rows_to_columns(MPI_Comm comm, const plane_split& split, double* in,
                                    double* out);

// The move back, from the columns.count x height slab in to the rows.count x width slab out.
transpose_plan plan_columns_to_rows(MPI_Comm comm, const plane_split& split, double* in,
                                    double* out);

// Runs a plan on the arrays it was made for.
void transpose(const transpose_plan& plan);

// FFTW-MPI mallocs the buffer of an in-place transpose (a block of rows by a block of columns)
// inside every transpose it runs and frees it after; glibc maps a buffer that large afresh each
// time, whose every 4 KiB page the kernel then faults in and clears. While one of these lives,
// glibc takes large blocks from its heap instead of mapping them, and keeps what is freed there:
// a first block of `doubles` is made, advised onto huge pages, first touched by threads workers
// and freed, so that each transpose's buffer is made of those pages, already there, and so is
// the next's. Ending it gives the heap's free pages back to the system and restores glibc's
// defaults (M_MMAP_MAX, M_TRIM_THRESHOLD; the threshold then stays fixed at its default rather
// than adapting). Process-wide: only while no other thread allocates large blocks (the workers
// of a solve between two transposes allocate none). Nothing changes when the block cannot be
// made but speed.
struct transpose_buffer_reuse {
  transpose_buffer_reuse(std::size_t doubles, int threads);
  ~transpose_buffer_reuse();
  transpose_buffer_reuse(const transpose_buffer_reuse&) = delete;
  transpose_buffer_reuse& operator=(const transpose_buffer_reuse&) = delete;
};

// Runs a plan on other arrays of the same sizes, each aligned as the planned ones were
// (fftw_alignment_of), in place exactly when the plan was.
void transpose(const transpose_plan& plan, double* in, double* out);
