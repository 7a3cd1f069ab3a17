#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/write_watch.h"

namespace qel {

namespace {

// What changes a file's content or its presence under its name. A rename
// counts as much as a write: a file replaced by a rename is another file.
constexpr std::uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The watch on the folder itself is gone (folder removed, moved away, its
// file system unmounted): nothing more will be reported.
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

WriteWatch::WriteWatch(const std::filesystem::path& folder, std::vector<std::string> names)
    : handle_(kNoWatch), names_(std::move(names)) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  if (::inotify_add_watch(fd, folder.c_str(), kEvents) < 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
}

void WriteWatch::close() noexcept {
  if (handle_ != kNoWatch) ::close(static_cast<int>(handle_));
  handle_ = kNoWatch;
}

bool WriteWatch::written_since_last() {
  if (handle_ == kNoWatch) return true;
  bool written = false;
  bool gone = false;
  // Aligned as the kernel's records are; each holds at least one event.
  alignas(inotify_event) std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      gone = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + at, sizeof ev);
      if (ev.mask & IN_Q_OVERFLOW) written = true;
      if (ev.mask & kWatchGone) gone = true;
      if (ev.len > 0) {
        const char* name = buf.data() + at + sizeof ev;
        const std::string_view file(name, ::strnlen(name, ev.len));
        if (std::ranges::find(names_, file) != names_.end()) written = true;
      }
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
  // A watch that stopped reporting can no longer tell: from now on, "may
  // have" every time.
  if (gone) close();
  return written || gone;
}

}  // namespace qel
