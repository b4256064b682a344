#pragma once

// PFM, the floating-point member of the netpbm family: parsing one-channel files and the bytes
// of the header the program writes. Nothing here prints, writes a file or ends the process: a
// problem comes back as a pfm_read value with its detail, and the caller says what it means.
//
// Grammar: "Pf" (one channel) or "PF" (three), the width and the height, and a scale whose sign
// gives the byte order (negative: little-endian, positive: big-endian; its magnitude means
// nothing here), separated by white space; no comments; then exactly one white-space character
// and width x height 4-byte IEEE floats, rows from the bottom of the image up.
//
// Sizes: width and height 1 to INT_MAX each; the plane is allocated only once the caller's size
// check has accepted them. Thread safety: every function works on its own arguments alone;
// calls on different fields and streams may run on any threads at once.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

enum class pfm_read {
  complete,        // header and the whole raster were read, every value finite
  cannot_read,     // the file could not be opened or a read failed
  not_pfm,         // the first token is neither Pf nor PF
  colour,          // PF: three channels
  invalid_header,  // a header field is missing, malformed or out of range
  size_mismatch,   // the size is not the one the caller asked for
  too_large,       // the caller's size check refused the size
  short_raster,    // fewer than width x height x 4 bytes follow the header
  not_finite,      // a value is NaN or infinite
  no_memory,       // the plane could not be allocated
};

// True when a field of this size can be processed; asked before the plane is allocated. The
// parser needs a check: an empty one is a caller's mistake, refused with std::invalid_argument
// before anything is read.
using pfm_size_check = std::function<bool(int width, int height)>;

struct pfm_limits {
  pfm_size_check fits;
  // When width is not 0, the file must be width x height: the size of like_path, already read.
  // Checked before fits is asked.
  int width = 0;
  int height = 0;
  const char* like_path = "";
};

struct pfm_image {
  int width = 0;
  int height = 0;
  bool big_endian = false;
  // Bytes of the file before the raster: where the raster starts, for a reader that reads it by
  // offset.
  std::size_t raster_offset = 0;
  // width x height values in native byte order, row 0 the image's top row: the file's rows
  // reversed, so that element [k][l] is at k * width + l as in every other plane.
  std::vector<float> plane;
  const char* reason = "";  // for invalid_header: what is wrong (static text)
  int row = 0;              // for not_finite: the first such value in that order, from the top
  int column = 0;
};

// Parses a PFM from f, front to back, never seeking (a pipe will do). Header fields of *image
// are filled as far as they were read; the plane is kept only for complete and otherwise left
// empty. Memory: the plane, width x height floats, allocated only once limits.fits has accepted
// the size. f is read but not closed.
pfm_read parse_pfm(std::FILE* f, const pfm_limits& limits, pfm_image* image);

// The same for bytes held in memory (size bytes at data).
pfm_read parse_pfm_bytes(const void* data, std::size_t size, const pfm_limits& limits,
                         pfm_image* image);

// What reading a file came to, with what a message needs to say why.
struct pfm_status {
  pfm_read kind = pfm_read::cannot_read;
  int error = 0;            // for cannot_read: the errno of the open or read that failed
  const char* reason = "";  // for invalid_header: what is wrong (static text)
  int width = 0;            // the header's size once read: size_mismatch, too_large,
  int height = 0;           //   short_raster, no_memory
  int row = 0;              // for not_finite: where the first such value is, from the top
  int column = 0;
};

// Opens path and parses it as parse_pfm does. On complete, *image receives the field; on every
// other outcome *image is left exactly as it was and the status holds the detail, as read_pgm
// does. The file is closed before the call returns.
pfm_status read_pfm(const char* path, const pfm_limits& limits, pfm_image* image);

// ---- Reading in two steps, for a reader that places the raster itself ----------------------

// Parses the header from f, checks the size against limits and asks limits.fits, leaving f at
// the raster's first byte. complete when all passed: the raster is then still to be read, and
// image->plane stays empty. Every other outcome is final, as parse_pfm's.
pfm_read parse_pfm_header(std::FILE* f, const pfm_limits& limits, pfm_image* image);

// The raster after a header parse_pfm_header accepted, read from f as it comes (a pipe will do),
// into rows of stride floats (stride >= width): the image's row k, counted from the top, at
// rows + k * stride, in native byte order. The status is complete, short_raster, cannot_read
// (with error) or, once the whole raster is there, not_finite with the first such value from the
// top (row, column), as parse_pfm says them; its size fields are the header's.
pfm_status read_pfm_raster(std::FILE* f, const pfm_image& image, float* rows, std::size_t stride);

// Image rows [first, first + count) read by offset (f a regular file: see is_regular_file in
// netpbm/input.h), in the same layout from rows (row first at rows). Calls on different rows
// may run on several threads at once; joined in row order (a read error first, then a short
// raster, then the first value that is not finite), they say what read_pfm_raster says.
pfm_status read_pfm_rows(std::FILE* f, const pfm_image& image, std::size_t first, std::size_t count,
                         float* rows, std::size_t stride);

// The next count of the file's rows, read as they come (a pipe will do) for a reader that holds
// only some rows at a time. The file stores rows bottom-up: after done rows, these are image rows
// [H - done - count, H - done), which land in image order, the top one at rows, stride floats
// apart, still in the file's byte order (make_pfm_rows_native turns them native). complete,
// short_raster (where the file ended; the rest of these rows undefined) or cannot_read with
// error; the size fields are the header's.
pfm_status read_next_pfm_rows(std::FILE* f, const pfm_image& image, std::size_t count, float* rows,
                              std::size_t stride);

// Image rows [first, first + count) at rows, stride floats apart, as the file gave them (read by
// read_next_pfm_rows, or placed by a reader of its own, by MPI-IO say): into native byte order,
// up to the first value from the top that is not finite, which is then reported (not_finite,
// row and column, as read_pfm_rows says it) and leaves the rows after it as they were; else
// complete.
pfm_status make_pfm_rows_native(const pfm_image& image, std::size_t first, std::size_t count,
                                float* rows, std::size_t stride);

// What reads of two consecutive pieces of a raster say together, upper the piece above lower:
// what one read of both would say (a read error first, then a short raster, then the first
// value from the top that is not finite; of two alike, upper's).
pfm_status join_pfm_pieces(const pfm_status& upper, const pfm_status& lower);

// The header of a one-channel PFM in the machine's byte order, as the program writes it:
// "Pf\n<width> <height>\n-1.0\n" on a little-endian machine, 1.0 on a big-endian one.
std::string pfm_header(int width, int height);

// The image row that row file_row of a PFM's raster holds: the file stores rows bottom-up.
constexpr std::size_t pfm_image_row(std::size_t file_row, std::size_t height) {
  return height - 1 - file_row;
}
