#include "cluster/transpose.h"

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
