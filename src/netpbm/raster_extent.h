#pragma once

// Whether an input file holds the whole raster its header promises, asked before a run that may
// take minutes and many gigabytes of scratch space starts on it: a tiny file whose header claims
// a huge image must be refused at once, not found short an hour later.
//
// A regular file is measured by its size (fstat) less the bytes before its raster (the header,
// raster_offset in pgm_image and pfm_image). A binary raster (P5, PFM) has an exact size. A plain
// (P2) raster has none, since its samples are decimal numbers of any length; but each takes at
// least one digit and one white-space character after it but the last, so a file with fewer
// bytes than that after its header is short for certain, and one with enough is taken as whole
// (any shortfall then shows as it is read, as for an image that fits in memory). A file that
// cannot be measured that way (a pipe, a terminal, a device) is read as it comes.
//
// Pure functions, and measure_raster's one fstat: safe from any thread; nothing is read or moved.

#include <cstdint>

// The least bytes a plain raster of samples samples takes: one digit each, with one white-space
// character between neighbours. At most 2 x INT_MAX^2, which a uint64_t holds.
constexpr std::uint64_t plain_raster_least_bytes(std::uint64_t samples) {
  return samples == 0 ? 0 : 2 * samples - 1;
}

enum class raster_holding {
  whole,       // the file holds at least needed bytes after the header
  short_file,  // it holds fewer: held says how many
  unmeasured,  // not a regular file: read as it comes
};

struct raster_extent {
  raster_holding holding = raster_holding::unmeasured;
  std::uint64_t held = 0;    // bytes of the file after the header (regular files)
  std::uint64_t needed = 0;  // what the raster takes (a plain raster: at least)
};

// The extent of the raster of the file open on fd, which starts raster_offset bytes into the
// file and takes needed bytes (a binary raster's size, or plain_raster_least_bytes). The file's
// position is not moved.
raster_extent measure_raster(int fd, std::uint64_t raster_offset, std::uint64_t needed);

// A regular file short of its raster by more than this is refused before a run allocates for
// it, in memory as out of core: a file of a few bytes whose header claims gigapixels would cost
// the whole image's memory and minutes of work for a run that can only end in "missing data".
// Below it the run goes ahead with the missing samples 0, as for a pipe, so that a file cut
// near its end still gives what it holds. 64 MiB: far above any header's or trailer's slack,
// far below what a run of that size costs (ten bytes a pixel, and more with two-byte samples).
constexpr std::uint64_t short_raster_tolerance = std::uint64_t{64} << 20;

// Whether the file is short of its raster by more than short_raster_tolerance.
constexpr bool far_short(const raster_extent& extent) {
  return extent.holding == raster_holding::short_file &&
         extent.needed - extent.held > short_raster_tolerance;
}
