// Alarms ("timed pulses"): the per-agent alarm file and the firing of due
// alarms into the agent's own spool.
//
// The alarm file is pulses/<id>.json, a JSON array of {"epoch", "message"
// [, "purpose"]} objects indented by two spaces. Any process may add alarms;
// the agent's poll loop loads the file when its modification time changes,
// fires what is due and writes back what is left. Every write replaces the
// file through a temporary file and a rename, so readers (and writers that
// know nothing of the rules below) only ever see whole files.
//
// No alarm is lost between cooperating writers. Each read-modify-write runs
// under an OS lock on "<file>.lock" beside the alarm file, so two add_alarm
// calls cannot rebuild the file from the same old content, nor share the
// temporary file. The poll loop's write after a fire does not write its
// in-memory copy back (that copy may predate an add); it re-reads the file
// under the lock and removes only the entries it fired
// (save_alarms_after_fire). The lock wait is bounded: after kLockWait a
// writer goes on unlocked rather than stall the poll loop behind a stuck
// holder; a dead holder's lock is released by the OS at once. Each locked
// write also leaves a modification time later than the one it replaced, so a
// poll loop that compares times by equality never misses a write that landed
// within the file system's clock tick.
//
// All functions may be called from any thread; firing is meant for the poll
// loop's thread. Failures of file writes are silent (write_alarm alone
// reports them, to its caller); spool failures are logged to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"

namespace qel {

struct AlarmEntry {
  std::int64_t epoch = 0;  // due second, Unix time; negative is legal
  std::string message;
  friend bool operator==(const AlarmEntry&, const AlarmEntry&) = default;
};

// The alarm file's entries in file order and its modification time, read
// before the content so that a replacement after the read shows as a change.
struct LoadedAlarms {
  std::vector<AlarmEntry> entries;
  std::optional<FileTime> mtime;
};

// How long a writer waits for the alarm file's lock before it goes on alone.
inline constexpr std::chrono::milliseconds kLockWait{2000};

// Wall clock in whole seconds since the Unix epoch; fatal before 1970.
std::int64_t now_secs();

// Appends {"epoch", "message", "purpose" = message} to the target's alarm
// file, keeping every element already there as it is (unreadable content is
// replaced), and says why when the file could not be written: the failed
// write or rename, with its path. A failure leaves the file as it was.
// Raises FatalError for an invalid id or an uncreatable pulses folder.
std::expected<void, std::string> write_alarm(std::string_view target, std::int64_t epoch,
                                             std::string_view message);

// write_alarm for callers with nobody to tell: a failed write is silent.
// Raises FatalError for an invalid id or an uncreatable pulses folder.
void add_alarm(std::string_view target, std::int64_t epoch, std::string_view message);

// Never fails: a missing, unreadable or malformed file gives no entries, and
// elements that are not {integer "epoch" within int64, string "message"}
// are skipped.
LoadedAlarms load_alarms(const std::filesystem::path& path);

// Writes exactly `entries` ("epoch" and "message" only; "[]" when empty).
void save_alarms(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

// Writes "TIMED PULSE (target=<epoch time>; fired=<now>): <message>" into
// the target's own spool. Never retried; the outcome is only logged. A
// FatalError inside the spool write is caught (FIRE-PANIC); one raised while
// obtaining the kestery folder ends the calling thread.
void fire_alarm(const AlarmEntry& entry, std::string_view target);

struct FireResult {
  std::vector<AlarmEntry> kept;  // not yet due, in input order
  std::size_t fired_count = 0;
  std::vector<AlarmEntry> fired;  // fired, in input order
};

// Fires every entry with epoch <= now_secs() in array order.
FireResult fire_due(const std::vector<AlarmEntry>& entries, std::string_view target);

// The poll loop's write after fire_due fired something (its start-up scan
// and drain_due_into_cache both use it in place of save_alarms): under the lock,
// re-reads the file, removes one occurrence of each fired entry (same epoch
// and message) and writes back the rest, which includes alarms added since
// the loop last loaded. When the file is missing or unreadable there is
// nothing better to go on and `fire.kept` is written, as save_alarms would.
// Returns what the file now holds and its modification time, read under the
// lock: the loop takes both as its cache and last-seen time, so a later
// writer's change still shows. A failed write leaves the file as it was.
LoadedAlarms save_alarms_after_fire(const std::filesystem::path& path, const FireResult& fire);

struct DrainOutcome {
  std::size_t fired = 0;
  std::optional<FileTime> saved_mtime;  // when fired > 0: the file's time after the save
};

// The poll loop's drain: fires what is due in `cache`; when anything fired,
// saves with save_alarms_after_fire and replaces `cache` by the result (which
// may hold alarms added meanwhile, due ones included: the next drain fires
// them). The caller should take `saved_mtime` as its last-seen time rather
// than stat the file again, which could pick up a later add unseen.
DrainOutcome drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                                  const std::filesystem::path& path);

// The poll loop's watch on one agent's alarm file: the entries it last saw
// there and the file's modification time then. The loop reloads only when
// that time changes, and takes the time of its own rewrite after a fire as
// seen, so it never reloads what it wrote itself; the time is the one read
// under the alarm lock, so a writer that follows at once still shows.
class AlarmWatch {
 public:
  // The listener's start-up scan of the alarm file of agent `target` at
  // `path`: loads it, fires what is already due and keeps what is left.
  static AlarmWatch start(std::filesystem::path path, std::string target);

  // The first look of every tick: reloads the file when its modification
  // time is not the one last seen.
  void refresh();

  // Fires what is due (drain_due_into_cache) and takes the rewrite as seen.
  void drain();

  // What the file held when last loaded or rewritten by the loop.
  const std::vector<AlarmEntry>& entries() const { return cache_; }

  // Whether the file still has the modification time last seen: no write
  // since then is waiting to be loaded.
  bool up_to_date() const;

 private:
  AlarmWatch(std::filesystem::path path, std::string target);

  std::filesystem::path path_;
  std::string target_;
  std::vector<AlarmEntry> cache_;
  std::optional<FileTime> last_mtime_;
};

// The smallest epoch later than now_secs(), if any.
std::optional<std::int64_t> next_alarm_epoch(const std::vector<AlarmEntry>& entries);

// Whether any entry's second has begun (epoch <= now_secs()): the next drain
// fires it, so nothing should be waited for first.
bool any_alarm_due(const std::vector<AlarmEntry>& entries);

}  // namespace qel
