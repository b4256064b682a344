#include "workers.h"

int available_cpus() { return 1; }

std::size_t chunk_count(int /*threads*/, std::size_t count) { return count == 0 ? 0 : 1; }

void parallel_for(
    int /*threads*/, std::size_t count,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body) {
  if (count > 0) body(0, 0, count);
}
