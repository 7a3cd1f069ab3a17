// The agent identity record, info.json in the agent's folder.
//
// Read strictly (a required key missing or repeated, a wrong JSON type, an
// unknown state or a bad pid rejects the whole record) and written compactly
// with keys in declaration order. The record is written here and nowhere
// else (at a listener's start, then the busy mark and the project history),
// so each write keeps what the others wrote. Pure functions apart from
// pt_timestamp and fallback_session_id (the clock) and the functions that
// read or rewrite the file; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel {

enum class PerchState { listener, capsule, live, psyche, spine, touch, working };

std::string_view to_string(PerchState s);
std::optional<PerchState> parse_perch_state(std::string_view s);

// A process id (number form) or a text such as "BUSY" (text form).
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
  std::string kest_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// Local time "%Y-%m-%d %H:%M:%S" + " " + "PST" (UTC-8), "PDT" (UTC-7) or "PT".
std::string pt_timestamp();
// The same text for a given instant (Unix seconds), and the label alone for a
// UTC offset in seconds (east positive).
std::string pt_timestamp_at(std::int64_t epoch_secs);
std::string_view pt_zone_label(int utc_offset_secs);
// The instant (Unix seconds) that pt_timestamp_at wrote as `text`, in this
// process's zone; the later one when the text is ambiguous (the hour a clock
// goes back). Nothing for any text that it did not write here.
std::optional<std::int64_t> pt_timestamp_epoch(std::string_view text);

// Nanoseconds since the Unix epoch, "-", the process id.
std::string fallback_session_id();

InfoJson new_info(std::string kest_id, std::string mode, std::uint32_t pid, std::string session_id,
                  PerchState state, std::optional<std::uint32_t> parent_pid,
                  std::optional<std::string> cwd);

// The reason text on rejection.
std::expected<InfoJson, std::string> parse_info(std::string_view json_text);
std::expected<std::string, std::string> serialize_info(const InfoJson& info);

// The numeric pid of <agent_folder>/info.json, or nothing (missing,
// unreadable, rejected, or the text form).
std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& agent_folder);

// The text entries of the project_history of the record at `info_file`, in
// order; empty when the file is missing, unreadable or has none. A new
// record carries them over, so the history outlives the listeners that
// wrote it.
std::vector<std::string> recorded_project_history(const std::filesystem::path& info_file);

// Writes a listener's start-up record `info` to `path`, in place of the
// record there, whose project history it carries over. Raises FatalError
// ("Failed to serialize info.json" or "Failed to write info.json" with the
// cause) when the record cannot be written.
void write_start_record(const std::filesystem::path& path, InfoJson info);

// Appends to the project_history of agent `id`'s record the names of
// `projects` it does not hold yet, keeping every other key (unknown ones
// too) as it is. A missing, unreadable or non-object record, or one nested
// too deeply to be written back whole, is left untouched; failures are
// ignored.
void update_project_history(std::string_view id, const std::vector<std::string>& projects);

// Rewrites the info.json at `path` with pid "BUSY", through the typed record:
// unknown keys are dropped; only while the record still names `owner`'s
// process (a listener that started since owns it now). Every failure
// (missing, unreadable, rejected, unwritable) is ignored and leaves the file
// as it was.
void mark_busy(const std::filesystem::path& path, std::uint32_t owner);

}  // namespace qel
