/*
 * Tells the size of an open regular file, and allocates a raster whose memory is reserved, then
 * advised, and only then filled with zeros.
 */
#include "codecs/raster.h"

#include <sys/stat.h>

#include <new>

#include "solver/aligned_buffer.h"

std::uint64_t regular_file_bytes(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < 0) return 0;
  return static_cast<std::uint64_t>(file.st_size);
}

bool allocate_raster(const raster_shape& shape, raster_image* image) {
  const std::uint64_t bytes = raster_bytes(shape);
  // Where size_t has 32 bits the casts below could cut the byte count, so a larger one is refused
  // first.
  if (bytes > SIZE_MAX) return false;
  try {
    // Reserved first, so that the advice comes before the first touch.
    image->samples.clear();
    image->samples.reserve(static_cast<std::size_t>(bytes));
    advise_huge_pages(image->samples.data(), static_cast<std::size_t>(bytes));
    image->samples.resize(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  image->shape = shape;
  return true;
}
