#pragma once

// The inputs the netpbm readers read from: a file opened for binary reading, or bytes in memory,
// as a stdio stream that the header's lexer reads front to back; and, for a reader that splits a
// raster over threads, whether the file is a regular one, whose pieces can then be read by offset
// (pread) without moving the stream, each thread into its own place.
//
// Nothing here keeps state; calls on different inputs may run on any threads at once, and
// pread_full may run on several threads at once on one input.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>

struct input_closer {
  void operator()(std::FILE* f) const {
    // Input only: nothing written can be lost by a failing close.
    static_cast<void>(std::fclose(f));
  }
};
using input_file = std::unique_ptr<std::FILE, input_closer>;

// The file at path opened for binary reading; empty, with *error the errno, when it cannot be.
input_file open_input(const char* path, int* error);

// A read-only stream over size bytes at data, which must outlive it and is never written;
// empty when the stream cannot be made. Zero bytes are a valid, empty input.
input_file open_bytes(const void* data, std::size_t size);

// Whether f is a regular file: one whose bytes can be read by offset, and read again.
bool is_regular_file(std::FILE* f);

// Reads size bytes of f's file at offset into dst by pread, retrying short reads and EINTR, until
// size bytes or the end of the file. Returns the bytes read; *error is the errno of a failed
// read (0 when none failed). The stream's own position and buffer are left as they are.
std::size_t pread_full(std::FILE* f, std::size_t offset, void* dst, std::size_t size, int* error);
