#include "cluster/edge_rows.h"

#include "cluster/pieces.h"

namespace {

// Sends bytes from send to `to` while receiving as many from `from` into recv, in pieces;
// MPI_PROC_NULL on either side skips that side. Both sides of a pair agree on the byte count, so
// they agree on the pieces.
void swap_rows(MPI_Comm comm, const char* send, int to, char* recv, int from, std::size_t bytes) {
  constexpr int edge_tag = 20;
  for_each_piece(bytes, [&](std::size_t done, int n) {
    // MPI's signature wants a non-const send buffer; it is only read.
    MPI_Sendrecv(send == nullptr ? nullptr : const_cast<char*>(send) + done,
                 to == MPI_PROC_NULL ? 0 : n, MPI_BYTE, to, edge_tag,
                 recv == nullptr ? nullptr : recv + done, from == MPI_PROC_NULL ? 0 : n, MPI_BYTE,
                 from, edge_tag, comm, MPI_STATUS_IGNORE);
  });
}

}  // namespace

edge_rows_received exchange_edge_rows(MPI_Comm comm, line_range rows, std::ptrdiff_t height,
                                      const void* slab, std::size_t row_bytes, void* above,
                                      void* below, std::size_t slab_stride) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  edge_rows_received got;
  got.above = rows.count > 0 && rows.first > 0;
  got.below = rows.count > 0 && rows.first + rows.count < height;
  const char* first = static_cast<const char*>(slab);
  const char* last = rows.count > 0 ? first + static_cast<std::size_t>(rows.count - 1) *
                                                  (slab_stride == 0 ? row_bytes : slab_stride)
                                    : nullptr;
  const int up = got.above ? rank - 1 : MPI_PROC_NULL;
  const int down = got.below ? rank + 1 : MPI_PROC_NULL;
  // Downwards: each rank's last row to the rank below, which takes it as its row above.
  swap_rows(comm, last, down, static_cast<char*>(above), up, row_bytes);
  // Upwards: each rank's first row to the rank above, which takes it as its row below.
  swap_rows(comm, first, up, static_cast<char*>(below), down, row_bytes);
  return got;
}
