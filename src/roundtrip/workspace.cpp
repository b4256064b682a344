/*
 * Sums a table of buffers into bytes, judges whether that sum fits the usable memory, and finds a
 * buffer by its tag.
 */
#include "roundtrip/workspace.h"

#include <cstdint>

#include "parallel/parallel_for.h"
#include "platform/memory.h"

namespace {

// Sticks at SIZE_MAX on overflow; a wrapped sum could make a huge table look small enough to fit.
std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

std::size_t multiply_saturating(std::size_t a, std::size_t b) {
  // Zero is ruled out first because the overflow test divides by a.
  return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

}  // namespace

std::size_t workspace_bytes(const workspace& table) {
  std::size_t bytes = 0;
  for (const workspace_buffer& b : table) {
    bytes = add_saturating(bytes, multiply_saturating(b.count, b.element_bytes));
  }
  return bytes;
}

memory_verdict weigh_workspace(const workspace& table, int threads) {
  const std::size_t bytes = workspace_bytes(table);
  const memory_headroom room = usable_memory();
  // Workers' stacks are address space that is hardly ever resident.
  const std::size_t mapped = add_saturating(bytes, worker_address_space_bytes(threads));
  const bool resident_fits = bytes <= room.resident;
  const bool mapped_fits = mapped <= room.address_space;
  if (resident_fits && mapped_fits) return {true, bytes, room.resident};
  // When both limits fail, the smaller is reported, resident on a tie, with the byte count that
  // was compared against it.
  if (!resident_fits && (mapped_fits || room.resident <= room.address_space)) {
    return {false, bytes, room.resident};
  }
  return {false, mapped, room.address_space};
}

const workspace_buffer& find_buffer(const workspace& table, const buffer_tag& name) {
  for (const workspace_buffer& b : table) {
    // Tags match by address, so an equal copy of a tag is not found.
    if (b.name == &name) return b;
  }
  throw std::logic_error("a buffer the workspace does not list");
}
