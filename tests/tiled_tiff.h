#pragma once

// A tiled TIFF written by libtiff itself, for tests of the TIFF source: the command's own writer
// makes strips alone. For test programs that link libtiff.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "codecs/raster.h"

// A tiled TIFF, 8-bit samples, by libtiff's own writer: the command's writer makes strips alone.
inline void write_tiled_tiff(const std::filesystem::path& path, const raster_image& image,
                             std::uint32_t tile) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const raster_shape& s = image.shape;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(s.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(s.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(s.channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               s.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
  const auto pixel = static_cast<std::size_t>(s.channels);
  std::vector<std::uint8_t> piece(std::size_t{tile} * tile * pixel);
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(s.height); y += tile) {
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(s.width); x += tile) {
      std::fill(piece.begin(), piece.end(), 0);
      for (std::uint32_t r = 0; r < tile && y + r < static_cast<std::uint32_t>(s.height); ++r) {
        for (std::uint32_t c = 0; c < tile && x + c < static_cast<std::uint32_t>(s.width); ++c) {
          const std::size_t from = ((y + r) * static_cast<std::size_t>(s.width) + x + c) * pixel;
          std::copy_n(image.samples.begin() + static_cast<std::ptrdiff_t>(from), pixel,
                      piece.begin() + static_cast<std::ptrdiff_t>((r * tile + c) * pixel));
        }
      }
      ASSERT_GE(TIFFWriteTile(tif, piece.data(), x, y, 0, 0), 0);
    }
  }
  TIFFClose(tif);
}
