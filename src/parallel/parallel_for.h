#pragma once

// Splitting work over threads so that the result never depends on how many there are: the
// ranges are fixed by the counts alone, and each index gets the same arithmetic whichever
// thread takes it. No function here keeps state; each may be called from any thread.

#include <cstddef>
#include <functional>

// Upper bound on worker threads; beyond it a count is a mistake, not a machine.
constexpr int max_threads = 1024;

// How many ranges parallel_for splits count indices into for threads: min(threads, count),
// with threads outside [1, max_threads] taken as the nearest bound; 0 for no indices. Callers
// size per-chunk scratch by it.
std::size_t chunk_count(int threads, std::size_t count);

// Where chunk c of chunk_count(threads, count) begins: the begin parallel_for gives that chunk
// (and chunk c + 1's begin is its end). For a caller that follows the chunks from outside, as
// a sum that runs behind the workers in index order does. c may be the chunk count (then count).
std::size_t chunk_start(int threads, std::size_t count, std::size_t c);

// Address space that parallel_for maps for its threads beyond the caller's: a stack and a guard
// for each of up to threads - 1 std::threads (threads clamped as in chunk_count), of the sizes
// the process's default thread attributes give (8 MiB and 4 KiB where they read as 0 or cannot
// be read). Address-space limits count it even though little of it is ever touched.
std::size_t worker_address_space_bytes(int threads);

// Splits [0, count) into chunk_count(threads, count) contiguous ranges in index order, their
// sizes differing by at most one, and calls body(chunk, begin, end) once for each: chunk 0 on the
// calling thread, every other on a std::thread of its own, started and joined within the call; a
// single chunk starts no thread. Where no more threads can be started, the caller runs the
// remaining chunks itself: the same ranges, the same results. Returns when every call has
// returned; if some threw, rethrows the exception of the lowest such chunk. body must be safe to
// run concurrently on different ranges. Beyond the threads themselves it allocates two vectors
// of at most chunk_count entries (thread handles, exception slots), before any call of body.
void parallel_for(
    int threads, std::size_t count,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body);

// Work handed out as it is asked for: [0, count) cut into pieces of piece indices in index order
// (the last shorter; piece 0 is taken as 1), and body(worker, begin, end) called once for each
// piece by one of chunk_count(threads, pieces) workers, each taking the next piece not yet taken
// when it finishes the last. On a machine shared with other work a worker that is kept waiting
// takes fewer pieces instead of holding up the rest. The pieces are fixed by count and piece
// alone and worker w's calls run one after another on one thread, so scratch indexed by worker
// is the worker's own; which worker takes a piece must not change its arithmetic. Worker 0 is
// the calling thread; where no more threads can be started, the workers that run take every
// piece. Once a call throws, no further piece is begun, and after every worker has stopped the
// exception of the lowest such piece is rethrown. Allocates as parallel_for does.
void parallel_pieces(
    int threads, std::size_t count, std::size_t piece,
    const std::function<void(std::size_t worker, std::size_t begin, std::size_t end)>& body);
