#include "cluster/transpose.h"

#include <malloc.h>

#include <cstdlib>

#include "parallel/parallel_for.h"
#include "solver/aligned_buffer.h"

namespace {

// FFTW agrees most of its planning over the communicator, but a plan missing on any rank would
// leave the others waiting in its first run: the ranks agree here.
transpose_plan agreed(MPI_Comm comm, fftw_plan p) {
  transpose_plan plan(p);
  int have = plan ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&have, &all, 1, MPI_INT, MPI_MIN, comm);
  if (all == 0) plan.reset();
  return plan;
}

}  // namespace

transpose_plan plan_rows_to_columns(MPI_Comm comm, const plane_split& split, double* in,
                                    double* out) {
  return agreed(comm,
                fftw_mpi_plan_many_transpose(split.height, split.width, 1, split.row_block,
                                             split.column_block, in, out, comm, FFTW_ESTIMATE));
}

transpose_plan plan_columns_to_rows(MPI_Comm comm, const plane_split& split, double* in,
                                    double* out) {
  return agreed(comm, fftw_mpi_plan_many_transpose(split.width, split.height, 1, split.column_block,
                                                   split.row_block, in, out, comm, FFTW_ESTIMATE));
}

void transpose(const transpose_plan& plan) { fftw_execute(plan.get()); }

void transpose(const transpose_plan& plan, double* in, double* out) {
  fftw_mpi_execute_r2r(plan.get(), in, out);
}

namespace {

// glibc's defaults (mallopt(3)): mapped blocks at most, and the free top of the heap kept.
constexpr int default_mmap_max = 65536;
constexpr int default_trim_threshold = 128 * 1024;

}  // namespace

transpose_buffer_reuse::transpose_buffer_reuse(std::size_t doubles, int threads) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);  // never trimmed while this lives (-1: the largest threshold)
  if (doubles == 0 || doubles > SIZE_MAX / sizeof(double)) return;
  const std::size_t bytes = doubles * sizeof(double);
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  advise_huge_pages(block, bytes);
  // A write a page, by the workers: the kernel clears each page as it hands it out.
  auto* at = static_cast<volatile char*>(block);
  const std::size_t pages = (bytes + 4095) / 4096;
  parallel_for(threads, pages, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) at[p * 4096] = 0;
  });
  std::free(block);
}

transpose_buffer_reuse::~transpose_buffer_reuse() {
  mallopt(M_MMAP_MAX, default_mmap_max);
  mallopt(M_TRIM_THRESHOLD, default_trim_threshold);
  malloc_trim(0);
}
