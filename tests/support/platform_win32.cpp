#include <windows.h>

#include "common/winapi.h"
#include "support/test_support.h"

namespace qel::test {

bool on_windows() {
  return true;
}

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void set_env_not_unicode(const std::string& name) {
  const wchar_t lone_surrogate[] = {L'x', static_cast<wchar_t>(0xD800), L'\0'};
  ::SetEnvironmentVariableW(win::widen(name).c_str(), lone_surrogate);
}

fs::path not_unicode_name(const std::string& tail) {
  std::wstring name = {L'x', static_cast<wchar_t>(0xD800)};
  return fs::path(name + win::widen(tail));
}

// Windows has no named pipe that a child opens by path for plain writes in
// the way the tests need; made() stays false and the callers skip.
UnreadPipe::UnreadPipe(fs::path path) : path_(std::move(path)) {}
UnreadPipe::~UnreadPipe() = default;
std::string UnreadPipe::read_all() {
  return {};
}

}  // namespace qel::test
