#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "editing/poisson.h"
#include "editing/team.h"
#include "parallel/parallel_for.h"
#include "roundtrip/gradient_solve.h"

// The sparse system over the region: for each unknown p,
//   (sum of its edges' weights + screen) f_p - sum over unknown neighbours q of w_pq f_q
//     = screen d_p + sum over fixed neighbours q of w_pq boundary_q
//       + sum over its edges of w_e (+g_e where p is the edge's second pixel, -g_e where first),
// symmetric and positive definite once every part of the region is tied to a fixed pixel or
// screened (otherwise semidefinite and consistent: see the floating parts below).
//
// Conjugate gradients, preconditioned by one symmetric multigrid V-cycle. Every level is a grid
// of cells over the region's bounding box with a weight on each cell's right and lower edge and a
// ground term (edges to fixed pixels, and the screen): level 0 is the system itself, each
// coarser level aggregates 2 x 2 cells (piecewise-constant transfer, the Galerkin product
// P^T A P) with its edge and fixed-pixel weights halved. Halving corrects the aggregation's
// known bias: a smooth error's coarse energy P^T A P counts each coarse difference on the two
// edges that cross between aggregates alone, twice the fine energy of the same smooth function;
// the screen's mass term has no such bias and is summed as it is. The smoother is red-black
// Gauss-Seidel (red then black before the coarse correction, black then red after, so that the
// V-cycle is a symmetric operator, as conjugate gradients needs); the coarsest level, at most
// 256 cells, is solved by a dense Cholesky factorisation.
//
// Determinism: a red (black) cell reads only black (red) cells, so a colour's sweep gives the
// same values whatever order its rows run in; every sum over the region is a sum of each box
// row's own sum (in column order), taken in row order. Rows are split over the threads, so the
// bits are the same on every thread count.

namespace {

using std::size_t;

constexpr std::uint8_t unknown_bit = 1;
constexpr std::uint8_t right_bit = 2;  // the pixel has a neighbour in the plane to its right
constexpr std::uint8_t down_bit = 4;
constexpr std::uint8_t left_bit = 8;
constexpr std::uint8_t up_bit = 16;
// An unknown away from the plane's border: its four edges exist. With every weight 1 such a
// cell takes a short path through the passes, the same arithmetic with the weights' 1s left out.
constexpr std::uint8_t interior = unknown_bit | right_bit | down_bit | left_bit | up_bit;

// Most cells the coarsest level has. Its dense factor spans the level's padded cells, at most
// 3 x 258 of them (a level of one row), 4.8 MB, made once; the factorisation skips the halo's
// empty columns and the band's zeros.
constexpr size_t coarsest_cells = 256;
// Smoothing sweeps before and after each coarse correction, on level 0 and the coarser ones:
// on the 1-million-pixel disc, one and two take 14 iterations; two and two 12 in about the same
// time (each sweep streams the finest level once more); one and one 19.
constexpr int fine_sweeps = 1;
constexpr int coarse_sweeps = 2;
// Cells of a level below which its passes run on the calling thread alone: waking the team costs
// more than such a pass (some 20 microseconds against 1 to 2 nanoseconds a cell). Which thread
// runs a row never changes its values.
constexpr size_t parallel_cells = 32768;
// An iteration cap far beyond what the preconditioned iteration needs (tens); reached only when
// rounding keeps the residual above the tolerance, which the report then says.
constexpr int most_iterations = 1000;

// Level 0: the region's bounding box with a halo of one cell, state bytes, and the plane's own
// inputs read in place.
struct fine_grid {
  size_t width = 0;  // the plane's
  size_t height = 0;
  size_t k0 = 0;  // the box's first row and column in the plane
  size_t l0 = 0;
  size_t bw = 0;  // the box's size
  size_t bh = 0;
  size_t stride = 0;  // bw + 2
  std::vector<std::uint8_t> state;
  const float* wx = nullptr;
  const float* wy = nullptr;
  double screen = 0.0;
  size_t index(size_t i, size_t j) const { return (i + 1) * stride + j + 1; }
  size_t pixel(size_t i, size_t j) const { return (k0 + i) * width + l0 + j; }
};

// One coarse level: cells of a bw x bh box with a halo, every array over the padded box.
struct coarse_grid {
  size_t bw = 0;
  size_t bh = 0;
  size_t stride = 0;
  std::vector<float> right;  // weight of the edge to the cell on the right; 0 where none
  std::vector<float> down;
  std::vector<float> ground;  // edges to fixed pixels, halved with the others
  std::vector<float> mass;    // the screen, summed over the aggregate
  std::vector<float> x;       // the preconditioner's values are floats: see precondition
  std::vector<float> b;
  size_t index(size_t i, size_t j) const { return (i + 1) * stride + j + 1; }
  double diagonal(size_t p) const {
    return ((static_cast<double>(right[p]) + right[p - 1]) +
            (static_cast<double>(down[p]) + down[p - stride])) +
           (static_cast<double>(ground[p]) + mass[p]);
  }
};

struct edges4 {
  double r;
  double d;
  double l;
  double u;
};

// A level-0 cell's edge weights (0 where the edge leaves the plane).
template <bool weighted>
edges4 fine_edges(const fine_grid& g, std::uint8_t s, size_t pixel) {
  if constexpr (weighted) {
    return {(s & right_bit) != 0 ? static_cast<double>(g.wx[pixel]) : 0.0,
            (s & down_bit) != 0 ? static_cast<double>(g.wy[pixel]) : 0.0,
            (s & left_bit) != 0 ? static_cast<double>(g.wx[pixel - 1]) : 0.0,
            (s & up_bit) != 0 ? static_cast<double>(g.wy[pixel - g.width]) : 0.0};
  } else {
    return {(s & right_bit) != 0 ? 1.0 : 0.0, (s & down_bit) != 0 ? 1.0 : 0.0,
            (s & left_bit) != 0 ? 1.0 : 0.0, (s & up_bit) != 0 ? 1.0 : 0.0};
  }
}

double edge_sum(const edges4& e) { return (e.r + e.d) + (e.l + e.u); }

// The dense coarsest solve: L D L^T of the level's matrix over all its padded cells, a cell out
// of the domain (diagonal 0) or a pivot lost to rounding (a part with nothing fixed, which
// leaves the matrix singular) taken as x = 0, a symmetric choice of solution.
struct dense_solve {
  size_t n = 0;
  std::vector<double> work;    // the solve's values in double precision
  std::vector<double> factor;  // n x n, lower triangle
  std::vector<std::uint8_t> used;
};

dense_solve factor_dense(const coarse_grid& c) {
  dense_solve d;
  d.n = c.x.size();
  const size_t n = d.n;
  d.factor.assign(n * n, 0.0);
  d.used.assign(n, 0);
  d.work.assign(n, 0.0);
  std::vector<double> scale(n, 0.0);
  double* a = d.factor.data();
  for (size_t p = c.stride; p + c.stride < n; ++p) {
    const double diag = c.diagonal(p);
    if (!(diag > 0.0)) continue;
    a[p * n + p] = diag;
    scale[p] = diag;
    a[(p + 1) * n + p] = -static_cast<double>(c.right[p]);
    a[(p + c.stride) * n + p] = -static_cast<double>(c.down[p]);
  }
  for (size_t p = 0; p < n; ++p) {
    for (size_t q = p + 1; q < n; ++q) a[p * n + q] = a[q * n + p];
  }
  // Cholesky, right-looking, in index order.
  for (size_t j = 0; j < n; ++j) {
    const double pivot = a[j * n + j];
    // A pivot below 2^-40 of its diagonal is what is left of a singular part's last cell.
    if (!(scale[j] > 0.0) || !(pivot > scale[j] * 0x1p-40)) {
      for (size_t i = j; i < n; ++i) a[i * n + j] = 0.0;
      continue;
    }
    d.used[j] = 1;
    const double root = std::sqrt(pivot);
    for (size_t i = j; i < n; ++i) a[i * n + j] /= root;
    for (size_t k = j + 1; k < n; ++k) {
      const double f = a[k * n + j];
      if (f == 0.0) continue;
      for (size_t i = k; i < n; ++i) a[i * n + k] -= a[i * n + j] * f;
    }
  }
  return d;
}

void solve_dense(const dense_solve& d, const std::vector<float>& b, std::vector<float>& out,
                 std::vector<double>& x) {
  const size_t n = d.n;
  const double* a = d.factor.data();
  for (size_t i = 0; i < n; ++i) {
    if (d.used[i] == 0) {
      x[i] = 0.0;
      continue;
    }
    double s = b[i];
    for (size_t j = 0; j < i; ++j) s -= a[i * n + j] * x[j];
    x[i] = s / a[i * n + i];
  }
  for (size_t i = n; i-- > 0;) {
    if (d.used[i] == 0) continue;
    double s = x[i];
    for (size_t j = i + 1; j < n; ++j) s -= a[j * n + i] * x[j];
    x[i] = s / a[i * n + i];
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
}

struct hierarchy {
  fine_grid fine;
  std::vector<coarse_grid> levels;  // levels[0] is level 1
  dense_solve coarsest;
};

// The level above a grid of fine_w x fine_h, every coefficient and value 0: one coarse cell for
// each 2 x 2 block of fine cells, with a border of one cell.
coarse_grid empty_coarse(size_t fine_w, size_t fine_h) {
  coarse_grid c;
  c.bw = (fine_w + 1) / 2;
  c.bh = (fine_h + 1) / 2;
  c.stride = c.bw + 2;
  const size_t n = c.stride * (c.bh + 2);
  c.right.assign(n, 0.0f);
  c.down.assign(n, 0.0f);
  c.ground.assign(n, 0.0f);
  c.mass.assign(n, 0.0f);
  c.x.assign(n, 0.0f);
  c.b.assign(n, 0.0f);
  return c;
}

template <bool weighted>
coarse_grid coarsen_fine(const fine_grid& g) {
  coarse_grid c = empty_coarse(g.bw, g.bh);
  const std::uint8_t* st = g.state.data();
  for (size_t i = 0; i < g.bh; ++i) {
    for (size_t j = 0; j < g.bw; ++j) {
      const size_t p = g.index(i, j);
      if ((st[p] & unknown_bit) == 0) continue;
      const edges4 e = fine_edges<weighted>(g, st[p], g.pixel(i, j));
      const size_t q = c.index(i / 2, j / 2);
      double leak = 0.0;
      // An edge to a fixed pixel leaks; one to an unknown crosses to a coarse neighbour (or lies
      // inside the aggregate, where it vanishes).
      if ((st[p + 1] & unknown_bit) == 0) {
        leak += e.r;
      } else if (j % 2 == 1) {
        c.right[q] += static_cast<float>(0.5 * e.r);
      }
      if ((st[p + g.stride] & unknown_bit) == 0) {
        leak += e.d;
      } else if (i % 2 == 1) {
        c.down[q] += static_cast<float>(0.5 * e.d);
      }
      if ((st[p - 1] & unknown_bit) == 0) leak += e.l;
      if ((st[p - g.stride] & unknown_bit) == 0) leak += e.u;
      c.ground[q] += static_cast<float>(0.5 * leak);
      c.mass[q] += static_cast<float>(g.screen);
    }
  }
  return c;
}

coarse_grid coarsen(const coarse_grid& f) {
  coarse_grid c = empty_coarse(f.bw, f.bh);
  for (size_t i = 0; i < f.bh; ++i) {
    for (size_t j = 0; j < f.bw; ++j) {
      const size_t p = f.index(i, j);
      const size_t q = c.index(i / 2, j / 2);
      if (j % 2 == 1) c.right[q] += 0.5f * f.right[p];
      if (i % 2 == 1) c.down[q] += 0.5f * f.down[p];
      // The edges inside the aggregate vanish.
      c.ground[q] += 0.5f * f.ground[p];
      c.mass[q] += f.mass[p];
    }
  }
  return c;
}

// ---- The passes ------------------------------------------------------------------------------

void rows_of(team& workers, size_t rows, size_t columns,
             const std::function<void(size_t, size_t)>& body) {
  if (rows * columns < parallel_cells) {
    body(0, rows);
    return;
  }
  workers.run(rows, body);
}

// One colour's Gauss-Seidel sweep over row i of level 0: z_p = (r_p + sum w z_q) / diagonal.
// With start, z holds nothing yet and is taken as 0: the sweep writes the other colour's zeros
// too, and reads r at the row's own cells alone, so it may follow the pass that makes the row's
// r. With sums, the row's sum of r z and largest |z| (every value of the row final after its red
// sweep) go to sums[2 i] and sums[2 i + 1].
template <bool weighted>
void sweep_fine_row(const fine_grid& g, const double* r, float* z, size_t colour, bool start,
                    double* sums, size_t i) {
  const std::uint8_t* st = g.state.data();
  const size_t row = g.index(i, 0);
  if (start) std::fill_n(z + row, g.bw, 0.0f);
  for (size_t j = (i + colour) % 2; j < g.bw; j += 2) {
    const size_t p = row + j;
    if constexpr (!weighted) {
      if (st[p] == interior) {
        const double diag = 4.0 + g.screen;
        const double acc =
            (static_cast<double>(z[p + 1]) + static_cast<double>(z[p - 1])) +
            (static_cast<double>(z[p + g.stride]) + static_cast<double>(z[p - g.stride]));
        z[p] = static_cast<float>(start ? r[p] / diag : (r[p] + acc) / diag);
        continue;
      }
    }
    if ((st[p] & unknown_bit) == 0) continue;
    const edges4 e = fine_edges<weighted>(g, st[p], g.pixel(i, j));
    const double diag = edge_sum(e) + g.screen;
    if (!(diag > 0.0)) continue;
    if (start) {
      z[p] = static_cast<float>(r[p] / diag);
      continue;
    }
    const double acc =
        ((e.r * z[p + 1] + e.l * z[p - 1]) + (e.d * z[p + g.stride] + e.u * z[p - g.stride]));
    z[p] = static_cast<float>((r[p] + acc) / diag);
  }
  if (sums != nullptr) {
    double s = 0.0;
    float m = 0.0f;
    for (size_t p = row; p < row + g.bw; ++p) {
      s += r[p] * static_cast<double>(z[p]);
      m = std::max(m, std::abs(z[p]));
    }
    sums[2 * i] = s;
    sums[2 * i + 1] = m;
  }
}

// The sweep over every row of level 0.
template <bool weighted>
void sweep_fine(team& workers, const fine_grid& g, const double* r, float* z, size_t colour,
                bool start, double* sums) {
  rows_of(workers, g.bh, g.bw, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) sweep_fine_row<weighted>(g, r, z, colour, start, sums, i);
  });
}

template <bool weighted, typename T>
double apply_fine_at(const fine_grid& g, const T* x, size_t p, size_t pixel) {
  if constexpr (!weighted) {
    if (g.state[p] == interior) {
      const double acc =
          (static_cast<double>(x[p + 1]) + static_cast<double>(x[p - 1])) +
          (static_cast<double>(x[p + g.stride]) + static_cast<double>(x[p - g.stride]));
      return (4.0 + g.screen) * static_cast<double>(x[p]) - acc;
    }
  }
  const edges4 e = fine_edges<weighted>(g, g.state[p], pixel);
  const double diag = edge_sum(e) + g.screen;
  const double acc =
      ((e.r * static_cast<double>(x[p + 1]) + e.l * static_cast<double>(x[p - 1])) +
       (e.d * static_cast<double>(x[p + g.stride]) + e.u * static_cast<double>(x[p - g.stride])));
  return diag * static_cast<double>(x[p]) - acc;
}

void sweep_coarse(team& workers, coarse_grid& c, size_t colour, bool start) {
  float* x = c.x.data();
  const float* b = c.b.data();
  rows_of(workers, c.bh, c.bw, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (start) std::fill_n(x + c.index(i, 0), c.bw, 0.0f);
      for (size_t j = (i + colour) % 2; j < c.bw; j += 2) {
        const size_t p = c.index(i, j);
        const double diag = c.diagonal(p);
        if (!(diag > 0.0)) continue;
        if (start) {
          x[p] = static_cast<float>(b[p] / diag);
          continue;
        }
        const double acc = ((static_cast<double>(c.right[p]) * x[p + 1] +
                             static_cast<double>(c.right[p - 1]) * x[p - 1]) +
                            (static_cast<double>(c.down[p]) * x[p + c.stride] +
                             static_cast<double>(c.down[p - c.stride]) * x[p - c.stride]));
        x[p] = static_cast<float>((b[p] + acc) / diag);
      }
    }
  });
}

double apply_coarse_at(const coarse_grid& c, const float* x, size_t p) {
  const double acc = ((static_cast<double>(c.right[p]) * x[p + 1] +
                       static_cast<double>(c.right[p - 1]) * x[p - 1]) +
                      (static_cast<double>(c.down[p]) * x[p + c.stride] +
                       static_cast<double>(c.down[p - c.stride]) * x[p - c.stride]));
  return c.diagonal(p) * x[p] - acc;
}

// The coarse level's right-hand side: the sum of each aggregate's residuals, in double and
// stored once. Coarse rows are split over the threads; each writes its own.
void restrict_coarse(team& workers, const coarse_grid& f, coarse_grid& c) {
  rows_of(workers, c.bh, c.bw, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      for (size_t jc = 0; jc < c.bw; ++jc) {
        double sum = 0.0;
        for (size_t a = 2 * i; a < std::min(2 * i + 2, f.bh); ++a) {
          for (size_t j = 2 * jc; j < std::min(2 * jc + 2, f.bw); ++j) {
            const size_t p = f.index(a, j);
            if (f.diagonal(p) > 0.0) {
              sum += static_cast<double>(f.b[p]) - apply_coarse_at(f, f.x.data(), p);
            }
          }
        }
        c.b[c.index(i, jc)] = static_cast<float>(sum);
      }
    }
  });
}

void prolong_coarse(team& workers, const coarse_grid& c, coarse_grid& f) {
  rows_of(workers, f.bh, f.bw, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      for (size_t j = 0; j < f.bw; ++j) {
        const size_t p = f.index(i, j);
        if (f.diagonal(p) > 0.0) f.x[p] += c.x[c.index(i / 2, j / 2)];
      }
    }
  });
}

void cycle_coarse(team& workers, hierarchy& h, size_t level) {
  coarse_grid& c = h.levels[level];
  if (level + 1 == h.levels.size()) {
    solve_dense(h.coarsest, c.b, c.x, h.coarsest.work);
    return;
  }
  for (int s = 0; s < coarse_sweeps; ++s) {
    sweep_coarse(workers, c, 0, s == 0);
    sweep_coarse(workers, c, 1, false);
  }
  restrict_coarse(workers, c, h.levels[level + 1]);
  cycle_coarse(workers, h, level + 1);
  prolong_coarse(workers, h.levels[level + 1], c);
  for (int s = 0; s < coarse_sweeps; ++s) {
    sweep_coarse(workers, c, 1, false);
    sweep_coarse(workers, c, 0, false);
  }
}

// z = M r: one V-cycle from zero, its values stored as floats. M only has to approximate A^-1:
// the iteration's own vectors (x, r, A d) are doubles, and a preconditioner rounded to single
// precision perturbs each step by 2^-24 of the current residual, which conjugate gradients
// absorbs, while halving the memory the cycle streams. sums has two doubles a box row.
struct preconditioned {
  double rz;       // r . z
  double largest;  // |z|_inf
};

// started: the first red sweep (sweep_fine_row with start) has been run on every row already, by
// the pass that formed r.
template <bool weighted>
preconditioned precondition(team& workers, hierarchy& h, const double* r, float* z, double* sums,
                            bool started) {
  const fine_grid& g = h.fine;
  for (int s = 0; s < fine_sweeps; ++s) {
    if (s > 0 || !started) sweep_fine<weighted>(workers, g, r, z, 0, s == 0, nullptr);
    sweep_fine<weighted>(workers, g, r, z, 1, false, nullptr);
  }
  if (!h.levels.empty()) {
    coarse_grid& c = h.levels[0];
    const std::uint8_t* st = g.state.data();
    rows_of(workers, c.bh, c.bw, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        for (size_t jc = 0; jc < c.bw; ++jc) {
          double sum = 0.0;
          for (size_t a = 2 * i; a < std::min(2 * i + 2, g.bh); ++a) {
            for (size_t j = 2 * jc; j < std::min(2 * jc + 2, g.bw); ++j) {
              const size_t p = g.index(a, j);
              if ((st[p] & unknown_bit) != 0) {
                sum += r[p] - apply_fine_at<weighted>(g, z, p, g.pixel(a, j));
              }
            }
          }
          c.b[c.index(i, jc)] = static_cast<float>(sum);
        }
      }
    });
    cycle_coarse(workers, h, 0);
    rows_of(workers, g.bh, g.bw, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        for (size_t j = 0; j < g.bw; ++j) {
          const size_t p = g.index(i, j);
          if ((st[p] & unknown_bit) != 0) z[p] += c.x[c.index(i / 2, j / 2)];
        }
      }
    });
  }
  for (int s = 0; s < fine_sweeps; ++s) {
    const bool last = s + 1 == fine_sweeps;
    sweep_fine<weighted>(workers, g, r, z, 1, false, nullptr);
    sweep_fine<weighted>(workers, g, r, z, 0, false, last ? sums : nullptr);
  }
  preconditioned out{0.0, 0.0};
  for (size_t i = 0; i < g.bh; ++i) {
    out.rz += sums[2 * i];
    out.largest = std::max(out.largest, sums[2 * i + 1]);
  }
  return out;
}

// Sums over the region: each box row's sum in column order, the rows' sums in row order.
struct row_sums {
  std::vector<double> rows;
  double total() const {
    double s = 0.0;
    for (const double v : rows) s += v;
    return s;
  }
};

// ---- Setting up ------------------------------------------------------------------------------

struct region {
  size_t unknowns = 0;
  size_t k0 = 0, k1 = 0, l0 = 0, l1 = 0;  // bounding box [k0, k1) x [l0, l1)
};

// threads: the scan's workers; the rows' counts and extents are combined in row order.
region find_region(const editing_problem& p, int threads) {
  const auto w = static_cast<size_t>(p.width);
  const auto h = static_cast<size_t>(p.height);
  if (p.mask == nullptr) return {w * h, 0, h, 0, w};
  struct row_extent {
    size_t count, first, last;
  };
  std::vector<row_extent> rows(h);
  parallel_for(threads, h, [&](size_t /*chunk*/, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const std::uint8_t* row = p.mask + k * w;
      row_extent e{0, w, 0};
      for (size_t l = 0; l < w; ++l) {
        if (row[l] == 0) continue;
        ++e.count;
        e.first = std::min(e.first, l);
        e.last = l;
      }
      rows[k] = e;
    }
  });
  region r{0, h, 0, w, 0};
  for (size_t k = 0; k < h; ++k) {
    if (rows[k].count == 0) continue;
    r.unknowns += rows[k].count;
    r.k0 = std::min(r.k0, k);
    r.k1 = k + 1;
    r.l0 = std::min(r.l0, rows[k].first);
    r.l1 = std::max(r.l1, rows[k].last + 1);
  }
  return r;
}

fine_grid make_fine(const editing_problem& p, const region& r, int threads) {
  fine_grid g;
  g.width = static_cast<size_t>(p.width);
  g.height = static_cast<size_t>(p.height);
  g.k0 = r.k0;
  g.l0 = r.l0;
  g.bw = r.l1 - r.l0;
  g.bh = r.k1 - r.k0;
  g.stride = g.bw + 2;
  g.state.assign(g.stride * (g.bh + 2), 0);
  g.wx = p.wx;
  g.wy = p.wy;
  g.screen = p.screen;
  parallel_for(threads, g.bh, [&](size_t /*chunk*/, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t k = g.k0 + i;
      for (size_t j = 0; j < g.bw; ++j) {
        const size_t l = g.l0 + j;
        if (p.mask != nullptr && p.mask[k * g.width + l] == 0) continue;
        std::uint8_t s = unknown_bit;
        if (l + 1 < g.width) s |= right_bit;
        if (k + 1 < g.height) s |= down_bit;
        if (l > 0) s |= left_bit;
        if (k > 0) s |= up_bit;
        g.state[g.index(i, j)] = s;
      }
    }
  });
  return g;
}

template <bool weighted>
hierarchy make_hierarchy(fine_grid fine) {
  hierarchy h;
  h.fine = std::move(fine);
  if (h.fine.bw * h.fine.bh > coarsest_cells) {
    h.levels.push_back(coarsen_fine<weighted>(h.fine));
    while (h.levels.back().bw * h.levels.back().bh > coarsest_cells) {
      h.levels.push_back(coarsen(h.levels.back()));
    }
    h.coarsest = factor_dense(h.levels.back());
  }
  return h;
}

// The right-hand side at unknown p.
template <bool weighted>
double rhs_at(const editing_problem& pr, const fine_grid& g, size_t p, size_t pixel) {
  const std::uint8_t s = g.state[p];
  const edges4 e = fine_edges<weighted>(g, s, pixel);
  const size_t w = g.width;
  double b = 0.0;
  if ((s & right_bit) != 0) b -= e.r * static_cast<double>(pr.gx[pixel]);
  if ((s & down_bit) != 0) b -= e.d * static_cast<double>(pr.gy[pixel]);
  if ((s & left_bit) != 0) b += e.l * static_cast<double>(pr.gx[pixel - 1]);
  if ((s & up_bit) != 0) b += e.u * static_cast<double>(pr.gy[pixel - w]);
  if (pr.boundary != nullptr) {
    const float* f = pr.boundary;
    double fixed = 0.0;
    if ((s & right_bit) != 0 && (g.state[p + 1] & unknown_bit) == 0) fixed += e.r * f[pixel + 1];
    if ((s & down_bit) != 0 && (g.state[p + g.stride] & unknown_bit) == 0) {
      fixed += e.d * f[pixel + w];
    }
    if ((s & left_bit) != 0 && (g.state[p - 1] & unknown_bit) == 0) fixed += e.l * f[pixel - 1];
    if ((s & up_bit) != 0 && (g.state[p - g.stride] & unknown_bit) == 0) {
      fixed += e.u * f[pixel - w];
    }
    b += fixed;
  }
  if (pr.screen > 0.0) b += pr.screen * static_cast<double>(pr.data[pixel]);
  return b;
}

// Connected parts of the region (through edges of positive weight) that no such edge ties to a
// fixed pixel, with no screen: each is defined up to a constant. labels[p] is a part's number
// plus one for the cells of such parts, 0 elsewhere.
template <bool weighted>
size_t label_floating(const fine_grid& g, std::vector<std::uint32_t>& labels) {
  labels.assign(g.state.size(), 0);
  std::vector<std::uint32_t> seen(g.state.size(), 0);
  std::vector<size_t> queue;
  std::vector<size_t> members;
  size_t parts = 0;
  std::uint32_t next = 0;
  for (size_t i = 0; i < g.bh; ++i) {
    for (size_t j = 0; j < g.bw; ++j) {
      const size_t start = g.index(i, j);
      if ((g.state[start] & unknown_bit) == 0 || seen[start] != 0) continue;
      ++next;
      bool grounded = false;
      queue.assign(1, start);
      members.clear();
      seen[start] = next;
      while (!queue.empty()) {
        const size_t p = queue.back();
        queue.pop_back();
        members.push_back(p);
        const size_t pi = p / g.stride - 1;
        const size_t pj = p % g.stride - 1;
        const edges4 e = fine_edges<weighted>(g, g.state[p], g.pixel(pi, pj));
        const std::pair<double, size_t> around[4] = {
            {e.r, p + 1}, {e.d, p + g.stride}, {e.l, p - 1}, {e.u, p - g.stride}};
        for (const auto& [weight, q] : around) {
          if (!(weight > 0.0)) continue;
          if ((g.state[q] & unknown_bit) == 0) {
            grounded = true;
          } else if (seen[q] == 0) {
            seen[q] = next;
            queue.push_back(q);
          }
        }
      }
      if (grounded) continue;
      ++parts;
      for (const size_t p : members) labels[p] = static_cast<std::uint32_t>(parts);
    }
  }
  return parts;
}

// ---- The solve -------------------------------------------------------------------------------

// The conjugate-gradient iteration over the fine grid: its vectors (x, r, z = M r and the
// search direction d), the preconditioner's hierarchy, the floating parts and the workers. Every
// reduction runs per box row and then in row order (row_sums), so the bits do not depend on the
// threads.
template <bool weighted>
struct masked_iteration {
  masked_iteration(const editing_problem& problem, const region& reg, int threads)
      : pr(problem),
        h(make_hierarchy<weighted>(make_fine(problem, reg, threads))),
        g(h.fine),
        n(g.state.size()),
        st(g.state.data()),
        x_buffer(new double[n]),
        r_buffer(new double[n]),
        z_buffer(new float[n]),
        d_buffer(new float[n]),
        sums{std::vector<double>(g.bh, 0.0)},
        pairs(2 * g.bh, 0.0),
        workers(threads) {
    // With every weight 1 a part is floating only when it is the whole plane.
    const bool whole = reg.unknowns == g.width * g.height;
    if (pr.screen == 0.0 && (weighted || whole)) floating = label_floating<weighted>(g, labels);
    // The vectors are zeroed by the workers, row by row, so that their pages are first touched
    // (and their faults taken) on all threads at once rather than one.
    workers.run(g.bh + 2, [&](size_t begin, size_t end) {
      const size_t from = begin * g.stride;
      const size_t count = (end - begin) * g.stride;
      std::fill_n(x + from, count, 0.0);
      std::fill_n(r + from, count, 0.0);
      std::fill_n(z + from, count, 0.0f);
      std::fill_n(d + from, count, 0.0f);
    });
  }

  void each_row(const std::function<void(size_t)>& row) {
    rows_of(workers, g.bh, g.bw, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) row(i);
    });
  }

  // r = b - A x.
  void residual() {
    each_row([&](size_t i) {
      for (size_t j = 0; j < g.bw; ++j) {
        const size_t p = g.index(i, j);
        if ((st[p] & unknown_bit) == 0) continue;
        const size_t pixel = g.pixel(i, j);
        r[p] = rhs_at<weighted>(pr, g, p, pixel) - apply_fine_at<weighted>(g, x, p, pixel);
      }
    });
  }

  // z = M r, with each floating part's mean taken out of z: the projection onto what A can
  // reach (r has no part there) keeps the preconditioner symmetric, and without it z's constant
  // part would never fade from the error estimate below. Those parts arise only where the
  // whole plane is the region or zero weights cut a part off, and are summed in index order.
  preconditioned apply_preconditioner(bool started) {
    preconditioned m = precondition<weighted>(workers, h, r, z, pairs.data(), started);
    if (floating == 0) return m;
    part_sums.assign(floating + 1, 0.0);
    part_sizes.assign(floating + 1, 0.0);
    for (size_t p = 0; p < n; ++p) {
      part_sums[labels[p]] += z[p];
      part_sizes[labels[p]] += 1.0;
    }
    m = {0.0, 0.0};
    for (size_t p = 0; p < n; ++p) {
      if (labels[p] != 0) {
        z[p] = static_cast<float>(z[p] - part_sums[labels[p]] / part_sizes[labels[p]]);
      }
      m.rz += r[p] * static_cast<double>(z[p]);
      m.largest = std::max(m.largest, static_cast<double>(std::abs(z[p])));
    }
    return m;
  }

  // d . A d. A d is formed again in the update rather than kept: a stencil costs less than
  // streaming a vector of doubles out and back, and the memory is a fifth of the vectors'.
  double curvature() {
    each_row([&](size_t i) {
      double s = 0.0;
      for (size_t j = 0; j < g.bw; ++j) {
        const size_t p = g.index(i, j);
        if ((st[p] & unknown_bit) == 0) continue;
        s += static_cast<double>(d[p]) * apply_fine_at<weighted>(g, d, p, g.pixel(i, j));
      }
      sums.rows[i] = s;
    });
    return sums.total();
  }

  // x += alpha d and r -= alpha A d; returns |x|_inf.
  double step(double alpha) {
    each_row([&](size_t i) {
      double top = 0.0;
      for (size_t j = 0; j < g.bw; ++j) {
        const size_t p = g.index(i, j);
        if ((st[p] & unknown_bit) == 0) continue;
        x[p] += alpha * static_cast<double>(d[p]);
        r[p] -= alpha * apply_fine_at<weighted>(g, d, p, g.pixel(i, j));
        top = std::max(top, std::abs(x[p]));
      }
      sums.rows[i] = top;
      // The preconditioner's first sweep, while the row's r is at hand.
      sweep_fine_row<weighted>(g, r, z, 0, true, nullptr, i);
    });
    double top = 0.0;
    for (const double v : sums.rows) top = std::max(top, v);
    return top;
  }

  // d = z + beta d.
  void next_direction(double beta) {
    each_row([&](size_t i) {
      for (size_t p = g.index(i, 0); p < g.index(i, g.bw); ++p) {
        d[p] = static_cast<float>(static_cast<double>(z[p]) + beta * static_cast<double>(d[p]));
      }
    });
  }

  // The steps from d = z until the estimate m is within tolerance (which follows |x|_inf from
  // tolerance_floor), the curvature fails or the iterations run out.
  void iterate(double tolerance_floor, double* tolerance, preconditioned* m, int* iterations) {
    double rho = m->rz;
    std::copy_n(z, n, d);
    while (*iterations < most_iterations) {
      ++*iterations;
      const double dad = curvature();
      if (!(dad > 0.0)) break;
      const double top = step(rho / dad);
      *tolerance = tolerance_floor * std::max(1.0, top / 256.0);
      *m = apply_preconditioner(true);
      if (m->largest <= *tolerance) break;
      const double beta = m->rz / rho;
      rho = m->rz;
      next_direction(beta);
    }
  }

  double largest_residual() {
    each_row([&](size_t i) {
      double top = 0.0;
      for (size_t p = g.index(i, 0); p < g.index(i, g.bw); ++p) top = std::max(top, std::abs(r[p]));
      sums.rows[i] = top;
    });
    double largest = 0.0;
    for (const double v : sums.rows) largest = std::max(largest, v);
    return largest;
  }

  // Zero mean on each floating part, its sum in index order.
  void remove_floating_means() {
    if (floating == 0) return;
    std::vector<double> total(floating + 1, 0.0);
    std::vector<double> count(floating + 1, 0.0);
    for (size_t p = 0; p < n; ++p) {
      total[labels[p]] += x[p];
      count[labels[p]] += 1.0;
    }
    for (size_t p = 0; p < n; ++p) {
      if (labels[p] != 0) x[p] -= total[labels[p]] / count[labels[p]];
    }
  }

  // out: the boundary (or zeros) with x over the region's pixels.
  void write(float* out) {
    const size_t w = g.width;
    workers.run(g.height, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        float* row = out + k * w;
        if (pr.boundary == out) {
          // The caller's boundary plane takes the result in place (clone_plane's crop).
        } else if (pr.boundary != nullptr) {
          std::copy_n(pr.boundary + k * w, w, row);
        } else {
          std::fill_n(row, w, 0.0f);
        }
        if (k < g.k0 || k >= g.k0 + g.bh) continue;
        const size_t i = k - g.k0;
        for (size_t j = 0; j < g.bw; ++j) {
          const size_t p = g.index(i, j);
          if ((st[p] & unknown_bit) != 0) row[g.l0 + j] = static_cast<float>(x[p]);
        }
      }
    });
  }

  const editing_problem& pr;
  hierarchy h;
  const fine_grid& g;
  const size_t n;
  const std::uint8_t* st;
  std::vector<std::uint32_t> labels;
  size_t floating = 0;
  const std::unique_ptr<double[]> x_buffer;
  const std::unique_ptr<double[]> r_buffer;
  const std::unique_ptr<float[]> z_buffer;  // M r
  const std::unique_ptr<float[]> d_buffer;  // the search direction
  double* const x = x_buffer.get();
  double* const r = r_buffer.get();
  float* const z = z_buffer.get();
  float* const d = d_buffer.get();
  row_sums sums;
  std::vector<double> pairs;
  std::vector<double> part_sums;
  std::vector<double> part_sizes;
  team workers;
};

template <bool weighted>
editing_report solve_masked(const editing_problem& pr, const region& reg, float* out, int threads) {
  masked_iteration<weighted> it(pr, reg, threads);
  // The stopping rule. The error e = x* - x solves A e = r, and z = M r, one V-cycle on the
  // residual, approximates it: M is spectrally close to A^-1 (that is why the iteration
  // converges in tens of steps whatever the region's size), and by the time the stopping rule
  // is reached the residual's smooth part, which A^-1 magnifies most, has been taken out by the
  // coarse levels that M solves almost exactly. The iteration stops when
  //   |z|_inf <= 0.001,
  // a margin of 10 under the 0.01 wanted: against exact solves (the tests, and the 400 x 400
  // disc traced during development) |z|_inf stays within 1 to 3 times the true error, never
  // below it. The check is made on the recursively updated residual and then again on one
  // formed afresh from b, where the iteration resumes if it fails. Values beyond 0-255 stop at
  // the same fraction of their magnitude (0.001 of 256): single-precision output would round a
  // finer target away.
  // Weights put contrasts inside the aggregates, which M follows less closely: there its
  // estimate has fallen short of the error by up to 5 times (weights spread over e^-4 to e^4),
  // and the margin is ten times wider.
  const double tolerance_floor = weighted ? 0.0001 : 0.001;
  double tolerance = tolerance_floor;
  it.residual();
  editing_report report;
  report.unknowns = reg.unknowns;
  preconditioned m = it.apply_preconditioner(false);
  double last_restart = m.largest;
  while (m.largest > tolerance && report.iterations < most_iterations) {
    it.iterate(tolerance_floor, &tolerance, &m, &report.iterations);
    it.residual();
    m = it.apply_preconditioner(false);
    // A restart that gains nothing is rounding's floor: stop there.
    if (!(m.largest < last_restart)) break;
    last_restart = m.largest;
  }
  report.residual = it.largest_residual();
  report.converged = m.largest <= tolerance;
  it.remove_floating_means();
  it.write(out);
  return report;
}

}  // namespace

editing_report solve_editing(const editing_problem& problem, float* out, int threads) {
  const auto w = static_cast<size_t>(problem.width);
  const auto h = static_cast<size_t>(problem.height);
  if (problem.mask == nullptr && problem.wx == nullptr) {
    reconstruct_screened(problem.width, problem.height, problem.gx, problem.gy, problem.data,
                         problem.screen, out, threads);
    editing_report report;
    report.unknowns = w * h;
    return report;
  }
  const region reg = find_region(problem, threads);
  if (reg.unknowns == 0) {
    if (problem.boundary != nullptr) {
      std::copy_n(problem.boundary, w * h, out);
    } else {
      std::fill_n(out, w * h, 0.0f);
    }
    return {};
  }
  return problem.wx != nullptr ? solve_masked<true>(problem, reg, out, threads)
                               : solve_masked<false>(problem, reg, out, threads);
}

std::size_t editing_work_bytes(const editing_problem& problem, int threads) {
  const auto w = static_cast<size_t>(problem.width);
  const auto h = static_cast<size_t>(problem.height);
  if (problem.mask == nullptr && problem.wx == nullptr) {
    return solver_work_bytes(problem.width, problem.height, threads);
  }
  const region reg = find_region(problem, threads);
  if (reg.unknowns == 0) return 0;
  const size_t box = (reg.l1 - reg.l0 + 2) * (reg.k1 - reg.k0 + 2);
  // Two double and two float vectors and the state byte over the padded box; the coarse levels'
  // six floats a cell over at most half the box's cells with their halos (a quarter, a
  // sixteenth, ... of it, each rounded up); the floating parts' labels, marks and queue (16
  // bytes a cell) where no screen is set; the dense coarsest factor, whose padded cells number
  // at most 3 x 258 (a level of 256 cells in one row).
  size_t bytes = box * 25 + box / 2 * 24 + (w + h) * 64;
  if (problem.screen == 0.0) bytes += box * 16;
  constexpr size_t dense_cells = 3 * (coarsest_cells + 2);
  return bytes + dense_cells * dense_cells * 8 + dense_cells * 16;
}
