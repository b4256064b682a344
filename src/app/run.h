#pragma once

#include <cstdint>

// Truncates toward zero to a 64-bit integer and keeps its low 8 bits, without clamping:
// -1 gives 255, 256 gives 0. A value no 64-bit integer holds, or NaN, gives 0, the byte
// of the x86 conversion's out-of-range result.
std::uint8_t wrap_to_byte(float v);

// The whole reconstruction run for the command line argc/argv; returns the exit status.
int run(int argc, char** argv);
