#include "common/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace qel {

namespace {

// The sequence that starts at the non-ASCII byte s[i]: its length when well
// formed; else the length of its ill-formed prefix (1..3), or `truncated`
// when the input ends inside a sequence that was well formed so far.
struct Sequence {
  std::size_t len = 0;
  bool ok = false;
  bool truncated = false;
};

Sequence check_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false, false};
  }
  return {len, true, false};
}

// Length of the well-formed sequence starting at s[i], or 0 if ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  const Sequence seq = check_sequence(s, i);
  return seq.ok ? seq.len : 0;
}

// Position of the first byte that does not start a well-formed sequence, or
// npos. Runs of ASCII are skipped eight bytes at a time: texts are mostly
// ASCII and frames can be 16 MiB long.
std::size_t scan_utf8(std::string_view s, Sequence* fault) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t word = 0;
    if (s.size() - i >= sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = check_sequence(s, i);
    if (!seq.ok) {
      if (fault != nullptr) *fault = seq;
      return i;
    }
    i += seq.len;
  }
  return std::string_view::npos;
}

// The code point of the well-formed sequence at s[i] and its length, or
// length 0 when the bytes there are ill-formed.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const std::size_t n = sequence_length(s, i);
  if (n == 0) return {0, 0};
  char32_t cp = static_cast<unsigned char>(s[i]);
  if (n > 1) cp &= (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return {cp, n};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = code_point_at(s, 0);
    if (len == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  s = trim_unicode_space_start(s);
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto [cp, len] = code_point_at(s, start);
    if (len != s.size() - start || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::size_t first_invalid_utf8(std::string_view s) {
  return scan_utf8(s, nullptr);
}

std::optional<std::string> utf8_fault(std::string_view s) {
  Sequence seq;
  const std::size_t i = scan_utf8(s, &seq);
  if (i == std::string_view::npos) return std::nullopt;
  if (seq.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  return "invalid utf-8 sequence of " + std::to_string(seq.len) + " bytes from index " +
         std::to_string(i);
}

bool is_valid_utf8(std::string_view s) {
  return first_invalid_utf8(s) == std::string_view::npos;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = code_point_at(s, i);
    if (n == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s, bool* valid) {
  if (valid != nullptr) *valid = true;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (valid != nullptr) *valid = false;
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace qel
