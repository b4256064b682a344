#pragma once

// Splitting work over threads so that the result never depends on how many there are: the
// ranges are fixed by the count alone, and each index gets the same arithmetic whichever
// thread takes it.

#include <cstddef>
#include <functional>

// Upper bound on worker threads; beyond it a count is a mistake, not a machine.
constexpr int max_threads = 1024;

// Splits [0, count) into chunk_count(threads, count) = min(threads, count) contiguous ranges in
// index order, their sizes differing by at most one, and calls body(chunk, begin, end) once for
// each: chunk 0 on the calling thread, every other on a std::thread of its own. A count of
// threads outside [1, max_threads] is taken as the nearest bound. Returns when every call has
// returned; if some threw, rethrows the exception of the lowest such chunk. Where no more threads
// can be started, the caller runs the remaining chunks itself. body must be safe to run
// concurrently on different ranges.
std::size_t chunk_count(int threads, std::size_t count);

// Address space that parallel_for maps for its threads beyond the caller's: a stack and a guard
// page for each of up to threads - 1 std::threads. Address-space limits count it even though
// little of it is ever touched.
std::size_t worker_address_space_bytes(int threads);
void parallel_for(
    int threads, std::size_t count,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body);
