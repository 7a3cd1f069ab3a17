#include "kest/alarms.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/env.h"
#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/fileio.h"
#include "common/json_text.h"
#include "common/kestery.h"
#include "common/pulse_text.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "kest/recurrence.h"

namespace qel {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ---- the file ---------------------------------------------------------------

// The whole file as a JSON array, or nothing when it is missing, unreadable,
// not UTF-8 or not an array. Values nested too deeply to be written back are
// dropped from the foreign element holding them; every alarm stays.
std::optional<Json> read_array(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  Json doc = parse_json_text<Json>(*text);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  return doc;
}

std::optional<AlarmEntry> to_entry(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto epoch = element.find("epoch");
  const auto message = element.find("message");
  if (epoch == element.end() || message == element.end() || !message->is_string()) {
    return std::nullopt;
  }
  // Only integers that fit int64: no fractions, no exponents, no strings.
  std::int64_t value = 0;
  if (epoch->is_number_integer() && !epoch->is_number_unsigned()) {
    value = epoch->get<std::int64_t>();
  } else if (epoch->is_number_unsigned() &&
             epoch->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    value = static_cast<std::int64_t>(epoch->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  AlarmEntry entry{value, message->get<std::string>(), std::nullopt};
  if (const auto rule = element.find(std::string(kRuleKey)); rule != element.end()) {
    entry.repeat = rule->is_string() ? rule->get<std::string>()
                                     : rule->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return entry;
}

std::vector<AlarmEntry> entries_of(const Json& array) {
  std::vector<AlarmEntry> out;
  for (const auto& element : array) {
    if (auto entry = to_entry(element)) out.push_back(std::move(*entry));
  }
  return out;
}

// Two-space indentation, no final line feed, "[]" when empty. Ill-formed
// UTF-8 in a caller's message becomes U+FFFD rather than failing the write:
// a failed serialisation must not cost the other alarms.
std::string render(const Json& array) {
  return array.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string render(const std::vector<AlarmEntry>& entries) {
  Json array = Json::array();
  for (const auto& e : entries) {
    Json element{{"epoch", e.epoch}, {"message", e.message}};
    if (e.repeat) element[std::string(kRuleKey)] = *e.repeat;
    array.push_back(std::move(element));
  }
  return render(array);
}

fs::path sibling(const fs::path& path, std::string_view suffix, std::string_view fallback) {
  const fs::path name = path.filename();
  const auto text = name.empty() ? std::nullopt : path_utf8(name);
  const fs::path leaf = text ? path_from_utf8(*text + std::string(suffix)) : fs::path(fallback);
  return path.parent_path() / leaf;
}

// A name of this writer's own beside the alarm file: the process id and a
// count within the process, so no two writers (threads or processes) ever
// share a temporary file. It does not grow with the agent id, so a long id
// cannot push it past the file system's name limit.
fs::path temp_path(const fs::path& path) {
  static std::atomic<unsigned long long> count{0};
  const std::string leaf =
      ".alarm-" + std::to_string(current_pid()) + "-" + std::to_string(count++) + ".tmp";
  return path.parent_path() / leaf;
}
fs::path lock_path(const fs::path& path) {
  return sibling(path, ".lock", "new_alarm.json.lock");
}

std::expected<FileLock, std::string> lock_alarm_file(const fs::path& path,
                                                     std::chrono::milliseconds wait) {
  auto lock = FileLock::acquire(lock_path(path), wait);
  if (!lock) {
    return std::unexpected("cannot lock " + path_text(lock_path(path)) + ": " + lock.error());
  }
  return lock;
}

// The file's array as read under the lock; an empty one when the file is
// missing or unusable. Every writer holds the lock while it rebuilds the
// file and replaces it whole by a rename, so content read under the lock
// that cannot be used is not another writer's half-done work: it is corrupt
// for good, and only then is it given up.
struct ReadUnderLock {
  bool usable = false;  // false: missing or unusable
  Json array = Json::array();
};

ReadUnderLock read_locked(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  if (auto array = read_array(path)) return {true, std::move(*array)};
  return {};
}

// Some file systems stamp writes with a coarse clock, so a rewrite could
// carry the very time of the version it replaces and a reader comparing
// times would miss it. One microsecond later than the old time is enough.
void keep_mtime_increasing(const fs::path& tmp, const fs::path& path) {
  const auto old_time = file_mtime(path);
  const auto new_time = file_mtime(tmp);
  if (old_time && new_time && new_time->ns <= old_time->ns) {
    (void)set_file_mtime(tmp, FileTime{old_time->ns + 1000});
  }
}

// Temporary file, then rename over the alarm file. The caller holds the
// lock. A failure leaves the old file and removes the temporary file.
std::expected<void, std::string> replace_alarm_file(const fs::path& path, std::string_view text) {
  const fs::path tmp = temp_path(path);
  if (auto written = write_file(tmp, text); !written) {
    (void)remove_file(tmp);
    return std::unexpected("cannot write " + path_text(tmp) + ": " + written.error());
  }
  keep_mtime_increasing(tmp, path);
  if (auto renamed = replace_file(tmp, path); !renamed) {
    (void)remove_file(tmp);
    return std::unexpected("cannot replace " + path_text(path) + ": " + renamed.error());
  }
  return {};
}

// Removes one occurrence of each fired entry, or puts its re-armed form in
// its place, so a repeating alarm keeps its place in the file.
std::vector<AlarmEntry> without(std::vector<AlarmEntry> entries, const FireResult& fire) {
  for (std::size_t i = 0; i < fire.fired.size(); ++i) {
    const auto it = std::ranges::find(entries, fire.fired[i]);
    if (it == entries.end()) continue;
    if (i < fire.next.size() && fire.next[i]) {
      *it = *fire.next[i];
    } else {
      entries.erase(it);
    }
  }
  return entries;
}

// ---- firing -----------------------------------------------------------------

// One write per line, so lines of concurrent writers never interleave.
void log_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);  // stderr may be buffered when it is a file or pipe
}

void trace_line(const std::string& line) {
  if (trace_enabled()) log_line(line);
}

// A modification time as the loop's debug lines show it.
std::string render_time(const std::optional<FileTime>& t) {
  if (!t) return "None";
  return "Some(FileTime { unix_ns: " + std::to_string(t->ns) + " })";
}

// A message inside double quotes with backslash escapes, for the debug list.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string entry_list(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    // Appended piece by piece: GCC 12 at -O3 misreads "(" + std::string as
    // an overlapping copy (-Wrestrict).
    out += '(';
    out += std::to_string(entries[i].epoch);
    out += ", ";
    out += debug_quoted(entries[i].message);
    out += ')';
  }
  return out + "]";
}

}  // namespace

std::int64_t now_secs() {
  return wall_secs();
}

namespace {

// Appends `element` to the target's alarm file under the lock, keeping every
// element already there.
std::expected<void, std::string> append_alarm(std::string_view target, Json element,
                                              std::chrono::milliseconds lock_wait) {
  const fs::path path = alarm_path(target);
  {
    auto lock = lock_alarm_file(path, lock_wait);
    if (!lock) return std::unexpected(lock.error());
    Json array = read_locked(path).array;
    array.push_back(std::move(element));
    if (auto replaced = replace_alarm_file(path, render(array)); !replaced) return replaced;
  }
  // Outside the lock: the file is already in place, and the flush is slow.
  // A failed flush is not reported: the alarm is in the file all the same.
  (void)flush_file(path);
  return {};
}

}  // namespace

std::expected<void, std::string> write_alarm(std::string_view target, std::int64_t epoch,
                                             std::string_view message,
                                             std::chrono::milliseconds lock_wait) {
  const std::string text(message);
  return append_alarm(target, Json{{"epoch", epoch}, {"message", text}, {"purpose", text}},
                      lock_wait);
}

std::expected<void, std::string> write_repeating_alarm(std::string_view target, std::int64_t epoch,
                                                       std::string_view message,
                                                       std::string_view rule) {
  const std::string text(message);
  return append_alarm(target,
                      Json{{"epoch", epoch},
                           {"message", text},
                           {"purpose", text},
                           {std::string(kRuleKey), std::string(rule)}},
                      kLockWait);
}

std::expected<std::vector<AlarmEntry>, std::string> remove_alarms(
    std::string_view target, const std::function<bool(const AlarmEntry&)>& selected,
    std::chrono::milliseconds lock_wait) {
  const fs::path path = alarm_path(target);
  std::vector<AlarmEntry> removed;
  {
    auto lock = lock_alarm_file(path, lock_wait);
    if (!lock) return std::unexpected(lock.error());
    const auto read = read_locked(path);
    if (!read.usable) return removed;
    Json kept = Json::array();
    for (const auto& element : read.array) {
      auto entry = to_entry(element);
      if (entry && selected(*entry)) {
        removed.push_back(std::move(*entry));
      } else {
        kept.push_back(element);
      }
    }
    if (removed.empty()) return removed;
    if (auto replaced = replace_alarm_file(path, render(kept)); !replaced) {
      return std::unexpected(replaced.error());
    }
  }
  (void)flush_file(path);
  return removed;
}

std::expected<void, std::string> remove_alarm_file(std::string_view target,
                                                   std::chrono::milliseconds lock_wait) {
  const fs::path path = alarm_path(target);
  auto lock = lock_alarm_file(path, lock_wait);
  if (!lock) return std::unexpected(lock.error());
  if (!remove_file(path)) return std::unexpected("cannot remove " + path_text(path));
  return {};
}

void add_alarm(std::string_view target, std::int64_t epoch, std::string_view message) {
  (void)write_alarm(target, epoch, message);
}

LoadedAlarms load_alarms(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  LoadedAlarms out;
  out.mtime = file_mtime(path);
  if (const auto array = read_array(path)) out.entries = entries_of(*array);
  return out;
}

void save_alarms(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  {
    const auto lock = lock_alarm_file(path, kLockWait);
    if (!lock || !replace_alarm_file(path, render(entries))) return;
  }
  (void)flush_file(path);
}

namespace {

// What is left once `fire` is taken out of the file as read under the lock;
// the loop's own kept entries when the file is missing or truly corrupt.
std::vector<AlarmEntry> left_after(const ReadUnderLock& read, const FireResult& fire) {
  return read.usable ? without(entries_of(read.array), fire) : fire.kept;
}

// Writes `entries` back while the caller holds the lock and returns them
// with the file's new time.
std::expected<LoadedAlarms, std::string> write_back_locked(const fs::path& path,
                                                           std::vector<AlarmEntry> entries) {
  if (auto replaced = replace_alarm_file(path, render(entries)); !replaced) {
    return std::unexpected(replaced.error());
  }
  return LoadedAlarms{std::move(entries), file_mtime(path)};
}

}  // namespace

std::expected<LoadedAlarms, std::string> save_alarms_after_fire(
    const fs::path& path, const FireResult& fire, std::chrono::milliseconds lock_wait) {
  std::expected<LoadedAlarms, std::string> out;
  {
    auto lock = lock_alarm_file(path, lock_wait);
    if (!lock) return std::unexpected(lock.error());
    out = write_back_locked(path, left_after(read_locked(path), fire));
  }
  if (out) (void)flush_file(path);
  return out;
}

namespace {

// The earlier pulses of the agent, by target-time text and message: the
// creation seconds of each, so that one alarm takes one pulse.
class StoredPulses {
 public:
  explicit StoredPulses(const std::vector<StampedMessage>& rows) {
    for (const auto& row : rows) {
      if (auto pulse = parse_built_pulse(row.body)) {
        by_alarm_[{std::move(pulse->target), std::move(pulse->message)}].push_back(row.created_at);
      }
    }
  }

  // Takes one pulse of this alarm created at or after its second, if any.
  bool take(const std::string& target_time, const AlarmEntry& entry) {
    const auto it = by_alarm_.find({target_time, entry.message});
    if (it == by_alarm_.end()) return false;
    auto& created = it->second;
    const auto found =
        std::ranges::find_if(created, [&](std::int64_t at) { return at >= entry.epoch; });
    if (found == created.end()) return false;
    created.erase(found);
    return true;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> by_alarm_;
};

// The mark of pulses stored but not yet saved out of the alarm file: a file
// in the agent's spool folder holding the spool's last row id from before
// the first such batch. Only rows after it can belong to alarms still in the
// file; with no mark there are none, and no earlier pulse is taken as the
// mark of an alarm that fired (an alarm added again, identical to one whose
// pulse is long stored, fires). It is written inside the fire's spool
// transaction, before the commit, and removed once the alarm file no longer
// holds what the fire stored.
fs::path unsaved_mark_path(std::string_view target, const fs::path& base) {
  return spool_file(target, base).parent_path() / ".pulses-unsaved";
}

std::optional<std::int64_t> read_unsaved_mark(const fs::path& mark) {
  std::error_code ec;
  if (!fs::exists(mark, ec) && !ec) return std::nullopt;
  const auto text = read_file(mark);
  // Unreadable: take every row as possibly unsaved; a pulse is then never
  // stored twice, at worst an identical alarm added again is taken as fired.
  if (!text) return 0;
  std::int64_t id = 0;
  const auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), id);
  return err == std::errc() && end == text->data() + text->size() ? id : 0;
}

// Stores the pulses of `due` (in order) in one spool transaction, leaving
// out those already stored (flagged in `taken` when given). Returns whether
// all of them are stored now.
bool store_pulses(const std::vector<AlarmEntry>& due, std::string_view target, FireErrorLog* errors,
                  std::vector<bool>* taken = nullptr) {
  const std::string who(target);
  const std::string fired_time = local_iso_time(now_secs());
  std::vector<std::string> target_times;
  std::int64_t since = std::numeric_limits<std::int64_t>::max();
  for (const auto& e : due) {
    target_times.push_back(local_iso_time(e.epoch));
    since = std::min(since, e.epoch);
  }
  const fs::path base = kestery_dir();
  const fs::path mark = unsaved_mark_path(target, base);
  std::size_t stored_now = 0;
  const ChooseBodies choose =
      [&](const BatchView& spool) -> std::expected<std::vector<std::string>, std::string> {
    // Read inside the transaction: a second listener of the agent firing at
    // the same moment waits for this one's commit and sees its mark.
    std::vector<StampedMessage> earlier;
    if (const auto after = read_unsaved_mark(mark)) {
      auto rows = spool.rows_from(target, *after, since, kPulsePrefix);
      if (!rows) return std::unexpected(rows.error().text());
      earlier = std::move(*rows);
    } else {
      auto last = spool.last_id();
      if (!last) return std::unexpected(last.error().text());
      if (auto written = write_file(mark, std::to_string(*last)); !written) {
        return std::unexpected("cannot write " + path_text(mark) + ": " + written.error());
      }
    }
    StoredPulses pulses(earlier);
    std::vector<std::string> bodies;
    if (taken) taken->assign(due.size(), false);
    for (std::size_t i = 0; i < due.size(); ++i) {
      const AlarmEntry& e = due[i];
      if (pulses.take(target_times[i], e)) {
        if (taken) (*taken)[i] = true;
        continue;
      }
      trace_line("[FIRE] epoch=" + std::to_string(e.epoch) + " target=" + target_times[i] +
                 " message=" + e.message);
      bodies.push_back(pulse_text({target_times[i], fired_time, e.message}));
    }
    stored_now = bodies.size();
    return bodies;
  };
  std::expected<std::size_t, StoreError> written;
  try {
    written = insert_batch(target, target, choose, base);
  } catch (const FatalError&) {
    // The error's own text may carry paths or ids from deep inside the
    // spool; the line names only the agent.
    if (!errors || !errors->reported) log_line("[FIRE-PANIC] " + who + ": spool write aborted");
    if (errors) errors->reported = true;
    return false;
  }
  if (!written) {
    if (!errors || !errors->reported) {
      log_line("[FIRE-ERROR] spool write failed for " + who + ": " + written.error().text());
    }
    if (errors) errors->reported = true;
    return false;
  }
  if (errors) errors->reported = false;
  for (std::size_t n = 0; n < stored_now; ++n) trace_line("[FIRE] spooled to " + who);
  return true;
}

// After a save that removed the fired alarms: no stored pulse now belongs
// to an alarm still in the file. Left behind by a failure, the mark only
// widens the next fire's look.
void forget_unsaved_pulses(std::string_view target) {
  (void)remove_file(unsaved_mark_path(target, kestery_dir()));
}

}  // namespace

bool fire_alarm(const AlarmEntry& entry, std::string_view target, FireErrorLog* errors) {
  return store_pulses({entry}, target, errors);
}

namespace {

// What the fire of one due entry stores and leaves behind.
struct DueFire {
  AlarmEntry pulse;                // the pulse's target second and message
  std::optional<AlarmEntry> next;  // a repeating entry moved to its next firing
  bool unreadable_rule = false;
};

DueFire plan_fire(const AlarmEntry& e, std::int64_t now) {
  const AlarmEntry once{e.epoch, e.message, std::nullopt};
  if (!e.repeat) return {once, std::nullopt, false};
  const auto rule = parse_rule_text(*e.repeat);
  if (!rule) return {once, std::nullopt, true};
  // One pulse for every period passed: the latest stands for them all.
  const AlarmEntry pulse{latest_firing(*rule, e.epoch, now), e.message, std::nullopt};
  const auto at = next_firing(*rule, e.epoch, now);
  // No next time within the clock's range: this fire is its last.
  if (!at) return {pulse, std::nullopt, false};
  return {pulse, AlarmEntry{*at, e.message, e.repeat}, false};
}

FireResult fire_due_at(const std::vector<AlarmEntry>& entries, std::string_view target,
                       FireErrorLog* errors, std::int64_t now) {
  std::vector<AlarmEntry> due, pulses;
  std::vector<DueFire> plans;
  for (const auto& e : entries) {
    if (e.epoch > now) continue;
    due.push_back(e);
    plans.push_back(plan_fire(e, now));
    pulses.push_back(plans.back().pulse);
  }
  FireResult out;
  std::vector<bool> taken;
  if (due.empty() || !store_pulses(pulses, target, errors, &taken)) {
    out.kept = entries;
    return out;
  }
  std::size_t i = 0;
  for (const auto& e : entries) {
    if (e.epoch > now) {
      out.kept.push_back(e);
    } else if (const auto& next = plans[i++].next) {
      out.kept.push_back(*next);
    }
  }
  for (std::size_t k = 0; k < due.size(); ++k) {
    out.next.push_back(plans[k].next);
    // Said once, by the fire that stored its pulse.
    if (plans[k].unreadable_rule && !taken[k]) {
      log_line("[FIRE-ERROR] unreadable repeat rule " + debug_quoted(*due[k].repeat) +
               " of the alarm " + debug_quoted(due[k].message) + " for " + std::string(target) +
               ": it fired once and is removed");
    }
  }
  out.fired_count = due.size();
  out.fired = std::move(due);
  return out;
}

// Under the alarm lock: reads the file and fires what is due in it as of
// `now`, then writes the rest back unless the caller does that later.
std::expected<FileFire, std::string> fire_locked(const fs::path& path, std::string_view target,
                                                 FireErrorLog* errors,
                                                 std::chrono::milliseconds lock_wait,
                                                 std::int64_t now, bool write_back) {
  FileFire out;
  out.as_of = now;
  {
    auto lock = lock_alarm_file(path, lock_wait);
    if (!lock) return std::unexpected(lock.error());
    const auto read = read_locked(path);
    const auto in_file = read.usable ? entries_of(read.array) : std::vector<AlarmEntry>{};
    const FireResult fire = fire_due_at(in_file, target, errors, now);
    out.fired = fire.fired_count;
    out.kept = fire.kept.size();
    out.file = LoadedAlarms{in_file, file_mtime(path)};
    if (fire.fired_count == 0 || !write_back) return out;
    auto saved = write_back_locked(path, left_after(read, fire));
    if (!saved) {
      // The pulses are stored and their mark stays: whoever fires next,
      // this listener or another, finds them and fires these alarms no more.
      out.save_error = saved.error();
      return out;
    }
    // Still under the lock: the next fire (of any listener) must not lose a
    // mark it writes to this one's removal.
    forget_unsaved_pulses(target);
    out.file = std::move(*saved);
  }
  (void)flush_file(path);
  return out;
}

}  // namespace

FireResult fire_due(const std::vector<AlarmEntry>& entries, std::string_view target,
                    FireErrorLog* errors) {
  return fire_due_at(entries, target, errors, now_secs());
}

std::expected<FileFire, std::string> fire_from_file(const fs::path& path, std::string_view target,
                                                    FireErrorLog* errors,
                                                    std::chrono::milliseconds lock_wait,
                                                    std::optional<std::int64_t> as_of) {
  return fire_locked(path, target, errors, lock_wait, as_of ? *as_of : now_secs(), true);
}

std::expected<FileFire, std::string> store_due_pulses(const fs::path& path, std::string_view target,
                                                      FireErrorLog* errors,
                                                      std::chrono::milliseconds lock_wait) {
  return fire_locked(path, target, errors, lock_wait, now_secs(), false);
}

namespace {

DrainOutcome drain_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                              const fs::path& path, FireErrorLog* errors, bool write_back) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return {};
  }
  const std::int64_t now = now_secs();
  trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + entry_list(cache));
  // The cache only says when to look; what fires is what the file holds.
  if (!any_alarm_due(cache)) {
    trace_line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(cache.size()));
    return {};
  }
  auto fire =
      write_back ? fire_from_file(path, target, errors) : store_due_pulses(path, target, errors);
  if (!fire) {
    trace_line("[DRAIN-DEBUG] not fired: " + fire.error());
    return {};
  }
  // Left unwritten, the file still holds what fired: what stays is counted.
  const std::size_t remaining = write_back ? fire->file.entries.size() : fire->kept;
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(fire->fired) +
             ", remaining=" + std::to_string(remaining));
  if (fire->save_error) trace_line("[DRAIN-DEBUG] not saved: " + *fire->save_error);
  cache = std::move(fire->file.entries);
  return DrainOutcome{fire->fired, fire->file.mtime, fire->as_of};
}

}  // namespace

DrainOutcome drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                                  const fs::path& path, FireErrorLog* errors) {
  return drain_into_cache(cache, target, path, errors, true);
}

AlarmWatch::AlarmWatch(fs::path path, std::string target)
    : path_(std::move(path)), target_(std::move(target)) {}

AlarmWatch AlarmWatch::start(fs::path path, std::string target) {
  AlarmWatch watch(std::move(path), std::move(target));
  auto loaded = load_alarms(watch.path_);
  // The time taken before the read: a write since then shows as a change.
  watch.last_mtime_ = loaded.mtime;
  watch.cache_ = std::move(loaded.entries);
  if (any_alarm_due(watch.cache_)) {
    // Not fired now (the lock was not had): the first drain fires them.
    if (auto fire = fire_from_file(watch.path_, watch.target_, &watch.errors_)) {
      watch.cache_ = std::move(fire->file.entries);
      watch.last_mtime_ = fire->file.mtime;
    }
  }
  return watch;
}

void AlarmWatch::refresh() {
  const auto m = file_mtime(path_);
  if (m == last_mtime_) return;
  trace_line("[POLL-DEBUG] mtime changed: " + render_time(last_mtime_) + " -> " + render_time(m));
  auto loaded = load_alarms(path_);
  trace_line("[POLL-DEBUG] loaded " + std::to_string(loaded.entries.size()) +
             " entries from pulse file");
  cache_ = std::move(loaded.entries);
  last_mtime_ = loaded.mtime ? loaded.mtime : m;
}

void AlarmWatch::drain() {
  trace_line("[POLL-DEBUG] calling drain_due_into_cache with " + std::to_string(cache_.size()) +
             " entries");
  // Only the pulses' transaction stands between an alarm's second and its
  // event: that one commit is what keeps the alarm from being lost. Taking
  // the fired alarms out of the file only keeps them from firing again, and
  // the spool's mark already does that until then (a listener killed in
  // between is the case the mark is there for), so it waits for settle().
  const auto outcome = drain_into_cache(cache_, target_, path_, &errors_, false);
  // The cache now is the file as read under the lock: a later write shows
  // as a change at the next look.
  if (outcome.saved_mtime) last_mtime_ = outcome.saved_mtime;
  if (outcome.fired > 0) unsaved_as_of_ = outcome.as_of;
}

void AlarmWatch::settle() {
  if (!unsaved_as_of_) return;
  // A fire from the file as of the second the drain fired in: the alarms
  // whose pulses it stored are found by the mark and leave the file without
  // a second pulse, along with any other listener's unsaved ones the mark
  // covers; an alarm whose second began since is left for the next drain,
  // where its event goes out first too.
  auto fire = fire_from_file(path_, target_, &errors_, kLoopLockWait, unsaved_as_of_);
  if (!fire) {
    trace_line("[DRAIN-DEBUG] not saved: " + fire.error());
    return;
  }
  if (fire->save_error) {
    trace_line("[DRAIN-DEBUG] not saved: " + *fire->save_error);
  } else {
    unsaved_as_of_.reset();
  }
  cache_ = std::move(fire->file.entries);
  last_mtime_ = fire->file.mtime;
}

bool AlarmWatch::fire_waiting() const {
  return !errors_.reported && any_alarm_due(cache_);
}

bool AlarmWatch::up_to_date() const {
  return file_mtime(path_) == last_mtime_;
}

std::optional<std::int64_t> next_alarm_epoch(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const auto& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

bool any_alarm_due(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  return std::ranges::any_of(entries, [now](const AlarmEntry& e) { return e.epoch <= now; });
}

}  // namespace qel
