// Small text helpers shared by every module: UTF-8 validation, lossy
// conversion and white-space trimming. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Returns the position of the first invalid byte, or npos when valid.
std::size_t first_invalid_utf8(std::string_view s);

// The decoder's description of the first fault ("invalid utf-8 sequence of
// 1 bytes from index 0", "incomplete utf-8 byte sequence from index 3"), or
// nothing when `s` is valid.
std::optional<std::string> utf8_fault(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// UTF-8 to UTF-16; each ill-formed UTF-8 sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD and, when `valid`
// is given, clears it.
std::string utf16_to_utf8(std::u16string_view s, bool* valid = nullptr);

// `s` without the Unicode white space (White_Space property) at its start,
// or at both ends. Ill-formed bytes are not white space and stop the trim.
std::string_view trim_unicode_space_start(std::string_view s);
std::string_view trim_unicode_space(std::string_view s);

// The path named by UTF-8 text `s` (converted from UTF-8 on every platform).
std::filesystem::path path_from_utf8(std::string_view s);

}  // namespace qel
