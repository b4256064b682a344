// What every codec harness checks of a read: each answer is one of the codec's, an image is
// whole and of a valid shape exactly when one was read, and a refusal keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/raster.h"
#include "codecs/row_source.h"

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

// Each channel of a whole image, read again through a row source that open makes afresh (a
// stream reads front to back once): by position from the bottom up in pieces of three rows
// where the source can, else as the rows come in pieces of three, must give the image's
// samples of that channel exactly.
template <class Open>
void check_channels(const raster_image& image, const Open& open) {
  const raster_shape& s = image.shape;
  const auto b = static_cast<std::size_t>(sample_size(s.kind));
  const auto w = static_cast<std::size_t>(s.width);
  const auto h = static_cast<std::size_t>(s.height);
  const auto step = b * static_cast<std::size_t>(s.channels);
  for (int c = 0; c < s.channels; ++c) {
    std::unique_ptr<row_source> source = open();
    check(source != nullptr);
    check(source->shape().width == s.width && source->shape().height == s.height);
    check(source->shape().channels == s.channels && source->shape().kind == s.kind);
    source->choose_channel(c);
    check(source->delivered_row_bytes() == w * b);
    std::vector<std::uint8_t> rows(h * w * b);
    constexpr std::size_t piece = 3;
    if (source->by_position()) {
      for (std::size_t end = h; end > 0;) {
        const std::size_t first = end > piece ? end - piece : 0;
        check(source->read_rows(first, end - first, rows.data() + first * w * b).kind ==
              rows_outcome::complete);
        end = first;
      }
    } else {
      for (std::size_t k = 0; k < h; k += piece) {
        const std::size_t n = k + piece < h ? piece : h - k;
        check(source->next_rows(n, rows.data() + k * w * b).kind == rows_outcome::complete);
      }
    }
    for (std::size_t i = 0; i < w * h; ++i) {
      check(std::memcmp(rows.data() + i * b, image.samples.data() + i * step + c * b, b) == 0);
    }
  }
}

}  // namespace fuzz
