#pragma once

#include <cstddef>

#include "app/image_size.h"

// Rebuilds an image_width x image_height float image from its forward-difference gradients
// gx (along rows) and gy (down columns) by a Neumann Poisson solve through cosine
// transforms. out receives the reconstruction with zero mean. The last column of gx and the
// last row of gy are set to zero: they lie outside the gradient field; nothing else of gx and gy
// is written, unless out is gx or gy itself, which it may be: neither is read once the divergence
// has been formed, so a caller that needs neither afterwards saves a plane. Sizes: image_width,
// image_height >= 1. threads workers share the transforms (a count outside [1, max_threads] is
// taken as the nearest bound); the result is bit-identical for every count. Makes and destroys its
// FFTW plans itself, so it may not run concurrently with any other use of FFTW's planner. Throws
// std::bad_alloc when memory or a plan is refused.
void reconstruct_from_gradients(float* gx, float* gy, float* out, int threads = 1);

// The same solve with the result left in double precision: out receives exactly the values
// reconstruct_from_gradients narrows to float.
void reconstruct_from_gradients_exact(float* gx, float* gy, double* out, int threads = 1);

// Bytes of work memory one reconstruct_from_gradients call with this many threads allocates for
// a width x height image, an upper bound: the W x H double buffer, the shared tables, every
// worker's scratch and an allowance for what FFTW allocates for the plans.
std::size_t solver_work_bytes(int width, int height, int threads = 1);
