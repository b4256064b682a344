#pragma once

// The element loops of one line's transform steps, for the passes of solver/passes.h: the cosine
// transforms' twiddles around a real FFT of the same length (Makhoul's method), Bluestein's
// chirps around its convolution, and the division by the Laplacian's eigenvalues between a
// column's forward and backward transform.
//
// Each loop comes as plain scalar code and, on machines with AVX2, four lanes at a time. Both
// compute every value by the same operations in the same order (no fused multiply-add, no
// reassociation, no reciprocal in place of a division), so they give the same bits; which runs
// depends on the CPU alone, never on a timing.
//
// Conventions. n >= 1 is the line's length and half = n / 2 + 1. Complex values are interleaved
// (re, im) in doubles. twiddles: half cosines, then half sines, of pi m / 2n. chirp: the n
// complex values exp(-i pi j^2 / n) of the length's Bluestein transform (real_fft::chirp). A
// line in "permuted order" holds the even-indexed samples in order, then the odd-indexed ones
// reversed. work: Bluestein's buffer of real_fft_work_doubles doubles, its first n complex values
// the ones a step reads or writes. Where a function takes a second line that may be null, a null
// line means one line alone, which has its own arithmetic (it is not the pair with a zero line).
//
// Memory and threads: nothing is allocated, nothing is kept; outputs do not overlap inputs
// unless said, and any number of threads may run these at once on distinct outputs. Failures:
// none.

#include <cstddef>

enum class loop_set { scalar, avx2 };

// The fastest set this CPU (and its operating system) runs.
loop_set best_loop_set();

// ---- The direct path: FFTW's real FFT between the twiddles -----------------------------------

// v: x in permuted order.
void permute_line(loop_set loops, const double* x, double* v, std::size_t n);

// REDFT10 coefficients x from the real FFT (half spectrum) of the permuted line.
void coefficients_from_spectrum(loop_set loops, const double* spectrum, const double* twiddles,
                                double* x, std::size_t n);

// The half spectrum whose inverse real FFT, un-permuted, is the REDFT01 of x.
void spectrum_from_coefficients(loop_set loops, const double* x, const double* twiddles,
                                double* spectrum, std::size_t n);

// A column's half spectrum, in place: its REDFT10 coefficients divided by the eigenvalues
// (row_terms[k] + column_term) - 2, the coefficient [0][0] set to 0 in the first column, and
// turned into the half spectrum of the backward transform.
void divide_column_spectrum(loop_set loops, double* spectrum, const double* twiddles,
                            const double* row_terms, double column_term, bool first_column,
                            std::size_t n);

// out[i] = row[permuted position of i] / d, rounded to the output's type.
void unpermute_scaled(loop_set loops, const double* row, double d, float* out, std::size_t n);
void unpermute_scaled(loop_set loops, const double* row, double d, double* out, std::size_t n);

// ---- The divergence --------------------------------------------------------------------------

// divergence_row of solver/gradients.h (its contract) with a choice of loops.
void divergence_line(loop_set loops, const float* gx, const float* gy, std::size_t w, std::size_t h,
                     std::size_t k, double* div_row);

// ---- Bluestein's path: the steps around bluestein_convolve ------------------------------------

// The complex sequence in0 + i in1 (rows in their natural order) permuted and chirped into work.
void chirp_rows(loop_set loops, const double* chirp, const double* in0, const double* in1,
                double* work, std::size_t n);

// From the convolution in work: the REDFT10 coefficients of the rows out0 (and out1).
void coefficients_from_convolution(loop_set loops, const double* chirp, const double* twiddles,
                                   const double* work, double* out0, double* out1, std::size_t n);

// The backward transform of the rows' REDFT01 coefficients in0 (and in1), chirped into work.
void chirp_coefficients(loop_set loops, const double* chirp, const double* twiddles,
                        const double* in0, const double* in1, double* work, std::size_t n);

// From the backward convolution in work: the rows out0 (and out1) in natural order, divided by d
// and rounded to the output's type.
void rows_from_convolution(loop_set loops, const double* chirp, const double* work, double d,
                           float* out0, float* out1, std::size_t n);
void rows_from_convolution(loop_set loops, const double* chirp, const double* work, double d,
                           double* out0, double* out1, std::size_t n);

// The columns x0 + i x1, already in permuted order, chirped into work.
void chirp_columns(loop_set loops, const double* chirp, const double* x0, const double* x1,
                   double* work, std::size_t n);

// In place in work, from the forward convolution of a column pair (or one column, when not
// pair): the division of divide_column_spectrum for both columns (column terms column_term0
// and column_term1; first_column for the first of the pair), chirped for the backward
// transform.
void divide_convolution(loop_set loops, const double* chirp, const double* twiddles,
                        const double* row_terms, double column_term0, double column_term1,
                        bool first_column, bool pair, double* work, std::size_t n);

// From the backward convolution in work: the columns x0 (and x1), in permuted order.
void columns_from_convolution(loop_set loops, const double* chirp, const double* work, double* x0,
                              double* x1, std::size_t n);

// ---- The column pass's blocks -------------------------------------------------------------------

// A block of 16 columns of a row-major plane (row k's 16 values at columns + k * row_step) and the
// block scratch that holds them in permuted order (column j at block + j * stride). These move
// rows [0, returned count) in tiles of 8 rows, through registers (the scalar set moves none), and
// ask for the rows `ahead` rows on; the caller moves the rest. Streaming stores (scatter with
// streaming) need every row's segment on a 32-byte boundary, and the caller's fence after them.
std::size_t gather_block_tiles(loop_set loops, const double* columns, std::size_t row_step,
                               std::size_t h, double* block, std::size_t stride, std::size_t ahead);
std::size_t scatter_block_tiles(loop_set loops, double* columns, std::size_t row_step,
                                std::size_t h, const double* block, std::size_t stride,
                                bool streaming, std::size_t ahead);

// spectrum[k] times kernel[k], complex, for k < m, in place.
void multiply_by_kernel(loop_set loops, const double* kernel, double* spectrum, std::size_t m);
