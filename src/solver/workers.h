#pragma once

// Splitting work over threads so that the result never depends on how many there are: the
// ranges are fixed by the count alone, and each index gets the same arithmetic whichever
// thread takes it.

#include <cstddef>
#include <functional>

// Upper bound on worker threads; beyond it a count is a mistake, not a machine.
constexpr int max_threads = 1024;

// The CPUs this process may run on: its affinity mask, lowered to the control group's CPU
// quota where one is set. At least 1.
int available_cpus();

// Splits [0, count) into chunk_count(threads, count) contiguous ranges in index order and calls
// body(chunk, begin, end) once for each, on up to threads threads at once (threads >= 1). Returns
// when every call has returned. body must be safe to run concurrently on different ranges.
std::size_t chunk_count(int threads, std::size_t count);
void parallel_for(
    int threads, std::size_t count,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body);
