#include <windows.h>

#include <algorithm>
#include <thread>

#include "common/file_lock.h"
#include "common/winapi.h"

namespace qel {

namespace {

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// The whole file's range; LockFileEx locks belong to the handle, so two
// threads with handles of their own exclude each other.
bool try_lock(HANDLE h, DWORD& err) {
  OVERLAPPED at{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &at)) {
    return true;
  }
  err = ::GetLastError();
  return false;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path,
                                                       std::chrono::milliseconds limit) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error_text());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    DWORD err = 0;
    if (try_lock(h, err)) return FileLock(reinterpret_cast<std::intptr_t>(h));
    if (err != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      ::CloseHandle(h);
      return std::unexpected(err == ERROR_LOCK_VIOLATION
                                 ? std::string("timed out waiting for the lock")
                                 : win::error_text(err));
    }
    // Holders keep the lock for one small file rewrite.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (handle_ == kNone) return;
  // Unlock before closing: Windows drops the lock of a closed handle only
  // "eventually", and a waiter would see it held meanwhile.
  OVERLAPPED at{};
  ::UnlockFileEx(as_handle(handle_), 0, MAXDWORD, MAXDWORD, &at);
  ::CloseHandle(as_handle(handle_));
  handle_ = kNone;
}

}  // namespace qel
