#pragma once

// Seamless cloning over solve_editing: the source placed with its top-left pixel at (row,
// column) of the target, the region its mask so placed, the boundary the target, and each
// edge's guidance the source's forward difference where both of the edge's pixels lie on the
// placed source (with mix, whichever of the source's and the target's difference is larger in
// magnitude, the source's on a tie) and the target's elsewhere. Planes row-major as in
// editing/poisson.h; out is width x height and must not overlap an input.
//
// The problem is solved on the region's bounding box with a margin of one pixel (clipped to the
// target): every edge that touches the region lies inside it, and the margin's pixels are fixed,
// so the crop's solution is the whole plane's. Memory: the crop's guidance, mask, boundary and
// result (17 bytes a crop pixel) beside solve_editing's. The caller checks that every masked
// pixel lands on the target (clone_inside) and that the values are finite.

#include <cstdint>

#include "editing/poisson.h"

struct clone_problem {
  const float* target = nullptr;
  int width = 0;
  int height = 0;
  const float* source = nullptr;
  int source_width = 0;
  int source_height = 0;
  const std::uint8_t* mask = nullptr;  // source_width x source_height
  long long row = 0;                   // the source's top-left pixel in the target
  long long column = 0;
  bool mix = false;
};

// Whether every masked pixel, placed, lies on the target.
bool clone_inside(const clone_problem& problem);

editing_report clone_plane(const clone_problem& problem, float* out, int threads = 1);
