#pragma once

#include <cstddef>

#include "image_size.h"

// Rebuilds an image_width x image_height float image from its forward-difference gradients
// gx (along rows) and gy (down columns) by a Neumann Poisson solve through cosine
// transforms. out receives the reconstruction with zero mean. The last column of gx and the
// last row of gy are set to zero: they lie outside the gradient field. threads >= 1 workers share
// the transforms; the result is the same for every count.
void reconstruct_from_gradients(float* gx, float* gy, float* out, int threads = 1);

// The same solve with the result left in double precision: out receives exactly the values
// reconstruct_from_gradients narrows to float.
void reconstruct_from_gradients_exact(float* gx, float* gy, double* out, int threads = 1);

// Bytes of work memory one reconstruct_from_gradients call with this many threads allocates for
// a width x height image.
std::size_t solver_work_bytes(int width, int height, int threads = 1);
