#include "codecs/png.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "codecs/row_source.h"
#include "netpbm/input.h"

namespace {

// libpng's error leaves by longjmp; its message is kept here first. Every function that calls
// into libpng under a setjmp holds only trivially destructible locals, so the jump skips no
// destructor.
struct png_failure {
  char message[200] = "";
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp /*png*/, png_const_charp /*message*/) {}

struct read_state {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~read_state() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  int channels_in = 0;  // before the transforms
  int channels = 0;     // after them
  int passes = 1;
};

// The header and the transforms; false on libpng's error.
bool read_header(png_structp png, png_infop info, std::FILE* f, header* h) {
  if (setjmp(png_jmpbuf(png))) return false;  // NOLINT(cert-err52-cpp): libpng's error path
  png_init_io(png, f);
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, png_chunk_limit);
  // Every chunk but IHDR, PLTE, tRNS, IDAT and IEND skipped unread: libpng allocates a known
  // ancillary chunk's whole length before it reads it, so a zTXt that claims gigabytes in a tiny
  // file would cost them. Gamma, profiles and text mean nothing here.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  h->width = png_get_image_width(png, info);
  h->height = png_get_image_height(png, info);
  h->bit_depth = png_get_bit_depth(png, info);
  h->colour_type = png_get_color_type(png, info);
  h->channels_in = png_get_channels(png, info);
  if (h->colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  } else if (h->bit_depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  h->passes = png_set_interlace_handling(png);
  // The channels after the transforms, told here rather than by png_read_update_info, which
  // allocates the row buffers: those wait until the shape has been checked.
  h->channels = h->colour_type == PNG_COLOR_TYPE_PALETTE
                    ? (png_get_valid(png, info, PNG_INFO_tRNS) != 0 ? 4 : 3)
                    : h->channels_in;
  return true;
}

codec_status invalid(const png_failure& failure) {
  codec_status s;
  s.kind = codec_read::invalid;
  s.detail = failure.message[0] != '\0' ? failure.message : "libpng refused it";
  return s;
}

}  // namespace

bool is_png_signature(const std::uint8_t* bytes, std::size_t size) {
  return size >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
}

namespace {

// A PNG read row by row as libpng decodes it; an interlaced one, whose rows come in seven
// passes over the whole image, is decoded whole when opened and held.
class png_source final : public row_source {
 public:
  png_failure failure;
  read_state state;
  header h;
  std::size_t stride = 0;
  std::size_t done = 0;
  std::unique_ptr<row_source> held;  // an interlaced image, decoded whole

  bool by_position() const override { return held != nullptr; }
  bool holds_whole() const override { return held != nullptr; }
  void set_shape(const raster_shape& shape) { shape_ = shape; }

  static bool read_some(png_structp png, png_infop info, std::uint8_t* rows, std::size_t stride,
                        std::size_t count, bool last) {
    if (setjmp(png_jmpbuf(png))) return false;  // NOLINT(cert-err52-cpp): libpng's error path
    for (std::size_t y = 0; y < count; ++y) png_read_row(png, rows + y * stride, nullptr);
    if (last) png_read_end(png, info);
    return true;
  }

 protected:
  rows_status read_pixels(std::size_t first, std::size_t count, std::uint8_t* rows) const override {
    held->choose_channel(-1);
    return held->read_rows(first, count, rows);
  }
  rows_status next_pixels(std::size_t count, std::uint8_t* rows) override {
    if (held) return row_source::next_pixels(count, rows);
    rows_status s;
    const bool last = done + count == h.height;
    if (!read_some(state.png, state.info, rows, stride, count, last)) {
      s.kind = rows_outcome::invalid;
      s.detail = failure.message[0] != '\0' ? failure.message : "libpng refused it";
    }
    done += count;
    return s;
  }
};

// The row buffers libpng needs, once the shape is accepted; false on libpng's error.
bool start_rows(png_structp png, png_infop info, std::size_t stride) {
  if (setjmp(png_jmpbuf(png))) return false;  // NOLINT(cert-err52-cpp): libpng's error path
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != stride)
    png_error(png, "rows of another size than its header gives");
  return true;
}

// The PNG after its signature on f; file the whole input's size when known (else 0).
codec_status open_after_signature(std::FILE* f, std::uint64_t file, const raster_size_check& fits,
                                  std::uint64_t hold_limit, std::unique_ptr<row_source>* out) {
  codec_status status;
  auto source = std::make_unique<png_source>();
  png_failure& failure = source->failure;
  read_state& state = source->state;
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  if (state.info == nullptr) {
    status.kind = codec_read::no_memory;
    return status;
  }
  header& h = source->h;
  if (!read_header(state.png, state.info, f, &h)) return invalid(failure);
  raster_shape shape;
  shape.width = static_cast<int>(h.width);
  shape.height = static_cast<int>(h.height);
  shape.channels = h.channels;
  shape.kind = h.bit_depth == 16 ? sample_kind::uint16 : sample_kind::uint8;
  status.shape = shape;
  // The filtered image data as the file's deflate stream holds it: a filter byte and the packed
  // samples of each row.
  const std::uint64_t packed_row =
      (static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.channels_in) *
           static_cast<std::uint64_t>(h.bit_depth) +
       7) /
      8;
  const std::uint64_t filtered = (packed_row + 1) * h.height;
  if (file != 0 && filtered / png_deflate_expansion > file) {
    return beyond_file_status(shape, file, filtered, file * png_deflate_expansion);
  }
  if (fits && !fits(shape)) {
    status.kind = codec_read::too_large;
    return status;
  }
  source->stride = static_cast<std::size_t>(row_bytes(shape));
  if (!start_rows(state.png, state.info, source->stride)) return invalid(failure);
  source->set_shape(shape);
  if (h.passes > 1) {
    if (raster_bytes(shape) > hold_limit) {
      status.kind = codec_read::unsupported;
      status.detail = "interlaced, to be held whole in more than the " +
                      std::to_string(hold_limit) + " bytes that may be held in memory";
      return status;
    }
    raster_image decoded;
    if (!allocate_raster(shape, &decoded)) {
      status.kind = codec_read::no_memory;
      return status;
    }
    for (int pass = 0; pass < h.passes; ++pass) {
      if (!png_source::read_some(state.png, state.info, decoded.samples.data(), source->stride,
                                 h.height, pass + 1 == h.passes)) {
        return invalid(failure);
      }
    }
    source->held = raster_rows(std::move(decoded));
  }
  *out = std::move(source);
  status.kind = codec_read::complete;
  return status;
}

// The signature, then the PNG.
codec_status open_rows(std::FILE* f, std::uint64_t file, const raster_size_check& fits,
                       std::uint64_t hold_limit, std::unique_ptr<row_source>* source) {
  codec_status status;
  std::uint8_t signature[8];
  if (std::fread(signature, 1, sizeof signature, f) != sizeof signature ||
      !is_png_signature(signature, sizeof signature)) {
    status.error = std::ferror(f) != 0 ? errno : 0;
    if (status.error == 0) status.kind = codec_read::not_this_kind;
    return status;
  }
  return open_after_signature(f, file, fits, hold_limit, source);
}

codec_status read_png_stream(std::FILE* f, std::uint64_t file, const raster_size_check& fits,
                             raster_image* image) {
  std::unique_ptr<row_source> source;
  codec_status status = open_rows(f, file, fits, UINT64_MAX, &source);
  if (!status.ok()) return status;
  return read_all_rows(source.get(), image);
}

}  // namespace

codec_status open_png_rows(std::FILE* f, const raster_size_check& fits, std::uint64_t hold_limit,
                           std::unique_ptr<row_source>* source) {
  return open_rows(f, regular_file_bytes(::fileno(f)), fits, hold_limit, source);
}

codec_status read_png(const char* path, const raster_size_check& fits, raster_image* image) {
  codec_status status;
  // One system call a buffer, rather than one for each of libpng's asks. glibc sizes a buffer it
  // makes itself by the file system's block, so the buffer is given; it outlives the file.
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[png_read_buffer_bytes]);
  const input_file f = open_input(path, &status.error);
  if (!f) return status;
  if (buffer) static_cast<void>(std::setvbuf(f.get(), buffer.get(), _IOFBF, png_read_buffer_bytes));
  return read_png_stream(f.get(), regular_file_bytes(::fileno(f.get())), fits, image);
}

codec_status read_png_bytes(const void* data, std::size_t size, const raster_size_check& fits,
                            raster_image* image) {
  const input_file f = open_bytes(data, size);
  if (!f) {
    codec_status status;
    status.kind = codec_read::no_memory;
    return status;
  }
  return read_png_stream(f.get(), size == 0 ? 1 : size, fits, image);
}

bool png_can_hold(const raster_shape& shape) {
  return shape.kind != sample_kind::float32 && shape.channels >= 1 && shape.channels <= 4 &&
         shape.width > 0 && shape.height > 0;
}

namespace {

struct write_state {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~write_state() { png_destroy_write_struct(&png, &info); }
};

// The encoder's bytes go to the atomic writer's stream in order.
struct sink {
  output_stream* stream;
  std::uint64_t offset = 0;
};

void write_bytes(png_structp png, png_bytep data, png_size_t size) {
  auto* s = static_cast<sink*>(png_get_io_ptr(png));
  write_output_at(s->stream, s->offset, data, size);
  s->offset += size;
}

void flush_bytes(png_structp /*png*/) {}

// Whether most bytes of every png_sampled_row-th row equal the byte above them, so that the Up
// filter leaves runs of zeros: a function of the samples alone, so the same raster always gives
// the same file.
bool mostly_repeating_rows(const raster_shape& shape, const std::uint8_t* samples) {
  const auto stride = static_cast<std::size_t>(row_bytes(shape));
  std::uint64_t same = 0;
  std::uint64_t looked = 0;
  for (int y = 1; y < shape.height; y += png_sampled_row) {
    const std::uint8_t* row = samples + static_cast<std::size_t>(y) * stride;
    const std::uint8_t* above = row - stride;
    for (std::size_t i = 0; i < stride; ++i) same += static_cast<std::uint64_t>(row[i] == above[i]);
    looked += stride;
  }
  return 2 * same >= looked;
}

bool encode(png_structp png, png_infop info, sink* out, const raster_shape& shape,
            const std::uint8_t* samples) {
  if (setjmp(png_jmpbuf(png))) return false;  // NOLINT(cert-err52-cpp): libpng's error path
  static constexpr int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                  PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, out, write_bytes, flush_bytes);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, static_cast<png_uint_32>(shape.width),
               static_cast<png_uint_32>(shape.height), sample_size(shape.kind) * 8,
               types[shape.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, png_write_level);
  png_set_compression_strategy(png, mostly_repeating_rows(shape, samples) ? Z_RLE : Z_HUFFMAN_ONLY);
  png_set_compression_buffer_size(png, png_write_buffer_bytes);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  const auto stride = static_cast<std::size_t>(row_bytes(shape));
  for (int y = 0; y < shape.height; ++y) {
    // libpng takes a non-const row pointer but does not write through it.
    png_write_row(png, const_cast<std::uint8_t*>(samples + static_cast<std::size_t>(y) * stride));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

pending_output prepare_png(const char* path, const raster_shape& shape,
                           const std::uint8_t* samples) {
  if (!png_can_hold(shape)) throw std::invalid_argument("prepare_png: a shape PNG cannot hold");
  output_stream stream = open_output(path);
  if (!stream.status.ok()) return close_output(std::move(stream));
  png_failure failure;
  write_state state;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  if (state.png != nullptr) state.info = png_create_info_struct(state.png);
  sink out{&stream};
  if (state.info == nullptr || !encode(state.png, state.info, &out, shape, samples)) {
    // libpng fails only for want of memory once the shape is valid.
    pending_output failed;
    failed.status = {output_fault::system_error, ENOMEM};
    return failed;
  }
  return close_output(std::move(stream));
}
