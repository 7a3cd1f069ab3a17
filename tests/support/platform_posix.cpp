#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "support/test_support.h"

namespace qel::test {

bool on_windows() {
  return false;
}
bool under_wine() {
  return false;
}

void set_env_not_unicode(const std::string& name) {
  ::setenv(name.c_str(), "\xff\xfe", 1);
}

fs::path not_unicode_name(const std::string& tail) {
  return fs::path("\xff\xfe" + tail);
}

UnreadPipe::UnreadPipe(fs::path path) : path_(std::move(path)) {
  // Opened for reading without waiting for a writer; the child's open for
  // writing then finds this reader and does not wait either. Not inherited:
  // a child holding the reading end itself would never see it closed.
  if (::mkfifo(path_.c_str(), 0600) == 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
}

UnreadPipe::~UnreadPipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UnreadPipe::read_all() {
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace qel::test
