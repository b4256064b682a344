#pragma once

// The straightforward solve: two two-dimensional FFTW plans over three W x H double buffers,
// with an eigenvalue computed per coefficient. Slow and memory-hungry, but plain enough to
// check by eye; the tests and benchmarks measure the production solver against it.

// The w x h solve as reconstruct_from_gradients_zeroing_outside: the last column of gx and the
// last row of gy are set to 0 first, then read as part of the field. out does not overlap them.
void reference_reconstruct(int w, int h, float* gx, float* gy, float* out);

// The same solve, leaving the scaled result in double precision, before narrowing to float.
void reference_reconstruct_exact(int w, int h, float* gx, float* gy, double* out);
