#pragma once

// What the PGM and PFM parsers share: an input stream that closes itself, the white space of
// the netpbm headers, and a stream over bytes held in memory. Internal to this library.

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

inline bool is_header_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A read-only stream over size bytes at data; empty when the stream cannot be made. Zero bytes
// are a valid, empty input.
inline input_file open_bytes(const void* data, std::size_t size) {
  // fmemopen refuses a null buffer, which an empty input may come with; it reads nothing anyway.
  static char none = 0;
  void* buffer = size == 0 ? &none : const_cast<void*>(data);
  return input_file(fmemopen(buffer, size, "rb"));
}
