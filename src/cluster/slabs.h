#pragma once

// The split of an H x W plane (row-major, element [k][l] at k * W + l) into row slabs over the
// ranks of a communicator, and of its W x H transpose, whose rows are the plane's columns.
//
// The split is FFTW-MPI's block distribution, so that its transposes (transpose.h) move the data
// between exactly these slabs: n lines dealt in blocks of b lines go b to each of the first
// ranks in rank order, the rest to the next rank, none to the ranks after it. The block size is
// chosen here and given to FFTW: ceil(n / ranks) rounded up to an even number. Even, because the
// solver transforms rows 2p and 2p + 1 together, and columns 2q and 2q + 1: every slab starts on
// an even line, so a pair never straddles two ranks; only the last slab can end on an odd count.
// The smallest block that still covers n lines on the given ranks keeps the slabs as even as
// FFTW's uniform blocks allow. Ranks beyond the data get no lines: with more ranks than line
// pairs, or a one-row plane, whose only row is rank 0's.
//
// Everything here is pure arithmetic except split_plane, which asks FFTW (a collective call).

#include <mpi.h>

#include <cstddef>

// Lines [first, first + count) of a plane or of its transpose.
struct line_range {
  std::ptrdiff_t first = 0;
  std::ptrdiff_t count = 0;
};

// ceil(n / ranks) rounded up to even: 2 for n = 1. n >= 1, ranks >= 1.
std::ptrdiff_t even_block(std::ptrdiff_t n, int ranks);

// The lines rank gets when n lines are dealt in blocks of block (FFTW-MPI's rule). A rank with
// no lines gets first = n, count = 0.
line_range block_of_rank(std::ptrdiff_t n, std::ptrdiff_t block, int rank);

struct plane_split {
  std::ptrdiff_t width = 0;
  std::ptrdiff_t height = 0;
  std::ptrdiff_t row_block = 0;     // even_block(height, ranks)
  std::ptrdiff_t column_block = 0;  // even_block(width, ranks)
  line_range rows;                  // this rank's rows of the plane: a rows.count x width slab
  line_range columns;               // this rank's columns: a columns.count x height slab of the
                                    // transpose, column j of the block at j * height
  // Doubles this rank allocates for one buffer that holds its slab in either layout and that
  // both transposes may run in place on: FFTW's own figure, at least 1.
  std::size_t local_doubles = 0;
  // Every rank of the communicator runs on one host (host_plane.h's ranks_share_one_host), where
  // the ranks can share the plane instead of transposing it. True on one rank.
  bool one_host = true;
};

// This rank's part of a width x height plane, from FFTW-MPI's local sizes:
// fftw_mpi_local_size_many_transposed with the blocks above, once for the plane and once for its
// transpose, each call's untransposed side taken. (Its transposed side is not what the transpose
// does when all columns fit in one block: it then reports every column on every rank that has
// rows, where the transpose leaves them all on rank 0.) Collective over comm; every rank passes
// the same sizes, width, height >= 1. The result equals block_of_rank's on both sides; one_host
// is the same on every rank.
plane_split split_plane(MPI_Comm comm, std::ptrdiff_t width, std::ptrdiff_t height);
