#pragma once

// The samples of a PGM raster, as they lie in the file and in memory: one byte each up to a
// maximum grey value of 255, above it two bytes, the most significant first. Every raster the
// program holds keeps the file's byte order, so a raster goes to the writer as it is; these
// functions are the one place that order is spelt out.
//
// Pure functions over the bytes they are given; no allocation, safe from any thread. The caller
// guarantees the bytes exist: sample i of a raster of b-byte samples lies at b * i.

#include <cstddef>
#include <cstdint>

// The largest maximum grey value of one-byte samples; above it, up to pgm_wide_maxval, a
// sample takes two bytes.
constexpr int pgm_byte_maxval = 255;
constexpr int pgm_wide_maxval = 65535;

// Bytes a sample takes under a maximum grey value.
constexpr int pgm_sample_bytes(int maxval) { return maxval > pgm_byte_maxval ? 2 : 1; }
// The maximum grey value the PGMs the programs write carry for samples of sample_bytes bytes:
// the largest each size holds, whatever the input's was (samples are kept as they are).
constexpr int pgm_maxval_for(int sample_bytes) {
  return sample_bytes == 2 ? pgm_wide_maxval : pgm_byte_maxval;
}

// The two-byte sample at p: p[0] the most significant byte.
constexpr unsigned load_sample16(const std::uint8_t* p) {
  return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// Stores the low 16 bits of v at p, the most significant byte first.
constexpr void store_sample16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

// Sample i of a raster of Bytes-byte samples (1 or 2).
template <int Bytes>
constexpr unsigned load_sample(const std::uint8_t* samples, std::size_t i) {
  static_assert(Bytes == 1 || Bytes == 2);
  if constexpr (Bytes == 1) {
    return samples[i];
  } else {
    return load_sample16(samples + 2 * i);
  }
}

// The same with the sample size known only at run time.
constexpr unsigned load_sample(const std::uint8_t* samples, int sample_bytes, std::size_t i) {
  return sample_bytes == 2 ? load_sample<2>(samples, i) : load_sample<1>(samples, i);
}

// Stores v as sample i: its low 8 bits for one-byte samples, its low 16 for two.
template <int Bytes>
constexpr void store_sample(std::uint8_t* samples, std::size_t i, unsigned v) {
  static_assert(Bytes == 1 || Bytes == 2);
  if constexpr (Bytes == 1) {
    samples[i] = static_cast<std::uint8_t>(v & 0xff);
  } else {
    store_sample16(samples + 2 * i, v);
  }
}

constexpr void store_sample(std::uint8_t* samples, int sample_bytes, std::size_t i, unsigned v) {
  if (sample_bytes == 2) {
    store_sample<2>(samples, i, v);
  } else {
    store_sample<1>(samples, i, v);
  }
}
