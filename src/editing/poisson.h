#pragma once

// Poisson editing: the least-squares image f of a width x height plane (row-major, element
// [k][l] at k * width + l) for the energy
//
//   E(f) = sum over edges e = (p, q) with p or q in the region of w_e (f_q - f_p - g_e)^2
//        + screen * sum over p in the region of (f_p - d_p)^2,
//
// with f fixed to boundary outside the region. Edges join 4-neighbours inside the plane: q one
// column right of p with g_e = gx[p] and w_e = wx[p], or one row below with g_e = gy[p] and
// w_e = wy[p]; edges leaving the plane do not exist (the natural, Neumann, condition there).
// Pixels of the region that no edge of positive weight joins to a fixed pixel, with screen = 0,
// are defined up to a constant for each connected part, which is chosen to give it zero mean.
//
// Paths, chosen by the inputs alone (never by a timing):
//   no mask, no weights, screen = 0: reconstruct_from_gradients itself, the same bits;
//   no mask, no weights, screen > 0: the cosine-transform solve with each coefficient divided by
//                                    (eigenvalue - screen), exact to rounding;
//   a mask or weights:               the sparse system over the region's pixels, solved by
//                                    conjugate gradients preconditioned by a multigrid V-cycle
//                                    to within 0.01 of the exact solution on 0-255 data (see
//                                    the stopping rule in masked_solve.cpp).
//
// Inputs (every plane width x height floats unless null): gx, gy required (the last column of gx
// and the last row of gy are never read as edges); mask nonzero bytes mark the region, null for
// every pixel; boundary the fixed values, null for zeros; wx, wy both null or both given, every
// value finite and >= 0; screen finite and >= 0; data required when screen > 0. The caller
// checks these (capi does); out, which must not overlap an input, receives f: outside the region
// the boundary's floats bit for bit, inside the solution rounded to float once. On the masked
// path (a mask or weights) out may be boundary itself, which is read in full before out is
// written.
//
// Threads: 1 to max_threads workers (clamped); the result is bit-identical for every count:
// every reduction runs over fixed blocks summed in index order.
//
// Memory: editing_work_bytes bounds what a call allocates; the masked path's is proportional to
// the region's bounding box (about 33 bytes a box pixel: two double and two float vectors, a
// state byte, and the coarse levels' 24 bytes a cell over a third as many cells), not to the
// plane.
//
// Thread safety: calls may run at once on different outputs. Failures: std::bad_alloc when
// memory is refused, before out is written.

#include <cstddef>
#include <cstdint>

struct editing_problem {
  int width = 0;
  int height = 0;
  const float* gx = nullptr;
  const float* gy = nullptr;
  const std::uint8_t* mask = nullptr;
  const float* boundary = nullptr;
  const float* wx = nullptr;
  const float* wy = nullptr;
  double screen = 0.0;
  const float* data = nullptr;
};

struct editing_report {
  std::size_t unknowns = 0;  // pixels of the region
  int iterations = 0;        // conjugate-gradient iterations; 0 on the transform paths
  double residual = 0.0;     // the final residual's largest magnitude; 0 on the transform paths
  bool converged = true;     // false when the iteration cap stopped the masked solve
};

editing_report solve_editing(const editing_problem& problem, float* out, int threads = 1);

// An upper bound on the bytes solve_editing allocates for this problem (the mask is read).
std::size_t editing_work_bytes(const editing_problem& problem, int threads = 1);

// The screened solve alone (no mask, no weights): screen = 0 is reconstruct_from_gradients.
void reconstruct_screened(int width, int height, const float* gx, const float* gy,
                          const float* data, double screen, float* out, int threads = 1);
