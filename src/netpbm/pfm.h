#pragma once

// PFM, the floating-point member of the netpbm family: "Pf" (one channel) or "PF" (three), the
// width and the height, a scale whose sign gives the byte order (negative: little-endian,
// positive: big-endian; its magnitude means nothing here), one white-space character, then
// width x height 4-byte IEEE floats, rows from the bottom of the image up. No comments.
// Every function works on its own arguments alone and is safe to call from several threads on
// different images and files.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

enum class pfm_read {
  complete,        // header and the whole raster were read, every value finite
  cannot_read,     // the file could not be opened or a read failed
  not_pfm,         // the first token is neither Pf nor PF
  colour,          // PF: three channels
  invalid_header,  // a header field is missing, malformed or out of range
  size_mismatch,   // the size is not the one the caller asked for
  too_large,       // the caller's run for this size would not fit in memory
  short_raster,    // fewer than width x height x 4 bytes follow the header
  not_finite,      // a value is NaN or infinite
  no_memory,       // the plane could not be allocated
};

// True when a field of this size can be processed; asked before the plane is allocated.
using pfm_size_check = std::function<bool(int width, int height)>;

struct pfm_limits {
  pfm_size_check fits;
  // When width is not 0, the file must be width x height: the size of like_path, already read.
  int width = 0;
  int height = 0;
  const char* like_path = "";
};

struct pfm_image {
  int width = 0;
  int height = 0;
  bool big_endian = false;
  // width x height values in native byte order, row 0 the image's top row: the file's rows
  // reversed, so that element [k][l] is at k * width + l as in every other plane.
  std::vector<float> plane;
  const char* reason = "";  // what is wrong, for invalid_header
  int row = 0;              // for not_finite: the first such value in that order, from the top
  int column = 0;
};

// Parses a PFM from f, front to back, never seeking (a pipe will do). Never prints. Header
// fields are filled as far as they were read; the plane is kept only for complete. Memory: the
// plane, width x height floats, allocated only once limits.fits has accepted the size.
pfm_read parse_pfm(std::FILE* f, const pfm_limits& limits, pfm_image* image);

// The same for bytes held in memory.
pfm_read parse_pfm_bytes(const void* data, std::size_t size, const pfm_limits& limits,
                         pfm_image* image);

// Loads a PFM file as parse_pfm does; any problem is reported on standard output as one line
// naming the path.
pfm_read read_pfm(const char* path, const pfm_limits& limits, pfm_image* image);

// Bytes write_pfm allocates besides the plane for a field of this height: its list of rows.
std::size_t pfm_write_bytes(int height);

// Writes a width x height plane (row 0 the top) as a one-channel PFM in the machine's byte order
// (scale -1.0 on a little-endian machine), rows bottom-up, straight from the plane. Atomic and
// reported as write_output is; returns false on failure.
bool write_pfm(const char* path, int width, int height, const float* plane);
