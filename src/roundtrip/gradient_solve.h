#pragma once

// The whole Poisson solve in memory: rebuilds a width x height float image (row-major, element
// [k][l] at k * width + l) from its forward-difference gradients gx (along rows) and gy (down
// columns) by a Neumann Poisson solve through cosine transforms, with zero mean:
// solve_in_plane_packed (roundtrip/plane_solve.h) over a plane of its own, so it gives the bits of
// every other holder of the plane.
//
// Sizes: 1 <= width, height <= INT_MAX; a size below 1 throws std::invalid_argument before
// anything is allocated or written.
//
// What is read and written: the last column of gx and the last row of gy lie outside the
// gradient field and are taken as 0, whatever they hold. out receives the result; it may be gx
// or gy itself, since neither is read once the divergence has been formed, so a caller that needs
// neither afterwards saves a plane. Otherwise the planes must not overlap.
//
// Threads: threads workers share the transforms, a count outside [1, max_threads] taken as the
// nearest bound; the result is bit-identical for every count. Calls may run on several threads
// at once, each with its own output (inputs may be shared), and beside other FFTW planning in the
// process (the planner is serialised; see make_fftw_planner_thread_safe in solver/real_fft.h, and
// its note on what FFTW wisdom and threaded planning elsewhere in the process can change).
//
// Memory: what gradient_solve_workspace lists (solver_work_bytes, an upper bound), allocated
// during the call and released before it returns.
//
// Failures: std::bad_alloc when memory or an FFTW plan is refused. Everything is allocated before
// any plane is written, so a failed call leaves out (and gx and gy) as they were.

#include <cstddef>

#include "roundtrip/workspace.h"

void reconstruct_from_gradients(int width, int height, const float* gx, const float* gy, float* out,
                                int threads = 1);

// The same solve with the result left in double precision: out receives exactly the values
// reconstruct_from_gradients narrows to float. out does not overlap gx or gy.
void reconstruct_from_gradients_exact(int width, int height, const float* gx, const float* gy,
                                      double* out, int threads = 1);

// The solve of a field held in double precision, through the same passes, every value in double
// precision from the divergence (divergence_row's double overload) to out, and the eigenvalues
// formed with pi itself (eigenvalue_pi::exact): the exact cosine-transform solve to double
// rounding, where the float solve keeps the command's constant. out may be gx or gy.
void reconstruct_from_gradients(int width, int height, const double* gx, const double* gy,
                                double* out, int threads = 1);

// reconstruct_from_gradients that also sets the last column of gx and the last row of gy to 0 in
// the caller's planes, so that the field's outside is visibly zero for whoever reads the planes
// next (tests/reference_solver.h's solve writes those zeros too). The zeros are written once the
// solve has succeeded; out may be gx or gy, and then holds the result.
void reconstruct_from_gradients_zeroing_outside(int width, int height, float* gx, float* gy,
                                                float* out, int threads = 1);

// The table of one call's work memory (roundtrip/workspace.h): the width x height double plane,
// every worker's scratch and the plan's allowance (tables and FFTW's plans, solve_plan_bytes).
// Sizes as above.
workspace gradient_solve_workspace(int width, int height, int threads = 1);

// workspace_bytes of that table: SIZE_MAX when the count does not fit in a size_t.
std::size_t solver_work_bytes(int width, int height, int threads = 1);
