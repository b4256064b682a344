#pragma once

// The decoded image every codec here reads into and writes from: samples interleaved by pixel,
// rows from the top, in one buffer. Two-byte samples lie most significant byte first, as a
// binary PGM stores them (netpbm/samples.h), so that a channel taken out is a PGM raster as the
// round trip takes it; float samples lie in the machine's order.
//
// What reading came to is a codec_status: the readers never print, and the detail says why in
// the codec's own words (libpng's or libtiff's message, or a static text of ours), for
// app/messages.cpp to word as a line.
//
// Plain data and pure functions: safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class sample_kind {
  uint8,    // 0 to 255
  uint16,   // 0 to 65535, most significant byte first
  float32,  // IEEE single precision, the machine's byte order
};

constexpr int sample_size(sample_kind kind) {
  return kind == sample_kind::uint8 ? 1 : kind == sample_kind::uint16 ? 2 : 4;
}

// The image's shape: 1 to INT_MAX pixels each way; 1 (grey), 2 (grey and alpha), 3 (red,
// green, blue) or 4 (and alpha) channels; the alpha channel, when there is one, last.
struct raster_shape {
  int width = 0;
  int height = 0;
  int channels = 1;
  sample_kind kind = sample_kind::uint8;
};

constexpr bool has_alpha(const raster_shape& s) { return s.channels == 2 || s.channels == 4; }

// Channels that carry colour (or grey): all but the alpha channel.
constexpr int colour_channels(const raster_shape& s) {
  return has_alpha(s) ? s.channels - 1 : s.channels;
}

// Bytes of one row and of the whole raster. At most INT_MAX^2 x 16, which a uint64_t holds.
constexpr std::uint64_t row_bytes(const raster_shape& s) {
  return static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.channels) *
         static_cast<std::uint64_t>(sample_size(s.kind));
}
constexpr std::uint64_t raster_bytes(const raster_shape& s) {
  return row_bytes(s) * static_cast<std::uint64_t>(s.height);
}

struct raster_image {
  raster_shape shape;
  std::vector<std::uint8_t> samples;  // raster_bytes(shape) bytes
};

enum class codec_read {
  complete,       // the whole image was read
  cannot_read,    // the file could not be opened or read: error holds the errno
  not_this_kind,  // the file does not start as this format does
  invalid,        // the file is not a valid image of its format (corrupt or cut short): detail
  unsupported,    // a valid image of a layout not read here (detail says which)
  too_large,      // the caller's size check refused the shape
  beyond_file,    // the shape needs more bytes than the file can hold, even compressed
  no_memory,      // the raster could not be allocated
};

struct codec_status {
  codec_read kind = codec_read::cannot_read;
  int error = 0;                  // cannot_read: the errno
  std::string detail;             // invalid, unsupported: why, in a few words
  raster_shape shape;             // from too_large on: the shape the file declares
  std::uint64_t file_bytes = 0;   // beyond_file: the file's size
  std::uint64_t needed = 0;       // beyond_file: the bytes of image data the shape takes
  std::uint64_t most_raster = 0;  // beyond_file: the most of them the file can hold
  bool ok() const { return kind == codec_read::complete; }
};

// Asked with the declared shape before the raster is allocated: true when an image of that
// shape can be processed. An empty check accepts every shape.
using raster_size_check = std::function<bool(const raster_shape& shape)>;

// The status of a shape the file cannot hold: needed bytes of image data, where file_bytes
// can give at most most (its size times the format's largest expansion).
inline codec_status beyond_file_status(const raster_shape& shape, std::uint64_t file_bytes,
                                       std::uint64_t needed, std::uint64_t most) {
  codec_status s;
  s.kind = codec_read::beyond_file;
  s.shape = shape;
  s.file_bytes = file_bytes;
  s.needed = needed;
  s.most_raster = most;
  return s;
}

// The size of the regular file open on fd, or 0 when it is none (a pipe: read as it comes).
std::uint64_t regular_file_bytes(int fd);

// The allocation of a raster of this shape, after the size check accepted it: false when the
// memory is refused.
bool allocate_raster(const raster_shape& shape, raster_image* image);

// True when the file's samples describe the shape's raster: a wrong count is a caller's
// mistake, refused by the writers with std::invalid_argument.
inline bool holds_raster(const raster_shape& shape, std::size_t bytes) {
  return shape.width > 0 && shape.height > 0 && shape.channels >= 1 && shape.channels <= 4 &&
         raster_bytes(shape) == bytes;
}
