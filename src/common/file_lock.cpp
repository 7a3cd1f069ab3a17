/*
 * Implements waiting for the lock and owning it on top of the per-platform open_file, try_lock and
 * close_file. acquire repeats a non-blocking attempt until it succeeds, fails or runs out of time.
 */
#include "common/file_lock.h"

#include <algorithm>
#include <thread>

namespace qel {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path,
                                                       std::chrono::milliseconds limit) {
  const auto handle = open_file(path);
  if (!handle) return std::unexpected(handle.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    const auto locked = try_lock(*handle);
    if (locked && *locked) return FileLock(*handle);
    // The deadline is checked only after an attempt, so a zero limit still tries once. No FileLock
    // owns the handle yet, so it is closed here.
    if (!locked || std::chrono::steady_clock::now() >= deadline) {
      close_file(*handle);
      return std::unexpected(locked ? std::string("timed out waiting for the lock")
                                    : locked.error());
    }
    // Holders keep the lock for one small file rewrite, so a short, growing
    // pause finds it free soon without spinning.
    std::this_thread::sleep_for(pause);
    // Pauses run 200, 400, 800, 1600, 3200, then 5000 microseconds.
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
  close_file(handle_);
  handle_ = kNone;
}

}  // namespace qel
