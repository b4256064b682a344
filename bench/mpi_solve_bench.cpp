// The distributed solve's data movement, two designs side by side on the ranks it is started on,
// all on one host (scripts/bench-mpi runs it on 2, 4 and 8):
//   transposes  GradSolve-mpi's across hosts: each rank's rows transformed, FFTW-MPI's in-place
//               transpose to whole columns, the columns solved, the transpose back, the rows
//               transformed back;
//   shared      the plane in one MPI-3 shared window of the host, each rank's rows in its part:
//               the rows transformed, a barrier, each rank's block of columns solved where they
//               lie (as GradSolve's threads do), a barrier, the rows transformed back. No data
//               moves, but only ranks that share a host's memory can take part, and where the
//               kernel gives shared memory no huge pages its 4 KiB pages cost more than the
//               copies GradSolve-mpi's own one-host design makes (mpi_app/slab_solve.h: the
//               columns through a small window a piece at a time; see doc/performance.md).
// Both run the solver's passes (solver/passes.h) on the same rows, and their results are
// compared bit for bit. Each figure is the slowest rank's time, the best of the repetitions.
//
//   mpi_solve_bench [WIDTH HEIGHT [REPETITIONS]]   (default 8192 8192 3)

#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "cluster/session.h"
#include "cluster/slabs.h"
#include "cluster/transpose.h"
#include "mpi_timing.h"
#include "solver/aligned_buffer.h"
#include "solver/passes.h"

namespace {

// A divergence-like row: values of both signs, the same on every design.
void fill_rows(double* rows, std::size_t first, std::size_t count, std::size_t w) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t x = (first + i) * 0x9e3779b97f4a7c15ULL;
    for (std::size_t l = 0; l < w; ++l) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      rows[i * w + l] = static_cast<double>(static_cast<std::int64_t>(x % 2001) - 1000) / 7.0;
    }
  }
}

constexpr std::size_t block_columns = 16;

}  // namespace

int main(int argc, char** argv) {
  cluster_session session(&argc, &argv);
  const std::ptrdiff_t width = argc > 2 ? std::atol(argv[1]) : 8192;
  const std::ptrdiff_t height = argc > 2 ? std::atol(argv[2]) : 8192;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
  MPI_Comm comm = session.comm;
  MPI_Comm host = MPI_COMM_NULL;
  MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &host);
  int host_ranks = 0;
  MPI_Comm_size(host, &host_ranks);
  if (width < 1 || height < 1 || repetitions < 1 || host_ranks != session.ranks) {
    if (session.rank == 0) {
      std::printf("usage: mpi_solve_bench [WIDTH HEIGHT [REPETITIONS]], every rank on one host\n");
    }
    return 2;
  }
  const plane_split split = split_plane(comm, width, height);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const auto first = static_cast<std::size_t>(split.rows.first);
  const auto rows = static_cast<std::size_t>(split.rows.count);
  const solve_plan plan = make_solve_plan(static_cast<int>(width), static_cast<int>(height));
  const int iw = static_cast<int>(width);
  const int ih = static_cast<int>(height);
  const double_buffer row_scratch = allocate_doubles(row_scratch_doubles(iw, ih));
  const double_buffer column_scratch =
      allocate_doubles(std::max<std::size_t>(column_scratch_doubles(iw, ih), 1));
  double* const cs = h == 1 ? nullptr : column_scratch.get();
  std::vector<float> out_transposes(rows * w);
  std::vector<float> out_shared(rows * w);

  // The transposes' design, on a plane of FFTW-MPI's local size.
  const double_buffer plane = allocate_doubles(split.local_doubles);
  std::fill_n(plane.get(), split.local_doubles, 0.0);
  transpose_plan there;
  transpose_plan back;
  if (session.ranks > 1) {
    there = plan_rows_to_columns(comm, split, plane.get(), plane.get());
    back = plan_columns_to_rows(comm, split, plane.get(), plane.get());
  }
  const auto with_transposes = [&] {
    fill_rows(plane.get(), first, rows, w);
    for (std::size_t i = 0; i < rows; i += 2) {
      forward_rows(plan, first + i, std::min<std::size_t>(2, rows - i), plane.get() + i * w, w,
                   plane.get() + i * w, w, row_scratch.get());
    }
    const auto columns = static_cast<std::size_t>(split.columns.count);
    if (session.ranks > 1) transpose(there);
    for (std::size_t j = 0; j < columns; j += block_columns) {
      const std::size_t count = std::min(block_columns, columns - j);
      if (session.ranks > 1) {
        solve_columns(plan, static_cast<std::size_t>(split.columns.first) + j, count,
                      plane.get() + j * h, 1, h, cs);
      } else {
        solve_columns(plan, j, count, plane.get() + j, w, 1, cs);
      }
    }
    if (session.ranks > 1) transpose(back);
    backward_rows(plan, first, rows, plane.get(), w, out_transposes.data(), w, row_scratch.get());
  };

  // The shared window's design: the whole plane, rows in rank order, contiguous across ranks.
  MPI_Win window = MPI_WIN_NULL;
  double* mine = nullptr;
  MPI_Win_allocate_shared(
      static_cast<MPI_Aint>(std::max<std::size_t>(rows * w, 1) * sizeof(double)), sizeof(double),
      MPI_INFO_NULL, host, &mine, &window);
  MPI_Aint size0 = 0;
  int unit0 = 0;
  double* whole = nullptr;
  MPI_Win_shared_query(window, 0, &size0, &unit0, &whole);
  std::fill_n(mine, rows * w, 0.0);
  const auto shared = [&] {
    fill_rows(mine, first, rows, w);
    for (std::size_t i = 0; i < rows; i += 2) {
      forward_rows(plan, first + i, std::min<std::size_t>(2, rows - i), mine + i * w, w,
                   mine + i * w, w, row_scratch.get());
    }
    MPI_Win_sync(window);
    MPI_Barrier(host);
    MPI_Win_sync(window);
    const auto c0 = static_cast<std::size_t>(split.columns.first);
    const auto columns = static_cast<std::size_t>(split.columns.count);
    for (std::size_t j = 0; j < columns; j += block_columns) {
      solve_columns(plan, c0 + j, std::min(block_columns, columns - j), whole + c0 + j, w, 1, cs);
    }
    MPI_Win_sync(window);
    MPI_Barrier(host);
    MPI_Win_sync(window);
    backward_rows(plan, first, rows, mine, w, out_shared.data(), w, row_scratch.get());
  };

  double best_transposes = std::numeric_limits<double>::infinity();
  double best_shared = std::numeric_limits<double>::infinity();
  for (int rep = 0; rep < repetitions; ++rep) {
    best_transposes = std::min(best_transposes, timed(comm, with_transposes));
    best_shared = std::min(best_shared, timed(comm, shared));
  }
  int same = rows == 0 || std::memcmp(out_transposes.data(), out_shared.data(),
                                      rows * w * sizeof(float)) == 0
                 ? 1
                 : 0;
  int all_same = 0;
  MPI_Allreduce(&same, &all_same, 1, MPI_INT, MPI_MIN, comm);
  if (session.rank == 0) {
    std::printf(
        "%d ranks, %td x %td, the solve, best of %d:\n"
        "  rows, transposes, columns, back: %8.3f s\n"
        "  rows, shared window, back:       %8.3f s   (%s bits)\n",
        session.ranks, width, height, repetitions, best_transposes, best_shared,
        all_same == 1 ? "the same" : "OTHER");
  }
  MPI_Win_free(&window);
  MPI_Comm_free(&host);
  return all_same == 1 ? 0 : 1;
}
