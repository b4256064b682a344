#pragma once

// The rows just outside a rank's slab. Forward differences down the columns need the first row
// of the next rank's slab, and the divergence's backward differences the last row of the rank
// before: each rank with rows gets both from its neighbours. Collective over comm; ranks with no
// rows call it too and take no part. Rows are dealt in rank order (slabs.h), so the row above a
// slab is always rank - 1's and the row below rank + 1's.

#include <mpi.h>

#include <cstddef>

#include "cluster/slabs.h"

struct edge_rows_received {
  bool above = false;  // the slab does not start at row 0: above holds row rows.first - 1
  bool below = false;  // the slab does not end at the last row: below holds row rows.first + count
};

// slab: this rank's rows.count rows of row_bytes, each slab_stride bytes after the last (row_bytes
// when 0); above and below: row_bytes each, written only where the result says so.
edge_rows_received exchange_edge_rows(MPI_Comm comm, line_range rows, std::ptrdiff_t height,
                                      const void* slab, std::size_t row_bytes, void* above,
                                      void* below, std::size_t slab_stride = 0);
