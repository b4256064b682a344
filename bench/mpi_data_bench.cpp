// What the MPI program's data movement costs beside the line transforms, on the ranks it is
// started on (scripts/bench-mpi runs it on 1, 2, 4 and 8):
//   - FFTW-MPI's transpose pair, rows to columns and back, of a width x height plane of doubles,
//     in place and between two buffers;
//   - the index-order float sum of squares continued from rank to rank, against one rank's part
//     of it alone.
// Each figure is the slowest rank's time, the best of the repetitions.
//
//   mpi_data_bench [WIDTH HEIGHT [REPETITIONS]]   (default 8192 8192 3)

#include <fftw3-mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "cluster/collective.h"
#include "cluster/session.h"
#include "cluster/slabs.h"
#include "cluster/transpose.h"
#include "mpi_timing.h"

namespace {

struct fftw_deleter {
  void operator()(double* p) const { fftw_free(p); }
};
using fftw_doubles = std::unique_ptr<double[], fftw_deleter>;

struct best {
  double value = std::numeric_limits<double>::infinity();
  void add(double t) { value = std::min(value, t); }
};

float add_square(float sum, float v) {
  return static_cast<float>(static_cast<double>(sum) + static_cast<double>(v) * v);
}

}  // namespace

int main(int argc, char** argv) {
  cluster_session session(&argc, &argv);
  const std::ptrdiff_t width = argc > 2 ? std::atol(argv[1]) : 8192;
  const std::ptrdiff_t height = argc > 2 ? std::atol(argv[2]) : 8192;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
  if (width < 1 || height < 1 || repetitions < 1) {
    if (session.rank == 0) std::printf("usage: mpi_data_bench [WIDTH HEIGHT [REPETITIONS]]\n");
    return 2;
  }
  MPI_Comm comm = session.comm;
  const plane_split split = split_plane(comm, width, height);
  const std::size_t n = split.local_doubles;
  const fftw_doubles a(fftw_alloc_real(n));
  const fftw_doubles b(fftw_alloc_real(n));
  // Every page touched before any timing, so that first-touch faults are not counted.
  std::fill_n(a.get(), n, 1.0);
  std::fill_n(b.get(), n, 1.0);

  best plan_time;
  best in_place;
  best between;
  for (int rep = 0; rep < repetitions; ++rep) {
    transpose_plan there;
    transpose_plan back;
    plan_time.add(timed(comm, [&] {
      there = plan_rows_to_columns(comm, split, a.get(), a.get());
      back = plan_columns_to_rows(comm, split, a.get(), a.get());
    }));
    transpose_plan there2 = plan_rows_to_columns(comm, split, a.get(), b.get());
    transpose_plan back2 = plan_columns_to_rows(comm, split, b.get(), a.get());
    if (!there || !back || !there2 || !back2) {
      if (session.rank == 0) std::printf("FFTW made no transpose plan\n");
      return 1;
    }
    in_place.add(timed(comm, [&] {
      transpose(there);
      transpose(back);
    }));
    between.add(timed(comm, [&] {
      transpose(there2);
      transpose(back2);
    }));
  }

  // The squared-error sum over this rank's rows, alone and as a link of the chain.
  const auto count = static_cast<std::size_t>(split.rows.count * width);
  std::vector<float> d(count);
  for (std::size_t i = 0; i < count; ++i) d[i] = static_cast<float>(i % 1000) * 0.001f;
  float sink = 0.0f;
  const auto fold = [&](float sum) {
    for (const float v : d) sum = add_square(sum, v);
    return sum;
  };
  best part;
  best chain;
  for (int rep = 0; rep < repetitions; ++rep) {
    part.add(timed(comm, [&] { sink += fold(0.0f); }));
    chain.add(timed(comm, [&] { sink += chained_fold(comm, 0.0f, fold); }));
  }

  if (session.rank == 0) {
    std::printf(
        "%d ranks, %td x %td doubles (%.0f MiB a rank), best of %d:\n"
        "  transpose plans (both)              %8.3f s\n"
        "  transpose pair in place             %8.3f s\n"
        "  transpose pair between two buffers  %8.3f s\n"
        "  float sum, one rank's part alone    %8.3f s\n"
        "  float sum, chained over the ranks   %8.3f s   (check %g)\n",
        session.ranks, width, height, static_cast<double>(n) * 8.0 / 1048576.0, repetitions,
        plan_time.value, in_place.value, between.value, part.value, chain.value,
        static_cast<double>(sink));
  }
  return 0;
}
