/*
 * Reads TIFF images as rows through libtiff and writes them as Deflate-compressed files. A regular
 * file goes to libtiff as a descriptor, input from a pipe or from memory as client procedures over
 * bytes; both paths meet in finish_source, which checks the declared shape and the strip table
 * before start lays out the bands. After that a tiff_source decodes one band at a time, under a
 * lock, into a cache that the rows are copied from. Writing encodes the whole file into a growing
 * buffer, which goes to prepare_output once libtiff has closed it.
 */
#include "codecs/tiff.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "codecs/row_source.h"
#include "netpbm/input.h"
#include "netpbm/samples.h"

namespace {

// The first error libtiff reports for this file, kept for the status.
struct tiff_messages {
  char error[200] = "";
};

// A return of 1 tells libtiff that the message is dealt with, so its global handler prints
// nothing. Later errors are dropped, and vsnprintf cuts a long text to 199 characters and a
// terminator.
int on_error(TIFF* /*tif*/, void* user, const char* /*module*/, const char* format, va_list args) {
  auto* messages = static_cast<tiff_messages*>(user);
  if (messages->error[0] == '\0') {
    std::vsnprintf(messages->error, sizeof messages->error, format, args);
  }
  return 1;
}

int on_warning(TIFF* /*tif*/, void* /*user*/, const char* /*module*/, const char* /*format*/,
               va_list /*args*/) {
  return 1;
}

struct options_deleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using tiff_handle = std::unique_ptr<TIFF, tiff_closer>;

// The handlers use the messages pointer for as long as a TIFF opened with these options lives, so
// messages must outlive that handle. The limit makes libtiff refuse any single allocation above
// it, whatever size the file declares. The result is null when the options cannot be allocated,
// which the callers check.
std::unique_ptr<TIFFOpenOptions, options_deleter> options_for(tiff_messages* messages) {
  std::unique_ptr<TIFFOpenOptions, options_deleter> o(TIFFOpenOptionsAlloc());
  if (!o) return o;
  TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), static_cast<tmsize_t>(tiff_allocation_limit));
  TIFFOpenOptionsSetErrorHandlerExtR(o.get(), on_error, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(o.get(), on_warning, messages);
  return o;
}

codec_status invalid(const tiff_messages& messages, const char* otherwise) {
  codec_status s;
  s.kind = codec_read::invalid;
  s.detail = messages.error[0] != '\0' ? messages.error : otherwise;
  return s;
}

codec_status unsupported(const char* what) {
  codec_status s;
  s.kind = codec_read::unsupported;
  s.detail = what;
  return s;
}

// 16-bit samples between libtiff's order (the machine's) and the raster's (most significant
// first).
void swap_to_raster_order(std::uint8_t* bytes, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    // Goes through memcpy, as the bytes need not be aligned for a uint16_t. On a little-endian
    // machine 258 lies as 02 01 and becomes 01 02; on a big-endian one nothing changes.
    std::uint16_t v = 0;
    std::memcpy(&v, bytes + 2 * i, 2);
    store_sample16(bytes + 2 * i, v);
  }
}

void swap_to_machine_order(std::uint8_t* bytes, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(load_sample16(bytes + 2 * i));
    std::memcpy(bytes + 2 * i, &v, 2);
  }
}

// The shape the directory declares; an empty detail when it is one read here.
const char* shape_of(TIFF* tif, raster_shape* shape) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t spp = 1;
  std::uint16_t bps = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 0 ||
      TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 0) {
    return "missing its size or photometric interpretation";
  }
  // An absent tag takes the TIFF default: a file that leaves out its bits per sample counts as
  // 1-bit and is refused by the last check.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) {
    return "a size out of range";
  }
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_RGB) {
    return "a photometric interpretation other than grey (MinIsBlack) or RGB";
  }
  const int colour = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  // One sample more than the colours is taken as alpha: RGB passes with 3 or 4, grey with 1 or 2,
  // which are the channel counts of a raster_shape.
  if (spp != colour && spp != colour + 1) return "a number of samples per pixel not read here";
  if (planar != PLANARCONFIG_CONTIG) return "separate sample planes";
  if (tiff_expansion(compression) == 0)
    return "a compression other than none, PackBits, LZW or Deflate";
  if (format == SAMPLEFORMAT_UINT && bps == 8) {
    shape->kind = sample_kind::uint8;
  } else if (format == SAMPLEFORMAT_UINT && bps == 16) {
    shape->kind = sample_kind::uint16;
  } else if (format == SAMPLEFORMAT_IEEEFP && bps == 32) {
    shape->kind = sample_kind::float32;
  } else {
    return "samples other than 8 or 16-bit unsigned integers or 32-bit floats";
  }
  shape->width = static_cast<int>(width);
  shape->height = static_cast<int>(height);
  shape->channels = spp;
  return "";
}

}  // namespace

// The most bytes one stored byte can decode to, which check_tiff multiplies by the stored size.
// PackBits gives at most 128 bytes for 2, hence 64. Zero doubles as the mark of a compression not
// read, on which shape_of refuses the file, so a new case here also admits the scheme.
std::uint64_t tiff_expansion(int compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    case COMPRESSION_LZW:
      return 4096;
    default:
      return 0;
  }
}

// The byte-order mark decides which of the next two bytes carries the version, 42 for classic TIFF
// or 43 for BigTIFF.
bool is_tiff_signature(const std::uint8_t* b, std::size_t size) {
  if (size < 4) return false;
  const bool little = b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0;
  const bool big = b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43);
  return little || big;
}

namespace {

// libtiff's client procedures over bytes held in memory, read only.
struct byte_source {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t at = 0;
};

// Gives what is left, possibly less than asked, and 0 at the end. A seek may have put the position
// past the size, so the difference is taken only when it cannot wrap: position 120 in 100 bytes
// leaves 0.
tmsize_t source_read(thandle_t h, void* data, tmsize_t size) {
  auto* b = static_cast<byte_source*>(h);
  const std::uint64_t left = b->at < b->size ? b->size - b->at : 0;
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size)));
  if (n > 0) std::memcpy(data, b->data + b->at, n);
  b->at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t source_write(thandle_t /*h*/, void* /*data*/, tmsize_t /*size*/) { return -1; }

// toff_t is unsigned, so a negative offset arrives wrapped and the sum wraps back: from position
// 100, an offset of -20 gives 80. SEEK_SET leaves the base at 0. Positions past the end are
// accepted and read as empty.
toff_t source_seek(thandle_t h, toff_t offset, int whence) {
  auto* b = static_cast<byte_source*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = b->at;
  if (whence == SEEK_END) base = b->size;
  b->at = base + offset;
  return b->at;
}

toff_t source_size(thandle_t h) { return static_cast<byte_source*>(h)->size; }

int memory_close(thandle_t /*h*/) { return 0; }

// Zero means that nothing was mapped, so libtiff goes through the read procedure.
int memory_map(thandle_t /*h*/, void** /*base*/, toff_t* /*size*/) { return 0; }

void memory_unmap(thandle_t /*h*/, void* /*base*/, toff_t /*size*/) {}

}  // namespace

namespace {

// A TIFF's rows by position: the strips or the row of tiles holding them decoded through
// libtiff's random access, one at a time under the source's lock (a TIFF handle serves one
// caller at a time), the last one kept for the rows after it.
class tiff_source final : public row_source {
 public:
  // tif is declared after the messages, options and bytes, so it is destroyed before them:
  // TIFFClose may still call handlers and procedures that point into them.
  tiff_messages messages;
  std::unique_ptr<TIFFOpenOptions, options_deleter> options;
  std::vector<std::uint8_t> bytes;  // the file itself, when it came through a pipe
  byte_source memory{nullptr, 0};
  tiff_handle tif;

  bool by_position() const override { return true; }
  bool holds_whole() const override { return !bytes.empty(); }

  // The shape and the layout of the pieces; false when they cannot be read.
  bool start(const raster_shape& shape) {
    shape_ = shape;
    stride_ = static_cast<std::size_t>(row_bytes(shape));
    tiled_ = TIFFIsTiled(tif.get()) != 0;
    const auto h = static_cast<std::uint32_t>(shape.height);
    if (!tiled_) {
      std::uint32_t rows_per_strip = h;
      TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
      // A band is one strip here. A strip height above the image's means a single strip, and a 0
      // is raised to 1, since read_pixels divides by band_rows_.
      band_rows_ = std::clamp<std::uint32_t>(rows_per_strip, 1, h);
      return true;
    }
    if (TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tile_width_) == 0 ||
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &band_rows_) == 0 || tile_width_ == 0 ||
        band_rows_ == 0) {
      return false;
    }
    const tmsize_t tile_bytes = TIFFTileSize(tif.get());
    // Checked before the tile buffer is sized, against the same bound that libtiff's own
    // allocations get.
    if (tile_bytes <= 0 || static_cast<std::uint64_t>(tile_bytes) > tiff_allocation_limit) {
      return false;
    }
    tile_.resize(static_cast<std::size_t>(tile_bytes));
    return true;
  }

 protected:
  // With 16-row bands, height 40 and a request for rows 10 to 34, the loop copies 6 rows of band
  // 0, 16 of band 1 and 3 of band 2. The lock covers the whole loop, as load_band replaces
  // band_data_ and uses the one TIFF handle. first + count must stay within the height.
  rows_status read_pixels(std::size_t first, std::size_t count, std::uint8_t* rows) const override {
    const std::lock_guard<std::mutex> hold(lock_);
    rows_status s;
    for (std::size_t k = first; k < first + count;) {
      const std::size_t band = k / band_rows_;
      if (!load_band(band)) {
        s.kind = rows_outcome::invalid;
        s.detail = messages.error[0] != '\0' ? messages.error : "a strip or tile is short";
        return s;
      }
      const std::size_t band_first = band * band_rows_;
      const std::size_t band_end =
          std::min(band_first + band_rows_, static_cast<std::size_t>(shape_.height));
      const std::size_t n = std::min(first + count, band_end) - k;
      std::memcpy(rows + (k - first) * stride_, band_data_.data() + (k - band_first) * stride_,
                  n * stride_);
      k += n;
    }
    return s;
  }

 private:
  // Band b (a strip, or a row of tiles) decoded into band_data_, in the raster's byte order.
  bool load_band(std::size_t b) const {
    if (loaded_ == b) return true;
    // band_data_ is about to be overwritten. Until the decode succeeds no band may count as
    // loaded, or a retry after a failure would be served half-decoded rows.
    loaded_ = SIZE_MAX;
    const auto h = static_cast<std::uint32_t>(shape_.height);
    const auto y = static_cast<std::uint32_t>(b * band_rows_);
    // The last band may be shorter: with height 40 and 16-row bands, band 2 starts at row 32 and
    // has 8 rows.
    const std::uint32_t rows = std::min(band_rows_, h - y);
    band_data_.resize(stride_ * rows);
    if (!tiled_) {
      const auto want = static_cast<tmsize_t>(stride_ * rows);
      if (TIFFReadEncodedStrip(tif.get(), static_cast<std::uint32_t>(b), band_data_.data(), want) !=
          want) {
        return false;
      }
    } else {
      const std::size_t pixel = stride_ / static_cast<std::size_t>(shape_.width);
      const auto w = static_cast<std::uint32_t>(shape_.width);
      for (std::uint32_t x = 0; x < w; x += tile_width_) {
        if (TIFFReadTile(tif.get(), tile_.data(), x, y, 0, 0) !=
            static_cast<tmsize_t>(tile_.size())) {
          return false;
        }
        // Tiles at the right and bottom edges are stored at full size, with padding. With width
        // 100 and tiles 64 wide, the second tile gives 36 columns, while its rows still lie 64
        // pixels apart in tile_.
        const std::uint32_t cols = std::min(tile_width_, w - x);
        for (std::uint32_t r = 0; r < rows; ++r) {
          std::memcpy(band_data_.data() + r * stride_ + x * pixel,
                      tile_.data() + std::size_t{r} * tile_width_ * pixel, cols * pixel);
        }
      }
    }
    if (shape_.kind == sample_kind::uint16) {
      swap_to_raster_order(band_data_.data(), band_data_.size() / 2);
    }
    loaded_ = b;
    return true;
  }

  std::size_t stride_ = 0;
  bool tiled_ = false;
  std::uint32_t band_rows_ = 1;
  std::uint32_t tile_width_ = 0;
  mutable std::mutex lock_;
  mutable std::vector<std::uint8_t> tile_;
  mutable std::vector<std::uint8_t> band_data_;
  mutable std::size_t loaded_ = SIZE_MAX;
};

// The checks of a TIFF libtiff opened, before anything is allocated; file the input's size when
// known (else 0).
codec_status check_tiff(TIFF* tif, const tiff_messages& messages, std::uint64_t file,
                        const raster_size_check& fits, raster_shape* out) {
  codec_status status;
  raster_shape shape;
  if (const char* why = shape_of(tif, &shape); why[0] != '\0') {
    if (messages.error[0] != '\0') return invalid(messages, why);
    return unsupported(why);
  }
  status.shape = shape;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Every piece inside the file, and the raster within what the pieces can give.
  const std::uint32_t pieces =
      TIFFIsTiled(tif) != 0 ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t stored = 0;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    int failed = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &failed);
    const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &failed);
    if (failed != 0) return invalid(messages, "its strip table cannot be read");
    // Compared by subtraction, so that offset + count cannot overflow. In a file of 1000 bytes, a
    // piece of 200 bytes at offset 900 is refused, as only 100 are left.
    if (file != 0 && (offset > file || count > file - offset)) {
      codec_status s = invalid(messages, "");
      s.detail = "strip " + std::to_string(i) + " lies beyond the end of the file";
      return s;
    }
    stored += count;
  }
  const std::uint64_t needed = raster_bytes(shape);
  if (file != 0) {
    // Pieces may overlap, so their sum is capped at the file's size. With 1000 stored bytes of
    // Deflate the most is 1,032,000 bytes; a 1000 by 1000 RGB image of 8-bit samples needs
    // 3,000,000 and is refused before its raster is allocated.
    const std::uint64_t held = std::min(stored, file);
    const std::uint64_t most = held * tiff_expansion(compression);
    if (needed > most) return beyond_file_status(shape, file, needed, most);
  }
  if (fits && !fits(shape)) {
    status.kind = codec_read::too_large;
    return status;
  }
  *out = shape;
  status.kind = codec_read::complete;
  return status;
}

// The source once libtiff has opened it.
codec_status finish_source(std::unique_ptr<tiff_source> source, std::uint64_t file,
                           const raster_size_check& fits, std::unique_ptr<row_source>* out) {
  if (!source->tif) return invalid(source->messages, "libtiff cannot read its header");
  raster_shape shape;
  codec_status status = check_tiff(source->tif.get(), source->messages, file, fits, &shape);
  if (!status.ok()) return status;
  if (!source->start(shape)) return invalid(source->messages, "a strip or tile is short");
  *out = std::move(source);
  return status;
}

// Expects source->memory to be set already. The signature test passes only with 4 bytes or more,
// so the size handed to finish_source is never the 0 that stands for unknown.
codec_status tiff_bytes_source(std::unique_ptr<tiff_source> source, const raster_size_check& fits,
                               std::unique_ptr<row_source>* out) {
  codec_status status;
  const auto size = static_cast<std::uint64_t>(source->memory.size);
  if (!is_tiff_signature(source->memory.data, source->memory.size)) {
    status.kind = codec_read::not_this_kind;
    return status;
  }
  source->options = options_for(&source->messages);
  if (!source->options) {
    status.kind = codec_read::no_memory;
    return status;
  }
  // libtiff keeps the address of source->memory, which stays put when source is moved on, as only
  // the owning pointer moves.
  source->tif.reset(TIFFClientOpenExt("bytes", "rm", &source->memory, source_read, source_write,
                                      source_seek, memory_close, source_size, memory_map,
                                      memory_unmap, source->options.get()));
  return finish_source(std::move(source), size, fits, out);
}

}  // namespace

codec_status open_tiff_rows(std::FILE* f, const raster_size_check& fits, std::uint64_t hold_limit,
                            std::unique_ptr<row_source>* out) {
  // A codec_status starts as cannot_read, so the failures below that set only an errno need no
  // kind.
  codec_status status;
  auto source = std::make_unique<tiff_source>();
  if (!is_regular_file(f)) {
    // libtiff seeks through a file: one that comes through a pipe is held whole first.
    std::vector<std::uint8_t>& bytes = source->bytes;
    std::uint8_t buffer[1 << 16];
    for (;;) {
      const std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
      // Tested before the new bytes are added, so the vector's size never exceeds hold_limit; an
      // input of exactly that size passes.
      if (got > 0 && bytes.size() + got > hold_limit) {
        status.kind = codec_read::unsupported;
        status.detail = "through a pipe, more than the " + std::to_string(hold_limit) +
                        " bytes that may be held in memory";
        return status;
      }
      try {
        bytes.insert(bytes.end(), buffer, buffer + got);
      } catch (const std::bad_alloc&) {
        status.kind = codec_read::no_memory;
        return status;
      }
      // fread gives less than asked only at the end or on an error, which ferror then tells apart.
      if (got < sizeof buffer) break;
    }
    if (std::ferror(f) != 0) {
      status.error = errno;
      return status;
    }
    // Set only once bytes has stopped growing, as an insert can move its storage.
    source->memory = {bytes.data(), bytes.size()};
    return tiff_bytes_source(std::move(source), fits, out);
  }
  std::uint8_t signature[4];
  if (std::fread(signature, 1, sizeof signature, f) != sizeof signature ||
      !is_tiff_signature(signature, sizeof signature)) {
    status.error = std::ferror(f) != 0 ? errno : 0;
    if (status.error == 0) status.kind = codec_read::not_this_kind;
    return status;
  }
  const std::uint64_t file = regular_file_bytes(::fileno(f));
  source->options = options_for(&source->messages);
  if (!source->options) {
    status.kind = codec_read::no_memory;
    return status;
  }
  // libtiff reads the descriptor from its start, by offset: a TIFF must be seekable.
  if (::lseek(::fileno(f), 0, SEEK_SET) != 0) {
    status.error = errno;
    return status;
  }
  // "m": read, never map, so that a file cut while it is read gives an error, not SIGBUS.
  // libtiff closes the descriptor it is given: a duplicate of its own, so that f's stays open
  // until its owner closes it.
  const int fd = ::dup(::fileno(f));
  if (fd < 0) {
    status.error = errno;
    return status;
  }
  source->tif.reset(TIFFFdOpenExt(fd, "input", "rm", source->options.get()));
  // When the open fails, libtiff has not taken the descriptor over, so it is closed here.
  if (!source->tif) ::close(fd);
  return finish_source(std::move(source), file, fits, out);
}

codec_status read_tiff(const char* path, const raster_size_check& fits, raster_image* image) {
  codec_status status;
  const input_file f = open_input(path, &status.error);
  if (!f) return status;
  std::unique_ptr<row_source> source;
  status = open_tiff_rows(f.get(), fits, UINT64_MAX, &source);
  if (!status.ok()) return status;
  return read_all_rows(source.get(), image);
}

// encode relies on these bounds: a zero width would make its stride 0, by which it divides.
bool tiff_can_hold(const raster_shape& shape) {
  return shape.channels >= 1 && shape.channels <= 4 && shape.width > 0 && shape.height > 0;
}

namespace {

// libtiff's client procedures over a growing buffer in memory.
struct memory_file {
  std::vector<std::uint8_t> bytes;
  std::uint64_t at = 0;
};

tmsize_t memory_read(thandle_t h, void* data, tmsize_t size) {
  auto* m = static_cast<memory_file*>(h);
  const std::uint64_t left = m->at < m->bytes.size() ? m->bytes.size() - m->at : 0;
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size)));
  std::memcpy(data, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<tmsize_t>(n);
}

// Overwrites from the current position and grows the buffer only for what reaches past its end: 4
// bytes written at position 8 of 10 make it 12 long. After a seek past the end, the gap is filled
// with zeros. A refused allocation becomes an error return, as an exception must not unwind
// through libtiff's C code.
tmsize_t memory_write(thandle_t h, void* data, tmsize_t size) {
  auto* m = static_cast<memory_file*>(h);
  const auto n = static_cast<std::size_t>(size);
  try {
    if (m->at + n > m->bytes.size()) m->bytes.resize(m->at + n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(m->bytes.data() + m->at, data, n);
  m->at += n;
  return size;
}

toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<memory_file*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = m->at;
  if (whence == SEEK_END) base = m->bytes.size();
  m->at = base + offset;
  return m->at;
}

toff_t memory_size(thandle_t h) { return static_cast<memory_file*>(h)->bytes.size(); }

bool encode(TIFF* tif, const raster_shape& shape, const std::uint8_t* samples) {
  const int colour = colour_channels(shape);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(shape.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(shape.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(shape.channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * sample_size(shape.kind)));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
               shape.kind == sample_kind::float32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, colour == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (has_alpha(shape)) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // Set before the predictor and the quality, which libtiff knows as tags only once the codec is
  // chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PREDICTOR,
               shape.kind == sample_kind::float32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
  const std::uint64_t stride = row_bytes(shape);
  // A row longer than tiff_strip_bytes makes the quotient 0, which is raised to one row a strip; a
  // small image becomes a single strip.
  const auto rows_per_strip = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      tiff_strip_bytes / stride, 1, static_cast<std::uint64_t>(shape.height)));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  // The coder changes its strip in place (the predictor), so each strip is copied first.
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(stride * rows_per_strip));
  const auto h = static_cast<std::uint32_t>(shape.height);
  // Height 1000 with 300 rows a strip gives strips of 300, 300, 300 and 100 rows. first cannot
  // wrap, as both terms of the sum are at most INT_MAX.
  for (std::uint32_t first = 0, s = 0; first < h; first += rows_per_strip, ++s) {
    const std::uint32_t rows = std::min(rows_per_strip, h - first);
    const auto bytes = static_cast<std::size_t>(stride * rows);
    std::memcpy(strip.data(), samples + first * stride, bytes);
    if (shape.kind == sample_kind::uint16) swap_to_machine_order(strip.data(), bytes / 2);
    if (TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(bytes)) < 0) return false;
  }
  return TIFFWriteDirectory(tif) != 0;
}

}  // namespace

// samples must hold raster_bytes(shape) bytes. Once the shape is accepted, a failure returned
// before prepare_output carries ENOMEM, whatever libtiff's reason was.
pending_output prepare_tiff(const char* path, const raster_shape& shape,
                            const std::uint8_t* samples) {
  if (!tiff_can_hold(shape)) throw std::invalid_argument("prepare_tiff: a shape TIFF cannot hold");
  pending_output failed;
  failed.status = {output_fault::system_error, ENOMEM};
  memory_file encoded;
  tiff_messages messages;
  const auto options = options_for(&messages);
  if (!options) return failed;
  {
    // BigTIFF ("8") once a classic file's 4 GiB offsets could overflow.
    const bool big = raster_bytes(shape) > (std::uint64_t{3} << 30);
    // Closed at the end of this block, as TIFFClose can still write to encoded; the bytes are
    // taken only after that.
    const tiff_handle tif(TIFFClientOpenExt(path, big ? "w8" : "w", &encoded, memory_read,
                                            memory_write, memory_seek, memory_close, memory_size,
                                            memory_map, memory_unmap, options.get()));
    if (!tif || !encode(tif.get(), shape, samples)) return failed;
  }
  // Points into encoded, which therefore has to stay in scope until prepare_output returns.
  const output_piece piece{encoded.bytes.data(), encoded.bytes.size()};
  return prepare_output(path, &piece, 1);
}

codec_status read_tiff_bytes(const void* data, std::size_t size, const raster_size_check& fits,
                             raster_image* image) {
  auto source = std::make_unique<tiff_source>();
  source->memory = {static_cast<const std::uint8_t*>(data), size};
  std::unique_ptr<row_source> rows;
  codec_status status = tiff_bytes_source(std::move(source), fits, &rows);
  if (!status.ok()) return status;
  return read_all_rows(rows.get(), image);
}
