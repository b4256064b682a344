#pragma once

// Bounded decimal reading, the one place where digits become a number: header fields, raster
// samples, option values and the kernel's files all go through it. Every function is pure,
// allocates nothing and is safe from any thread. The bound is checked digit by digit, so a run
// of digits of any length overruns nothing.

#include <cstdint>
#include <optional>
#include <string_view>

constexpr bool is_decimal_digit(int c) { return c >= '0' && c <= '9'; }

// *value * 10 + digit, unless that would exceed most: then false and *value as it was.
constexpr bool append_digit(std::uint64_t* value, int digit, std::uint64_t most) {
  const auto d = static_cast<std::uint64_t>(digit);
  if (d > most || *value > (most - d) / 10) return false;
  *value = *value * 10 + d;
  return true;
}

// Decimal digits alone (no sign, no white space) whose value is at most most; nullopt for an
// empty text, any other character, or a larger value.
constexpr std::optional<std::uint64_t> parse_decimal(std::string_view digits,
                                                     std::uint64_t most = UINT64_MAX) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!is_decimal_digit(c) || !append_digit(&value, c - '0', most)) return std::nullopt;
  }
  return value;
}
