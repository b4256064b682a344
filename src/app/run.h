#pragma once

#include <cstddef>
#include <cstdint>

// Truncates toward zero to a 64-bit integer and keeps its low 8 bits, without clamping:
// -1 gives 255, 256 gives 0. A value no 64-bit integer holds, or NaN, gives 0, the byte
// of the x86 conversion's out-of-range result.
std::uint8_t wrap_to_byte(float v);

// Bytes a run allocates for a width x height image: every plane of the driver and the solver's
// work memory. Saturates at SIZE_MAX instead of wrapping.
std::size_t run_bytes(int width, int height);

// Whether a run for this size fits in the memory the process may use; asked before any image is
// allocated.
bool run_fits_in_memory(int width, int height);

// The whole reconstruction run for the command line argc/argv; returns the exit status.
int run(int argc, char** argv);
