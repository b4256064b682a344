// GradSolve-mpi: GradSolve's command line, report, messages, files and exit statuses, with the
// image spread over the ranks of an MPI job (mpirun -n P GradSolve-mpi ...). Rank 0 alone prints.

#include <malloc.h>

#include <cstdio>
#include <new>

#include "app/command_line.h"
#include "app/image_size.h"
#include "app/messages.h"
#include "cluster/collective.h"
#include "cluster/session.h"
#include "codecs/format.h"
#include "mpi_app/ranks.h"
#include "mpi_app/runs.h"
#include "parallel/parallel_for.h"
#include "platform/cpus.h"

#if defined(__SANITIZE_ADDRESS__)
// Open MPI and the components it loads keep allocations until the process ends, most of them in
// modules unloaded by then, which LeakSanitizer can neither name nor so be told to ignore: leak
// checking is off in the MPI programs. AddressSanitizer's other checks stay on.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

constexpr const char* mpi_program_name = "GradSolve-mpi";

int run_on_ranks(const ranks& r, int argc, const char* const* argv) {
  const command_line c = parse_command_line(argc, argv, false);
  switch (c.mode) {
    case run_mode::no_arguments:
      print_on_root(r, usage_text(mpi_program_name));
      return 2;
    case run_mode::help:
      print_on_root(r, help_text(mpi_program_name));
      return 0;
    case run_mode::version:
      print_on_root(r, version_text(mpi_program_name));
      return 0;
    case run_mode::usage_error:
      print_on_root(r, usage_error_text(c) + synopsis_text(mpi_program_name));
      return 2;
    case run_mode::image:
    case run_mode::gradients:
      break;
    case run_mode::clone:  // its options are unknown here, so no command line names it
      return 2;
  }
  // Each rank's own CPUs: the bits do not depend on the count.
  const int threads = c.threads == 0 ? available_cpus(max_threads) : c.threads;
  if (c.mode != run_mode::image) return run_field_on_ranks(r, c, threads);
  // PNG, TIFF and PPM go through their codecs, told from the input's first bytes on rank 0, which
  // opens it once for the run; everything else is read as a PGM, and so is a PPM through a pipe,
  // as GradSolve reads it.
  input_file input;
  int error = 0;
  const auto format = computed_on_root<image_format>(r.comm, [&] {
    image_format f = image_format::unknown;
    input = open_image_input(c.image.c_str(), &f, &error);
    return f == image_format::ppm && input && !is_regular_file(input.get()) ? image_format::pgm : f;
  });
  if (decoded_by_codecs(format)) return run_coded_on_ranks(r, c, threads, format, std::move(input));
  if (r.root()) hand_over_root_input(std::move(input), error);
  return run_image_on_ranks(r, c, threads);
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread allocates from the one main heap: a heap of a thread's own reserves 64 MiB of
  // address space, which address-space limits count and the size check could not foresee.
  static_cast<void>(mallopt(M_ARENA_MAX, 1));
  const cluster_session session(&argc, &argv);
  const ranks r{session.comm, session.rank, session.ranks, session.concurrent_calls};
  int status = 1;
  try {
    status = run_on_ranks(r, argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory refused outside the allocations the ranks agree on: this rank alone knows, and the
    // others may be waiting for it, so it says so and the job ends on every rank (a signal
    // removes rank 0's temporaries).
    print_text(no_memory_text(image_width, image_height));
    std::fflush(stdout);
    MPI_Abort(r.comm, 1);
  }
  // A report that could not reach standard output is a failed run too, on every rank.
  if (r.root() && std::fflush(stdout) != 0 && status == 0) status = 1;
  MPI_Bcast(&status, 1, MPI_INT, 0, r.comm);
  return status;
}
