#include "codecs/format.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "codecs/png.h"
#include "codecs/pnm.h"
#include "codecs/tiff.h"
#include "netpbm/input.h"

image_format format_of_bytes(const std::uint8_t* b, std::size_t size) {
  if (is_png_signature(b, size)) return image_format::png;
  if (is_tiff_signature(b, size)) return image_format::tiff;
  if (is_pnm_signature(b, size)) {
    if (b[1] == '2' || b[1] == '5') return image_format::pgm;
    if (b[1] == '3' || b[1] == '6') return image_format::ppm;
    return image_format::pfm;
  }
  return image_format::unknown;
}

image_format format_of_file(const char* path) {
  // Only a regular file: opening a FIFO to look could wait for its writer, and what was read
  // could not be read again.
  struct stat s {};
  if (::stat(path, &s) != 0 || !S_ISREG(s.st_mode)) return image_format::unknown;
  int error = 0;
  const input_file f = open_input(path, &error);
  if (!f) return image_format::unknown;
  std::uint8_t bytes[8] = {};
  const std::size_t got = std::fread(bytes, 1, sizeof bytes, f.get());
  return format_of_bytes(bytes, got);
}

image_format format_of_name(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
    return image_format::unknown;
  }
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "pgm") return image_format::pgm;
  if (ext == "ppm" || ext == "pnm") return image_format::ppm;
  if (ext == "pfm") return image_format::pfm;
  if (ext == "png") return image_format::png;
  if (ext == "tif" || ext == "tiff") return image_format::tiff;
  return image_format::unknown;
}

const char* format_extension(image_format format) {
  switch (format) {
    case image_format::pgm:
      return "pgm";
    case image_format::ppm:
      return "ppm";
    case image_format::pfm:
      return "pfm";
    case image_format::png:
      return "png";
    case image_format::tiff:
      return "tiff";
    case image_format::unknown:
      break;
  }
  return "";
}

const char* format_name(image_format format) {
  switch (format) {
    case image_format::pgm:
      return "PGM";
    case image_format::ppm:
      return "PPM";
    case image_format::pfm:
      return "PFM";
    case image_format::png:
      return "PNG";
    case image_format::tiff:
      return "TIFF";
    case image_format::unknown:
      break;
  }
  return "";
}

codec_status read_image(const char* path, const raster_size_check& fits, raster_image* image) {
  int error = 0;
  image_format format = image_format::unknown;
  {
    const input_file f = open_input(path, &error);
    if (!f) {
      codec_status s;
      s.error = error;
      return s;
    }
    std::uint8_t bytes[8] = {};
    const std::size_t got = std::fread(bytes, 1, sizeof bytes, f.get());
    format = format_of_bytes(bytes, got);
  }
  switch (format) {
    case image_format::png:
      return read_png(path, fits, image);
    case image_format::tiff:
      return read_tiff(path, fits, image);
    case image_format::pgm:
    case image_format::ppm:
    case image_format::pfm:
      return read_pnm(path, fits, image);
    case image_format::unknown:
      break;
  }
  codec_status s;
  s.kind = codec_read::not_this_kind;
  return s;
}

bool format_can_hold(image_format format, const raster_shape& shape) {
  const bool integer = shape.kind != sample_kind::float32;
  switch (format) {
    case image_format::pgm:
      return integer && shape.channels == 1 && pnm_can_hold(shape);
    case image_format::ppm:
      return integer && shape.channels == 3 && pnm_can_hold(shape);
    case image_format::pfm:
      return !integer && pnm_can_hold(shape);
    case image_format::png:
      return png_can_hold(shape);
    case image_format::tiff:
      return tiff_can_hold(shape);
    case image_format::unknown:
      break;
  }
  return false;
}

pending_output prepare_image(image_format format, const char* path, const raster_shape& shape,
                             const std::uint8_t* samples) {
  if (!format_can_hold(format, shape)) {
    throw std::invalid_argument("prepare_image: the format cannot hold the shape");
  }
  switch (format) {
    case image_format::png:
      return prepare_png(path, shape, samples);
    case image_format::tiff:
      return prepare_tiff(path, shape, samples);
    default:
      return prepare_pnm(path, shape, samples);
  }
}
