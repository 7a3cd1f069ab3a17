// Helpers shared by the Win32 backends (*_win32.cpp) only: UTF-8 and the
// wide (UTF-16) text of the Win32 calls, the text of a Win32 error code, and
// the retry of a process start. All are safe from any thread; only the retry
// waits. Includes no OS headers.
#pragma once

#include <functional>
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

// How often a process start is tried when it fails with error 1359
// (ERROR_INTERNAL_ERROR), and the pause before try n + 1: n × 100 ms.
inline constexpr int kCreateProcessTries = 5;

// Calls `create` (one CreateProcessW call; it returns 0 on success, else the
// error code) until it succeeds, fails with any other error, or has failed
// kCreateProcessTries times with error 1359; returns its last result. Wine
// gives 1359 when the new process died while Wine was still setting it up,
// before any of the program ran (seen under load), so starting it again
// cannot run the program twice. `pause` waits the given milliseconds; an
// empty one sleeps.
unsigned long create_process_retrying(const std::function<unsigned long()>& create,
                                      const std::function<void(unsigned long)>& pause = {});

}  // namespace qel::win
