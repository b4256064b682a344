#include "cluster/slabs.h"

#include <fftw3-mpi.h>

#include <algorithm>

#include "cluster/host_plane.h"

std::ptrdiff_t even_block(std::ptrdiff_t n, int ranks) {
  const std::ptrdiff_t b = (n + ranks - 1) / ranks;
  return b + b % 2;
}

line_range block_of_rank(std::ptrdiff_t n, std::ptrdiff_t block, int rank) {
  // block * rank stays far inside ptrdiff_t: block <= n + 1 <= 2^31 and rank < 2^31.
  const std::ptrdiff_t first = std::min(n, block * rank);
  return {first, std::min(block, n - first)};
}

plane_split split_plane(MPI_Comm comm, std::ptrdiff_t width, std::ptrdiff_t height) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  plane_split s;
  s.width = width;
  s.height = height;
  s.row_block = even_block(height, ranks);
  s.column_block = even_block(width, ranks);

  const std::ptrdiff_t plane[2] = {height, width};
  const std::ptrdiff_t transposed[2] = {width, height};
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t first_row = 0;
  std::ptrdiff_t unused_columns = 0;
  std::ptrdiff_t unused_first_column = 0;
  const std::ptrdiff_t there =
      fftw_mpi_local_size_many_transposed(2, plane, 1, s.row_block, s.column_block, comm, &rows,
                                          &first_row, &unused_columns, &unused_first_column);
  // The transpose back is planned on the transposed dimensions, whose figure may differ.
  std::ptrdiff_t columns = 0;
  std::ptrdiff_t first_column = 0;
  std::ptrdiff_t unused_rows = 0;
  std::ptrdiff_t unused_first_row = 0;
  const std::ptrdiff_t back =
      fftw_mpi_local_size_many_transposed(2, transposed, 1, s.column_block, s.row_block, comm,
                                          &columns, &first_column, &unused_rows, &unused_first_row);
  // FFTW gives the start of an empty slab as 0; block_of_rank's n says more plainly "none".
  s.rows = rows == 0 ? line_range{height, 0} : line_range{first_row, rows};
  s.columns = columns == 0 ? line_range{width, 0} : line_range{first_column, columns};
  s.local_doubles = static_cast<std::size_t>(std::max<std::ptrdiff_t>({there, back, 1}));
  s.one_host = ranks_share_one_host(comm);
  return s;
}
