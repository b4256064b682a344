#pragma once

#include <cstdint>

// Truncates toward zero to a 64-bit integer and keeps its low 8 bits, without clamping:
// -1 gives 255, 256 gives 0. A value no 64-bit integer holds, or NaN, gives 0, the byte
// of the x86 conversion's out-of-range result.
std::uint8_t wrap_to_byte(float v);

// The same keeping the low 16 bits: -1 gives 65535, 65536 gives 0.
std::uint16_t wrap_to_sample16(float v);

// The whole program for the command line argc/argv: parses it, runs the mode it names and
// returns the exit status (0 done, 1 a refused input or a failed write, 2 a usage error).
// Prints the report and every message on standard output.
int run(int argc, const char* const* argv);
