// Strict UTF-8 written out from the Unicode table of well-formed byte
// sequences, independent of the product's own decoder: the oracle that the
// frame reader's checks are compared against.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::test {

// The index of the first byte that does not start a well-formed sequence
// (no overlongs, no surrogates, nothing above U+10FFFF), or npos.
inline std::size_t reference_first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 <= 0x7F) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
      len = 3;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = 4;
    } else {
      return i;
    }
    if (s.size() - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

inline bool reference_utf8_valid(std::string_view s) {
  return reference_first_invalid_utf8(s) == std::string_view::npos;
}

}  // namespace qel::test
