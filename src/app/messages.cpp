#include "app/messages.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "parallel/parallel_for.h"

namespace {

// printf's formatting into a string; every message below is one such format, so that the
// manual's test finds each of them.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

// Bytes in the unit the size check speaks in: 10^9, one decimal. A sum that saturated is only
// known to be at least that much.
std::string gigabytes(std::size_t bytes) {
  constexpr double unit = 1e9;
  char number[64];
  std::snprintf(number, sizeof number, "%.1f", static_cast<double>(bytes) / unit);
  return bytes == SIZE_MAX ? std::string("more than ") + number : std::string(number);
}

std::string cannot_read_text(const char* path) {
  return formatted("Cannot read input file %s\n", path);
}

}  // namespace

std::string usage_text(const char* program) {
  return formatted("Usage: %s <filename.pgm>\n", program);
}

std::string synopsis_text(const char* program) {
  return usage_text(program) +
         formatted("       %s [--threads N] [--float] [--] <filename.pgm>\n", program) +
         formatted("       %s [--threads N] --gradients [--] <gx.pfm> <gy.pfm>\n", program);
}

std::string help_text(const char* program) {
  return synopsis_text(program) +
         formatted("Rebuilds a greyscale image from its gradients by a Poisson solve.\n") + "\n" +
         formatted(
             "  --threads N        worker threads: 1 by default, 0 for one per CPU, at most %d\n",
             max_threads) +
         formatted(
             "  --float            also write Reconstructed.pfm and Error.pfm (exact floats)\n") +
         formatted("  --gradients GX GY  rebuild from the gradients in two PFM files\n") +
         formatted("  -h, --help         print this help and exit\n") +
         formatted("  --version          print the version and exit\n") +
         formatted("  --                 end the options: what follows are file names\n");
}

std::string version_text(const char* program) {
  return formatted("%s %s\n", program, GRADSOLVE_VERSION);
}

std::string usage_error_text(const command_line& c) {
  const char* s = c.subject.c_str();
  switch (c.error) {
    case usage_error::none:
      return {};
    case usage_error::unknown_option:
      return formatted("Unknown option %s (a file name starting with - goes after --)\n", s);
    case usage_error::takes_no_value:
      return formatted("Option %s: this option takes no value\n", s);
    case usage_error::missing_thread_count:
      return formatted("Option --threads needs a number of threads\n");
    case usage_error::invalid_thread_count:
      return formatted("Invalid thread count '%s': give a whole number from 0 to %d\n", s,
                       max_threads);
    case usage_error::missing_image:
      return formatted("Missing input file name\n");
    case usage_error::missing_gradient_file:
      return formatted("Option --gradients needs two file names, GX.pfm and GY.pfm\n");
    case usage_error::float_with_gradients:
      return formatted("Options --float and --gradients do not go together\n");
    case usage_error::option_after_files:
      return formatted("Option %s must come before the file names\n", s);
  }
  return {};
}

std::string pgm_read_text(const char* path, const pgm_status& status,
                          const memory_verdict& memory) {
  switch (status.kind) {
    case pgm_read::complete:
      return {};
    case pgm_read::short_raster:
      return formatted("%s missing data\n", path);
    case pgm_read::cannot_read:
      return cannot_read_text(path);
    case pgm_read::not_pgm:
      return formatted("%s is not a PGM image\n", path);
    case pgm_read::invalid_header:
      return formatted("%s has an invalid PGM header: %s\n", path, status.reason);
    case pgm_read::too_large:
      return too_large_text(path, status.width, status.height, memory);
    case pgm_read::invalid_raster:
      return formatted("%s has an invalid PGM raster\n", path);
    case pgm_read::no_memory:
      return no_memory_text(status.width, status.height);
  }
  return {};
}

std::string pfm_read_text(const char* path, const pfm_status& status, const pfm_limits& limits,
                          const memory_verdict& memory) {
  switch (status.kind) {
    case pfm_read::complete:
      return {};
    case pfm_read::cannot_read:
      return cannot_read_text(path);
    case pfm_read::not_pfm:
      return formatted("%s is not a PFM image\n", path);
    case pfm_read::colour:
      return formatted("%s is a colour PFM image; gradients take one channel (Pf)\n", path);
    case pfm_read::invalid_header:
      return formatted("%s has an invalid PFM header: %s\n", path, status.reason);
    case pfm_read::size_mismatch:
      return formatted("%s is %d x %d pixels, but %s is %d x %d\n", path, status.width,
                       status.height, limits.like_path, limits.width, limits.height);
    case pfm_read::too_large:
      return too_large_text(path, status.width, status.height, memory);
    case pfm_read::short_raster:
      return formatted("%s missing data: the raster is shorter than %d x %d x 4 bytes\n", path,
                       status.width, status.height);
    case pfm_read::not_finite:
      return formatted("%s has a value that is not finite at row %d, column %d\n", path, status.row,
                       status.column);
    case pfm_read::no_memory:
      return no_memory_text(status.width, status.height);
  }
  return {};
}

std::string too_large_text(const char* path, int width, int height, const memory_verdict& memory) {
  return formatted("%s is too large: %d x %d pixels: the run needs %s GB, %s GB available\n", path,
                   width, height, gigabytes(memory.needed).c_str(),
                   gigabytes(memory.available).c_str());
}

std::string no_memory_text(int width, int height) {
  return formatted("Not enough memory for a %d x %d image\n", width, height);
}

std::string write_failure_text(const char* name, const output_status& status) {
  switch (status.fault) {
    case output_fault::none:
      return {};
    case output_fault::refused_link:
      return formatted(
          "Cannot write output file %s: a symbolic link on its path belongs to another user in a "
          "sticky, world-writable directory\n",
          name);
    case output_fault::system_error: {
      char buffer[256];
      // The GNU strerror_r: thread-safe, and it returns the text, in buffer or static storage.
      const char* reason = strerror_r(status.error, buffer, sizeof buffer);
      return formatted("Cannot write output file %s: %s\n", name, reason);
    }
  }
  return {};
}

std::string overflow_text() {
  return formatted("The gradients are too large: the reconstruction overflows single precision\n");
}

void print_text(const std::string& text) { std::fputs(text.c_str(), stdout); }
