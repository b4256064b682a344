#include "mpi_app/rank_slab.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "cluster/collective.h"
#include "cluster/edge_rows.h"
#include "mpi_app/rank_workspace.h"
#include "parallel/parallel_for.h"
#include "roundtrip/image_round_trip.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stages.h"

// The ordered sum's stretches (mpi_app/rank_workspace.h's zero_stretch): the compare pass's
// workers mark each stretch of a row whose differences are all zero (either sign), and the sum
// steps over those. Most are, for a photograph-like image: 99.6 % of the differences of
// bench/make_test_image's 8192 x 8192 image are zero, in 28 % of its rows.
void mark_zero_stretches(const float* row, std::size_t width, std::uint8_t* marks) {
  for (std::size_t s = 0; s * zero_stretch < width; ++s) {
    const std::size_t end = std::min(width, (s + 1) * zero_stretch);
    std::uint32_t bits = 0;
    for (std::size_t i = s * zero_stretch; i < end; ++i) {
      bits |= std::bit_cast<std::uint32_t>(row[i]) & 0x7fffffffu;
    }
    marks[s] = bits == 0 ? 1 : 0;
  }
}

// The squared-error sum continued over one row by the round trip's fold, from stretch to
// stretch, to the bit. A stretch of zero differences adds +0 at every step, which leaves any
// partial but a NaN or -0 as it was: for those partials it is stepped over.
float sum_row(const squared_error_fold& fold, const float* row, std::size_t width,
              const std::uint8_t* marks, float partial) {
  for (std::size_t s = 0; s * zero_stretch < width; ++s) {
    if (marks[s] != 0 && zero_stretches_keep(partial)) continue;
    const std::size_t begin = s * zero_stretch;
    partial = fold(partial, row + begin, std::min(width, begin + zero_stretch) - begin);
  }
  return partial;
}

bool zero_stretches_keep(float partial) {
  return !std::isnan(partial) && !(partial == 0.0f && std::signbit(partial));
}

namespace {

// The samples of the rank's rows and of the rows just outside its slab.
struct sample_rows {
  const std::uint8_t* slab;
  const std::uint8_t* above;
  const std::uint8_t* below;
  std::size_t first;
  std::size_t count;
  std::size_t row_bytes;

  const std::uint8_t* row(std::size_t k) const {
    if (k < first) return above;
    if (k >= first + count) return below;
    return slab + (k - first) * row_bytes;
  }
};

}  // namespace

void exchange_rank_slab_edges(rank_slab& s) {
  exchange_edge_rows(s.comm, s.split.rows, static_cast<std::ptrdiff_t>(s.height), s.samples.get(),
                     s.row_bytes(), s.edges.get(), s.edges.get() + s.row_bytes());
}

float rank_slab_input_minimum(rank_slab& s) {
  const float start = input_minimum_start(s.sample_bytes);
  const float local_minimum = samples_minimum(s.threads, s.samples.get(), s.sample_bytes,
                                              s.rows() * s.width, start, s.minima.get());
  return combine_minima(s.comm, local_minimum, start);
}

float solve_rank_slab(rank_slab& s, float input_minimum, const std::function<void()>& rows_formed) {
  const sample_rows source_rows{s.samples.get(),
                                s.edges.get(),
                                s.edges.get() + s.row_bytes(),
                                static_cast<std::size_t>(s.split.rows.first),
                                s.rows(),
                                s.row_bytes()};
  const float rec_min =
      solve_slab(s.comm, s.solver, s.split, s.threads, s.plane.get(),
                 image_divergence_source([&](std::size_t k) { return source_rows.row(k); },
                                         s.sample_bytes, input_minimum, s.width, s.height),
                 s.minima.get(), rows_formed);
  // Destroying the transposes' plans is collective: every rank is here.
  s.solver = {};
  return rec_min;
}

void compare_rank_slab(rank_slab& s, const image_minima& m) {
  const float_rows rec = first_float_plane(s.plane.get(), s.width);
  const float_rows diff = second_float_plane(s.plane.get(), s.width);
  const std::size_t rb = s.row_bytes();
  const std::size_t w = s.width;
  parallel_for(s.threads, s.rows(), [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      shift_and_compare(s.samples.get() + i * rb, s.sample_bytes, m.input, rec.row(i),
                        m.reconstruction, diff.row(i), s.errors.get() + i * rb, w);
      mark_zero_stretches(diff.row(i), w, s.zero_marks.get() + i * zero_stretches_per_row(w));
    }
  });
}

float rank_slab_squared_error_sum(MPI_Comm comm, const rank_slab& s,
                                  const squared_error_fold& fold) {
  const float_rows diff = second_float_plane(s.plane.get(), s.width);
  const std::size_t w = s.width;
  return chained_fold(comm, 0.0f, [&](float partial) {
    for (std::size_t i = 0; i < s.rows(); ++i) {
      partial = sum_row(fold, diff.row(i), w, s.zero_marks.get() + i * zero_stretches_per_row(w),
                        partial);
    }
    return partial;
  });
}
