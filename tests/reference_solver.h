#pragma once

// The straightforward solve: two two-dimensional FFTW plans over three W x H double buffers,
// with an eigenvalue computed per coefficient. Slow and memory-hungry, but plain enough to
// check by eye; the tests and benchmarks measure the production solver against it.

// Same contract as reconstruct_from_gradients.
void reference_reconstruct(float* gx, float* gy, float* out);

// The same solve, leaving the scaled result in double precision, before narrowing to float.
void reference_reconstruct_exact(float* gx, float* gy, double* out);
