#include "pgm.h"

#include <climits>
#include <cstdio>
#include <memory>

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_space(std::FILE* f) {
  int c = 0;
  while ((c = std::getc(f)) != EOF && is_space(c)) {
  }
  if (c != EOF) std::ungetc(c, f);
}

// The magic token: up to 255 non-blank characters after any blank run.
void skip_token(std::FILE* f) {
  skip_space(f);
  int c = 0;
  for (int n = 0; n < 255 && (c = std::getc(f)) != EOF; ++n) {
    if (is_space(c)) {
      std::ungetc(c, f);
      return;
    }
  }
}

// A decimal int with an optional sign, after any blank run. False when there are no digits
// or the value does not fit an int; the digits are consumed either way.
bool read_int(std::FILE* f, int* value) {
  skip_space(f);
  int c = std::getc(f);
  const bool negative = c == '-';
  if (c == '-' || c == '+') c = std::getc(f);
  long long v = 0;
  bool any = false;
  bool overflow = false;
  for (; c >= '0' && c <= '9'; c = std::getc(f)) {
    any = true;
    if (!overflow) {
      v = v * 10 + (c - '0');
      overflow = v > static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (c != EOF) std::ungetc(c, f);
  if (negative) v = -v;
  if (!any || overflow || v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

pgm_read read_pgm(const char* path, int* width, int* height, std::vector<std::uint8_t>* pixels) {
  const file_ptr f(std::fopen(path, "rb"));
  if (!f) {
    std::printf("Cannot read input file %s\n", path);
    return pgm_read::failed;
  }
  skip_token(f.get());
  int w = 0;
  int h = 0;
  int maxval = 0;
  const bool numbers = read_int(f.get(), &w) && read_int(f.get(), &h) && read_int(f.get(), &maxval);
  if (std::ferror(f.get())) {
    std::printf("Cannot read input file %s\n", path);
    return pgm_read::failed;
  }
  if (!numbers || w < 1 || h < 1) {
    std::printf("%s has an invalid PGM header\n", path);
    return pgm_read::failed;
  }
  // The one white-space character that ends the header.
  std::getc(f.get());

  const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  pixels->assign(size, 0);
  std::size_t got = std::fread(pixels->data(), 1, size, f.get());
  if (got < size) got += std::fread(pixels->data() + got, 1, size - got, f.get());
  if (std::ferror(f.get())) {
    std::printf("Cannot read input file %s\n", path);
    return pgm_read::failed;
  }
  *width = w;
  *height = h;
  if (got < size) {
    std::printf("%s missing data\n", path);
    return pgm_read::short_raster;
  }
  return pgm_read::complete;
}

bool write_pgm(const char* path, int width, int height, const std::uint8_t* pixels) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::printf("Cannot write output file %s\n", path);
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  bool ok = std::fprintf(f, "P5\n%d %d\n%d\n", width, height, 255) > 0;
  ok = ok && std::fwrite(pixels, 1, size, f) == size;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::printf("Cannot write output file %s\n", path);
  return ok;
}
