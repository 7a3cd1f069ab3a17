// Whether any of a few files in one folder may have been written since the
// last time it was asked, told by the system's change notifications where
// they are exact: every write, creation, removal and rename of a watched
// file is reported (Linux's inotify). Where they are not (Windows reports a
// file's new size or time only once its cache is flushed), the answer is
// always "may have", and the caller looks at the files every time, as it
// would without a watch.
//
// Writes through a memory mapping are not reported: a watch suits files that
// are written with write calls only, as SQLite writes a database and its WAL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qel {

class WriteWatch {
 public:
  // Watches the files named `names` in `folder`. A watch that cannot be set
  // up answers "may have" to every question.
  WriteWatch(const std::filesystem::path& folder, std::vector<std::string> names);
  WriteWatch(WriteWatch&& other) noexcept;
  WriteWatch& operator=(WriteWatch&& other) noexcept;
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  ~WriteWatch();

  // Takes in every notification so far and tells whether a watched file may
  // have been written (created, removed, renamed) since the last call or the
  // start: true too when notifications were lost, when the folder itself went
  // or moved, and always where the system cannot tell. A write that ends
  // after this call starts is reported by the next call.
  bool written_since_last();

 private:
  static constexpr std::intptr_t kNoWatch = -1;
  void close() noexcept;
  std::intptr_t handle_;  // the system's handle of the watch, or kNoWatch
  std::vector<std::string> names_;
};

}  // namespace qel
