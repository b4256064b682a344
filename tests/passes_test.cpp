#include "solver/passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parallel/parallel_for.h"
#include "random_field.h"
#include "roundtrip/gradient_solve.h"
#include "solver/gradients.h"
#include "solver/line_loops.h"
#include "solver/real_fft.h"

namespace {

// [first, count) ranges covering [0, lines), their sizes cycling through sizes, the last one
// cut short by the end.
std::vector<std::pair<std::size_t, std::size_t>> ranges(std::size_t lines,
                                                        const std::vector<std::size_t>& sizes) {
  std::vector<std::pair<std::size_t, std::size_t>> r;
  for (std::size_t first = 0, i = 0; first < lines; ++i) {
    const std::size_t count = std::min(sizes[i % sizes.size()], lines - first);
    r.emplace_back(first, count);
    first += count;
  }
  return r;
}

// Where the column pass finds its columns.
enum class column_place {
  plane,       // in the whole plane, row step W
  row_blocks,  // copied out into a block of the rows' segments, count wide, row-major
  transposed,  // copied out as whole columns, each contiguous
};

// One way of driving the passes, as an out-of-core or a distributed driver would.
struct way {
  const char* name;
  std::vector<std::size_t> slabs;   // row ranges' sizes, cycled (even)
  std::vector<std::size_t> blocks;  // column ranges' sizes, cycled (even)
  std::size_t pad;  // doubles each slab's and block's stride has beyond its lines' length
  int threads;      // ranges of one pass run on this many threads at once
  column_place columns;
};

struct results {
  std::vector<double> exact;
  std::vector<float> rounded;
};

// The plane lives in a "file" between the passes; the row passes work on slabs copied in and out
// of it, at an offset of one double so that no piece is aligned, the scratch included (the
// passes align their pieces themselves, within the counts they ask for).
results solve_by(const way& g, const random_field& f) {
  const solve_plan plan = make_solve_plan(f.w, f.h);
  const auto w = static_cast<std::size_t>(f.w);
  const auto h = static_cast<std::size_t>(f.h);
  std::vector<double> file(w * h);
  const auto slabs = ranges(h, g.slabs);
  const auto blocks = ranges(w, g.blocks);
  const std::size_t slab_stride = w + g.pad;
  const std::size_t row_scratch = row_scratch_doubles(f.w, f.h);
  const std::size_t column_scratch = column_scratch_doubles(f.w, f.h);

  parallel_for(g.threads, slabs.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    const double_buffer scratch = allocate_doubles(row_scratch + 1);
    for (std::size_t s = begin; s < end; ++s) {
      const auto [first, count] = slabs[s];
      std::vector<double> storage(1 + count * slab_stride);
      double* slab = storage.data() + 1;
      for (std::size_t i = 0; i < count; ++i) {
        divergence_row(f.gx.data(), f.gy.data(), w, h, first + i, slab + i * slab_stride);
      }
      forward_rows(plan, first, count, slab, slab_stride, slab, slab_stride, scratch.get() + 1);
      for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(slab + i * slab_stride, w,
                    file.begin() + static_cast<std::ptrdiff_t>((first + i) * w));
      }
    }
  });

  parallel_for(g.threads, blocks.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    const double_buffer buffer = allocate_doubles(column_scratch + 1);
    double* scratch = column_scratch == 0 ? nullptr : buffer.get() + 1;
    for (std::size_t b = begin; b < end; ++b) {
      const auto [first, count] = blocks[b];
      if (g.columns == column_place::plane) {
        solve_columns(plan, first, count, file.data() + first, w, 1, scratch);
        continue;
      }
      // Element [k][first + j] of the plane at block[k * row_step + j * column_step].
      const bool rows = g.columns == column_place::row_blocks;
      const std::size_t row_step = rows ? count + g.pad : 1;
      const std::size_t column_step = rows ? 1 : h + g.pad;
      std::vector<double> storage(1 + (rows ? h * row_step : count * column_step));
      double* block = storage.data() + 1;
      for (std::size_t k = 0; k < h; ++k) {
        for (std::size_t j = 0; j < count; ++j) {
          block[k * row_step + j * column_step] = file[k * w + first + j];
        }
      }
      solve_columns(plan, first, count, block, row_step, column_step, scratch);
      for (std::size_t k = 0; k < h; ++k) {
        for (std::size_t j = 0; j < count; ++j) {
          file[k * w + first + j] = block[k * row_step + j * column_step];
        }
      }
    }
  });

  // Doubles in place over the slab; floats over the slab's own storage, as a driver that narrows
  // the plane in place would.
  results r{std::vector<double>(w * h), std::vector<float>(w * h)};
  parallel_for(g.threads, slabs.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    const double_buffer buffer = allocate_doubles(row_scratch + 1);
    double* scratch = buffer.get() + 1;
    for (std::size_t s = begin; s < end; ++s) {
      const auto [first, count] = slabs[s];
      const double* rows = file.data() + first * w;
      const double_buffer slab = allocate_doubles(count * slab_stride);
      for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(rows + i * w, w, slab.get() + i * slab_stride);
      }
      auto* narrow = reinterpret_cast<float*>(slab.get());
      backward_rows(plan, first, count, slab.get(), slab_stride, narrow, slab_stride, scratch);
      for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(narrow + i * slab_stride, w,
                    r.rounded.begin() + static_cast<std::ptrdiff_t>((first + i) * w));
      }
      for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(rows + i * w, w, slab.get() + i * slab_stride);
      }
      backward_rows(plan, first, count, slab.get(), slab_stride, slab.get(), slab_stride, scratch);
      for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(slab.get() + i * slab_stride, w,
                    r.exact.begin() + static_cast<std::ptrdiff_t>((first + i) * w));
      }
    }
  });
  return r;
}

// Slabs of rows and blocks of columns of various sizes and offsets, in row-major blocks and as
// transposed whole columns, on one thread and several: every way gives the whole in-memory
// solve's bits, on direct and Bluestein lengths, one row, one column and odd counts.
TEST(Passes, EveryWayOfDrivingThemGivesTheWholeSolvesBits) {
  const way ways[] = {
      {"one range each", {1 << 20}, {1 << 20}, 0, 1, column_place::plane},
      {"slabs and blocks of 2", {2}, {2}, 0, 1, column_place::row_blocks},
      {"varied slabs and blocks", {4, 2, 8}, {6, 16, 2}, 3, 1, column_place::row_blocks},
      {"blocks of 34 on 2 threads", {6}, {34}, 7, 2, column_place::row_blocks},
      {"transposed columns", {6}, {4, 2, 10}, 1, 1, column_place::transposed},
      {"transposed columns on 3 threads", {2, 4}, {2}, 5, 3, column_place::transposed},
      {"the plane's columns on 4 threads", {10, 2}, {18, 4}, 0, 4, column_place::plane},
  };
  const std::pair<int, int> sizes[] = {
      {1, 1},   {1, 7},     {7, 1},    {2, 2},    {5, 3},     {3, 5},    {18, 2},
      {37, 53}, {130, 257}, {1009, 5}, {6, 1013}, {123, 129}, {1013, 1}, {1, 1013},
  };
  const auto method = [](int n) { return method_for_length(static_cast<std::size_t>(n)); };
  ASSERT_EQ(method(1009), fft_method::bluestein);
  ASSERT_EQ(method(123), fft_method::bluestein);
  ASSERT_EQ(method(130), fft_method::direct);
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    // Values in the field's outside too, which every way must ignore.
    const random_field f = make_random_field(w, h, static_cast<unsigned>(w * 131 + h), 40.0f);
    const std::size_t n = f.gx.size();
    std::vector<double> exact(n);
    reconstruct_from_gradients_exact(w, h, f.gx.data(), f.gy.data(), exact.data());
    std::vector<float> rounded(n);
    reconstruct_from_gradients(w, h, f.gx.data(), f.gy.data(), rounded.data());
    for (const way& g : ways) {
      SCOPED_TRACE(g.name);
      const results r = solve_by(g, f);
      ASSERT_EQ(std::memcmp(r.exact.data(), exact.data(), n * sizeof(double)), 0);
      ASSERT_EQ(std::memcmp(r.rounded.data(), rounded.data(), n * sizeof(float)), 0);
    }
  }
}

// The passes over the whole plane at once, with the plan's element loops set to loops.
results solve_with_loops(const random_field& f, loop_set loops) {
  solve_plan plan = make_solve_plan(f.w, f.h);
  plan.loops = loops;
  plan.row_fft.loops = loops;
  plan.column_fft.loops = loops;
  const auto w = static_cast<std::size_t>(f.w);
  const auto h = static_cast<std::size_t>(f.h);
  const double_buffer rows = allocate_doubles(row_scratch_doubles(f.w, f.h));
  const double_buffer columns = allocate_doubles(column_scratch_doubles(f.w, f.h));
  std::vector<double> plane(w * h);
  for (std::size_t k = 0; k < h; ++k) {
    divergence_row(f.gx.data(), f.gy.data(), w, h, k, plane.data() + k * w);
  }
  forward_rows(plan, 0, h, plane.data(), w, plane.data(), w, rows.get());
  solve_columns(plan, 0, w, plane.data(), w, 1, h == 1 ? nullptr : columns.get());
  results r{std::vector<double>(w * h), std::vector<float>(w * h)};
  backward_rows(plan, 0, h, plane.data(), w, r.exact.data(), w, rows.get());
  backward_rows(plan, 0, h, plane.data(), w, r.rounded.data(), w, rows.get());
  return r;
}

// Every set of element loops this machine runs (the scalar one and, with AVX2, four lanes at a
// time) gives the same bits: lengths below, at and around a multiple of the lanes, odd and even,
// on the direct path and on Bluestein's, pairs and lines alone.
TEST(Passes, EveryLoopSetGivesTheSameBits) {
  const std::pair<int, int> sizes[] = {
      {1, 1},     {2, 3},    {3, 2},    {5, 7},    {7, 5},     {8, 9},   {9, 8},
      {11, 13},   {16, 17},  {18, 19},  {41, 43},  {43, 41},   {82, 86}, {127, 131},
      {130, 257}, {1009, 5}, {6, 1013}, {6002, 4}, {17, 1061}, {1, 97},  {97, 1},
  };
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const random_field f = make_random_field(w, h, static_cast<unsigned>(w * 977 + h), 40.0f);
    const std::size_t n = f.gx.size();
    const results scalar = solve_with_loops(f, loop_set::scalar);
    const results best = solve_with_loops(f, best_loop_set());
    ASSERT_EQ(std::memcmp(scalar.exact.data(), best.exact.data(), n * sizeof(double)), 0);
    ASSERT_EQ(std::memcmp(scalar.rounded.data(), best.rounded.data(), n * sizeof(float)), 0);
    // And the whole in-memory solve, which takes the best set, gives them too.
    std::vector<double> exact(n);
    reconstruct_from_gradients_exact(w, h, f.gx.data(), f.gy.data(), exact.data());
    ASSERT_EQ(std::memcmp(scalar.exact.data(), exact.data(), n * sizeof(double)), 0);
  }
}

// A range must keep every pair of lines whole and stay inside the plane; one that does not is
// refused before any data is touched. 7 columns and 5 rows: both counts odd.
TEST(Passes, RangesThatSplitAPairOrLeaveThePlaneAreRefused) {
  const solve_plan plan = make_solve_plan(7, 5);
  struct range {
    std::size_t first;
    std::size_t count;
    bool allowed;
  };
  const range row_ranges[] = {
      {0, 5, true},  {0, 4, true},  {2, 3, true},  {4, 1, true},  {5, 0, true},
      {3, 0, true},  {1, 2, false}, {1, 4, false}, {0, 3, false}, {2, 1, false},
      {4, 2, false}, {6, 0, false}, {0, 6, false},
  };
  const range column_ranges[] = {
      {0, 7, true},  {6, 1, true},  {2, 4, true},  {7, 0, true},  {1, 6, false},
      {0, 1, false}, {3, 2, false}, {6, 2, false}, {8, 0, false}, {0, 8, false},
  };
  const double_buffer scratch =
      allocate_doubles(std::max(row_scratch_doubles(7, 5), column_scratch_doubles(7, 5)));
  std::vector<double> plane(std::size_t{7} * 5);
  std::vector<float> narrow(std::size_t{7} * 5);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<double>(i % 5) - 2.0;
  const std::vector<double> untouched = plane;
  const auto check = [&](const char* pass, const range& r, const auto& call) {
    SCOPED_TRACE(std::string(pass) + " " + std::to_string(r.first) + " + " +
                 std::to_string(r.count));
    if (r.allowed) {
      EXPECT_NO_THROW(call());
    } else {
      EXPECT_THROW(call(), std::invalid_argument);
      EXPECT_EQ(plane, untouched);
    }
    plane = untouched;
  };
  for (const range& r : row_ranges) {
    double* rows = plane.data() + std::min<std::size_t>(r.first, 5) * 7;
    check("forward_rows", r,
          [&] { forward_rows(plan, r.first, r.count, rows, 7, rows, 7, scratch.get()); });
    check("backward_rows", r,
          [&] { backward_rows(plan, r.first, r.count, rows, 7, rows, 7, scratch.get()); });
    check("backward_rows to float", r,
          [&] { backward_rows(plan, r.first, r.count, rows, 7, narrow.data(), 7, scratch.get()); });
  }
  for (const range& r : column_ranges) {
    double* columns = plane.data() + std::min<std::size_t>(r.first, 7);
    check("solve_columns", r,
          [&] { solve_columns(plan, r.first, r.count, columns, 7, 1, scratch.get()); });
  }
}

}  // namespace
