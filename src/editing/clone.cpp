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

editing_report clone_plane(const clone_problem& p, float* out, int threads) {
  const auto w = static_cast<size_t>(p.width);
  const auto h = static_cast<size_t>(p.height);
  const box b = masked_box(p);
  if (b.k0 >= b.k1) {
    std::copy_n(p.target, w * h, out);
    return {};
  }
  // The crop: the region's box and a margin of one pixel, inside the target.
  const long long k0 = std::max(b.k0 - 1, 0LL);
  const long long l0 = std::max(b.l0 - 1, 0LL);
  const long long k1 = std::min(b.k1 + 1, static_cast<long long>(p.height));
  const long long l1 = std::min(b.l1 + 1, static_cast<long long>(p.width));
  const auto cw = static_cast<size_t>(l1 - l0);
  const auto ch = static_cast<size_t>(k1 - k0);
  std::vector<float> gx(cw * ch, 0.0f);
  std::vector<float> gy(cw * ch, 0.0f);
  // The target's crop, the boundary, takes the result in place.
  std::vector<float> boundary(cw * ch);
  std::vector<std::uint8_t> mask(cw * ch, 0);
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
      const long long k = k0 + static_cast<long long>(i);
      const float* t = p.target + static_cast<size_t>(k) * w;
      for (size_t j = 0; j < cw; ++j) {
        const long long l = l0 + static_cast<long long>(j);
        const size_t c = i * cw + j;
        boundary[c] = t[l];
        const float* s = source_at(k, l);
        if (s != nullptr && p.mask[static_cast<size_t>(s - p.source)] != 0) mask[c] = 1;
        if (j + 1 < cw) gx[c] = guidance(t + l, t + l + 1, s, source_at(k, l + 1));
        if (i + 1 < ch) gy[c] = guidance(t + l, t + l + w, s, source_at(k + 1, l));
      }
    }
  });
  editing_problem crop;
  crop.width = static_cast<int>(cw);
  crop.height = static_cast<int>(ch);
  crop.gx = gx.data();
  crop.gy = gy.data();
  crop.mask = mask.data();
  crop.boundary = boundary.data();
  const editing_report report = solve_editing(crop, boundary.data(), threads);
  parallel_for(threads, h, [&](size_t /*chunk*/, size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      float* row = out + k * w;
      std::copy_n(p.target + k * w, w, row);
      const auto kk = static_cast<long long>(k);
      if (kk < k0 || kk >= k1) continue;
      std::copy_n(boundary.data() + static_cast<size_t>(kk - k0) * cw, cw,
                  row + static_cast<size_t>(l0));
    }
  });
  return report;
}
