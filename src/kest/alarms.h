// Alarms ("timed pulses"): the per-agent alarm file and the firing of due
// alarms into the agent's own spool.
//
// The alarm file is pulses/<id>.json, a JSON array of {"epoch", "message"
// [, "purpose"]} objects indented by two spaces. Any process may add alarms;
// the agent's poll loop loads the file when its modification time changes,
// fires what is due and writes back what is left. Every write replaces the
// file through a temporary file and a rename, so readers only ever see whole
// files.
//
// An alarm reported stored is fired exactly once:
// - No writer writes without the OS lock on "<file>.lock" beside the alarm
//   file, held for its whole read-modify-write, and each writes through a
//   temporary name of its own. A writer that cannot get the lock within its
//   wait writes nothing and says so (write_alarm's error), so no two writers
//   ever rebuild the file from the same old content. A dead holder's lock is
//   released by the OS at once.
// - Content is read under the lock: with every writer locked out and
//   renames atomic, content that cannot be parsed then is truly corrupt, and
//   only such content is given up (replaced), never a file another writer
//   is in the middle of rewriting.
// - The loop fires from the file, never from what it remembers of it: under
//   the lock it reads the file, stores the pulses of the entries due there
//   and writes the rest back (fire_from_file). An alarm another listener of
//   the agent has fired and removed, or a canceller has taken out, is not
//   there to fire, so two listeners of one agent never store two pulses for
//   one alarm. The loop's cache only tells it when to look. Holding the lock
//   across the spool write makes an adding writer wait for it; the writer's
//   wait (kLockWait) is longer than the spool's busy wait.
// - Every alarm due at one moment goes into the spool in one transaction,
//   and the alarm file is saved after it: at once, or (the poll loop) once
//   the pulses' events have gone out, since the save only prevents a repeat
//   and the mark below does that meanwhile. An alarm leaves the file only
//   once its pulse is stored; one whose pulse could not be stored stays and
//   is tried again at the next drain.
// - A pulse carries its alarm's target second and message. The fire leaves
//   a mark beside the spool (its last row id before the batch) from its
//   transaction until the save that removes the fired alarms. While a mark
//   is there, the fire first looks at the agent's own pulses after it of the
//   same target second, created no earlier than that second (waiting or
//   already delivered), and takes each as the sign of one alarm that already
//   fired, counted, so two identical alarms still give two pulses. A loop
//   killed between the spool commit and the file save, or one whose save
//   could not get the lock, therefore removes those alarms at its next
//   chance without firing them again. The one case this cannot tell apart:
//   while a mark is left (from that kill or failed save until the next save
//   after a fire), an alarm added already overdue with exactly the second
//   and message of one of the marked pulses counts as fired.
// Each locked write also leaves a modification time later than the one it
// replaced, so a poll loop that compares times by equality never misses a
// write that landed within the file system's clock tick.
//
// All functions may be called from any thread; firing is meant for the poll
// loop's thread. Spool failures are logged to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"

namespace qel {

struct AlarmEntry {
  std::int64_t epoch = 0;  // due second, Unix time; negative is legal
  std::string message;
  // A repeating alarm's rule (kRuleKey of kest/recurrence.h) as the file
  // holds it; a value that is no text is kept as its JSON text, which no rule
  // reads. Nothing for a one-shot alarm.
  std::optional<std::string> repeat = std::nullopt;
  friend bool operator==(const AlarmEntry&, const AlarmEntry&) = default;
};

// The alarm file's entries in file order and its modification time, read
// before the content so that a replacement after the read shows as a change.
struct LoadedAlarms {
  std::vector<AlarmEntry> entries;
  std::optional<FileTime> mtime;
};

// How long an adding writer (and save_alarms) waits for the alarm file's
// lock before it gives up and writes nothing. Holders keep it for one small
// file rewrite, so even hundreds of writers at once get through well within
// it.
inline constexpr std::chrono::milliseconds kLockWait{10000};
// The same for the poll loop's save after a fire, which must not hold up
// the loop's other work for long: a save that gives up is done again at the
// next drain, and the pulses it had stored are not stored twice.
inline constexpr std::chrono::milliseconds kLoopLockWait{2000};

// Wall clock in whole seconds since the Unix epoch; fatal before 1970.
std::int64_t now_secs();

// Appends {"epoch", "message", "purpose" = message} to the target's alarm
// file, keeping every element already there as it is (content that stays
// unusable under the lock is replaced), and says why when the alarm was not
// stored: the lock not had within kLockWait, or the failed write or rename,
// with its path. A failure leaves the file as it was.
// Raises FatalError for an invalid id or an uncreatable pulses folder.
std::expected<void, std::string> write_alarm(std::string_view target, std::int64_t epoch,
                                             std::string_view message,
                                             std::chrono::milliseconds lock_wait = kLockWait);

// write_alarm for a repeating alarm: the entry also holds `rule` (a
// rule_text of kest/recurrence.h) under kRuleKey, and `epoch` is its next
// firing.
std::expected<void, std::string> write_repeating_alarm(std::string_view target, std::int64_t epoch,
                                                       std::string_view message,
                                                       std::string_view rule);

// Cancels alarms: under the lock, removes every entry of the target's alarm
// file that `selected` picks and returns them in file order; elements that
// are not alarms, and every other alarm, stay as they are. Writes nothing
// when nothing is picked (a missing or unusable file picks nothing). Says
// why when nothing was removed for another reason: the lock not had within
// `lock_wait`, or the failed write or rename. Selection is by what an alarm
// is, never by its place in the file, which other writers may shift.
// A listener's firing reads the file under the same lock, so an alarm
// removed here before a fire began is not fired.
std::expected<std::vector<AlarmEntry>, std::string> remove_alarms(
    std::string_view target, const std::function<bool(const AlarmEntry&)>& selected,
    std::chrono::milliseconds lock_wait = kLockWait);

// Deletes the target's alarm file under the lock (an agent being
// forgotten). The lock file stays: a writer already waiting on it and one
// arriving after its removal would lock two different files and rewrite the
// alarm file together. Says why when the file is still there.
std::expected<void, std::string> remove_alarm_file(std::string_view target,
                                                   std::chrono::milliseconds lock_wait = kLockWait);

// write_alarm for callers with nobody to tell: a failed write is silent.
// Raises FatalError for an invalid id or an uncreatable pulses folder.
void add_alarm(std::string_view target, std::int64_t epoch, std::string_view message);

// Never fails: a missing, unreadable or malformed file gives no entries, and
// elements that are not {integer "epoch" within int64, string "message"}
// are skipped.
LoadedAlarms load_alarms(const std::filesystem::path& path);

// Writes exactly `entries` ("epoch" and "message" only; "[]" when empty),
// under the lock; without the lock within kLockWait it writes nothing.
void save_alarms(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

// A failure of the spool write is logged once for a run of failures, not at
// every retry: the caller keeps one of these across its drains (the poll
// loop's AlarmWatch does). A stored fire ends the run.
struct FireErrorLog {
  bool reported = false;
};

// Writes "TIMED PULSE (target=<epoch time>; fired=<now>): <message>" into
// the target's own spool, unless a pulse of the same alarm is already there
// (see the header's opening). Returns whether the pulse is now stored; a
// failure is logged (FIRE-ERROR, once per run of failures when `errors` is
// given). A FatalError inside the spool write is caught (FIRE-PANIC); one
// raised while obtaining the kestery folder ends the calling thread.
bool fire_alarm(const AlarmEntry& entry, std::string_view target, FireErrorLog* errors = nullptr);

struct FireResult {
  // Not fired (not yet due, or not stored), or fired and re-armed, in input
  // order.
  std::vector<AlarmEntry> kept;
  std::size_t fired_count = 0;
  std::vector<AlarmEntry> fired;  // pulse stored (now or before), in input order
  // For each of `fired`: the entry moved to its next firing (a repeating
  // alarm), or nothing (it leaves the file).
  std::vector<std::optional<AlarmEntry>> next = {};
};

// Fires every entry with epoch <= now_secs(), in array order and in one
// spool transaction. When that fails, nothing fired and every entry is kept.
// A repeating entry gives one pulse however many of its periods have passed,
// its target the latest of them, and is kept with its epoch moved to the
// first firing after now. One whose rule cannot be read fires once and
// leaves, with a FIRE-ERROR line naming it.
FireResult fire_due(const std::vector<AlarmEntry>& entries, std::string_view target,
                    FireErrorLog* errors = nullptr);

// A write after fire_due fired something, in place of save_alarms: under
// the lock, re-reads the file, removes one occurrence of each fired entry
// (same epoch, message and rule), or moves it to its next firing in place
// when it repeats, and writes back the rest, which includes alarms
// added since the caller loaded. When the file is missing or unreadable
// there is nothing better to go on and `fire.kept` is written, as
// save_alarms would. Returns what the file now holds and its modification
// time, read under the lock. Says why when it wrote nothing (the lock not
// had within `lock_wait`, a failed write or rename); the file is then as it
// was. fire_from_file does the same step inside its own hold of the lock.
std::expected<LoadedAlarms, std::string> save_alarms_after_fire(
    const std::filesystem::path& path, const FireResult& fire,
    std::chrono::milliseconds lock_wait = kLoopLockWait);

// What one fire from the file did: how many pulses it stored for alarms
// that were in the file, and the file as it then is (entries and time, read
// or written under the lock). When the write-back failed, `save_error` says
// why and `file` still holds the fired alarms: their pulses are marked (see
// the header's opening), so the next fire removes them without a second
// pulse.
struct FileFire {
  std::size_t fired = 0;
  LoadedAlarms file;
  std::optional<std::string> save_error;
  std::int64_t as_of = 0;  // the second taken as now: what was due then fired
  std::size_t kept = 0;    // entries of the file as read that stay in it
};

// The loop's fire: under the alarm lock, reads the file, fires what is due
// in it (fire_due) and writes back the rest. Says why when it could not get
// the lock within `lock_wait`: then nothing was fired or written. With
// `as_of`, only what was due at that second fires (now_secs() otherwise).
std::expected<FileFire, std::string> fire_from_file(
    const std::filesystem::path& path, std::string_view target, FireErrorLog* errors = nullptr,
    std::chrono::milliseconds lock_wait = kLoopLockWait,
    std::optional<std::int64_t> as_of = std::nullopt);

// fire_from_file without the write-back: stores the pulses of what is due
// in the file and leaves the file as it is (`file` is what it holds). Their
// mark stays, so a later fire_from_file with the same `as_of` takes those
// alarms out of the file without a second pulse. For a caller that hands the
// pulses out first and does only then what merely prevents a repeat.
std::expected<FileFire, std::string> store_due_pulses(
    const std::filesystem::path& path, std::string_view target, FireErrorLog* errors = nullptr,
    std::chrono::milliseconds lock_wait = kLoopLockWait);

struct DrainOutcome {
  std::size_t fired = 0;
  std::optional<FileTime> saved_mtime;  // when the file was read under the lock: its time
  std::int64_t as_of = 0;               // the second the fire took as now
};

// The poll loop's drain: when anything in `cache` is due, fires from the
// file (fire_from_file) and replaces `cache` by what the file then holds
// (which may hold alarms added meanwhile, due ones included: the next drain
// fires them). Without the lock nothing fires and `cache` stays; the next
// drain tries again. The caller should take `saved_mtime` as its last-seen
// time rather than stat the file again, which could pick up a later add
// unseen.
DrainOutcome drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                                  const std::filesystem::path& path,
                                  FireErrorLog* errors = nullptr);

// The poll loop's watch on one agent's alarm file: the entries it last saw
// there and the file's modification time then. The loop reloads only when
// that time changes, and takes the time of its own rewrite after a fire as
// seen, so it never reloads what it wrote itself; the time is the one read
// under the alarm lock, so a writer that follows at once still shows.
class AlarmWatch {
 public:
  // The listener's start-up scan of the alarm file of agent `target` at
  // `path`: loads it and, when anything is due, fires from the file.
  static AlarmWatch start(std::filesystem::path path, std::string target);

  // The first look of every tick: reloads the file when its modification
  // time is not the one last seen.
  void refresh();

  // Stores the pulses of what is due (as drain_due_into_cache does) but
  // leaves the alarm file as it is: the fired alarms are taken out of it by
  // settle(), once their events have had their chance to go out.
  void drain();

  // After a drain that fired: takes the fired alarms out of the file (a
  // fire_from_file as of the drain's second, which finds their pulses by
  // the mark and stores none again) and takes the rewrite as seen. Nothing
  // when there is nothing to settle; tried again at the next call when the
  // lock or the write was not had.
  void settle();

  // What the file held when last loaded or rewritten by the loop.
  const std::vector<AlarmEntry>& entries() const { return cache_; }

  // Whether the file still has the modification time last seen: no write
  // since then is waiting to be loaded.
  bool up_to_date() const;

  // Whether a due alarm should be fired without waiting first. False while
  // the spool keeps refusing pulses: the retry then comes once per tick
  // rather than in a tight loop.
  bool fire_waiting() const;

 private:
  AlarmWatch(std::filesystem::path path, std::string target);

  std::filesystem::path path_;
  std::string target_;
  std::vector<AlarmEntry> cache_;
  std::optional<FileTime> last_mtime_;
  FireErrorLog errors_;
  std::optional<std::int64_t> unsaved_as_of_;  // a drain fired as of then; not yet settled
};

// The smallest epoch later than now_secs(), if any.
std::optional<std::int64_t> next_alarm_epoch(const std::vector<AlarmEntry>& entries);

// Whether any entry's second has begun (epoch <= now_secs()): the next drain
// fires it, so nothing should be waited for first.
bool any_alarm_due(const std::vector<AlarmEntry>& entries);

}  // namespace qel
