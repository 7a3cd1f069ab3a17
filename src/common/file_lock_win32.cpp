#include <windows.h>

#include "common/file_lock.h"
#include "common/winapi.h"

namespace qel {

namespace {

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

std::expected<std::intptr_t, std::string> FileLock::open_file(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error_text());
  return reinterpret_cast<std::intptr_t>(h);
}

// The whole file's range; LockFileEx locks belong to the handle, so two
// threads with handles of their own exclude each other.
std::expected<bool, std::string> FileLock::try_lock(std::intptr_t handle) {
  OVERLAPPED at{};
  if (::LockFileEx(as_handle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &at)) {
    return true;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION) return false;
  return std::unexpected(win::error_text(err));
}

// Unlock before closing: Windows drops the lock of a closed handle only
// "eventually", and a waiter would see it held meanwhile. A handle that
// holds no lock only fails the unlock.
void FileLock::close_file(std::intptr_t handle) {
  OVERLAPPED at{};
  ::UnlockFileEx(as_handle(handle), 0, MAXDWORD, MAXDWORD, &at);
  ::CloseHandle(as_handle(handle));
}

}  // namespace qel
