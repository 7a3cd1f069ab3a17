// Whether an idle tick needs to look into the agent's spool at all.
//
// An idle listener looks for ready messages on every tick, and nearly every
// look finds nothing. Opening the database is most of what an idle tick
// costs (under Wine several times everything else together), while a look at
// the spool's two files costs two stats. Every commit into the spool writes
// spool.db or its WAL, so when neither file changed since a look, the spool
// holds nothing that look did not already see, and the look is skipped.
//
// Two cases are still looked at on every tick, because "unchanged" cannot be
// told from the stamps alone:
// - a file written within kSpoolSettle of now: a file system keeps times at
//   its own resolution (about 15.6 ms on NTFS, 2 s on FAT), so a second write
//   soon after the one a look saw may leave the same stamp;
// - a look more than kSpoolRecheck ago: the stamps are evidence, not proof
//   (a clock set back, a tool that restores times), and a message must not
//   wait on them for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/os.h"

namespace qel {

inline constexpr std::chrono::milliseconds kSpoolSettle{3000};
inline constexpr std::chrono::milliseconds kSpoolRecheck{5000};

// The stamps of spool.db and spool.db-wal; a missing file has none.
struct SpoolFiles {
  std::optional<FileStamp> db;
  std::optional<FileStamp> wal;
  friend bool operator==(const SpoolFiles&, const SpoolFiles&) = default;
};

class SpoolWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the spool at `spool_db` and its WAL beside it.
  explicit SpoolWatch(const std::filesystem::path& spool_db);

  // The two files' stamps as they are now.
  SpoolFiles files() const;

  // Whether a look now could find what the last recorded look did not:
  // `files` as they are now, the wall clock now (Unix milliseconds, the same
  // clock file times come from) and the loop's monotonic now.
  bool needs_look(const SpoolFiles& files, std::int64_t wall_now_ms, Clock::time_point now) const;

  // Records a look that succeeded, with the files as they were read just
  // before it: whatever was committed after that read changes them again.
  void looked(const SpoolFiles& files, Clock::time_point at);

  // After a look that failed: the next tick looks again.
  void forget() { last_.reset(); }

 private:
  struct Look {
    SpoolFiles files;
    Clock::time_point at;
  };
  std::filesystem::path db_;
  std::filesystem::path wal_;
  std::optional<Look> last_;
};

}  // namespace qel
