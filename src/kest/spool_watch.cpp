#include "kest/spool_watch.h"

namespace qel {

namespace {

// Whether a stamp's time lies within the settle window before the wall
// clock, or ahead of it (a clock set back since the write).
bool written_lately(const std::optional<FileStamp>& f, std::int64_t wall_now_ms) {
  if (!f) return false;
  const std::int64_t written_ms = f->mtime.ns / 1'000'000;
  return wall_now_ms - written_ms < kSpoolSettle.count();
}

}  // namespace

SpoolWatch::SpoolWatch(const std::filesystem::path& spool_db) : db_(spool_db), wal_(spool_db) {
  wal_ += "-wal";
}

SpoolFiles SpoolWatch::files() const {
  return SpoolFiles{file_stamp(db_), file_stamp(wal_)};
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
