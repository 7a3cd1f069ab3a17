#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/file_lock.h"

namespace qel {

namespace {

// flock(), not fcntl() record locks: those belong to the process, so two
// threads of one process would both "hold" them.
bool try_lock(int fd, int& err) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) {
      err = errno;
      return false;
    }
  }
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path,
                                                       std::chrono::milliseconds limit) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int err = 0;
    if (try_lock(fd, err)) return FileLock(fd);
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::unexpected(err == EWOULDBLOCK ? std::string("timed out waiting for the lock")
                                                : std::string(std::strerror(err)));
    }
    // Holders keep the lock for one small file rewrite, so a short, growing
    // pause finds it free soon without spinning.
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
  // Closing the only descriptor of the open file drops the flock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace qel
