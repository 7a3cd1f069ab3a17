// An exclusive advisory lock on a lock file, for writers that rebuild a
// shared file by read-modify-write and must not overwrite each other.
//
// The lock belongs to the open file (flock on POSIX, LockFileEx on Windows),
// so two threads of one process exclude each other like two processes do,
// and the OS drops it when the holder dies: a crashed holder never wedges
// anyone. The lock file itself is left in place; deleting it would let two
// writers lock two different files of the same name. Only cooperating
// writers are held off; a writer that ignores the lock file is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qel {

class FileLock {
 public:
  // Waits up to `limit` for the lock on `path`, creating the file when
  // missing. The error text says why there is no lock (the OS error, or the
  // wait running out); callers that must not block go on without it.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path,
                                                      std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock and closes the file

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  // The system calls, one set per platform (file_lock_posix.cpp,
  // file_lock_win32.cpp). open_file creates the file when missing;
  // try_lock never waits: true when the lock is now held, false when
  // another holds it, an error for any other failure; close_file drops a
  // lock the handle holds and closes it.
  static std::expected<std::intptr_t, std::string> open_file(const std::filesystem::path& path);
  static std::expected<bool, std::string> try_lock(std::intptr_t handle);
  static void close_file(std::intptr_t handle);

  std::intptr_t handle_;  // a file descriptor or a HANDLE
};

}  // namespace qel
