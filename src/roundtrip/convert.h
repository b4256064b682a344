#pragma once

// The wrapping conversion of a float to a sample: truncation toward zero to a 64-bit integer,
// of which the low 8 bits (16 for a two-byte sample) are kept, two's complement, with no
// clamping: -1 gives 255 (65535), 256 gives 0 (65536 gives 0). A value no 64-bit integer holds,
// or NaN, gives 0, the sample of the x86 conversion's out-of-range result.
//
// Pure, allocation-free and safe from any thread. Inline, so that the loops that convert whole
// planes vectorise.

#include <cmath>
#include <cstdint>

inline std::uint8_t wrap_to_byte(float v) {
  // A float of magnitude 2^31 or more is a multiple of 256 (its unit in the last place is at
  // least 2^8), so its low 8 bits are 0, as they are for values beyond 2^63 and NaN; below that,
  // truncating to 32 bits keeps the same low bits as truncating to 64. Without a branch, the
  // conversion loop vectorises.
  const bool small = std::fabs(v) < 0x1p31f;
  const auto t = static_cast<std::int32_t>(small ? v : 0.0f);
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(t));
}

inline std::uint16_t wrap_to_sample16(float v) {
  if (!(v >= -0x1p63f && v < 0x1p63f)) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
