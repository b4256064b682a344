#include "editing/clone.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "parallel/parallel_for.h"

namespace {

using std::size_t;

struct box {
  long long k0, k1, l0, l1;  // target rows [k0, k1), columns [l0, l1); empty when k0 >= k1
};

box masked_box(const clone_problem& p) {
  box b{p.height + p.row + p.source_height, -1, p.width + p.column + p.source_width, -1};
  const auto sw = static_cast<size_t>(p.source_width);
  for (long long i = 0; i < p.source_height; ++i) {
    const std::uint8_t* row = p.mask + static_cast<size_t>(i) * sw;
    for (long long j = 0; j < p.source_width; ++j) {
      if (row[j] == 0) continue;
      b.k0 = std::min(b.k0, p.row + i);
      b.k1 = std::max(b.k1, p.row + i + 1);
      b.l0 = std::min(b.l0, p.column + j);
      b.l1 = std::max(b.l1, p.column + j + 1);
    }
  }
  return b;
}

// The difference b - a of two floats, formed in double and rounded to float once.
float difference(float a, float b) {
  return static_cast<float>(static_cast<double>(b) - static_cast<double>(a));
}

}  // namespace

bool clone_inside(const clone_problem& p) {
  const box b = masked_box(p);
  if (b.k0 >= b.k1) return true;
  return b.k0 >= 0 && b.l0 >= 0 && b.k1 <= p.height && b.l1 <= p.width;
}

namespace {

// The solve's crop of the target: the region's box and a margin of one pixel, inside the target,
// rows [k0, k1) and columns [l0, l1).
struct crop_box {
  long long k0;
  long long l0;
  long long k1;
  long long l1;
  size_t width() const { return static_cast<size_t>(l1 - l0); }
  size_t height() const { return static_cast<size_t>(k1 - k0); }
};

// The crop's guidance field, mask and boundary (the target's crop) from the placed source.
void fill_crop(const clone_problem& p, const crop_box& c, int threads, float* gx, float* gy,
               float* boundary, std::uint8_t* mask) {
  const auto w = static_cast<size_t>(p.width);
  const size_t cw = c.width();
  const size_t ch = c.height();
  const auto sw = static_cast<size_t>(p.source_width);
  // The source pixel under target pixel (k, l), or null off the placed source.
  auto source_at = [&](long long k, long long l) -> const float* {
    const long long i = k - p.row;
    const long long j = l - p.column;
    if (i < 0 || j < 0 || i >= p.source_height || j >= p.source_width) return nullptr;
    return p.source + static_cast<size_t>(i) * sw + static_cast<size_t>(j);
  };
  auto guidance = [&](const float* t0, const float* t1, const float* s0, const float* s1) {
    const float target_difference = difference(*t0, *t1);
    if (s0 == nullptr || s1 == nullptr) return target_difference;
    const float source_difference = difference(*s0, *s1);
    if (p.mix && std::abs(target_difference) > std::abs(source_difference)) {
      return target_difference;
    }
    return source_difference;
  };
  parallel_for(threads, ch, [&](size_t /*chunk*/, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const long long k = c.k0 + static_cast<long long>(i);
      const float* t = p.target + static_cast<size_t>(k) * w;
      for (size_t j = 0; j < cw; ++j) {
        const long long l = c.l0 + static_cast<long long>(j);
        const size_t at = i * cw + j;
        boundary[at] = t[l];
        const float* s = source_at(k, l);
        if (s != nullptr && p.mask[static_cast<size_t>(s - p.source)] != 0) mask[at] = 1;
        if (j + 1 < cw) gx[at] = guidance(t + l, t + l + 1, s, source_at(k, l + 1));
        if (i + 1 < ch) gy[at] = guidance(t + l, t + l + w, s, source_at(k + 1, l));
      }
    }
  });
}

// The target with the solved crop in its place.
void paste_crop(const clone_problem& p, const crop_box& c, const float* solved, int threads,
                float* out) {
  const auto w = static_cast<size_t>(p.width);
  const auto h = static_cast<size_t>(p.height);
  const size_t cw = c.width();
  parallel_for(threads, h, [&](size_t /*chunk*/, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      float* row = out + k * w;
      std::copy_n(p.target + k * w, w, row);
      const auto kk = static_cast<long long>(k);
      if (kk < c.k0 || kk >= c.k1) continue;
      std::copy_n(solved + static_cast<size_t>(kk - c.k0) * cw, cw,
                  row + static_cast<size_t>(c.l0));
    }
  });
}

}  // namespace

editing_report clone_plane(const clone_problem& p, float* out, int threads) {
  const auto w = static_cast<size_t>(p.width);
  const auto h = static_cast<size_t>(p.height);
  const box b = masked_box(p);
  if (b.k0 >= b.k1) {
    std::copy_n(p.target, w * h, out);
    return {};
  }
  const crop_box c{std::max(b.k0 - 1, 0LL), std::max(b.l0 - 1, 0LL),
                   std::min(b.k1 + 1, static_cast<long long>(p.height)),
                   std::min(b.l1 + 1, static_cast<long long>(p.width))};
  const size_t n = c.width() * c.height();
  std::vector<float> gx(n, 0.0f);
  std::vector<float> gy(n, 0.0f);
  // The target's crop, the boundary, takes the result in place.
  std::vector<float> boundary(n);
  std::vector<std::uint8_t> mask(n, 0);
  fill_crop(p, c, threads, gx.data(), gy.data(), boundary.data(), mask.data());
  editing_problem crop;
  crop.width = static_cast<int>(c.width());
  crop.height = static_cast<int>(c.height());
  crop.gx = gx.data();
  crop.gy = gy.data();
  crop.mask = mask.data();
  crop.boundary = boundary.data();
  const editing_report report = solve_editing(crop, boundary.data(), threads);
  paste_crop(p, c, boundary.data(), threads, out);
  return report;
}
