// Helpers shared by the Win32 backends (*_win32.cpp) only: UTF-8 and the
// wide (UTF-16) text of the Win32 calls, and the text of a Win32 error code.
// Pure functions, safe from any thread. Includes no OS headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::win {

// Ill-formed UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow_lossy(std::wstring_view wide);
// Nothing when `wide` is not valid UTF-16.
std::optional<std::string> narrow(std::wstring_view wide);

// The system's message for a Win32 error code, then " (os error N)".
std::string error_text(unsigned long code);
// error_text(GetLastError()).
std::string last_error_text();

}  // namespace qel::win
