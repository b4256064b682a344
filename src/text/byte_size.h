#pragma once

// A size in bytes as people write one on a command line: decimal digits (text/decimal.h), then
// at most one suffix letter, K, M, G or T in either case, each a power of 1024 ("64M" is
// 67108864). Pure, allocates nothing, safe from any thread; the digits and the suffix's product
// are both bounded, so no text of any length overflows.

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/decimal.h"

// The power of 1024 a suffix letter stands for: K 1, M 2, G 3, T 4 (either case); 0 for any
// other character.
constexpr int byte_size_exponent(char suffix) {
  switch (suffix) {
    case 'K':
    case 'k':
      return 1;
    case 'M':
    case 'm':
      return 2;
    case 'G':
    case 'g':
      return 3;
    case 'T':
    case 't':
      return 4;
    default:
      return 0;
  }
}

// The bytes text names, at least 1 and at most most; nullopt for an empty text, no digits, a
// sign, white space, a fraction, more than one suffix letter or an unknown one, zero, or a value
// above most.
constexpr std::optional<std::uint64_t> parse_byte_size(std::string_view text,
                                                       std::uint64_t most = UINT64_MAX) {
  int exponent = 0;
  if (!text.empty() && !is_decimal_digit(text.back())) {
    exponent = byte_size_exponent(text.back());
    if (exponent == 0) return std::nullopt;
    text.remove_suffix(1);
  }
  std::uint64_t unit = 1;
  for (int i = 0; i < exponent; ++i) unit *= 1024;
  // The digits' own bound keeps digits x unit within most.
  const std::optional<std::uint64_t> count = parse_decimal(text, most / unit);
  if (!count || *count == 0) return std::nullopt;
  return *count * unit;
}
