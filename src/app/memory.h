#pragma once

#include <cstddef>

// The machine's physical memory in bytes, or SIZE_MAX when it cannot be told.
std::size_t physical_memory_bytes();

// The bytes this process may still allocate: the smallest of the limits that can be read.
// A limit that cannot be read is left out; SIZE_MAX when none can.
std::size_t usable_memory_bytes();
