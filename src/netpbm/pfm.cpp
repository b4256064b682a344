#include "netpbm/pfm.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "files/output.h"
#include "netpbm/input.h"

namespace {

constexpr bool native_big_endian = std::endian::native == std::endian::big;

int skip_spaces(std::FILE* f, int c) {
  while (c != EOF && is_header_space(c)) c = std::getc(f);
  return c;
}

// A token of at most limit characters from c, the first already read; *after is the character
// that ended it. False when the token is longer: a longer one is never a valid field.
bool read_token(std::FILE* f, int c, std::size_t limit, std::string* token, int* after) {
  token->clear();
  for (; c != EOF && !is_header_space(c); c = std::getc(f)) {
    if (token->size() == limit) return false;
    *token += static_cast<char>(c);
  }
  *after = c;
  return true;
}

// Width and height: decimal digits with an optional sign, 1 to INT_MAX.
const char* parse_size(const std::string& s, int* value, const char* not_a_number,
                       const char* out_of_range) {
  std::size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
  if (i == s.size()) return not_a_number;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return not_a_number;
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) return out_of_range;
  }
  if (s[0] == '-' || v < 1) return out_of_range;
  *value = static_cast<int>(v);
  return nullptr;
}

// Longer than any number a writer prints for the scale.
constexpr std::size_t token_limit = 64;

pfm_read parse_header(std::FILE* f, pfm_image* image, int* after) {
  std::string token;
  int c = skip_spaces(f, std::getc(f));
  if (!read_token(f, c, 2, &token, &c)) return pfm_read::not_pfm;
  if (token == "PF") return pfm_read::colour;
  if (token != "Pf") return pfm_read::not_pfm;

  struct size_field {
    int* value;
    const char* missing;
    const char* not_a_number;
    const char* out_of_range;
  };
  const size_field sizes[] = {
      {&image->width, "missing width", "width is not a number", "width out of range"},
      {&image->height, "missing height", "height is not a number", "height out of range"},
  };
  for (const size_field& s : sizes) {
    c = skip_spaces(f, c);
    if (c == EOF) {
      image->reason = s.missing;
      return pfm_read::invalid_header;
    }
    if (!read_token(f, c, token_limit, &token, &c)) {
      image->reason = s.out_of_range;
      return pfm_read::invalid_header;
    }
    if (const char* wrong = parse_size(token, s.value, s.not_a_number, s.out_of_range)) {
      image->reason = wrong;
      return pfm_read::invalid_header;
    }
  }

  c = skip_spaces(f, c);
  if (c == EOF) {
    image->reason = "missing scale";
    return pfm_read::invalid_header;
  }
  if (!read_token(f, c, token_limit, &token, &c)) {
    image->reason = "scale is not a number";
    return pfm_read::invalid_header;
  }
  char* end = nullptr;
  const double scale = std::strtod(token.c_str(), &end);
  if (end == token.c_str() || *end != '\0') {
    image->reason = "scale is not a number";
    return pfm_read::invalid_header;
  }
  // Its sign is the byte order; zero has none worth trusting, and NaN or infinity none at all.
  if (!std::isfinite(scale) || scale == 0.0) {
    image->reason = "scale is not a finite nonzero number";
    return pfm_read::invalid_header;
  }
  image->big_endian = scale > 0.0;
  *after = c;
  return pfm_read::complete;
}

std::uint32_t swap_bytes(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

pfm_read parse_stream(std::FILE* f, const pfm_limits& limits, pfm_image* image) {
  int c = EOF;
  const pfm_read header = parse_header(f, image, &c);
  if (header != pfm_read::complete) return header;
  if (limits.width != 0 && (image->width != limits.width || image->height != limits.height)) {
    return pfm_read::size_mismatch;
  }
  if (!limits.fits(image->width, image->height)) return pfm_read::too_large;

  // fits has bounded the count; at most INT_MAX^2, which a size_t holds.
  const auto w = static_cast<std::size_t>(image->width);
  const auto h = static_cast<std::size_t>(image->height);
  const std::size_t n = w * h;
  try {
    image->plane.resize(n);
  } catch (const std::bad_alloc&) {
    return pfm_read::no_memory;
  }
  // c is the one white-space character that ends the header; EOF leaves no raster at all.
  if (c == EOF) return pfm_read::short_raster;
  // The file's first row is the image's last: each row is read straight into its place.
  for (std::size_t k = h; k-- > 0;) {
    if (std::fread(&image->plane[k * w], sizeof(float), w, f) != w) return pfm_read::short_raster;
  }
  // Only once the whole raster is there: into native order, and the first value from the top
  // that is not finite.
  const bool swap = image->big_endian != native_big_endian;
  for (std::size_t i = 0; i < n; ++i) {
    float& v = image->plane[i];
    if (swap) v = std::bit_cast<float>(swap_bytes(std::bit_cast<std::uint32_t>(v)));
    if (!std::isfinite(v)) {
      image->row = static_cast<int>(i / w);
      image->column = static_cast<int>(i % w);
      return pfm_read::not_finite;
    }
  }
  return pfm_read::complete;
}

}  // namespace

pfm_read parse_pfm(std::FILE* f, const pfm_limits& limits, pfm_image* image) {
  pfm_read status = parse_stream(f, limits, image);
  // A failed read looks like the end of the file to the parser; it is neither.
  if (std::ferror(f) != 0) status = pfm_read::cannot_read;
  if (status != pfm_read::complete) {
    image->plane.clear();
    image->plane.shrink_to_fit();
  }
  return status;
}

pfm_read parse_pfm_bytes(const void* data, std::size_t size, const pfm_limits& limits,
                         pfm_image* image) {
  const input_file f = open_bytes(data, size);
  if (!f) return pfm_read::cannot_read;
  return parse_pfm(f.get(), limits, image);
}

pfm_read read_pfm(const char* path, const pfm_limits& limits, pfm_image* image) {
  pfm_read status = pfm_read::cannot_read;
  if (const input_file f{std::fopen(path, "rb")}) status = parse_pfm(f.get(), limits, image);
  switch (status) {
    case pfm_read::complete:
      break;
    case pfm_read::cannot_read:
      std::printf("Cannot read input file %s\n", path);
      break;
    case pfm_read::not_pfm:
      std::printf("%s is not a PFM image\n", path);
      break;
    case pfm_read::colour:
      std::printf("%s is a colour PFM image; gradients take one channel (Pf)\n", path);
      break;
    case pfm_read::invalid_header:
      std::printf("%s has an invalid PFM header: %s\n", path, image->reason);
      break;
    case pfm_read::size_mismatch:
      std::printf("%s is %d x %d pixels, but %s is %d x %d\n", path, image->width, image->height,
                  limits.like_path, limits.width, limits.height);
      break;
    case pfm_read::too_large:
      std::printf("%s is too large: %d x %d pixels\n", path, image->width, image->height);
      break;
    case pfm_read::short_raster:
      std::printf("%s missing data: the raster is shorter than %d x %d x 4 bytes\n", path,
                  image->width, image->height);
      break;
    case pfm_read::not_finite:
      std::printf("%s has a value that is not finite at row %d, column %d\n", path, image->row,
                  image->column);
      break;
    case pfm_read::no_memory:
      std::printf("Not enough memory for a %d x %d image\n", image->width, image->height);
      break;
  }
  return status;
}

std::size_t pfm_write_bytes(int height) {
  return (static_cast<std::size_t>(height) + 1) * sizeof(output_piece);
}

bool write_pfm(const char* path, int width, int height, const float* plane) {
  const std::string header = "Pf\n" + std::to_string(width) + " " + std::to_string(height) +
                             (native_big_endian ? "\n1.0\n" : "\n-1.0\n");
  const auto w = static_cast<std::size_t>(width);
  std::vector<output_piece> pieces;
  pieces.reserve(static_cast<std::size_t>(height) + 1);
  pieces.push_back({header.data(), header.size()});
  for (int k = height - 1; k >= 0; --k) {
    pieces.push_back({plane + static_cast<std::size_t>(k) * w, w * sizeof(float)});
  }
  return write_output(path, pieces.data(), pieces.size());
}
