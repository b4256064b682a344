#pragma once

// The gradient conventions shared by the run, which forms an image's gradients, and the solver,
// which takes their divergence. Both sides must agree to the last bit, so they live here.
//
// For a W x H plane f, row-major (element [k][l] at k * W + l):
//   gx[k][l] = f[k][l + 1] - f[k][l]   for l < W - 1; the last column of gx lies outside the field
//   gy[k][l] = f[k + 1][l] - f[k][l]   for k < H - 1; the last row of gy lies outside the field
// and the divergence, by backward differences with values outside the field taken as 0, is
//   div[k][l] = (gx[k][l] - gx[k][l - 1]) + (gy[k][l] - gy[k - 1][l]).
//
// Sizes: w, h >= 1, and a plane's w * h elements addressable. Memory: nothing is allocated.
// What is modified: only the output named in each function; every input is only read. Thread
// safety: the functions keep no state, so they may run on several threads at once, on outputs
// that do not overlap. Failures: none; they throw nothing.

#include <cstddef>

// Every value stored into a float plane is computed in double precision and rounded to single
// precision at that store. The results are defined store by store, so this rounding may not be
// skipped, merged or moved: spelling it out keeps a bit-exact result from being "simplified".
inline float round_to_float(double v) { return static_cast<float>(v); }

// Forward differences along one row of w samples: gx_row[l] = row[l + 1] - row[l], and 0 in the
// last column.
void horizontal_differences(const float* row, float* gx_row, std::size_t w);

// Forward differences down the columns between two adjacent rows: gy_row[l] = below[l] - row[l].
// The last row of gy is 0; the caller writes it.
void vertical_differences(const float* row, const float* below, float* gy_row, std::size_t w);

// The divergence of row k < h of the w x h field (gx, gy), into div_row (w doubles holding float
// values). The last column of gx and the last row of gy lie outside the field and are taken as 0
// whatever they hold; gx and gy are only read. Each value goes through the same float stores as
// accumulating into a zeroed float plane in four passes would: the gy difference first, then the
// gx difference added to it.
void divergence_row(const float* gx, const float* gy, std::size_t w, std::size_t h, std::size_t k,
                    double* div_row);

// The divergence of row k of a field held in double precision, by the same formula and order
// (the gy difference, then the gx difference added to it), every step in double precision with
// nothing rounded to float: the double solve's first pass. Outside the field is taken as 0.
void divergence_row(const double* gx, const double* gy, std::size_t w, std::size_t h, std::size_t k,
                    double* div_row);
