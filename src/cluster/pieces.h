#pragma once

// MPI counts and a datatype's block lengths are ints: every transfer of src/cluster moves at most
// max_piece_bytes per rank and call, which also stays clear of the 2 GiB limits of some MPI-IO
// layers.

#include <algorithm>
#include <cstddef>

inline constexpr std::size_t max_piece_bytes = std::size_t{1} << 30;

// Calls move(offset, count) for consecutive pieces of at most max_piece_bytes covering
// [0, bytes), in order; count always fits an int. Nothing for bytes = 0.
template <class Move>
void for_each_piece(std::size_t bytes, const Move& move) {
  for (std::size_t done = 0; done < bytes; done += max_piece_bytes) {
    move(done, static_cast<int>(std::min(max_piece_bytes, bytes - done)));
  }
}
