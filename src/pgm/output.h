#pragma once

// Atomic output files: every file the program writes goes through write_output, so that each
// gets the same guarantees whatever its format.

#include <cstddef>

// A run of bytes to write; a file is the concatenation of its pieces in order.
struct output_piece {
  const void* data;
  std::size_t size;
};

// Writes the pieces to path. The file appears under path only once it has been written in full;
// a failure leaves any existing file of that name as it was, prints "Cannot write output file
// <path>" on standard output and returns false. A new file gets the permissions a plain create
// would give under the umask; a replaced file keeps its permission bits.
bool write_output(const char* path, const output_piece* pieces, std::size_t count);
