/*
 * Solves a masked gradient paste between greyscale images held whole in memory. The rasters become
 * float planes and the mask one byte a pixel; a problem record points at all three, the solver
 * fills a new plane, and that plane is rounded back to the target's sample size. Each check comes
 * before the work that relies on it, and a failed one prints its line and returns 1.
 */
#include "app/clone_run.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/messages.h"
#include "app/output_list.h"
#include "editing/clone.h"
#include "netpbm/outputs.h"
#include "netpbm/pgm.h"
#include "netpbm/samples.h"
#include "roundtrip/workspace.h"

namespace {

// Reads path whole; prints why not and returns false when it cannot. The images are held in
// memory (the three rasters and their floats, 6 to 10 bytes a pixel): a size the allocator
// refuses ends as main's out-of-memory line.
bool read_whole(const std::string& path, pgm_image* image) {
  const pgm_status status = read_pgm(
      path.c_str(), [](int, int, int) { return true; }, image);
  // Success is judged by the text alone: a status with no message counts as read.
  const std::string text = pgm_read_text(path.c_str(), status, memory_verdict{});
  if (text.empty()) return true;
  print_text(text);
  return false;
}

// Values keep their own scale, so a sample of 1000 becomes 1000.0f; a float holds every 16-bit
// value exactly.
std::vector<float> values_of(const pgm_image& image) {
  const std::size_t n =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(image.sample_bytes == 1 ? image.pixels[i]
                                                      : load_sample16(image.pixels.data() + 2 * i));
  }
  return v;
}

}  // namespace

int run_clone(const command_line& c, int threads) {
  pgm_image target;
  pgm_image source;
  pgm_image mask;
  if (!read_whole(c.clone_source, &source) || !read_whole(c.clone_mask, &mask) ||
      !read_whole(c.image, &target)) {
    return 1;
  }
  // The mask is indexed by the source's pixels, so their sizes must agree; the target's may
  // differ.
  if (mask.width != source.width || mask.height != source.height) {
    print_text(clone_size_text(c.clone_mask.c_str(), mask.width, mask.height,
                               c.clone_source.c_str(), source.width, source.height));
    return 1;
  }
  const std::size_t mask_pixels =
      static_cast<std::size_t>(mask.width) * static_cast<std::size_t>(mask.height);
  std::vector<std::uint8_t> inside(mask_pixels);
  for (std::size_t i = 0; i < mask_pixels; ++i) {
    // Any non-zero sample is inside. Both bytes of a 16-bit one are read together, so 256 counts
    // though one of its bytes is 0.
    inside[i] = mask.sample_bytes == 1
                    ? static_cast<std::uint8_t>(mask.pixels[i] != 0)
                    : static_cast<std::uint8_t>(load_sample16(mask.pixels.data() + 2 * i) != 0);
  }
  const std::vector<float> t = values_of(target);
  const std::vector<float> s = values_of(source);
  // Holds bare pointers into t, s and inside, which must stay alive and unresized until
  // clone_plane returns.
  const clone_problem problem{t.data(),        target.width,  target.height, s.data(),
                              source.width,    source.height, inside.data(), c.offset_row,
                              c.offset_column, c.mix};
  if (!clone_inside(problem)) {
    print_text(
        clone_outside_text(c.clone_mask.c_str(), c.offset_row, c.offset_column, c.image.c_str()));
    return 1;
  }
  std::vector<float> out(t.size());
  const editing_report report = clone_plane(problem, out.data(), threads);
  // Samples: the nearest whole number, halves up, inside the target's range.
  const double top = target.maxval;
  std::vector<std::uint8_t> samples(t.size() * static_cast<std::size_t>(target.sample_bytes));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // With a maximum of 255, 99.5 gives 100, -3.2 gives 0 and 255.7 gives 255. Clamping comes
    // before the casts below, since converting an out-of-range double to an integer is undefined.
    const double v = std::clamp(std::floor(static_cast<double>(out[i]) + 0.5), 0.0, top);
    if (target.sample_bytes == 1) {
      samples[i] = static_cast<std::uint8_t>(v);
    } else {
      store_sample16(samples.data() + 2 * i, static_cast<unsigned>(v));
    }
  }
  print_text(clone_report_text(c.clone_source.c_str(), c.image.c_str(), report.unknowns,
                               report.iterations, report.residual, cloned_pgm));
  const output_status written =
      write_pgm(cloned_pgm, target.width, target.height, target.sample_bytes, samples.data());
  if (!written.ok()) {
    print_text(write_failure_text(cloned_pgm, written));
    return 1;
  }
  return 0;
}
