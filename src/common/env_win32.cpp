// The wide-character environment of the process. The C runtime keeps a copy
// of its own that SetEnvironmentVariableW does not update (and the other way
// round), so every read and write goes through the Win32 calls: they are also
// what CreateProcessW hands to a child.
#include <windows.h>

#include "common/env.h"
#include "common/winapi.h"

namespace qel {

namespace {

bool usable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<EnvValue> env_read(std::string_view name) {
  if (!usable_name(name)) return std::nullopt;
  const std::wstring key = win::widen(name);
  const auto lock = lock_environment();
  std::wstring buf(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(key.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Zero is both "unset" and "set to the empty text".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return EnvValue{std::string(), true};
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n, L'\0');  // n includes the terminating NUL here
  }
  if (auto text = win::narrow(buf)) return EnvValue{std::move(*text), true};
  return EnvValue{win::narrow_lossy(buf), false};
}

bool env_set(std::string_view name, std::string_view value) {
  if (!usable_name(name) || value.find('\0') != std::string_view::npos) return false;
  const std::wstring key = win::widen(name), val = win::widen(value);
  const auto lock = lock_environment();
  return ::SetEnvironmentVariableW(key.c_str(), val.c_str()) != 0;
}

bool env_unset(std::string_view name) {
  if (!usable_name(name)) return false;
  const std::wstring key = win::widen(name);
  const auto lock = lock_environment();
  if (::SetEnvironmentVariableW(key.c_str(), nullptr) != 0) return true;
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

EnvList env_list() {
  EnvList out;
  const auto lock = lock_environment();
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    // Entries such as "=C:=C:\work" are the per-drive current directories,
    // not variables.
    const auto eq = entry.find(L'=', 1);
    if (entry.front() == L'=' || eq == std::wstring_view::npos) continue;
    out.emplace_back(win::narrow_lossy(entry.substr(0, eq)),
                     win::narrow_lossy(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace qel
