/*
 * Text conversion goes through the shared UTF-8 and UTF-16 converters, which see wchar_t buffers
 * as char16_t. Error texts come from FormatMessageW and pass through narrow_lossy, so a malformed
 * message is patched, not refused.
 */
#include <windows.h>

#include "common/text.h"
#include "common/winapi.h"

namespace qel::win {

// The casts below reread wchar_t text in place as char16_t, which needs equal sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring widen(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow_lossy(std::wstring_view wide) {
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::optional<std::string> narrow(std::wstring_view wide) {
  bool valid = true;
  std::string s = utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()), &valid);
  if (!valid) return std::nullopt;
  return s;
}

std::string error_text(unsigned long code) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text and store its address through the cast
  // &buf; LocalFree must release it.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  // "Access is denied.\r\n" for code 5 ends up as "Access is denied (os error 5)".
  while (!msg.empty() &&
         (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' ' || msg.back() == L'.')) {
    msg.pop_back();
  }
  std::string text = msg.empty() ? "Windows error" : narrow_lossy(msg);
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
  return error_text(::GetLastError());
}

unsigned long create_process_retrying(const std::function<unsigned long()>& create,
                                      const std::function<void(unsigned long)>& pause) {
  for (int attempt = 1;; ++attempt) {
    const unsigned long err = create();
    if (err != ERROR_INTERNAL_ERROR || attempt == kCreateProcessTries) return err;
    // The pauses are 100, 200, 300 and 400 ms; a fifth failure has already returned above.
    const auto ms = static_cast<unsigned long>(100 * attempt);
    if (pause) {
      pause(ms);
    } else {
      ::Sleep(ms);
    }
  }
}

}  // namespace qel::win
