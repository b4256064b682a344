#pragma once

// The scratch file's reads and writes as the out-of-core drivers make them: each one whole or a
// scratch_failure thrown, which ends the run (the app says "Cannot write the scratch file ..."
// or "Cannot read ...", and no output is left). Calls may run on several threads at once on
// ranges that do not overlap, as the scratch file's own (files/scratch.h).

#include <cstddef>
#include <cstdint>

#include "files/scratch.h"

// Thrown when a read or write of the scratch file fails; status says which and why.
struct scratch_failure {
  scratch_status status;
};

inline void read_plane(const scratch_file& file, std::uint64_t offset, void* data,
                       std::size_t size) {
  if (const scratch_status s = read_scratch(file, offset, data, size); !s.ok()) {
    throw scratch_failure{s};
  }
}

inline void write_plane(const scratch_file& file, std::uint64_t offset, const void* data,
                        std::size_t size) {
  if (const scratch_status s = write_scratch(file, offset, data, size); !s.ok()) {
    throw scratch_failure{s};
  }
}

// count pieces, back to back in the file and stride bytes apart in memory (files/scratch.h).
inline void read_plane_pieces(const scratch_file& file, std::uint64_t offset, void* data,
                              std::size_t piece_bytes, std::size_t stride, std::size_t count) {
  if (const scratch_status s = read_scratch_pieces(file, offset, data, piece_bytes, stride, count);
      !s.ok()) {
    throw scratch_failure{s};
  }
}

inline void write_plane_pieces(const scratch_file& file, std::uint64_t offset, const void* data,
                               std::size_t piece_bytes, std::size_t stride, std::size_t count) {
  if (const scratch_status s = write_scratch_pieces(file, offset, data, piece_bytes, stride, count);
      !s.ok()) {
    throw scratch_failure{s};
  }
}
