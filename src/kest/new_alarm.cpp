#include "kest/new_alarm.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/fatal.h"
#include "common/file_lock.h"
#include "common/fileio.h"
#include "common/json_text.h"
#include "common/kestery.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/timefmt.h"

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
  return AlarmEntry{value, message->get<std::string>()};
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
  for (const auto& e : entries) array.push_back(Json{{"epoch", e.epoch}, {"message", e.message}});
  return render(array);
}

fs::path sibling(const fs::path& path, std::string_view suffix, std::string_view fallback) {
  const fs::path name = path.filename();
  const auto text = name.empty() ? std::nullopt : path_utf8(name);
  const fs::path leaf = text ? path_from_utf8(*text + std::string(suffix)) : fs::path(fallback);
  return path.parent_path() / leaf;
}

fs::path temp_path(const fs::path& path) {
  return sibling(path, ".tmp", "new_alarm.json.tmp");
}
fs::path lock_path(const fs::path& path) {
  return sibling(path, ".lock", "new_alarm.json.lock");
}

// Holding nothing when the wait runs out is deliberate: see kLockWait.
std::expected<FileLock, std::string> lock_alarm_file(const fs::path& path) {
  return FileLock::acquire(lock_path(path), kLockWait);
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
// lock. A failed rename leaves the old file and a stale temporary file.
std::expected<void, std::string> replace_alarm_file(const fs::path& path, const fs::path& tmp,
                                                    std::string_view text) {
  if (auto written = write_file(tmp, text); !written) {
    return std::unexpected("cannot write " + path_text(tmp) + ": " + written.error());
  }
  keep_mtime_increasing(tmp, path);
  if (auto renamed = replace_file(tmp, path); !renamed) {
    return std::unexpected("cannot replace " + path_text(path) + ": " + renamed.error());
  }
  return {};
}

// Removes one occurrence of each fired entry.
std::vector<AlarmEntry> without(std::vector<AlarmEntry> entries,
                                const std::vector<AlarmEntry>& fired) {
  for (const auto& f : fired) {
    if (auto it = std::ranges::find(entries, f); it != entries.end()) entries.erase(it);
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

std::expected<void, std::string> write_alarm(std::string_view target, std::int64_t epoch,
                                             std::string_view message) {
  const fs::path path = alarm_path(target);
  const fs::path tmp = path.parent_path() / path_from_utf8(std::string(target) + ".json.tmp");
  std::expected<void, std::string> replaced;
  {
    const auto lock = lock_alarm_file(path);
    Json array = read_array(path).value_or(Json::array());
    const std::string text(message);
    array.push_back(Json{{"epoch", epoch}, {"message", text}, {"purpose", text}});
    replaced = replace_alarm_file(path, tmp, render(array));
  }
  // Outside the lock: the file is already in place, and the flush is slow.
  // A failed flush is not reported: the alarm is in the file all the same.
  if (replaced) (void)flush_file(path);
  return replaced;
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
  bool replaced = false;
  {
    const auto lock = lock_alarm_file(path);
    replaced = replace_alarm_file(path, temp_path(path), render(entries)).has_value();
  }
  if (replaced) (void)flush_file(path);
}

LoadedAlarms save_alarms_after_fire(const fs::path& path, const FireResult& fire) {
  LoadedAlarms out;
  bool replaced = false;
  {
    const auto lock = lock_alarm_file(path);
    const auto array = read_array(path);
    out.entries = array ? without(entries_of(*array), fire.fired) : fire.kept;
    replaced = replace_alarm_file(path, temp_path(path), render(out.entries)).has_value();
    out.mtime = file_mtime(path);
  }
  if (replaced) (void)flush_file(path);
  return out;
}

void fire_alarm(const AlarmEntry& entry, std::string_view target) {
  const std::string fired_time = local_iso_time(now_secs());
  const std::string target_time = local_iso_time(entry.epoch);
  const std::string who(target);
  trace_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + target_time +
             " message=" + entry.message);
  const std::string body =
      "TIMED PULSE (target=" + target_time + "; fired=" + fired_time + "): " + entry.message;
  const fs::path base = kestery_dir();
  std::expected<void, StoreError> written;
  try {
    written = insert_message(target, target, body, base);
  } catch (const FatalError&) {
    // The error's own text may carry paths or ids from deep inside the
    // spool; the line names only the agent.
    log_line("[FIRE-PANIC] " + who + ": spool write aborted");
    return;
  }
  if (written) {
    trace_line("[FIRE] spooled to " + who);
  } else {
    log_line("[FIRE-ERROR] spool write failed for " + who + ": " + written.error().text());
  }
}

FireResult fire_due(const std::vector<AlarmEntry>& entries, std::string_view target) {
  const std::int64_t now = now_secs();
  FireResult out;
  for (const auto& e : entries) {
    if (e.epoch > now) {
      out.kept.push_back(e);
      continue;
    }
    fire_alarm(e, target);
    ++out.fired_count;
    out.fired.push_back(e);
  }
  return out;
}

DrainOutcome drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                                  const fs::path& path) {
  trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return {};
  }
  const std::int64_t now = now_secs();
  trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + entry_list(cache));
  FireResult result = fire_due(cache, target);
  trace_line("[DRAIN-DEBUG] fired=" + std::to_string(result.fired_count) +
             ", remaining=" + std::to_string(result.kept.size()));
  if (result.fired_count == 0) return {};
  LoadedAlarms saved = save_alarms_after_fire(path, result);
  cache = std::move(saved.entries);
  return DrainOutcome{result.fired_count, saved.mtime};
}

AlarmWatch::AlarmWatch(fs::path path, std::string target)
    : path_(std::move(path)), target_(std::move(target)) {}

AlarmWatch AlarmWatch::start(fs::path path, std::string target) {
  AlarmWatch watch(std::move(path), std::move(target));
  auto loaded = load_alarms(watch.path_);
  auto due = fire_due(loaded.entries, watch.target_);
  if (due.fired_count > 0) {
    // The save re-reads under the alarm lock, so alarms added since the load
    // survive it; what the file then holds is the cache.
    auto saved = save_alarms_after_fire(watch.path_, due);
    watch.cache_ = std::move(saved.entries);
    watch.last_mtime_ = saved.mtime ? saved.mtime : loaded.mtime;
    return watch;
  }
  watch.cache_ = std::move(due.kept);
  // The time taken before the read: a write since then shows as a change.
  watch.last_mtime_ = loaded.mtime;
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
  const auto outcome = drain_due_into_cache(cache_, target_, path_);
  // The loop's own rewrite must not count as a change at the next look.
  if (outcome.fired > 0) last_mtime_ = outcome.saved_mtime;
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
