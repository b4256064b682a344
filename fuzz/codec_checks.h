// What every codec harness checks of a read: each answer is one of the codec's, an image is
// whole and of a valid shape exactly when one was read, and a refusal keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/raster.h"

namespace fuzz {

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Keeps each input's allocation small so the fuzzer spends its time on the decoder, and the
// sanitizer's quarantine of freed rasters within libFuzzer's memory limit: at 4 MiB rasters a
// long run's resident set passed 2 GB, with no leak in any single path (a million decodes of
// one input stay flat).
constexpr std::uint64_t most_raster = std::uint64_t{1} << 20;

inline bool small_shape(const raster_shape& s) { return raster_bytes(s) <= most_raster; }

inline bool valid_shape(const raster_shape& s) {
  return s.width >= 1 && s.height >= 1 && s.channels >= 1 && s.channels <= 4;
}

// The image a read left against what it answered; size the input's bytes.
inline void check_read(const codec_status& status, const raster_image& image, std::size_t size) {
  switch (status.kind) {
    case codec_read::complete:
      check(valid_shape(image.shape));
      check(small_shape(image.shape));
      check(image.samples.size() == raster_bytes(image.shape));
      check(status.shape.width == image.shape.width && status.shape.height == image.shape.height);
      break;
    case codec_read::invalid:
    case codec_read::unsupported:
      check(!status.detail.empty());
      check(image.samples.empty());
      break;
    case codec_read::too_large:
      check(valid_shape(status.shape));
      check(!small_shape(status.shape));
      check(image.samples.empty());
      break;
    case codec_read::beyond_file:
      // Refused for what the input's size can hold, before anything was allocated.
      check(status.file_bytes == size || (size == 0 && status.file_bytes == 1));
      check(status.needed > status.most_raster);
      check(image.samples.empty());
      break;
    case codec_read::cannot_read:
    case codec_read::not_this_kind:
    case codec_read::no_memory:
      check(image.samples.empty());
      break;
  }
}

}  // namespace fuzz
