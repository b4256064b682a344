/*
 * Routes images to their codecs. When reading, up to eight leading bytes decide the format. When
 * writing, the caller names it and it is checked against the raster's shape. One function matches
 * the bytes for the path, whole-image and stream entry points, and switches then pass the call to
 * the PNG, TIFF or PNM code. Looking at the bytes consumes them, so the whole-image read closes
 * its file and has the codec open the path again, while the stream opener rewinds a regular file
 * or wraps a pipe in a stream that replays them.
 */
#include "codecs/format.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "codecs/png.h"
#include "codecs/pnm.h"
#include "codecs/row_source.h"
#include "codecs/tiff.h"
#include "netpbm/input.h"

image_format format_of_bytes(const std::uint8_t* b, std::size_t size) {
  if (is_png_signature(b, size)) return image_format::png;
  if (is_tiff_signature(b, size)) return image_format::tiff;
  if (is_pnm_signature(b, size)) {
    // b[1] is read only after the signature check accepted the bytes. P2 and P5 are grey, P3 and
    // P6 colour, and whatever else the check lets through counts as PFM.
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
  // stat follows symbolic links, so a link to a regular file is looked at too.
  if (::stat(path, &s) != 0 || !S_ISREG(s.st_mode)) return image_format::unknown;
  int error = 0;
  const input_file f = open_input(path, &error);
  if (!f) return image_format::unknown;
  std::uint8_t bytes[8] = {};
  // A file shorter than eight bytes gives a smaller got, and the match is told that count, not the
  // array's size.
  const std::size_t got = std::fread(bytes, 1, sizeof bytes, f.get());
  return format_of_bytes(bytes, got);
}

namespace {

// A pipe's first bytes given again before the rest of it: glibc's custom stream.
struct replayed {
  std::FILE* rest;
  std::uint8_t bytes[8];
  std::size_t size;
  // The next byte to replay: below size the kept bytes are given, and at size every read goes to
  // rest.
  std::size_t at = 0;
};

// One call never mixes the two sources. With 8 bytes kept and 4096 asked for, the first call
// returns 8 without waiting on the pipe; stdio takes a short count as progress, not as the end,
// and the next call reads rest.
ssize_t replayed_read(void* cookie, char* buffer, std::size_t size) {
  auto* r = static_cast<replayed*>(cookie);
  if (r->at < r->size) {
    const std::size_t n = std::min(size, r->size - r->at);
    std::memcpy(buffer, r->bytes + r->at, n);
    r->at += n;
    return static_cast<ssize_t>(n);
  }
  const std::size_t got = std::fread(buffer, 1, size, r->rest);
  // To the stream 0 means end of input, so an error with nothing read has to come back as -1.
  // Bytes that arrived before an error are still handed on.
  if (got == 0 && std::ferror(r->rest) != 0) return -1;
  return static_cast<ssize_t>(got);
}

int replayed_close(void* cookie) {
  auto* r = static_cast<replayed*>(cookie);
  // Input only: nothing written can be lost by a failing close.
  static_cast<void>(std::fclose(r->rest));
  delete r;
  return 0;
}

}  // namespace

input_file open_image_input(const char* path, image_format* format, int* error) {
  *format = image_format::unknown;
  input_file f = open_input(path, error);
  if (!f) return f;
  std::uint8_t bytes[8] = {};
  const std::size_t got = std::fread(bytes, 1, sizeof bytes, f.get());
  *format = format_of_bytes(bytes, got);
  if (is_regular_file(f.get())) {
    // The seek also clears the end-of-file mark that looking at a file shorter than eight bytes
    // sets.
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) {
      *error = errno;
      return {};
    }
    return f;
  }
  auto r = std::make_unique<replayed>(replayed{f.get(), {}, got});
  std::memcpy(r->bytes, bytes, got);
  // The null entries are write and seek: the stream is read-only and cannot be repositioned. Until
  // this succeeds f still owns the pipe and r the cookie, so the failure return below frees each
  // once.
  std::FILE* stream = fopencookie(r.get(), "rb", {replayed_read, nullptr, nullptr, replayed_close});
  if (stream == nullptr) {
    *error = errno;
    return {};
  }
  // The stream owns both from here: replayed_close closes the pipe and frees the cookie.
  static_cast<void>(r.release());
  static_cast<void>(f.release());
  return input_file(stream);
}

image_format format_of_name(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  // The dot must lie in the last path component: in "run.png/out" a slash follows it, so the name
  // has no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
    return image_format::unknown;
  }
  std::string ext = path.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "pgm") return image_format::pgm;
  // "pnm" is taken as colour, so format_can_hold then refuses a grey raster under that name.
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
    // The inner scope closes this stream before the codec opens the path for itself, so the path
    // must be able to give its first bytes a second time.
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

codec_status open_coded_rows(std::FILE* f, image_format format, const raster_size_check& fits,
                             std::uint64_t hold_limit, std::unique_ptr<row_source>* source) {
  switch (format) {
    case image_format::png:
      return open_png_rows(f, fits, hold_limit, source);
    case image_format::tiff:
      return open_tiff_rows(f, fits, hold_limit, source);
    case image_format::ppm:
      return open_ppm_rows(f, fits, source);
    default:
      break;
  }
  codec_status s;
  s.kind = codec_read::not_this_kind;
  return s;
}

// Keep this list equal to the cases of open_coded_rows, which answers not_this_kind for the other
// formats.
bool decoded_by_codecs(image_format format) {
  return format == image_format::png || format == image_format::tiff || format == image_format::ppm;
}

bool format_can_hold(image_format format, const raster_shape& shape) {
  // Every kind but float32 counts as integer. pnm_can_hold is shared by three formats, so the kind
  // and channel tests here tell them apart: three uint16 channels fit PPM but neither PGM nor PFM.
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
  // Checked before a codec opens its output, so a refused shape throws with nothing written.
  if (!format_can_hold(format, shape)) {
    throw std::invalid_argument("prepare_image: the format cannot hold the shape");
  }
  switch (format) {
    case image_format::png:
      return prepare_png(path, shape, samples);
    case image_format::tiff:
      return prepare_tiff(path, shape, samples);
    // Only PGM, PPM and PFM get here, since unknown can hold no shape. prepare_pnm is not passed
    // the format.
    default:
      return prepare_pnm(path, shape, samples);
  }
}
