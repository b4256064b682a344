/*
 * Multiplies the system's page count by its page size, giving SIZE_MAX when either is unknown or
 * the product would not fit in a size_t.
 */
#include "memory.h"

#include <unistd.h>

#include <cstdint>

std::size_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // Unknown: leave the decision to the allocations.
  if (pages <= 0 || page_size <= 0) return SIZE_MAX;
  const auto p = static_cast<std::size_t>(pages);
  const auto s = static_cast<std::size_t>(page_size);
  return p > SIZE_MAX / s ? SIZE_MAX : p * s;
}

std::size_t usable_memory_bytes() { return physical_memory_bytes(); }
