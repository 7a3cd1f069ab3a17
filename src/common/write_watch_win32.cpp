#include <utility>

#include "common/write_watch.h"

namespace qel {

// Windows reports a file's new size or write time only once the system's
// cache is flushed, so its notifications cannot prove that nothing was
// written: no watch is set up, and every question is answered "may have".
WriteWatch::WriteWatch(const std::filesystem::path&, std::vector<std::string> names)
    : handle_(kNoWatch), names_(std::move(names)) {}

void WriteWatch::close() noexcept {
  handle_ = kNoWatch;
}

bool WriteWatch::written_since_last() {
  return true;
}

}  // namespace qel
