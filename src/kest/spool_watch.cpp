#include "kest/spool_watch.h"

namespace qel {

namespace {

std::filesystem::path wal_of(const std::filesystem::path& db) {
  std::filesystem::path wal = db;
  wal += "-wal";
  return wal;
}

// Whether a stamp's time lies within the settle window before the wall
// clock, or ahead of it (a clock set back since the write).
bool written_lately(const std::optional<FileStamp>& f, std::int64_t wall_now_ms) {
  if (!f) return false;
  const std::int64_t written_ms = f->mtime.ns / 1'000'000;
  return wall_now_ms - written_ms < kSpoolSettle.count();
}

}  // namespace

SpoolFiles spool_files(const std::filesystem::path& spool_db) {
  return SpoolFiles{file_stamp(spool_db), file_stamp(wal_of(spool_db))};
}

bool SpoolWatch::needs_look(const SpoolFiles& files, std::int64_t wall_now_ms,
                            Clock::time_point now) const {
  if (!last_ || files != last_->files) return true;
  if (written_lately(files.db, wall_now_ms) || written_lately(files.wal, wall_now_ms)) return true;
  return now - last_->at >= kSpoolRecheck;
}

void SpoolWatch::looked(const SpoolFiles& files, Clock::time_point at) {
  last_ = Look{files, at};
}

}  // namespace qel
