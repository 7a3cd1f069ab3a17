#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_lock.h"

namespace qel {

std::expected<std::intptr_t, std::string> FileLock::open_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

// flock(), not fcntl() record locks: those belong to the process, so two
// threads of one process would both "hold" them.
std::expected<bool, std::string> FileLock::try_lock(std::intptr_t handle) {
  for (;;) {
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

// Closing the only descriptor of the open file drops the flock.
void FileLock::close_file(std::intptr_t handle) {
  ::close(static_cast<int>(handle));
}

}  // namespace qel
