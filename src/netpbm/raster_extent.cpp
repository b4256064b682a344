/*
 * Sizes a raster from file metadata alone, falling back to unmeasured.
 */
#include "netpbm/raster_extent.h"

#include <sys/stat.h>

raster_extent measure_raster(int fd, std::uint64_t raster_offset, std::uint64_t needed) {
  raster_extent extent;
  extent.needed = needed;
  struct stat file {};
  // Leaves held at 0, with needed already set.
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < 0) return extent;
  const auto size = static_cast<std::uint64_t>(file.st_size);
  // Unsigned subtraction would wrap: size 10 with offset 15 gives 0.
  extent.held = size > raster_offset ? size - raster_offset : 0;
  extent.holding = extent.held < needed ? raster_holding::short_file : raster_holding::whole;
  return extent;
}
